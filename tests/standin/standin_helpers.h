// Helpers of the stand-in suites: a whole download and a whole parse done with
// libdivecomputer calls alone.
#pragma once

#include <libdivecomputer/context.h>
#include <libdivecomputer/descriptor.h>
#include <libdivecomputer/device.h>
#include <libdivecomputer/iostream.h>
#include <libdivecomputer/parser.h>

#include <climits>
#include <string>
#include <vector>

#include "dcsim/dcsim.h"

namespace qvl::standin_test {

using dcsim::Bytes;

// Owns a context and the descriptor of the built-in model with the given number.
struct Session {
    explicit Session(unsigned int model = 1);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    dc_context_t* context = nullptr;
    dc_descriptor_t* descriptor = nullptr;
};

struct Download {
    dc_status_t open_status = DC_STATUS_SUCCESS;
    dc_status_t foreach_status = DC_STATUS_SUCCESS;
    // "devinfo", "progress" and "dive" in the order they happened.
    std::vector<std::string> order;
    dc_event_devinfo_t devinfo{};
    std::vector<dc_event_progress_t> progress;
    std::vector<Bytes> dives;
    std::vector<Bytes> fingerprints;
};

struct DownloadOptions {
    Bytes fingerprint{};                  // set before foreach when not empty
    bool fingerprint_on_devinfo = false;  // set it from the devinfo event instead
    unsigned int stop_after = UINT_MAX;   // the dive callback answers 0 after this many
};

// Opens the simulated device on the stream, reads every dive, closes the device
// (not the stream).
Download download(Session& session, dc_iostream_t* stream, const DownloadOptions& options = {});

struct Sample {
    dc_sample_type_t type;
    double value;  // time in ms, depth, temperature, heartbeat, bar or bearing
    bool operator==(const Sample&) const = default;
};

struct Parsed {
    dc_status_t datetime_status = DC_STATUS_SUCCESS;
    dc_status_t divetime_status = DC_STATUS_SUCCESS;
    dc_status_t maxdepth_status = DC_STATUS_SUCCESS;
    dc_status_t samples_status = DC_STATUS_SUCCESS;
    dc_datetime_t datetime{};
    unsigned int divetime = 0;
    double maxdepth = 0.0;
    std::vector<Sample> samples;
};

Parsed parse(dc_device_t* device, const Bytes& dive);

// A device opened on a simulated HID device with no dives, for parsers.
struct SimulatedDevice {
    SimulatedDevice();
    ~SimulatedDevice();
    SimulatedDevice(const SimulatedDevice&) = delete;
    SimulatedDevice& operator=(const SimulatedDevice&) = delete;

    std::shared_ptr<dcsim::Device> sim = std::make_shared<dcsim::Device>(dcsim::Script{});
    dcsim::ScopedHidDevices hid{{{0x1209, 0x5151, dcsim::hid_endpoint(sim)}}};
    Session session{2};
    dc_iostream_t* stream = nullptr;
    dc_device_t* device = nullptr;
};

// Parses with a SimulatedDevice.
Parsed parse(const Bytes& dive);

}  // namespace qvl::standin_test

// The Engine: the one object through which the system talks to
// libdivecomputer. It owns a libdivecomputer context and a two-worker
// asynchronous runtime on which the Bluetooth LE work runs while
// libdivecomputer code blocks on it. One per process; moved, never copied.
#pragma once

#include <libdivecomputer/context.h>
#include <libdivecomputer/device.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/runtime.h"
#include "engine/catalogue.h"
#include "engine/descriptor.h"
#include "engine/discovery.h"
#include "engine/dive_record.h"
#include "engine/download.h"
#include "engine/host_zone.h"
#include "engine/transport.h"

namespace qvl::engine {

// Logged once at each Engine start in a build against the libdivecomputer stand-in.
inline constexpr std::string_view kStandInLogLine =
    "libdivecomputer: this build uses the stand-in, which reads simulated dive computers only "
    "(install libdivecomputer 0.9 or later and rebuild to read real ones)";

class Engine {
public:
    // Builds the runtime (2 workers), then the context with log level INFO and
    // dc_log as its log function; a stand-in build logs kStandInLogLine. Errors: the runtime's own
    // text, or "dc_context_new: {status}".
    static Result<Engine> create();

    Engine(Engine&&) noexcept = default;
    Engine& operator=(Engine&&) noexcept;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    // Frees the context first, then stops the runtime.
    ~Engine();

    // The runtime that the Bluetooth LE work runs on; callers outside it block on it.
    Runtime& runtime() { return *runtime_; }
    // Never null while the Engine exists.
    dc_context_t* context() const { return context_.get(); }

    // --- Dive parsing -----------------------------------------------------
    // One raw dive into a DiveRecord (number 0, no discipline). Errors:
    // "dc_parser_new: {}", "samples_foreach: {}", "fewer than 2 depth samples".
    Result<DiveRecord> parse_dive(dc_device_t* device, const unsigned char* data, size_t size,
                                  const HostZone& host_zone) const;

    // --- Catalogue and descriptor look-ups ----------------------------------
    // Library rows plus the built-in rows, sorted, exact repeats removed.
    std::vector<SupportedModel> supported_models() const;
    // (vendor, product) of every descriptor with the transport's bit: "ble",
    // "serial" or "usbhid"; any other text gives an empty list.
    std::vector<std::pair<std::string, std::string>> models_for_transport(
        std::string_view transport) const;
    // The first descriptor whose vendor and product equal the texts exactly; null when none.
    DescriptorPtr find_descriptor_by_name(std::string_view vendor, std::string_view product) const;
    // The descriptor that accepts a USB HID device with these ids.
    std::optional<FoundDescriptor> find_usbhid_descriptor(uint16_t vendor_id,
                                                          uint16_t product_id) const;
    // The best descriptor for a Bluetooth LE advertised name.
    std::optional<FoundDescriptor> find_ble_descriptor(std::string_view name) const;

    // --- Download -----------------------------------------------------------
    // Reads the new dives of the device `device_id` ("serial:", "usbhid:" or
    // "ble:" and an address) on the calling thread; see download.h for the
    // records. Leaves nothing open on any path.
    Result<DownloadResult> run_download(std::string_view device_id,
                                        const std::optional<ModelChoice>& model,
                                        const std::optional<Bytes>& stored_fingerprint,
                                        KnownStarts known_starts, const ProgressSink& progress,
                                        const BookmarkLookup& lookup);

    // --- Discovery ----------------------------------------------------------
    // USB HID dive computers, Garmin watches, serial ports and Bluetooth LE
    // advertisers, in that order. Never fails; a failing step adds nothing.
    std::vector<DiscoveredDevice> discover(uint64_t scan_secs);
    // USB HID dive computers and Garmin watches only.
    std::vector<DiscoveredDevice> plugged_in();
    // Appends the USB HID dive computers; the index counts every HID device.
    void list_usbhid_devices(std::vector<DiscoveredDevice>& devices) const;

private:
    struct ContextFree {
        void operator()(dc_context_t* context) const { dc_context_free(context); }
    };

    Engine(std::unique_ptr<Runtime> runtime, dc_context_t* context);

    // Opens the device on an open stream, reads, parses; closes the device
    // before `open` releases the stream and the descriptor.
    Result<DownloadResult> read_dives(OpenTransport open,
                                      const std::optional<Bytes>& stored_fingerprint,
                                      KnownStarts known_starts, const ProgressSink& progress,
                                      const BookmarkLookup& lookup);

    // Declared in this order: the context is released before the runtime.
    std::unique_ptr<Runtime> runtime_;
    std::unique_ptr<dc_context_t, ContextFree> context_;
};

}  // namespace qvl::engine

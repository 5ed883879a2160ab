// Test control of the libdivecomputer stand-in: simulated USB HID devices,
// counters of open objects, protocol timing. For tests only; the core never
// includes this header.
//
// Descriptor table: by default the stand-in lists its own simulated models.
// When the environment variable QVL_STANDIN_DESCRIPTORS names a file,
// dc_descriptor_iterator_new lists that file's rows instead (read at each
// call; an unreadable file or a malformed row gives DC_STATUS_IO). Format: one
// row per line, fields separated by '|':
//
//   vendor|product|type|model|transports[|usbhid ids[|ble names[|serial names]]]
//
// - vendor, product: taken as written; an empty field is an empty name.
// - type, model, transports: unsigned numbers, decimal or 0x-prefixed hex
//   (type at most 0x7FFFFF; transports is the dc_transport_t bit set).
// - usbhid ids: comma-separated vid:pid pairs in hex ("1209:5151,1209:5152");
//   dc_descriptor_filter accepts a USBHID device whose ids are listed.
// - ble names, serial names: comma-separated prefixes; dc_descriptor_filter
//   accepts a BLE advertised name / serial port name starting with one.
// - an empty or absent filter list accepts every device of that transport.
// - blank lines and lines starting with '#' are skipped.
#pragma once

#include <libdivecomputer/common.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace qvl_standin {

inline constexpr const char* kDescriptorTableVariable = "QVL_STANDIN_DESCRIPTORS";

// The device side of a simulated USB HID device. Called from the thread that
// uses the stream; implementations must be thread-safe.
class HidEndpoint {
public:
    virtual ~HidEndpoint() = default;
    // Bytes the host sends to the device.
    virtual dc_status_t write(const unsigned char* data, std::size_t size) = 0;
    // Up to size bytes from the device, waiting at most timeout_ms (negative:
    // forever) for the first one. *actual 0 with DC_STATUS_SUCCESS means none
    // came in time; DC_STATUS_IO means the device is gone.
    virtual dc_status_t read(unsigned char* data, std::size_t size, std::size_t* actual,
                             int timeout_ms) = 0;
};

struct HidDevice {
    unsigned short vid = 0;
    unsigned short pid = 0;
    std::shared_ptr<HidEndpoint> endpoint;
    // What dc_usbhid_open answers; anything but SUCCESS makes the open fail.
    dc_status_t open_status = DC_STATUS_SUCCESS;
};

// Replaces the simulated HID devices; dc_usbhid_iterator_new lists them in
// this order. Streams already open keep their endpoint.
void set_hid_devices(std::vector<HidDevice> devices);
void clear_hid_devices();

// Objects currently allocated by the stand-in and not yet freed/closed.
struct Counters {
    long contexts = 0;
    long iterators = 0;
    long descriptors = 0;
    long usbhid_devices = 0;
    long iostreams = 0;
    long devices = 0;
    long parsers = 0;
    bool operator==(const Counters&) const = default;
};
Counters counters();

// How long the simulated family's driver waits for each reply (default 1000 ms),
// and how many times it sends a request again after a time-out or a bad frame
// (default 2).
void set_protocol_timeout_ms(int timeout_ms);
void set_protocol_retries(unsigned int retries);

}  // namespace qvl_standin

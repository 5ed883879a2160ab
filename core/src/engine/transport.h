// Opening the I/O stream of a download: the owning handles and the parsing of
// USB HID addresses.
#pragma once

#include <libdivecomputer/device.h>
#include <libdivecomputer/iostream.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/descriptor.h"

namespace qvl::engine {

struct IostreamClose {
    void operator()(dc_iostream_t* stream) const { dc_iostream_close(stream); }
};
using IostreamPtr = std::unique_ptr<dc_iostream_t, IostreamClose>;

struct DeviceClose {
    void operator()(dc_device_t* device) const { dc_device_close(device); }
};
using DevicePtr = std::unique_ptr<dc_device_t, DeviceClose>;

// What a download holds while it reads. Members are released in reverse
// order: the stream, then the descriptor, then the link.
struct OpenTransport {
    // The Bluetooth LE link behind a custom stream; released last.
    std::shared_ptr<void> link;
    DescriptorPtr descriptor;
    IostreamPtr stream;
};

// A "usbhid" address: "{index}:{vid}:{pid}" as discovery writes it.
struct UsbHidTarget {
    uint64_t index = 0;                 // 0 when the first part is no number
    std::optional<uint16_t> vendor_id;  // both set: select by ids
    std::optional<uint16_t> product_id;
    bool by_ids() const { return vendor_id && product_id; }
};

UsbHidTarget parse_usbhid_address(std::string_view address);

}  // namespace qvl::engine

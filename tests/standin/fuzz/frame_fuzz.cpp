// Plays arbitrary bytes as a device's replies to the simulated family's driver
// (over a custom stream), through open and a whole read.
#include <libdivecomputer/custom.h>
#include <libdivecomputer/device.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qvl_standin/control.h"

namespace {

struct Replies {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

// The first input byte picks the read size per call (1..16, or whole packets
// when the stream is BLE), so partial reads get exercised too.
dc_status_t replay(void* userdata, void* out, std::size_t size, std::size_t* actual) {
    auto* replies = static_cast<Replies*>(userdata);
    if (replies->at >= replies->size) return DC_STATUS_TIMEOUT;
    const std::size_t step = 1 + (replies->data[0] & 0x0F);
    const std::size_t count = std::min({size, step, replies->size - replies->at});
    std::memcpy(out, replies->data + replies->at, count);
    replies->at += count;
    *actual = count;
    return DC_STATUS_SUCCESS;
}

dc_status_t accept(void*, const void*, std::size_t size, std::size_t* actual) {
    *actual = size;
    return DC_STATUS_SUCCESS;
}

int take_dive(const unsigned char*, unsigned int, const unsigned char*, unsigned int, void*) {
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static dc_context_t* context = nullptr;
    static dc_descriptor_t* descriptor = [] {
        qvl_standin::set_protocol_retries(1);
        dc_context_new(&context);
        dc_iterator_t* iterator = nullptr;
        dc_descriptor_t* first = nullptr;
        dc_descriptor_iterator_new(&iterator, context);
        dc_iterator_next(iterator, &first);
        dc_iterator_free(iterator);
        return first;
    }();
    if (size == 0) return 0;
    Replies replies{data, size, 1};
    dc_custom_cbs_t callbacks{};
    callbacks.read = replay;
    callbacks.write = accept;
    const auto transport = (data[0] & 0x80) ? DC_TRANSPORT_BLE : DC_TRANSPORT_SERIAL;
    dc_iostream_t* stream = nullptr;
    if (dc_custom_open(&stream, context, transport, &callbacks, &replies) != DC_STATUS_SUCCESS) {
        return 0;
    }
    dc_device_t* device = nullptr;
    if (dc_device_open(&device, context, descriptor, stream) == DC_STATUS_SUCCESS) {
        const unsigned char fingerprint[] = {1, 2, 3, 4, 5, 6, 7};
        dc_device_set_fingerprint(device, fingerprint, (data[0] & 0x40) ? sizeof fingerprint : 0);
        (void)dc_device_foreach(device, take_dive, nullptr);
        dc_device_close(device);
    }
    dc_iostream_close(stream);
    return 0;
}

// Fuzzes the parsing of outside text that picks a device or a bookmark: USB
// HID addresses from the page and hex values from "fingerprints.json".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/transport.h"
#include "fingerprints/fingerprints.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const qvl::engine::UsbHidTarget target = qvl::engine::parse_usbhid_address(text);
    if (target.vendor_id.has_value() != target.product_id.has_value()) __builtin_trap();
    if (const auto bytes = qvl::fingerprints::from_hex(text)) {
        if (bytes->size() * 2 != size) __builtin_trap();
        (void)qvl::fingerprints::to_hex(*bytes);
    }
    return 0;
}

// Device discovery: the records it lists and the serial-port rules, kept as
// pure functions over the enumerator's entries.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace qvl::garmin {
class UsbTransport;
}

namespace qvl::engine {

// A device the user can import from. `id` is one of "usbhid:{}:{:04x}:{:04x}",
// "garmin:{}:{}", "serial:{}" or "ble:{}"; the text before the first ':'
// names the transport.
struct DiscoveredDevice {
    std::string id;
    std::string label;
    std::string vendor;
    std::string product;
    std::string transport;  // "usbhid", "garmin", "serial" or "ble"

    bool operator==(const DiscoveredDevice&) const = default;
};

enum class SerialPortKind { Native, Usb, Bluetooth, Other };

// One port as the serial-port enumerator reports it.
struct SerialPortEntry {
    std::string path;
    SerialPortKind kind = SerialPortKind::Other;
    std::optional<std::string> usb_manufacturer;  // USB ports only, when known
    std::optional<std::string> usb_product;
};

// The serial ports through libserialport, in its order.
Result<std::vector<SerialPortEntry>> list_serial_ports();

// The listed device for a port, or none when the port is filtered out: only
// USB serial ports whose path holds neither "Bluetooth" nor "debug". A
// built-in UART (a native port) is always there and shows nothing of what is
// plugged into it, so it is never offered as a cable.
std::optional<DiscoveredDevice> serial_device(const SerialPortEntry& port);

// The "usbhid" device id for an enumeration index and USB ids.
std::string usbhid_device_id(uint64_t index, uint16_t vendor_id, uint16_t product_id);

// The Garmin devices on the bus, in its order: id "garmin:{bus}:{address}",
// label "{name} (USB)", vendor "Garmin", product the watch name.
std::vector<DiscoveredDevice> garmin_devices(garmin::UsbTransport& transport);

// True unless QVL_SKIP_BLE is present in the environment (whatever its value).
bool ble_scan_enabled();

}  // namespace qvl::engine

/*
 * Builds the list of importable devices from four sources in a fixed order: USB HID dive computers
 * the library knows, Garmin watches over libusb, USB serial cables, then Bluetooth LE advertisers
 * whose names match a descriptor. Each source appends DiscoveredDevice records, and the id prefix
 * each one writes tells run_download which transport to open. plugged_in repeats only the two USB
 * steps and skips the blocking Bluetooth scan.
 */
#include "engine/discovery.h"

#include <libdivecomputer/usbhid.h>
#include <libserialport.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "ble/lookup.h"
#include "common/utf8.h"
#include "engine/engine.h"
#include "garmin/garmin_watch.h"
#include "log/log.h"

namespace qvl::engine {
namespace {

// Unlike the descriptor texts, a missing text stays absent here rather than becoming an empty
// string.
std::optional<std::string> lossy_text(const char* text) {
    if (text == nullptr) return std::nullopt;
    return text::utf8_lossy(text);
}

SerialPortKind kind_of(sp_transport transport) {
    switch (transport) {
        case SP_TRANSPORT_NATIVE:
            return SerialPortKind::Native;
        case SP_TRANSPORT_USB:
            return SerialPortKind::Usb;
        case SP_TRANSPORT_BLUETOOTH:
            return SerialPortKind::Bluetooth;
    }
    return SerialPortKind::Other;
}

void append_garmin_watches(std::vector<DiscoveredDevice>& devices) {
    for (DiscoveredDevice& watch : garmin_devices(garmin::libusb_transport())) {
        devices.push_back(std::move(watch));
    }
}

struct PortListFree {
    void operator()(sp_port** ports) const { sp_free_port_list(ports); }
};

}  // namespace

Result<std::vector<SerialPortEntry>> list_serial_ports() {
    sp_port** raw = nullptr;
    // A null list is treated like a failed call, so the loop below can always read the first slot.
    if (sp_list_ports(&raw) != SP_OK || raw == nullptr) {
        return make_error("the serial ports cannot be listed");
    }
    // The owning handle frees the list once the loop is done, whatever the entries held.
    const std::unique_ptr<sp_port*, PortListFree> ports(raw);
    std::vector<SerialPortEntry> entries;
    // The list ends at a null entry, and a port with no name is skipped.
    for (sp_port** port = ports.get(); *port != nullptr; ++port) {
        const char* name = sp_get_port_name(*port);
        if (name == nullptr) continue;
        SerialPortEntry entry;
        entry.path = name;
        entry.kind = kind_of(sp_get_port_transport(*port));
        // Manufacturer and product are asked for only on USB ports; every other kind leaves both
        // absent.
        if (entry.kind == SerialPortKind::Usb) {
            entry.usb_manufacturer = lossy_text(sp_get_port_usb_manufacturer(*port));
            entry.usb_product = lossy_text(sp_get_port_usb_product(*port));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<DiscoveredDevice> serial_device(const SerialPortEntry& port) {
    if (port.kind != SerialPortKind::Usb) return std::nullopt;
    if (port.path.find("Bluetooth") != std::string::npos ||
        port.path.find("debug") != std::string::npos) {
        return std::nullopt;
    }
    DiscoveredDevice device;
    device.id = "serial:" + port.path;
    device.vendor = port.usb_manufacturer.value_or("");
    device.product = port.usb_product.value_or("");
    // A port "/dev/ttyUSB0" whose product is "FT231X" gets "FT231X — /dev/ttyUSB0 (cable)"; with
    // no product it gets "/dev/ttyUSB0 (cable)".
    device.label = device.product.empty() ? port.path + " (cable)"
                                          : device.product + " — " + port.path + " (cable)";
    device.transport = "serial";
    return device;
}

std::string usbhid_device_id(uint64_t index, uint16_t vendor_id, uint16_t product_id) {
    char ids[16];
    // With 16-bit ids the text is at most ten characters, so the buffer never truncates; index 2
    // with 0x1493 and 0x0030 gives "usbhid:2:1493:0030".
    std::snprintf(ids, sizeof ids, ":%04x:%04x", vendor_id, product_id);
    return "usbhid:" + std::to_string(index) + ids;
}

std::vector<DiscoveredDevice> garmin_devices(garmin::UsbTransport& transport) {
    std::vector<DiscoveredDevice> devices;
    for (const garmin::WatchEntry& watch : garmin::list_watches(transport)) {
        devices.push_back(
            {"garmin:" + std::to_string(watch.bus) + ":" + std::to_string(watch.address),
             watch.name + " (USB)", "Garmin", watch.name, "garmin"});
    }
    return devices;
}

bool ble_scan_enabled() {
    return std::getenv("QVL_SKIP_BLE") == nullptr;
}

void Engine::list_usbhid_devices(std::vector<DiscoveredDevice>& devices) const {
    dc_iterator_t* raw_iterator = nullptr;
    // If the HID iterator cannot be created, no USB HID devices are added and discovery goes on.
    if (dc_usbhid_iterator_new(&raw_iterator, context(), nullptr) != DC_STATUS_SUCCESS) return;
    const IteratorPtr iterator(raw_iterator);
    dc_usbhid_device_t* raw_device = nullptr;
    // The index counts every enumerated HID device, supported or not, the same kind of position
    // open_usbhid counts when it walks the HID list.
    for (uint64_t index = 0; dc_iterator_next(iterator.get(), &raw_device) == DC_STATUS_SUCCESS;
         ++index) {
        const auto vid = static_cast<uint16_t>(dc_usbhid_device_get_vid(raw_device));
        const auto pid = static_cast<uint16_t>(dc_usbhid_device_get_pid(raw_device));
        // Only the two ids are needed, so the device handle is freed before the descriptor
        // look-up.
        dc_usbhid_device_free(raw_device);
        std::optional<FoundDescriptor> found = find_usbhid_descriptor(vid, pid);
        if (!found) continue;
        // Only the copied texts are kept; the descriptor itself is released at once.
        found->descriptor.reset();
        devices.push_back({usbhid_device_id(index, vid, pid),
                           found->vendor + " " + found->product + " (USB)", found->vendor,
                           found->product, "usbhid"});
    }
}

// The steps run in this order, so the returned list holds HID devices first and Bluetooth
// advertisers last.
std::vector<DiscoveredDevice> Engine::discover(uint64_t scan_secs) {
    std::vector<DiscoveredDevice> devices;

    // 1. USB HID dive computers.
    list_usbhid_devices(devices);

    // 2. Garmin watches.
    append_garmin_watches(devices);

    // 3. Serial ports.
    if (Result<std::vector<SerialPortEntry>> ports = list_serial_ports()) {
        for (const SerialPortEntry& port : *ports) {
            if (std::optional<DiscoveredDevice> device = serial_device(port)) {
                devices.push_back(std::move(*device));
            }
        }
    }

    // 4. Bluetooth LE advertisers, unless QVL_SKIP_BLE is present.
    if (ble_scan_enabled()) {
        Result<std::vector<BleScanResult>> scanned =
            run_blocking(runtime(), scan_ble_with_timeout(scan_secs));
        // A failed scan still returns everything the USB and serial steps found.
        if (!scanned) {
            log::write_line("BLE scan failed (continuing without BLE): " + scanned.message());
            return devices;
        }
        for (const BleScanResult& advertiser : *scanned) {
            std::optional<FoundDescriptor> found = find_ble_descriptor(advertiser.name);
            // Advertisers whose name matches no descriptor are left out.
            if (!found) continue;
            found->descriptor.reset();
            devices.push_back({"ble:" + advertiser.id, advertiser.name + " (Bluetooth)",
                               found->vendor, found->product, "ble"});
        }
    }
    return devices;
}

// The two USB steps of discover only: no serial listing and no Bluetooth scan, so nothing waits on
// a scan timeout.
std::vector<DiscoveredDevice> Engine::plugged_in() {
    std::vector<DiscoveredDevice> devices;
    list_usbhid_devices(devices);
    append_garmin_watches(devices);
    return devices;
}

}  // namespace qvl::engine

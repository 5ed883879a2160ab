// The few USB operations the Garmin watch client needs, behind an interface of
// our own so that tests can put a scripted device in place of real hardware.
// Status values are libusb error codes (0 or a byte count for success, a
// negative LIBUSB_ERROR_* for failure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace qvl::garmin {

// libusb error codes that the client tells apart.
inline constexpr int kUsbErrorAccess = -3;  // the device node is not open to this account
inline constexpr int kUsbErrorTimeout = -7;
inline constexpr int kUsbErrorInterrupted = -10;

// The user-facing text of a libusb error code.
std::string usb_error_text(int code);

struct UsbDeviceDescriptor {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint8_t product_string_index = 0;  // iProduct; 0 when the device names no product
};

struct UsbEndpoint {
    uint8_t address = 0;     // bit 0x80 set for IN
    uint8_t attributes = 0;  // bmAttributes; transfer type in the low two bits
};

struct UsbAltSetting {
    uint8_t interface_number = 0;
    std::vector<UsbEndpoint> endpoints;
};

struct UsbInterface {
    std::vector<UsbAltSetting> alt_settings;
};

struct UsbConfigDescriptor {
    std::vector<UsbInterface> interfaces;
};

struct BulkResult {
    int status = 0;  // 0 or a libusb error code
    size_t transferred = 0;
};

// An open device. Destroying it closes the device.
class UsbHandle {
public:
    virtual ~UsbHandle() = default;
    virtual int claim_interface(uint8_t interface_number) = 0;
    virtual int release_interface(uint8_t interface_number) = 0;
    // Answers the number of bytes moved, or a libusb error code.
    virtual int control_transfer(uint8_t request_type, uint8_t request, uint16_t value,
                                 uint16_t index, uint8_t* data, uint16_t length,
                                 unsigned timeout_ms) = 0;
    virtual BulkResult bulk_transfer(uint8_t endpoint, uint8_t* data, size_t length,
                                     unsigned timeout_ms) = 0;
    // Reads string descriptor `index` as ASCII; answers its length or a libusb error code.
    virtual int ascii_string_descriptor(uint8_t index, uint8_t* data, size_t length) = 0;
};

// A device of the bus, as listed; it stays valid after the list is gone.
class UsbDevice {
public:
    virtual ~UsbDevice() = default;
    virtual uint8_t bus_number() const = 0;
    virtual uint8_t device_address() const = 0;
    virtual Result<UsbDeviceDescriptor> device_descriptor() const = 0;
    virtual Result<UsbConfigDescriptor> active_config_descriptor() const = 0;
    virtual Result<UsbConfigDescriptor> config_descriptor(uint8_t index) const = 0;
    virtual Result<std::unique_ptr<UsbHandle>> open() = 0;
};

class UsbTransport {
public:
    virtual ~UsbTransport() = default;
    // The devices on the bus, in the system's order.
    virtual Result<std::vector<std::unique_ptr<UsbDevice>>> devices() = 0;
};

// libusb-1.0 with its default context, initialised on first use.
UsbTransport& libusb_transport();

}  // namespace qvl::garmin

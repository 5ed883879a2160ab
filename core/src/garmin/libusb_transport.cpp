// libusb-1.0 behind the USB transport interface.
#include <libusb.h>

#include <mutex>

#include "garmin/usb_transport.h"

namespace qvl::garmin {
namespace {

Error usb_error(int code) {
    return make_error(usb_error_text(code));
}

// Copies libusb's configuration tree into plain vectors, keeping only interface numbers, endpoint
// addresses and attributes, so callers hold no libusb memory.
UsbConfigDescriptor convert(const libusb_config_descriptor& config) {
    UsbConfigDescriptor out;
    for (uint8_t i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& interface = config.interface[i];
        UsbInterface converted;
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = interface.altsetting[a];
            UsbAltSetting setting;
            setting.interface_number = alt.bInterfaceNumber;
            for (uint8_t e = 0; e < alt.bNumEndpoints; ++e) {
                setting.endpoints.push_back(
                    {alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes});
            }
            converted.alt_settings.push_back(std::move(setting));
        }
        out.interfaces.push_back(std::move(converted));
    }
    return out;
}

// libusb hands out the descriptor only on success. Here it is converted and then freed; on
// failure, only the status becomes error text.
Result<UsbConfigDescriptor> take_config(int status, libusb_config_descriptor* config) {
    if (status < 0) return usb_error(status);
    UsbConfigDescriptor out = convert(*config);
    libusb_free_config_descriptor(config);
    return out;
}

// Owns one open libusb handle and closes it in the destructor. Copying is deleted, so the handle
// is closed exactly once.
class LibusbHandle : public UsbHandle {
public:
    explicit LibusbHandle(libusb_device_handle* handle) : handle_(handle) {}
    ~LibusbHandle() override { libusb_close(handle_); }
    LibusbHandle(const LibusbHandle&) = delete;
    LibusbHandle& operator=(const LibusbHandle&) = delete;

    int claim_interface(uint8_t interface_number) override {
        return libusb_claim_interface(handle_, interface_number);
    }
    int release_interface(uint8_t interface_number) override {
        return libusb_release_interface(handle_, interface_number);
    }
    // Passes libusb's result through unchanged: the byte count on success, a negative code on
    // failure.
    int control_transfer(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                         uint8_t* data, uint16_t length, unsigned timeout_ms) override {
        return libusb_control_transfer(handle_, request_type, request, value, index, data, length,
                                       timeout_ms);
    }
    BulkResult bulk_transfer(uint8_t endpoint, uint8_t* data, size_t length,
                             unsigned timeout_ms) override {
        int transferred = 0;
        const int status = libusb_bulk_transfer(handle_, endpoint, data, static_cast<int>(length),
                                                &transferred, timeout_ms);
        // libusb can report bytes moved together with an error status such as a timeout. Both are
        // passed on, and a negative count becomes 0.
        return {status, transferred > 0 ? static_cast<size_t>(transferred) : 0};
    }
    int ascii_string_descriptor(uint8_t index, uint8_t* data, size_t length) override {
        return libusb_get_string_descriptor_ascii(handle_, index, data, static_cast<int>(length));
    }

private:
    libusb_device_handle* handle_;
};

class LibusbDevice : public UsbDevice {
public:
    // Takes its own reference, so the device stays valid after devices() frees the list and drops
    // the list's references.
    explicit LibusbDevice(libusb_device* device) : device_(libusb_ref_device(device)) {}
    ~LibusbDevice() override { libusb_unref_device(device_); }
    LibusbDevice(const LibusbDevice&) = delete;
    LibusbDevice& operator=(const LibusbDevice&) = delete;

    uint8_t bus_number() const override { return libusb_get_bus_number(device_); }
    uint8_t device_address() const override { return libusb_get_device_address(device_); }

    Result<UsbDeviceDescriptor> device_descriptor() const override {
        libusb_device_descriptor descriptor{};
        const int status = libusb_get_device_descriptor(device_, &descriptor);
        if (status < 0) return usb_error(status);
        // Only the vendor id, product id and product string index are kept.
        return UsbDeviceDescriptor{descriptor.idVendor, descriptor.idProduct, descriptor.iProduct};
    }
    Result<UsbConfigDescriptor> active_config_descriptor() const override {
        libusb_config_descriptor* config = nullptr;
        const int status = libusb_get_active_config_descriptor(device_, &config);
        return take_config(status, config);
    }
    Result<UsbConfigDescriptor> config_descriptor(uint8_t index) const override {
        libusb_config_descriptor* config = nullptr;
        const int status = libusb_get_config_descriptor(device_, index, &config);
        return take_config(status, config);
    }
    Result<std::unique_ptr<UsbHandle>> open() override {
        libusb_device_handle* handle = nullptr;
        const int status = libusb_open(device_, &handle);
        if (status < 0) return usb_error(status);
        // The handle is returned through the UsbHandle base, so callers see only the transport
        // interface.
        return std::unique_ptr<UsbHandle>(std::make_unique<LibusbHandle>(handle));
    }

private:
    libusb_device* device_;
};

class LibusbTransport : public UsbTransport {
public:
    Result<std::vector<std::unique_ptr<UsbDevice>>> devices() override {
        // The default context is initialised on the first call only. A failed init is remembered,
        // and every later call returns the same error.
        std::call_once(init_once_, [this] { init_status_ = libusb_init(nullptr); });
        if (init_status_ < 0) return usb_error(init_status_);
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(nullptr, &list);
        if (count < 0) return usb_error(static_cast<int>(count));
        std::vector<std::unique_ptr<UsbDevice>> devices;
        devices.reserve(static_cast<size_t>(count));
        for (ssize_t i = 0; i < count; ++i)
            devices.push_back(std::make_unique<LibusbDevice>(list[i]));
        // Passing 1 unreferences each listed device, and the references held by LibusbDevice keep
        // them alive.
        libusb_free_device_list(list, 1);
        return devices;
    }

private:
    std::once_flag init_once_;
    int init_status_ = 0;
};

}  // namespace

UsbTransport& libusb_transport() {
    // One transport is shared by every caller and built on first use; initialising a
    // function-local static is thread-safe.
    static LibusbTransport transport;
    return transport;
}

}  // namespace qvl::garmin

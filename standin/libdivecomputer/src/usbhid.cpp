// Simulated USB HID devices: the list the tests install and streams onto them.
#include <libdivecomputer/usbhid.h>

#include <chrono>
#include <mutex>
#include <new>

#include "internal.h"

namespace {

using Clock = std::chrono::steady_clock;

// Guards every access to the list returned by installed().
std::mutex g_mutex;
std::vector<qvl_standin::HidDevice>& installed() {
    // A function-local static, built on first use. set_hid_devices replaces it and
    // dc_usbhid_iterator_new copies from it.
    static std::vector<qvl_standin::HidDevice> devices;
    return devices;
}

// Iterates over its own snapshot, so installing a new list does not change an iterator already
// made.
class HidSource : public qvl_standin::internal::IteratorSource {
public:
    explicit HidSource(std::vector<qvl_standin::HidDevice> devices)
        : devices_(std::move(devices)) {}

    // Each call writes a new dc_usbhid_device_t, holding a copy of the next entry, into the
    // dc_usbhid_device_t* that item points to. The caller owns it and frees it with
    // dc_usbhid_device_free. The index advances only after a successful allocation, so after
    // DC_STATUS_NOMEMORY the same entry is tried again.
    dc_status_t next(void* item) override {
        if (index_ >= devices_.size()) return DC_STATUS_DONE;
        auto* device = new (std::nothrow) dc_usbhid_device_t{devices_[index_]};
        if (device == nullptr) return DC_STATUS_NOMEMORY;
        ++index_;
        ++qvl_standin::internal::live().usbhid_devices;
        *static_cast<dc_usbhid_device_t**>(item) = device;
        return DC_STATUS_SUCCESS;
    }

private:
    std::vector<qvl_standin::HidDevice> devices_;
    std::size_t index_ = 0;
};

// Reads and writes go to the shared endpoint, while purge and flush succeed without doing
// anything. Operations not overridden here fall to the StreamOps defaults.
class HidOps : public StreamOps {
public:
    explicit HidOps(std::shared_ptr<qvl_standin::HidEndpoint> endpoint)
        : endpoint_(std::move(endpoint)) {}

    dc_status_t set_timeout(int timeout) override {
        timeout_ms_ = timeout;
        return DC_STATUS_SUCCESS;
    }

    // As in the serial read, the timeout is one deadline for the whole request. The endpoint gets
    // the time left, or -1 to block. Success with no bytes is treated as a timeout, which also
    // keeps the loop from spinning.
    dc_status_t read(void* data, size_t size, size_t* actual) override {
        auto* bytes = static_cast<unsigned char*>(data);
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
        while (*actual < size) {
            int wait = -1;
            if (timeout_ms_ >= 0) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count();
                wait = left > 0 ? static_cast<int>(left) : 0;
            }
            size_t got = 0;
            const dc_status_t status = endpoint_->read(bytes + *actual, size - *actual, &got, wait);
            if (status != DC_STATUS_SUCCESS) return status;
            if (got == 0) return DC_STATUS_TIMEOUT;
            *actual += got;
        }
        return DC_STATUS_SUCCESS;
    }

    dc_status_t write(const void* data, size_t size, size_t* actual) override {
        // The endpoint takes the whole buffer in one call, so success reports all size bytes
        // written and failure reports none.
        const dc_status_t status = endpoint_->write(static_cast<const unsigned char*>(data), size);
        if (status == DC_STATUS_SUCCESS) *actual = size;
        return status;
    }

    dc_status_t purge(dc_direction_t) override { return DC_STATUS_SUCCESS; }
    dc_status_t flush() override { return DC_STATUS_SUCCESS; }

private:
    std::shared_ptr<qvl_standin::HidEndpoint> endpoint_;
    int timeout_ms_ = -1;
};

}  // namespace

namespace qvl_standin {

void set_hid_devices(std::vector<HidDevice> devices) {
    // Replaces the whole list under the lock; iterators made earlier keep their old snapshot.
    std::lock_guard lock(g_mutex);
    installed() = std::move(devices);
}

void clear_hid_devices() {
    set_hid_devices({});
}

}  // namespace qvl_standin

extern "C" {

unsigned int dc_usbhid_device_get_vid(dc_usbhid_device_t* device) {
    return device ? device->device.vid : 0;
}

unsigned int dc_usbhid_device_get_pid(dc_usbhid_device_t* device) {
    return device ? device->device.pid : 0;
}

void dc_usbhid_device_free(dc_usbhid_device_t* device) {
    if (device == nullptr) return;
    delete device;
    --qvl_standin::internal::live().usbhid_devices;
}

dc_status_t dc_usbhid_iterator_new(dc_iterator_t** iterator, dc_context_t* context,
                                   dc_descriptor_t* descriptor) {
    if (iterator == nullptr) return DC_STATUS_INVALIDARGS;
    // Matching entries are copied under the lock, and the iterator is built after the lock is
    // released. With no descriptor every installed device matches; otherwise the descriptor's
    // filter decides by vendor and product id.
    std::vector<qvl_standin::HidDevice> matching;
    {
        std::lock_guard lock(g_mutex);
        for (const auto& device : installed()) {
            const dc_usbhid_desc_t ids{device.vid, device.pid};
            if (descriptor == nullptr ||
                dc_descriptor_filter(descriptor, DC_TRANSPORT_USBHID, &ids)) {
                matching.push_back(device);
            }
        }
    }
    QVL_DC_DEBUG(context, "%zu simulated HID devices", matching.size());
    return qvl_standin::internal::make_iterator(iterator,
                                                std::make_unique<HidSource>(std::move(matching)));
}

dc_status_t dc_usbhid_open(dc_iostream_t** iostream, dc_context_t* context,
                           dc_usbhid_device_t* device) {
    if (iostream == nullptr || device == nullptr) return DC_STATUS_INVALIDARGS;
    const auto& hid = device->device;
    // open_status lets an installed device simulate an open failure, and that status is returned
    // as it is.
    if (hid.open_status != DC_STATUS_SUCCESS) {
        QVL_DC_ERROR(context, "cannot open HID device %04x:%04x", hid.vid, hid.pid);
        return hid.open_status;
    }
    if (!hid.endpoint) return DC_STATUS_NODEVICE;
    // The stream shares the endpoint, so the endpoint stays alive after the device handle is
    // freed.
    auto ops = std::unique_ptr<StreamOps>(new (std::nothrow) HidOps(hid.endpoint));
    if (!ops) return DC_STATUS_NOMEMORY;
    return qvl_standin::internal::make_stream(iostream, context, DC_TRANSPORT_USBHID,
                                              std::move(ops));
}

}  // extern "C"

/*
 * Implements libdivecomputer's custom I/O callbacks on top of a BleLink passed as user data. Reads
 * and availability go through the link's byte queue under queue_lock after fill() tops it up.
 * Writes and the close-time disconnect are spawned on the link's handle and awaited. Serial line
 * controls are accepted as no-ops or reported unsupported.
 */
#include "ble/callbacks.h"

#include <libdivecomputer/ble.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "ble/link.h"

namespace qvl::ble {

namespace {

BleLink& link_of(void* userdata) {
    return *static_cast<BleLink*>(userdata);
}

// Casts the link's integer status straight through, with no mapping.
dc_status_t status(int value) {
    return static_cast<dc_status_t>(value);
}

}  // namespace

dc_status_t cb_set_timeout(void* userdata, int timeout) {
    link_of(userdata).timeout_ms.store(timeout);
    return DC_STATUS_SUCCESS;
}

dc_status_t cb_set_line(void*, unsigned int) {
    return DC_STATUS_SUCCESS;
}

dc_status_t cb_get_lines(void*, unsigned int*) {
    return DC_STATUS_UNSUPPORTED;
}

dc_status_t cb_get_available(void* userdata, size_t* value) {
    BleLink& link = link_of(userdata);
    std::lock_guard guard(link.queue_lock);
    *value = link.queue.size();
    return DC_STATUS_SUCCESS;
}

dc_status_t cb_configure(void*, unsigned int, unsigned int, dc_parity_t, dc_stopbits_t,
                         dc_flowcontrol_t) {
    return DC_STATUS_SUCCESS;
}

dc_status_t cb_poll(void* userdata, int timeout) {
    BleLink& link = link_of(userdata);
    // Swaps in the poll's timeout for this one fill, then restores the one set by cb_set_timeout.
    const int32_t stored = link.timeout_ms.exchange(timeout);
    const int filled = link.fill();
    link.timeout_ms.store(stored);
    return status(filled);
}

dc_status_t cb_read(void* userdata, void* data, size_t size, size_t* actual) {
    BleLink& link = link_of(userdata);
    if (const int filled = link.fill(); filled != kStatusSuccess) {
        *actual = 0;
        return status(filled);
    }
    std::lock_guard guard(link.queue_lock);
    // Hands out at most `size` bytes from the front of the queue and leaves the rest. For example,
    // 20 queued bytes and size 8 gives 8, and 12 stay queued.
    const size_t n = std::min(size, link.queue.size());
    std::copy_n(link.queue.begin(), n, static_cast<unsigned char*>(data));
    link.queue.erase(link.queue.begin(), link.queue.begin() + static_cast<std::ptrdiff_t>(n));
    *actual = n;
    return DC_STATUS_SUCCESS;
}

dc_status_t cb_write(void* userdata, const void* data, size_t size, size_t* actual) {
    BleLink& link = link_of(userdata);
    const auto* bytes = static_cast<const uint8_t*>(data);
    Bytes value(bytes, bytes + size);
    Result<void> written =
        link.handle
            ->spawn([&link, &value] {
                return link.peripheral->write(link.write_char, value, link.write_type);
            })
            .get();
    if (!written.ok()) {
        *actual = 0;
        return DC_STATUS_IO;
    }
    *actual = size;
    return DC_STATUS_SUCCESS;
}

dc_status_t cb_ioctl(void* userdata, unsigned int request, void* data, size_t size) {
    if (request != DC_IOCTL_BLE_GET_NAME) return DC_STATUS_UNSUPPORTED;
    if (size == 0) return DC_STATUS_INVALIDARGS;
    const std::string& name = link_of(userdata).name;
    // Truncates to leave room for the terminator. For example, size 4 and name "Perdix" yields
    // "Per\0".
    const size_t n = std::min(name.size(), size - 1);
    auto* out = static_cast<char*>(data);
    std::memcpy(out, name.data(), n);
    out[n] = '\0';
    return DC_STATUS_SUCCESS;
}

dc_status_t cb_flush(void*) {
    return DC_STATUS_SUCCESS;
}

dc_status_t cb_purge(void* userdata, dc_direction_t) {
    link_of(userdata).purge();
    return DC_STATUS_SUCCESS;
}

dc_status_t cb_sleep(void*, unsigned int milliseconds) {
    // Splits the count into whole seconds plus the remainder, so 2500 becomes 2 s + 500 ms.
    std::this_thread::sleep_for(std::chrono::seconds(milliseconds / 1000) +
                                std::chrono::milliseconds(milliseconds % 1000));
    return DC_STATUS_SUCCESS;
}

dc_status_t cb_close(void* userdata) {
    BleLink& link = link_of(userdata);
    (void)link.handle->spawn([&link] { return link.peripheral->disconnect(); }).get();
    return DC_STATUS_SUCCESS;
}

// Fields follow dc_custom_cbs_t order, and cb_set_line fills all three line-control slots.
const dc_custom_cbs_t CALLBACKS = {
    cb_set_timeout,   cb_set_line,  cb_set_line, cb_set_line, cb_get_lines,
    cb_get_available, cb_configure, cb_poll,     cb_read,     cb_write,
    cb_ioctl,         cb_flush,     cb_purge,    cb_sleep,    cb_close,
};

}  // namespace qvl::ble

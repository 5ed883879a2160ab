// I/O stream dispatch and custom (callback) streams.
#include <libdivecomputer/custom.h>
#include <libdivecomputer/iostream.h>

#include <chrono>
#include <new>
#include <thread>

#include "internal.h"

// Default sleep for every stream kind that does not override it: it blocks the calling thread for
// the given time and always reports success. CustomOps falls back to it when no sleep callback is
// given.
dc_status_t StreamOps::sleep(unsigned int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return DC_STATUS_SUCCESS;
}

namespace qvl_standin::internal {

// Wraps a set of operations in a new stream handle and counts it in live().iostreams.
// dc_iostream_close is the matching step that deletes the handle and lowers the count. On
// allocation failure *out is left untouched, and ops is destroyed when this function returns.
dc_status_t make_stream(dc_iostream_t** out, dc_context_t* context, dc_transport_t transport,
                        std::unique_ptr<StreamOps> ops) {
    auto* stream = new (std::nothrow) dc_iostream_t{context, transport, std::move(ops)};
    if (stream == nullptr) return DC_STATUS_NOMEMORY;
    ++live().iostreams;
    *out = stream;
    return DC_STATUS_SUCCESS;
}

}  // namespace qvl_standin::internal

namespace {

// Forwards each operation to the caller's callback, if it gave one.
class CustomOps : public StreamOps {
public:
    // Copies the callback table, so the caller's struct need not outlive the stream. userdata is
    // kept as given and handed back as the first argument of each callback.
    CustomOps(const dc_custom_cbs_t& callbacks, void* userdata)
        : cb_(callbacks), userdata_(userdata) {}

    dc_status_t set_timeout(int timeout) override {
        return cb_.set_timeout ? cb_.set_timeout(userdata_, timeout) : DC_STATUS_UNSUPPORTED;
    }
    dc_status_t set_break(unsigned int value) override {
        return cb_.set_break ? cb_.set_break(userdata_, value) : DC_STATUS_UNSUPPORTED;
    }
    dc_status_t set_dtr(unsigned int value) override {
        return cb_.set_dtr ? cb_.set_dtr(userdata_, value) : DC_STATUS_UNSUPPORTED;
    }
    dc_status_t set_rts(unsigned int value) override {
        return cb_.set_rts ? cb_.set_rts(userdata_, value) : DC_STATUS_UNSUPPORTED;
    }
    dc_status_t get_lines(unsigned int* value) override {
        return cb_.get_lines ? cb_.get_lines(userdata_, value) : DC_STATUS_UNSUPPORTED;
    }
    dc_status_t get_available(size_t* value) override {
        return cb_.get_available ? cb_.get_available(userdata_, value) : DC_STATUS_UNSUPPORTED;
    }
    dc_status_t configure(unsigned int baudrate, unsigned int databits, dc_parity_t parity,
                          dc_stopbits_t stopbits, dc_flowcontrol_t flowcontrol) override {
        return cb_.configure
                   ? cb_.configure(userdata_, baudrate, databits, parity, stopbits, flowcontrol)
                   : DC_STATUS_UNSUPPORTED;
    }
    dc_status_t poll(int timeout) override {
        return cb_.poll ? cb_.poll(userdata_, timeout) : DC_STATUS_UNSUPPORTED;
    }
    dc_status_t read(void* data, size_t size, size_t* actual) override {
        return cb_.read ? cb_.read(userdata_, data, size, actual) : DC_STATUS_UNSUPPORTED;
    }
    dc_status_t write(const void* data, size_t size, size_t* actual) override {
        return cb_.write ? cb_.write(userdata_, data, size, actual) : DC_STATUS_UNSUPPORTED;
    }
    dc_status_t ioctl(unsigned int request, void* data, size_t size) override {
        return cb_.ioctl ? cb_.ioctl(userdata_, request, data, size) : DC_STATUS_UNSUPPORTED;
    }
    dc_status_t flush() override {
        return cb_.flush ? cb_.flush(userdata_) : DC_STATUS_UNSUPPORTED;
    }
    dc_status_t purge(dc_direction_t direction) override {
        return cb_.purge ? cb_.purge(userdata_, direction) : DC_STATUS_UNSUPPORTED;
    }
    dc_status_t sleep(unsigned int milliseconds) override {
        // Without a sleep callback the stream still sleeps, through the base default, rather than
        // reporting unsupported.
        return cb_.sleep ? cb_.sleep(userdata_, milliseconds) : StreamOps::sleep(milliseconds);
    }
    // A missing close callback counts as success, so closing such a stream frees the handle
    // without an error.
    dc_status_t close() override { return cb_.close ? cb_.close(userdata_) : DC_STATUS_SUCCESS; }

private:
    dc_custom_cbs_t cb_;
    void* userdata_;
};

}  // namespace

extern "C" {

dc_status_t dc_custom_open(dc_iostream_t** iostream, dc_context_t* context,
                           dc_transport_t transport, const dc_custom_cbs_t* callbacks,
                           void* userdata) {
    // Only the out pointer and the callback table are checked; context and userdata may be null
    // and are passed on as they are.
    if (iostream == nullptr || callbacks == nullptr) return DC_STATUS_INVALIDARGS;
    // If make_stream fails later, the unique_ptr it was given deletes the CustomOps, so neither
    // failure path leaks it.
    auto ops = std::unique_ptr<StreamOps>(new (std::nothrow) CustomOps(*callbacks, userdata));
    if (!ops) return DC_STATUS_NOMEMORY;
    return qvl_standin::internal::make_stream(iostream, context, transport, std::move(ops));
}

dc_status_t dc_iostream_set_timeout(dc_iostream_t* iostream, int timeout) {
    // -1 is the only negative timeout accepted, and anything below it is rejected before reaching
    // the ops. The serial and HID streams treat a negative timeout as waiting without a deadline.
    if (iostream == nullptr || timeout < -1) return DC_STATUS_INVALIDARGS;
    return iostream->ops->set_timeout(timeout);
}

dc_status_t dc_iostream_set_break(dc_iostream_t* iostream, unsigned int value) {
    if (iostream == nullptr) return DC_STATUS_INVALIDARGS;
    return iostream->ops->set_break(value);
}

dc_status_t dc_iostream_set_dtr(dc_iostream_t* iostream, unsigned int value) {
    if (iostream == nullptr) return DC_STATUS_INVALIDARGS;
    return iostream->ops->set_dtr(value);
}

dc_status_t dc_iostream_set_rts(dc_iostream_t* iostream, unsigned int value) {
    if (iostream == nullptr) return DC_STATUS_INVALIDARGS;
    return iostream->ops->set_rts(value);
}

dc_status_t dc_iostream_get_lines(dc_iostream_t* iostream, unsigned int* value) {
    if (iostream == nullptr || value == nullptr) return DC_STATUS_INVALIDARGS;
    return iostream->ops->get_lines(value);
}

dc_status_t dc_iostream_get_available(dc_iostream_t* iostream, size_t* value) {
    if (iostream == nullptr || value == nullptr) return DC_STATUS_INVALIDARGS;
    return iostream->ops->get_available(value);
}

dc_status_t dc_iostream_configure(dc_iostream_t* iostream, unsigned int baudrate,
                                  unsigned int databits, dc_parity_t parity, dc_stopbits_t stopbits,
                                  dc_flowcontrol_t flowcontrol) {
    if (iostream == nullptr) return DC_STATUS_INVALIDARGS;
    return iostream->ops->configure(baudrate, databits, parity, stopbits, flowcontrol);
}

dc_status_t dc_iostream_poll(dc_iostream_t* iostream, int timeout) {
    if (iostream == nullptr) return DC_STATUS_INVALIDARGS;
    return iostream->ops->poll(timeout);
}

dc_status_t dc_iostream_read(dc_iostream_t* iostream, void* data, size_t size, size_t* actual) {
    // *actual is cleared before the argument check, so a caller sees zero bytes even when
    // INVALIDARGS is returned. A null buffer with size 0 is a valid empty read.
    if (actual != nullptr) *actual = 0;
    if (iostream == nullptr || (data == nullptr && size != 0)) return DC_STATUS_INVALIDARGS;
    // The ops count from this local zero, not from the caller's value; the serial and HID reads
    // add to *actual, so the start value matters.
    size_t got = 0;
    const dc_status_t status = iostream->ops->read(data, size, &got);
    if (got > size) got = size;  // never trust a callback to stay in bounds
    // The count is passed back whatever the status. For example, a read that times out after 3 of
    // 8 bytes returns DC_STATUS_TIMEOUT with *actual set to 3.
    if (actual != nullptr) *actual = got;
    return status;
}

dc_status_t dc_iostream_write(dc_iostream_t* iostream, const void* data, size_t size,
                              size_t* actual) {
    // Same contract as dc_iostream_read: the count is cleared first, counted from a local zero,
    // clamped to size and reported even on failure.
    if (actual != nullptr) *actual = 0;
    if (iostream == nullptr || (data == nullptr && size != 0)) return DC_STATUS_INVALIDARGS;
    size_t put = 0;
    const dc_status_t status = iostream->ops->write(data, size, &put);
    if (put > size) put = size;
    if (actual != nullptr) *actual = put;
    return status;
}

dc_status_t dc_iostream_ioctl(dc_iostream_t* iostream, unsigned int request, void* data,
                              size_t size) {
    if (iostream == nullptr) return DC_STATUS_INVALIDARGS;
    return iostream->ops->ioctl(request, data, size);
}

dc_status_t dc_iostream_flush(dc_iostream_t* iostream) {
    if (iostream == nullptr) return DC_STATUS_INVALIDARGS;
    return iostream->ops->flush();
}

dc_status_t dc_iostream_purge(dc_iostream_t* iostream, dc_direction_t direction) {
    if (iostream == nullptr) return DC_STATUS_INVALIDARGS;
    return iostream->ops->purge(direction);
}

dc_status_t dc_iostream_sleep(dc_iostream_t* iostream, unsigned int milliseconds) {
    if (iostream == nullptr) return DC_STATUS_INVALIDARGS;
    return iostream->ops->sleep(milliseconds);
}

dc_status_t dc_iostream_close(dc_iostream_t* iostream) {
    // Closing null is a no-op that succeeds.
    if (iostream == nullptr) return DC_STATUS_SUCCESS;
    // The handle is deleted and the count lowered even when the ops' close fails. The failure is
    // only reported, so the handle must not be used again either way.
    const dc_status_t status = iostream->ops->close();
    delete iostream;
    --qvl_standin::internal::live().iostreams;
    return status;
}

}  // extern "C"

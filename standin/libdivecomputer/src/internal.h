// Internal structures of the stand-in shared between its source files.
#pragma once

#include <libdivecomputer/context.h>
#include <libdivecomputer/custom.h>
#include <libdivecomputer/descriptor.h>
#include <libdivecomputer/iostream.h>
#include <libdivecomputer/iterator.h>
#include <libdivecomputer/usbhid.h>

#include <atomic>
#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "qvl_standin/control.h"

struct dc_context_t {
    dc_loglevel_t loglevel = DC_LOGLEVEL_WARNING;
    dc_logfunc_t logfunc = nullptr;
    void* userdata = nullptr;
};

struct dc_descriptor_t {
    std::string vendor;
    std::string product;
    dc_family_t type = DC_FAMILY_NULL;
    unsigned int model = 0;
    unsigned int transports = 0;
    std::vector<dc_usbhid_desc_t> usbhid_ids;
    std::vector<std::string> ble_names;
    std::vector<std::string> serial_names;
};

// One kind of I/O stream: a serial port, a simulated HID device or callbacks.
// Each operation answers DC_STATUS_UNSUPPORTED unless the kind provides it.
class StreamOps {
public:
    virtual ~StreamOps() = default;
    virtual dc_status_t set_timeout(int) { return DC_STATUS_UNSUPPORTED; }
    virtual dc_status_t set_break(unsigned int) { return DC_STATUS_UNSUPPORTED; }
    virtual dc_status_t set_dtr(unsigned int) { return DC_STATUS_UNSUPPORTED; }
    virtual dc_status_t set_rts(unsigned int) { return DC_STATUS_UNSUPPORTED; }
    virtual dc_status_t get_lines(unsigned int*) { return DC_STATUS_UNSUPPORTED; }
    virtual dc_status_t get_available(size_t*) { return DC_STATUS_UNSUPPORTED; }
    virtual dc_status_t configure(unsigned int, unsigned int, dc_parity_t, dc_stopbits_t,
                                  dc_flowcontrol_t) {
        return DC_STATUS_UNSUPPORTED;
    }
    virtual dc_status_t poll(int) { return DC_STATUS_UNSUPPORTED; }
    virtual dc_status_t read(void*, size_t, size_t*) { return DC_STATUS_UNSUPPORTED; }
    virtual dc_status_t write(const void*, size_t, size_t*) { return DC_STATUS_UNSUPPORTED; }
    virtual dc_status_t ioctl(unsigned int, void*, size_t) { return DC_STATUS_UNSUPPORTED; }
    virtual dc_status_t flush() { return DC_STATUS_UNSUPPORTED; }
    virtual dc_status_t purge(dc_direction_t) { return DC_STATUS_UNSUPPORTED; }
    virtual dc_status_t sleep(unsigned int milliseconds);
    virtual dc_status_t close() { return DC_STATUS_SUCCESS; }
};

struct dc_iostream_t {
    dc_context_t* context = nullptr;
    dc_transport_t transport = DC_TRANSPORT_NONE;
    std::unique_ptr<StreamOps> ops;
};

struct dc_usbhid_device_t {
    qvl_standin::HidDevice device;
};

namespace qvl_standin::internal {

// Live-object counters behind qvl_standin::counters().
struct LiveCounts {
    std::atomic<long> contexts{0};
    std::atomic<long> iterators{0};
    std::atomic<long> descriptors{0};
    std::atomic<long> usbhid_devices{0};
    std::atomic<long> iostreams{0};
    std::atomic<long> devices{0};
    std::atomic<long> parsers{0};
};
LiveCounts& live();

int protocol_timeout_ms();
unsigned int protocol_retries();

// Delivers a message to the context's log function when level is at or below
// the context's level. A null context drops the message.
void log(dc_context_t* context, dc_loglevel_t level, const char* file, unsigned int line,
         const char* function, const char* format, ...) __attribute__((format(printf, 6, 7)));

// Wraps ops in a new stream (counted); *out stays untouched on failure.
dc_status_t make_stream(dc_iostream_t** out, dc_context_t* context, dc_transport_t transport,
                        std::unique_ptr<StreamOps> ops);

// An iterator whose next() writes one item pointer or answers DC_STATUS_DONE.
class IteratorSource {
public:
    virtual ~IteratorSource() = default;
    virtual dc_status_t next(void* item) = 0;
};
dc_status_t make_iterator(dc_iterator_t** out, std::unique_ptr<IteratorSource> source);

// The descriptor table now in effect (built-in or from the fixture file).
dc_status_t load_descriptors(dc_context_t* context, std::vector<dc_descriptor_t>* table);

}  // namespace qvl_standin::internal

#define QVL_DC_LOG(context, level, ...) \
    ::qvl_standin::internal::log((context), (level), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define QVL_DC_ERROR(context, ...) QVL_DC_LOG((context), DC_LOGLEVEL_ERROR, __VA_ARGS__)
#define QVL_DC_WARNING(context, ...) QVL_DC_LOG((context), DC_LOGLEVEL_WARNING, __VA_ARGS__)
#define QVL_DC_INFO(context, ...) QVL_DC_LOG((context), DC_LOGLEVEL_INFO, __VA_ARGS__)
#define QVL_DC_DEBUG(context, ...) QVL_DC_LOG((context), DC_LOGLEVEL_DEBUG, __VA_ARGS__)

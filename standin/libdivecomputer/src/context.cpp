// Context, logging, live-object counters and protocol settings.
#include <libdivecomputer/context.h>

#include <atomic>
#include <cstdio>
#include <new>

#include "internal.h"

namespace qvl_standin::internal {

namespace {
// These are atomics, so a setter on one thread and a driver reading on another do not race.
// dc_device_open reads the timeout once per open, and exchange reads the retry count per request,
// so a change reaches later opens and later requests.
std::atomic<int> g_timeout_ms{1000};
std::atomic<unsigned int> g_retries{2};
}  // namespace

LiveCounts& live() {
    static LiveCounts counts;
    return counts;
}

int protocol_timeout_ms() {
    return g_timeout_ms.load();
}
unsigned int protocol_retries() {
    return g_retries.load();
}

// The message is formatted into a fixed 512-byte buffer, so vsnprintf truncates longer messages
// instead of overflowing. The callback gets the finished text, not the format and arguments.
void log(dc_context_t* context, dc_loglevel_t level, const char* file, unsigned int line,
         const char* function, const char* format, ...) {
    if (context == nullptr || context->logfunc == nullptr) return;
    // A larger level is more verbose. With the default WARNING level, ERROR and WARNING pass while
    // INFO and DEBUG are dropped. NONE is never delivered, even when the context level is ALL.
    if (level > context->loglevel || level == DC_LOGLEVEL_NONE) return;
    char message[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    context->logfunc(context, level, file, line, function, message, context->userdata);
}

}  // namespace qvl_standin::internal

namespace qvl_standin {

// Each counter is loaded separately, so the snapshot as a whole is not atomic. Compare it only
// while no other thread creates or frees objects.
Counters counters() {
    auto& c = internal::live();
    return Counters{c.contexts.load(),       c.iterators.load(), c.descriptors.load(),
                    c.usbhid_devices.load(), c.iostreams.load(), c.devices.load(),
                    c.parsers.load()};
}

void set_protocol_timeout_ms(int timeout_ms) {
    internal::g_timeout_ms = timeout_ms;
}
void set_protocol_retries(unsigned int retries) {
    internal::g_retries = retries;
}

}  // namespace qvl_standin

extern "C" {

dc_status_t dc_context_new(dc_context_t** context) {
    if (context == nullptr) return DC_STATUS_INVALIDARGS;
    // The counter rises only after the allocation succeeds, so a NOMEMORY answer leaves the counts
    // unchanged.
    auto* created = new (std::nothrow) dc_context_t;
    if (created == nullptr) return DC_STATUS_NOMEMORY;
    ++qvl_standin::internal::live().contexts;
    *context = created;
    return DC_STATUS_SUCCESS;
}

dc_status_t dc_context_free(dc_context_t* context) {
    // Freeing null succeeds without touching the counter, which keeps the count balanced with
    // successful dc_context_new calls.
    if (context == nullptr) return DC_STATUS_SUCCESS;
    delete context;
    --qvl_standin::internal::live().contexts;
    return DC_STATUS_SUCCESS;
}

dc_status_t dc_context_set_loglevel(dc_context_t* context, dc_loglevel_t loglevel) {
    if (context == nullptr) return DC_STATUS_INVALIDARGS;
    // Values outside NONE..ALL are rejected, so the level comparison in log stays within the
    // enum's order.
    if (loglevel < DC_LOGLEVEL_NONE || loglevel > DC_LOGLEVEL_ALL) return DC_STATUS_INVALIDARGS;
    context->loglevel = loglevel;
    return DC_STATUS_SUCCESS;
}

// A null logfunc turns logging off for this context. userdata is passed back unchanged on each log
// call.
dc_status_t dc_context_set_logfunc(dc_context_t* context, dc_logfunc_t logfunc, void* userdata) {
    if (context == nullptr) return DC_STATUS_INVALIDARGS;
    context->logfunc = logfunc;
    context->userdata = userdata;
    return DC_STATUS_SUCCESS;
}

}  // extern "C"

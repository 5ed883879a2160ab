/*
 * Maps libdivecomputer status codes to fixed texts for error messages and log lines. It also
 * routes libdivecomputer's log messages into the program's log, with a prefix chosen by the
 * message's level.
 */
#include "engine/status.h"

#include "common/utf8.h"
#include "log/log.h"

namespace qvl::engine {

std::string_view status_name(dc_status_t status) {
    switch (status) {
        // DC_STATUS_SUCCESS and any code not listed fall through to the default text "error".
        case DC_STATUS_DONE:
            return "done";
        case DC_STATUS_UNSUPPORTED:
            return "unsupported";
        case DC_STATUS_INVALIDARGS:
            return "invalid arguments";
        case DC_STATUS_NODEVICE:
            return "no device";
        case DC_STATUS_NOACCESS:
            return "no access";
        case DC_STATUS_IO:
            return "I/O error";
        case DC_STATUS_TIMEOUT:
            return "timeout";
        case DC_STATUS_PROTOCOL:
            return "protocol error";
        default:
            return "error";
    }
}

std::optional<std::string> dc_log_line(dc_loglevel_t level, const char* message) {
    if (message == nullptr) return std::nullopt;
    // Invalid bytes are replaced rather than rejected, so a malformed message is still logged.
    std::string text = text::utf8_lossy(message);
    if (text.empty()) return std::nullopt;
    std::string_view prefix;
    switch (level) {
        case DC_LOGLEVEL_ERROR:
            prefix = "dc ERROR";
            break;
        case DC_LOGLEVEL_WARNING:
            prefix = "dc warn";
            break;
        case DC_LOGLEVEL_INFO:
            prefix = "dc info";
            break;
        // Debug and any other unlisted level get the bare prefix "dc".
        default:
            prefix = "dc";
            break;
    }
    return std::string(prefix) + ": " + text;
}

void dc_log(dc_context_t* /*context*/, dc_loglevel_t level, const char* /*file*/,
            unsigned int /*line*/, const char* /*function*/, const char* message,
            void* /*userdata*/) {
    // Formatting or writing may throw, for example when memory runs out. The catch keeps the
    // exception from crossing the C callback boundary, and that message is lost.
    try {
        if (std::optional<std::string> line = dc_log_line(level, message)) log::write_line(*line);
    } catch (...) {
        // Nothing may escape into libdivecomputer.
    }
}

}  // namespace qvl::engine

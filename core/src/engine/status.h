// Small helpers every part of the engine shares: the texts of libdivecomputer
// status codes and the libdivecomputer log callback.
#pragma once

#include <libdivecomputer/common.h>
#include <libdivecomputer/context.h>

#include <optional>
#include <string>
#include <string_view>

namespace qvl::engine {

// The fixed English text of a status code ("error" for codes without one of its own).
std::string_view status_name(dc_status_t status);

// The log line for a libdivecomputer message: "<prefix>: <message>", or none
// for a null or empty message. Invalid UTF-8 becomes U+FFFD.
std::optional<std::string> dc_log_line(dc_loglevel_t level, const char* message);

// libdivecomputer's log function: writes dc_log_line through the log writer.
void dc_log(dc_context_t* context, dc_loglevel_t level, const char* file, unsigned int line,
            const char* function, const char* message, void* userdata);

}  // namespace qvl::engine

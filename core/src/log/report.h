// The diagnostics report: a short header and the end of the log, with the
// user's home directory replaced by "~".
#pragma once

#include <string>
#include <string_view>

namespace qvl::log {

inline constexpr size_t kReportLogBytes = 100000;

// "quorvale connector {version}", the platform, the log path, an empty line,
// then the log's last 100,000 bytes (the in-memory lines when the file gives
// nothing); the whole passed through `redact`.
std::string report(std::string_view version);

// Replaces every occurrence of the home directory (HOME, else USERPROFILE)
// by "~"; unchanged when neither is set or the value is empty.
std::string redact(std::string_view text);

}  // namespace qvl::log

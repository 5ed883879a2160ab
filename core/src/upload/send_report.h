// Sends a diagnostics or crash report with the user's note to the backend.
#pragma once

#include <string>
#include <string_view>

#include "auth/cloud_config.h"
#include "common/result.h"

namespace qvl::upload {

inline constexpr size_t kReportMaxBytes = 120000;
inline constexpr size_t kNoteMaxChars = 500;

// The report as sent: whole when it fits, else a marker line and its last
// 120,000 bytes from a character start.
std::string report_for_sending(std::string_view report);
// The first 500 characters of the note.
std::string note_for_sending(std::string_view note);

Result<void> send_report(const auth::CloudConfig& config, std::string_view token,
                         std::string_view report, std::string_view note);

}  // namespace qvl::upload

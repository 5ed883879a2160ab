/*
 * Prepares a diagnostics report and the user's note for upload and posts them to the backend as
 * one JSON object. The report keeps its tail and the note keeps its head, and both cuts fall on
 * UTF-8 character starts so the sent text never begins or ends inside a multi-byte character.
 * send_report calls both trimmers, then sorts the HTTP status into success or one of two error
 * messages.
 */
#include "upload/send_report.h"

#include <nlohmann/json.hpp>

#include "http/http.h"
#include "qvl_settings.h"

namespace qvl::upload {
namespace {

// True for a UTF-8 continuation byte (10xxxxxx), which can never start a character.
bool continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string report_for_sending(std::string_view report) {
    if (report.size() <= kReportMaxBytes) return std::string(report);
    // Example: a 120,003-byte report starts at byte 3. If bytes 3 and 4 are continuation bytes,
    // start moves to 5 and 119,998 bytes are kept.
    size_t start = report.size() - kReportMaxBytes;
    while (start < report.size() && continuation_byte(report[start])) ++start;
    // The marker is added in front of the kept bytes, so the returned text can be longer than
    // kReportMaxBytes.
    std::string kept = "[truncated to last " + std::to_string(kReportMaxBytes) + " bytes]\n";
    kept += report.substr(start);
    return kept;
}

std::string note_for_sending(std::string_view note) {
    size_t chars = 0;
    for (size_t i = 0; i < note.size(); ++i) {
        // Only lead bytes are counted, so each multi-byte character counts once.
        if (continuation_byte(note[i])) continue;
        // Reached at the start of character 501, so the cut falls just before it and keeps exactly
        // 500 whole characters.
        if (chars == kNoteMaxChars) return std::string(note.substr(0, i));
        ++chars;
    }
    return std::string(note);
}

Result<void> send_report(const auth::CloudConfig& config, std::string_view token,
                         std::string_view report, std::string_view note) {
    nlohmann::ordered_json body;
    body["note"] = note_for_sending(note);
    body["platform"] = settings::kOsName;
    body["report"] = report_for_sending(report);

    http::Request request;
    request.method = "POST";
    request.url = config.backend_base_url + "/diagnostics";
    request.headers = {http::bearer(token), http::kJsonContent};
    // Compact output with non-ASCII text left as is. The replace handler swaps invalid UTF-8 for
    // U+FFFD instead of throwing.
    request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    request.limits = auth::connected_call_limits(config);

    Result<http::Response> response = http::perform(request);
    if (!response) return response.error();
    const long status = response->status;
    if (status < 300) return {};
    // 3xx answers get their own message, separate from 4xx and 5xx.
    if (status < 400) return make_error("server said " + std::to_string(status));
    return make_error("server answered HTTP " + std::to_string(status));
}

}  // namespace qvl::upload

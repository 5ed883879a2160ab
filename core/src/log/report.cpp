/*
 * Builds the diagnostics report from the log file, falling back to the in-memory ring when the
 * file gives no bytes. The whole text is then passed through redact.
 */
#include "log/report.h"

#include <fstream>
#include <iterator>

#include "log/log.h"
#include "qvl_settings.h"

namespace qvl::log {
namespace {

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file answers empty, which sends report to the ring.
    if (!in) return {};
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    return bytes;
}

}  // namespace

std::string report(std::string_view version) {
    const std::filesystem::path path = log_path();
    const std::string bytes = read_bytes(path);
    const std::string log_part = bytes.empty() ? buffer() : tail(bytes, kReportLogBytes);

    std::string text = "quorvale connector ";
    text += version;
    text += "\nplatform: ";
    text += settings::kOsName;
    text += ' ';
    text += settings::kArchName;
    text += "\nlog: ";
    text += path.string();
    text += "\n\n";
    text += log_part;
    return redact(text);
}

std::string redact(std::string_view text) {
    const std::string home = home_directory();
    // Returning here also keeps the loop below from searching for an empty text, which find would
    // match at every position.
    if (home.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    for (size_t found = text.find(home); found != std::string_view::npos;
         found = text.find(home, from)) {
        out.append(text.substr(from, found - from));
        out += '~';
        // The search resumes after each match. With home "/home/a", "/home/a/x and /home/a"
        // becomes "~/x and ~".
        from = found + home.size();
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace qvl::log

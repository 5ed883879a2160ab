#include "log/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/write_all.h"

namespace qvl::log {
namespace {

constexpr std::string_view kTempSuffix = "XXXXXX";  // mkstemp's letters and digits

// A temporary file unchanged for this long was left by a writer that was
// killed; a running writer's lives for milliseconds.
constexpr std::chrono::minutes kStaleTempAge{10};

// "<name>." and six letters or digits, as mkstemp makes them for `name`.
bool is_temp_file_of(std::string_view candidate, std::string_view name) {
    if (candidate.size() != name.size() + 1 + kTempSuffix.size()) return false;
    if (!candidate.starts_with(name) || candidate[name.size()] != '.') return false;
    for (const char c : candidate.substr(name.size() + 1)) {
        const bool letter_or_digit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter_or_digit) return false;
    }
    return true;
}

// Removes the temporary files of `path` unchanged for kStaleTempAge.
void remove_stale_temp_files(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto stale_before = std::filesystem::file_time_type::clock::now() - kStaleTempAge;
    std::error_code error;
    for (std::filesystem::directory_iterator it(path.parent_path(), error), end;
         !error && it != end; it.increment(error)) {
        if (!is_temp_file_of(it->path().filename().string(), name)) continue;
        std::error_code ignored;
        const auto changed = std::filesystem::last_write_time(it->path(), ignored);
        if (!ignored && changed < stale_before) std::filesystem::remove(it->path(), ignored);
    }
}

}  // namespace

bool replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    remove_stale_temp_files(path);
    std::string temp = path.string() + "." + std::string(kTempSuffix);
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    const bool written = ::fchmod(fd, mode) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace qvl::log

/*
 * Keeps the per-device bookmarks in a file next to the log, as a JSON object whose values are hex
 * strings. Every get, set and clear reloads the whole file, so each call sees what is currently on
 * disk. set and clear rewrite the whole map through store. A file that is unreadable, not valid
 * UTF-8, or malformed reads as an empty map, so the next set replaces it with only the new entry.
 */
#include "fingerprints/fingerprints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "log/log.h"
#include "log/whole_file.h"

namespace qvl::fingerprints {
namespace {

std::filesystem::path file_path() {
    return log::companion_path(kFileName);
}

// Both letter cases are accepted; -1 marks any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The whole file, or none when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        // Reads until end of file and retries reads interrupted by a signal; any other read error
        // discards what was read.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

// Writes the whole map through a temporary file in the same folder that is
// then renamed over the old file, so a crash mid-write never loses the other
// bookmarks; temporary files of writers killed earlier are removed. Failures
// are ignored.
void store(const BookmarkMap& map) {
    const nlohmann::json object(map);
    // The replace handler substitutes invalid UTF-8 instead of throwing; the output is indented by
    // two spaces.
    const std::string text = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    log::replace_file(file_path(), text, 0644);
}

}  // namespace

std::string to_hex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const uint8_t byte : bytes) {
        // The high nibble is written first, so byte 0x3c gives "3c".
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0f]);
    }
    return hex;
}

std::optional<Bytes> from_hex(std::string_view hex) {
    // Empty or odd-length text gives none, so an empty stored value never becomes an empty
    // bookmark.
    if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
    Bytes bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_value(hex[i]);
        const int low = hex_value(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For example, "a1" gives high 10 and low 1, which is byte 161.
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

BookmarkMap load() {
    const std::optional<std::string> content = read_file(file_path());
    // UTF-8 is checked before parsing, so a file with broken UTF-8 is treated as absent.
    if (!content || !text::is_valid_utf8(*content)) return {};

    // Parsing without exceptions: malformed JSON yields a discarded value, which fails the object
    // check.
    const nlohmann::json parsed = nlohmann::json::parse(*content, nullptr, false);
    if (!parsed.is_object()) return {};
    BookmarkMap map;
    for (const auto& [key, value] : parsed.items()) {
        // A single non-string value discards the whole map, not just that entry.
        if (!value.is_string()) return {};
        map.emplace(key, value.get<std::string>());
    }
    return map;
}

std::optional<Bytes> get(std::string_view key) {
    const BookmarkMap map = load();
    const auto found = map.find(std::string(key));
    if (found == map.end()) return std::nullopt;
    // A stored value that is not valid hex reads as no bookmark.
    return from_hex(found->second);
}

void set(std::string_view key, const Bytes& bytes) {
    // An empty fingerprint is not stored, because from_hex could not read it back.
    if (bytes.empty()) return;
    BookmarkMap map = load();
    map[std::string(key)] = to_hex(bytes);
    store(map);
}

void clear(std::string_view key) {
    BookmarkMap map = load();
    // Nothing is written when the key was not present.
    if (map.erase(std::string(key)) == 0) return;
    store(map);
}

}  // namespace qvl::fingerprints

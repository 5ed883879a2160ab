// Download bookmarks: the fingerprint of the newest dive of the last complete
// import, per device key, kept as lower-case hex in "fingerprints.json" next
// to the log file. No operation reports a failure: an unreadable bookmark
// counts as none and one that cannot be written is lost.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::fingerprints {

using Bytes = std::vector<uint8_t>;
// Key to hex text, as stored in the file.
using BookmarkMap = std::map<std::string, std::string>;

inline constexpr std::string_view kFileName = "fingerprints.json";

// Reads the file; a missing or malformed file (not UTF-8, not JSON, not an
// object of texts) gives an empty map.
BookmarkMap load();

// The stored bytes for `key`; none when absent, empty, of odd length or not hex.
std::optional<Bytes> get(std::string_view key);

// Stores `bytes` under `key`. Empty bytes do nothing at all.
void set(std::string_view key, const Bytes& bytes);

// Deletes `key`; the file is left untouched when the key is absent.
void clear(std::string_view key);

// Hex helpers, exposed for the callers that log or compare fingerprints.
std::string to_hex(const Bytes& bytes);
std::optional<Bytes> from_hex(std::string_view hex);

}  // namespace qvl::fingerprints

// The log writer: one line per message, stamped with the UTC time of day,
// written to standard error, to an in-memory ring of recent lines and to
// "connector.log" in the log folder. Callable from any thread; never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qvl::log {

inline constexpr size_t kRingCapacity = 4000;
inline constexpr uintmax_t kTrimThreshold = 1024 * 1024;
inline constexpr size_t kTrimKeep = 512 * 1024;
inline constexpr std::string_view kTrimMarker = "[older lines trimmed]\n";

// Appends "HH:MM:SS message" to standard error, the ring and the log file.
void write_line(std::string_view message);

// The current UTC time of day as "%H:%M:%S".
std::string stamp();
// The stamp of a moment given in seconds since 1970; negative gives "00:00:00".
std::string stamp_at(int64_t unix_seconds);

// The user's home directory: HOME, else USERPROFILE (each only when valid
// UTF-8), else the empty text.
std::string home_directory();

// The folder of the log and its companion files: "quorvale" in the state
// folder, $XDG_STATE_HOME when it is an absolute path, else ".local/state"
// in the home directory. Created by log_path(), not here.
std::filesystem::path log_folder();

// Full path of "connector.log"; creates the log folder as a side effect.
std::filesystem::path log_path();
// A file of the log folder: log_path() with its last component replaced.
std::filesystem::path companion_path(std::string_view file_name);

// Cuts the log file back to its last 512 KiB once it has passed 1 MiB.
void trim_log();

// The last `max_bytes` of `bytes` from the first line start on, decoded as
// UTF-8 (invalid sequences become U+FFFD), after "[older lines trimmed]\n"
// when anything was cut.
std::string tail(std::string_view bytes, size_t max_bytes);

// The ring's lines, oldest first, joined with "\n".
std::string buffer();

namespace testing {
// Runs `fn` while holding the ring's lock; an exception escaping `fn` leaves
// the ring poisoned, as a holder that failed would. Tests use it to poison.
void run_with_ring_locked(void (*fn)());
// Forgets the ring and its poisoning, as at process start.
void reset_ring();
}  // namespace testing

}  // namespace qvl::log

#include "log/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "common/utf8.h"
#include "log/whole_file.h"

namespace qvl::log {
namespace {

// The ring of recent lines. `poisoned` is set when a holder of the lock
// failed mid-update; the ring is then left alone for the rest of the process.
struct Ring {
    std::mutex mutex;
    std::optional<std::deque<std::string>> lines;
    bool poisoned = false;
};

Ring& ring() {
    static Ring instance;
    return instance;
}

// Writes all of `data` to `fd`. A reader that went away (standard error piped
// into a program that ended) makes the write fail with EPIPE instead of ending
// the process: SIGPIPE is blocked on this thread for the write, and the one
// the write raised is taken back before the mask is restored.
void write_all(int fd, std::string_view data) {
    sigset_t pipe_only;
    sigset_t previous_mask;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_mask);
    sigset_t pending;
    sigpending(&pending);
    const bool pending_before = sigismember(&pending, SIGPIPE) == 1;

    bool broken_pipe = false;
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            broken_pipe = errno == EPIPE;
            break;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }

    if (broken_pipe && !pending_before) {
        const timespec no_wait{};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
}

void append_to_ring(const std::string& line) {
    Ring& r = ring();
    std::lock_guard lock(r.mutex);
    if (r.poisoned) return;
    try {
        if (!r.lines) r.lines.emplace();
        if (r.lines->size() >= kRingCapacity) r.lines->pop_front();
        r.lines->push_back(line);
    } catch (...) {
        r.poisoned = true;
    }
}

// How long a writer waits for a trim that holds the log; a trim takes
// milliseconds. Past it the line is written anyway.
constexpr auto kTrimWait = std::chrono::seconds(2);
constexpr auto kTrimWaitStep = std::chrono::milliseconds(5);

// Takes the shared lock that a trim's exclusive lock keeps out, waiting at
// most kTrimWait, so a writer can never be held for long (nor by a trim on
// its own thread, as a signal handler's line could be).
void wait_for_trim(int fd) {
    for (auto waited = std::chrono::milliseconds(0); waited < kTrimWait; waited += kTrimWaitStep) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
        std::this_thread::sleep_for(kTrimWaitStep);
    }
}

// Appends under the log's shared lock. A trim renames a new file over the log
// while it holds the exclusive lock: a descriptor opened before that then
// refers to the replaced file, and the line is written to the log opened anew.
void append_to_file(const std::string& line_with_newline) {
    const std::filesystem::path path = log_path();
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return;
        wait_for_trim(fd);
        struct stat status {};
        const bool replaced = ::fstat(fd, &status) == 0 && status.st_nlink == 0;
        if (!replaced) write_all(fd, line_with_newline);
        ::close(fd);
        if (!replaced) return;
    }
}

}  // namespace

std::string home_directory() {
    for (const char* name : {"HOME", "USERPROFILE"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && text::is_valid_utf8(value)) return value;
    }
    return {};
}

std::string stamp_at(int64_t unix_seconds) {
    if (unix_seconds < 0) return "00:00:00";
    const int64_t of_day = unix_seconds % 86400;
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(of_day / 3600),
                  static_cast<int>(of_day / 60 % 60), static_cast<int>(of_day % 60));
    return text;
}

std::string stamp() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return stamp_at(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

void write_line(std::string_view message) {
    std::string line;
    try {
        line = stamp();
        line += ' ';
        line += message;
    } catch (...) {
        return;
    }
    const std::string with_newline = line + '\n';
    write_all(STDERR_FILENO, with_newline);
    append_to_ring(line);
    try {
        append_to_file(with_newline);
    } catch (...) {
        // The line is only missing from the file.
    }
}

std::filesystem::path log_folder() {
    const char* state_home = std::getenv("XDG_STATE_HOME");
    if (state_home != nullptr && state_home[0] == '/' && text::is_valid_utf8(state_home)) {
        return std::filesystem::path(state_home) / "quorvale";
    }
    return std::filesystem::path(home_directory()) / ".local/state/quorvale";
}

std::filesystem::path log_path() {
    const std::filesystem::path folder = log_folder();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder / "connector.log";
}

std::filesystem::path companion_path(std::string_view file_name) {
    return log_path().replace_filename(std::filesystem::path(file_name));
}

// The kept tail goes to a new file renamed over the log, so a kill leaves the
// old log or the new one. The exclusive lock keeps writers' lines out of the
// window between reading the old log and replacing it; they wait, then write
// to the new log.
void trim_log() {
    const std::filesystem::path path = log_path();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat status {};
    std::string bytes;
    bool read_whole = ::fstat(fd, &status) == 0 && status.st_nlink > 0 &&
                      static_cast<uintmax_t>(status.st_size) > kTrimThreshold;
    if (read_whole) {
        bytes.resize(static_cast<size_t>(status.st_size));
        size_t done = 0;
        while (read_whole && done < bytes.size()) {
            const ssize_t n =
                ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            read_whole = n > 0;
            if (n > 0) done += static_cast<size_t>(n);
        }
    }
    if (read_whole) replace_file(path, tail(bytes, kTrimKeep), status.st_mode & 07777);
    ::close(fd);
}

std::string tail(std::string_view bytes, size_t max_bytes) {
    if (bytes.size() <= max_bytes) return text::utf8_lossy(bytes);
    std::string_view window = bytes.substr(bytes.size() - max_bytes);
    const size_t newline = window.find('\n');
    if (newline != std::string_view::npos) window.remove_prefix(newline + 1);
    std::string out(kTrimMarker);
    out += text::utf8_lossy(window);
    return out;
}

std::string buffer() {
    Ring& r = ring();
    std::lock_guard lock(r.mutex);
    if (r.poisoned || !r.lines) return {};
    std::string out;
    bool first = true;
    for (const std::string& line : *r.lines) {
        if (!first) out += '\n';
        out += line;
        first = false;
    }
    return out;
}

namespace testing {

void run_with_ring_locked(void (*fn)()) {
    Ring& r = ring();
    std::lock_guard lock(r.mutex);
    try {
        fn();
    } catch (...) {
        r.poisoned = true;
    }
}

void reset_ring() {
    Ring& r = ring();
    std::lock_guard lock(r.mutex);
    r.lines.reset();
    r.poisoned = false;
}

}  // namespace testing

}  // namespace qvl::log

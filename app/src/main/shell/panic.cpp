/*
 * Reports crashes. install_panic_hook stores the process name and the log and last-panic paths in
 * fixed buffers, installs on_terminate for std::terminate, and installs on_fatal_signal on an
 * alternate stack for the fatal signals. The two handlers and panic share one atomic flag, so only
 * the first crash in the process is written. The signal path builds its line in stack buffers with
 * raw open and write calls: a time-stamped line goes to stderr and the log, and the bare line goes
 * to the last-panic file, after which the signal is re-raised with its default action. The other
 * paths format through panic_line and hand the text to the log module.
 */
#include "shell/panic.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <typeinfo>

#include "log/crash_markers.h"
#include "log/log.h"

namespace qvl::shell {
namespace {

// These are the signals that install_panic_hook routes to on_fatal_signal.
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// Prepared by install_panic_hook so that the signal path needs no allocation.
char g_log_path[4096];
char g_panic_path[4096];
char g_process_name[16];
// Whichever of on_fatal_signal, on_terminate or panic sets this first does the reporting; later
// crashes, such as the abort that follows a panic, go straight to the default action.
std::atomic<bool> g_reported{false};

// Appends to a fixed buffer without allocating; cuts what does not fit.
struct LineBuffer {
    // Holds at most 512 characters with no terminator; add silently stops copying once the buffer
    // is full.
    std::array<char, 512> data{};
    size_t size = 0;
    void add(const char* text) {
        while (*text != '\0' && size < data.size()) data[size++] = *text++;
    }
    // Only the last two decimal digits are kept: 7 gives "07", and 123 gives "23".
    void add_two_digits(long value) {
        const char digits[3] = {static_cast<char>('0' + value / 10 % 10),
                                static_cast<char>('0' + value % 10), '\0'};
        add(digits);
    }
};

const char* signal_name(int signal_number) {
    switch (signal_number) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGABRT:
            return "SIGABRT";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        default:
            return "signal";
    }
}

// Writes the thread's name into `out` (16 bytes); false when it has none.
bool thread_name_into(char* out) {
    // On Linux the main thread's id equals the process id.
    if (gettid() == getpid()) {
        std::memcpy(out, "main", 5);
        return true;
    }
    char name[16] = {};
    if (prctl(PR_GET_NAME, name) != 0 || name[0] == '\0') return false;
    // A thread that was never named carries the process's name.
    char process_name[16] = {};
    // The name captured at install time is preferred; /proc/self/comm is read only when that is
    // empty, and its trailing newline is dropped.
    if (g_process_name[0] != '\0') {
        std::memcpy(process_name, g_process_name, sizeof process_name);
    } else if (const int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC); fd >= 0) {
        const ssize_t got = read(fd, process_name, sizeof process_name - 1);
        close(fd);
        if (got > 0 && process_name[got - 1] == '\n') process_name[got - 1] = '\0';
    }
    // A thread whose name equals the process name counts as unnamed.
    if (std::strncmp(name, process_name, sizeof name) == 0) return false;
    std::memcpy(out, name, sizeof name);
    return true;
}

// Loops over partial writes and gives up on an error or a zero-byte write, without retrying.
void write_fd(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written <= 0) return;
        data += written;
        size -= static_cast<size_t>(written);
    }
}

extern "C" void on_fatal_signal(int signal_number) {
    // Only the first crash formats and writes its line, but every call still restores the default
    // action and re-raises.
    if (!g_reported.exchange(true)) {
        char thread[16] = {};
        const bool named = thread_name_into(thread);
        LineBuffer text;
        text.add("PANIC on thread ");
        text.add(named ? thread : "unnamed");
        text.add(": fatal signal ");
        text.add(signal_name(signal_number));
        text.add("  at unknown:0");

        const time_t now = time(nullptr);
        // The time of day in UTC is derived from epoch seconds with no time-zone lookup: 3725
        // seconds past midnight gives 01:02:05.
        const long seconds_of_day = static_cast<long>(now % 86400);
        LineBuffer line;
        line.add_two_digits(seconds_of_day / 3600);
        line.add(":");
        line.add_two_digits(seconds_of_day / 60 % 60);
        line.add(":");
        line.add_two_digits(seconds_of_day % 60);
        line.add(" ");
        line.data[line.size] = '\0';
        std::array<char, 520> stamped{};
        std::memcpy(stamped.data(), line.data.data(), line.size);
        std::memcpy(stamped.data() + line.size, text.data.data(), text.size);
        const size_t stamped_size = line.size + text.size;
        // The newline goes after the stamp and text; the last-panic file below gets the text
        // alone, with no stamp and no newline.
        stamped[stamped_size] = '\n';

        // The stamped line goes to stderr and is then appended to the log, which is created if it
        // is absent.
        write_fd(STDERR_FILENO, stamped.data(), stamped_size + 1);
        if (const int fd = open(g_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            fd >= 0) {
            write_fd(fd, stamped.data(), stamped_size + 1);
            close(fd);
        }
        // Truncating means the last-panic file holds only this crash's line.
        if (const int fd = open(g_panic_path, O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
            fd >= 0) {
            write_fd(fd, text.data.data(), text.size);
            close(fd);
        }
    }
    // Restoring the default action lets the re-raised signal end the process with its usual
    // effect, such as a core dump.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// std::terminate lands here. Any exception being handled is reported, and when the abort's SIGABRT
// reaches on_fatal_signal it finds the flag set and only re-raises.
void on_terminate() {
    if (!g_reported.exchange(true)) report_current_exception();
    std::abort();
}

// Copies at most capacity - 1 characters and always terminates, cutting longer paths.
void copy_path(char* out, size_t capacity, const std::string& path) {
    std::strncpy(out, path.c_str(), capacity - 1);
    out[capacity - 1] = '\0';
}

}  // namespace

std::string panic_line(std::optional<std::string_view> thread,
                       std::optional<std::string_view> message, std::string_view file,
                       unsigned line) {
    std::string text = "PANIC on thread ";
    text += thread ? *thread : "unnamed";
    text += ": ";
    text += message ? *message : "(no message)";
    text += "  at ";
    text += file;
    text += ":" + std::to_string(line);
    return text;
}

std::optional<std::string> current_thread_name() {
    char name[16] = {};
    if (!thread_name_into(name)) return std::nullopt;
    return std::string(name);
}

void install_panic_hook() {
    // Captured first thing in main, while PR_GET_NAME on the main thread still yields the process
    // name; thread_name_into compares other threads' names against it.
    if (g_process_name[0] == '\0') prctl(PR_GET_NAME, g_process_name);
    // Both paths are resolved into fixed buffers now, so the signal handler only has to open them.
    copy_path(g_log_path, sizeof g_log_path, log::log_path().string());
    copy_path(g_panic_path, sizeof g_panic_path, log::companion_path(log::kLastPanic).string());
    std::set_terminate(on_terminate);

    // An alternate stack lets the handler run after a stack overflow on the main thread.
    static std::array<char, 64 * 1024> alternate_stack;
    // The stack is static and lasts as long as the process; sigaltstack applies only to the
    // calling thread, so only this thread runs the handler on it.
    stack_t stack{};
    stack.ss_sp = alternate_stack.data();
    stack.ss_size = alternate_stack.size();
    sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    // SA_ONSTACK selects the alternate stack where one is set; SA_RESETHAND is absent, so the
    // handler resets the action itself before re-raising.
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : kFatalSignals) sigaction(signal_number, &action, nullptr);
}

void report_panic(std::string_view message, std::source_location where) {
    const std::string text =
        panic_line(current_thread_name(), message, where.file_name(), where.line());
    log::write_line(text);
    log::record_panic(text);
}

void report_current_exception() {
    std::optional<std::string> message;
    // With no exception in flight the message stays empty and the line reads "(no message)"; an
    // exception that is not a std::exception ends the same way through the catch-all.
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            message = error.what();
        } catch (...) {
        }
    }
    const std::string text = panic_line(current_thread_name(), message, "unknown", 0);
    log::write_line(text);
    log::record_panic(text);
}

void panic(std::string_view message, std::source_location where) {
    // The flag makes a second panic, or a panic during another crash report, skip reporting; the
    // SIGABRT from std::abort then only re-raises.
    if (!g_reported.exchange(true)) report_panic(message, where);
    std::abort();
}

}  // namespace qvl::shell

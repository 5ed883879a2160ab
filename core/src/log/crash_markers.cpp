/*
 * Keeps crash state in two companion files of the log folder and in process-wide atomics. A
 * running marker left by an earlier run means that run ended without mark_clean_exit.
 * latch_previous_run must read the marker before mark_running rewrites it. previous_run_crashed
 * then answers the latched value until mark_crash_handled withdraws it and deletes the panic text.
 * treat_termination_as_clean_exit prepares the marker path for handle_termination_signal, which
 * removes the marker before the signal ends the process.
 */
#include "log/crash_markers.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/utf8.h"
#include "log/log.h"

namespace qvl::log {
namespace {

// -1 until latched, then 0 or 1.
std::atomic<int> g_previous_run{-1};
// Once set, previous_run_crashed answers false for the rest of the process.
std::atomic<bool> g_crash_handled{false};
// NUL-terminated marker path, prepared before the handlers are installed and
// never freed, so that the signal handler needs no allocation.
std::atomic<const char*> g_marker_path{nullptr};

void write_file(std::string_view name, std::string_view content) {
    std::ofstream out(companion_path(name), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void remove_file(std::string_view name) {
    std::error_code ignored;
    std::filesystem::remove(companion_path(name), ignored);
}

bool is_blank(std::string_view text) {
    for (const char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

void mark_running() {
    write_file(kRunningMarker, "1");
}

void mark_clean_exit() {
    remove_file(kRunningMarker);
}

bool crashed_last_run() {
    std::error_code ignored;
    return std::filesystem::exists(companion_path(kRunningMarker), ignored);
}

void latch_previous_run() {
    const int crashed = crashed_last_run() ? 1 : 0;
    int unset = -1;
    // This succeeds only while the value is still -1. A later call, made after mark_running
    // recreated the marker, therefore cannot overwrite the first answer.
    g_previous_run.compare_exchange_strong(unset, crashed);
}

bool previous_run_crashed() {
    return g_previous_run.load() == 1 && !g_crash_handled.load();
}

void record_panic(std::string_view text) {
    write_file(kLastPanic, text);
}

std::optional<std::string> last_panic() {
    std::ifstream in(companion_path(kLastPanic), std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read error, invalid UTF-8 or text of only whitespace counts as no panic.
    if (in.bad() || !text::is_valid_utf8(text) || is_blank(text)) return std::nullopt;
    return text;
}

void mark_crash_handled() {
    g_crash_handled.store(true);
    remove_file(kLastPanic);
}

void treat_termination_as_clean_exit() {
    const std::string path = companion_path(kRunningMarker).string();
    char* copy = new char[path.size() + 1];
    std::memcpy(copy, path.c_str(), path.size() + 1);
    const char* expected = nullptr;
    // Only the first call installs the handlers. A later call frees its own copy and returns,
    // leaving the published path in place.
    if (!g_marker_path.compare_exchange_strong(expected, copy)) {
        delete[] copy;
        return;
    }
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction action {};
        action.sa_handler = handle_termination_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(signal_number, &action, nullptr);
    }
}

extern "C" void handle_termination_signal(int signal_number) {
    const char* path = g_marker_path.load();
    if (path != nullptr) ::unlink(path);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

}  // namespace qvl::log

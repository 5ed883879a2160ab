// Crash markers: "running.marker" exists while the application runs and
// "last-panic.txt" keeps the text of the last panic, so that the next start
// can tell that the previous run crashed. A termination signal removes the
// running marker, so being killed is not taken for a crash.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvl::log {

inline constexpr std::string_view kRunningMarker = "running.marker";
inline constexpr std::string_view kLastPanic = "last-panic.txt";

void mark_running();
void mark_clean_exit();
bool crashed_last_run();
// Latches crashed_last_run() the first time; must run before mark_running().
void latch_previous_run();
bool previous_run_crashed();
void record_panic(std::string_view text);
std::optional<std::string> last_panic();
void mark_crash_handled();
// Installs handle_termination_signal for SIGTERM, SIGINT and SIGHUP once.
void treat_termination_as_clean_exit();
// Async-signal-safe: unlinks the marker, restores the default action, re-raises.
extern "C" void handle_termination_signal(int signal_number);

}  // namespace qvl::log

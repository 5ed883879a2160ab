// The panic hook: an unhandled exception (std::terminate) or a fatal signal
// (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) is written to the log as
// "PANIC on thread {thread}: {message}  at {file}:{line}" and recorded as the
// last panic; then the default action proceeds. The running marker stays, so
// the next start reports the crash.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace qvl::shell {

// The panic line; no thread name gives "unnamed", no message "(no message)".
std::string panic_line(std::optional<std::string_view> thread,
                       std::optional<std::string_view> message, std::string_view file,
                       unsigned line);

// The calling thread's name: "main" on the main thread, none for a thread
// that was never named (it carries the process's name).
std::optional<std::string> current_thread_name();

// Installs the terminate handler and the fatal-signal handlers. Call once,
// first thing in main, on the main thread.
void install_panic_hook();

// Writes and records the panic line for `message` at `where` without ending
// the process.
void report_panic(std::string_view message,
                  std::source_location where = std::source_location::current());

// Writes and records the panic line of the exception being handled (its
// text when it is a std::exception, else "(no message)"; no source location is
// known) without ending the process.
void report_current_exception();

// Reports the panic, then aborts (the abort itself is not reported again).
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace qvl::shell

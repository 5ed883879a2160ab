// The process from main to the event loop: panic hook, the self-test switch,
// the application context built on its own 8 MiB thread, the shell with its
// state and dispatcher, the setup step and the run-event handler.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"
#include "shell/shell.h"

namespace qvl::shell {

struct StartupHooks {
    // Installs the page command dispatcher (Shell::set_invoke_handler) before
    // the application runs. Without one, every command answers "Command {} not found".
    std::function<void(Shell&)> install_dispatcher;
    // The self-test run for "--smoke"; answers the exit status. Without one the
    // switch is not recognised.
    std::function<int()> run_smoke_test;
    // Builds the application context; config::build_context over the embedded
    // assets when not set.
    std::function<Result<config::AppContext>()> build_context;
};

// Never returns normally: the process ends with the application's exit status.
[[noreturn]] void run_connector(int argc, char** argv, const StartupHooks& hooks);

// True when an argument, the program path included, is exactly "--smoke".
bool has_smoke_flag(int argc, const char* const* argv);

// "— connector {version} starting — {os} {arch}".
std::string start_line();
inline constexpr const char* kCrashLine = "the last run ended without closing cleanly";

// Printed, with the display's name, when no display can be opened.
inline constexpr const char* kNoDisplayText =
    "is a desktop program and needs a graphical session (an X11 or Wayland desktop). "
    "The self-test runs without one: quorvale-connector --smoke";

// The setup step, run once on the main thread when the loop is ready.
Result<void> setup_app(Shell& shell);

// Closing the last window keeps the process; an exit with a code marks a clean
// exit and goes ahead; a reopen with no visible window shows the import window.
ExitDecision on_run_event(Shell& shell, const RunEvent& event);

}  // namespace qvl::shell

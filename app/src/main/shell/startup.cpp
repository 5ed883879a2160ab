#include "shell/startup.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "log/crash_markers.h"
#include "log/log.h"
#include "qvl_settings.h"
#include "shell/device_watcher.h"
#include "shell/import_window.h"
#include "shell/page_rendering.h"
#include "shell/panic.h"

namespace qvl::shell {
namespace {

constexpr size_t kContextStackSize = 8 * 1024 * 1024;
constexpr size_t kBlockingThreads = 16;

struct ContextJob {
    std::function<Result<config::AppContext>()> build;
    std::optional<Result<config::AppContext>> result;
};

void* build_context_thread(void* data) {
    pthread_setname_np(pthread_self(), "qvl-context");
    auto* job = static_cast<ContextJob*>(data);
    // An exception must not leave the thread: it ends the start with status 101 too.
    try {
        job->result.emplace(job->build());
    } catch (...) {
        report_current_exception();
        return nullptr;
    }
    if (!job->result->ok()) report_panic(job->result->message());
    return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for
// it; a failed build ends the process with status 101.
config::AppContext build_context_on_thread(std::function<Result<config::AppContext>()> build) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStackSize);
    ContextJob job{std::move(build), std::nullopt};
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, build_context_thread, &job);
    pthread_attr_destroy(&attributes);
    if (created != 0) panic("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (!job.result || !job.result->ok()) {
        std::fputs("quorvale-connector: the application context panicked during its creation\n",
                   stderr);
        std::exit(101);
    }
    return std::move(*job.result).value();
}

// Without a display GTK would end the process with a bare "cannot open
// display"; say what is missing instead.
void require_display() {
    if (gtk_init_check(nullptr, nullptr)) return;
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::fprintf(stderr,
                 "quorvale-connector: cannot open a display (DISPLAY=%s, WAYLAND_DISPLAY=%s).\n"
                 "Quorvale Connector %s\n",
                 display ? display : "unset", wayland ? wayland : "unset", kNoDisplayText);
    std::exit(1);
}

}  // namespace

bool has_smoke_flag(int argc, const char* const* argv) {
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != nullptr && std::strcmp(argv[i], "--smoke") == 0) return true;
    }
    return false;
}

std::string start_line() {
    return std::string("— connector ") + settings::kVersion + " starting — " + settings::kOsName +
           " " + settings::kArchName;
}

Result<void> setup_app(Shell& shell) {
    log::trim_log();
    log::write_line(start_line());
    log::latch_previous_run();
    if (log::previous_run_crashed()) log::write_line(kCrashLine);
    log::mark_running();
    log::treat_termination_as_clean_exit();

    const bool watching = spawn_device_watcher(
        shell.state().engine_slot, [&shell](const engine::DiscoveredDevice& device) {
            shell.emit("device-arrived", device_json(device));
            show_import_window(shell);
        });
    if (!watching) panic("failed to spawn thread");

    show_import_window(shell);
    return build_status_bar(shell);
}

ExitDecision on_run_event(Shell& shell, const RunEvent& event) {
    switch (event.kind) {
        case RunEvent::Kind::exit_requested:
            if (!event.exit_code) return ExitDecision::prevent;
            log::mark_clean_exit();
            return ExitDecision::allow;
        case RunEvent::Kind::reopen:
            // GTK counts a minimised window as visible: bring it back whatever it counts.
            show_import_window(shell);
            return ExitDecision::allow;
    }
    return ExitDecision::allow;
}

void run_connector(int argc, char** argv, const StartupHooks& hooks) {
    install_panic_hook();
    if (hooks.run_smoke_test && has_smoke_flag(argc, argv)) std::exit(hooks.run_smoke_test());
    require_display();
    choose_page_rendering();

    config::AppContext context =
        build_context_on_thread(hooks.build_context ? hooks.build_context : [] {
            return config::build_context(config::embedded_asset_data());
        });
    const size_t task_threads = std::max(2u, std::thread::hardware_concurrency());
    // Lives until the process ends: work on the pools may still refer to it.
    auto* shell = new Shell(std::move(context), task_threads, kBlockingThreads);
    if (hooks.install_dispatcher) hooks.install_dispatcher(*shell);
    shell->set_setup(setup_app);
    shell->set_run_event_handler(on_run_event);

    // GApplication would treat our arguments as files to open: pass the program name only.
    Result<int> status = shell->run(1, argv);
    if (!status) panic("the application could not start: " + status.message());
    std::fflush(stdout);
    std::exit(*status);
}

}  // namespace qvl::shell

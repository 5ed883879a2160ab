// The desktop shell: the GTK application, its web views and the bridge between
// the page's global script object (window.qvl) and the native side.
//
// Page calls arrive through a WebKit script message handler on the main
// thread. Built-in commands ("plugin:{plug-in}|{command}") are checked against
// the context's CommandAllowList; every other name goes to the installed
// invoke handler. Answers and events are delivered by evaluating script in the
// web view on the main thread, whatever thread produced them.
#pragma once

#include <gtk/gtk.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app_context.h"
#include "common/runtime.h"
#include "shell/app_state.h"
#include "shell/call.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace qvl::shell {

inline constexpr std::string_view kPageScheme = "qvl";
inline constexpr std::string_view kPageOrigin = "qvl://localhost";

// Events of the shell's run loop, handled by the application's run-event handler.
struct RunEvent {
    enum class Kind { exit_requested, reopen };
    Kind kind = Kind::exit_requested;
    std::optional<int> exit_code;  // exit_requested: none when the last window closed
    bool window_visible = false;   // reopen: whether any window is visible
};

// What the run-event handler decides for an exit request.
enum class ExitDecision { allow, prevent };

struct WindowOptions {
    std::string label;
    std::string page;  // path below the page origin, "import.html"
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    std::string background;  // CSS colour of window and web view until the page paints
};

class Shell {
public:
    using RunEventHandler = std::function<ExitDecision(Shell&, const RunEvent&)>;
    using SetupStep = std::function<Result<void>(Shell&)>;

    // Builds the GTK application for `context`; `task_threads` and
    // `blocking_threads` size the two pools of the runtime.
    Shell(config::AppContext context, size_t task_threads, size_t blocking_threads);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    const config::AppContext& context() const { return context_; }
    AppState& state() { return state_; }
    // The command task pool and the blocking pool.
    Runtime& tasks() { return tasks_; }
    Runtime& blocking() { return blocking_; }

    void set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }
    void set_setup(SetupStep setup) { setup_ = std::move(setup); }
    void set_run_event_handler(RunEventHandler handler) { run_event_handler_ = std::move(handler); }

    // Runs the main loop until an allowed exit; answers the exit code.
    // Fails when the application cannot start or the setup step fails.
    Result<int> run(int argc, char** argv);

    // Asks to end the application with `code` (goes through the run-event handler).
    // Callable from any thread.
    void exit(int code);

    // Sends an event to every web view, the payload written with its keys in
    // order; callable from any thread; failures ignored. Events reach each page
    // in the order they were sent, those sent within one frame in one script
    // evaluation, and always before an answer given after them. A flood is
    // handed over in slices of bounded size, one a frame, none dropped.
    void emit(std::string_view event, const nlohmann::ordered_json& payload);

    // --- windows (main thread) -------------------------------------------------
    GtkWindow* find_window(std::string_view label) const;
    // Builds a window with a web view showing `options.page`; null on failure.
    GtkWindow* create_window(const WindowOptions& options);
    bool any_window_visible() const;
    GtkApplication* application() const { return app_; }

private:
    struct View;
    struct Outgoing;
    static void on_activate(GtkApplication* app, gpointer self);
    static void on_script_message(void* manager, void* result, gpointer view);
    static void on_load_changed(WebKitWebView* web_view, int event, gpointer view);
    static void on_window_destroy(GtkWidget* widget, gpointer view);

    void handle_message(View& view, std::string_view text);
    void handle_builtin(View& view, const std::string& name, const nlohmann::ordered_json& args,
                        const std::shared_ptr<Reply>& reply);
    std::shared_ptr<Reply> make_reply(uint64_t view_id, const nlohmann::ordered_json& call_id);
    // Hands the oldest queued events and answers, up to one slice, to the web
    // views in one evaluation each; the rest follows a frame after the pages
    // have run it. Main thread.
    void flush_events();
    // The script that hands `slice` to one page: the events it listens to and
    // its answers, in order.
    static std::string page_script(const View& view, const std::vector<Outgoing>& slice);
    // Flushes the queued events at the next frame, or once the pages have run
    // the batches they were given, whichever is later. Main thread.
    void flush_events_when_ready();
    // Arms the frame timer that calls flush_events_when_ready, at least
    // `least_us` from now. Any thread, with events_mutex_ held.
    void schedule_events_flush(gint64 least_us);
    void request_exit(std::optional<int> code);
    WebKitWebContext* web_context();

    config::AppContext context_;
    AppState state_;
    Runtime tasks_;
    Runtime blocking_;
    InvokeHandler invoke_handler_;
    SetupStep setup_;
    RunEventHandler run_event_handler_;

    GtkApplication* app_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    bool activated_ = false;
    std::optional<Error> setup_error_;
    int exit_code_ = 0;
    uint64_t next_view_id_ = 1;
    std::map<uint64_t, std::unique_ptr<View>> views_;
    GdkPixbuf* window_icon_ = nullptr;

    // An event for every page, or a command's answer for one page, waiting
    // for its turn.
    struct Outgoing {
        std::string event;     // the event's name; empty for an answer
        uint64_t view_id = 0;  // the answer's page
        std::string text;      // the event's payload as a script literal, or the answer's script
    };
    std::mutex events_mutex_;
    std::deque<Outgoing> outgoing_;        // guarded by events_mutex_
    bool events_flush_scheduled_ = false;  // guarded by events_mutex_
    gint64 last_events_flush_us_ = 0;      // guarded by events_mutex_

    // The batches of events the pages have not finished running (main thread).
    // Shared with each pending evaluation, whose completion may come late.
    struct EventBatches {
        Shell* shell = nullptr;  // null once the shell is gone
        int running = 0;
        bool flush_waiting = false;  // a flush waits for the running batches
    };
    std::shared_ptr<EventBatches> event_batches_ = std::make_shared<EventBatches>();
};

}  // namespace qvl::shell

/*
 * Hosts the application's web pages in GTK windows and bridges them to native code. Shell owns the
 * GtkApplication, one shared WebKit context carrying the qvl page scheme, and a View record per
 * window holding its web view, content manager and the page's listener ids. Pages post JSON
 * messages on the "qvl" channel. handle_message checks each sender's origin and permissions, runs
 * the event plugin commands itself, and passes other commands to the invoke handler, which answers
 * through a Reply that evaluates a script on the main thread. Emitted events queue under a mutex
 * and are flushed at most once a frame in byte-capped slices. Each page gets one script holding
 * only the events it listens for, and answers stay ordered behind earlier events.
 */
#include "shell/shell.h"

#include <webkit2/webkit2.h>

#include <algorithm>

#include "shell/folders.h"
#include "shell/main_thread.h"
#include "shell/page_protocol.h"

namespace qvl::shell {

// One window's state. views_ owns it under its id, and the GTK and WebKit signal handlers receive
// it by raw pointer, so those handlers are disconnected before it is erased.
struct Shell::View {
    // Comes from next_view_id_++, so ids are not reused while the Shell lives.
    uint64_t id = 0;
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* web_view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // Listener ids of the page, by event name.
    std::map<std::string, std::set<uint64_t>> listeners;
    // Lets the static signal callbacks reach the owning Shell.
    Shell* shell = nullptr;
};

namespace {

// The channel pages post to; it is also the detail of the script-message-received signal connected
// in create_window.
constexpr const char* kMessageChannel = "qvl";

// Events are handed to the pages at most once a frame (60 Hz), so that a burst
// of them costs one script evaluation rather than one each.
constexpr gint64 kEventFrameUs = 16000;

// The most payload text one evaluation takes (the first item always goes):
// about 900 progress events, a few milliseconds of a page's frame. A flood
// beyond that waits for the next frames instead of stalling this one.
constexpr size_t kEventSliceBytes = 64 * 1024;

// The JSON text of `value` as a script literal: ASCII only, so no character
// of the text can end the script early.
std::string script_literal(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

void evaluate(WebKitWebView* web_view, const std::string& script) {
    // Fire-and-forget: with no cancellable and no callback, the result or failure of the script is
    // not observed.
    webkit_web_view_evaluate_javascript(web_view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

// The window icon is large (1024 x 1024 RGBA): handing it to the window system
// takes a noticeable moment, so a window gets it once it has been drawn and
// the main loop has nothing more pressing to do.
gboolean set_icon_when_idle(gpointer window) {
    // create_window attached this pointer. The reference the idle source holds keeps the window
    // object alive, and a window that is already being destroyed is skipped.
    auto* icon = static_cast<GdkPixbuf*>(g_object_get_data(G_OBJECT(window), "qvl-icon"));
    if (icon != nullptr && !gtk_widget_in_destruction(GTK_WIDGET(window))) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
    }
    return G_SOURCE_REMOVE;
}

gboolean on_first_draw(GtkWidget* window, cairo_t*, gpointer) {
    // Disconnecting on the first draw makes this run once per window; returning FALSE lets drawing
    // carry on normally.
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(on_first_draw),
                                         nullptr);
    // Low priority waits until the main loop has nothing else to do; the source's reference keeps
    // the window valid until the callback runs, and g_object_unref releases it afterwards.
    g_idle_add_full(G_PRIORITY_LOW, set_icon_when_idle, g_object_ref(window), g_object_unref);
    return FALSE;
}

// Paints `window` and `web_view` in `color` from their first frame on, so that
// no default grey or white shows before the page has painted.
void paint_background(GtkWindow* window, WebKitWebView* web_view, const std::string& color) {
    GdkRGBA rgba;
    // An empty or unparsable colour leaves both the window and the web view with their default
    // backgrounds.
    if (color.empty() || !gdk_rgba_parse(&rgba, color.c_str())) return;
    webkit_web_view_set_background_color(web_view, &rgba);
    // A CSS rule on the window covers any area the web view does not paint; the style context
    // keeps its own reference, so the provider is released here.
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + color + "; }";
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                       GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    g_object_unref(css);
}

bool is_own_content(WebKitWebView* web_view) {
    // A view that has not loaded anything has no URI and counts as foreign content.
    const char* uri = webkit_web_view_get_uri(web_view);
    if (uri == nullptr) return false;
    const std::string_view address(uri);
    // The trailing slash stops an origin that merely begins with kPageOrigin's text from matching.
    return address.starts_with(std::string(kPageOrigin) + "/");
}

}  // namespace

Shell::Shell(config::AppContext context, size_t task_threads, size_t blocking_threads)
    : context_(std::move(context)),
      tasks_(task_threads, "qvl-task"),
      blocking_(blocking_threads, "qvl-blocking") {
    // The configured identifier names the GApplication; on_activate receives this Shell as its
    // user data.
    app_ = gtk_application_new(context_.config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
    // event_batches_ is shared with pending evaluation callbacks, which reach the Shell only
    // through this back pointer.
    event_batches_->shell = this;
}

Shell::~Shell() {
    // Clearing the back pointer first means evaluation callbacks that finish later still decrement
    // their count but schedule nothing.
    event_batches_->shell = nullptr;
    tasks_.shutdown();
    blocking_.shutdown();
    views_.clear();
    if (window_icon_ != nullptr) g_object_unref(window_icon_);
    if (web_context_ != nullptr) g_object_unref(web_context_);
    g_object_unref(app_);
}

Result<int> Shell::run(int argc, char** argv) {
    // Without a session bus GApplication runs as a single local instance.
    const int status = g_application_run(G_APPLICATION(app_), argc, argv);
    // A failed setup takes precedence over the loop's status.
    if (setup_error_) return *setup_error_;
    // A non-zero status counts as a start failure only when activation never happened; otherwise
    // the result is exit_code_ as last set by request_exit.
    if (!activated_ && status != 0) return make_error("the application could not start");
    return exit_code_;
}

void Shell::on_activate(GtkApplication*, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    if (shell->activated_) {
        // A second start of the program: show the window again.
        RunEvent event{RunEvent::Kind::reopen, std::nullopt, shell->any_window_visible()};
        if (shell->run_event_handler_) shell->run_event_handler_(*shell, event);
        return;
    }
    shell->activated_ = true;
    // Refers to the icon's pixels where they lie; each window gets it after its first draw.
    const config::RgbaImage& icon = shell->context_.default_window_icon;
    // No destroy function is given, so context_.default_window_icon must keep its pixels for as
    // long as the pixbuf exists.
    shell->window_icon_ =
        gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                 icon.height, icon.width * 4, nullptr, nullptr);
    // Closing the last window must not end the application.
    g_application_hold(G_APPLICATION(shell->app_));
    // The setup callback runs only on the first activation; if it fails, the error is stored for
    // run to return and the loop quits.
    if (shell->setup_) {
        Result<void> result = shell->setup_(*shell);
        if (!result) {
            shell->setup_error_ = result.error();
            g_application_quit(G_APPLICATION(shell->app_));
        }
    }
}

void Shell::exit(int code) {
    // Going through the main loop lets exit be called from any thread; the run-event handler can
    // still refuse the request.
    post_to_main([this, code] { request_exit(code); });
}

void Shell::request_exit(std::optional<int> code) {
    const RunEvent event{RunEvent::Kind::exit_requested, code, any_window_visible()};
    // Without a handler, an explicit code exits, while a request with no code, as from closing the
    // last window, keeps the application alive thanks to the hold in on_activate.
    const ExitDecision decision = run_event_handler_
                                      ? run_event_handler_(*this, event)
                                      : (code ? ExitDecision::allow : ExitDecision::prevent);
    if (decision == ExitDecision::prevent) return;
    // A request with no code exits with 0.
    exit_code_ = code.value_or(0);
    g_application_quit(G_APPLICATION(app_));
}

WebKitWebContext* Shell::web_context() {
    // Created lazily by the first window and shared by every window after it.
    if (web_context_ != nullptr) return web_context_;
    // Named folders rather than WebKit's default, which follows the name the
    // program was started by.
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-cache-directory", cache_folder().c_str(),
                                        "base-data-directory", data_folder().c_str(), nullptr);
    // The local reference to the data manager is dropped once the context has taken it.
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // context_.assets must outlive this context, as register_page_protocol requires.
    register_page_protocol(web_context_, *context_.assets);
    return web_context_;
}

GtkWindow* Shell::find_window(std::string_view label) const {
    // Returns the first view found with that label; labels are not checked for uniqueness here.
    for (const auto& [id, view] : views_) {
        if (view->label == label) return view->window;
    }
    return nullptr;
}

bool Shell::any_window_visible() const {
    return std::any_of(views_.begin(), views_.end(), [](const auto& entry) {
        return gtk_widget_get_visible(GTK_WIDGET(entry.second->window));
    });
}

GtkWindow* Shell::create_window(const WindowOptions& options) {
    auto view = std::make_unique<View>();
    view->id = next_view_id_++;
    view->label = options.label;
    view->shell = this;

    view->content = webkit_user_content_manager_new();
    // Every global script is injected at document start into the top frame only, so it runs before
    // the page's own scripts.
    for (const config::GlobalScript& script : context_.global_scripts) {
        const std::string source(script.source);
        WebKitUserScript* user_script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(view->content, user_script);
        webkit_user_script_unref(user_script);
    }
    // If the channel cannot be registered, the content manager is released and no window is
    // created; the caller gets null.
    if (!webkit_user_content_manager_register_script_message_handler(view->content,
                                                                     kMessageChannel)) {
        g_object_unref(view->content);
        return nullptr;
    }
    // The "::qvl" detail limits the signal to this channel. The raw View pointer stays valid
    // because on_window_destroy disconnects it before erasing the view.
    g_signal_connect(view->content, "script-message-received::qvl", G_CALLBACK(on_script_message),
                     view.get());

    // All views share the one web context, so the qvl scheme and the data folders are common to
    // every window.
    view->web_view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                     "user-content-manager", view->content, nullptr));
    g_signal_connect(view->web_view, "load-changed", G_CALLBACK(on_load_changed), view.get());

    GtkWidget* window = gtk_application_window_new(app_);
    view->window = GTK_WINDOW(window);
    gtk_window_set_title(view->window, options.title.c_str());
    gtk_window_set_default_size(view->window, options.width, options.height);
    // Minimum-size hints are set only when at least one minimum is positive; the other minimum may
    // be 0.
    if (options.min_width > 0 || options.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = options.min_width;
        hints.min_height = options.min_height;
        gtk_window_set_geometry_hints(view->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    paint_background(view->window, view->web_view, options.background);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view->web_view));
    // This handler is what removes the view from views_ and, for the last window, asks to exit.
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), view.get());

    // options.page is relative to the page origin: "index.html" loads kPageOrigin + "/index.html".
    const std::string uri = std::string(kPageOrigin) + "/" + options.page;
    webkit_web_view_load_uri(view->web_view, uri.c_str());
    // The window holds the pixbuf only by pointer; window_icon_ keeps it alive until the Shell is
    // destroyed.
    g_object_set_data(G_OBJECT(window), "qvl-icon", window_icon_);
    // Connecting after the default handler lets the window draw its first frame before the icon is
    // scheduled.
    g_signal_connect_after(window, "draw", G_CALLBACK(on_first_draw), nullptr);
    gtk_widget_show_all(window);

    GtkWindow* result = view->window;
    // The View moves into views_ only after every handler has its raw pointer; moving the
    // unique_ptr leaves the View's address unchanged.
    views_[view->id] = std::move(view);
    return result;
}

void Shell::on_window_destroy(GtkWidget*, gpointer data) {
    auto* view = static_cast<View*>(data);
    Shell* shell = view->shell;
    // The web view and its content manager may outlive the window for a moment.
    g_signal_handlers_disconnect_by_data(view->content, view);
    g_signal_handlers_disconnect_by_data(view->web_view, view);
    // Drops the reference taken by webkit_user_content_manager_new in create_window.
    g_object_unref(view->content);
    shell->views_.erase(view->id);  // destroys *view
    // Closing the last window requests an exit with no code, which is prevented unless the
    // run-event handler allows it.
    if (shell->views_.empty()) shell->request_exit(std::nullopt);
}

void Shell::on_load_changed(WebKitWebView*, int event, gpointer data) {
    // A new document starts with no listeners.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<View*>(data)->listeners.clear();
}

void Shell::on_script_message(void*, void* result, gpointer data) {
    auto* view = static_cast<View*>(data);
    JSCValue* value =
        webkit_javascript_result_get_js_value(static_cast<WebKitJavascriptResult*>(result));
    // Only string messages are handled; any other value is ignored, and the page gets no answer.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    view->shell->handle_message(*view, text);
    g_free(text);
}

std::shared_ptr<Reply> Shell::make_reply(uint64_t view_id, const nlohmann::ordered_json& call_id) {
    // The Reply callback may run on any thread. It builds the answer script there and posts the
    // evaluation to the main thread, which looks the view up by id, so the answer is dropped if
    // the window has closed.
    return std::make_shared<Reply>([this, view_id, call_id](bool ok, nlohmann::ordered_json value) {
        std::string script = "window.__qvlBridge.answer(" + script_literal(call_id) + "," +
                             (ok ? "true" : "false") + "," + script_literal(value) + ")";
        post_to_main([this, view_id, script = std::move(script)] {
            {
                // Events sent before the answer reach the page before it.
                const std::lock_guard lock(events_mutex_);
                // While events are still queued, the answer joins the queue with an empty event
                // name; page_script treats such an entry as a script for view_id only.
                if (!outgoing_.empty()) {
                    outgoing_.push_back({std::string(), view_id, std::move(script)});
                    return;
                }
            }
            const auto found = views_.find(view_id);
            if (found != views_.end()) evaluate(found->second->web_view, script);
        });
    });
}

void Shell::handle_message(View& view, std::string_view text) {
    nlohmann::ordered_json message = parse_page_message(text);
    // A message must be an object with an "id" and a string "cmd"; anything else is dropped
    // unanswered.
    if (!message.is_object() || !message.contains("id") || !message["cmd"].is_string()) return;
    const std::string name = message["cmd"].get<std::string>();
    // Missing args become an empty object.
    nlohmann::ordered_json args =
        message.contains("args") ? std::move(message["args"]) : nlohmann::ordered_json::object();
    const std::shared_ptr<Reply> reply = make_reply(view.id, message["id"]);

    // Whether the page came from kPageOrigin decides its rights: plugin commands are checked
    // against the allow list as local or remote, and remote pages may call no other command.
    const bool local = is_own_content(view.web_view);
    if (name.starts_with("plugin:")) {
        const config::ExecutionContext origin =
            local ? config::ExecutionContext::local : config::ExecutionContext::remote;
        if (!config::admits(context_.allow_list, name, view.label, origin)) {
            reply->reject(name + " not allowed: the application's permissions do not grant it");
            return;
        }
        // Arguments nested too deeply are refused, and the error names the offending key.
        if (const std::optional<std::string> key = too_deep_argument(args)) {
            reply->reject("invalid args `" + *key + "` for command `" + name +
                          "`: " + kTooDeepReason);
            return;
        }
        handle_builtin(view, name, args, reply);
        return;
    }
    if (!local) {
        reply->reject(name + " not allowed: only the application's own page may call commands");
        return;
    }
    // The args convert from ordered_json to nlohmann::json for the handler, whose objects sort
    // their keys instead of keeping insertion order.
    Call call{name, nlohmann::json(std::move(args)), reply};
    // A handler that returns false does not know the command, which gives the same not-found
    // answer as having no handler.
    if (!invoke_handler_ || !invoke_handler_(call)) {
        reply->reject("Command " + name + " not found");
    }
}

void Shell::handle_builtin(View& view, const std::string& name, const nlohmann::ordered_json& args,
                           const std::shared_ptr<Reply>& reply) {
    // text_arg and id_arg return nothing when args is not an object or the key is absent or has
    // the wrong type; ids must be unsigned integers, so -1 or 1.5 count as missing.
    const auto text_arg = [&](const char* key) -> std::optional<std::string> {
        if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
        return args[key].get<std::string>();
    };
    const auto id_arg = [&](const char* key) -> std::optional<uint64_t> {
        if (!args.is_object() || !args.contains(key) || !args[key].is_number_unsigned()) {
            return std::nullopt;
        }
        return args[key].get<uint64_t>();
    };
    const auto missing = [&](const char* key) {
        reply->reject("command " + name + " missing required key " + key);
    };

    // listen reads its id from "handler" and unlisten reads it from "eventId"; the event is
    // checked first, so a message lacking both reports "event".
    if (name == "plugin:event|listen" || name == "plugin:event|unlisten") {
        const std::optional<std::string> event = text_arg("event");
        const char* id_key = name == "plugin:event|listen" ? "handler" : "eventId";
        const std::optional<uint64_t> id = id_arg(id_key);
        if (!event) return missing("event");
        if (!id) return missing(id_key);
        if (name == "plugin:event|listen") {
            // Ids are kept per view and per event: listening twice with one id keeps a single
            // entry, and unlistening an unknown id still resolves.
            view.listeners[*event].insert(*id);
            reply->resolve(*id);
        } else {
            view.listeners[*event].erase(*id);
            reply->resolve(nullptr);
        }
        return;
    }
    // emit_to is handled exactly like emit, so the payload goes to every view whose page listens
    // for the event.
    if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
        const std::optional<std::string> event = text_arg("event");
        if (!event) return missing("event");
        // A missing payload is sent as null.
        emit(*event, args.value("payload", nlohmann::ordered_json()));
        reply->resolve(nullptr);
        return;
    }
    reply->reject("Command " + name + " not found");
}

void Shell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    // The payload is serialised on the calling thread; a non-empty event name is what marks the
    // entry as an event rather than an answer.
    Outgoing queued{std::string(event), 0, script_literal(payload)};
    const std::lock_guard lock(events_mutex_);
    outgoing_.push_back(std::move(queued));
    // Only one flush is scheduled at a time; later events join the queue that flush will take
    // from.
    if (events_flush_scheduled_) return;
    events_flush_scheduled_ = true;
    schedule_events_flush(0);
}

void Shell::schedule_events_flush(gint64 least_us) {
    // The first event after a quiet frame goes at once; later ones wait for the next frame.
    const gint64 since_flush = g_get_monotonic_time() - last_events_flush_us_;
    // The wait is kEventFrameUs minus the time since the last flush, clamped to [least_us,
    // kEventFrameUs]. With least_us 0 and a flush 5000 us ago it waits 11000 us, or 0 after a
    // quiet frame; the timeout rounds down to whole milliseconds, 11 here.
    const gint64 wait_us = std::clamp<gint64>(kEventFrameUs - since_flush, least_us, kEventFrameUs);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(wait_us / 1000),
        [](gpointer self) -> gboolean {
            static_cast<Shell*>(self)->flush_events_when_ready();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void Shell::flush_events_when_ready() {
    // A page still running its last batch gets the next one when it is done,
    // so that batches never queue up in front of its frames.
    if (event_batches_->running > 0) {
        // Whichever evaluation callback brings running to zero sees this flag and schedules the
        // held-back flush.
        event_batches_->flush_waiting = true;
        return;
    }
    {
        const std::lock_guard lock(events_mutex_);
        // The flag is cleared before flushing, so later emits schedule a new flush unless
        // flush_events sets it again for leftover items.
        events_flush_scheduled_ = false;
    }
    flush_events();
}

void Shell::flush_events() {
    std::vector<Outgoing> slice;
    bool more = false;
    {
        const std::lock_guard lock(events_mutex_);
        size_t bytes = 0;
        // Items are taken from the front until the next one would exceed kEventSliceBytes, and the
        // first item is taken whatever its size. With items of 40000 and 30000 bytes, the first
        // goes now and the second goes in the next slice.
        while (!outgoing_.empty() &&
               (slice.empty() || bytes + outgoing_.front().text.size() <= kEventSliceBytes)) {
            bytes += outgoing_.front().text.size();
            slice.push_back(std::move(outgoing_.front()));
            outgoing_.pop_front();
        }
        if (slice.empty()) return;
        // The stamp is set only when a slice is actually taken, and schedule_events_flush measures
        // its wait from it.
        last_events_flush_us_ = g_get_monotonic_time();
        more = !outgoing_.empty();
        // Keeping the flag set while items remain stops emit from scheduling a second flush; the
        // rest is scheduled below.
        if (more) events_flush_scheduled_ = true;
    }
    // Each view gets its own script built from the same slice; a view with nothing to receive is
    // skipped and does not raise the running count.
    for (const auto& [id, view] : views_) {
        std::string script = page_script(*view, slice);
        if (script.empty()) continue;
        // running counts unfinished evaluations across all views, and each evaluation's callback
        // decrements it.
        ++event_batches_->running;
        webkit_web_view_evaluate_javascript(
            view->web_view, script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* web_view, GAsyncResult* result, gpointer data) {
                // The callback owns a heap copy of the shared_ptr, which keeps EventBatches alive
                // even after the Shell is gone.
                const std::unique_ptr<std::shared_ptr<EventBatches>> batches(
                    static_cast<std::shared_ptr<EventBatches>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(web_view), result, &error);
                if (value != nullptr) g_object_unref(value);
                // A page that went away or was replaced drops its batch; any
                // other failure is the bridge's fault.
                if (error != nullptr) {
                    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                        g_warning("delivering events to the page failed: %s", error->message);
                    }
                    g_error_free(error);
                }
                EventBatches& state = **batches;
                // Only the last evaluation to finish, and only when a flush was held back,
                // schedules the next flush.
                if (--state.running > 0 || !state.flush_waiting) return;
                state.flush_waiting = false;
                if (state.shell == nullptr) return;
                // The page gets a frame to draw before its next batch.
                const std::lock_guard lock(state.shell->events_mutex_);
                // Every caller of schedule_events_flush holds events_mutex_; a least_us of one
                // whole frame makes this wait exactly 16 ms.
                state.shell->schedule_events_flush(kEventFrameUs);
            },
            new std::shared_ptr<EventBatches>(event_batches_));
    }
    if (!more) return;
    // The rest follows a frame after the pages have run this slice.
    if (event_batches_->running > 0) {
        event_batches_->flush_waiting = true;
        return;
    }
    const std::lock_guard lock(events_mutex_);
    schedule_events_flush(kEventFrameUs);
}

// Builds one script for a view. Consecutive events become a single deliverAll call of [ids,
// payload] pairs, and each answer for this view ends the current run and follows as its own
// statement, so order is kept. Events this view does not listen for are left out, and an empty
// result means there is nothing to send.
std::string Shell::page_script(const View& view, const std::vector<Outgoing>& slice) {
    std::map<std::string_view, std::string> ids_by_event;  // the listeners as JSON text
    std::string script;
    std::string events;  // the events since the last answer, as JSON array items
    const auto end_events = [&] {
        if (events.empty()) return;
        // One string for JSON.parse: far cheaper for the page than a script
        // statement an event.
        script += "window.__qvlBridge.deliverAll(" +
                  script_literal(nlohmann::ordered_json("[" + events + "]")) + ");";
        events.clear();
    };
    for (const Outgoing& item : slice) {
        if (item.event.empty()) {
            // Answers addressed to other views are skipped.
            if (item.view_id != view.id) continue;
            end_events();
            script += item.text + ";";
            continue;
        }
        // Each event's listener ids are serialised once per slice and then reused for its later
        // items.
        auto ids = ids_by_event.find(item.event);
        if (ids == ids_by_event.end()) {
            const auto listening = view.listeners.find(item.event);
            const bool heard = listening != view.listeners.end() && !listening->second.empty();
            ids = ids_by_event
                      .emplace(item.event,
                               heard ? script_literal(nlohmann::ordered_json(listening->second))
                                     : std::string())
                      .first;
        }
        if (ids->second.empty()) continue;
        // With listeners {3,5} and payload {"p":1}, this appends [[3,5],{"p":1}] to the run.
        events += (events.empty() ? "[" : ",[") + ids->second + "," + item.text + "]";
    }
    end_events();
    return script;
}

}  // namespace qvl::shell

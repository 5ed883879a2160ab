// The real shell started with the test asset folder and a test dispatcher.
// Page reports go to standard output as "REPORT <kind> <json>"; standard input
// takes one control line at a time:
//   emit <event> <json>   emit from a thread of its own
//   emit-many <event> <n> emit 0 to n-1 and then "last" from a thread of its own,
//                         all before the main loop runs again
//   emit-spaced <event> <n> <ms>  the same, <ms> apart, while the main loop runs
//   icon                  answer "ICON <w> <h>" of the import window's icon ("ICON none")
//   close                 close the import window
//   menu <id>             the status-bar menu's handler
//   snapshot <path>       save the import window as PNG, answer "SNAPSHOT <w> <h> drawn|blank"
//   windows               answer "WINDOWS <count of visible windows>"
//   minimise              unmap the import window from outside, as a window manager
//                         does when it minimises a window
//   window-state          answer "WINDOW-STATE iconified|shown|hidden|none" for the
//                         import window
//   resize <w> <h>        ask for another size of the import window
//   window-title          answer "WINDOW-TITLE <the import window's title>"
//   navigate <uri>        load another address in the import window
//   title                 answer "TITLE <the import window's page title>"
//   engine-ready          answer "ENGINE" once the Engine exists (the watcher's first pass)
//   plug <vid:pid>...     the simulated USB HID devices plugged in now (stand-in builds)
// The first time a window maps, "MAPPED icon" or "MAPPED no-icon" says whether
// it had an icon (its own or the default one) at that moment.
// Arguments: --with-smoke-test installs a self-test that prints "SMOKE TEST RAN"
// and ends with status 3; --broken-context makes the context fail to build,
// --throwing-context makes it throw; --icon-before-window sets the window icon
// as the application's default before the window is built (the start-up
// benchmark's comparison).
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/import_window.h"
#if QVL_DC_STANDIN
#include "qvl_standin/control.h"
#endif
#include "shell/startup.h"
#include "shell/window_snapshot.h"

namespace {

using qvl::shell::Call;
using qvl::shell::Shell;

void say(const std::string& line) {
    std::cout << line << std::endl;
}

bool test_dispatcher(Shell& shell, Call& call) {
    if (call.name == "test_echo") {
        // Answered from a task thread, as the asynchronous commands are.
        shell.tasks().post([call] { call.reply->resolve(call.args); });
        return true;
    }
    if (call.name == "test_ordered") {
        call.reply->resolve(nlohmann::ordered_json{{"zeta", 1}, {"alpha", {{"y", 2}, {"b", 3}}}});
        return true;
    }
    if (call.name == "test_fail") {
        call.reply->reject("the test command failed — as asked");
        return true;
    }
    if (call.name == "test_event_then_answer") {
        // Two events and the answer from a task thread; the second event comes
        // shortly after the first was delivered, so it waits for the next frame.
        shell.tasks().post([&shell, call] {
            shell.emit("test-order", "first");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            shell.emit("test-order", "second");
            call.reply->resolve("answer");
        });
        return true;
    }
    if (call.name == "test_flood_then_answer") {
        // More progress events than one evaluation takes, all queued at once,
        // then the answer.
        shell.tasks().post([&shell, call] {
            const int count = call.args.value("count", 0);
            for (int i = 0; i < count; ++i) {
                shell.emit("test-flood", nlohmann::ordered_json{{"phase", "downloading"},
                                                                {"current", i},
                                                                {"maximum", count},
                                                                {"dives", i / 100}});
            }
            call.reply->resolve("answer");
        });
        return true;
    }
    if (call.name == "test_report") {
        say("REPORT " + call.args.value("kind", std::string("?")) + " " +
            call.args.value("value", nlohmann::json()).dump());
        call.reply->resolve(nullptr);
        return true;
    }
    return false;
}

void control(Shell& shell, const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "emit") {
        std::string event;
        words >> event;
        std::string payload;
        std::getline(words, payload);
        nlohmann::ordered_json value = nlohmann::ordered_json::parse(payload);
        std::thread([&shell, event, value] { shell.emit(event, value); }).join();
    } else if (verb == "emit-many") {
        std::string event;
        int count = 0;
        words >> event >> count;
        std::thread([&shell, event, count] {
            for (int i = 0; i < count; ++i) shell.emit(event, i);
            shell.emit(event, "last");
        }).join();
    } else if (verb == "emit-spaced") {
        std::string event;
        int count = 0;
        int gap_ms = 0;
        words >> event >> count >> gap_ms;
        std::thread([&shell, event, count, gap_ms] {
            for (int i = 0; i < count; ++i) {
                shell.emit(event, i);
                std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
            }
            shell.emit(event, "last");
        }).detach();
    } else if (verb == "icon") {
        GtkWindow* window = shell.find_window(qvl::shell::kImportWindowLabel);
        GdkPixbuf* icon = window ? gtk_window_get_icon(window) : nullptr;
        say(icon ? "ICON " + std::to_string(gdk_pixbuf_get_width(icon)) + " " +
                       std::to_string(gdk_pixbuf_get_height(icon))
                 : std::string("ICON none"));
    } else if (verb == "close") {
        if (GtkWindow* window = shell.find_window(qvl::shell::kImportWindowLabel)) {
            gtk_window_close(window);
        }
    } else if (verb == "menu") {
        std::string id;
        words >> id;
        qvl::shell::on_tray_menu_event(shell, id);
    } else if (verb == "snapshot") {
        std::string path;
        words >> path;
        say(qvl::testing::save_window_snapshot(shell.find_window(qvl::shell::kImportWindowLabel),
                                               path));
#if QVL_DC_STANDIN
    } else if (verb == "engine-ready") {
        g_timeout_add(
            100,
            [](gpointer) -> gboolean {
                if (qvl_standin::counters().contexts == 0) return G_SOURCE_CONTINUE;
                say("ENGINE");
                return G_SOURCE_REMOVE;
            },
            nullptr);
    } else if (verb == "plug") {
        std::vector<qvl_standin::HidDevice> devices;
        for (std::string ids; words >> ids;) {
            const unsigned long vid = std::stoul(ids.substr(0, ids.find(':')), nullptr, 16);
            const unsigned long pid = std::stoul(ids.substr(ids.find(':') + 1), nullptr, 16);
            devices.push_back({static_cast<unsigned short>(vid), static_cast<unsigned short>(pid),
                               nullptr, DC_STATUS_SUCCESS});
        }
        qvl_standin::set_hid_devices(std::move(devices));
#endif
    } else if (verb == "navigate" || verb == "title") {
        GtkWindow* window = shell.find_window(qvl::shell::kImportWindowLabel);
        if (window == nullptr) return say("TITLE ");
        auto* web_view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
        if (verb == "title") {
            const char* title = webkit_web_view_get_title(web_view);
            return say(std::string("TITLE ") + (title ? title : ""));
        }
        std::string uri;
        std::getline(words >> std::ws, uri);
        webkit_web_view_load_uri(web_view, uri.c_str());
    } else if (verb == "window-title") {
        GtkWindow* window = shell.find_window(qvl::shell::kImportWindowLabel);
        const char* title = window ? gtk_window_get_title(window) : nullptr;
        say(std::string("WINDOW-TITLE ") + (title ? title : ""));
    } else if (verb == "resize") {
        int width = 0;
        int height = 0;
        words >> width >> height;
        if (GtkWindow* window = shell.find_window(qvl::shell::kImportWindowLabel)) {
            gtk_window_resize(window, width, height);
        }
    } else if (verb == "windows") {
        say(std::string("WINDOWS ") + (shell.any_window_visible() ? "1" : "0"));
    } else if (verb == "minimise" || verb == "window-state") {
        GtkWindow* window = shell.find_window(qvl::shell::kImportWindowLabel);
        GdkWindow* top = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
        if (top == nullptr || !GDK_IS_X11_WINDOW(top)) {
            if (verb == "window-state") say("WINDOW-STATE none");
            return;
        }
        Display* x = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(top));
        if (verb == "minimise") {
            XUnmapWindow(x, GDK_WINDOW_XID(top));
            XFlush(x);
            return;
        }
        XWindowAttributes attributes{};
        XGetWindowAttributes(x, GDK_WINDOW_XID(top), &attributes);
        const char* state = (gdk_window_get_state(top) & GDK_WINDOW_STATE_ICONIFIED) ? "iconified"
                            : attributes.map_state == IsViewable                     ? "shown"
                                                                                     : "hidden";
        say(std::string("WINDOW-STATE ") + state);
    }
}

void read_control_lines(Shell& shell) {
    GInputStream* raw = g_unix_input_stream_new(0, FALSE);
    GDataInputStream* lines = g_data_input_stream_new(raw);
    g_object_unref(raw);
    struct Reader {
        Shell* shell;
        GDataInputStream* lines;
        static void next(Reader* reader) {
            g_data_input_stream_read_line_async(
                reader->lines, G_PRIORITY_DEFAULT, nullptr,
                [](GObject*, GAsyncResult* result, gpointer data) {
                    auto* self = static_cast<Reader*>(data);
                    char* line =
                        g_data_input_stream_read_line_finish(self->lines, result, nullptr, nullptr);
                    if (line == nullptr) return;  // standard input closed
                    control(*self->shell, line);
                    g_free(line);
                    next(self);
                },
                reader);
        }
    };
    Reader::next(new Reader{&shell, lines});
}

}  // namespace

int main(int argc, char** argv) {
    qvl::shell::StartupHooks hooks;
    static bool icon_before_window = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--with-smoke-test") {
            hooks.run_smoke_test = [] {
                say("SMOKE TEST RAN");
                return 3;
            };
        } else if (argument == "--broken-context") {
            hooks.build_context = []() -> qvl::Result<qvl::config::AppContext> {
                return qvl::make_error("the test context cannot be built");
            };
        } else if (argument == "--icon-before-window") {
            icon_before_window = true;
        } else if (argument == "--throwing-context") {
            hooks.build_context = []() -> qvl::Result<qvl::config::AppContext> {
                throw std::length_error("the test context threw");
            };
        }
    }
    hooks.install_dispatcher = [](Shell& shell) {
        shell.set_invoke_handler([&shell](Call& call) { return test_dispatcher(shell, call); });
        read_control_lines(shell);
        if (icon_before_window) {
            // Once GTK has started, before the shell builds its window.
            g_signal_connect_after(
                shell.application(), "startup", G_CALLBACK(+[](GtkApplication*, gpointer data) {
                    const qvl::config::RgbaImage& icon =
                        static_cast<Shell*>(data)->context().default_window_icon;
                    GdkPixbuf* pixels = gdk_pixbuf_new_from_data(
                        icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                        icon.width * 4, nullptr, nullptr);
                    gtk_window_set_default_icon(pixels);
                    g_object_unref(pixels);
                }),
                &shell);
        }
        g_signal_add_emission_hook(
            g_signal_lookup("map", GTK_TYPE_WIDGET), 0,
            [](GSignalInvocationHint*, guint, const GValue* values, gpointer) -> gboolean {
                auto* widget = static_cast<GtkWidget*>(g_value_get_object(&values[0]));
                if (!GTK_IS_WINDOW(widget)) return TRUE;
                GList* defaults = gtk_window_get_default_icon_list();
                const bool icon =
                    gtk_window_get_icon(GTK_WINDOW(widget)) != nullptr || defaults != nullptr;
                g_list_free(defaults);
                say(icon ? "MAPPED icon" : "MAPPED no-icon");
                return FALSE;  // the first window only
            },
            nullptr, nullptr);
    };
    qvl::shell::run_connector(argc, argv, hooks);
}

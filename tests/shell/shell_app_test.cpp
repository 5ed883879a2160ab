// The real shell under Xvfb with the test asset folder: the bridge, events
// from other threads, the permission check, the window's life and the menu.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "shell/shell_process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvl::testing::ShellProcess;

namespace {

constexpr auto kStartTimeout = 60s;

class ShellApp : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvl-shell-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        fs::create_directories(log_folder());
    }
    void TearDown() override {
        shell_.reset();
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    fs::path log_folder() const { return home_ / ".local/state/quorvale"; }
    static std::string read_file(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string log_text() const { return read_file(log_folder() / "connector.log"); }

    // Starts the shell and waits until its page has painted.
    void start() {
        shell_ = std::make_unique<ShellProcess>(home_);
        ASSERT_TRUE(shell_->wait_for("REPORT painted", kStartTimeout))
            << "the page did not report its first paint; stderr in " << home_;
    }

    // The JSON value of the report `kind` read so far.
    nlohmann::json report(const std::string& kind) const {
        const std::string prefix = "REPORT " + kind + " ";
        for (const std::string& line : shell_->lines()) {
            if (line.starts_with(prefix)) return nlohmann::json::parse(line.substr(prefix.size()));
        }
        return nullptr;
    }

    void start_and_terminate(const std::string& program);

    fs::path home_;
    std::unique_ptr<ShellProcess> shell_;
};

TEST_F(ShellApp, PageCallsAnswerThroughTheBridge) {
    start();
    EXPECT_EQ(report("loaded"), "qvl://localhost/import.html");
    // The updater's script adds its object once the shell's exists.
    EXPECT_EQ(report("updater"),
              (nlohmann::json{"check", "download", "install", "downloadAndInstall"}));
    EXPECT_EQ(
        report("echo"),
        (nlohmann::json{{"ok", true}, {"value", {{"value", 42}, {"text", "tiefe 12,5 m — ünï"}}}}));
    // Answers keep the key order of their writer.
    EXPECT_EQ(report("ordered"), R"({"zeta":1,"alpha":{"y":2,"b":3}})");
    EXPECT_EQ(report("fail"),
              (nlohmann::json{{"ok", false}, {"error", "the test command failed — as asked"}}));
    EXPECT_EQ(report("unknown"),
              (nlohmann::json{{"ok", false}, {"error", "Command no_such_command not found"}}));
    EXPECT_EQ(report("listen")["ok"], true);
    // Nested 20,000 levels: the argument keeps 18 levels, the innermost emptied.
    EXPECT_EQ(report("deep"), (nlohmann::json{{"ok", true}, {"value", 18}}));
}

TEST_F(ShellApp, BuiltInCommandOutsideTheAllowListIsRefused) {
    start();
    const nlohmann::json refused = report("set-title");
    EXPECT_EQ(refused["ok"], false);
    EXPECT_NE(refused["error"].get<std::string>().find("plugin:window|set_title not allowed"),
              std::string::npos);
}

TEST_F(ShellApp, PageFromAnotherOriginIsRefused) {
    start();
    // A page of another origin gets the script object too, but every call fails.
    shell_->send(
        "navigate data:text/html,<script>"
        "const note=(what)=>(e)=>{document.title+=what+':'+e+';'};"
        "qvl.invoke('test_report',{kind:'remote',value:1}).then(note('admitted'),note('refused'));"
        "qvl.listen('test-event',()=>{}).then(note('admitted'),note('refused'));"
        "</script>");
    std::string title;
    for (int attempt = 0; attempt < 100 && std::count(title.begin(), title.end(), ';') < 2;
         ++attempt) {
        std::this_thread::sleep_for(100ms);
        shell_->send("title");
        title = shell_->wait_for("TITLE", 10s).value_or("");
    }
    EXPECT_NE(title.find("refused:test_report not allowed"), std::string::npos) << title;
    EXPECT_NE(title.find("refused:plugin:event|listen not allowed"), std::string::npos) << title;
    EXPECT_EQ(title.find("admitted"), std::string::npos) << title;
    EXPECT_EQ(report("remote"), nullptr);
}

TEST_F(ShellApp, EventFromAnotherThreadReachesTheListeningPage) {
    start();
    shell_->send(R"(emit test-event {"text":"Tauchgang — ä","n":7})");
    ASSERT_TRUE(shell_->wait_for("REPORT event ", 10s));
    EXPECT_EQ(report("event"), (nlohmann::json{{"n", 7}, {"text", "Tauchgang — ä"}}));
    ASSERT_TRUE(shell_->wait_for("REPORT event-text", 10s));
    EXPECT_EQ(report("event-text"), R"({"text":"Tauchgang — ä","n":7})");

    // An event nobody listens to reaches no handler.
    shell_->send(R"(emit other-event 1)");
    shell_->send(R"(emit test-event "second")");
    ASSERT_TRUE(shell_->wait_for("REPORT event ", 10s));
    EXPECT_EQ(shell_->lines().back(), R"(REPORT event "second")");
}

TEST_F(ShellApp, EventsSentTogetherArriveCompleteInOrderInOneEvaluation) {
    start();
    // Sent while the main loop waits, so all of them are queued before it delivers.
    constexpr int kCount = 3000;
    shell_->send("emit-many test-burst " + std::to_string(kCount));
    ASSERT_TRUE(shell_->wait_for("REPORT burst ", 30s));
    const nlohmann::json burst = report("burst");
    std::vector<int> expected(kCount);
    for (int i = 0; i < kCount; ++i) expected[i] = i;
    EXPECT_EQ(burst["received"].get<std::vector<int>>(), expected);
    EXPECT_EQ(burst["evaluations"], 1);
}

TEST_F(ShellApp, EventsSentWhileThePageRunsABatchWaitForItAndArriveInOne) {
    start();
    shell_->send(R"(emit test-slow "block")");
    ASSERT_TRUE(shell_->wait_for("REPORT slow-busy", 10s));
    // A frame and more apart, each would have had an evaluation of its own.
    shell_->send("emit-spaced test-slow 5 40");
    ASSERT_TRUE(shell_->wait_for("REPORT slow ", 30s));
    const nlohmann::json slow = report("slow");
    EXPECT_EQ(slow["received"], nlohmann::json({0, 1, 2, 3, 4}));
    EXPECT_EQ(slow["evaluations"], 1);
}

TEST_F(ShellApp, EventsSentBeforeAnAnswerArriveBeforeIt) {
    start();  // the page reports it before its first paint
    EXPECT_EQ(report("event-before-answer"),
              (nlohmann::json{{"ok", true}, {"value", {"first", "second", "answer"}}}));
}

TEST_F(ShellApp, AFloodOfEventsArrivesWholeInOrderInBoundedSlicesBeforeTheAnswer) {
    start();  // the page reports it before its first paint
    const nlohmann::json flood = report("flood-before-answer");
    ASSERT_EQ(flood["ok"], true) << flood;
    std::vector<int> expected(5000);
    for (int i = 0; i < 5000; ++i) expected[i] = i;
    EXPECT_EQ(flood["value"]["currents"].get<std::vector<int>>(), expected);
    EXPECT_EQ(flood["value"]["answer"], "answer");
    // About 318 KB of payloads, at most 64 KiB an evaluation.
    EXPECT_GE(flood["value"]["evaluations"].get<int>(), 5) << flood["value"]["evaluations"];
}

TEST_F(ShellApp, WindowShowsBeforeItGetsItsIcon) {
    start();
    ASSERT_TRUE(std::find(shell_->lines().begin(), shell_->lines().end(), "MAPPED no-icon") !=
                shell_->lines().end())
        << "the window had an icon when it was first shown";
    std::string icon;
    for (int attempt = 0; attempt < 100 && icon != "ICON 1024 1024"; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(100ms);
        shell_->send("icon");
        icon = shell_->wait_for("ICON", 10s).value_or("");
    }
    EXPECT_EQ(icon, "ICON 1024 1024");
}

// The colour at the middle of a PNG file as "#rrggbb", or "" when unreadable.
std::string middle_colour(const fs::path& picture) {
    GdkPixbuf* pixels = gdk_pixbuf_new_from_file(picture.c_str(), nullptr);
    if (pixels == nullptr) return "";
    const guchar* p = gdk_pixbuf_read_pixels(pixels) +
                      gdk_pixbuf_get_height(pixels) / 2 * gdk_pixbuf_get_rowstride(pixels) +
                      gdk_pixbuf_get_width(pixels) / 2 * gdk_pixbuf_get_n_channels(pixels);
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", p[0], p[1], p[2]);
    g_object_unref(pixels);
    return text;
}

// What shows where the page has not painted: the import page's dark
// background, not the web view's default white.
TEST_F(ShellApp, WhereThePageHasNotPaintedThePageBackgroundShows) {
    start();
    shell_->send("navigate about:blank");
    const fs::path picture = home_ / "blank.png";
    std::string colour;
    for (int attempt = 0; attempt < 50 && colour != "#0a1017"; ++attempt) {
        std::this_thread::sleep_for(200ms);
        shell_->send("snapshot " + picture.string());
        shell_->wait_for("SNAPSHOT", 10s);
        colour = middle_colour(picture);
    }
    EXPECT_EQ(colour, "#0a1017");
}

// The properties of the status-bar item on the private session bus, as a
// StatusNotifier host reads them: an empty dictionary when no item is there.
nlohmann::json status_bar_item() {
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        qvl::testing::test_bus_address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus == nullptr) return {};
    nlohmann::json item = nlohmann::json::object();
    GVariant* names = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    for (const gchar* name = nullptr; item.empty() && g_variant_iter_next(iter, "&s", &name);) {
        GVariant* all = g_dbus_connection_call_sync(
            bus, name, "/org/ayatana/NotificationItem/quorvale_connector",
            "org.freedesktop.DBus.Properties", "GetAll",
            g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (all == nullptr) continue;
        GVariant* properties = g_variant_get_child_value(all, 0);
        for (const char* key : {"Id", "Title", "IconName", "IconThemePath"}) {
            const gchar* text = nullptr;
            if (g_variant_lookup(properties, key, "&s", &text)) item[key] = text;
        }
        g_variant_unref(properties);
        g_variant_unref(all);
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    g_object_unref(bus);
    return item;
}

double luminance(const guchar* rgb) {
    double sum = 0;
    const double weights[] = {0.2126, 0.7152, 0.0722};
    for (int i = 0; i < 3; ++i) {
        const double c = rgb[i] / 255.0;
        sum += weights[i] * (c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return sum;
}

// The share of the image's opaque pixels that stand out from a panel of
// `panel_luminance` (a contrast ratio of 3 or more).
double share_standing_out(GdkPixbuf* pixels, double panel_luminance) {
    int opaque = 0;
    int standing_out = 0;
    for (int y = 0; y < gdk_pixbuf_get_height(pixels); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(pixels); ++x) {
            const guchar* p = gdk_pixbuf_read_pixels(pixels) +
                              y * gdk_pixbuf_get_rowstride(pixels) +
                              x * gdk_pixbuf_get_n_channels(pixels);
            if (gdk_pixbuf_get_has_alpha(pixels) && p[3] < 128) continue;
            ++opaque;
            const double l = luminance(p);
            const double ratio =
                (std::max(l, panel_luminance) + 0.05) / (std::min(l, panel_luminance) + 0.05);
            if (ratio >= 3) ++standing_out;
        }
    }
    return opaque == 0 ? 0 : static_cast<double>(standing_out) / opaque;
}

// The item names the application, and its image shows on a dark panel and on
// a light one alike.
TEST_F(ShellApp, TheStatusBarItemNamesTheApplicationAndShowsOnDarkAndLightPanels) {
    start();
    nlohmann::json item;
    for (int attempt = 0; attempt < 50 && item.empty(); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(200ms);
        item = status_bar_item();
    }
    ASSERT_FALSE(item.empty()) << "no status-bar item on the session bus";
    EXPECT_EQ(item["Id"], "quorvale-connector");
    EXPECT_EQ(item["Title"], "Quorvale Connector");
    const fs::path image = fs::path(item["IconThemePath"].get<std::string>()) /
                           (item["IconName"].get<std::string>() + ".png");
    GdkPixbuf* pixels = gdk_pixbuf_new_from_file(image.c_str(), nullptr);
    ASSERT_NE(pixels, nullptr) << image;
    EXPECT_GE(share_standing_out(pixels, 0.0), 0.5) << "on a black panel";
    EXPECT_GE(share_standing_out(pixels, 1.0), 0.5) << "on a white panel";
    g_object_unref(pixels);
}

// Pixels of the page's banner colour (#29B6D8) in a PNG file.
int banner_pixels_in(const fs::path& picture) {
    GdkPixbuf* pixels = gdk_pixbuf_new_from_file(picture.c_str(), nullptr);
    if (pixels == nullptr) return -1;
    const int stride = gdk_pixbuf_get_rowstride(pixels);
    const int channels = gdk_pixbuf_get_n_channels(pixels);
    const guchar* data = gdk_pixbuf_read_pixels(pixels);
    int count = 0;
    for (int y = 0; y < gdk_pixbuf_get_height(pixels); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(pixels); ++x) {
            const guchar* p = data + y * stride + x * channels;
            if (p[0] == 0x29 && p[1] == 0xB6 && p[2] == 0xD8) ++count;
        }
    }
    g_object_unref(pixels);
    return count;
}

TEST_F(ShellApp, WindowShowsThePageAtItsSize) {
    start();
    shell_->send("window-title");
    EXPECT_EQ(shell_->wait_for("WINDOW-TITLE", 10s), "WINDOW-TITLE quorvale connector");
    const fs::path picture = home_ / "window.png";
    // The page has painted in the web process; the window may show it a little later.
    int banner_pixels = 0;
    for (int attempt = 0; attempt < 40 && banner_pixels < 820 * 50; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(250ms);
        shell_->send("snapshot " + picture.string());
        const std::optional<std::string> answer = shell_->wait_for("SNAPSHOT", 10s);
        ASSERT_TRUE(answer);
        ASSERT_TRUE(answer->starts_with("SNAPSHOT 820 680 ")) << *answer;
        banner_pixels = banner_pixels_in(picture);
    }
    // The banner fills a band across the top of the page.
    EXPECT_GT(banner_pixels, 820 * 50);

    // The window does not shrink below its minimum size.
    shell_->send("resize 300 200");
    std::string size;
    for (int attempt = 0; attempt < 40 && size != "SNAPSHOT 640 480 drawn"; ++attempt) {
        std::this_thread::sleep_for(100ms);
        shell_->send("snapshot " + picture.string());
        size = shell_->wait_for("SNAPSHOT", 10s).value_or("");
    }
    EXPECT_EQ(size, "SNAPSHOT 640 480 drawn");
}

TEST_F(ShellApp, ClosingTheWindowKeepsRunningAndQuitEndsCleanly) {
    start();
    EXPECT_TRUE(fs::exists(log_folder() / "running.marker"));
    EXPECT_NE(log_text().find("— connector 0.2.4 starting — "), std::string::npos);

    shell_->send("close");
    shell_->send("windows");
    EXPECT_EQ(shell_->wait_for("WINDOWS", 10s), "WINDOWS 0");
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(shell_->running());

    // An unknown menu item does nothing; "import" brings a fresh window back.
    shell_->send("menu nothing");
    shell_->send("menu import");
    ASSERT_TRUE(shell_->wait_for("REPORT painted", kStartTimeout));
    shell_->send("windows");
    EXPECT_EQ(shell_->wait_for("WINDOWS", 10s), "WINDOWS 1");

    shell_->send("menu quit");
    EXPECT_EQ(shell_->wait_exit(20s), 0);
    EXPECT_FALSE(fs::exists(log_folder() / "running.marker"));
}

TEST_F(ShellApp, StartingAgainShowsTheClosedWindow) {
    start();
    shell_->send("close");
    shell_->send("windows");
    ASSERT_EQ(shell_->wait_for("WINDOWS", 10s), "WINDOWS 0");

    // The second start hands over to the running one and ends.
    ShellProcess second(home_);
    EXPECT_EQ(second.wait_exit(kStartTimeout), 0);
    ASSERT_TRUE(shell_->wait_for("REPORT painted", kStartTimeout));
    shell_->send("windows");
    EXPECT_EQ(shell_->wait_for("WINDOWS", 10s), "WINDOWS 1");
}

// Sends `command` until it is answered with `wanted`, for up to 5 seconds; the
// last answer.
std::string ask_until(ShellProcess& shell, const std::string& command, const std::string& wanted) {
    const std::string kind = wanted.substr(0, wanted.find(' '));
    std::string answer;
    for (int attempt = 0; attempt < 100 && answer != wanted; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(50ms);
        shell.send(command);
        answer = shell.wait_for(kind, 10s).value_or("");
    }
    return answer;
}

TEST_F(ShellApp, StartingAgainBringsBackAMinimisedWindow) {
    start();
    // The window manager's part of minimising; GTK then takes the window as
    // iconified and still counts it as visible.
    shell_->send("minimise");
    ASSERT_EQ(ask_until(*shell_, "window-state", "WINDOW-STATE iconified"),
              "WINDOW-STATE iconified");
    shell_->send("windows");
    ASSERT_EQ(shell_->wait_for("WINDOWS", 10s), "WINDOWS 1");

    ShellProcess second(home_);
    EXPECT_EQ(second.wait_exit(kStartTimeout), 0);
    EXPECT_EQ(ask_until(*shell_, "window-state", "WINDOW-STATE shown"), "WINDOW-STATE shown");
}

TEST_F(ShellApp, PluggedInDeviceIsAnnouncedAndBringsTheWindowBack) {
#if !QVL_DC_STANDIN
    GTEST_SKIP() << "simulated USB devices need the libdivecomputer stand-in";
#endif
    start();
    // The watcher's first pass creates the Engine and records what is plugged in
    // (nothing); a device plugged in after it is announced by a later pass.
    shell_->send("engine-ready");
    ASSERT_TRUE(shell_->wait_for("ENGINE", 30s));
    std::this_thread::sleep_for(1s);
    shell_->send("plug 1209:5151");
    ASSERT_TRUE(shell_->wait_for("REPORT device-arrived", 30s));
    EXPECT_EQ(report("device-arrived"), (nlohmann::json{{"id", "usbhid:0:1209:5151"},
                                                        {"label", "Simulated HID Two (USB)"},
                                                        {"vendor", "Simulated"},
                                                        {"product", "HID Two"},
                                                        {"transport", "usbhid"}}));

    // With the window closed a new device brings a fresh window; the event was
    // sent before that window existed, so its page never sees it.
    shell_->send("close");
    shell_->send("windows");
    ASSERT_EQ(shell_->wait_for("WINDOWS", 10s), "WINDOWS 0");
    const size_t lines_before = shell_->lines().size();
    shell_->send("plug 1209:5151 1209:5152");
    ASSERT_TRUE(shell_->wait_for("REPORT painted", 30s));
    shell_->send("windows");
    EXPECT_EQ(shell_->wait_for("WINDOWS", 10s), "WINDOWS 1");
    for (size_t i = lines_before; i < shell_->lines().size(); ++i) {
        EXPECT_FALSE(shell_->lines()[i].starts_with("REPORT device-arrived")) << shell_->lines()[i];
    }
}

TEST_F(ShellApp, SmokeSwitchRunsTheSelfTestInstead) {
    ShellProcess smoke(home_, {"--with-smoke-test", "--smoke"});
    EXPECT_EQ(smoke.wait_exit(kStartTimeout), 3);
    EXPECT_EQ(smoke.lines(), std::vector<std::string>{});
    EXPECT_EQ(smoke.wait_for("SMOKE TEST RAN", 1s), "SMOKE TEST RAN");
    EXPECT_FALSE(fs::exists(log_folder() / "running.marker"));
    EXPECT_FALSE(fs::exists(log_folder() / "connector.log"));

    // Without a self-test the switch is not recognised and the application starts.
    shell_ = std::make_unique<ShellProcess>(home_, std::vector<std::string>{"--smoke"});
    EXPECT_TRUE(shell_->wait_for("REPORT painted", kStartTimeout));
}

TEST_F(ShellApp, ContextThatFailsToBuildEndsWithStatus101) {
    struct Case {
        const char* argument;
        const char* panic;
    };
    for (const Case& c :
         {Case{"--broken-context",
               "PANIC on thread qvl-context: the test context cannot be built  at "},
          Case{"--throwing-context",
               "PANIC on thread qvl-context: the test context threw  at unknown:0"}}) {
        ShellProcess broken(home_, {c.argument});
        EXPECT_EQ(broken.wait_exit(kStartTimeout), 101) << c.argument;
        EXPECT_EQ(read_file(log_folder() / "last-panic.txt").rfind(c.panic, 0), 0u) << c.argument;
        EXPECT_NE(read_file(home_ / "stderr.txt")
                      .find("the application context panicked during its creation"),
                  std::string::npos)
            << c.argument;
        EXPECT_FALSE(fs::exists(log_folder() / "running.marker")) << c.argument;
        fs::remove(log_folder() / "last-panic.txt");
        fs::remove(home_ / "stderr.txt");
    }
}

TEST_F(ShellApp, StartAfterACrashLogsTheCrashLine) {
    std::ofstream(log_folder() / "running.marker") << "1";
    start();
    const std::string log = log_text();
    const size_t start_line = log.find("starting — ");
    ASSERT_NE(start_line, std::string::npos);
    const size_t next_line = log.find('\n', start_line) + 1;
    EXPECT_EQ(log.substr(next_line + 9, 42), "the last run ended without closing cleanly");
}

// Starts the connector at `program`, waits for its setup, then ends it with a
// termination signal, which counts as a clean exit.
void ShellApp::start_and_terminate(const std::string& program) {
    ShellProcess connector(home_, {}, program);
    const fs::path marker = log_folder() / "running.marker";
    for (int attempt = 0; attempt < 600 && !fs::exists(marker); ++attempt) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(fs::exists(marker)) << program << " did not finish its setup";
    EXPECT_TRUE(connector.running());
    EXPECT_NE(log_text().find("— connector 0.2.4 starting — "), std::string::npos);

    // Files of its own go to the XDG folders only: one cache folder, nothing in ~/Library.
    const fs::path icon = home_ / ".cache/quorvale-connector/quorvale-connector-status.png";
    for (int attempt = 0; attempt < 600 && !fs::exists(icon); ++attempt) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(fs::exists(icon));

    connector.send_signal(SIGTERM);
    EXPECT_EQ(connector.wait_exit(20s), 128 + SIGTERM);
    EXPECT_FALSE(fs::exists(marker));
    std::vector<std::string> caches;
    for (const fs::directory_entry& entry : fs::directory_iterator(home_ / ".cache")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("quorvale") || name.starts_with("qvl")) caches.push_back(name);
    }
    EXPECT_EQ(caches, std::vector<std::string>{"quorvale-connector"});
    EXPECT_FALSE(fs::exists(home_ / "Library"));
}

TEST_F(ShellApp, TheConnectorStartsWithItsPageAndEndsCleanlyOnATerminationSignal) {
    start_and_terminate(QVL_CONNECTOR);
}

// The value of `key` in a desktop entry, without the quotes around it.
std::string desktop_entry_value(const std::string& entry, const std::string& key) {
    std::istringstream lines(entry);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(key + "=")) continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return "";
}

TEST_F(ShellApp, TheInstalledDesktopEntryStartsTheInstalledProgram) {
    // A prefix chosen at install time, with a blank in it.
    const fs::path prefix = home_ / "installed here";
    const std::string install = std::string("env -u DESTDIR '") + QVL_CMAKE_COMMAND +
                                "' --install '" + QVL_BUILD_DIR + "' --prefix '" + prefix.string() +
                                "' > /dev/null";
    ASSERT_EQ(std::system(install.c_str()), 0) << install;

    const std::string entry = read_file(prefix / "share/applications/quorvale.connector.desktop");
    const fs::path program = desktop_entry_value(entry, "Exec");
    EXPECT_EQ(program, prefix / "bin/quorvale-connector");
    EXPECT_TRUE(fs::exists(prefix / "share/icons/hicolor/scalable/apps" /
                           (desktop_entry_value(entry, "Icon") + ".svg")))
        << entry;
    ASSERT_EQ(::access(program.c_str(), X_OK), 0) << entry;
    EXPECT_NE(
        read_file(prefix / "lib/udev/rules.d/70-quorvale-connector.rules").find("TAG+=\"uaccess\""),
        std::string::npos);
    start_and_terminate(program);
}

}  // namespace

// The connector with the real page under a private X server: the page lists
// the catalogue, reads a simulated USB HID dive computer with "import-progress"
// reaching it, uploads to the fake backend and the bookmark file is saved.
// Screenshots of the review and done stages go to the test's temporary folder.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/session.h"
#include "fake_cloud.h"
#include "shell/shell_process.h"

namespace qvl::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Reports `expression` (evaluated in the page once it is true-ish) as `kind`.
std::string report_when(const std::string& kind, const std::string& expression) {
    return "eval (function poll(){ let v; try { v = (" + expression +
           "); } catch (e) { v = null; } if (v) { window.qvl.invoke('test_report', {kind: '" +
           kind + "', value: v}); } else { setTimeout(poll, 100); } })()";
}

// Saves the import window as `path` once the page shows in it, after the
// page has painted what it shows now.
bool snapshot(testing::ShellProcess& app, const std::filesystem::path& path) {
    app.send(
        "eval requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => "
        "window.qvl.invoke('test_report', {kind: 'painted', value: true}), 300)))");
    if (!app.wait_for("REPORT painted", 30s)) return false;
    for (int attempt = 0; attempt < 50; ++attempt) {
        app.send("snapshot " + path.string());
        const auto answer = app.wait_for("SNAPSHOT", 10s);
        if (answer && answer->ends_with(" drawn")) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// Whether the picture shows one colour only inside `box` ([left, top, width,
// height] in page pixels), a few pixels in from its border.
bool plain_inside(const std::filesystem::path& picture, const json& box) {
    GdkPixbuf* pixels = gdk_pixbuf_new_from_file(picture.c_str(), nullptr);
    if (pixels == nullptr) return false;
    const int left = box[0].get<int>() + 6;
    const int top = box[1].get<int>() + 6;
    const int right = box[0].get<int>() + box[2].get<int>() - 6;
    const int bottom = box[1].get<int>() + box[3].get<int>() - 6;
    const guchar* data = gdk_pixbuf_read_pixels(pixels);
    const int stride = gdk_pixbuf_get_rowstride(pixels);
    const int channels = gdk_pixbuf_get_n_channels(pixels);
    const guchar* first = data + top * stride + left * channels;
    bool plain = true;
    for (int y = top; y < bottom && plain; ++y) {
        for (int x = left; x < right && plain; ++x) {
            plain = std::equal(first, first + 3, data + y * stride + x * channels);
        }
    }
    g_object_unref(pixels);
    return plain;
}

json report_value(const std::string& line) {
    const size_t value = line.find(' ', std::string("REPORT ").size());
    return json::parse(line.substr(value + 1));
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvl-e2e-XXXXXX";
        home = mkdtemp(pattern);
        shots = std::filesystem::temp_directory_path() / "qvl-e2e-shots";
        std::filesystem::create_directories(shots);
    }
    void TearDown() override { std::filesystem::remove_all(home); }

    std::filesystem::path home;
    std::filesystem::path shots;
    fake::FakeCloud cloud;
};

TEST_F(EndToEnd, CatalogueDownloadUploadAndBookmark) {
    const Result<auth::StoredSession> session = auth::session_from_tokens(cloud.token_reply());
    ASSERT_TRUE(session.ok());
    testing::ShellProcess app(
        home, {"--cloud", cloud.url(), "--session", auth::session_json(*session), "--dives", "6"});

    // The page has started once it asks who is signed in.
    ASSERT_TRUE(app.wait_for("CALL auth_status", 60s).has_value());
    // Signed in, the catalogue loaded from the engine.
    app.send(report_when("catalogue", "document.getElementById('catalogue-count').textContent"));
    const auto catalogue = app.wait_for("REPORT catalogue", 60s);
    ASSERT_TRUE(catalogue.has_value()) << ::testing::PrintToString(app.lines());
    EXPECT_NE(report_value(*catalogue).get<std::string>().find(" models from "), std::string::npos);

    // Progress events reach the page's listeners.
    app.send(
        "eval window.qvl.listen('import-progress', (p) => { if (p.phase === 'parsing') "
        "window.qvl.invoke('test_report', {kind: 'progress', value: p}); })");
    // The simulated dive computer found by discovery; picking it reads it.
    app.send(report_when("device",
                         "document.querySelector('.device') && "
                         "document.querySelector('.device').textContent"));
    ASSERT_TRUE(app.wait_for("REPORT device", 60s).has_value());
    app.send("eval document.querySelector('.device').click()");

    const auto progress = app.wait_for("REPORT progress", 60s);
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ(report_value(*progress)["maximum"], 6);
    app.send(report_when("review",
                         "!document.getElementById('stage-review').hidden && "
                         "document.querySelectorAll('#dive-rows tr').length"));
    const auto review = app.wait_for("REPORT review", 60s);
    ASSERT_TRUE(review.has_value());
    EXPECT_EQ(report_value(*review), 6);
    EXPECT_TRUE(snapshot(app, shots / "review.png"));

    // WebKitGTK draws today's date into an empty date field: the page keeps
    // an empty field empty, and a date once set shows.
    app.send("eval document.querySelector('[data-range=custom]').click()");
    app.send(report_when("date-box",
                         "!document.getElementById('dates').hidden && (() => { const r = "
                         "document.getElementById('date-from').getBoundingClientRect(); "
                         "return [r.left, r.top, r.width, r.height].map(Math.round); })()"));
    const auto date_box = app.wait_for("REPORT date-box", 30s);
    ASSERT_TRUE(date_box.has_value());
    ASSERT_TRUE(snapshot(app, shots / "dates-empty.png"));
    EXPECT_TRUE(plain_inside(shots / "dates-empty.png", report_value(*date_box)));
    app.send(
        "eval (f => { f.value = '2026-08-01'; f.dispatchEvent(new Event('change')); "
        "})(document.getElementById('date-from'))");
    ASSERT_TRUE(snapshot(app, shots / "dates-set.png"));
    EXPECT_FALSE(plain_inside(shots / "dates-set.png", report_value(*date_box)));
    app.send("eval document.querySelector('[data-range=all]').click()");

    // Import everything: the upload reaches the backend, the bookmark is saved.
    app.send(report_when("enabled", "!document.getElementById('import-btn').disabled"));
    ASSERT_TRUE(app.wait_for("REPORT enabled", 30s).has_value());
    app.send("eval document.getElementById('import-btn').click()");
    app.send(report_when("done",
                         "!document.getElementById('stage-done').hidden && "
                         "document.getElementById('done-title').textContent"));
    const auto done = app.wait_for("REPORT done", 60s);
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(snapshot(app, shots / "done.png"));

    const auto uploads = cloud.requests("/sessions/upload-samples");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].json()["dives"].size(), 6u);
    std::ifstream bookmarks(home / ".local/state/quorvale/fingerprints.json");
    const json saved = json::parse(bookmarks, nullptr, false);
    ASSERT_TRUE(saved.is_object());
    EXPECT_TRUE(saved.contains("dcserial:2024")) << saved.dump();
}

}  // namespace
}  // namespace qvl::test

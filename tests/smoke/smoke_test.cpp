// The self-test against the library's catalogue (the stand-in's descriptor
// tables, or the real library's own) and a local HTTPS feed server; and what
// main makes of its outcome.
#include "smoke/smoke.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/catalogue.h"
#include "engine/engine.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "updater/support/https_server.h"
#include "updater/support/scratch.h"
#include "updater/updater.h"
#if QVL_DC_STANDIN
#include "engine/descriptor_table.h"
#endif

namespace qvl::smoke {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::TestHttpsServer;

#if QVL_DC_STANDIN
// Stand-in table rows that, with the built-in rows, make a catalogue of `total` rows.
std::string table_rows(size_t total) {
    std::string rows;
    // Counting starts at the built-in row count so that built-ins plus added rows make `total`;
    // with 10 built-in rows and a total of 100, rows 10 to 99 are added. When the built-ins
    // already reach total, nothing is added.
    for (size_t i = engine::built_in_rows().size(); i < total; ++i) {
        // Fields are vendor|product|type|model|transports, the table format the descriptor
        // iterator reads; the index serves as the model number, so every row differs.
        rows += "Fixture|Model " + std::to_string(i) + "|0|" + std::to_string(i) + "|1\n";
    }
    return rows;
}
#endif

size_t catalogue_size() {
    auto engine = engine::Engine::create();
    // A failed engine creation counts as an empty catalogue, so size checks fail instead of
    // dereferencing null.
    return engine ? engine->supported_models().size() : 0;
}

json feed(json version, json platforms) {
    // Takes json values rather than strings, so a test can give a number or other wrong type as
    // the version.
    return json{{"version", std::move(version)}, {"platforms", std::move(platforms)}};
}

class SmokeTest : public ::testing::Test {
protected:
    // Aims the run at the local HTTPS server and trusts its CA file; every other field keeps its
    // default_options value.
    SmokeOptions options_for(const std::string& path) const {
        SmokeOptions options = default_options();
        options.feed_url = server_.url(path);
        options.ca_file = server_.ca_file().string();
        return options;
    }

    // Members are built in declaration order, and server_ must come after scratch_ because it is
    // built on scratch_.path(); destruction runs in reverse, so the server stops before its folder
    // goes.
    qvl::testing::TempHome home_;
    ScopedEnv skip_ble_{"QVL_SKIP_BLE", "1"};
    ScratchDir scratch_;
    TestHttpsServer server_{scratch_.path()};
};

#if !QVL_DC_STANDIN
TEST_F(SmokeTest, TheRealLibrarysCataloguePassesTheCatalogueStep) {
    const size_t models = catalogue_size();
    // The real catalogue must reach kMinimumModels before the rest of the run can be checked.
    ASSERT_GE(models, kMinimumModels);
    server_.serve("/latest.json", feed("0.2.5", json::object()).dump());

    const auto outcome = run_smoke_test(options_for("/latest.json"));

    ASSERT_TRUE(outcome) << outcome.message();
    // The report's models count must match the engine's own count, and feed_version is copied from
    // the served feed.
    EXPECT_EQ((*outcome)["models"], models);
    EXPECT_EQ((*outcome)["feed_version"], "0.2.5");
}
#else
TEST_F(SmokeTest, PassesWithAHundredModelsAndReportsInOrder) {
    // The table must stay alive for the whole test; the catalogue_size check confirms the engine
    // now sees exactly 100 models.
    const qvl::test::DescriptorTable table(table_rows(100));
    ASSERT_EQ(catalogue_size(), 100u);
    server_.serve("/latest.json",
                  feed("0.2.5", {{"windows-x86_64", {{"url", "https://x/y.zip"}}}}).dump());
    auto engine = engine::Engine::create();
    ASSERT_TRUE(engine);
    // devices_found depends on what is plugged in, so the expected value comes from the engine's
    // own discover(1) rather than a constant.
    const size_t devices = engine->discover(1).size();

    const auto outcome = run_smoke_test(options_for("/latest.json"));

    ASSERT_TRUE(outcome) << outcome.message();
    // The expected text lists its keys alphabetically, from app_version to windows_in_feed, and
    // reports windows_in_feed as true because the feed has a windows-x86_64 entry.
    EXPECT_EQ(report_text(outcome),
              "{\"app_version\":\"0.2.4\",\"devices_found\":" + std::to_string(devices) +
                  ",\"feed_version\":\"0.2.5\",\"models\":100,\"ok\":true,"
                  "\"windows_in_feed\":true}");
}

TEST_F(SmokeTest, FailsBelowAHundredModels) {
    const qvl::test::DescriptorTable table(table_rows(99));
    ASSERT_EQ(catalogue_size(), 99u);
    server_.serve("/latest.json", feed("0.2.5", json::object()).dump());

    const auto outcome = run_smoke_test(options_for("/latest.json"));

    ASSERT_FALSE(outcome);
    EXPECT_EQ(report_text(outcome),
              "{\"error\":\"descriptor table suspiciously small: 99\",\"ok\":false}");
    // 99 is one below the minimum, and the catalogue step runs before the fetch, so the server
    // never receives a request.
    EXPECT_EQ(server_.last_request("/latest.json"), std::nullopt) << "stops at the first failure";
}

TEST_F(SmokeTest, TheStandInsOwnTableFailsTheCatalogueStep) {
    // A null value clears the variable for this test, so the built-in table is read. No feed is
    // served, which is harmless because the catalogue step fails first.
    const ScopedEnv own_table("QVL_STANDIN_DESCRIPTORS", nullptr);
    const size_t models = catalogue_size();
    ASSERT_LT(models, 100u);
    const auto outcome = run_smoke_test(options_for("/latest.json"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.message(), "descriptor table suspiciously small: " + std::to_string(models));
}

TEST_F(SmokeTest, ReadsWhatTheFeedHolds) {
    const qvl::test::DescriptorTable table(table_rows(120));
    struct Case {
        const char* what;
        json feed;
        const char* feed_version;
        bool windows;
    };
    // Every shape must still pass. feed_version is empty when version is missing or not a string,
    // and windows_in_feed is true only when platforms is an object with a non-null windows-x86_64
    // member.
    const Case cases[] = {
        {"version a number", feed(25, {{"windows-x86_64", {{"url", "u"}}}}), "", true},
        {"windows set to null", feed("1.0.0", {{"windows-x86_64", nullptr}}), "1.0.0", false},
        {"no windows entry", feed("1.0.0", {{"linux-x86_64", {{"url", "u"}}}}), "1.0.0", false},
        {"platforms not an object", feed("1.0.0", json::array({"windows-x86_64"})), "1.0.0", false},
        {"no members at all", json::object(), "", false},
        {"not an object", json::array({1, 2}), "", false},
    };
    for (const Case& c : cases) {
        // Serving the same path again replaces the previous case's body.
        server_.serve("/latest.json", c.feed.dump());
        const auto outcome = run_smoke_test(options_for("/latest.json"));
        ASSERT_TRUE(outcome) << c.what << ": " << outcome.message();
        EXPECT_EQ((*outcome)["feed_version"], c.feed_version) << c.what;
        EXPECT_EQ((*outcome)["windows_in_feed"], c.windows) << c.what;
        EXPECT_EQ((*outcome)["models"], 120) << c.what;
    }
}

TEST_F(SmokeTest, AFeedThatCannotBeHadFailsTheTest) {
    const qvl::test::DescriptorTable table(table_rows(100));
    // Truncated JSON exercises the parse error, and the 500 reply exercises the status error.
    server_.serve("/broken.json", "{\"version\":");
    server_.serve("/error.json", "{}", 500);

    const auto broken = run_smoke_test(options_for("/broken.json"));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.message().starts_with("feed parse: ")) << broken.message();

    const auto status = run_smoke_test(options_for("/error.json"));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.message(), "feed fetch: the server answered 500 Internal Server Error");

    std::string oversized = feed("0.2.5", json::object()).dump();
    // Valid JSON padded with spaces to one byte over kLargestFeed, so the refusal comes from size,
    // not parsing; the message gives the limit as 65536.
    oversized.resize(updater::kLargestFeed + 1, ' ');
    server_.serve("/oversized.json", oversized);
    EXPECT_EQ(run_smoke_test(options_for("/oversized.json")).message(),
              "feed fetch: the reply is larger than 65536 bytes");

    SmokeOptions untrusted = options_for("/error.json");
    // Without the test CA file the fetch must fail, before the 500 status is ever seen.
    untrusted.ca_file.clear();
    const auto certificate = run_smoke_test(untrusted);
    ASSERT_FALSE(certificate);
    EXPECT_TRUE(certificate.message().starts_with("feed fetch: ")) << certificate.message();
}

TEST_F(SmokeTest, AFeedServerThatNeverAnswersFailsWithinTheLimit) {
    const qvl::test::DescriptorTable table(table_rows(100));
    // A socket that listens but never accepts: the connection waits in the backlog.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the address lets the kernel pick a free port, which getsockname then reads back.
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);

    SmokeOptions options = options_for("/latest.json");
    options.feed_url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/f.json";
    // Shortened from the 15 second default, which the last check confirms, so the wait for a reply
    // that never comes ends quickly with "timed out".
    options.feed_time_limit = std::chrono::seconds(2);
    const auto outcome = run_smoke_test(options);
    ::close(silent);

    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.message().starts_with("feed fetch: ")) << outcome.message();
    EXPECT_NE(outcome.message().find("timed out"), std::string::npos) << outcome.message();
    EXPECT_EQ(default_options().feed_time_limit, std::chrono::seconds(15));
}
#endif

TEST(SmokeOutcome, IsPrintedAndStoredWithItsExitStatus) {
    ScratchDir scratch;
    const ScopedEnv tmpdir("TMPDIR", scratch.path().c_str());
    // The earlier file is longer than either report, so an exact match below proves it is
    // replaced, not partly overwritten.
    testing::write_file(scratch / "qvl-smoke.json", "an earlier, much longer report file");
    nlohmann::ordered_json report;
    report["app_version"] = "0.2.4";
    report["ok"] = true;
    struct Case {
        Result<nlohmann::ordered_json> outcome;
        std::string text;
        int status;
    };
    const Case cases[] = {
        {report, R"({"app_version":"0.2.4","ok":true})", 0},
        {make_error("feed fetch: \"quoted\" \xff"),
         "{\"error\":\"feed fetch: \\\"quoted\\\" \xef\xbf\xbd\",\"ok\":false}", 1},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        // Prints the report with a newline, stores it without one in qvl-smoke.json under TMPDIR,
        // and returns 0 on success or 1 on failure.
        const int status = finish_smoke_test(c.outcome);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.text + "\n");
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(testing::read_file(scratch / "qvl-smoke.json"), c.text);
    }
}

TEST(SmokeOutcome, AnUnwritableTemporaryFolderStillPrintsAndExits) {
    // /proc cannot take the report file, yet the printed text and the exit status must be the same
    // as when it can.
    const ScopedEnv tmpdir("TMPDIR", "/proc");
    for (const bool passed : {true, false}) {
        const Result<nlohmann::ordered_json> outcome =
            passed ? Result<nlohmann::ordered_json>(nlohmann::ordered_json{{"ok", true}})
                   : Result<nlohmann::ordered_json>(make_error("engine init: no context"));
        ::testing::internal::CaptureStdout();
        const int status = finish_smoke_test(outcome);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), report_text(outcome) + "\n");
        EXPECT_EQ(status, passed ? 0 : 1);
    }
    EXPECT_FALSE(std::filesystem::exists("/proc/qvl-smoke.json"));
}

TEST(SmokeOutcome, TemporaryFolderIsTmpdirElseTmp) {
    {
        const ScopedEnv tmpdir("TMPDIR", "/var/tmp/qvl");
        EXPECT_EQ(temp_folder(), "/var/tmp/qvl");
    }
    // An unset TMPDIR and an empty one both fall back to /tmp.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        const ScopedEnv tmpdir("TMPDIR", value);
        EXPECT_EQ(temp_folder(), "/tmp");
    }
}

}  // namespace
}  // namespace qvl::smoke

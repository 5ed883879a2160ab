/*
 * Tests the logbook reader: parsing of started_at text into Unix seconds, the paged GET of dive
 * start times from the fake REST route and how short pages, non-array replies, failures and stalls
 * end it, plus touch_platform and the Suunto status fetch. LogbookTest pairs a FakeCloud with a
 * MemoryStore. Tests that need a stored session call sign_in_store first, and the rest pass an
 * access token directly. Scripted handlers replace the fake's built-in paging where a test must
 * shape or count the pages itself.
 */
#include "upload/logbook.h"

#include <gtest/gtest.h>

#include <chrono>

#include "auth/session.h"
#include "fake_cloud.h"
#include "memory_store.h"
#include "qvl_settings.h"

namespace qvl::upload {
namespace {

using fake::FakeCloud;
using fake::MemoryStore;
using fake::Recorded;
using fake::Reply;
using nlohmann::json;

// Most cases expect this exact second, so a case that reads its zone wrongly shows up as an offset
// from it.
constexpr int64_t kMay1 = 1714558830;  // 2024-05-01 10:20:30 UTC

TEST(StartedAt, ReadsTheLoggedForms) {
    // A zone offset is subtracted: 12:20:30 at +02:00 gives 10:20:30 UTC, and 15:50:30.5 at +05:30
    // drops the fraction and gives the same second. With +xx:30 only the 30 minutes count, so the
    // zone is +00:30 and the result is kMay1 - 1800. With +05:3x the minutes count 0, so the
    // result is kMay1 - 18000.
    const struct {
        const char* text;
        std::optional<int64_t> seconds;
    } cases[] = {
        {"2024-05-01T10:20:30+00:00", kMay1},
        {"2024-05-01T12:20:30.123456+02:00", kMay1},
        {"2024-05-01T08:20:30-02:00", kMay1},
        {"2024-05-01T10:20:30Z", kMay1},
        {"2024-05-01 10:20:30", kMay1},
        {"2024-05-01T10:20:30+2", kMay1},             // zone under 6 bytes: UTC
        {"2024-05-01T10:20:30+xx:30", kMay1 - 1800},  // unreadable hours count 0
        {"2024-05-01T10:20:30+05:3x", kMay1 - 5 * 3600},
        {"2024-05-01T15:50:30.5+05:30", kMay1},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", -1},
        {"2000-02-29T00:00:00Z", 951782400},
        {"+999-01-01T00:00:00Z", -30641760000},
        {"-001-03-01T00:00:00Z", -62193657600},
        {"2024-+5-01T10:20:30Z", kMay1},  // signed one-digit fields read
        {"2024/05/01_10.20.30", kMay1},   // separators are not looked at
        {"2024-05-01Tab:20:30", std::nullopt},
        {"2024-05-01T1 :20:30", std::nullopt},
        {"2024-05-01T+ :20:30", std::nullopt},
        {"20x4-05-01T10:20:30", std::nullopt},
        {"2024-05-01T10:20:3\xC3\xA9", std::nullopt},  // field ends inside a character
        {"2024-05-\xC3\xA9T10:20:30Z", std::nullopt},
    };
    // std::nullopt stands for text the parser refuses, so one comparison checks both the value and
    // the refusal.
    for (const auto& c : cases) EXPECT_EQ(started_at_seconds(c.text), c.seconds) << c.text;
}

class LogbookTest : public ::testing::Test {
protected:
    // token_reply issues a new pair on each call, and the fake accepts the returned access token
    // until a refresh replaces it.
    std::string token() { return cloud.token_reply()["access_token"].get<std::string>(); }

    void sign_in_store() {
        ASSERT_TRUE(
            auth::store_session(store, *auth::session_from_tokens(cloud.token_reply())).ok());
    }

    // Builds count rows one second apart, starting first_second after midnight of kMay1's day. For
    // example, second 36004 becomes 10:00:04. The hour is second / 3600 with no wrap, so callers
    // keep within one day.
    static json rows(size_t count, int64_t first_second = 0) {
        json page = json::array();
        for (size_t i = 0; i < count; ++i) {
            const int64_t second = first_second + static_cast<int64_t>(i);
            char text[40];
            std::snprintf(text, sizeof text, "2024-05-01T%02d:%02d:%02d+00:00",
                          static_cast<int>(second / 3600), static_cast<int>(second / 60 % 60),
                          static_cast<int>(second % 60));
            page.push_back({{"started_at", text}});
        }
        return page;
    }

    FakeCloud cloud;
    MemoryStore store;
};

TEST_F(LogbookTest, ReadsEveryPageAndSkipsUnreadableRows) {
    json logbook = rows(1000);
    // Rows 3 to 7 are replaced by five unreadable forms: a time with no seconds, letters in the
    // hour, a number, a bare string and a row without started_at. That leaves 995 readable rows on
    // the first page, and five more follow from 10:00:00.
    logbook[3] = {{"started_at", "2024-05-01T10:20"}};
    logbook[4] = {{"started_at", "2024-05-01Tab:20:30"}};
    logbook[5] = {{"started_at", 17}};
    logbook[6] = "2024-05-01T10:20:30Z";
    logbook[7] = {{"other", "2024-05-01T10:20:30Z"}};
    for (const json& row : rows(5, 36000)) logbook.push_back(row);
    cloud.set_logbook(logbook);

    const std::string access = token();
    const Result<DiveStarts> starts = existing_dive_starts(cloud.config(), access);
    ASSERT_TRUE(starts.ok()) << starts.message();
    EXPECT_EQ(starts->size(), 1000u - 5 + 5);
    // 1714521600 is kMay1 minus 37230 s, which is midnight of that day, so these keys are the rows
    // at seconds 2 and 3 and the added row at 36004.
    EXPECT_EQ(starts->count(1714521600 + 2), 1u);
    EXPECT_EQ(starts->count(1714521600 + 3), 0u);
    EXPECT_EQ(starts->count(1714521600 + 36004), 1u);

    const auto pages = cloud.requests("/rest/v1/dives");
    // The 1005 rows make a full page of 1000 and a short page of 5, and the short page stops the
    // paging.
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].target,
              "/rest/v1/dives?select=started_at&order=started_at&limit=1000&offset=0");
    EXPECT_EQ(pages[1].target,
              "/rest/v1/dives?select=started_at&order=started_at&limit=1000&offset=1000");
    EXPECT_EQ(pages[0].header("apikey"), FakeCloud::kAnonKey);
    EXPECT_EQ(pages[0].header("Authorization"), "Bearer " + access);
}

TEST_F(LogbookTest, PagingStopsAtAShortPage) {
    const struct {
        size_t rows;
        size_t requests;
    } cases[] = {{0, 1}, {999, 1}, {1000, 2}, {2000, 3}, {2001, 3}};
    const std::string access = token();
    for (const auto& c : cases) {
        FakeCloud fresh;
        fresh.set_logbook(rows(c.rows));
        // The handler serves pages from the offset query parameter, so the request count depends
        // only on how the reader pages.
        fresh.script("GET", "/rest/v1/dives", [&](const Recorded& request) {
            const size_t offset = std::stoul(request.param("offset"));
            json page = json::array();
            for (size_t i = offset; i < c.rows && i < offset + 1000; ++i)
                page.push_back(rows(1, i)[0]);
            return Reply{200, page.dump(), "application/json", {}};
        });
        const Result<DiveStarts> starts = existing_dive_starts(fresh.config(), access);
        ASSERT_TRUE(starts.ok());
        EXPECT_EQ(starts->size(), c.rows);
        EXPECT_EQ(fresh.requests("/rest/v1/dives").size(), c.requests) << c.rows;
    }
}

TEST_F(LogbookTest, ANonArrayReplyEndsTheReading) {
    int page = 0;
    // The first page is full, so the reader asks for a second one. An object in place of an array
    // ends the reading and keeps the 1000 rows already read, with no error.
    cloud.script("GET", "/rest/v1/dives", [&](const Recorded&) {
        return ++page == 1 ? Reply{200, rows(1000).dump(), "application/json", {}}
                           : Reply::json({{"message", "not a list"}});
    });
    const Result<DiveStarts> later = existing_dive_starts(cloud.config(), "t");
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(later->size(), 1000u);

    cloud.script("GET", "/rest/v1/dives", [](const Recorded&) { return Reply::json({{"a", 1}}); });
    const Result<DiveStarts> first = existing_dive_starts(cloud.config(), "t");
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(first->empty());
}

TEST_F(LogbookTest, FailuresDiscardEarlierPages) {
    int page = 0;
    Reply second;
    cloud.script("GET", "/rest/v1/dives", [&](const Recorded&) {
        // Odd-numbered calls get a full page and even-numbered calls get `second`, so each
        // existing_dive_starts call reads one full page and then fails. The 1000 rows of the first
        // page are dropped along with the error.
        return ++page % 2 == 1 ? Reply{200, rows(1000).dump(), "application/json", {}} : second;
    });
    second = Reply::json({{"message", "JWT expired"}}, 401);
    EXPECT_EQ(existing_dive_starts(cloud.config(), "t").message(),
              "could not read logbook for duplicate check");
    // An HTML body surfaces the JSON parser's "parse error" text in place of the generic message.
    second = Reply{200, "<html>", "text/html", {}};
    EXPECT_NE(existing_dive_starts(cloud.config(), "t").message().find("parse error"),
              std::string::npos);

    auth::CloudConfig unreachable = cloud.config();
    // Nothing answers on port 1, so the request fails at the transport and gives the same generic
    // message.
    unreachable.cloud_base_url = "http://127.0.0.1:1";
    EXPECT_EQ(existing_dive_starts(unreachable, "t").message(),
              "could not read logbook for duplicate check");
}

TEST_F(LogbookTest, SilentServerIsAbandoned) {
    cloud.script("GET", "/rest/v1/dives", cloud.silent());
    auth::CloudConfig config = cloud.config();
    // The one-second stall limit keeps the abandoned request short.
    config.stall_limit = std::chrono::seconds(1);
    EXPECT_EQ(existing_dive_starts(config, "t").message(),
              "could not read logbook for duplicate check");
}

TEST_F(LogbookTest, LogbookStartsIsEmptyWhenSignedOutOrRefused) {
    cloud.set_logbook(rows(3));
    // With no stored session, logbook_starts sends nothing and answers an empty set.
    EXPECT_TRUE(logbook_starts(cloud.config(), store).empty());
    EXPECT_TRUE(cloud.requests().empty());

    sign_in_store();
    EXPECT_EQ(logbook_starts(cloud.config(), store).size(), 3u);

    // A 500 reply also yields an empty set, because logbook_starts reports no error.
    cloud.script("GET", "/rest/v1/dives", [](const Recorded&) { return Reply{500, "", "", {}}; });
    EXPECT_TRUE(logbook_starts(cloud.config(), store).empty());
}

TEST_F(LogbookTest, TouchPlatformPostsThePlatformAndIgnoresTheOutcome) {
    const std::string access = token();
    // The three calls hit the built-in route, then a scripted 500, then an unreachable host.
    // touch_platform returns nothing to check, so only the two requests that arrived are counted.
    touch_platform(cloud.config(), access);
    cloud.script("POST", "/rest/v1/rpc/touch_platform", [](const Recorded&) {
        return Reply{500, "oops", "text/plain", {}};
    });
    touch_platform(cloud.config(), access);
    auth::CloudConfig unreachable = cloud.config();
    unreachable.cloud_base_url = "http://127.0.0.1:1";
    touch_platform(unreachable, access);

    const auto touches = cloud.requests("/rest/v1/rpc/touch_platform");
    ASSERT_EQ(touches.size(), 2u);
    EXPECT_EQ(touches[0].method, "POST");
    EXPECT_EQ(touches[0].header("apikey"), FakeCloud::kAnonKey);
    EXPECT_EQ(touches[0].header("Authorization"), "Bearer " + access);
    EXPECT_EQ(touches[0].body, std::string(R"({"p_platform":")") + settings::kOsName + "\"}");
}

TEST_F(LogbookTest, SuuntoStatusIsPassedOnOrDefaults) {
    // This is the answer whenever no usable status reply is available.
    const std::string fallback = R"({"available":false,"connected":false})";
    EXPECT_EQ(fetch_suunto_status(cloud.config(), store).dump(), fallback);
    EXPECT_TRUE(cloud.requests().empty()) << "signed out: no request";

    sign_in_store();
    const struct {
        Reply reply;
        std::string answer;
    } cases[] = {
        {Reply{
             200, R"({"connected":true,"available":true,"since":"2024"})", "application/json", {}},
         R"({"connected":true,"available":true,"since":"2024"})"},
        {Reply{200, "true", "application/json", {}}, "true"},
        {Reply{200, "[1,2]", "application/json", {}}, "[1,2]"},
        {Reply{200, "<html>", "text/html", {}}, fallback},
        {Reply{401, R"({"connected":true})", "application/json", {}}, fallback},
    };
    // Any JSON body of a 2xx reply is passed on as is, even a bare value or an array. A non-JSON
    // body or a non-2xx status gives the fallback, even when the body is valid JSON.
    for (const auto& c : cases) {
        cloud.script("GET", "/oauth/suunto/status", [&](const Recorded&) { return c.reply; });
        EXPECT_EQ(fetch_suunto_status(cloud.config(), store).dump(), c.answer);
    }
    const Recorded last = cloud.requests("/oauth/suunto/status").back();
    EXPECT_EQ(last.header("apikey"), "") << "the backend gets no apikey";
    EXPECT_EQ(last.header("Authorization"), "Bearer " + auth::stored_session(store)->access_token);
}

// The wait is bounded at 7.5 to 18 s. That is not the 2 s stall limit of config(), so this fetch
// is timed separately.
TEST_F(LogbookTest, SilentStatusBackendGivesTheDefaultAfterEightSeconds) {
    sign_in_store();
    cloud.script("GET", "/oauth/suunto/status", cloud.silent());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch_suunto_status(cloud.config(), store).dump(),
              R"({"available":false,"connected":false})");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(7500));
    EXPECT_LT(waited, std::chrono::seconds(18));
}

}  // namespace
}  // namespace qvl::upload

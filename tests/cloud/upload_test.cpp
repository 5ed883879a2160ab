/*
 * Tests the one-pass chunk body writer, the tallying of backend replies, the summary JSON and the
 * chunked upload loop. Body tests check key order, how absent and non-finite values are written,
 * and that chunk_body equals tree_body byte for byte over awkward numbers and strings. Upload
 * tests run upload_dives through a FakeCloud fixture that records progress calls. They then
 * inspect the recorded requests for chunking, session id handover, stopping after a failure, and
 * the stall and answer time limits.
 */
#include "upload/upload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "fake_cloud.h"
#include "tree_body.h"

namespace qvl::upload {
namespace {

using fake::FakeCloud;
using fake::Recorded;
using fake::Reply;
using nlohmann::json;
using nlohmann::ordered_json;

// Dives are 7200 s apart by number, so dive 1 starts at 1714566030. Sample i is i seconds later at
// 1000*i mm, with 21.5 degrees and 60 beats.
DiveRecord dive(uint64_t number, int32_t offset = 3600, size_t samples = 2) {
    DiveRecord record;
    record.number = number;
    record.start_ts = 1714558830 + static_cast<int64_t>(number) * 7200;
    record.utc_offset_s = offset;
    record.duration_s = 60;
    record.max_depth_m = 12.5;
    for (size_t i = 0; i < samples; ++i) {
        record.samples.push_back(
            {record.start_ts + static_cast<int64_t>(i), 1000 * static_cast<int32_t>(i), 21.5, 60});
    }
    return record;
}

// Dives are numbered 1 to count, each with the default offset 3600 and two samples.
std::vector<DiveRecord> dives(size_t count) {
    std::vector<DiveRecord> all;
    for (size_t i = 1; i <= count; ++i) all.push_back(dive(i));
    return all;
}

// Key names in iteration order; for a parsed ordered_json that is the order they appear in the
// text, which the key-order checks rely on.
std::vector<std::string> keys(const ordered_json& object) {
    std::vector<std::string> names;
    for (const auto& item : object.items()) names.push_back(item.key());
    return names;
}

TEST(ChunkBody, KeysValuesAndOrder) {
    DiveRecord first = dive(1, 7200);
    first.discipline = "CWT";
    // Samples cover NaN and infinite temperatures, absent values, a negative depth and a zero
    // heart rate; the expected dump shows both non-finite temperatures as null while 0 stays 0.
    first.samples = {{100, 1500, std::numeric_limits<double>::quiet_NaN(), std::nullopt},
                     {101, -20, std::nullopt, 72},
                     {102, 3000, 18.25, std::nullopt},
                     {103, 3100, std::numeric_limits<double>::infinity(), 0}};
    // The second dive has no discipline and no samples, so its object lacks that key and carries
    // an empty points array.
    DiveRecord second = dive(2, -18000, 0);
    const std::vector<DiveRecord> chunk = {first, second};
    // min_depth_m is set and min_duration_s is NaN, which is written as null rather than left out;
    // the location keeps its surrounding spaces.
    UploadOptions options{12.0, std::numeric_limits<double>::quiet_NaN(), " Blue Hole "};

    const ordered_json body = ordered_json::parse(chunk_body(chunk, options, "s-1"));
    EXPECT_EQ(keys(body), (std::vector<std::string>{"dives", "min_depth_m", "min_duration_s",
                                                    "provider", "session_id", "utc_offset_s"}));
    EXPECT_EQ(body["min_depth_m"], 12.0);
    EXPECT_TRUE(body["min_duration_s"].is_null());
    EXPECT_EQ(body["provider"], "connector");
    EXPECT_EQ(body["session_id"], "s-1");
    EXPECT_EQ(body["utc_offset_s"], 7200) << "the chunk's first dive";

    const ordered_json& d1 = body["dives"][0];
    EXPECT_EQ(keys(d1),
              (std::vector<std::string>{"discipline", "location", "points", "utc_offset_s"}));
    EXPECT_EQ(d1["discipline"], "CWT");
    EXPECT_EQ(d1["location"], " Blue Hole ");
    EXPECT_EQ(d1["points"].dump(),
              "[[100,1500,null,null],[101,-20,null,72],[102,3000,18.25,null],"
              "[103,3100,null,0]]");
    EXPECT_EQ(d1["utc_offset_s"], 7200);
    const ordered_json& d2 = body["dives"][1];
    EXPECT_EQ(keys(d2), (std::vector<std::string>{"location", "points", "utc_offset_s"}));
    EXPECT_EQ(d2["utc_offset_s"], -18000);
    EXPECT_EQ(d2["points"], ordered_json::array());
}

// With no options and no session, only dives, provider and utc_offset_s appear; the single sample
// has index 0, so depth 0 at 1714558830 + 7200 = 1714566030.
TEST(ChunkBody, LeavesOutAbsentOptions) {
    const std::vector<DiveRecord> chunk = {dive(1, 0, 1)};
    EXPECT_EQ(chunk_body(chunk, {}, std::nullopt),
              R"({"dives":[{"points":[[1714566030,0,21.5,60]],"utc_offset_s":0}],)"
              R"("provider":"connector","utc_offset_s":0})");
}

TEST(ChunkBody, SameBytesAsTheWholeTreeDumped) {
    using limits = std::numeric_limits<double>;
    // Covers signed zero, fractions needing many digits, powers of ten of both signs, the smallest
    // subnormal and smallest normal, the largest double, and non-finite values, so the writer's
    // number formatting must match the library's.
    const std::vector<double> numbers = {0.0,
                                         -0.0,
                                         0.1,
                                         1.0 / 3.0,
                                         18.299999237060547,
                                         -2.5,
                                         1e15,
                                         1e16,
                                         123456789.125,
                                         1e-4,
                                         1e-5,
                                         5e-324,
                                         limits::max(),
                                         1e300,
                                         -1e-300,
                                         limits::min(),
                                         limits::infinity(),
                                         limits::quiet_NaN()};
    // JSON escapes, control characters, multi-byte UTF-8, invalid UTF-8, and a NUL kept inside by
    // giving the length 12 explicitly.
    const std::vector<std::string> texts = {"",
                                            "Blue Hole",
                                            "quote \" backslash \\ slash /",
                                            "tab\tnew line\ncontrol \x01\x1f del \x7f",
                                            "tiefe 12,5 m — ünï 🐙",
                                            "broken \xff\xfe utf-8 \xc3",
                                            std::string("nul \0 inside", 12)};

    std::vector<DiveRecord> chunk;
    for (size_t i = 0; i < texts.size(); ++i) {
        // Offsets run i*1800 - 43200, so the first dive gets -43200 and the seventh -32400.
        DiveRecord d = dive(i + 1, static_cast<int32_t>(i) * 1800 - 43200, 0);
        // Only even-indexed dives carry a discipline, so objects both with and without that key
        // are compared.
        if (i % 2 == 0) d.discipline = texts[i];
        for (size_t j = 0; j < numbers.size(); ++j) {
            // The first two samples use the extreme int64 times and the third the lowest int32
            // depth; the rest count up from the dive's start.
            const int64_t time = j == 0 ? std::numeric_limits<int64_t>::min()
                                        : (j == 1 ? std::numeric_limits<int64_t>::max()
                                                  : d.start_ts + static_cast<int64_t>(j));
            const int32_t depth =
                j == 2 ? std::numeric_limits<int32_t>::min() : static_cast<int32_t>(j * 997) - 50;
            std::optional<double> temperature;
            // Temperature is absent when i+j is a multiple of 3; otherwise it cycles through
            // numbers shifted by the dive index. For example, i=1, j=3 gives 4, so numbers[4] is
            // used, while heart rate is absent there because 4 is a multiple of 4.
            if ((i + j) % 3 != 0) temperature = numbers[(i + j) % numbers.size()];
            std::optional<int32_t> heart_rate;
            if ((i + j) % 4 != 0) heart_rate = static_cast<int32_t>(j) - 1;
            d.samples.push_back({time, depth, temperature, heart_rate});
        }
        chunk.push_back(std::move(d));
    }
    chunk.push_back(dive(99, 0, 0));  // a dive without samples

    // Each pass varies which options and session are present, taking option values from both ends
    // of numbers and the session from the end of texts, so non-finite option values and odd
    // session strings are written too.
    for (size_t i = 0; i < texts.size(); ++i) {
        UploadOptions options;
        if (i % 2 == 1) options.location = texts[i];
        if (i % 3 != 2) options.min_depth_m = numbers[i];
        if (i % 3 != 1) options.min_duration_s = numbers[numbers.size() - 1 - i];
        std::optional<std::string> session;
        if (i % 2 == 0) session = texts[texts.size() - 1 - i];
        SCOPED_TRACE(i);
        EXPECT_EQ(chunk_body(chunk, options, session), tree_body(chunk, options, session));
    }
    // An empty chunk must also match: an empty dives array and utc_offset_s 0.
    EXPECT_EQ(chunk_body({}, {}, std::nullopt), tree_body({}, {}, std::nullopt));
}

TEST(Tally, CountsEachResult) {
    const struct {
        const char* reply;
        size_t chunk;
        UploadSummary expected;
    } cases[] = {
        {R"({"results":["imported","duplicate",{"status":"filtered"},{"status":5},7]})",
         5,
         {1, 1, 1, 2, std::nullopt}},
        {R"({"results":["Imported","",null,{"state":"imported"}]})", 4, {0, 0, 0, 4, std::nullopt}},
        {R"({"results":[]})", 25, {}},
        {R"({"ok":true})", 25, {25, 0, 0, 0, std::nullopt}},
        {R"({"results":"imported"})", 3, {3, 0, 0, 0, std::nullopt}},
        {R"([1,2])", 2, {2, 0, 0, 0, std::nullopt}},
    };
    for (const auto& c : cases) {
        UploadSummary summary;
        tally_reply(json::parse(c.reply), c.chunk, summary);
        EXPECT_EQ(summary, c.expected) << c.reply;
    }
}

TEST(Summary, JsonKeysInOrder) {
    EXPECT_EQ(summary_json({3, 2, 1, 0, "abc"}).dump(),
              R"({"imported":3,"duplicates":2,"filtered":1,"errors":0,"session_id":"abc"})");
    EXPECT_EQ(summary_json({}).dump(),
              R"({"imported":0,"duplicates":0,"filtered":0,"errors":0,"session_id":null})");
}

// Runs upload_dives against this fixture's FakeCloud with the token from its token reply,
// recording each progress call as a (sent, total) pair.
class UploadTest : public ::testing::Test {
protected:
    Result<UploadSummary> upload(const std::vector<DiveRecord>& all,
                                 const UploadOptions& options = {}) {
        return upload_dives(
            cloud.config(), token, all, options,
            [this](uint64_t sent, uint64_t total) { progress.emplace_back(sent, total); });
    }

    FakeCloud cloud;
    // Members initialise in declaration order, so cloud exists before its token reply is read
    // here.
    std::string token = cloud.token_reply()["access_token"].get<std::string>();
    std::vector<std::pair<uint64_t, uint64_t>> progress;
};

TEST_F(UploadTest, SendsChunksOfTwentyFiveWithProgress) {
    // 26 dives split into 25 + 1, and progress is cumulative after each chunk. The first chunk
    // goes out without session_id, and the id from its reply is sent with the second.
    const Result<UploadSummary> summary = upload(dives(26));
    ASSERT_TRUE(summary.ok()) << summary.message();
    EXPECT_EQ(*summary, (UploadSummary{26, 0, 0, 0, "upload-1"}));
    EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{25, 26}, {26, 26}}));

    const auto chunks = cloud.requests("/sessions/upload-samples");
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].json()["dives"].size(), 25u);
    EXPECT_EQ(chunks[1].json()["dives"].size(), 1u);
    EXPECT_FALSE(chunks[0].json().contains("session_id"));
    EXPECT_EQ(chunks[1].json()["session_id"], "upload-1");
    EXPECT_EQ(chunks[0].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(chunks[0].header("Content-Type"), "application/json");
    EXPECT_EQ(chunks[0].header("apikey"), "");
    // The second request's body is byte for byte what chunk_body writes for that dive and session.
    EXPECT_EQ(chunks[1].body, chunk_body(std::vector<DiveRecord>{dive(26)}, {}, "upload-1"));
}

TEST_F(UploadTest, SessionIdComesFromTheFirstReplyThatHasOne) {
    int chunk = 0;
    // A null session id in the first reply is not taken. The second reply's id-2 is sent with
    // chunk three, and the third reply's id does not replace it. 60 dives make chunks of 25, 25
    // and 10.
    cloud.script("POST", "/sessions/upload-samples", [&](const Recorded&) {
        ++chunk;
        if (chunk == 1) return Reply::json({{"session_id", nullptr}});
        return Reply::json({{"session_id", "id-" + std::to_string(chunk)}});
    });
    const Result<UploadSummary> summary = upload(dives(60));
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary->session_id, "id-2");
    EXPECT_EQ(summary->imported, 60u);
    const auto chunks = cloud.requests("/sessions/upload-samples");
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_FALSE(chunks[0].json().contains("session_id"));
    EXPECT_FALSE(chunks[1].json().contains("session_id"));
    EXPECT_EQ(chunks[2].json()["session_id"], "id-2");
}

// An empty list sends no request, reports no progress and returns an all-zero summary.
TEST_F(UploadTest, NoDivesNoRequestNoEvent) {
    const Result<UploadSummary> summary = upload({});
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(*summary, UploadSummary{});
    EXPECT_TRUE(progress.empty());
    EXPECT_TRUE(cloud.requests("/sessions/upload-samples").empty());
}

TEST_F(UploadTest, AFailureEndsTheBatch) {
    const struct {
        Reply reply;
        std::string message;
    } cases[] = {
        {Reply{422, "bad", "text/plain", {}}, "backend rejected upload (HTTP 422): bad"},
        {Reply{500, "\xFF\xFE", "application/octet-stream", {}},
         "backend rejected upload (HTTP 500): "},
        {Reply{200, "<html>", "text/html", {}}, "backend returned non-JSON"},
    };
    for (const auto& c : cases) {
        // A fresh FakeCloud per case, so recorded requests and scripts do not carry over between
        // cases.
        FakeCloud fresh;
        int chunk = 0;
        // The first chunk succeeds and the second gets the failing reply, so only one progress
        // call is made and the third chunk of the 60 dives is never sent.
        fresh.script("POST", "/sessions/upload-samples", [&](const Recorded&) {
            return ++chunk == 1 ? Reply::json({{"results", {"imported"}}}) : c.reply;
        });
        progress.clear();
        const Result<UploadSummary> summary = upload_dives(
            fresh.config(), "t", dives(60), {},
            [this](uint64_t sent, uint64_t total) { progress.emplace_back(sent, total); });
        EXPECT_EQ(summary.message(), c.message);
        EXPECT_EQ(fresh.requests("/sessions/upload-samples").size(), 2u) << "the third is not sent";
        EXPECT_EQ(progress.size(), 1u);
    }
}

TEST_F(UploadTest, NoReplyIsAnUploadFailure) {
    auth::CloudConfig config = cloud.config();
    // Nothing is expected to answer on loopback port 1, so no reply comes and the message must
    // start with the upload failure prefix.
    config.backend_base_url = "http://127.0.0.1:1";
    const Result<UploadSummary> summary = upload_dives(config, token, dives(1), {}, nullptr);
    EXPECT_EQ(summary.message().rfind("upload failed: ", 0), 0u) << summary.message();
}

// The backend receives a chunk whole and works on it longer than the
// no-progress limit: the upload waits for its answer.
TEST_F(UploadTest, BackendWorkingOnAWholeChunkIsWaitedFor) {
    cloud.script("POST", "/sessions/upload-samples", [](const Recorded&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return Reply::json({{"results", {"imported", "imported"}}});
    });
    auth::CloudConfig config = cloud.config();
    // The 2.5 s delay exceeds the 1 s stall limit but not the 10 s answer limit, and the upload
    // still succeeds.
    config.stall_limit = std::chrono::seconds(1);
    config.answer_limit = std::chrono::seconds(10);
    const Result<UploadSummary> summary = upload_dives(config, token, dives(2), {}, nullptr);
    ASSERT_TRUE(summary.ok()) << summary.message();
    EXPECT_EQ(summary->imported, 2u);
}

TEST_F(UploadTest, SilentBackendIsAbandoned) {
    // The fake never answers; with a 1 s stall limit the upload gives up with an upload failure
    // instead of waiting on.
    cloud.script("POST", "/sessions/upload-samples", cloud.silent());
    auth::CloudConfig config = cloud.config();
    config.stall_limit = std::chrono::seconds(1);
    const Result<UploadSummary> summary = upload_dives(config, token, dives(2), {}, nullptr);
    EXPECT_EQ(summary.message().rfind("upload failed: ", 0), 0u) << summary.message();
}

}  // namespace
}  // namespace qvl::upload

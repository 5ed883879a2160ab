// upload_selected: which cached dives go, in which order, with which options,
// and when the pending bookmark is saved.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "auth/session.h"
#include "commands/command_host.h"
#include "fingerprints/fingerprints.h"
#include "log/log.h"

namespace qvl::test {
namespace {

using nlohmann::json;

// This line is logged exactly when the bookmark is saved; the bookmark test checks it alongside
// fingerprints::get.
constexpr const char* kCompleteLine = "import complete — the watch will skip these next time";
// Only the prefix of the held-back line. The bookmark test appends the uncovered count and the
// rest of the sentence.
constexpr const char* kHeldBack = "bookmark NOT saved — ";
// Stored in the pending bookmark by cache_dives. After a successful save, fingerprints::get must
// return exactly these bytes.
const fingerprints::Bytes kFingerprint = {0xde, 0xad, 0xbe, 0xef};

class UploadCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // The ring is cleared so that logged() sees only this test's lines. Signing in first lets
        // uploads pass the auth check; SignedOutSendsNothing undoes it.
        log::testing::reset_ring();
        host.sign_in_directly();
    }

    // A cache of dives numbered 1 to `count`; dive n has the UTC offset n minutes,
    // so the upload body shows which dive is which.
    void cache_dives(int count, bool with_bookmark) {
        std::vector<DiveRecord> dives;
        for (int n = 1; n <= count; ++n) {
            DiveRecord dive;
            dive.number = static_cast<uint64_t>(n);
            // Each dive starts one day (86400 s) after the previous one.
            dive.start_ts = 1714557600 + n * 86400;
            dive.utc_offset_s = n * 60;
            dive.duration_s = 600;
            dive.max_depth_m = 12.0;
            dive.samples = {{dive.start_ts, 1000, {}, {}}, {dive.start_ts + 60, 12000, {}, {}}};
            dives.push_back(dive);
        }
        // The cache is replaced and any bookmark is cleared, so that looped cases start without
        // state left by earlier ones.
        host.state().dive_cache->value = dives;
        host.state().pending_bookmark->value.reset();
        if (with_bookmark) {
            // Key "dcserial:7" is the one every test reads back through fingerprints::get.
            host.state().pending_bookmark->value =
                shell::PendingBookmark{"dcserial:7", kFingerprint};
        }
    }

    // The UTC offsets of the dives sent, chunk after chunk.
    std::vector<int> sent_offsets() {
        std::vector<int> offsets;
        // Requests are read in the order they were sent and their dives are flattened, so an
        // upload split into several chunks yields one list.
        for (const auto& request : host.cloud_server.requests("/sessions/upload-samples")) {
            const auto body = request.json();
            for (const auto& dive : body["dives"]) offsets.push_back(dive["utc_offset_s"]);
        }
        return offsets;
    }

    testing::TempHome home;
    CommandHost host;
};

TEST_F(UploadCommand, SendsTheChosenDivesInCacheOrderAndAnswersTheSummary) {
    cache_dives(3, false);
    // Duplicate 2 and uncached 9 are dropped. Dives go in cache order, 1 then 2, giving offsets
    // {60, 120} and imported 2. Dive 3 is only marked as accounted for, so it is not sent.
    const Answered summary =
        call(host, "upload_selected", {{"numbers", {2, 1, 2, 9}}, {"accounted", {3}}});
    ASSERT_TRUE(summary.ok) << summary.error;
    EXPECT_EQ(summary.dump(),
              R"({"imported":2,"duplicates":0,"filtered":0,"errors":0,"session_id":"upload-1"})");
    EXPECT_EQ(sent_offsets(), (std::vector<int>{60, 120}));
    const std::vector<Event> progress = host.events("upload-progress");
    ASSERT_EQ(progress.size(), 1u);
    // A single progress event for the one upload request, with payload [2,2].
    EXPECT_EQ(progress[0].payload.dump(), "[2,2]");
}

TEST_F(UploadCommand, NothingSelected) {
    // An empty list and numbers absent from a three-dive cache both get the same refusal.
    for (const json& numbers : {json::array(), json{7, 8}}) {
        cache_dives(3, true);
        EXPECT_EQ(call(host, "upload_selected", {{"numbers", numbers}}).error, "no dives selected");
    }
    // An empty cache is refused even when the number asked for is plausible.
    host.state().dive_cache->value.clear();
    EXPECT_EQ(call(host, "upload_selected", {{"numbers", {1}}}).error, "no dives selected");
    // Refused calls make no upload request and log no held-back line.
    EXPECT_TRUE(host.cloud_server.requests("/sessions/upload-samples").empty());
    EXPECT_FALSE(logged(kHeldBack));
}

TEST_F(UploadCommand, TheBookmarkIsSavedOnlyWhenEveryCachedDiveIsCovered) {
    struct Case {
        int cached;
        bool pending;
        json args;
        const char* held_back;  // the count in the held-back line, or none
        bool saved;
    };
    // 5 cached, 1–2 sent, 3–4 accounted: dive 5 is uncovered, giving "1" and no save. 3 cached, 1
    // sent, 2–3 accounted: all covered, so saved. A missing or null "accounted" leaves 2
    // uncovered. Without a pending bookmark there is nothing to save, but uncovered dives are
    // still reported.
    const std::vector<Case> cases = {
        {5, true, {{"numbers", {1, 2}}, {"accounted", {3, 4}}}, "1", false},
        {3, true, {{"numbers", {1}}, {"accounted", {2, 3}}}, nullptr, true},
        {3, true, {{"numbers", {1}}}, "2", false},
        {3, true, {{"numbers", {1}}, {"accounted", nullptr}}, "2", false},
        {3, false, {{"numbers", {1, 2, 3}}}, nullptr, false},  // after a Garmin read
        {3, false, {{"numbers", {1}}}, "2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        log::testing::reset_ring();
        // Each case clears the stored fingerprint, so a save in an earlier case cannot make
        // `saved` true later.
        fingerprints::clear("dcserial:7");
        cache_dives(c.cached, c.pending);
        // The call succeeds in every case, whether or not the bookmark is saved.
        ASSERT_TRUE(call(host, "upload_selected", c.args).ok);
        EXPECT_EQ(logged(kHeldBack), c.held_back != nullptr);
        if (c.held_back) {
            EXPECT_TRUE(logged(std::string(kHeldBack) + c.held_back +
                               " dive(s) neither imported nor accounted for; the next connect will "
                               "re-read the watch so they can be offered again"));
        }
        EXPECT_EQ(fingerprints::get("dcserial:7").has_value(), c.saved);
        EXPECT_EQ(logged(kCompleteLine), c.saved);
        // The bookmark stays pending either way.
        EXPECT_EQ(host.state().pending_bookmark->value.has_value(), c.pending);
    }
}

TEST_F(UploadCommand, SignedOutSendsNothing) {
    cache_dives(2, true);
    // After signing out, the refusal carries the "AUTH:" prefix. No request is sent and no
    // fingerprint is stored.
    auth::sign_out(host.memory);
    const Answered answered = call(host, "upload_selected", {{"numbers", {1, 2}}});
    EXPECT_EQ(answered.error, "AUTH:sign in to continue");
    EXPECT_TRUE(host.cloud_server.requests("/sessions/upload-samples").empty());
    EXPECT_FALSE(fingerprints::get("dcserial:7").has_value());
}

TEST_F(UploadCommand, LocationAndRules) {
    struct Case {
        json args;
        json location;  // the first dive's location as sent; null when left out
        std::string rules;
    };
    const std::vector<Case> cases = {
        {{{"location", " \t\u00a0"}}, nullptr, "{}"},
        {{{"location", ""}}, nullptr, "{}"},
        {{{"location", nullptr}}, nullptr, "{}"},
        {{{"location", "  Blue Hole "}}, "  Blue Hole ", "{}"},
        {{{"minDepthM", 5}, {"minDurationS", 30.5}},
         nullptr,
         R"({"min_depth_m":5.0,"min_duration_s":30.5})"},
    };
    cache_dives(1, false);
    for (const Case& c : cases) {
        json args = c.args;
        args["numbers"] = {1};
        // Requests accumulate across the loop, so each call is checked to add exactly one.
        const size_t before = host.cloud_server.requests("/sessions/upload-samples").size();
        ASSERT_TRUE(call(host, "upload_selected", args).ok) << args.dump();
        const auto requests = host.cloud_server.requests("/sessions/upload-samples");
        ASSERT_EQ(requests.size(), before + 1);
        const auto body = requests.back().json();
        const auto& dive = body["dives"][0];
        EXPECT_EQ(dive.contains("location") ? json(dive["location"]) : json(nullptr), c.location)
            << args.dump();
        json rules = json::object();
        // Only these two top-level keys are copied, so other body fields do not affect the
        // comparison.
        for (const char* key : {"min_depth_m", "min_duration_s"}) {
            if (body.contains(key)) rules[key] = body[key];
        }
        EXPECT_EQ(rules.dump(), c.rules) << args.dump();
    }
}

TEST_F(UploadCommand, AFailedUploadLeavesTheBookmarkPendingForTheNextTry) {
    cache_dives(3, true);
    std::atomic<int> attempts{0};
    host.cloud_server.script("POST", "/sessions/upload-samples", [&](const fake::Recorded&) {
        // The first POST fails with 500 and later ones succeed with three results.
        if (attempts++ == 0) return fake::Reply::json({{"error", "database down"}}, 500);
        return fake::Reply::json({{"results", {"imported", "duplicate", "imported"}}});
    });
    const Answered failed = call(host, "upload_selected", {{"numbers", {1, 2, 3}}});
    EXPECT_FALSE(failed.ok);
    // A server failure must not be reported as a sign-in problem.
    EXPECT_FALSE(failed.error.starts_with("AUTH:")) << failed.error;
    EXPECT_FALSE(fingerprints::get("dcserial:7").has_value());
    EXPECT_FALSE(logged(kCompleteLine));

    const Answered retried = call(host, "upload_selected", {{"numbers", {1, 2, 3}}});
    ASSERT_TRUE(retried.ok) << retried.error;
    // Results imported, duplicate, imported give imported 2 and duplicates 1. The scripted reply
    // has no session id, so it is null. The bookmark stayed pending after the failure, so the
    // retry saves kFingerprint.
    EXPECT_EQ(retried.dump(),
              R"({"imported":2,"duplicates":1,"filtered":0,"errors":0,"session_id":null})");
    EXPECT_EQ(fingerprints::get("dcserial:7"), kFingerprint);
    EXPECT_TRUE(logged(kCompleteLine));
}

}  // namespace
}  // namespace qvl::test

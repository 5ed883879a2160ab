// download_dives on the dive-computer road (the simulated dive computer on a
// pseudo-terminal), cached_dives and commit_bookmark, and how overlapping
// downloads share the dive cache.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_host.h"
#include "commands/dive_cache.h"
#include "engine/sim_fixture.h"
#include "fingerprints/fingerprints.h"

namespace qvl::test {
namespace {

using nlohmann::json;

// The serial matches the simulated device, so its bookmark key is "dcserial:4711".
constexpr unsigned kSerial = 4711;
// The exact text of the download-note event. A read that stops at dives already in the logbook
// sends it once.
constexpr const char* kNote =
    "Stopped at dives already in your logbook — anything older is already imported. Use "
    "“Re-read the whole watch” if older dives are missing.";
// The log line written when commit_bookmark saves the pending bookmark.
constexpr const char* kCommitLine =
    "nothing new to import — bookmark saved, the watch will skip these dives next time";

// `count` dives on consecutive days of May 2024, oldest first.
std::shared_ptr<dcsim::Device> device_with(int count) {
    // Every device built here reports serial kSerial, so all tests share one bookmark key.
    dcsim::Script script;
    script.serial = kSerial;
    for (int day = 1; day <= count; ++day) script.dives.push_back(simple_dive(day));
    return std::make_shared<dcsim::Device>(script);
}

// The day is appended to "2024-05-0", so this holds only for days 1 to 9. For example, day 3 gives
// "2024-05-03T10:00:00+00:00".
std::string iso_start(int day) {
    return "2024-05-0" + std::to_string(day) + "T10:00:00+00:00";
}

class DownloadCommand : public ::testing::Test {
protected:
    // Clearing the ring means logged() sees only this test's lines.
    void SetUp() override { log::testing::reset_ring(); }

    // The pseudo-terminal lives only for the one call. Each download therefore gets a fresh path.
    Answered download(const std::shared_ptr<dcsim::Device>& device, json extra = json::object()) {
        dcsim::PtyDevice pty(device);
        json args = {{"deviceId", "serial:" + pty.path()},
                     {"vendor", "Simulated"},
                     {"product", "Serial One"}};
        // update() adds the extra keys, or overwrites keys already present, for example {"all",
        // true}.
        args.update(extra);
        return call(host, "download_dives", args);
    }

    // Puts days of May 2024 into the signed-in user's logbook.
    void logbook_holds(std::initializer_list<int> days) {
        json rows = json::array();
        for (int day : days) rows.push_back({{"started_at", iso_start(day)}});
        // The fake cloud serves these rows as the logbook that marks dives as existing.
        host.cloud_server.set_logbook(rows);
    }

    // Reads the dive numbers held in the host's dive cache.
    std::vector<uint64_t> cached() { return commands::cached_numbers(host.state()); }
    std::optional<shell::PendingBookmark> pending() {
        return commands::pending_bookmark(host.state());
    }

    // home is declared before host, so the host runs entirely inside the temporary home.
    testing::TempHome home;
    CommandHost host;
};

// The device yields its newest dive first and numbers follow download order. Dive 3 is therefore
// number 1, and dive 1 is the last row.
TEST_F(DownloadCommand, ReadsTheDevicePutsItsDivesInTheCacheAndProposesItsBookmark) {
    const Answered rows = download(device_with(3));
    ASSERT_TRUE(rows.ok) << rows.error;
    ASSERT_EQ(rows.value.size(), 3u);
    // Newest first, numbered in download order; signed out, nothing is existing.
    EXPECT_EQ(rows.value[0].dump(),
              R"({"number":1,"start_ts":)" + std::to_string(start_of(simple_dive(3))) +
                  R"(,"utc_offset_s":0,"duration_s":600,"max_depth_m":12.5,"samples":2,)"
                  R"("discipline":null,"existing":false})");
    EXPECT_EQ(rows.value[2]["start_ts"], start_of(simple_dive(1)));

    EXPECT_EQ(cached(), (std::vector<uint64_t>{1, 2, 3}));
    const auto bookmark = pending();
    ASSERT_TRUE(bookmark.has_value());
    // The key comes from the serial the device reports, not from the pseudo-terminal path.
    EXPECT_EQ(bookmark->key, "dcserial:4711");
    // The proposed bookmark is the newest dive's fingerprint, where the next read should stop.
    EXPECT_EQ(bookmark->fingerprint, dcsim::fingerprint_of(simple_dive(3)));

    const std::vector<Event> progress = host.events("import-progress");
    ASSERT_FALSE(progress.empty());
    // The first progress event comes before any data, with every counter at zero.
    EXPECT_EQ(progress.front().payload.dump(),
              R"({"phase":"connecting","current":0,"maximum":0,"dives":0})");
    EXPECT_EQ(progress.back().payload["phase"], "parsing");
    EXPECT_TRUE(host.events("download-note").empty());
    // Nothing is saved until the page commits or uploads.
    EXPECT_TRUE(fingerprints::load().empty());
}

// A stored bookmark at dive 3 stops a five-dive read there. Only dives 5 and 4 come back.
TEST_F(DownloadCommand, StoredBookmarksDecideWhereTheReadStops) {
    // The serial number's bookmark, found once the device reports its serial.
    fingerprints::set("dcserial:4711", dcsim::fingerprint_of(simple_dive(3)));
    const Answered rows = download(device_with(5));
    ASSERT_TRUE(rows.ok) << rows.error;
    ASSERT_EQ(rows.value.size(), 2u);
    EXPECT_EQ(rows.value[0]["start_ts"], start_of(simple_dive(5)));
    EXPECT_EQ(rows.value[1]["start_ts"], start_of(simple_dive(4)));
}

// With all set, both bookmarks are removed, the one under the device-id key and the one under the
// serial key. All five dives are read even though the logbook already holds every one of them.
TEST_F(DownloadCommand, ReadingEverythingDeletesBothBookmarksAndNeverStopsEarly) {
    host.sign_in_directly();
    logbook_holds({1, 2, 3, 4, 5});
    dcsim::PtyDevice pty(device_with(5));
    const std::string id = "serial:" + pty.path();
    // A bookmark stored under the device-id key, so the test can show that it is deleted too.
    fingerprints::set(id, {1, 2, 3});
    fingerprints::set("dcserial:4711", dcsim::fingerprint_of(simple_dive(4)));

    const Answered rows =
        call(host, "download_dives",
             {{"deviceId", id}, {"vendor", "Simulated"}, {"product", "Serial One"}, {"all", true}});
    ASSERT_TRUE(rows.ok) << rows.error;
    ASSERT_EQ(rows.value.size(), 5u);
    // Every dive is in the logbook, yet with all set the read still runs to the end.
    for (const auto& row : rows.value) EXPECT_EQ(row["existing"], true);
    EXPECT_TRUE(host.events("download-note").empty());
    EXPECT_TRUE(fingerprints::load().empty());
}

// Dive 1 never comes back: the read ends after the third known dive.
TEST_F(DownloadCommand, StoppingAtKnownDivesSendsTheNoteOnce) {
    host.sign_in_directly();
    logbook_holds({1, 2, 3, 4});
    const Answered rows = download(device_with(6));
    ASSERT_TRUE(rows.ok) << rows.error;
    // 6 and 5 are new; 4, 3 and 2 are known and stop the read.
    ASSERT_EQ(rows.value.size(), 5u);
    std::vector<bool> existing;
    for (const auto& row : rows.value) existing.push_back(row["existing"].get<bool>());
    EXPECT_EQ(existing, (std::vector<bool>{false, false, true, true, true}));

    const std::vector<Event> notes = host.events("download-note");
    // Three known dives give one note, not one note per dive.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].payload, kNote);
}

// A failed read clears what an earlier good read left behind, so the page cannot commit stale
// rows.
TEST_F(DownloadCommand, FailedReadsLeaveCacheAndBookmarkEmpty) {
    ASSERT_TRUE(download(device_with(2)).ok);
    ASSERT_FALSE(cached().empty());
    // Neither is a Garmin id: both take the dive-computer road and fail there.
    for (const char* id : {"garmin", "Garmin:1:5", "serial:/nonexistent/tty"}) {
        const Answered answered = call(host, "download_dives", {{"deviceId", id}});
        EXPECT_FALSE(answered.ok) << id;
        // Any other error shows the Garmin id parser was not used.
        EXPECT_NE(answered.error, "bad garmin device id") << id;
        EXPECT_TRUE(cached().empty()) << id;
        EXPECT_FALSE(pending().has_value()) << id;
    }
}

// Commit needs a pending bookmark and every cached number in accounted. Order does not matter and
// extra numbers such as 9 are ignored. The pending bookmark stays after a commit.
TEST_F(DownloadCommand, CommitSavesThePendingBookmarkOnlyWhenEveryDiveIsAccounted) {
    // With nothing downloaded there is no pending bookmark, so the answer is false.
    EXPECT_EQ(call(host, "commit_bookmark", {{"accounted", {1, 2, 3}}}).value, false);
    ASSERT_TRUE(download(device_with(3)).ok);

    // Number 2 is missing from accounted, so nothing is saved and no line is logged.
    EXPECT_EQ(call(host, "commit_bookmark", {{"accounted", {1, 3}}}).value, false);
    EXPECT_TRUE(fingerprints::load().empty());
    EXPECT_FALSE(logged(kCommitLine));

    EXPECT_EQ(call(host, "commit_bookmark", {{"accounted", {3, 1, 2, 9}}}).value, true);
    EXPECT_EQ(fingerprints::get("dcserial:4711"), dcsim::fingerprint_of(simple_dive(3)));
    EXPECT_TRUE(logged(kCommitLine));
    // Still pending: a second commit writes it again.
    fingerprints::clear("dcserial:4711");
    EXPECT_EQ(call(host, "commit_bookmark", {{"accounted", {1, 2, 3}}}).value, true);
    EXPECT_TRUE(fingerprints::get("dcserial:4711").has_value());
}

// cached_dives rechecks the cached rows against the logbook as it is now. The rows newest first
// are 3, 2, 1, so the first two become existing. The cache itself is unchanged.
TEST_F(DownloadCommand, CachedDivesAreMarkedAgainstAFreshLogbook) {
    // An empty cache answers an empty array, not an error.
    EXPECT_EQ(call(host, "cached_dives").value, json::array());
    host.sign_in_directly();
    ASSERT_TRUE(download(device_with(3)).ok);
    logbook_holds({2, 3});  // as after an upload of two of them
    const Answered rows = call(host, "cached_dives");
    ASSERT_TRUE(rows.ok) << rows.error;
    ASSERT_EQ(rows.value.size(), 3u);
    EXPECT_EQ(rows.value[0]["existing"], true);
    EXPECT_EQ(rows.value[1]["existing"], true);
    EXPECT_EQ(rows.value[2]["existing"], false);
    EXPECT_EQ(cached(), (std::vector<uint64_t>{1, 2, 3}));
}

// begin_download hands out increasing ids. Only the latest id's finish_download fills the cache
// and bookmark, and it returns true. Any older id returns false and changes nothing.
TEST_F(DownloadCommand, OnlyTheLatestDownloadFillsTheCache) {
    const uint64_t first = commands::begin_download(host);
    const uint64_t second = commands::begin_download(host);
    DiveRecord dive;
    dive.number = 1;
    // The older download ends last: what it read is not cached.
    EXPECT_TRUE(
        commands::finish_download(host, second, {dive}, shell::PendingBookmark{"dcserial:2", {2}}));
    // The older download finishes after the newer one, so it is refused. The cache keeps the
    // second download's single dive.
    EXPECT_FALSE(commands::finish_download(host, first, {dive, dive},
                                           shell::PendingBookmark{"dcserial:1", {1}}));
    EXPECT_EQ(cached(), std::vector<uint64_t>{1});
    EXPECT_EQ(pending()->key, "dcserial:2");

    // A download that starts later empties both, and the earlier one cannot refill them.
    const uint64_t third = commands::begin_download(host);
    EXPECT_FALSE(commands::finish_download(host, second, {dive}, std::nullopt));
    EXPECT_TRUE(cached().empty());
    EXPECT_FALSE(pending().has_value());
    EXPECT_TRUE(commands::finish_download(host, third, {dive}, std::nullopt));
}

// A serial download is overtaken by a Garmin download that starts later and fails. The serial
// download must answer kSupersededDownload instead of rows the cache does not hold.
TEST_F(DownloadCommand, AReadOvertakenByANewerDownloadAnswersNoRows) {
    ASSERT_TRUE(download(device_with(1)).ok);
    dcsim::PtyDevice pty(device_with(3));
    std::future<Answered> older;
    {
        // The read waits for the engine while a Garmin download starts (and fails).
        std::unique_lock engine(host.state().engine_slot->mutex);
        // Reads the latest download id under the ledger's mutex, the same one begin_download uses.
        const auto started = [this] {
            std::lock_guard ledger(host.downloads.mutex);
            return host.downloads.latest;
        };
        // The id before the serial call, so the loop below can see when that call has begun its
        // download.
        const uint64_t before = started();
        // The async call registers its download, then blocks on the engine slot the test is
        // holding.
        older = std::async(std::launch::async, [&] {
            return call(host, "download_dives",
                        {{"deviceId", "serial:" + pty.path()},
                         {"vendor", "Simulated"},
                         {"product", "Serial One"}});
        });
        while (started() == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The Garmin call begins after the serial one and fails at its id. It is now the latest
        // download and has left the cache empty.
        EXPECT_EQ(call(host, "download_dives", {{"deviceId", "garmin:1"}}).error,
                  "bad garmin device id");
    }
    // Its rows would name dives the cache does not hold: the page gets an error instead.
    const Answered answered = older.get();
    EXPECT_FALSE(answered.ok);
    EXPECT_EQ(answered.error, commands::kSupersededDownload);
    EXPECT_TRUE(cached().empty());
    EXPECT_FALSE(pending().has_value());
    // The superseded read left no pending bookmark, so commit answers false and nothing is saved.
    EXPECT_EQ(call(host, "commit_bookmark", {{"accounted", {1, 2, 3}}}).value, false);
    EXPECT_TRUE(fingerprints::load().empty());
}

}  // namespace
}  // namespace qvl::test

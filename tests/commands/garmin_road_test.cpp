// download_dives for "garmin:" ids: the id rules, a watch on the scripted USB
// bus with FIT files written by the FIT SDK, progress, skipped files, sorting
// and numbering, and no bookmark afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>

#include "commands/command_host.h"
#include "commands/dive_cache.h"
#include "engine/host_zone.h"
#include "fit/fit_parser.h"
#include "garmin/ptp.h"

namespace qvl::test {
namespace {

using nlohmann::json;

// Reads the whole fixture as raw bytes; binary mode keeps the FIT data free of any line-ending
// translation.
std::vector<uint8_t> fixture(const std::string& name) {
    std::ifstream in(std::string(QVL_FIXTURES_DIR) + "/fit/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class GarminRoad : public ::testing::Test {
protected:
    // A watch at bus 1, address 5 with GARMIN/ACTIVITY holding `files`.
    testing::FakeDevice& watch_with(
        const std::vector<std::pair<std::u16string, std::string>>& files) {
        // Folder 1 sits under the root and folder 2 under folder 1, so files hang at
        // GARMIN/ACTIVITY. File handles count up from 10 in the order given: with three files, a,
        // b and c get 10, 11 and 12, which is what the silent-call entries below refer to.
        testing::FakeDevice& watch = *host.usb_bus.add(1, 5);
        watch.add_folder(1, garmin::kRootParent, u"GARMIN");
        watch.add_folder(2, 1, u"ACTIVITY");
        uint32_t handle = 10;
        for (const auto& [name, fixture_name] : files)
            watch.add_file(handle++, 2, name, fixture(fixture_name));
        return watch;
    }

    // Leaves an earlier download's dives and bookmark in place.
    void stale_cache() {
        // Leaves one default dive and a pending bookmark behind, so a test can check that
        // download_dives clears both even when it refuses the id.
        host.state().dive_cache->value = {DiveRecord{}};
        host.state().pending_bookmark->value = shell::PendingBookmark{"serial:x", {1}};
    }

    // Declared before host, so the temporary home exists before the host is built and outlives it
    // when members are destroyed in reverse order.
    testing::TempHome home;
    CommandHost host;
};

// Each id breaks one rule: a missing or empty bus or address, an address of 256, a negative
// number, an extra field, a sign with no digits, a doubled sign, hex, a leading space, or nothing
// after the prefix. Every refusal must still empty the stale cache and drop the bookmark.
TEST_F(GarminRoad, IdsThatDoNotReadAreRefusedBeforeAnythingOpens) {
    for (const char* id :
         {"garmin:1", "garmin::5", "garmin:1:", "garmin:1:256", "garmin:-1:5", "garmin:1:5:0",
          "garmin:+:5", "garmin:++1:5", "garmin:1:0x5", "garmin: 1:5", "garmin:"}) {
        stale_cache();
        EXPECT_EQ(call(host, "download_dives", {{"deviceId", id}}).error, "bad garmin device id")
            << id;
        EXPECT_TRUE(host.state().dive_cache->value.empty()) << id;
        EXPECT_FALSE(host.state().pending_bookmark->value.has_value()) << id;
    }
    // Across all eleven refusals no event of any kind was sent, so the id is checked before
    // discovery or progress starts.
    EXPECT_TRUE(host.events().empty());
}

TEST_F(GarminRoad, ReadsEveryFileSkipsOneThatFailsAndSortsTheDives) {
    testing::FakeDevice& watch = watch_with({{u"a.fit", "breath_hold_dives.fit"},
                                             {u"b.fit", "discipline_cwt.fit"},
                                             {u"c.fit", "developer_fields.fit"}});
    // Handle 11 is b.fit, the second file; making its GetObject call silent makes that file fail,
    // and the command should log it and go on with a.fit and c.fit.
    watch.silent_calls.insert({garmin::kOpGetObject, 11});
    stale_cache();

    ::testing::internal::CaptureStderr();
    // A single plus sign and a leading zero are accepted, unlike the doubled sign and hex forms
    // refused above.
    const Answered rows = call(host, "download_dives", {{"deviceId", "garmin:+1:05"}});
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rows.ok) << rows.error;
    EXPECT_NE(stderr_text.find("skipping b.fit: "), std::string::npos) << stderr_text;

    // The dives of the first and third files, stably sorted by start, numbered from 1.
    std::vector<DiveRecord> expected;
    // The expected dives are parsed from the same fixtures, using the host zone's offset at each
    // dive's start as the fallback.
    const engine::HostZone host_zone;
    const fit::FallbackOffset host_offset = [&host_zone](int64_t start_ts) {
        return host_zone.offset_at_utc(start_ts);
    };
    for (const char* name : {"breath_hold_dives.fit", "developer_fields.fit"}) {
        for (DiveRecord& dive : fit::parse_fit(fixture(name), host_offset).dives) {
            expected.push_back(std::move(dive));
        }
    }
    ASSERT_FALSE(expected.empty());
    // A stable sort keeps equal start times in file order, breath_hold_dives before
    // developer_fields, which the command's order must match.
    std::stable_sort(
        expected.begin(), expected.end(),
        [](const DiveRecord& a, const DiveRecord& b) { return a.start_ts < b.start_ts; });
    ASSERT_EQ(rows.value.size(), expected.size());
    // The files interleave in time, and each starts with a dive at the same second.
    std::vector<std::string> disciplines;
    for (const auto& row : rows.value) disciplines.push_back(row["discipline"]);
    // The two files' dives interleave once sorted by start, so the disciplines alternate instead
    // of grouping by file.
    EXPECT_EQ(disciplines, (std::vector<std::string>{"CWT-Bi", "FIM", "CWT-Bi", "FIM", "CWT-Bi"}));
    for (size_t i = 0; i < expected.size(); ++i) {
        // Numbers are the 1-based position after sorting, not the order within each file.
        EXPECT_EQ(rows.value[i]["number"], i + 1);
        EXPECT_EQ(rows.value[i]["start_ts"], expected[i].start_ts);
        EXPECT_EQ(rows.value[i]["discipline"], json(expected[i].discipline.value_or("")));
        EXPECT_EQ(rows.value[i]["existing"], false);
    }

    // The cache holds the renumbered dives; no bookmark is proposed and no note sent.
    EXPECT_EQ(commands::cached_numbers(host.state()).size(), expected.size());
    EXPECT_FALSE(host.state().pending_bookmark->value.has_value());
    EXPECT_TRUE(host.events("download-note").empty());
    // With no pending bookmark, committing one answers false.
    EXPECT_EQ(call(host, "commit_bookmark", {{"accounted", json::array()}}).value, false);

    // One "downloading" event per file, before it is fetched; keys in map order.
    std::vector<std::string> downloading;
    for (const Event& event : host.events("import-progress")) {
        if (event.payload["phase"] == "downloading") downloading.push_back(event.payload.dump());
    }
    // Only the count is used here, so a fixed offset of 0 is enough.
    const size_t first_file_dives =
        fit::parse_fit(fixture("breath_hold_dives.fit"), 0).dives.size();
    // maximum is the file count, 3. dives counts what was read before each file: 0 before the
    // first, then the first file's dives before both the second and the third, because b.fit
    // failed and added none. Keys appear alphabetically because the stored payload is a
    // map-ordered json object.
    EXPECT_EQ(downloading, (std::vector<std::string>{
                               R"({"current":1,"dives":0,"maximum":3,"phase":"downloading"})",
                               R"({"current":2,"dives":)" + std::to_string(first_file_dives) +
                                   R"(,"maximum":3,"phase":"downloading"})",
                               R"({"current":3,"dives":)" + std::to_string(first_file_dives) +
                                   R"(,"maximum":3,"phase":"downloading"})"}));
    // The listing's own phases come first, as map-ordered objects too.
    const json first = host.events("import-progress").front().payload;
    // The first event comes from the listing, before any file is read, so it reports 0 dives.
    EXPECT_EQ(first.begin().key(), "current");
    EXPECT_EQ(first["dives"], 0);
}

TEST_F(GarminRoad, DivesWithTheSameStartKeepTheOrderTheirFilesWereRead) {
    // Both files hold one dive starting at the same second.
    for (const auto& [first, second] : {std::pair{"discipline_fim.fit", "discipline_cnf.fit"},
                                        std::pair{"discipline_cnf.fit", "discipline_fim.fit"}}) {
        // Each round uses a fresh host so the previous round's bus and cache do not carry over.
        CommandHost fresh;
        testing::FakeDevice& watch = *fresh.usb_bus.add(1, 5);
        watch.add_folder(1, garmin::kRootParent, u"GARMIN");
        watch.add_folder(2, 1, u"ACTIVITY");
        // Handle 10 is read first, so whichever fixture is one.fit must come out as row 0 when the
        // start times tie.
        watch.add_file(10, 2, u"one.fit", fixture(first));
        watch.add_file(11, 2, u"two.fit", fixture(second));
        const Answered rows = call(fresh, "download_dives", {{"deviceId", "garmin:1:5"}});
        ASSERT_TRUE(rows.ok) << rows.error;
        ASSERT_EQ(rows.value.size(), 2u);
        EXPECT_EQ(rows.value[0]["start_ts"], rows.value[1]["start_ts"]);
        EXPECT_EQ(rows.value[0]["discipline"],
                  first == std::string("discipline_fim.fit") ? "FIM" : "CNF");
        EXPECT_EQ(rows.value[1]["number"], 2);
    }
}

TEST_F(GarminRoad, RowsAreMarkedAgainstTheLogbook) {
    watch_with({{u"a.fit", "breath_hold_dives.fit"}});
    // Here the fallback is a single offset, the one in force now, rather than one looked up per
    // dive.
    const std::vector<DiveRecord> dives =
        fit::parse_fit(fixture("breath_hold_dives.fit"),
                       engine::HostZone().offset_at_utc(std::time(nullptr)))
            .dives;
    ASSERT_GE(dives.size(), 2u);
    // The logbook holds the second dive of the file.
    const auto held = static_cast<std::time_t>(dives[1].start_ts);
    // "%Y-%m-%dT%H:%M:%S+00:00" makes 25 characters plus the terminator, so 32 bytes is enough.
    // For example, start_ts 0 gives "1970-01-01T00:00:00+00:00".
    char started_at[32];
    std::strftime(started_at, sizeof started_at, "%Y-%m-%dT%H:%M:%S+00:00", std::gmtime(&held));
    // Signing in lets the command fetch the logbook from the cloud server and mark rows against
    // it.
    host.sign_in_directly();
    host.cloud_server.set_logbook(json::array({{{"started_at", started_at}}}));

    const Answered rows = call(host, "download_dives", {{"deviceId", "garmin:1:5"}});
    ASSERT_TRUE(rows.ok) << rows.error;
    ASSERT_EQ(rows.value.size(), dives.size());
    int existing = 0;
    for (const auto& row : rows.value) {
        // A row is existing exactly when its start equals the logbook entry's start, dives[1].
        EXPECT_EQ(row["existing"], row["start_ts"] == dives[1].start_ts) << row.dump();
        existing += row["existing"].get<bool>() ? 1 : 0;
    }
    EXPECT_EQ(existing, 1);
}

TEST_F(GarminRoad, WatchesWithoutDives) {
    watch_with({});
    EXPECT_EQ(call(host, "download_dives", {{"deviceId", "garmin:1:5"}}).error,
              "no activities saved on this watch yet");

    // The folder holds one file, but its fetch fails. That gives an empty success, unlike the
    // empty folder above, which gives an error.
    CommandHost other;
    testing::FakeDevice& watch = *other.usb_bus.add(1, 5);
    watch.add_folder(1, garmin::kRootParent, u"GARMIN");
    watch.add_folder(2, 1, u"ACTIVITY");
    watch.add_file(10, 2, u"only.fit", fixture("discipline_cnf.fit"));
    watch.silent_calls.insert({garmin::kOpGetObject, 10});
    ::testing::internal::CaptureStderr();
    const Answered rows = call(other, "download_dives", {{"deviceId", "garmin:1:5"}});
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rows.ok) << rows.error;
    EXPECT_EQ(rows.value, json::array());

    // With nothing on the bus, the id is well formed but names no device, so the command answers
    // with the plug-in hint.
    CommandHost no_watch;
    EXPECT_EQ(call(no_watch, "download_dives", {{"deviceId", "garmin:2:9"}}).error,
              "no Garmin watch found on USB — is it plugged in and in MTP mode?");
}

}  // namespace
}  // namespace qvl::test

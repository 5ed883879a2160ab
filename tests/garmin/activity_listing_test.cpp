/*
 * Tests find_activities against a FakeDevice that serves an in-memory MTP object tree. Each test
 * adds folders and files under kRootParent, then runs the listing through a GarminWatch opened on
 * bus 1, address 5. It then checks the returned entries, the error text, the progress reports or
 * the commands the fake logged. Small FIT heads come from FitBuilder, and the last test reads
 * fixture files from disk through download_file and fit::parse_fit. Device state is set before the
 * watch is opened, because the fake answers each command from that state as the command arrives.
 */
#include "garmin/activity_listing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <tuple>

#include "fit/fit_builder.h"
#include "fit/fit_parser.h"
#include "garmin/fake_mtp.h"

namespace qvl::garmin {
namespace {

using namespace qvl::testing;

// Builds a minimal FIT file whose one data message holds a single one-byte enum field set to
// sport; the tests use 53 for files they expect kept and 1 for files they expect dropped.
std::vector<uint8_t> fit_with_sport(uint8_t sport) {
    FitBuilder fit;
    fit.define(0, 12, {{0, 1, kEnum}}).data(0, {sport});
    return fit.bytes();
}

// Builds a FIT file with one 4-byte uint32 field numbered field, filled from le(1000, 4);
// KeepsWhatMayBeADive keeps these files for both 92 and 93.
std::vector<uint8_t> fit_with_records(uint8_t field) {
    FitBuilder fit;
    fit.define(0, 20, {{field, 4, kUint32}}).data(0, le(1000, 4));
    return fit.bytes();
}

using Progress = std::tuple<uint32_t, uint32_t, std::string>;

// Gives each test a fresh fake bus with one device at bus 1, address 5, plus a log of every
// progress report.
struct Listing {
    FakeUsbBus bus;
    std::shared_ptr<FakeDevice> device = bus.add(1, 5);
    std::vector<Progress> progress;

    // Opens the watch where the device was added and returns the open error unchanged on failure;
    // otherwise it returns find_activities' result, logging each (current, maximum, phase) report.
    Result<std::vector<ActivityEntry>> run() {
        auto watch = GarminWatch::open(bus, 1, 5);
        if (!watch) return watch.error();
        return find_activities(*watch,
                               [this](uint32_t current, uint32_t maximum, std::string_view phase) {
                                   progress.emplace_back(current, maximum, std::string(phase));
                               });
    }
};

// Matching ignores case but not type or exact name: the file named garmin, the GARMIN folder
// holding only Apps, and Garmin1 all lead nowhere. Of the two activity folders under the lowercase
// garmin, only the first added (Activity) is listed.
TEST(ActivityListing, FindsTheActivityFolderInAnyCase) {
    Listing listing;
    FakeDevice& d = *listing.device;
    d.add_file(1, kRootParent, u"garmin", fit_with_sport(53));  // a file, not a folder
    d.add_folder(2, kRootParent, u"GARMIN");
    d.add_folder(3, 2, u"Apps");
    d.add_folder(4, kRootParent, u"garmin");
    d.add_folder(5, 4, u"Activity");
    d.add_folder(6, 4, u"ACTIVITY");
    d.add_folder(7, kRootParent, u"Garmin1");
    d.add_file(10, 5, u"dive.fit", fit_with_sport(53));
    d.add_file(11, 6, u"other.fit", fit_with_sport(53));

    auto entries = listing.run();
    ASSERT_TRUE(entries.ok()) << entries.message();
    // objects[7] is dive.fit, the eighth object added, so the expected size is its byte count.
    EXPECT_EQ(*entries, (std::vector<ActivityEntry>{
                            {"dive.fit", 10, static_cast<uint32_t>(d.objects[7].bytes.size())}}));

    // The session opens first, with transaction 1 and session id 1, and storages are asked for
    // next. The third command then names storage 0x00010001, 0, and kRootParent, the parameter the
    // fake's handle listing filters on.
    EXPECT_EQ(d.commands[0].code, kOpOpenSession);
    EXPECT_EQ(d.commands[0].transaction_id, 1u);
    EXPECT_EQ(d.commands[0].parameters, std::vector<uint32_t>{1});
    EXPECT_EQ(d.commands[1].code, kOpGetStorageIds);
    EXPECT_EQ(d.commands[2].parameters, (std::vector<uint32_t>{0x00010001, 0, kRootParent}));
}

// Each case changes one thing on a fresh device and expects this exact failure message;
// SCOPED_TRACE names the case in any report.
TEST(ActivityListing, Failures) {
    struct Case {
        const char* what;
        void (*setup)(FakeDevice&);
        std::string error;
    };
    // A silenced operation gets no reply, so the next read finds an empty queue and times out.
    // no_data_ops drops only the data phase, so GetStorageIds answers OK with no list.
    const std::vector<Case> cases = {
        {"no storage", [](FakeDevice& d) { d.storages.clear(); }, "the watch reported no storage"},
        {"storage ids without data", [](FakeDevice& d) { d.no_data_ops.insert(kOpGetStorageIds); },
         "the watch reported no storage"},
        {"no GARMIN folder", [](FakeDevice& d) { d.add_folder(1, kRootParent, u"Music"); },
         "no activity folder on this watch — is it in MTP mode?"},
        {"GARMIN without ACTIVITY", [](FakeDevice& d) { d.add_folder(1, kRootParent, u"GARMIN"); },
         "no activity folder on this watch — is it in MTP mode?"},
        {"empty ACTIVITY",
         [](FakeDevice& d) {
             d.add_folder(1, kRootParent, u"GARMIN");
             d.add_folder(2, 1, u"ACTIVITY");
         },
         "no activities saved on this watch yet"},
        {"OpenSession fails", [](FakeDevice& d) { d.silent_ops.insert(kOpOpenSession); },
         "Operation timed out"},
        {"root info fails",
         [](FakeDevice& d) {
             d.add_folder(1, kRootParent, u"GARMIN");
             // The GARMIN folder makes the root listing non-empty, so a root child's info is
             // requested and the silenced reply stalls there.
             d.silent_ops.insert(kOpGetObjectInfo);
         },
         "Operation timed out"},
        {"folder listing fails",
         [](FakeDevice& d) {
             d.add_folder(1, kRootParent, u"GARMIN");
             // Only listings whose first parameter is storage 0x00010001 are silenced, so
             // GetStorageIds still succeeds.
             d.silent_calls.insert({kOpGetObjectHandles, 0x00010001});
         },
         "Operation timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Listing listing;
        c.setup(*listing.device);
        auto entries = listing.run();
        ASSERT_FALSE(entries.ok());
        EXPECT_EQ(entries.message(), c.error);
    }
}

TEST(ActivityListing, KeepsWhatMayBeADive) {
    Listing listing;
    FakeDevice& d = *listing.device;
    d.add_folder(1, kRootParent, u"GARMIN");
    d.add_folder(2, 1, u"ACTIVITY");
    auto not_fit = fit_with_sport(53);
    // Changes byte 8 of the head that notes.txt carries; that file is absent from the expected
    // list.
    not_fit[8] = 'X';
    d.add_file(10, 2, u"dive.fit", fit_with_sport(53));
    d.add_file(11, 2, u"run.fit", fit_with_sport(1));
    d.add_file(12, 2, u"depth.fit", fit_with_records(92));
    d.add_file(13, 2, u"plain.fit", fit_with_records(93));
    d.add_file(14, 2, u"notes.txt", not_fit);
    d.add_file(15, 2, u"huge.fit", fit_with_sport(53));
    // Overrides only the reported size: 33,554,432 is dropped while 33,554,431 is kept, so the
    // limit lies between.
    d.objects.back().size = 33'554'432;
    d.add_file(16, 2, u"largest.fit", fit_with_sport(53));
    d.objects.back().size = 33'554'431;
    d.add_file(17, 2, u"head-fails.fit", fit_with_sport(1));
    // Handle 17's head read times out, yet the entry is kept with its info size even though its
    // sport is 1.
    d.silent_calls.insert({kOpGetPartialObject, 17});
    d.add_file(18, 2, u"info-fails.fit", fit_with_sport(53));
    // With handle 18's info silenced, neither name nor size is known, so it is listed as
    // activity-18.fit with size 0.
    d.silent_calls.insert({kOpGetObjectInfo, 18});
    d.add_folder(19, 2, u"sub");

    auto entries = listing.run();
    ASSERT_TRUE(entries.ok()) << entries.message();
    const uint32_t small = static_cast<uint32_t>(fit_with_sport(53).size());
    const uint32_t records = static_cast<uint32_t>(fit_with_records(92).size());
    const std::vector<ActivityEntry> expected = {
        {"dive.fit", 10, small},         {"depth.fit", 12, records},    {"plain.fit", 13, records},
        {"largest.fit", 16, 33'554'431}, {"head-fails.fit", 17, small}, {"activity-18.fit", 18, 0},
        {"activity-19.fit", 19, 0},  // a folder: its empty head cannot tell
    };
    EXPECT_EQ(*entries, expected);

    // Only the failed head read ran the recovery.
    int cancels = 0;
    // Exactly one control transfer with request 0x64 is expected, so handle 18's failed info read
    // does not trigger it.
    for (const ControlCall& call : d.controls) cancels += call.request == 0x64;
    EXPECT_EQ(cancels, 1);

    // One 0-of-0 finding report, then one checking report per child: handles 10 to 19 make ten,
    // counting the folder and the dropped files.
    std::vector<Progress> want = {{0, 0, "finding activities"}};
    for (uint32_t i = 1; i <= 10; ++i) want.emplace_back(i, 10, "checking activities");
    EXPECT_EQ(listing.progress, want);
}

// The head read is a GetPartialObject of handle 3 at offset 0 for 4096 bytes. The entry size comes
// from object info (10,000), not from the bytes read.
TEST(ActivityListing, HeadIsAskedForItsFirst4096Bytes) {
    Listing listing;
    FakeDevice& d = *listing.device;
    d.add_folder(1, kRootParent, u"GARMIN");
    d.add_folder(2, 1, u"ACTIVITY");
    std::vector<uint8_t> long_file = fit_with_sport(53);
    long_file.resize(10'000, 0);
    d.add_file(3, 2, u"long.fit", long_file);
    auto entries = listing.run();
    ASSERT_TRUE(entries.ok());
    for (const CommandCall& call : d.commands) {
        if (call.code == kOpGetPartialObject) {
            EXPECT_EQ(call.parameters, (std::vector<uint32_t>{3, 0, 4096}));
        }
    }
    EXPECT_EQ(entries->at(0).size, 10'000u);
}

}  // namespace
}  // namespace qvl::garmin

namespace qvl::garmin {
namespace {

// Reads a whole fixture from QVL_FIXTURES_DIR/fit; a file that cannot be opened yields an empty
// vector.
std::vector<uint8_t> fixture(const std::string& name) {
    std::ifstream in(std::string(QVL_FIXTURES_DIR) + "/fit/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two of the three files are listed, and each download matches its listed size. Parsing both
// yields four dives in file order.
TEST(GarminRoad, WatchFilesBecomeDives) {
    Listing listing;
    FakeDevice& d = *listing.device;
    d.add_folder(1, kRootParent, u"GARMIN");
    d.add_folder(2, 1, u"ACTIVITY");
    d.add_file(3, 2, u"2024-11-10-19-33-20.fit", fixture("breath_hold_dives.fit"));
    d.add_file(4, 2, u"2024-11-11-07-00-00.fit", fixture("running.fit"));
    d.add_file(5, 2, u"2024-11-12-10-00-00.fit", fixture("discipline_fim.fit"));

    auto watch = GarminWatch::open(listing.bus, 1, 5);
    ASSERT_TRUE(watch.ok());
    // Opening the watch directly keeps it alive for the downloads and the close below.
    auto entries = find_activities(*watch, [](uint32_t, uint32_t, std::string_view) {});
    ASSERT_TRUE(entries.ok()) << entries.message();
    ASSERT_EQ(entries->size(), 2u);

    std::vector<DiveRecord> dives;
    for (const ActivityEntry& entry : *entries) {
        auto bytes = watch->download_file(entry.handle);
        ASSERT_TRUE(bytes.ok()) << bytes.message();
        EXPECT_EQ(bytes->size(), entry.size);
        for (DiveRecord& dive : fit::parse_fit(*bytes, 0).dives) dives.push_back(std::move(dive));
    }
    watch->close();
    ASSERT_EQ(dives.size(), 4u);
    EXPECT_EQ(dives[0].discipline, "CWT-Bi");
    EXPECT_EQ(dives[3].discipline, "FIM");
    EXPECT_DOUBLE_EQ(dives[1].max_depth_m, 20.0);
}

}  // namespace
}  // namespace qvl::garmin

// Downloads by libdivecomputer's own hw_ostc3 driver from the OSTC 3 family
// double over a pseudo-terminal, through Engine::run_download.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "hw_ostc3/ostc3_double.h"
#include "support/download_fixture.h"

namespace qvl::realdc::ostc3 {
namespace {

const engine::ModelChoice kOstc3{"Heinrichs Weikamp", "OSTC 3"};
constexpr std::uint16_t kSerial = 4242;
// The driver's progress starts over the whole 4 MiB memory; once the 4096
// bytes of compact logbook are in it runs over the logbook, the dives and
// the one-byte dive number sent for each.
constexpr uint32_t kMemorySize = 0x400000;
constexpr uint32_t kLogbookBytes = 256 * 16;

// A square-ish profile: down at 15 m/min, a bottom phase, up at 9 m/min with
// three minutes at 5 m; the water cools with depth.
Dive dive(int day, int hour, int minute, std::uint16_t bottom_cm, int bottom_samples) {
    Dive d{.year = 2025, .month = 7, .day = day, .hour = hour, .minute = minute};
    auto add = [&](int depth_cm) {
        const double celsius = std::round((26.0 - depth_cm / 100.0 * 0.25) * 10.0) / 10.0;
        d.samples.push_back({static_cast<std::uint16_t>(depth_cm), celsius});
    };
    for (int cm = 250; cm < bottom_cm; cm += 250) add(cm);
    for (int i = 0; i < bottom_samples; ++i) add(bottom_cm - (i % 4) * 30);
    for (int cm = bottom_cm - 150; cm > 500; cm -= 150) add(cm);
    for (int i = 0; i < 18; ++i) add(500 + (i % 2) * 10);
    for (int cm = 350; cm > 0; cm -= 150) add(cm);
    return d;
}

std::vector<Dive> logbook() {
    return {dive(12, 9, 5, 2450, 20), dive(12, 14, 30, 1820, 35), dive(13, 8, 50, 3110, 12)};
}

DiveRecord expected_record(const Dive& d, uint64_t number) {
    DiveRecord record;
    record.number = number;
    record.start_ts = local_start(d.year, d.month, d.day, d.hour, d.minute);
    record.utc_offset_s = local_offset(d.year, d.month, d.day, d.hour, d.minute);
    record.duration_s = duration_s(d);
    record.max_depth_m = max_depth_cm(d) / 100.0;
    for (size_t i = 0; i < d.samples.size(); ++i) {
        const Sample& s = d.samples[i];
        DiveSample sample;
        sample.time = record.start_ts + static_cast<int64_t>((i + 1) * d.sample_rate_s);
        sample.depth_mm = static_cast<int32_t>(std::round(s.depth_cm / 100.0 * 1000.0));
        if ((i + 1) % kTemperatureEvery == 0) sample.temperature = s.temperature_c;
        record.samples.push_back(sample);
    }
    return record;
}

size_t bytes_of(const std::vector<Dive>& dives) {
    size_t total = 0;
    for (size_t i = 0; i < dives.size(); ++i) total += encode(dives[i], 1).size();
    return total;
}

class HwOstc3 : public DownloadFixture {};

TEST_F(HwOstc3, ReadsEveryDiveNewestFirstAndReleasesThePort) {
    const std::vector<Dive> dives = logbook();
    Ostc3Double device(kSerial, dives);
    SerialCable cable(device);
    ASSERT_FALSE(cable.path().empty());

    const Result<engine::DownloadResult> result = download(cable.path(), kOstc3);
    ASSERT_TRUE(result.ok()) << result.message();

    ASSERT_EQ(result->dives.size(), 3u);
    EXPECT_EQ(result->dives[0], expected_record(dives[2], 1));
    EXPECT_EQ(result->dives[1], expected_record(dives[1], 2));
    EXPECT_EQ(result->dives[2], expected_record(dives[0], 3));
    EXPECT_EQ(result->newest_fingerprint, fingerprint_of(dives[2]));
    EXPECT_EQ(result->serial, kSerial);
    EXPECT_FALSE(result->stopped_at_known);

    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), (engine::ImportProgress{"connecting", 0, 0, 0}));
    const std::vector<engine::ImportProgress> reading = downloading();
    ASSERT_GE(reading.size(), 2u);
    EXPECT_EQ(reading.front(), (engine::ImportProgress{"downloading", 0, kMemorySize, 0}));
    expect_rising(reading);
    const auto moved = static_cast<uint32_t>(kLogbookBytes + bytes_of(dives) + 3);
    EXPECT_EQ(reading.back(), (engine::ImportProgress{"downloading", moved, moved, 3}));
    EXPECT_EQ(events.back(), (engine::ImportProgress{"parsing", 3, 3, 3}));

    // The driver took the device out of download mode and closed the port.
    EXPECT_EQ(device.exits(), 1u);
    EXPECT_FALSE(device.downloading());
    EXPECT_EQ(cable.host_descriptors(), 0);
}

TEST_F(HwOstc3, SecondReadStopsAtTheBookmark) {
    std::vector<Dive> dives = logbook();
    Bytes bookmark;
    {
        Ostc3Double device(kSerial, dives);
        SerialCable cable(device);
        const Result<engine::DownloadResult> first = download(cable.path(), kOstc3);
        ASSERT_TRUE(first.ok()) << first.message();
        ASSERT_TRUE(first->newest_fingerprint.has_value());
        bookmark = *first->newest_fingerprint;
    }
    dives.push_back(dive(14, 10, 0, 1200, 30));
    dives.push_back(dive(14, 15, 20, 900, 25));

    for (const BookmarkRoad& road : bookmark_roads(bookmark, kSerial)) {
        SCOPED_TRACE(road.name);
        Ostc3Double device(kSerial, dives);
        SerialCable cable(device);
        const Result<engine::DownloadResult> second =
            download(cable.path(), kOstc3, road.stored, {}, road.lookup);
        ASSERT_TRUE(second.ok()) << second.message();
        ASSERT_EQ(second->dives.size(), 2u);
        EXPECT_EQ(second->dives[0], expected_record(dives[4], 1));
        EXPECT_EQ(second->dives[1], expected_record(dives[3], 2));
        EXPECT_EQ(second->newest_fingerprint, fingerprint_of(dives[4]));
        // The driver finds the bookmark in the logbook: the known dives
        // never go over the line.
        EXPECT_EQ(device.dives_sent(), 2u);
        EXPECT_EQ(cable.host_descriptors(), 0);
    }
}

TEST_F(HwOstc3, ThreeKnownDivesInARowStopTheRead) {
    std::vector<Dive> dives = logbook();
    dives.insert(dives.begin(), dive(11, 17, 45, 800, 10));
    const engine::KnownStarts known = known_starts_of(dives);
    Ostc3Double device(kSerial, dives);
    SerialCable cable(device);

    const Result<engine::DownloadResult> result =
        download(cable.path(), kOstc3, std::nullopt, known);
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_TRUE(result->stopped_at_known);
    ASSERT_EQ(result->dives.size(), 3u);
    EXPECT_EQ(result->dives[2], expected_record(dives[1], 3));
    EXPECT_EQ(device.dives_sent(), 3u);
    EXPECT_EQ(device.exits(), 1u);
    EXPECT_EQ(cable.host_descriptors(), 0);
}

// A profile whose end marker is lost reaches us as a bare header: that dive
// fails to parse and the others keep their places.
TEST_F(HwOstc3, ADiveWithADamagedProfileIsSkippedAndLogged) {
    std::vector<Dive> dives = logbook();
    dives[1].damaged_end = true;
    Ostc3Double device(kSerial, dives);
    SerialCable cable(device);

    const Result<engine::DownloadResult> result = download(cable.path(), kOstc3);
    ASSERT_TRUE(result.ok()) << result.message();
    ASSERT_EQ(result->dives.size(), 2u);
    EXPECT_EQ(result->dives[0], expected_record(dives[2], 1));
    EXPECT_EQ(result->dives[1], expected_record(dives[0], 3));
    EXPECT_TRUE(logged("dive 2 failed to parse"));
    EXPECT_EQ(events.back(), (engine::ImportProgress{"parsing", 3, 3, 3}));
    EXPECT_EQ(cable.host_descriptors(), 0);
}

}  // namespace
}  // namespace qvl::realdc::ostc3

// Downloads by libdivecomputer's own Suunto Vyper driver from the Vyper
// family double over a pseudo-terminal, through Engine::run_download.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "support/download_fixture.h"
#include "suunto_vyper/vyper_double.h"

namespace qvl::realdc::vyper {
namespace {

const engine::ModelChoice kCobra{"Suunto", "Cobra"};
constexpr double kFoot = 0.3048;
// The driver's progress starts over the whole memory, then, once it has read
// the 20-byte identity block, runs over that block and the profile memory.
constexpr uint32_t kMemorySize = 0x2000;
constexpr uint32_t kProgressMaximum = 20 + kMemorySize - 0x71;

Dive dive(int day, int hour, int minute, std::uint8_t interval, std::vector<int> depths_ft) {
    return Dive{.year = 2024,
                .month = 3,
                .day = day,
                .hour = hour,
                .minute = minute,
                .interval_s = interval,
                .surface_temperature_c = 24,
                .minimum_temperature_c = 17,
                .depths_ft = std::move(depths_ft)};
}

// Three dives, oldest first; more than 32 bytes each, so every dive takes
// several packets.
std::vector<Dive> logbook() {
    return {
        dive(2, 9, 15, 20, {10, 25, 40, 52, 60, 66, 66, 60, 45, 30, 20, 15, 15, 15, 10, 5, 0,
                            3,  8,  12, 20, 31, 33, 28, 22, 18, 15, 15, 10, 6,  3,  1,  1}),
        dive(2, 13, 40, 30, {8, 20, 33, 41, 41, 39, 30, 22, 15, 15, 15, 12, 6, 2, 1, 1,
                             1, 1,  2,  3,  5,  8,  9,  10, 11, 12, 11, 8,  5, 3, 2, 1}),
        dive(3, 8, 5, 20, {15, 40, 80, 118, 130, 128, 120, 100, 80, 66, 50, 33, 20, 15,
                           15, 15, 10, 10,  10,  10,  5,   3,   2,  1,  1,  1,  1,  1}),
    };
}

// The record the engine should make of a dive.
DiveRecord expected_record(const Dive& d, uint64_t number) {
    DiveRecord record;
    record.number = number;
    record.start_ts = local_start(d.year, d.month, d.day, d.hour, d.minute);
    record.utc_offset_s = local_offset(d.year, d.month, d.day, d.hour, d.minute);
    record.duration_s = static_cast<uint32_t>(d.depths_ft.size() * d.interval_s);
    record.max_depth_m = *std::max_element(d.depths_ft.begin(), d.depths_ft.end()) * kFoot;
    auto sample = [&](size_t step, int feet) {
        return DiveSample{record.start_ts + static_cast<int64_t>(step * d.interval_s),
                          static_cast<int32_t>(std::round(feet * kFoot * 1000.0)), std::nullopt,
                          std::nullopt};
    };
    record.samples.push_back(sample(0, 0));
    for (size_t i = 0; i < d.depths_ft.size(); ++i) {
        record.samples.push_back(sample(i + 1, d.depths_ft[i]));
    }
    // The driver closes the profile at the surface one interval later.
    record.samples.push_back(sample(d.depths_ft.size() + 1, 0));
    return record;
}

class SuuntoVyper : public DownloadFixture {};

TEST_F(SuuntoVyper, ReadsEveryDiveNewestFirstAndReleasesThePort) {
    const std::vector<Dive> dives = logbook();
    VyperDouble device({}, dives);
    SerialCable cable(device);
    ASSERT_FALSE(cable.path().empty());

    const Result<engine::DownloadResult> result = download(cable.path(), kCobra);
    ASSERT_TRUE(result.ok()) << result.message();

    ASSERT_EQ(result->dives.size(), 3u);
    EXPECT_EQ(result->dives[0], expected_record(dives[2], 1));
    EXPECT_EQ(result->dives[1], expected_record(dives[1], 2));
    EXPECT_EQ(result->dives[2], expected_record(dives[0], 3));
    EXPECT_EQ(result->newest_fingerprint, fingerprint_of(dives[2]));
    EXPECT_EQ(result->serial, 12345678u);
    EXPECT_FALSE(result->stopped_at_known);
    EXPECT_EQ(device.dives_sent(), 3u);

    // Progress: connecting, then downloading over the driver's byte count,
    // with the number of dives delivered, then parsing 0..3.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), (engine::ImportProgress{"connecting", 0, 0, 0}));
    const std::vector<engine::ImportProgress> reading = downloading();
    ASSERT_GE(reading.size(), 2u);
    EXPECT_EQ(reading.front(), (engine::ImportProgress{"downloading", 0, kMemorySize, 0}));
    expect_rising(reading);
    for (size_t i = 1; i < reading.size(); ++i) EXPECT_EQ(reading[i].maximum, kProgressMaximum);
    const size_t dive_bytes =
        encode(dives[0]).size() + encode(dives[1]).size() + encode(dives[2]).size();
    EXPECT_EQ(reading.back().current, 20 + dive_bytes);
    EXPECT_EQ(reading.back().dives, 3u);
    const std::vector<engine::ImportProgress> tail(events.end() - 4, events.end());
    EXPECT_EQ(tail, (std::vector<engine::ImportProgress>{{"parsing", 0, 3, 3},
                                                         {"parsing", 1, 3, 3},
                                                         {"parsing", 2, 3, 3},
                                                         {"parsing", 3, 3, 3}}));

    EXPECT_EQ(cable.host_descriptors(), 0);
}

// The newest fingerprint of one read, given back on the next one, either
// stored under the device id or found by the serial number, makes the driver
// stop at that dive: only the dive logged since is read.
TEST_F(SuuntoVyper, SecondReadStopsAtTheBookmark) {
    std::vector<Dive> dives = logbook();
    Bytes bookmark;
    {
        VyperDouble device({}, dives);
        SerialCable cable(device);
        const Result<engine::DownloadResult> first = download(cable.path(), kCobra);
        ASSERT_TRUE(first.ok()) << first.message();
        ASSERT_TRUE(first->newest_fingerprint.has_value());
        bookmark = *first->newest_fingerprint;
    }
    dives.push_back(dive(4, 10, 30, 20, {12, 30, 45, 45, 30, 15, 15, 15, 5, 1}));

    for (const BookmarkRoad& road : bookmark_roads(bookmark, 12345678u)) {
        SCOPED_TRACE(road.name);
        VyperDouble device({}, dives);
        SerialCable cable(device);
        const Result<engine::DownloadResult> second =
            download(cable.path(), kCobra, road.stored, {}, road.lookup);
        ASSERT_TRUE(second.ok()) << second.message();
        ASSERT_EQ(second->dives.size(), 1u);
        EXPECT_EQ(second->dives[0], expected_record(dives[3], 1));
        EXPECT_EQ(second->newest_fingerprint, fingerprint_of(dives[3]));
        // The new dive and the bookmarked one went over the line, nothing older.
        EXPECT_EQ(device.dives_sent(), 2u);
        EXPECT_EQ(cable.host_descriptors(), 0);
    }
}

TEST_F(SuuntoVyper, ThreeKnownDivesInARowStopTheRead) {
    std::vector<Dive> dives = logbook();
    dives.insert(dives.begin(), dive(1, 16, 0, 20, {10, 20, 20, 10, 1}));
    VyperDouble device({}, dives);
    const engine::KnownStarts known = known_starts_of(dives);
    SerialCable cable(device);

    const Result<engine::DownloadResult> result =
        download(cable.path(), kCobra, std::nullopt, known);
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_TRUE(result->stopped_at_known);
    ASSERT_EQ(result->dives.size(), 3u);
    EXPECT_EQ(result->dives[2], expected_record(dives[1], 3));
    EXPECT_EQ(device.dives_sent(), 3u);  // the oldest dive was never asked for
    EXPECT_TRUE(logged("stopping the read at dive 3"));
    EXPECT_EQ(cable.host_descriptors(), 0);
}

// A Vyper with its interface unpowered (or not in transfer mode) answers
// nothing: the read fails and the port is still released.
TEST_F(SuuntoVyper, ASilentDeviceFailsTheReadAndReleasesThePort) {
    struct Silent : CableProtocol {
        void received(std::span<const std::uint8_t>, SerialCable&) override {}
    } device;
    SerialCable cable(device);
    const Result<engine::DownloadResult> result = download(cable.path(), kCobra);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), "download failed: timeout");
    EXPECT_EQ(cable.host_descriptors(), 0);
}

}  // namespace
}  // namespace qvl::realdc::vyper

// Downloads by libdivecomputer's own Shearwater Petrel driver from the Petrel
// double, through the fake central, BleLink and Engine::run_download, with the
// replies' notifications paced, in bursts and spread over connection events.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/fake_central.h"
#include "log/log.h"
#include "shearwater/petrel_double.h"
#include "shearwater/petrel_peripheral.h"
#include "support/download_fixture.h"

namespace qvl::realdc::shearwater {
namespace {

// A square-ish profile: down 2 m per sample, the bottom, then up 1 m per
// sample; the water cools by a degree every 10 m.
Dive profile(uint32_t start, uint16_t bottom_dm, size_t bottom_samples, int8_t surface_c) {
    Dive dive;
    dive.start = start;
    auto add = [&](uint16_t dm) {
        dive.samples.push_back({dm, static_cast<int8_t>(surface_c - dm / 100)});
    };
    for (uint16_t dm = 2; dm < bottom_dm; dm = static_cast<uint16_t>(dm + 20)) add(dm);
    for (size_t i = 0; i < bottom_samples; ++i) add(bottom_dm);
    for (int dm = bottom_dm - 10; dm > 0; dm -= 10) add(static_cast<uint16_t>(dm));
    return dive;
}

// Clock readings: seconds since 1970 on the computer's clock, which keeps local time.
constexpr uint32_t k10May0900 = 1715331600;
constexpr uint32_t k11May1430 = 1715437800;
constexpr uint32_t k12May0715 = 1715498100;
constexpr uint32_t k13May1105 = 1715598300;

struct Expected {
    int64_t start_ts;
    uint32_t duration_s;
    double max_depth_m;
};

class ShearwaterBleTest : public DownloadFixture {
protected:
    void SetUp() override {
        DownloadFixture::SetUp();
        radio->install();
        dives = {profile(k10May0900, 184, 20, 24), profile(k11May1430, 305, 30, 21),
                 profile(k12May0715, 92, 45, 26)};
    }
    void TearDown() override { ble::fake::FakeRadio::uninstall(); }

    Result<engine::DownloadResult> download_ble(const BookmarkRoad* road = nullptr) {
        events.clear();
        return engine().run_download(std::string("ble:") + kPeripheralId, std::nullopt,
                                     road ? road->stored : std::nullopt, {}, sink,
                                     road ? road->lookup : nullptr);
    }

    // The parsed record against the dive the double holds.
    static void expect_dive(const DiveRecord& record, const Dive& dive, const Expected& expected) {
        EXPECT_EQ(record.start_ts, expected.start_ts);
        EXPECT_EQ(record.duration_s, expected.duration_s);
        EXPECT_EQ(record.max_depth_m, expected.max_depth_m);
        ASSERT_EQ(record.samples.size(), dive.samples.size());
        for (size_t i = 0; i < dive.samples.size(); ++i) {
            const DiveSample& s = record.samples[i];
            EXPECT_EQ(s.time, expected.start_ts + 10 * static_cast<int64_t>(i + 1)) << i;
            EXPECT_EQ(s.depth_mm, dive.samples[i].depth_dm * 100) << i;
            EXPECT_EQ(s.temperature, dive.samples[i].temperature_c) << i;
        }
    }

    // Progress: connecting first, downloading steps that never go back and end
    // complete, then parsing up to the number of dives.
    void expect_progress(uint32_t dives_read) const {
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().phase, "connecting");
        const std::vector<engine::ImportProgress> reading = downloading();
        ASSERT_FALSE(reading.empty());
        expect_rising(reading);
        for (const engine::ImportProgress& p : reading) EXPECT_LE(p.current, p.maximum);
        EXPECT_GT(reading.back().maximum, 0u);
        EXPECT_EQ(reading.back().current, reading.back().maximum);
        EXPECT_EQ(reading.back().dives, dives_read);
        EXPECT_EQ(events.back(),
                  (engine::ImportProgress{"parsing", dives_read, dives_read, dives_read}));
    }

    // Nothing of the connection is left: the computer was told to shut down,
    // the peripheral disconnected once per download (`disconnects` downloads)
    // and only its owners hold it.
    static void expect_released(const PetrelDouble& device, const PetrelPeripheral& air,
                                int disconnects = 1) {
        EXPECT_TRUE(device.shutdown_received());
        EXPECT_EQ(air.peripheral()->disconnect_calls(), disconnects);
        EXPECT_EQ(air.peripheral().use_count(), 2);  // the radio and the test's peripheral
        EXPECT_EQ(device.framing_errors(), 0);
    }

    std::shared_ptr<ble::fake::FakeRadio> radio = std::make_shared<ble::fake::FakeRadio>();
    std::vector<Dive> dives;
};

struct Air {
    const char* name;
    Delivery delivery;
    size_t notification_size;
};

class ShearwaterDeliveryTest : public ShearwaterBleTest,
                               public ::testing::WithParamInterface<Air> {};

TEST_P(ShearwaterDeliveryTest, ReadsEveryDive) {
    PetrelDouble device(Identity{}, GetParam().notification_size);
    for (const Dive& dive : dives) device.add(dive);
    {
        PetrelPeripheral air(*radio, device, GetParam().delivery);
        Result<engine::DownloadResult> result = download_ble();
        ASSERT_TRUE(result.ok()) << result.message() << "\n" << log::buffer();

        ASSERT_EQ(result->dives.size(), 3u);  // newest first
        expect_dive(result->dives[0], dives[2], {local_start(2024, 5, 12, 7, 15), 10 * 60, 9.0});
        expect_dive(result->dives[1], dives[1], {local_start(2024, 5, 11, 14, 30), 13 * 60, 31.0});
        expect_dive(result->dives[2], dives[0], {local_start(2024, 5, 10, 9, 0), 8 * 60, 18.0});
        EXPECT_EQ(result->serial, Identity{}.serial);
        // The newest dive's fingerprint: its start on the computer's clock.
        EXPECT_EQ(result->newest_fingerprint, (engine::Bytes{0x66, 0x40, 0x6C, 0x74}));
        EXPECT_EQ(device.dive_uploads(), 3);
        expect_progress(3);
        expect_released(device, air);
    }
}

INSTANTIATE_TEST_SUITE_P(Air, ShearwaterDeliveryTest,
                         ::testing::Values(Air{"Paced", kPaced, 20}, Air{"Burst", kBurst, 20},
                                           Air{"ConnectionEvents", kConnectionEvents, 20},
                                           Air{"BurstOfLongNotifications", kBurst, 185}),
                         [](const auto& air) { return std::string(air.param.name); });

TEST_F(ShearwaterBleTest, LaterReadsStopAtTheBookmark) {
    PetrelDouble device;
    for (const Dive& dive : dives) device.add(dive);
    PetrelPeripheral air(*radio, device, kConnectionEvents);
    Result<engine::DownloadResult> first = download_ble();
    ASSERT_TRUE(first.ok()) << first.message();
    ASSERT_EQ(first->dives.size(), 3u);
    ASSERT_TRUE(first->newest_fingerprint.has_value());

    // One new dive since; each later read fetches it alone.
    const Dive newest = profile(k13May1105, 221, 25, 23);
    device.add(newest);
    int uploads = device.dive_uploads();
    for (const BookmarkRoad& road : bookmark_roads(*first->newest_fingerprint, Identity{}.serial)) {
        SCOPED_TRACE(road.name);
        Result<engine::DownloadResult> later = download_ble(&road);
        ASSERT_TRUE(later.ok()) << later.message();
        ASSERT_EQ(later->dives.size(), 1u);
        expect_dive(later->dives[0], newest, {local_start(2024, 5, 13, 11, 5), 10 * 60, 22.0});
        EXPECT_EQ(device.dive_uploads(), ++uploads);
        expect_progress(1);
    }
    expect_released(device, air, 3);
}

}  // namespace
}  // namespace qvl::realdc::shearwater

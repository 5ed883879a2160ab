// Downloads by libdivecomputer's own Shearwater Petrel driver from the Petrel
// double, through the fake central, BleLink and Engine::run_download, with the
// replies' notifications paced, in bursts and spread over connection events.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/fake_central.h"
#include "engine/engine.h"
#include "log/log.h"
#include "shearwater/petrel_double.h"
#include "shearwater/petrel_peripheral.h"

namespace qvl::realdc::shearwater {
namespace {

// The computer keeps local time; on a host in UTC that is the dive's UTC start.
class UtcHost : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};
const auto* const kUtcHost = ::testing::AddGlobalTestEnvironment(new UtcHost);

// A square-ish profile: down at 2 dm per sample, the bottom, then up at 1 dm
// per sample; the water cools by a degree every 10 m.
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

// Clock readings (seconds since 1970 in the computer's local time).
constexpr uint32_t k10May0900 = 1715331600;
constexpr uint32_t k11May1430 = 1715437800;
constexpr uint32_t k12May0715 = 1715498100;
constexpr uint32_t k13May1105 = 1715598300;

struct Expected {
    int64_t start_ts;
    uint32_t duration_s;
    double max_depth_m;
};

class ShearwaterBleTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::testing::reset_ring();
        Result<engine::Engine> created = engine::Engine::create();
        ASSERT_TRUE(created.ok()) << created.message();
        engine_.emplace(std::move(created).value());
        radio->install();
        dives = {profile(k10May0900, 184, 20, 24), profile(k11May1430, 305, 30, 21),
                 profile(k12May0715, 92, 45, 26)};
    }
    void TearDown() override { ble::fake::FakeRadio::uninstall(); }

    Result<engine::DownloadResult> download(std::optional<engine::Bytes> bookmark = {}) {
        events.clear();
        return engine_->run_download(
            std::string("ble:") + kPeripheralId, std::nullopt, std::nullopt, {},
            [this](const engine::ImportProgress& p) { events.push_back(p); },
            [bookmark](uint32_t serial) {
                return serial == Identity{}.serial ? bookmark : std::nullopt;
            });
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
        const engine::ImportProgress* last_download = nullptr;
        uint32_t before = 0;
        for (const engine::ImportProgress& p : events) {
            if (p.phase != "downloading") continue;
            EXPECT_GE(p.current, before);
            EXPECT_LE(p.current, p.maximum);
            before = p.current;
            last_download = &p;
        }
        ASSERT_NE(last_download, nullptr);
        EXPECT_GT(last_download->maximum, 0u);
        EXPECT_EQ(last_download->current, last_download->maximum);
        EXPECT_EQ(last_download->dives, dives_read);
        EXPECT_EQ(events.back(),
                  (engine::ImportProgress{"parsing", dives_read, dives_read, dives_read}));
    }

    // Nothing of the connection is left: the computer was told to shut down,
    // the peripheral disconnected once and only its owners hold it.
    static void expect_released(const PetrelDouble& device, const PetrelPeripheral& air) {
        EXPECT_TRUE(device.shutdown_received());
        EXPECT_EQ(air.peripheral()->disconnect_calls(), 1);
        EXPECT_EQ(air.peripheral().use_count(), 2);  // the radio and the test's peripheral
        EXPECT_EQ(device.framing_errors(), 0);
    }

    std::shared_ptr<ble::fake::FakeRadio> radio = std::make_shared<ble::fake::FakeRadio>();
    std::optional<engine::Engine> engine_;
    std::vector<Dive> dives;
    std::vector<engine::ImportProgress> events;
};

const Expected kFirst{k10May0900, 8 * 60, 18.0};
const Expected kSecond{k11May1430, 13 * 60, 31.0};
const Expected kThird{k12May0715, 10 * 60, 9.0};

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
        Result<engine::DownloadResult> result = download();
        ASSERT_TRUE(result.ok()) << result.message() << "\n" << log::buffer();

        ASSERT_EQ(result->dives.size(), 3u);
        expect_dive(result->dives[0], dives[2], kThird);  // newest first
        expect_dive(result->dives[1], dives[1], kSecond);
        expect_dive(result->dives[2], dives[0], kFirst);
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

TEST_F(ShearwaterBleTest, TheSecondReadStopsAtTheBookmark) {
    PetrelDouble device;
    for (const Dive& dive : dives) device.add(dive);
    std::optional<engine::Bytes> bookmark;
    {
        PetrelPeripheral air(*radio, device, kBurst);
        Result<engine::DownloadResult> first = download();
        ASSERT_TRUE(first.ok()) << first.message();
        ASSERT_EQ(first->dives.size(), 3u);
        bookmark = first->newest_fingerprint;
    }
    ASSERT_TRUE(bookmark.has_value());

    // One new dive since; the second read fetches it alone.
    const Dive newest = profile(k13May1105, 221, 25, 23);
    device.add(newest);
    ble::fake::FakeRadio::uninstall();
    radio = std::make_shared<ble::fake::FakeRadio>();
    radio->install();
    PetrelPeripheral air(*radio, device, kConnectionEvents);
    Result<engine::DownloadResult> second = download(bookmark);
    ASSERT_TRUE(second.ok()) << second.message();
    ASSERT_EQ(second->dives.size(), 1u);
    expect_dive(second->dives[0], newest, {k13May1105, 10 * 60, 22.0});
    EXPECT_EQ(device.dive_uploads(), 3 + 1);
    EXPECT_NE(log::buffer().find("known — resuming after its last imported dive"),
              std::string::npos)
        << log::buffer();
    expect_progress(1);
    expect_released(device, air);
}

}  // namespace
}  // namespace qvl::realdc::shearwater

// Engine::parse_dive through the stand-in's parser, on a device opened over a
// pseudo-terminal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <libdivecomputer/serial.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/sim_fixture.h"
#include "support/scoped_env.h"

namespace qvl::engine {
namespace {

using qvl::testing::ScopedEnv;

using dcsim::depth_m;
using dcsim::heartbeat_bpm;
using dcsim::pressure_bar;
using dcsim::temperature_c;
using dcsim::time_ms;

// Each test gets a device with an empty script, opened over its own pseudo-terminal; parse()
// encodes a dive and hands the bytes straight to parse_dive, so only parsing is exercised, never a
// download.
class ParseDive : public test::EngineFixture {
protected:
    void SetUp() override {
        // Runs first because every later step needs the engine's context.
        test::EngineFixture::SetUp();
        sim_ = std::make_shared<dcsim::Device>(dcsim::Script{});
        pty_ = std::make_unique<dcsim::PtyDevice>(sim_);
        // A fatal assertion here skips the test body, but TearDown still runs, which is why it
        // checks each handle for null.
        ASSERT_EQ(dc_serial_open(&stream_, engine().context(), pty_->path().c_str()),
                  DC_STATUS_SUCCESS);
        descriptor_ = engine().find_descriptor_by_name("Simulated", "Serial One");
        ASSERT_NE(descriptor_, nullptr);
        ASSERT_EQ(dc_device_open(&device_, engine().context(), descriptor_.get(), stream_),
                  DC_STATUS_SUCCESS);
    }
    // Releases in the reverse order of SetUp, with the base teardown last because the stream and
    // device were opened on the engine's context.
    void TearDown() override {
        if (device_ != nullptr) dc_device_close(device_);
        if (stream_ != nullptr) dc_iostream_close(stream_);
        descriptor_.reset();
        pty_.reset();
        test::EngineFixture::TearDown();
    }

    Result<DiveRecord> parse(const dcsim::Dive& dive, const char* host_zone = "UTC0") {
        // HostZone is built while TZ is set, so it reads the given zone; the default UTC0 gives a
        // host offset of 0.
        const ScopedEnv tz("TZ", host_zone);
        const dcsim::Bytes bytes = dcsim::encode(dive);
        return engine().parse_dive(device_, bytes.data(), bytes.size(), HostZone());
    }

private:
    std::shared_ptr<dcsim::Device> sim_;
    std::unique_ptr<dcsim::PtyDevice> pty_;
    dc_iostream_t* stream_ = nullptr;
    DescriptorPtr descriptor_;
    dc_device_t* device_ = nullptr;
};

TEST_F(ParseDive, FieldsAndSamples) {
    dcsim::Dive dive = test::simple_dive(17, 9);
    dive.divetime_s = 2712;
    dive.maxdepth_m = 31.4;  // the computer's value, not the deepest sample
    const Result<DiveRecord> record = parse(dive);
    ASSERT_TRUE(record.ok()) << record.message();
    // The number is 0 because the dive is parsed on its own, outside any download.
    EXPECT_EQ(record->number, 0u);
    EXPECT_EQ(record->start_ts, test::start_of(dive));
    EXPECT_EQ(record->utc_offset_s, 0);
    EXPECT_EQ(record->duration_s, 2712u);
    EXPECT_EQ(record->max_depth_m, 31.4);
    EXPECT_EQ(record->discipline, std::nullopt);
    ASSERT_EQ(record->samples.size(), 2u);
    // The sample time is start_ts plus whole seconds, depth is in millimetres, and temperature and
    // heart rate are empty.
    EXPECT_EQ(record->samples[1], (DiveSample{record->start_ts + 60, 12500, {}, {}}));
}

TEST_F(ParseDive, TimeZoneRule) {
    dcsim::Dive dive = test::simple_dive(17, 9);
    // With no zone in the dive, the host zone's offset applies: XXX-1 gives 3600, so a local start
    // of 10:00 becomes 09:00 UTC.
    dive.timezone.reset();
    const int64_t naive = test::start_of(dive);
    const Result<DiveRecord> without_zone = parse(dive, "XXX-1");
    ASSERT_TRUE(without_zone.ok()) << without_zone.message();
    EXPECT_EQ(without_zone->utc_offset_s, 3600);
    EXPECT_EQ(without_zone->start_ts, naive - 3600);
    EXPECT_EQ(without_zone->samples[0].time, naive - 3600);

    // An explicit zone in the dive overrides the host's one-hour offset.
    dive.timezone = 7200;
    const Result<DiveRecord> with_zone = parse(dive, "XXX-1");
    ASSERT_TRUE(with_zone.ok()) << with_zone.message();
    EXPECT_EQ(with_zone->utc_offset_s, 7200);
    EXPECT_EQ(with_zone->start_ts, naive - 7200);
}

TEST_F(ParseDive, DepthRoundingAndMillisecondTimes) {
    const std::pair<double, int32_t> depths[] = {
        {0.0625, 63},
        {-0.0625, -63},
        {0.0025, 3},
        {std::nan(""), 0},
        {3'000'000.0, std::numeric_limits<int32_t>::max()},
    };
    dcsim::Dive dive = test::simple_dive(1);
    dive.records.clear();
    unsigned int ms = 0;
    for (const auto& [metres, mm] : depths) {
        dive.records.push_back(time_ms(ms));
        dive.records.push_back(depth_m(metres));
        ms += 1999;
    }
    const Result<DiveRecord> record = parse(dive);
    ASSERT_TRUE(record.ok()) << record.message();
    // Each time and depth pair makes exactly one sample.
    ASSERT_EQ(record->samples.size(), std::size(depths));
    for (size_t i = 0; i < std::size(depths); ++i) {
        // 0.0625 m is 62.5 mm and rounds to 63; 3,000,000 m is 3e9 mm, above the int32 maximum, so
        // it saturates.
        EXPECT_EQ(record->samples[i].depth_mm, depths[i].second) << depths[i].first;
    }
    // 0, 1999, 3998, 5997, 7996 ms: the remainder is dropped.
    const int64_t start = record->start_ts;
    // Times are truncated to whole seconds: 1999 ms gives 1 and 7996 ms gives 7.
    EXPECT_EQ(record->samples[1].time, start + 1);
    EXPECT_EQ(record->samples[2].time, start + 3);
    EXPECT_EQ(record->samples[4].time, start + 7);
}

// Values reported between two time values belong to the depth of that slot,
// whether the parser reports them before or after it.
TEST_F(ParseDive, TemperatureAndHeartRateBelongToTheirTimeSlot) {
    const std::vector<dcsim::Record> depth_first = {
        time_ms(0),          depth_m(0.5), temperature_c(24.0),    heartbeat_bpm(70),
        time_ms(2000),       depth_m(3.0), pressure_bar(1, 200.0), temperature_c(23.0),
        temperature_c(22.5),  // a later value of a kind replaces the earlier
        time_ms(4000),       depth_m(5.0), heartbeat_bpm(80)};  // the last sample keeps its value
    const std::vector<dcsim::Record> values_first = {
        time_ms(0),    temperature_c(24.0), heartbeat_bpm(70),      depth_m(0.5),
        time_ms(2000), temperature_c(23.0), pressure_bar(1, 200.0), temperature_c(22.5),
        depth_m(3.0),  time_ms(4000),       heartbeat_bpm(80),      depth_m(5.0)};
    // Both orders must give the same samples: pressure is ignored, 22.5 replaces 23.0, and 2000 ms
    // becomes t0 + 2.
    for (const auto& records : {depth_first, values_first}) {
        dcsim::Dive dive = test::simple_dive(1);
        dive.records = records;
        const Result<DiveRecord> record = parse(dive);
        ASSERT_TRUE(record.ok()) << record.message();
        const int64_t t0 = record->start_ts;
        ASSERT_EQ(record->samples.size(), 3u);
        EXPECT_EQ(record->samples[0], (DiveSample{t0, 500, 24.0, 70}));
        EXPECT_EQ(record->samples[1], (DiveSample{t0 + 2, 3000, 22.5, {}}));
        EXPECT_EQ(record->samples[2], (DiveSample{t0 + 4, 5000, {}, 80}));
    }
}

TEST_F(ParseDive, OneDepthSampleIsRefusedTwoAreAccepted) {
    dcsim::Dive dive = test::simple_dive(1);
    // The trailing time has no depth after it, so it adds no sample and only one sample remains.
    dive.records = {time_ms(0), depth_m(1.0), time_ms(5000)};
    const Result<DiveRecord> one = parse(dive);
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.message(), "fewer than 2 depth samples");

    // A depth after the 5000 ms time makes a second sample, which is enough.
    dive.records.push_back(depth_m(2.0));
    EXPECT_TRUE(parse(dive).ok());
}

TEST_F(ParseDive, MalformedBytesGiveTheParserErrors) {
    dcsim::Dive not_a_dive = test::simple_dive(1);
    // Three bytes that are not a valid header; the failure can surface at parser creation or
    // during the sample walk, so either prefix is accepted.
    not_a_dive.raw = dcsim::Bytes{'X', 'Y', 'Z'};
    const Result<DiveRecord> header = parse(not_a_dive);
    ASSERT_FALSE(header.ok());
    EXPECT_TRUE(header.message().starts_with("dc_parser_new: ") ||
                header.message().starts_with("samples_foreach: "))
        << header.message();

    // A valid header followed by an unknown record tag.
    dcsim::Dive truncated = test::simple_dive(1);
    dcsim::Bytes bytes = dcsim::encode(truncated);
    bytes.push_back(0xEE);
    truncated.raw = bytes;
    const Result<DiveRecord> records = parse(truncated);
    ASSERT_FALSE(records.ok());
    // The message names the failing step, so an error in the records is reported under
    // samples_foreach.
    EXPECT_EQ(records.message(), "samples_foreach: error");
}

}  // namespace
}  // namespace qvl::engine

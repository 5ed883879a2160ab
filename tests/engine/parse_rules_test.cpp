// The dive parser's rules as pure functions: depth rounding, the time-zone
// rule and the sample collector.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/parse.h"

namespace qvl::engine {
namespace {

TEST(DepthToMm, RoundsHalvesAwayFromZeroAndSaturates) {
    const std::pair<double, int32_t> cases[] = {
        {0.0625, 63},
        {-0.0625, -63},
        {0.0025, 3},
        {1.2344, 1234},
        {0.0, 0},
        {std::nan(""), 0},
        {3'000'000.0, std::numeric_limits<int32_t>::max()},
        {-3'000'000.0, std::numeric_limits<int32_t>::min()},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<int32_t>::max()},
        {-std::numeric_limits<double>::infinity(), std::numeric_limits<int32_t>::min()},
    };
    for (const auto& [metres, mm] : cases) EXPECT_EQ(depth_to_mm(metres), mm) << metres;
}

TEST(DiveStart, TimeZoneRule) {
    dc_datetime_t dt{2024, 5, 17, 10, 0, 0, DC_TIMEZONE_NONE};
    const int64_t local_ticks = dc_datetime_mktime(&dt);

    const DiveStart without_zone = dive_start(dt, 3600);
    EXPECT_EQ(without_zone.utc_offset_s, 3600);
    EXPECT_EQ(without_zone.start_ts, local_ticks - 3600);

    dt.timezone = 7200;
    const DiveStart with_zone = dive_start(dt, 3600);
    EXPECT_EQ(with_zone.utc_offset_s, 7200);
    EXPECT_EQ(with_zone.start_ts, dc_datetime_mktime(&dt));
}

void feed(SampleCollector& collector, dc_sample_type_t type, dc_sample_value_t value) {
    on_sample(type, &value, &collector);
}
dc_sample_value_t time_ms(unsigned int ms) {
    dc_sample_value_t v{};
    v.time = ms;
    return v;
}
dc_sample_value_t depth(double m) {
    dc_sample_value_t v{};
    v.depth = m;
    return v;
}
dc_sample_value_t temperature(double c) {
    dc_sample_value_t v{};
    v.temperature = c;
    return v;
}
dc_sample_value_t heartbeat(unsigned int bpm) {
    dc_sample_value_t v{};
    v.heartbeat = bpm;
    return v;
}

TEST(SampleCollector, PendingValuesAttachToTheNextDepth) {
    SampleCollector c;
    feed(c, DC_SAMPLE_DEPTH, depth(0.5));  // before any time: time 0
    feed(c, DC_SAMPLE_TEMPERATURE, temperature(20.0));
    feed(c, DC_SAMPLE_TEMPERATURE, temperature(21.5));  // replaces the earlier one
    feed(c, DC_SAMPLE_HEARTBEAT, heartbeat(60));
    feed(c, DC_SAMPLE_TIME, time_ms(1999));
    feed(c, DC_SAMPLE_PRESSURE, depth(99.0));  // ignored kind
    feed(c, DC_SAMPLE_DEPTH, depth(1.0));
    feed(c, DC_SAMPLE_TIME, time_ms(2000));
    feed(c, DC_SAMPLE_DEPTH, depth(2.0));               // nothing pending any more
    feed(c, DC_SAMPLE_TEMPERATURE, temperature(19.0));  // after the last depth: lost
    feed(c, DC_SAMPLE_TIME, time_ms(3000));             // never followed by a depth: no sample

    ASSERT_EQ(c.samples.size(), 3u);
    EXPECT_EQ(c.samples[0].time_ms, 0u);
    EXPECT_EQ(c.samples[0].temperature, std::nullopt);
    EXPECT_EQ(c.samples[1].time_ms, 1999u);
    EXPECT_EQ(c.samples[1].temperature, 21.5);
    EXPECT_EQ(c.samples[1].heart_rate, 60u);
    EXPECT_EQ(c.samples[2].time_ms, 2000u);
    EXPECT_EQ(c.samples[2].temperature, std::nullopt);
    EXPECT_EQ(c.samples[2].heart_rate, std::nullopt);
}

}  // namespace
}  // namespace qvl::engine

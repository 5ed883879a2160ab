// The dive parser's rules as pure functions: depth rounding, the time-zone
// rule and the sample collector.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "engine/parse.h"
#include "support/scoped_env.h"

namespace qvl::engine {
namespace {

using qvl::testing::ScopedEnv;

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
    const ScopedEnv tz("TZ", "XXX-1");
    const HostZone host;
    dc_datetime_t dt{2024, 5, 17, 10, 0, 0, DC_TIMEZONE_NONE};
    const int64_t local_ticks = dc_datetime_mktime(&dt);

    const DiveStart without_zone = dive_start(dt, host);
    EXPECT_EQ(without_zone.utc_offset_s, 3600);
    EXPECT_EQ(without_zone.start_ts, local_ticks - 3600);

    dt.timezone = 7200;
    const DiveStart with_zone = dive_start(dt, host);
    EXPECT_EQ(with_zone.utc_offset_s, 7200);
    EXPECT_EQ(with_zone.start_ts, dc_datetime_mktime(&dt));
}

// A date without a zone takes the host zone's offset in force on that date.
TEST(DiveStart, DaylightSavingOfTheDivesOwnDate) {
    struct Case {
        const char* zone;
        dc_datetime_t local;
        int32_t offset;
    };
    const char* central_europe = "CET-1CEST,M3.5.0,M10.5.0/3";
    const char* east_australia = "AEST-10AEDT,M10.1.0,M4.1.0/3";
    const Case cases[] = {
        {central_europe, {2024, 1, 15, 10, 0, 0, DC_TIMEZONE_NONE}, 3600},
        {central_europe, {2024, 7, 15, 10, 0, 0, DC_TIMEZONE_NONE}, 7200},
        {central_europe, {2024, 3, 31, 1, 59, 59, DC_TIMEZONE_NONE}, 3600},
        {central_europe, {2024, 3, 31, 3, 0, 0, DC_TIMEZONE_NONE}, 7200},
        // Skipped by the clock change: the offset after it.
        {central_europe, {2024, 3, 31, 2, 30, 0, DC_TIMEZONE_NONE}, 7200},
        // Lived twice: the first of the two.
        {central_europe, {2024, 10, 27, 2, 30, 0, DC_TIMEZONE_NONE}, 7200},
        {central_europe, {2024, 10, 27, 3, 0, 0, DC_TIMEZONE_NONE}, 3600},
        {east_australia, {2024, 1, 15, 10, 0, 0, DC_TIMEZONE_NONE}, 39600},
        {east_australia, {2024, 7, 15, 10, 0, 0, DC_TIMEZONE_NONE}, 36000},
    };
    for (const Case& c : cases) {
        const ScopedEnv tz("TZ", c.zone);
        const DiveStart start = dive_start(c.local, HostZone());
        const std::string label = std::string(c.zone) + " " + std::to_string(c.local.month) + "-" +
                                  std::to_string(c.local.day) + " " + std::to_string(c.local.hour) +
                                  ":" + std::to_string(c.local.minute);
        EXPECT_EQ(start.utc_offset_s, c.offset) << label;
        EXPECT_EQ(start.start_ts, dc_datetime_mktime(&c.local) - c.offset) << label;
    }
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

// A time slot is everything between two time values; its temperature and heart
// rate go with its depth, reported before or after it.
TEST(SampleCollector, ValuesBelongToTheDepthOfTheirTimeSlot) {
    SampleCollector c;
    feed(c, DC_SAMPLE_DEPTH, depth(0.5));  // before any time: time 0
    feed(c, DC_SAMPLE_TEMPERATURE, temperature(20.0));
    feed(c, DC_SAMPLE_TEMPERATURE, temperature(21.5));  // replaces the earlier one
    feed(c, DC_SAMPLE_TIME, time_ms(1999));
    feed(c, DC_SAMPLE_HEARTBEAT, heartbeat(60));
    feed(c, DC_SAMPLE_PRESSURE, depth(99.0));  // ignored kind
    feed(c, DC_SAMPLE_DEPTH, depth(1.0));
    feed(c, DC_SAMPLE_DEPTH, depth(1.1));  // a second depth in the slot: its own sample
    feed(c, DC_SAMPLE_TEMPERATURE, temperature(19.0));
    feed(c, DC_SAMPLE_TIME, time_ms(2000));
    feed(c, DC_SAMPLE_TEMPERATURE, temperature(18.0));  // no depth in this slot: dropped
    feed(c, DC_SAMPLE_HEARTBEAT, heartbeat(61));
    feed(c, DC_SAMPLE_TIME, time_ms(3000));
    feed(c, DC_SAMPLE_DEPTH, depth(2.0));
    feed(c, DC_SAMPLE_HEARTBEAT, heartbeat(62));  // the last sample keeps its value
    feed(c, DC_SAMPLE_TIME, time_ms(4000));       // never followed by a depth: no sample

    ASSERT_EQ(c.samples.size(), 4u);
    const auto expect = [&](size_t i, uint32_t ms, double m, std::optional<double> temp,
                            std::optional<uint32_t> bpm) {
        EXPECT_EQ(c.samples[i].time_ms, ms) << i;
        EXPECT_EQ(c.samples[i].depth_m, m) << i;
        EXPECT_EQ(c.samples[i].temperature, temp) << i;
        EXPECT_EQ(c.samples[i].heart_rate, bpm) << i;
    };
    expect(0, 0, 0.5, 21.5, std::nullopt);
    expect(1, 1999, 1.0, std::nullopt, 60u);
    expect(2, 1999, 1.1, 19.0, std::nullopt);
    expect(3, 3000, 2.0, std::nullopt, 62u);
}

}  // namespace
}  // namespace qvl::engine

// dc_datetime_mktime and the parser of the simulated dive format.
#include <gtest/gtest.h>
#include <libdivecomputer/datetime.h>
#include <libdivecomputer/parser.h>

#include <cmath>
#include <limits>

#include "qvl_standin/control.h"
#include "standin/standin_helpers.h"

namespace qvl::standin_test {
namespace {

using namespace qvl::dcsim;

// Fields are read as UTC and the zone offset in seconds is then subtracted: +7200 gives 7200 fewer
// ticks, -18000 gives 18000 more, and DC_TIMEZONE_NONE counts as 0.
TEST(Datetime, MktimeReadsUtcAndSubtractsTheZone) {
    struct Case {
        dc_datetime_t dt;
        dc_ticks_t ticks;
    };
    const Case cases[] = {
        {{2024, 5, 1, 9, 30, 0, DC_TIMEZONE_NONE}, 1714555800},
        {{2024, 5, 1, 9, 30, 0, 0}, 1714555800},
        {{2024, 5, 1, 9, 30, 0, 7200}, 1714555800 - 7200},
        {{2024, 5, 1, 9, 30, 0, -18000}, 1714555800 + 18000},
        {{1970, 1, 1, 0, 0, 0, DC_TIMEZONE_NONE}, 0},
        {{2023, 13, 1, 0, 0, 0, DC_TIMEZONE_NONE}, 1704067200},  // month 13: next January
        {{2024, 2, 29, 23, 59, 60, DC_TIMEZONE_NONE}, 1709251200},
        {{0, 0, 0, 0, 0, 0, DC_TIMEZONE_NONE}, -62169984000},  // still a number
    };
    // Out-of-range fields roll over rather than fail; second 60 of the day's last minute carries
    // into the next day's first second. All-zero fields still give a number, since -1 is kept for
    // a null pointer.
    for (const Case& c : cases) {
        EXPECT_EQ(dc_datetime_mktime(&c.dt), c.ticks)
            << c.dt.year << "-" << c.dt.month << "-" << c.dt.day << " tz " << c.dt.timezone;
    }
    EXPECT_EQ(dc_datetime_mktime(nullptr), -1);
}

TEST(Parser, ReadsDateFieldsAndSamplesInStoredOrder) {
    // records is the raw sequence encode stores, with samples such as temperature and heartbeat
    // allowed before the first time record.
    Dive dive{.year = 2025,
              .month = 12,
              .day = 31,
              .hour = 23,
              .minute = 59,
              .second = 58,
              .timezone = -34200,
              .divetime_s = 2712,
              .maxdepth_m = 42.125,
              .records = {temperature_c(11.5), heartbeat_bpm(72), time_ms(0), depth_m(0.0),
                          pressure_bar(1, 199.5), time_ms(2000), bearing_deg(270), depth_m(1.5)}};
    // Round trip: encode writes the simulated format, and parse reads it back through the
    // library's parser.
    const Parsed parsed = parse(encode(dive));
    ASSERT_EQ(parsed.datetime_status, DC_STATUS_SUCCESS);
    EXPECT_EQ(parsed.datetime.year, 2025);
    EXPECT_EQ(parsed.datetime.month, 12);
    EXPECT_EQ(parsed.datetime.day, 31);
    EXPECT_EQ(parsed.datetime.hour, 23);
    EXPECT_EQ(parsed.datetime.minute, 59);
    EXPECT_EQ(parsed.datetime.second, 58);
    EXPECT_EQ(parsed.datetime.timezone, -34200);
    EXPECT_EQ(parsed.divetime, 2712u);
    EXPECT_DOUBLE_EQ(parsed.maxdepth, 42.125);
    EXPECT_EQ(parsed.samples_status, DC_STATUS_SUCCESS);
    // Samples come back exactly in stored order, not grouped by time. The pressure sample carries
    // only 199.5; the tank index 1 is not part of the compared Sample.
    const std::vector<Sample> expected = {{DC_SAMPLE_TEMPERATURE, 11.5}, {DC_SAMPLE_HEARTBEAT, 72},
                                          {DC_SAMPLE_TIME, 0},           {DC_SAMPLE_DEPTH, 0.0},
                                          {DC_SAMPLE_PRESSURE, 199.5},   {DC_SAMPLE_TIME, 2000},
                                          {DC_SAMPLE_BEARING, 270},      {DC_SAMPLE_DEPTH, 1.5}};
    EXPECT_EQ(parsed.samples, expected);

    // A dive with no zone reads back as DC_TIMEZONE_NONE.
    dive.timezone.reset();
    EXPECT_EQ(parse(encode(dive)).datetime.timezone, DC_TIMEZONE_NONE);
}

TEST(Parser, CarriesOddValuesAndShortDives) {
    const double huge = 1e300;
    // NaN, huge and negative values pass through unchanged, and the largest 32-bit time reads back
    // as 4294967295.0.
    const Parsed odd = parse(encode(
        Dive{.maxdepth_m = std::numeric_limits<double>::quiet_NaN(),
             .records = {time_ms(0xFFFFFFFF), depth_m(std::numeric_limits<double>::quiet_NaN()),
                         depth_m(huge), depth_m(-3.0)}}));
    EXPECT_TRUE(std::isnan(odd.maxdepth));
    ASSERT_EQ(odd.samples.size(), 4u);
    EXPECT_EQ(odd.samples[0].value, 4294967295.0);
    EXPECT_TRUE(std::isnan(odd.samples[1].value));
    EXPECT_EQ(odd.samples[2].value, huge);
    EXPECT_EQ(odd.samples[3].value, -3.0);

    // Zero, one and two time/depth pairs: a dive with no samples still parses successfully, with
    // an empty list.
    for (std::size_t count : {0u, 1u, 2u}) {
        Dive dive;
        for (std::size_t i = 0; i < count; ++i) {
            dive.records.push_back(time_ms(static_cast<unsigned int>(i) * 1000));
            dive.records.push_back(depth_m(1.0));
        }
        const Parsed parsed = parse(encode(dive));
        EXPECT_EQ(parsed.samples_status, DC_STATUS_SUCCESS);
        EXPECT_EQ(parsed.samples.size(), count * 2);
    }
}

TEST(Parser, MalformedBytesGiveDataformat) {
    const Bytes good = encode(Dive{.divetime_s = 60, .records = {time_ms(0), depth_m(2.0)}});
    // Header damaged: nothing can be read.
    for (Bytes bad : {Bytes{}, Bytes(good.begin(), good.begin() + 20), Bytes{'X', 'D', 1},
                      [&] {
                          Bytes b = good;
                          b[2] = 9;
                          return b;
                      }(),
                      [&] {
                          Bytes b = good;
                          b[10] = 4;
                          return b;
                      }()}) {
        const Parsed parsed = parse(bad);
        EXPECT_EQ(parsed.datetime_status, DC_STATUS_DATAFORMAT);
        EXPECT_EQ(parsed.divetime_status, DC_STATUS_DATAFORMAT);
        EXPECT_EQ(parsed.maxdepth_status, DC_STATUS_DATAFORMAT);
        EXPECT_EQ(parsed.samples_status, DC_STATUS_DATAFORMAT);
        EXPECT_TRUE(parsed.samples.empty());
    }
    // Samples damaged: the header still reads; samples before the damage arrive.
    struct Damaged {
        Bytes bytes;
        std::size_t samples;
    };
    Bytes unknown_tag = good;
    unknown_tag.push_back(0x7F);
    for (const Damaged& d :
         {Damaged{Bytes(good.begin(), good.end() - 3), 1}, Damaged{unknown_tag, 2}}) {
        const Parsed parsed = parse(d.bytes);
        EXPECT_EQ(parsed.datetime_status, DC_STATUS_SUCCESS);
        EXPECT_EQ(parsed.divetime, 60u);
        EXPECT_EQ(parsed.samples_status, DC_STATUS_DATAFORMAT);
        EXPECT_EQ(parsed.samples.size(), d.samples);
    }
}

TEST(Parser, ArgumentsAreChecked) {
    SimulatedDevice sim;
    const Bytes dive = encode(Dive{});
    dc_parser_t* parser = nullptr;
    // Creation needs a device, an out-pointer and data; null data is refused even with a size of
    // 1.
    EXPECT_EQ(dc_parser_new(&parser, nullptr, dive.data(), dive.size()), DC_STATUS_INVALIDARGS);
    EXPECT_EQ(dc_parser_new(nullptr, sim.device, dive.data(), dive.size()), DC_STATUS_INVALIDARGS);
    EXPECT_EQ(dc_parser_new(&parser, sim.device, nullptr, 1), DC_STATUS_INVALIDARGS);
    ASSERT_EQ(dc_parser_new(&parser, sim.device, dive.data(), dive.size()), DC_STATUS_SUCCESS);
    EXPECT_EQ(dc_parser_get_datetime(parser, nullptr), DC_STATUS_INVALIDARGS);
    EXPECT_EQ(dc_parser_get_field(parser, DC_FIELD_DIVETIME, 0, nullptr), DC_STATUS_INVALIDARGS);
    double average = 0;
    // Fields the format does not hold, such as average depth, answer UNSUPPORTED.
    EXPECT_EQ(dc_parser_get_field(parser, DC_FIELD_AVGDEPTH, 0, &average), DC_STATUS_UNSUPPORTED);
    // A null callback is accepted and the walk still succeeds.
    EXPECT_EQ(dc_parser_samples_foreach(parser, nullptr, nullptr), DC_STATUS_SUCCESS);
    // parsers counts live parsers: the failed creations added none, the one success makes 1, and
    // destroy brings it back to 0.
    EXPECT_EQ(qvl_standin::counters().parsers, 1);
    EXPECT_EQ(dc_parser_destroy(parser), DC_STATUS_SUCCESS);
    EXPECT_EQ(dc_parser_get_datetime(nullptr, nullptr), DC_STATUS_INVALIDARGS);
    EXPECT_EQ(dc_parser_samples_foreach(nullptr, nullptr, nullptr), DC_STATUS_INVALIDARGS);
    EXPECT_EQ(dc_parser_destroy(nullptr), DC_STATUS_SUCCESS);
    EXPECT_EQ(qvl_standin::counters().parsers, 0);
}

}  // namespace
}  // namespace qvl::standin_test

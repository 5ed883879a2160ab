/*
 * Tests parse_fit on FIT bytes built with FitBuilder: how a stream of record messages is cut into
 * dives, and what each sample carries. It also covers where the UTC offset and discipline come
 * from, and how the reader copes with odd layouts, undefined local types, compressed timestamps,
 * truncated messages and the record cap. Most tests use records_at, one record a second from
 * kStart, and parse with a fixed fallback offset; one passes a function that picks the fallback by
 * dive start. Depths are in millimetres, and FIT seconds come out as Unix seconds once kFitEpoch
 * is added.
 */
#include "fit/fit_parser.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "fit/fit_builder.h"
#include "fit/fit_reader.h"

namespace qvl::fit {
namespace {

using qvl::testing::concat;
using qvl::testing::FitBuilder;
using qvl::testing::le;
using namespace qvl::testing;  // base type constants

constexpr uint32_t kStart = 1'000'000'000;  // a FIT timestamp (2021-09-09)
constexpr int32_t kFallback = 3600;

// Record messages under local type 0: timestamp, depth, temperature, heart rate.
FitBuilder& define_records(FitBuilder& fit, uint8_t local = 0) {
    // Global message 20. record() must lay out its payload in this field order, 10 bytes per
    // message.
    return fit.define(local, 20,
                      {{253, 4, kUint32}, {92, 4, kUint32}, {13, 1, kSint8}, {3, 1, kUint8}});
}

// Temperature 20 and heart rate 60 by default, so tests can check that they reach the samples.
std::vector<uint8_t> record(uint32_t ts, uint32_t depth_mm, int8_t temp = 20, uint8_t hr = 60) {
    return concat({le(ts, 4), le(depth_mm, 4), {static_cast<uint8_t>(temp)}, {hr}});
}

// One record per depth at one-second steps.
FitBuilder records_at(const std::vector<uint32_t>& depths) {
    FitBuilder fit;
    define_records(fit);
    for (size_t i = 0; i < depths.size(); ++i) {
        // Record i carries timestamp kStart + i, so a dive's duration is the index gap between its
        // first and last sample.
        fit.data(0, record(kStart + static_cast<uint32_t>(i), depths[i]));
    }
    return fit;
}

FitImport parse(const FitBuilder& fit) {
    return parse_fit(fit.bytes(), kFallback);
}

TEST(FitParse, TooShortOrHeaderBeyondDataGivesNothing) {
    // Only 14 bytes, all zero: there is nothing after the header to read.
    EXPECT_TRUE(parse_fit(std::vector<uint8_t>(14, 0), 0).dives.empty());

    auto bytes = records_at({0, 500, 1200, 1500, 1200, 800, 250}).bytes();
    ASSERT_EQ(parse_fit(bytes, 0).dives.size(), 1u);
    // The first header byte is the header size. Size − 2 leaves no data before the two CRC bytes,
    // and 255 reaches past the end.
    bytes[0] = static_cast<uint8_t>(bytes.size() - 2);  // header reaches the CRC
    EXPECT_TRUE(parse_fit(bytes, 0).dives.empty());
    bytes[0] = 255;
    EXPECT_TRUE(parse_fit(bytes, 0).dives.empty());
}

struct CutCase {
    const char* what;
    std::vector<uint32_t> depths;
    size_t dives;         // 0 or 1
    size_t samples;       // of the dive
    uint32_t duration_s;  // of the dive
    double max_depth_m;
};

TEST(FitParse, CutsDivesAtTheDepthThresholds) {
    // The cases show the rules. A dive opens at the first sample of at least 400 mm and closes at
    // the first one below 300 mm, that sample included. A closed dive is kept only with at least 5
    // s and a maximum of at least 800 mm. A dive still open at the end is kept with 6 samples,
    // even at 0.405 m, and dropped with 5. E.g. {0, 500, 1200, 1500, 1200, 800, 250} opens at
    // index 1 and closes at index 6: 6 samples, 6 − 1 = 5 s, max 1.5 m.
    const std::vector<CutCase> cases = {
        {"surfaced after 3 s", {0, 500, 1200, 800, 250}, 0, 0, 0, 0},
        {"surfaced after 5 s", {0, 500, 1200, 1500, 1200, 800, 250}, 1, 6, 5, 1.5},
        {"399 starts nothing", {399, 399, 399, 399, 399, 399, 399, 0}, 0, 0, 0, 0},
        {"400 starts, 300 stays, 299 ends", {400, 900, 300, 900, 900, 900, 299, 0}, 1, 7, 6, 0.9},
        {"exactly 800 mm and 5 s", {0, 400, 800, 800, 800, 800, 0}, 1, 6, 5, 0.8},
        {"799 mm", {0, 400, 799, 799, 799, 799, 0}, 0, 0, 0, 0},
        {"4 s", {0, 400, 900, 900, 900, 0}, 0, 0, 0, 0},
        {"open at the end with 6 samples", {0, 400, 401, 402, 403, 404, 405}, 1, 6, 5, 0.405},
        {"open at the end with 5 samples", {0, 5000, 5000, 5000, 5000, 5000}, 0, 0, 0, 0},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.what);
        const FitImport result = parse(records_at(c.depths));
        ASSERT_EQ(result.dives.size(), c.dives);
        // Dropped cases have nothing more to check.
        if (c.dives == 0) continue;
        const DiveRecord& dive = result.dives[0];
        EXPECT_EQ(dive.number, 1u);
        EXPECT_EQ(dive.samples.size(), c.samples);
        EXPECT_EQ(dive.duration_s, c.duration_s);
        EXPECT_DOUBLE_EQ(dive.max_depth_m, c.max_depth_m);
    }
}

TEST(FitParse, DiveCarriesItsSamplesFromTheFirstDeepOneToTheSurfacing) {
    // The first sample is the 500 mm one at kStart + 1. The 250 mm one closes the dive, so the two
    // zeros after it are not samples.
    const FitImport result = parse(records_at({0, 500, 1200, 1500, 1200, 800, 250, 0, 0}));
    ASSERT_EQ(result.dives.size(), 1u);
    const DiveRecord& dive = result.dives[0];
    EXPECT_EQ(dive.start_ts, kFitEpoch + kStart + 1);
    EXPECT_EQ(dive.samples.front().depth_mm, 500);
    EXPECT_EQ(dive.samples.back().depth_mm, 250);
    EXPECT_EQ(dive.samples.back().time, kFitEpoch + kStart + 6);
    EXPECT_EQ(dive.samples[1].temperature, 20.0);
    EXPECT_EQ(dive.samples[1].heart_rate, 60);
    // There is no activity message, so the dive takes the fallback and the file-level offset stays
    // empty.
    EXPECT_EQ(dive.utc_offset_s, kFallback);
    EXPECT_FALSE(result.utc_offset_s.has_value());
}

TEST(FitParse, SeveralDivesAreNumberedInFileOrder) {
    // The 1000 mm record opens the second dive, which closes at 100 mm after 5 s with a 2 m
    // maximum. The final 500 mm record opens a third dive with a single sample, too few to keep.
    const FitImport result = parse(records_at(
        {0, 900, 900, 900, 900, 900, 0, 0, 1000, 2000, 2000, 2000, 2000, 100, 0, 1, 500}));
    ASSERT_EQ(result.dives.size(), 2u);
    EXPECT_EQ(result.dives[0].number, 1u);
    EXPECT_EQ(result.dives[1].number, 2u);
    EXPECT_DOUBLE_EQ(result.dives[1].max_depth_m, 2.0);
}

TEST(FitParse, RecordFieldsThatAreMissingOrOutOfRange) {
    FitBuilder fit;
    // No timestamp field at all.
    fit.define(0, 20, {{92, 4, kUint32}, {13, 1, kSint8}, {3, 1, kUint8}});
    // These values bracket the accepted range: 0 and 250 are dropped, 1 and 249 are kept.
    const std::vector<uint8_t> heart_rates = {0, 250, 1, 249, 0xFF, 100};
    // Every record is 1000 mm with temperature 0x7F and no timestamp, so all six samples fall at
    // FIT time zero and form one dive still open at the end.
    for (uint8_t hr : heart_rates) fit.data(0, concat({le(1000, 4), {0x7F}, {hr}}));
    const FitImport result = parse(fit);
    ASSERT_EQ(result.dives.size(), 1u);
    const auto& samples = result.dives[0].samples;
    ASSERT_EQ(samples.size(), 6u);
    EXPECT_EQ(samples[0].time, kFitEpoch);
    EXPECT_EQ(samples[0].heart_rate, std::nullopt);
    EXPECT_EQ(samples[1].heart_rate, std::nullopt);
    EXPECT_EQ(samples[2].heart_rate, 1);
    EXPECT_EQ(samples[3].heart_rate, 249);
    EXPECT_EQ(samples[4].heart_rate, std::nullopt);   // FIT's invalid uint8
    EXPECT_EQ(samples[0].temperature, std::nullopt);  // FIT's invalid sint8
}

// A record without a usable depth neither ends nor starts a dive.
TEST(FitParse, MissingDepthNeitherEndsNorStartsADive) {
    constexpr uint32_t kInvalid = 0xFFFFFFFF;
    struct Case {
        const char* what;
        std::vector<uint32_t> depths;
        size_t samples;
        uint32_t duration_s;
        double max_depth_m;
    };
    // A record with an unusable depth is not a sample, but its time still passes. In "several in a
    // row" the samples are 900, 2000, 1500, 900 and 0, while the dive runs from index 1 to 7,
    // which is 6 s.
    const std::vector<Case> cases = {
        {"in the middle", {0, 900, 1500, 2000, kInvalid, 2000, 1500, 900, 0}, 7, 7, 2.0},
        {"several in a row", {0, 900, kInvalid, kInvalid, 2000, 1500, 900, 0}, 5, 6, 2.0},
        {"before a dive", {0, kInvalid, 0, 900, 900, 900, 900, 900, 0}, 6, 5, 0.9},
        {"after it surfaced", {0, 900, 900, 900, 900, 900, 0, kInvalid, 0}, 6, 5, 0.9},
        {"as the last record", {0, 900, 900, 900, 900, 900, 900, kInvalid}, 6, 5, 0.9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FitImport result = parse(records_at(c.depths));
        ASSERT_EQ(result.dives.size(), 1u);
        EXPECT_EQ(result.dives[0].samples.size(), c.samples);
        EXPECT_EQ(result.dives[0].duration_s, c.duration_s);
        EXPECT_DOUBLE_EQ(result.dives[0].max_depth_m, c.max_depth_m);
    }

    // A record whose definition has no depth field at all, inside a dive.
    FitBuilder fit = records_at({0, 900, 900, 900});
    // Local type 1 has no depth field; its record at kStart + 4 sits between the 900 mm records of
    // one dive.
    fit.define(1, 20, {{253, 4, kUint32}, {3, 1, kUint8}});
    fit.data(1, concat({le(kStart + 4, 4), {70}}));
    for (uint32_t i = 5; i < 9; ++i) fit.data(0, record(kStart + i, i == 8 ? 0 : 900));
    const FitImport split = parse(fit);
    ASSERT_EQ(split.dives.size(), 1u);
    // One dive runs from kStart + 1 to the surfacing at kStart + 8, 7 s, so the depthless record
    // split nothing.
    EXPECT_EQ(split.dives[0].duration_s, 7u);
}

// Without an activity offset, each dive takes the fallback offset in force at
// its own start (the host zone's, whose offset changes with the season).
TEST(FitParse, FallbackOffsetIsTheOneInForceAtEachDivesStart) {
    const FitImport result = parse_fit(
        records_at({0, 900, 900, 900, 900, 900, 0, 0, 900, 900, 900, 900, 900, 0}).bytes(),
        [](int64_t start_ts) { return start_ts < kFitEpoch + kStart + 5 ? 3600 : 7200; });
    ASSERT_EQ(result.dives.size(), 2u);
    EXPECT_EQ(result.dives[0].utc_offset_s, 3600);
    EXPECT_EQ(result.dives[1].utc_offset_s, 7200);
    EXPECT_FALSE(result.utc_offset_s.has_value());
}

// Activity messages: timestamp (253) and local_timestamp (5).
FitBuilder with_activities(const std::vector<int64_t>& offsets) {
    FitBuilder fit = records_at({0, 900, 900, 900, 900, 900, 0});
    // Global 34. The offset is local_timestamp minus timestamp, so each message carries kStart and
    // kStart + offset.
    fit.define(1, 34, {{253, 4, kUint32}, {5, 4, kUint32}});
    for (int64_t offset : offsets) {
        fit.data(1, concat({le(kStart, 4), le(static_cast<uint32_t>(kStart + offset), 4)}));
    }
    return fit;
}

TEST(FitParse, UtcOffsetFromTheFirstPlausibleActivity) {
    struct Case {
        std::vector<int64_t> offsets;
        std::optional<int32_t> expected;
    };
    // ±50400 s is accepted and 50401 is not. An implausible first message is passed over for the
    // next one, and with two plausible ones the first wins.
    const std::vector<Case> cases = {
        {{50400}, 50400},         {{-50400}, -50400}, {{50401, 7200}, 7200},
        {{-50401}, std::nullopt}, {{}, std::nullopt}, {{3600, 7200}, 3600},
    };
    for (const Case& c : cases) {
        const FitImport result = parse(with_activities(c.offsets));
        EXPECT_EQ(result.utc_offset_s, c.expected);
        ASSERT_EQ(result.dives.size(), 1u);
        EXPECT_EQ(result.dives[0].utc_offset_s, c.expected.value_or(kFallback));
    }
}

TEST(FitParse, DisciplineAliasesInTableOrder) {
    // Matching ignores case and surrounding spaces, and finds an alias inside a longer name ("CWTB
    // training", "mono"). "CWT no fins" gives CNF, not CWT, so the order in which aliases are
    // tried decides.
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"CWT Bi-fin", "CWT-Bi"},    {"CWT no fins", "CNF"},  {"Monofin", "CWT"},
        {"Free immersion", "FIM"},   {"Apnea", std::nullopt}, {"  cnf  ", "CNF"},
        {"CWTB training", "CWT-Bi"}, {"NoFins", "CNF"},       {"mono", "CWT"},
        {"", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(discipline_for_name(name), expected) << name;
    }
}

// Sport messages with field 3 (name) and session messages with field 110.
FitBuilder with_names(const std::vector<std::pair<uint16_t, std::string>>& names) {
    FitBuilder fit = records_at({0, 900, 900, 900, 900, 900, 0});
    // Sport (global 12) carries an enum and a 16-byte name; session (global 18) carries only its
    // 16-byte name. text_field pads both names with zeros.
    fit.define(2, 12, {{0, 1, kEnum}, {3, 16, kString}});
    fit.define(3, 18, {{110, 16, kString}});
    for (const auto& [global, name] : names) {
        if (global == 12) {
            fit.data(2, concat({{53}, text_field(name, 16)}));
        } else {
            fit.data(3, text_field(name, 16));
        }
    }
    return fit;
}

TEST(FitParse, FirstNonBlankNameDecides) {
    struct Case {
        std::vector<std::pair<uint16_t, std::string>> names;
        std::optional<std::string> expected;
    };
    // A non-blank name with no discipline, like "Apnea", still decides, so the "FIM" after it is
    // ignored. Names made only of white space, ASCII or not, are passed over.
    const std::vector<Case> cases = {
        {{{12, "Apnea"}, {18, "FIM"}}, std::nullopt},
        {{{12, "   "}, {18, "FIM"}}, "FIM"},
        {{{12, "\t\xE3\x80\x80"}, {18, "Monofin"}}, "CWT"},  // tab and ideographic space
        {{{18, "CWT Bi-fin"}}, "CWT-Bi"},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        const FitImport result = parse(with_names(c.names));
        EXPECT_EQ(result.discipline, c.expected);
        ASSERT_EQ(result.dives.size(), 1u);
        EXPECT_EQ(result.dives[0].discipline, c.expected);
    }
}

TEST(FitParse, FieldOfAnotherSizeIsSteppedOver) {
    FitBuilder fit;
    // A float32 declared with 2 bytes before the depth: depth must still be read in place.
    fit.define(0, 20, {{253, 4, kUint32}, {13, 2, kFloat32}, {92, 4, kUint32}, {7, 3, 0x55}});
    for (uint32_t i = 0; i < 7; ++i) {
        const uint32_t depth = (i == 0 || i == 6) ? 0 : 1000;
        fit.data(0, concat({le(kStart + i, 4), le(0x4120, 2), le(depth, 4), {1, 2, 3}}));
    }
    const FitImport result = parse(fit);
    ASSERT_EQ(result.dives.size(), 1u);
    EXPECT_DOUBLE_EQ(result.dives[0].max_depth_m, 1.0);
    EXPECT_EQ(result.dives[0].samples[0].temperature, std::nullopt);
}

TEST(FitParse, NumbersOfEveryWidthAndByteOrder) {
    FitBuilder fit;
    // Big-endian definition, depth as float64 and temperature as float32.
    fit.define(0, 20, {{253, 4, kUint32}, {92, 8, kFloat64}, {13, 4, kFloat32}}, true);
    // Big-endian encoder: most significant byte first, the mirror of le.
    auto be = [](uint64_t v, size_t n) {
        std::vector<uint8_t> out;
        for (size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return out;
    };
    // 1234.9 mm comes out as 1234. −5 mm is below the closing threshold, so it ends the dive that
    // 1234.9 opened at index 1.
    const double depths[] = {0.0, 1234.9, 2000.0, 2000.0, 2000.0, 2000.0, -5.0};
    for (uint32_t i = 0; i < 7; ++i) {
        fit.data(0, concat({be(kStart + i, 4), be(std::bit_cast<uint64_t>(depths[i]), 8),
                            be(std::bit_cast<uint32_t>(12.5f), 4)}));
    }
    const FitImport result = parse(fit);
    ASSERT_EQ(result.dives.size(), 1u);
    EXPECT_EQ(result.dives[0].start_ts, kFitEpoch + kStart + 1);
    EXPECT_EQ(result.dives[0].samples[0].depth_mm, 1234);  // truncated toward zero
    EXPECT_EQ(result.dives[0].samples[0].temperature, 12.5);
    EXPECT_EQ(result.dives[0].samples.back().depth_mm, -5);
}

TEST(FitParse, DeveloperDataIsSteppedOver) {
    FitBuilder fit;
    // Two developer fields of 3 and 2 bytes: each message carries 5 extra bytes after the depth,
    // which must be skipped to find the next header.
    fit.define(0, 20, {{253, 4, kUint32}, {92, 4, kUint32}}, false, {3, 2});
    for (uint32_t i = 0; i < 7; ++i) {
        const uint32_t depth = (i == 0 || i == 6) ? 0 : 900;
        fit.data(0, concat({le(kStart + i, 4), le(depth, 4), {0x40, 0x40, 0x40, 0x40, 0x40}}));
    }
    const FitImport result = parse(fit);
    ASSERT_EQ(result.dives.size(), 1u);
    EXPECT_EQ(result.dives[0].samples.size(), 6u);
}

TEST(FitParse, UndefinedLocalTypes) {
    // A compressed header of an undefined type skips one byte; the walk goes on.
    FitBuilder skipped = records_at({0, 900, 900});
    // 0xE0 = 0x80 | (3 << 5), with time offset 0.
    skipped.raw({0xE0});  // compressed, local type 3, never defined
    for (uint32_t i = 3; i < 7; ++i) skipped.data(0, record(kStart + i, i == 6 ? 0 : 900));
    EXPECT_EQ(parse(skipped).dives.size(), 1u);

    // A normal header of an undefined type stops; what was read still counts.
    FitBuilder stopped = records_at({0, 900, 900, 900, 900, 900, 0});
    // 0x05 is a normal data header for local type 5. Had the walk gone on, the records after it
    // would form a second dive, so a single dive shows that it stopped here.
    stopped.raw({0x05});
    for (uint32_t i = 0; i < 7; ++i) stopped.data(0, record(kStart + 10 + i, i == 6 ? 0 : 900));
    EXPECT_EQ(parse(stopped).dives.size(), 1u);
}

TEST(FitParse, RedefinedLocalTypeUsesTheNewLayout) {
    FitBuilder fit;
    fit.define(0, 20, {{253, 4, kUint32}, {92, 4, kUint32}});
    fit.data(0, concat({le(kStart, 4), le(900, 4)}));
    // Local 0 is redefined with a 2-byte depth first and the timestamp second; the messages after
    // it must be read with this layout.
    fit.define(0, 20, {{92, 2, kUint16}, {253, 4, kUint32}});
    for (uint32_t i = 1; i < 7; ++i) {
        fit.data(0, concat({le(i == 6 ? 0 : 1500, 2), le(kStart + i, 4)}));
    }
    const FitImport result = parse(fit);
    ASSERT_EQ(result.dives.size(), 1u);
    // The 900 mm record under the old layout opens the dive, so all seven records are samples.
    EXPECT_EQ(result.dives[0].samples.size(), 7u);
    EXPECT_DOUBLE_EQ(result.dives[0].max_depth_m, 1.5);
}

TEST(FitParse, CompressedTimestampsRebuildTheTime) {
    FitBuilder fit;
    fit.define(0, 20, {{253, 4, kUint32}, {92, 4, kUint32}});
    fit.define(1, 20, {{92, 4, kUint32}});
    const uint32_t base = 0x3B9AC9FE;  // low five bits 30
    fit.data(0, concat({le(base, 4), le(900, 4)}));
    // Each compressed offset replaces the low five bits, adding 32 when it is below the previous
    // one. 31 gives first + 1, and 0 wraps to first + 2; then 1 gives + 3, 5 gives + 7 and 6 gives
    // + 8. The second 6 stays at + 8, since an equal offset does not wrap.
    const uint8_t offsets[] = {31, 0, 1, 5, 6, 6};  // rolls over after 31
    const uint32_t depths[] = {900, 900, 900, 900, 900, 0};
    for (size_t i = 0; i < 6; ++i) fit.compressed(1, offsets[i], le(depths[i], 4));
    const FitImport result = parse(fit);
    ASSERT_EQ(result.dives.size(), 1u);
    const auto& samples = result.dives[0].samples;
    ASSERT_EQ(samples.size(), 7u);
    const int64_t first = kFitEpoch + base;
    EXPECT_EQ(samples[1].time, first + 1);
    EXPECT_EQ(samples[2].time, first + 2);
    EXPECT_EQ(samples[3].time, first + 3);
    EXPECT_EQ(samples[6].time, first + 8);
    // From the full record to the last compressed one: 8 s.
    EXPECT_EQ(result.dives[0].duration_s, 8u);
}

TEST(FitParse, CompressedTimestampWithoutEarlierTimeHasNone) {
    FitBuilder fit;
    fit.define(1, 20, {{92, 4, kUint32}});
    // Six 900 mm samples with no full timestamp before them form a dive still open at the end.
    for (int i = 0; i < 6; ++i) fit.compressed(1, 3, le(900, 4));
    const FitImport result = parse(fit);
    ASSERT_EQ(result.dives.size(), 1u);
    EXPECT_EQ(result.dives[0].start_ts, kFitEpoch);
}

TEST(FitParse, MessageCutOffByTheEndOfTheFileIsDropped) {
    FitBuilder fit = records_at({0, 900, 900, 900, 900, 900});
    auto bytes = fit.bytes();
    // A sixth deep record whose depth runs two bytes past the end of the file.
    bytes.resize(bytes.size() - 2);
    const auto last = record(kStart + 6, 900);
    // 0 is the normal header of local type 0; only 6 of the 10 payload bytes follow it.
    bytes.insert(bytes.end(), 0);
    bytes.insert(bytes.end(), last.begin(), last.begin() + 6);
    EXPECT_TRUE(parse_fit(bytes, 0).dives.empty());  // still 5 samples: dropped

    bytes.insert(bytes.end(), last.begin() + 6, last.end());
    EXPECT_EQ(parse_fit(bytes, 0).dives.size(), 1u);  // reads into the CRC bytes
}

TEST(FitParse, MessageWhoseDeveloperDataRunsPastTheEndStillCounts) {
    FitBuilder fit = records_at({0, 900, 900, 900, 900, 900});  // an open dive of 5 samples
    // Developer data of 200 bytes is declared but only 3 follow. The regular fields are complete,
    // so the record still yields a sample.
    fit.define(1, 20, {{253, 4, kUint32}, {92, 4, kUint32}}, false, {200});
    fit.data(1, concat({le(kStart + 6, 4), le(900, 4), {1, 2, 3}}));  // 197 bytes short
    const FitImport result = parse(fit);
    ASSERT_EQ(result.dives.size(), 1u);  // the sixth sample keeps the open dive
    EXPECT_EQ(result.dives[0].samples.size(), 6u);
    EXPECT_EQ(result.dives[0].samples.back().time, kFitEpoch + kStart + 6);
}

TEST(FitParse, StopsAfterMoreThanAMillionRecords) {
    // A deep tail of 6 samples opens a dive; it ends the file, so it is kept
    // only when it lies within the first 1,000,001 records.
    auto build = [](size_t shallow) {
        FitBuilder fit;
        fit.define(0, 20, {{92, 4, kUint32}});
        const auto zero = le(0, 4);
        for (size_t i = 0; i < shallow; ++i) fit.data(0, zero);
        for (int i = 0; i < 6; ++i) fit.data(0, le(1000, 4));
        return fit.bytes();
    };
    // Here shallow + 6 = kMaxRecords + 1 records in all, the last still within the limit. One more
    // shallow record pushes the sixth deep record past it, leaving an open tail of 5.
    EXPECT_EQ(parse_fit(build(kMaxRecords + 1 - 6), 0).dives.size(), 1u);
    EXPECT_TRUE(parse_fit(build(kMaxRecords + 2 - 6), 0).dives.empty());
}

TEST(FitParse, ToInteger) {
    // to_integer truncates toward zero, maps NaN to 0 and clamps values beyond the int64_t range
    // to its ends.
    EXPECT_EQ(to_integer(2.9), 2);
    EXPECT_EQ(to_integer(-2.9), -2);
    EXPECT_EQ(to_integer(std::nan("")), 0);
    EXPECT_EQ(to_integer(1e300), INT64_MAX);
    EXPECT_EQ(to_integer(-1e300), INT64_MIN);
}

}  // namespace
}  // namespace qvl::fit

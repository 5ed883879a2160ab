// FIT files written by the official FIT SDK's Encoder (make_fixtures.mjs):
// the dives we cut from them, and our record reading checked against the
// SDK's Decoder on the same bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fit/fit_parser.h"
#include "fit/fit_reader.h"
#include "garmin/fit_head.h"

namespace qvl::fit {
namespace {

// Start times here are Unix seconds, kFitEpoch plus FIT seconds, the same scale
// DiveRecord::start_ts uses.
constexpr int64_t kStart = kFitEpoch + 1'100'000'000;  // the fixtures' first record
// Differs from every offset the files carry (3600, -18000, 0), so each dive shows whether it got
// the file's offset or this one.
constexpr int32_t kFallback = 7200;

std::string fixture_path(const std::string& name) {
    return std::string(QVL_FIXTURES_DIR) + "/fit/" + name;
}

std::vector<uint8_t> read_fixture(const std::string& name) {
    std::ifstream in(fixture_path(name), std::ios::binary);
    // EXPECT rather than ASSERT: a missing file is reported, and the function still returns, with
    // an empty vector.
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ExpectedDive {
    int64_t start_ts;
    uint32_t duration_s;
    double max_depth_m;
    size_t samples;
};

struct FixtureCase {
    const char* name;
    std::vector<ExpectedDive> dives;
    std::optional<std::string> discipline;
    std::optional<int32_t> utc_offset_s;
    // The expected result of garmin::fit_head_is_dive on the whole file: 1 for the dive files, 0
    // for running.fit.
    uint8_t head_verdict;
};

const std::vector<FixtureCase>& fixture_cases() {
    // Built once, on first call. Each case lists its dives in file order with start, duration,
    // maximum depth and sample count.
    static const std::vector<FixtureCase> cases = {
        {"breath_hold_dives.fit",
         {{kStart + 5, 25, 12.345, 26}, {kStart + 36, 41, 20.0, 42}, {kStart + 90, 17, 8.0, 18}},
         "CWT-Bi",
         3600,
         1},
        // Cut inside the second dive: it is still open at the end, with its many samples.
        {"truncated.fit",
         {{kStart + 5, 25, 12.345, 26}, {kStart + 36, 31, 20.0, 32}},
         std::nullopt,
         std::nullopt,
         1},
        {"discipline_cnf.fit", {{kStart + 5, 21, 10.0, 22}}, "CNF", -18000, 1},
        {"discipline_cwt_bi.fit", {{kStart + 5, 21, 10.0, 22}}, "CWT-Bi", -18000, 1},
        {"discipline_cwt.fit", {{kStart + 5, 21, 10.0, 22}}, "CWT", -18000, 1},
        {"discipline_fim.fit", {{kStart + 5, 21, 10.0, 22}}, "FIM", -18000, 1},
        {"discipline_none.fit", {{kStart + 5, 21, 10.0, 22}}, std::nullopt, -18000, 1},
        {"developer_fields.fit",
         {{kStart + 5, 31, 15.0, 32}, {kStart + 42, 13, 6.0, 14}},
         "FIM",
         3600,
         1},
        {"running.fit", {}, std::nullopt, 0, 0},
        {"compressed_timestamps.fit", {{kStart + 31, 5, 3.0, 6}}, std::nullopt, std::nullopt, 1},
    };
    return cases;
}

TEST(FitFixtures, DivesOfEachFile) {
    for (const FixtureCase& c : fixture_cases()) {
        SCOPED_TRACE(c.name);
        const auto bytes = read_fixture(c.name);
        // Every file is parsed with the same fallback, so a dive from a file without an offset
        // shows 7200.
        const FitImport result = parse_fit(bytes, kFallback);
        EXPECT_EQ(result.discipline, c.discipline);
        EXPECT_EQ(result.utc_offset_s, c.utc_offset_s);
        ASSERT_EQ(result.dives.size(), c.dives.size());
        for (size_t i = 0; i < c.dives.size(); ++i) {
            const DiveRecord& dive = result.dives[i];
            // Dive numbers start at 1 and follow file order.
            EXPECT_EQ(dive.number, i + 1);
            EXPECT_EQ(dive.start_ts, c.dives[i].start_ts);
            EXPECT_EQ(dive.duration_s, c.dives[i].duration_s);
            EXPECT_DOUBLE_EQ(dive.max_depth_m, c.dives[i].max_depth_m);
            EXPECT_EQ(dive.samples.size(), c.dives[i].samples);
            EXPECT_EQ(dive.discipline, c.discipline);
            // A dive takes the file's offset when there is one, otherwise the fallback.
            EXPECT_EQ(dive.utc_offset_s, c.utc_offset_s.value_or(kFallback));
        }
        // The quick head check on the same bytes must agree with the case's verdict.
        EXPECT_EQ(garmin::fit_head_is_dive(bytes), c.head_verdict);
    }
}

TEST(FitFixtures, CompressedTimestampsFollowTheFullOne) {
    const FitImport result = parse_fit(read_fixture("compressed_timestamps.fit"), 0);
    ASSERT_EQ(result.dives.size(), 1u);
    const auto& samples = result.dives[0].samples;
    for (size_t i = 0; i < samples.size(); ++i) {
        // Each sample is one second after the one before, from kStart + 31 on, with no jump where
        // the five-bit time offset wraps.
        EXPECT_EQ(samples[i].time, kStart + 31 + static_cast<int64_t>(i));  // across the rollover
    }
}

// A MessageSink that keeps every record and ignores activity and name messages, so read_messages
// can be compared field by field with the SDK.
class Collector : public MessageSink {
public:
    void on_record(const RecordFields& record) override { records.push_back(record); }
    void on_activity(const ActivityFields&) override {}
    void on_names(const NameFields&) override {}
    std::vector<RecordFields> records;
};

// Runs sdk_records.mjs through node on the fixture and parses its standard output as JSON holding
// a records array. A failed popen gives an empty object, and a nonzero exit is reported.
nlohmann::json sdk_records(const std::string& name) {
    const std::string command = "node '" + std::string(QVL_TESTS_DIR) + "/fit/sdk_records.mjs' '" +
                                fixture_path(name) + "'";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (!pipe) return {};
    std::string out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return nlohmann::json::parse(out);
}

void expect_same(const std::optional<double>& ours, const nlohmann::json& theirs, const char* field,
                 size_t index) {
    // A null from the SDK means the field is absent, and ours must be absent too; otherwise the
    // two values must be exactly equal as doubles.
    if (theirs.is_null()) {
        EXPECT_FALSE(ours.has_value()) << field << " of record " << index;
    } else {
        // ASSERT returns from expect_same before *ours could read an empty optional.
        ASSERT_TRUE(ours.has_value()) << field << " of record " << index;
        EXPECT_EQ(*ours, theirs.get<double>()) << field << " of record " << index;
    }
}

TEST(FitFixtures, RecordsAgreeWithTheSdkDecoder) {
    for (const FixtureCase& c : fixture_cases()) {
        // The SDK's Decoder does not read compressed timestamp headers.
        if (c.name == std::string("compressed_timestamps.fit")) continue;
        SCOPED_TRACE(c.name);
        const nlohmann::json sdk = sdk_records(c.name);
        Collector ours;
        // Reads the same bytes the SDK decoded, as raw messages with no dive cutting.
        read_messages(read_fixture(c.name), ours);
        const auto& theirs = sdk.at("records");
        ASSERT_EQ(ours.records.size(), theirs.size());
        // Guards against passing vacuously when both sides read no records.
        ASSERT_FALSE(ours.records.empty());
        for (size_t i = 0; i < theirs.size(); ++i) {
            expect_same(ours.records[i].timestamp, theirs[i]["timestamp"], "timestamp", i);
            expect_same(ours.records[i].depth, theirs[i]["depth"], "depth", i);
            expect_same(ours.records[i].temperature, theirs[i]["temperature"], "temperature", i);
            expect_same(ours.records[i].heart_rate, theirs[i]["heart_rate"], "heart_rate", i);
        }
    }
}

}  // namespace
}  // namespace qvl::fit

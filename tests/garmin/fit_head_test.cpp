/*
 * Checks fit_head_is_dive, which reads the head of a FIT file and answers 1 for a dive, 0 for
 * another sport and 2 when it cannot tell. Each case builds bytes with FitBuilder, sometimes
 * damages one byte, and compares the verdict. A second test pins the message count after which the
 * check stops looking.
 */
#include "garmin/fit_head.h"

#include <gtest/gtest.h>

#include "fit/fit_builder.h"

namespace qvl::garmin {
namespace {

using namespace qvl::testing;

// Builds a file_id message and then a sport message (global 12) whose field 0 carries `value`.
// Field 3 holds the text "Dive" whatever the value, so the running case shows that the name alone
// decides nothing.
std::vector<uint8_t> sport(uint8_t value) {
    FitBuilder fit;
    fit.define(0, 0, {{0, 1, kEnum}});  // file_id
    fit.data(0, {4});
    fit.define(1, 12, {{1, 1, kEnum}, {0, 1, kEnum}, {3, 4, kString}});
    fit.data(1, concat({{0}, {value}, text_field("Dive", 4)}));
    return fit.bytes();
}

// A record definition (global 20) holding `field`: field 92 makes the head a dive, and another
// number leaves the verdict open.
std::vector<uint8_t> record_definition(uint8_t field) {
    FitBuilder fit;
    fit.define(0, 20, {{253, 4, kUint32}, {field, 4, kUint32}});
    fit.data(0, concat({le(1, 4), le(2, 4)}));
    return fit.bytes();
}

TEST(FitHead, Verdicts) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint8_t verdict;
    };
    auto not_fit = sport(53);
    // Byte 9 belongs to the ".FIT" signature, so changing it gives 0 rather than 2.
    not_fit[9] = 'f';
    auto small_header = sport(53);
    // Byte 0 is the header size, and 11 gives the verdict 2.
    small_header[0] = 11;

    FitBuilder wide_sport;  // field 0 of size 2 decides nothing; the depth definition follows
    wide_sport.define(0, 12, {{0, 2, kUint16}}).data(0, le(53, 2));
    wide_sport.define(1, 20, {{92, 4, kUint32}});

    FitBuilder developer;  // developer bytes are stepped over so the sport message is read in step
    developer.define(0, 20, {{253, 4, kUint32}}, false, {2});
    developer.data(0, concat({le(1, 4), {53, 53}}));
    developer.define(1, 12, {{0, 1, kEnum}}).data(1, {1});

    FitBuilder undefined_after_depth;
    undefined_after_depth.define(0, 20, {{92, 4, kUint32}}).raw({0x03, 0, 0, 0, 0});

    FitBuilder compressed;  // compressed headers use local types 0-3
    compressed.define(2, 12, {{0, 1, kEnum}}).compressed(2, 7, {53});

    FitBuilder big_endian;
    big_endian.define(0, 12, {{0, 1, kEnum}}, true).data(0, {53});

    FitBuilder cut_short;  // the sport message's data runs past the head
    cut_short.define(0, 12, {{3, 8, kString}, {0, 1, kEnum}}).raw({0, 'D', 'i'});

    const auto diving = sport(53);
    // A verdict once reached stands, so the depth definition decides before the undefined local
    // type 3 is met. A sport message whose data runs past the end leaves 2.
    const std::vector<Case> cases = {
        {"13 bytes", std::vector<uint8_t>(diving.begin(), diving.begin() + 13), 2},
        {"no .FIT", not_fit, 0},
        {"header size 11", small_header, 2},
        {"diving", sport(53), 1},
        {"running", sport(1), 0},
        {"depth field in a record definition", record_definition(92), 1},
        {"neither", record_definition(93), 2},
        {"sport field of size 2", wide_sport.bytes(), 1},
        {"developer fields", developer.bytes(), 0},
        {"undefined local type after depth", undefined_after_depth.bytes(), 1},
        {"compressed header", compressed.bytes(), 1},
        {"big-endian definition", big_endian.bytes(), 1},
        {"message cut short", cut_short.bytes(), 2},
    };
    for (const Case& c : cases) EXPECT_EQ(fit_head_is_dive(c.bytes), c.verdict) << c.what;
}

// One definition plus 19,998 data messages make 19,999, so the sport definition is message 20,000
// and its data is 20,001, past the limit. One fewer filler brings the data to 20,000, and its
// running value 1 gives 0.
TEST(FitHead, StopsAfterTwentyThousandMessages) {
    FitBuilder fit;
    fit.define(0, 0, {{0, 1, kEnum}});
    for (int i = 0; i < 19'998; ++i) fit.data(0, {4});
    fit.define(1, 12, {{0, 1, kEnum}}).data(1, {1});  // message 20,001: never looked at
    EXPECT_EQ(fit_head_is_dive(fit.bytes()), 2);

    FitBuilder earlier;
    earlier.define(0, 0, {{0, 1, kEnum}});
    for (int i = 0; i < 19'997; ++i) earlier.data(0, {4});
    earlier.define(1, 12, {{0, 1, kEnum}}).data(1, {1});  // message 20,000
    EXPECT_EQ(fit_head_is_dive(earlier.bytes()), 0);
}

}  // namespace
}  // namespace qvl::garmin

/*
 * Checks parse_semver and the precedence helpers against semantic-versioning cases. Every part of
 * a full version is read, and malformed text is refused. Ordered pairs are compared in both
 * directions, and build metadata leaves precedence unchanged.
 */
#include "updater/semver.h"

#include <gtest/gtest.h>

namespace qvl::updater {
namespace {

TEST(SemVer, ParsesAllParts) {
    const auto version = parse_semver("1.20.300-rc.1+build.7");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->major, 1u);
    EXPECT_EQ(version->minor, 20u);
    EXPECT_EQ(version->patch, 300u);
    // The pre-release is split at its dots into identifiers, while the build metadata stays one
    // string.
    EXPECT_EQ(version->pre_release, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(version->build, "build.7");
}

TEST(SemVer, RejectsWhatIsNoSemanticVersion) {
    // Each text breaks one rule: too few or too many core parts, a prefix, a leading zero, a
    // non-numeric part, an empty pre-release, identifier or build, a numeric identifier with a
    // leading zero, a trailing space, a sign, or a major number too large to parse.
    for (const char* text :
         {"", "0.2", "0.2.4.1", "v0.2.5", "01.2.3", "0.2.x", "0.2.4-", "0.2.4-rc..1", "0.2.4-01",
          "0.2.4+", "0.2.4 ", "-1.2.3", "18446744073709551616.0.0"}) {
        EXPECT_FALSE(parse_semver(text)) << text;
    }
}

TEST(SemVer, PrecedenceFollowsTheRules) {
    struct Case {
        const char* lower;
        const char* higher;
    };
    // The pairs cover numeric rather than textual order (0.2.9 below 0.2.10, -2 below -10),
    // numeric identifiers ranking below alphanumeric ones, and a pre-release of a later patch
    // still being newer than the earlier release.
    for (const Case& c :
         {Case{"0.2.4", "0.2.5"}, Case{"0.2.4", "0.3.0"}, Case{"0.9.9", "1.0.0"},
          Case{"0.2.9", "0.2.10"}, Case{"0.2.5-rc.1", "0.2.5"},
          Case{"0.2.5-alpha", "0.2.5-alpha.1"}, Case{"0.2.5-alpha.1", "0.2.5-beta"},
          Case{"0.2.5-2", "0.2.5-10"}, Case{"0.2.5-10", "0.2.5-a"}, Case{"0.2.4", "0.2.5-rc.1"}}) {
        const auto lower = parse_semver(c.lower);
        const auto higher = parse_semver(c.higher);
        ASSERT_TRUE(lower && higher) << c.lower << " " << c.higher;
        EXPECT_TRUE(is_newer(*higher, *lower)) << c.higher << " > " << c.lower;
        EXPECT_FALSE(is_newer(*lower, *higher)) << c.lower << " < " << c.higher;
    }
}

TEST(SemVer, BuildMetadataDoesNotMakeAVersionNewer) {
    EXPECT_EQ(compare_precedence(*parse_semver("0.2.4+linux"), *parse_semver("0.2.4")), 0);
    EXPECT_FALSE(is_newer(*parse_semver("0.2.4"), *parse_semver("0.2.4")));
}

}  // namespace
}  // namespace qvl::updater

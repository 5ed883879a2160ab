// Semantic versions (major.minor.patch[-pre-release][+build]) and their precedence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::updater {

struct SemVer {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers, empty for a release
    std::string build;                     // ignored for precedence
};

// Parses a strict semantic version; none when the text is not one.
std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as `a` has lower, equal or higher precedence than `b`.
int compare_precedence(const SemVer& a, const SemVer& b);

inline bool is_newer(const SemVer& candidate, const SemVer& current) {
    return compare_precedence(candidate, current) > 0;
}

}  // namespace qvl::updater

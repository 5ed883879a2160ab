/*
 * Parses semantic version text into SemVer and ranks two versions. parse_semver cuts off the build
 * at the first '+', then the pre-release at the first '-', and requires three numeric core parts.
 * compare_precedence compares the core numbers, then the pre-release identifiers one by one, and
 * ignores the build.
 */
#include "updater/semver.h"

#include <algorithm>
#include <charconv>

namespace qvl::updater {
namespace {

bool is_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits without a leading zero (except "0" itself) that fit 64 bits.
std::optional<uint64_t> parse_number(std::string_view text) {
    // from_chars catches overflow, so "18446744073709551616", one past the 64-bit maximum, fails;
    // "007" fails for its leading zero.
    if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Always gives at least one part: "" gives one empty part and "a..b" gives "a", "" and "b", which
// valid_identifiers then rejects.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Dot-separated, non-empty identifiers; numeric ones without leading zeros when `strict_numbers`.
bool valid_identifiers(std::string_view text, bool strict_numbers) {
    for (const std::string_view part : split(text, '.')) {
        if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) {
            return false;
        }
        // Build identifiers pass false, so "+001" is accepted while a pre-release "-001" is not.
        if (strict_numbers && is_digits(part) && !parse_number(part)) return false;
    }
    return true;
}

int compare_identifier(std::string_view a, std::string_view b) {
    const bool a_numeric = is_digits(a);
    const bool b_numeric = is_digits(b);
    if (a_numeric && b_numeric) {
        // Without leading zeros, a longer digit string is the larger number, so "9" ranks below
        // "10" with no conversion and no risk of overflow.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b);
    }
    // Numeric identifiers rank below alphanumeric ones, and the rest compare byte by byte, so "2"
    // < "alpha" and "Beta" < "alpha".
    if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
    return a.compare(b);
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    // '+' is cut first so a build may contain '-', as in "1.0.0+build-7". The first '-' left after
    // that starts the pre-release, which may hold more dashes, as in "1.0.0-alpha-beta".
    if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
        const std::string_view build = text.substr(plus + 1);
        if (!valid_identifiers(build, false)) return std::nullopt;
        version.build = std::string(build);
        text = text.substr(0, plus);
    }
    if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
        const std::string_view pre = text.substr(dash + 1);
        if (!valid_identifiers(pre, true)) return std::nullopt;
        for (const std::string_view part : split(pre, '.')) version.pre_release.emplace_back(part);
        text = text.substr(0, dash);
    }
    const std::vector<std::string_view> core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    const auto major = parse_number(core[0]);
    const auto minor = parse_number(core[1]);
    const auto patch = parse_number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

int compare_precedence(const SemVer& a, const SemVer& b) {
    for (const auto& [x, y] :
         {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
        if (x != y) return x < y ? -1 : 1;
    }
    // A release ranks above any of its pre-releases.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        if (a.pre_release.empty() == b.pre_release.empty()) return 0;
        return a.pre_release.empty() ? 1 : -1;
    }
    // 1.0.0-alpha ranks below 1.0.0-alpha.1 because every shared identifier is equal and the
    // shorter list is lower.
    const size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (size_t i = 0; i < common; ++i) {
        if (const int order = compare_identifier(a.pre_release[i], b.pre_release[i]); order != 0) {
            return order < 0 ? -1 : 1;
        }
    }
    if (a.pre_release.size() == b.pre_release.size()) return 0;
    return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace qvl::updater

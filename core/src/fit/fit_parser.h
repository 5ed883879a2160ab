// FIT activity files into dives: the depth of the record messages is cut into
// dives, which take their UTC offset from the activity message and their
// discipline from the sport or session name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dive_record.h"

namespace qvl::fit {

// Depths, in millimetres, that start and end a dive.
inline constexpr int64_t kDiveStartDepthMm = 400;
inline constexpr int64_t kDiveEndDepthMm = 299;
// A surfaced dive is kept only when it lasts this long and reaches this deep.
inline constexpr int64_t kMinDiveDurationS = 5;
inline constexpr int32_t kMinDiveDepthMm = 800;
// A dive still open at the end of the file is kept only with this many samples.
inline constexpr size_t kMinOpenDiveSamples = 6;
// The largest UTC offset an activity message may give, either way (14 hours).
inline constexpr int64_t kMaxActivityOffsetS = 50'400;

struct FitImport {
    std::vector<DiveRecord> dives;          // in the order they end in the file
    std::optional<std::string> discipline;  // also set on every dive
    std::optional<int32_t> utc_offset_s;    // none when the fallback was used
};

// The UTC offset of a dive whose file gives none, from the dive's start
// (seconds since 1970 UTC): the host zone's offset in force then.
using FallbackOffset = std::function<int32_t(int64_t start_ts)>;

// Never fails: a damaged or foreign file gives fewer dives or none.
FitImport parse_fit(std::span<const uint8_t> bytes, const FallbackOffset& fallback_utc_offset);
// The same with one fallback offset for every dive.
FitImport parse_fit(std::span<const uint8_t> bytes, int32_t fallback_utc_offset_s);

// "CNF", "CWT-Bi", "CWT" or "FIM" for a sport or profile name; none when no alias matches.
std::optional<std::string> discipline_for_name(std::string_view name);

// A FIT number as an integer: truncated toward zero, saturated, NaN as 0.
int64_t to_integer(double value);

}  // namespace qvl::fit

// The dive as the rest of the system sees it, whatever device it came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvl {

// One point of the depth profile.
struct DiveSample {
    int64_t time = 0;                   // seconds since 1970-01-01 00:00 UTC
    int32_t depth_mm = 0;               // depth in millimetres
    std::optional<double> temperature;  // water temperature, °C
    std::optional<int32_t> heart_rate;  // beats per minute

    bool operator==(const DiveSample&) const = default;
};

// One dive.
struct DiveRecord {
    uint64_t number = 0;       // 1-based position in its download
    int64_t start_ts = 0;      // start, seconds since 1970 UTC
    int32_t utc_offset_s = 0;  // positive east of UTC
    uint32_t duration_s = 0;
    double max_depth_m = 0.0;
    std::vector<DiveSample> samples;
    std::optional<std::string> discipline;  // "CNF", "CWT-Bi", "CWT" or "FIM"

    bool operator==(const DiveRecord&) const = default;
};

}  // namespace qvl

// Turning one raw dive read through libdivecomputer into a DiveRecord.
#pragma once

#include <libdivecomputer/datetime.h>
#include <libdivecomputer/parser.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/host_zone.h"

namespace qvl::engine {

// A sample as collected while parsing: milliseconds from the start, metres.
struct RawSample {
    uint32_t time_ms = 0;
    double depth_m = 0.0;
    std::optional<double> temperature;
    std::optional<uint32_t> heart_rate;
};

// The user data of on_sample. Only depth values create samples. The values
// reported between two time values form one time slot: a temperature or heart
// rate belongs to the depth of its own slot, reported before or after it, and
// is dropped when its slot has no depth.
struct SampleCollector {
    uint32_t time_ms = 0;
    std::optional<double> pending_temperature;  // seen in this slot before its depth
    std::optional<uint32_t> pending_heart_rate;
    bool slot_has_sample = false;  // the last sample belongs to this slot
    std::vector<RawSample> samples;
};

// libdivecomputer's sample callback; `userdata` is a SampleCollector.
void on_sample(dc_sample_type_t type, const dc_sample_value_t* value, void* userdata);

struct DiveStart {
    int64_t start_ts = 0;
    int32_t utc_offset_s = 0;
};

// The dive's UTC start and offset: a date without a time zone is taken to be
// in the host's zone, with the offset in force on that date.
DiveStart dive_start(const dc_datetime_t& datetime, const HostZone& host_zone);

// Metres to millimetres, halves away from zero, saturated to 32 bits; NaN gives 0.
int32_t depth_to_mm(double metres);

}  // namespace qvl::engine

// Turning one raw dive read through libdivecomputer into a DiveRecord.
#pragma once

#include <libdivecomputer/datetime.h>
#include <libdivecomputer/parser.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace qvl::engine {

// A sample as collected while parsing: milliseconds from the start, metres.
struct RawSample {
    uint32_t time_ms = 0;
    double depth_m = 0.0;
    std::optional<double> temperature;
    std::optional<uint32_t> heart_rate;
};

// The user data of on_sample. Temperature and heart rate wait for the next
// depth value, which is the only thing that creates a sample.
struct SampleCollector {
    uint32_t time_ms = 0;
    std::optional<double> pending_temperature;
    std::optional<uint32_t> pending_heart_rate;
    std::vector<RawSample> samples;
};

// libdivecomputer's sample callback; `userdata` is a SampleCollector.
void on_sample(dc_sample_type_t type, const dc_sample_value_t* value, void* userdata);

struct DiveStart {
    int64_t start_ts = 0;
    int32_t utc_offset_s = 0;
};

// The dive's UTC start and offset: a date without a time zone is taken to be
// in the host's zone.
DiveStart dive_start(const dc_datetime_t& datetime, int32_t host_offset_s);

// Metres to millimetres, halves away from zero, saturated to 32 bits; NaN gives 0.
int32_t depth_to_mm(double metres);

}  // namespace qvl::engine

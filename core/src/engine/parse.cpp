/*
 * Turns one raw dive into a DiveRecord. dive_start converts the dive's date into a UTC start and
 * an offset. on_sample gathers depth, temperature and heart-rate values into a SampleCollector
 * while libdivecomputer walks the samples. parse_dive then builds whole-second sample times from
 * the start and converts each depth with depth_to_mm.
 */
#include "engine/parse.h"

#include <cmath>
#include <limits>
#include <string>

#include "engine/engine.h"
#include "engine/status.h"

namespace qvl::engine {

namespace {

// Puts a temperature or heart rate into the current slot's depth sample when one exists; otherwise
// it is held as pending until that depth arrives. Member pointers let one template serve both
// kinds of value.
template <class Value>
void set_in_slot(SampleCollector& collector, std::optional<Value> RawSample::*field,
                 std::optional<Value> SampleCollector::*pending, Value value) {
    if (collector.slot_has_sample) {
        collector.samples.back().*field = value;
    } else {
        collector.*pending = value;
    }
}

}  // namespace

void on_sample(dc_sample_type_t type, const dc_sample_value_t* value, void* userdata) {
    if (value == nullptr || userdata == nullptr) return;
    auto& collector = *static_cast<SampleCollector*>(userdata);
    switch (type) {
        case DC_SAMPLE_TIME:
            // A new time opens a new slot. Pending values from the previous slot never got a depth
            // and are dropped, and the previous sample stops accepting values.
            collector.time_ms = value->time;
            collector.pending_temperature.reset();
            collector.pending_heart_rate.reset();
            collector.slot_has_sample = false;
            break;
        case DC_SAMPLE_DEPTH:
            try {
                // The new sample takes the values seen earlier in this slot; values reported after
                // it reach it through set_in_slot. A second depth in the same slot makes another
                // sample without the earlier pending values.
                collector.samples.push_back({collector.time_ms, value->depth,
                                             collector.pending_temperature,
                                             collector.pending_heart_rate});
                collector.slot_has_sample = true;
            } catch (...) {
                // Out of memory: the sample is lost rather than unwinding into C.
            }
            // Pending values are cleared even when the push failed, so they never attach to a
            // later depth.
            collector.pending_temperature.reset();
            collector.pending_heart_rate.reset();
            break;
        case DC_SAMPLE_TEMPERATURE:
            set_in_slot(collector, &RawSample::temperature, &SampleCollector::pending_temperature,
                        value->temperature);
            break;
        case DC_SAMPLE_HEARTBEAT:
            set_in_slot(collector, &RawSample::heart_rate, &SampleCollector::pending_heart_rate,
                        value->heartbeat);
            break;
        default:
            break;
    }
}

DiveStart dive_start(const dc_datetime_t& datetime, const HostZone& host_zone) {
    const int64_t ticks = dc_datetime_mktime(&datetime);
    // When the device reports its own zone, that offset is used and the host zone is not
    // consulted.
    if (datetime.timezone != DC_TIMEZONE_NONE) return {ticks, datetime.timezone};
    // The ticks are the wall-clock time read as if it were UTC. For example, 10:00 in a zone at
    // +3600 gives the start 09:00 UTC with offset 3600.
    const int32_t offset = host_zone.offset_at_local(ticks);
    return {ticks - offset, offset};
}

int32_t depth_to_mm(double metres) {
    // NaN has no integer value, so it maps to 0 before any conversion.
    if (std::isnan(metres)) return 0;
    // For example, 12.3456 m gives 12345.6, which rounds to 12346 mm.
    const double mm = std::round(metres * 1000.0);
    // Values outside int32_t's range are clamped before the cast, because converting an
    // out-of-range double to an integer is undefined.
    if (mm <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    if (mm >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(mm);
}

Result<DiveRecord> Engine::parse_dive(dc_device_t* device, const unsigned char* data, size_t size,
                                      const HostZone& host_zone) const {
    dc_parser_t* parser = nullptr;
    const dc_status_t created = dc_parser_new(&parser, device, data, size);
    if (created != DC_STATUS_SUCCESS) {
        return make_error("dc_parser_new: " + std::string(status_name(created)));
    }

    dc_datetime_t datetime{};
    (void)dc_parser_get_datetime(parser, &datetime);
    const DiveStart start = dive_start(datetime, host_zone);

    unsigned int divetime = 0;
    double maxdepth = 0.0;
    (void)dc_parser_get_field(parser, DC_FIELD_DIVETIME, 0, &divetime);
    (void)dc_parser_get_field(parser, DC_FIELD_MAXDEPTH, 0, &maxdepth);

    SampleCollector collector;
    // The parser is destroyed before the walk's status is checked, so every later return has
    // already released it.
    const dc_status_t walked = dc_parser_samples_foreach(parser, &on_sample, &collector);
    dc_parser_destroy(parser);

    if (walked != DC_STATUS_SUCCESS) {
        return make_error("samples_foreach: " + std::string(status_name(walked)));
    }
    // A dive with fewer than two depth samples is returned as an error instead of a record.
    if (collector.samples.size() < 2) return make_error("fewer than 2 depth samples");

    DiveRecord record;
    record.start_ts = start.start_ts;
    record.utc_offset_s = start.utc_offset_s;
    record.duration_s = divetime;
    record.max_depth_m = maxdepth;
    record.samples.reserve(collector.samples.size());
    for (const RawSample& raw : collector.samples) {
        DiveSample sample;
        // Integer division truncates, so a sample at 2999 ms lands at start_ts + 2.
        sample.time = record.start_ts + raw.time_ms / 1000;
        sample.depth_mm = depth_to_mm(raw.depth_m);
        sample.temperature = raw.temperature;
        // Heart rate is narrowed to int32_t; temperature is copied unchanged.
        if (raw.heart_rate) sample.heart_rate = static_cast<int32_t>(*raw.heart_rate);
        record.samples.push_back(sample);
    }
    return record;
}

}  // namespace qvl::engine

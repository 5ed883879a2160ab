// The parser of the simulated dive format (see qvl_standin/wire.h).
#include <libdivecomputer/parser.h>

#include <cstdint>
#include <new>

#include "internal.h"
#include "qvl_standin/wire.h"

namespace dive = qvl_standin::dive;

// Holds its own copy of the dive bytes, so the caller's buffer may be released after
// dc_parser_new. Every query decodes from this copy afresh.
struct dc_parser_t {
    std::vector<std::uint8_t> data;
};

namespace {

// Any tag outside the six handled cases leaves the switch and maps to DC_SAMPLE_VENDOR.
dc_sample_type_t sample_type(dive::Tag tag) {
    switch (tag) {
        case dive::kTime:
            return DC_SAMPLE_TIME;
        case dive::kDepth:
            return DC_SAMPLE_DEPTH;
        case dive::kTemperature:
            return DC_SAMPLE_TEMPERATURE;
        case dive::kHeartbeat:
            return DC_SAMPLE_HEARTBEAT;
        case dive::kPressure:
            return DC_SAMPLE_PRESSURE;
        case dive::kBearing:
            return DC_SAMPLE_BEARING;
    }
    return DC_SAMPLE_VENDOR;
}

dc_sample_value_t sample_value(const dive::Record& record) {
    dc_sample_value_t value{};
    switch (record.tag) {
        case dive::kTime:
            value.time = record.number;
            break;
        case dive::kDepth:
            value.depth = record.real;
            break;
        case dive::kTemperature:
            value.temperature = record.real;
            break;
        case dive::kHeartbeat:
            value.heartbeat = record.number;
            break;
        case dive::kPressure:
            value.pressure.tank = record.number;
            value.pressure.value = record.real;
            break;
        case dive::kBearing:
            value.bearing = record.number;
            break;
    }
    return value;
}

}  // namespace

extern "C" {

dc_status_t dc_parser_new(dc_parser_t** parser, dc_device_t* device, const unsigned char data[],
                          size_t size) {
    // device must be non-null though nothing here reads it. An empty buffer is accepted, but every
    // later query then fails with DC_STATUS_DATAFORMAT from the header decode.
    if (parser == nullptr || device == nullptr || (data == nullptr && size != 0)) {
        return DC_STATUS_INVALIDARGS;
    }
    auto* created = new (std::nothrow) dc_parser_t;
    if (created == nullptr) return DC_STATUS_NOMEMORY;
    if (size != 0) created->data.assign(data, data + size);
    // Counted in live().parsers; dc_parser_destroy lowers the count again.
    ++qvl_standin::internal::live().parsers;
    *parser = created;
    return DC_STATUS_SUCCESS;
}

dc_status_t dc_parser_get_datetime(dc_parser_t* parser, dc_datetime_t* datetime) {
    if (parser == nullptr || datetime == nullptr) return DC_STATUS_INVALIDARGS;
    // The header is decoded on each call rather than cached. A malformed header returns its status
    // and leaves *datetime unchanged.
    dive::Header header;
    if (dc_status_t status = dive::decode_header(parser->data, &header);
        status != DC_STATUS_SUCCESS) {
        return status;
    }
    *datetime = {header.year,   header.month,  header.day,     header.hour,
                 header.minute, header.second, header.timezone};
    return DC_STATUS_SUCCESS;
}

dc_status_t dc_parser_get_field(dc_parser_t* parser, dc_field_type_t type, unsigned int flags,
                                void* value) {
    (void)flags;
    if (parser == nullptr || value == nullptr) return DC_STATUS_INVALIDARGS;
    dive::Header header;
    if (dc_status_t status = dive::decode_header(parser->data, &header);
        status != DC_STATUS_SUCCESS) {
        return status;
    }
    // Only dive time and maximum depth are served, and value must point to an unsigned int or a
    // double respectively. Any other field gives DC_STATUS_UNSUPPORTED without writing.
    switch (type) {
        case DC_FIELD_DIVETIME:
            *static_cast<unsigned int*>(value) = header.divetime;
            return DC_STATUS_SUCCESS;
        case DC_FIELD_MAXDEPTH:
            *static_cast<double*>(value) = header.maxdepth;
            return DC_STATUS_SUCCESS;
        default:
            return DC_STATUS_UNSUPPORTED;
    }
}

dc_status_t dc_parser_samples_foreach(dc_parser_t* parser, dc_sample_callback_t callback,
                                      void* userdata) {
    if (parser == nullptr) return DC_STATUS_INVALIDARGS;
    // Records are decoded and visited in order. With a null callback the data is still walked, so
    // the call still reports a malformed layout. A bad record stops the walk with
    // DC_STATUS_DATAFORMAT after the earlier samples have already been delivered.
    return dive::for_each_record(parser->data, [&](const dive::Record& record) {
        if (callback == nullptr) return;
        const dc_sample_value_t value = sample_value(record);
        callback(sample_type(record.tag), &value, userdata);
    });
}

// Destroying null succeeds; otherwise the parser is freed and live().parsers lowered.
dc_status_t dc_parser_destroy(dc_parser_t* parser) {
    if (parser == nullptr) return DC_STATUS_SUCCESS;
    delete parser;
    --qvl_standin::internal::live().parsers;
    return DC_STATUS_SUCCESS;
}

}  // extern "C"

#include "standin/standin_helpers.h"

#include <gtest/gtest.h>
#include <libdivecomputer/usbhid.h>

namespace qvl::standin_test {

// Keeps the first descriptor whose model matches and frees every other one, so at most one
// descriptor is held. If none matches, descriptor stays null and the test fails.
Session::Session(unsigned int model) {
    EXPECT_EQ(dc_context_new(&context), DC_STATUS_SUCCESS);
    dc_iterator_t* iterator = nullptr;
    EXPECT_EQ(dc_descriptor_iterator_new(&iterator, context), DC_STATUS_SUCCESS);
    dc_descriptor_t* item = nullptr;
    while (dc_iterator_next(iterator, &item) == DC_STATUS_SUCCESS) {
        if (descriptor == nullptr && dc_descriptor_get_model(item) == model) {
            descriptor = item;
        } else {
            dc_descriptor_free(item);
        }
    }
    dc_iterator_free(iterator);
    EXPECT_NE(descriptor, nullptr) << "no built-in model " << model;
}

Session::~Session() {
    dc_descriptor_free(descriptor);
    dc_context_free(context);
}

namespace {

// Both pointers refer to download's locals, so they are valid only while dc_device_foreach runs.
struct DownloadState {
    Download* result;
    const DownloadOptions* options;
};

void on_event(dc_device_t* device, dc_event_type_t event, const void* data, void* userdata) {
    auto* state = static_cast<DownloadState*>(userdata);
    if (event == DC_EVENT_DEVINFO) {
        state->result->order.push_back("devinfo");
        state->result->devinfo = *static_cast<const dc_event_devinfo_t*>(data);
        const Bytes& print = state->options->fingerprint;
        // On this path the fingerprint is installed from inside the event, after the device has
        // identified itself but before any dive is delivered.
        if (state->options->fingerprint_on_devinfo) {
            dc_device_set_fingerprint(device, print.data(),
                                      static_cast<unsigned int>(print.size()));
        }
    } else if (event == DC_EVENT_PROGRESS) {
        state->result->order.push_back("progress");
        state->result->progress.push_back(*static_cast<const dc_event_progress_t*>(data));
    }
}

int on_dive(const unsigned char* data, unsigned int size, const unsigned char* fingerprint,
            unsigned int fsize, void* userdata) {
    auto* state = static_cast<DownloadState*>(userdata);
    state->result->order.push_back("dive");
    state->result->dives.emplace_back(data, data + size);
    state->result->fingerprints.emplace_back(fingerprint, fingerprint + fsize);
    // Returning 0 stops foreach. With stop_after 1, the first dive makes the size 1, and 1 < 1 is
    // false, so the read ends there.
    return state->result->dives.size() < state->options->stop_after ? 1 : 0;
}

}  // namespace

Download download(Session& session, dc_iostream_t* stream, const DownloadOptions& options) {
    Download result;
    DownloadState state{&result, &options};
    dc_device_t* device = nullptr;
    result.open_status = dc_device_open(&device, session.context, session.descriptor, stream);
    // When the open fails there is no device, so the events, fingerprint and foreach steps are
    // skipped and foreach_status keeps its default.
    if (result.open_status != DC_STATUS_SUCCESS) return result;
    EXPECT_EQ(dc_device_set_events(device, DC_EVENT_DEVINFO | DC_EVENT_PROGRESS, on_event, &state),
              DC_STATUS_SUCCESS);
    // An empty fingerprint means none is set; the devinfo option defers setting it to the event
    // instead.
    if (!options.fingerprint.empty() && !options.fingerprint_on_devinfo) {
        EXPECT_EQ(dc_device_set_fingerprint(device, options.fingerprint.data(),
                                            static_cast<unsigned int>(options.fingerprint.size())),
                  DC_STATUS_SUCCESS);
    }
    result.foreach_status = dc_device_foreach(device, on_dive, &state);
    EXPECT_EQ(dc_device_close(device), DC_STATUS_SUCCESS);
    return result;
}

namespace {

// Reduces each sample to one double chosen by its type; for pressure only the value is kept. Any
// other type fails the test but is still recorded, with 0.
void on_sample(dc_sample_type_t type, const dc_sample_value_t* value, void* userdata) {
    double number = 0.0;
    switch (type) {
        case DC_SAMPLE_TIME:
            number = value->time;
            break;
        case DC_SAMPLE_DEPTH:
            number = value->depth;
            break;
        case DC_SAMPLE_TEMPERATURE:
            number = value->temperature;
            break;
        case DC_SAMPLE_HEARTBEAT:
            number = value->heartbeat;
            break;
        case DC_SAMPLE_PRESSURE:
            number = value->pressure.value;
            break;
        case DC_SAMPLE_BEARING:
            number = value->bearing;
            break;
        default:
            ADD_FAILURE() << "unexpected sample type " << type;
    }
    static_cast<std::vector<Sample>*>(userdata)->push_back({type, number});
}

}  // namespace

Parsed parse(dc_device_t* device, const Bytes& dive) {
    Parsed parsed;
    dc_parser_t* parser = nullptr;
    EXPECT_EQ(dc_parser_new(&parser, device, dive.data(), dive.size()), DC_STATUS_SUCCESS);
    // If creation failed there is no parser to query, so the default Parsed is returned.
    if (parser == nullptr) return parsed;
    parsed.datetime_status = dc_parser_get_datetime(parser, &parsed.datetime);
    parsed.divetime_status = dc_parser_get_field(parser, DC_FIELD_DIVETIME, 0, &parsed.divetime);
    parsed.maxdepth_status = dc_parser_get_field(parser, DC_FIELD_MAXDEPTH, 0, &parsed.maxdepth);
    // Each status is stored rather than asserted, so tests can check partial or failing parses.
    parsed.samples_status = dc_parser_samples_foreach(parser, on_sample, &parsed.samples);
    EXPECT_EQ(dc_parser_destroy(parser), DC_STATUS_SUCCESS);
    return parsed;
}

// Opens the first HID device the unfiltered iterator lists with the session's descriptor. If a
// step fails, the EXPECT records it and the remaining handles can stay null.
SimulatedDevice::SimulatedDevice() {
    dc_iterator_t* iterator = nullptr;
    EXPECT_EQ(dc_usbhid_iterator_new(&iterator, session.context, nullptr), DC_STATUS_SUCCESS);
    dc_usbhid_device_t* hid_device = nullptr;
    EXPECT_EQ(dc_iterator_next(iterator, &hid_device), DC_STATUS_SUCCESS);
    dc_iterator_free(iterator);
    EXPECT_EQ(dc_usbhid_open(&stream, session.context, hid_device), DC_STATUS_SUCCESS);
    dc_usbhid_device_free(hid_device);
    EXPECT_EQ(dc_device_open(&device, session.context, session.descriptor, stream),
              DC_STATUS_SUCCESS);
}

SimulatedDevice::~SimulatedDevice() {
    // The device is closed before the stream it was opened on.
    dc_device_close(device);
    dc_iostream_close(stream);
}

Parsed parse(const Bytes& dive) {
    // The temporary device exists only for this call.
    SimulatedDevice sim;
    return parse(sim.device, dive);
}

}  // namespace qvl::standin_test

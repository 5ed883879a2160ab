// Feeds arbitrary bytes to the simulated dive format's parser.
#include <libdivecomputer/parser.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <libdivecomputer/usbhid.h>

#include "dcsim/dcsim.h"

namespace {

// A device of the simulated family, opened once over a simulated HID device.
dc_device_t* open_device() {
    using namespace qvl::dcsim;
    // The simulated device is created on the heap behind a static pointer and kept for the whole
    // process, so the HID endpoint bound to it on the next line stays valid across every fuzz run.
    static auto* sim = new std::shared_ptr<Device>(std::make_shared<Device>(Script{}));
    // Registers a single simulated HID device with vendor 0x1209 and product 0x5151, which the
    // usbhid iterator below then finds.
    static ScopedHidDevices hid({{0x1209, 0x5151, hid_endpoint(*sim)}});
    dc_context_t* context = nullptr;
    dc_iterator_t* iterator = nullptr;
    dc_descriptor_t* descriptor = nullptr;
    dc_usbhid_device_t* hid_device = nullptr;
    dc_iostream_t* stream = nullptr;
    dc_device_t* device = nullptr;
    dc_context_new(&context);
    dc_descriptor_iterator_new(&iterator, context);
    dc_iterator_next(iterator, &descriptor);
    dc_iterator_free(iterator);
    dc_usbhid_iterator_new(&iterator, context, nullptr);
    dc_iterator_next(iterator, &hid_device);
    dc_iterator_free(iterator);
    dc_usbhid_open(&stream, context, hid_device);
    dc_usbhid_device_free(hid_device);
    // Aborting makes a setup failure stop the fuzzer at once, rather than feeding every input to a
    // null device.
    if (dc_device_open(&device, context, descriptor, stream) != DC_STATUS_SUCCESS) abort();
    dc_descriptor_free(descriptor);
    return device;
}

void count_sample(dc_sample_type_t, const dc_sample_value_t* value, void* userdata) {
    *static_cast<unsigned long*>(userdata) += value->time;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Opened on the first call and reused afterwards, so each input costs only a parser's creation
    // and destruction.
    static dc_device_t* device = open_device();
    dc_parser_t* parser = nullptr;
    // Inputs the parser rejects at creation end the run here with 0.
    if (dc_parser_new(&parser, device, data, size) != DC_STATUS_SUCCESS) return 0;
    dc_datetime_t datetime{};
    if (dc_parser_get_datetime(parser, &datetime) == DC_STATUS_SUCCESS) {
        (void)dc_datetime_mktime(&datetime);
    }
    unsigned int divetime = 0;
    double maxdepth = 0.0;
    (void)dc_parser_get_field(parser, DC_FIELD_DIVETIME, 0, &divetime);
    (void)dc_parser_get_field(parser, DC_FIELD_MAXDEPTH, 0, &maxdepth);
    // The sum of sample times only gives the callback somewhere to write; its value is never
    // checked.
    unsigned long sum = 0;
    (void)dc_parser_samples_foreach(parser, count_sample, &sum);
    dc_parser_destroy(parser);
    return 0;
}

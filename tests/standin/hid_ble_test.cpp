// USB HID devices of the simulation, the Bluetooth LE byte pipe and custom
// streams.
#include <gtest/gtest.h>
#include <libdivecomputer/ble.h>
#include <libdivecomputer/custom.h>
#include <libdivecomputer/usbhid.h>

#include <cstring>

#include "qvl_standin/control.h"
#include "standin/standin_helpers.h"

namespace qvl::standin_test {
namespace {

using namespace qvl::dcsim;

// Serial 99 and two dives, each with 40 time/depth pairs stepping by 2000 ms and 0.25 m, so the
// last pair of each dive is 78000 ms and 9.75 m.
Script two_dives() {
    Script script;
    script.serial = 99;
    for (int day : {1, 2}) {
        Dive dive{.year = 2023, .month = 8, .day = day, .divetime_s = 900, .maxdepth_m = 12.0};
        for (unsigned int i = 0; i < 40; ++i) {
            dive.records.push_back(time_ms(i * 2000));
            dive.records.push_back(depth_m(i * 0.25));
        }
        script.dives.push_back(dive);
    }
    return script;
}

// Defaulted equality lets whole vectors of these be compared in one EXPECT_EQ.
struct HidId {
    unsigned int vid, pid;
    bool operator==(const HidId&) const = default;
};

// Collects the vid and pid of every HID device the iterator yields, freeing each device handle as
// soon as it has been read; a null descriptor lists all registered devices unfiltered, as the
// first test shows.
std::vector<HidId> list_hid(dc_descriptor_t* descriptor) {
    std::vector<HidId> ids;
    dc_iterator_t* iterator = nullptr;
    EXPECT_EQ(dc_usbhid_iterator_new(&iterator, nullptr, descriptor), DC_STATUS_SUCCESS);
    dc_usbhid_device_t* device = nullptr;
    while (dc_iterator_next(iterator, &device) == DC_STATUS_SUCCESS) {
        ids.push_back({dc_usbhid_device_get_vid(device), dc_usbhid_device_get_pid(device)});
        dc_usbhid_device_free(device);
    }
    dc_iterator_free(iterator);
    return ids;
}

// With nothing registered the list is empty; with three devices registered the unfiltered list
// keeps registration order, while a model 2 descriptor keeps only the 0x1209/0x5151 entry.
TEST(UsbHid, IteratorListsTheSimulationInOrderAndFilters) {
    EXPECT_TRUE(list_hid(nullptr).empty());
    auto sim = std::make_shared<Device>(Script{});
    ScopedHidDevices hid({{0x1209, 0x5152, hid_endpoint(sim)},
                          {0x0403, 0x6001, hid_endpoint(sim)},
                          {0x1209, 0x5151, hid_endpoint(sim)}});
    EXPECT_EQ(list_hid(nullptr),
              (std::vector<HidId>{{0x1209, 0x5152}, {0x0403, 0x6001}, {0x1209, 0x5151}}));
    Session model_two(2);
    EXPECT_EQ(list_hid(model_two.descriptor), (std::vector<HidId>{{0x1209, 0x5151}}));
    EXPECT_EQ(dc_usbhid_iterator_new(nullptr, nullptr, nullptr), DC_STATUS_INVALIDARGS);
    // Every iterator and HID device handle created above has been freed by now, so both counters
    // are back at zero.
    EXPECT_EQ(qvl_standin::counters().usbhid_devices, 0);
    EXPECT_EQ(qvl_standin::counters().iterators, 0);
}

TEST(UsbHid, ReadsTheDivesAndReportsFailedOpens) {
    ScopedProtocolTiming timing(150, 1);
    const Script script = two_dives();
    auto sim = std::make_shared<Device>(script);
    // Three identical ids: the second entry fails to open with NOACCESS, and the third, with no
    // endpoint, reports NODEVICE when opened.
    ScopedHidDevices hid({{0x1209, 0x5151, hid_endpoint(sim)},
                          {0x1209, 0x5151, nullptr, DC_STATUS_NOACCESS},
                          {0x1209, 0x5151, nullptr}});
    Session session(2);
    dc_iterator_t* iterator = nullptr;
    ASSERT_EQ(dc_usbhid_iterator_new(&iterator, session.context, session.descriptor),
              DC_STATUS_SUCCESS);
    // All three entries are fetched before any open, because each one matches the model 2
    // descriptor and they can only be told apart by position.
    std::vector<dc_usbhid_device_t*> devices(3);
    for (auto& device : devices) ASSERT_EQ(dc_iterator_next(iterator, &device), DC_STATUS_SUCCESS);
    dc_iterator_free(iterator);

    dc_iostream_t* stream = nullptr;
    EXPECT_EQ(dc_usbhid_open(&stream, session.context, devices[1]), DC_STATUS_NOACCESS);
    EXPECT_EQ(dc_usbhid_open(&stream, session.context, devices[2]), DC_STATUS_NODEVICE);
    EXPECT_EQ(dc_usbhid_open(&stream, session.context, nullptr), DC_STATUS_INVALIDARGS);
    ASSERT_EQ(dc_usbhid_open(&stream, session.context, devices[0]), DC_STATUS_SUCCESS);
    // The device handles are freed once the stream is open; the download below still runs on that
    // stream.
    for (auto* device : devices) dc_usbhid_device_free(device);

    const Download result = download(session, stream);
    EXPECT_EQ(result.foreach_status, DC_STATUS_SUCCESS);
    EXPECT_EQ(result.devinfo.serial, 99u);
    ASSERT_EQ(result.dives.size(), 2u);
    // Dives come back newest first, so result index 0 holds the second scripted dive.
    EXPECT_EQ(result.dives[0], encode(script.dives[1]));
    EXPECT_EQ(result.dives[1], encode(script.dives[0]));

    // A device that drops mid-read fails the stream with an I/O error.
    sim->misbehave(Fault::kDropMidRead, sim->requests_received() + 2);
    // The fault starts two requests after those already received, so it fires partway through this
    // second download.
    EXPECT_EQ(download(session, stream).foreach_status, DC_STATUS_IO);
    EXPECT_EQ(dc_iostream_close(stream), DC_STATUS_SUCCESS);
    // Only the session's own context and descriptor remain counted once the stream is closed.
    EXPECT_EQ(qvl_standin::counters(), (qvl_standin::Counters{.contexts = 1, .descriptors = 1}));
}

TEST(BlePipe, NotificationsAreAtMostTwentyBytes) {
    auto sim = std::make_shared<Device>(two_dives());
    BlePipe pipe(sim);
    // A list request with an empty payload, encoded as one whole frame and written in one go.
    const Bytes list = qvl_standin::wire::encode_frame(qvl_standin::wire::kList, {});
    pipe.write(list);
    std::size_t total = 0;
    std::size_t chunks = 0;
    // next_chunk(0) drains the queued notifications without waiting and yields nothing once the
    // reply is used up.
    while (auto chunk = pipe.next_chunk(0)) {
        EXPECT_LE(chunk->size(), BlePipe::kChunk);
        EXPECT_FALSE(chunk->empty());
        total += chunk->size();
        ++chunks;
    }
    // count (2) + two entries of size (4), length (1) and a 7-byte fingerprint, framed.
    EXPECT_EQ(total, 4u + 2 + 2 * 12 + 2);
    // With chunks of at most 20 bytes, the 32-byte reply arrives as exactly two notifications, 20
    // bytes and then 12.
    EXPECT_EQ(chunks, 2u);
    // Once the reply has been drained, even a 10 ms wait finds nothing further.
    EXPECT_FALSE(pipe.next_chunk(10));
    EXPECT_FALSE(pipe.disconnected());

    // With the drop fault set, the same list request leaves the pipe reporting a disconnect after
    // its output is drained.
    sim->misbehave(Fault::kDropMidRead);
    pipe.write(list);
    while (pipe.next_chunk(0)) {
    }
    EXPECT_TRUE(pipe.disconnected());
}

TEST(BlePipe, CustomStreamReadsTheDivesAndFaultsSurface) {
    ScopedProtocolTiming timing(100, 1);
    const Script script = two_dives();
    struct Case {
        Fault fault;
        dc_status_t foreach;
    };
    for (const Case& c :
         {Case{Fault::kNone, DC_STATUS_SUCCESS}, Case{Fault::kSilent, DC_STATUS_TIMEOUT},
          Case{Fault::kCorruptFrame, DC_STATUS_PROTOCOL},
          Case{Fault::kDropMidRead, DC_STATUS_IO}}) {
        auto sim = std::make_shared<Device>(script);
        // Each fault begins at the first read request, so the open always succeeds and only the
        // status of foreach differs from case to case.
        sim->misbehave(c.fault, kFirstReadRequest);
        BlePipe pipe(sim);
        Session session(3);
        dc_iostream_t* stream = nullptr;
        ASSERT_EQ(open_ble_stream(pipe, session.context, &stream), DC_STATUS_SUCCESS);
        const Download result = download(session, stream);
        EXPECT_EQ(result.open_status, DC_STATUS_SUCCESS);
        // The fault's number is streamed into the failure message, so a mismatch names the case
        // that failed.
        EXPECT_EQ(result.foreach_status, c.foreach) << static_cast<int>(c.fault);
        if (c.fault == Fault::kNone) {
            ASSERT_EQ(result.dives.size(), 2u);
            EXPECT_EQ(result.dives[0], encode(script.dives[1]));
        }
        EXPECT_EQ(dc_iostream_close(stream), DC_STATUS_SUCCESS);
    }
    // Every session and stream made inside the loop has been released, so no counter is left above
    // zero.
    EXPECT_EQ(qvl_standin::counters(), qvl_standin::Counters{});
}

struct Recorder {
    std::vector<std::string> calls;
};

// Answers only BLE name requests that leave at least 8 bytes of room, which covers the seven name
// characters and the terminating NUL; any other request reports UNSUPPORTED.
dc_status_t record_ioctl(void* userdata, unsigned int request, void* data, size_t size) {
    static_cast<Recorder*>(userdata)->calls.push_back("ioctl");
    if (request != DC_IOCTL_BLE_GET_NAME || size < 8) return DC_STATUS_UNSUPPORTED;
    std::memcpy(data, "QvlSim1", 8);
    return DC_STATUS_SUCCESS;
}

dc_status_t record_close(void* userdata) {
    static_cast<Recorder*>(userdata)->calls.push_back("close");
    // Fails on purpose, so the test can see dc_iostream_close pass the callback's status through.
    return DC_STATUS_IO;
}

TEST(CustomStream, DispatchesToTheCallbacksGiven) {
    // Pins the numeric request code, so the ioctl callback above matches it.
    EXPECT_EQ(DC_IOCTL_BLE_GET_NAME, 0x40006200u);
    Recorder recorder;
    dc_custom_cbs_t callbacks{};
    callbacks.ioctl = record_ioctl;
    callbacks.close = record_close;
    dc_iostream_t* stream = nullptr;
    // A null callback table is rejected outright.
    EXPECT_EQ(dc_custom_open(&stream, nullptr, DC_TRANSPORT_BLE, nullptr, &recorder),
              DC_STATUS_INVALIDARGS);
    ASSERT_EQ(dc_custom_open(&stream, nullptr, DC_TRANSPORT_BLE, &callbacks, &recorder),
              DC_STATUS_SUCCESS);
    char name[16] = {};
    EXPECT_EQ(dc_iostream_ioctl(stream, DC_IOCTL_BLE_GET_NAME, name, sizeof name),
              DC_STATUS_SUCCESS);
    EXPECT_STREQ(name, "QvlSim1");
    unsigned char byte = 0;
    // actual starts at 7, so the check below proves that the unsupported read resets it to 0.
    size_t actual = 7;
    // No read callback was given, so the read is reported as unsupported.
    EXPECT_EQ(dc_iostream_read(stream, &byte, 1, &actual), DC_STATUS_UNSUPPORTED);
    EXPECT_EQ(actual, 0u);
    EXPECT_EQ(dc_iostream_set_timeout(stream, 10), DC_STATUS_UNSUPPORTED);
    EXPECT_EQ(dc_iostream_read(nullptr, &byte, 1, &actual), DC_STATUS_INVALIDARGS);
    // Null write data is rejected before any callback is reached, which is why write never appears
    // in the recorder.
    EXPECT_EQ(dc_iostream_write(stream, nullptr, 1, &actual), DC_STATUS_INVALIDARGS);
    // Closing frees the stream even when the callback fails, and says so.
    EXPECT_EQ(dc_iostream_close(stream), DC_STATUS_IO);
    // Only ioctl and close reached the recorder; the calls with bad arguments were turned away
    // first.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"ioctl", "close"}));
    // Closing a null stream is a no-op that reports success.
    EXPECT_EQ(dc_iostream_close(nullptr), DC_STATUS_SUCCESS);
    EXPECT_EQ(qvl_standin::counters().iostreams, 0);
}

TEST(Device, ArgumentsAreChecked) {
    Session session;
    dc_device_t* device = nullptr;
    EXPECT_EQ(dc_device_open(&device, session.context, session.descriptor, nullptr),
              DC_STATUS_INVALIDARGS);
    EXPECT_EQ(dc_device_set_events(nullptr, 0, nullptr, nullptr), DC_STATUS_INVALIDARGS);
    EXPECT_EQ(dc_device_set_fingerprint(nullptr, nullptr, 0), DC_STATUS_INVALIDARGS);
    EXPECT_EQ(dc_device_foreach(nullptr, nullptr, nullptr), DC_STATUS_INVALIDARGS);
    EXPECT_EQ(dc_device_close(nullptr), DC_STATUS_SUCCESS);
    SimulatedDevice sim;
    // A non-zero fingerprint size with null data is rejected, while size 0 with null data is
    // accepted; foreach with a null dive callback still succeeds.
    EXPECT_EQ(dc_device_set_fingerprint(sim.device, nullptr, 4), DC_STATUS_INVALIDARGS);
    EXPECT_EQ(dc_device_set_fingerprint(sim.device, nullptr, 0), DC_STATUS_SUCCESS);
    EXPECT_EQ(dc_device_foreach(sim.device, nullptr, nullptr), DC_STATUS_SUCCESS);
}

}  // namespace
}  // namespace qvl::standin_test

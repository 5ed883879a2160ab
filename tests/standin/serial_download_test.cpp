// A simulated dive computer read over a pseudo-terminal with libdivecomputer
// calls alone, and the driver's answers to a misbehaving device.
#include <gtest/gtest.h>
#include <libdivecomputer/serial.h>

#include <algorithm>
#include <fstream>

#include "dcsim/dcsim.h"
#include "qvl_standin/control.h"
#include "standin/standin_helpers.h"

namespace qvl::standin_test {
namespace {

using namespace qvl::dcsim;

// Model 7, firmware 312 and serial 4711, with three dives on consecutive days. The oldest mixes
// time, depth, temperature and heartbeat records and has a 7200 s timezone. The middle one has 120
// records. The newest has no records and carries the explicit fingerprint DE AD.
Script three_dives() {
    Script script;
    script.model = 7;
    script.firmware = 312;
    script.serial = 4711;
    script.dives.push_back({.year = 2024,
                            .month = 5,
                            .day = 1,
                            .hour = 9,
                            .minute = 30,
                            .timezone = 7200,
                            .divetime_s = 1800,
                            .maxdepth_m = 18.5,
                            .records = {time_ms(0), depth_m(0.0), temperature_c(24.5),
                                        time_ms(10000), depth_m(3.25), heartbeat_bpm(88)}});
    // Larger than one read, so the dive comes in several requests.
    Dive long_dive{
        .year = 2024, .month = 5, .day = 2, .hour = 14, .divetime_s = 3600, .maxdepth_m = 30.0};
    // 60 pairs make 120 records, which come back as the 120 samples checked for the middle dive.
    for (unsigned int i = 0; i < 60; ++i) {
        long_dive.records.push_back(time_ms(i * 1000));
        long_dive.records.push_back(depth_m(i * 0.5));
    }
    script.dives.push_back(long_dive);
    script.dives.push_back({.year = 2024,
                            .month = 5,
                            .day = 3,
                            .hour = 7,
                            .divetime_s = 600,
                            .maxdepth_m = 6.0,
                            .fingerprint = Bytes{0xDE, 0xAD}});
    return script;
}

// Members are built in declaration order: the timing first, then the scripted device, the pty that
// serves it, and the session. Because members are destroyed in reverse order, the timing stays in
// force for the whole test.
class SerialDownload : public ::testing::Test {
protected:
    // Opens a fresh serial stream on the pty for every call, so one test can download several
    // times. A failed open is recorded by the EXPECT and yields an empty Download.
    Download run(const DownloadOptions& options = {}) {
        dc_iostream_t* stream = nullptr;
        EXPECT_EQ(dc_serial_open(&stream, session.context, pty.path().c_str()), DC_STATUS_SUCCESS);
        if (stream == nullptr) return {};
        Download result = download(session, stream, options);
        EXPECT_EQ(dc_iostream_close(stream), DC_STATUS_SUCCESS);
        return result;
    }

    ScopedProtocolTiming timing{150, 2};
    std::shared_ptr<Device> device = std::make_shared<Device>(three_dives());
    PtyDevice pty{device};
    Session session;
};

TEST_F(SerialDownload, ReadsEveryDiveNewestFirstWithEvents) {
    ASSERT_FALSE(pty.path().empty());
    const Script script = three_dives();
    const Download result = run();
    ASSERT_EQ(result.open_status, DC_STATUS_SUCCESS);
    ASSERT_EQ(result.foreach_status, DC_STATUS_SUCCESS);

    EXPECT_EQ(result.devinfo.model, 7u);
    EXPECT_EQ(result.devinfo.firmware, 312u);
    EXPECT_EQ(result.devinfo.serial, 4711u);
    ASSERT_FALSE(result.order.empty());
    EXPECT_EQ(result.order.front(), "devinfo");

    ASSERT_EQ(result.dives.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Results are newest first, so result i matches scripted dive 2 - i; for example, index 0
        // is the dive with the DE AD fingerprint.
        EXPECT_EQ(result.dives[i], encode(script.dives[2 - i])) << i;
        EXPECT_EQ(result.fingerprints[i], fingerprint_of(script.dives[2 - i])) << i;
    }
    EXPECT_EQ(result.fingerprints[0], (Bytes{0xDE, 0xAD}));

    // Progress climbs to the total size, and some of it comes between dives.
    ASSERT_GE(result.progress.size(), 4u);
    unsigned int total = 0;
    // The total is the sum of the raw dive sizes; every progress event must report it as the
    // maximum, and the last one must reach it.
    for (const auto& dive : result.dives) total += static_cast<unsigned int>(dive.size());
    EXPECT_EQ(result.progress.front().current, 0u);
    EXPECT_EQ(result.progress.back().current, total);
    for (std::size_t i = 1; i < result.progress.size(); ++i) {
        EXPECT_GE(result.progress[i].current, result.progress[i - 1].current);
        EXPECT_EQ(result.progress[i].maximum, total);
    }
    // Looks for a progress event after the first dive, proving that progress is reported between
    // dives and not only before the read.
    const auto first_dive = std::find(result.order.begin(), result.order.end(), "dive");
    EXPECT_NE(std::find(first_dive, result.order.end(), "progress"), result.order.end());

    // Each dive parses back to what was scripted.
    dc_iostream_t* stream = nullptr;
    // A second stream and device are opened only so the parser has a device of this family to
    // parse with.
    ASSERT_EQ(dc_serial_open(&stream, session.context, pty.path().c_str()), DC_STATUS_SUCCESS);
    dc_device_t* dc = nullptr;
    ASSERT_EQ(dc_device_open(&dc, session.context, session.descriptor, stream), DC_STATUS_SUCCESS);
    const Parsed newest = parse(dc, result.dives[0]);
    EXPECT_EQ(newest.datetime.day, 3);
    // The newest dive was scripted without a timezone, so it parses as DC_TIMEZONE_NONE.
    EXPECT_EQ(newest.datetime.timezone, DC_TIMEZONE_NONE);
    EXPECT_EQ(newest.divetime, 600u);
    const Parsed middle = parse(dc, result.dives[1]);
    EXPECT_EQ(middle.samples.size(), 120u);
    EXPECT_EQ(middle.samples_status, DC_STATUS_SUCCESS);
    const Parsed oldest = parse(dc, result.dives[2]);
    EXPECT_EQ(oldest.datetime.timezone, 7200);
    EXPECT_DOUBLE_EQ(oldest.maxdepth, 18.5);
    // The oldest dive's six scripted records come back as six samples.
    EXPECT_EQ(oldest.samples.size(), 6u);
    dc_device_close(dc);
    dc_iostream_close(stream);
    // With the stream closed, only the fixture session's context and descriptor remain counted.
    EXPECT_EQ(qvl_standin::counters(), (qvl_standin::Counters{.contexts = 1, .descriptors = 1}));
}

TEST_F(SerialDownload, StopsBeforeTheFingerprintedDive) {
    const Script script = three_dives();
    // The fingerprint is installed either before foreach or from inside the devinfo event; both
    // paths must stop at the same dive.
    for (bool on_devinfo : {false, true}) {
        const Download result = run(
            {.fingerprint = fingerprint_of(script.dives[1]), .fingerprint_on_devinfo = on_devinfo});
        EXPECT_EQ(result.foreach_status, DC_STATUS_SUCCESS);
        ASSERT_EQ(result.dives.size(), 1u) << on_devinfo;
        // Only the newest dive, which is newer than the fingerprinted middle one, is delivered.
        EXPECT_EQ(result.dives[0], encode(script.dives[2]));
    }
    // The newest dive's fingerprint: nothing new to read.
    const Download none = run({.fingerprint = {0xDE, 0xAD}});
    EXPECT_EQ(none.foreach_status, DC_STATUS_SUCCESS);
    EXPECT_TRUE(none.dives.empty());
    // When nothing is read, no progress events are sent either.
    EXPECT_TRUE(none.progress.empty());
    // A fingerprint the device does not know: everything.
    EXPECT_EQ(run({.fingerprint = {1, 2, 3}}).dives.size(), 3u);
}

TEST_F(SerialDownload, DiveCallbackAnsweringZeroStopsTheRead) {
    // With stop_after 1 the dive callback answers 0 after the first dive, and foreach still
    // reports success.
    const Download result = run({.stop_after = 1});
    EXPECT_EQ(result.foreach_status, DC_STATUS_SUCCESS);
    EXPECT_EQ(result.dives.size(), 1u);
}

TEST_F(SerialDownload, PartialReadsAreReassembled) {
    // A reply trickles in over dozens of pauses; give it time enough that a
    // busy machine does not turn it into a time-out.
    const ScopedProtocolTiming patient(5000, 2);
    // The pty hands replies over 7 bytes at a time, so every reply reaches the driver in pieces.
    pty.set_write_chunk(7);
    const Download result = run();
    EXPECT_EQ(result.foreach_status, DC_STATUS_SUCCESS);
    EXPECT_EQ(result.dives.size(), 3u);
}

TEST_F(SerialDownload, MisbehavingDeviceGivesAnErrorAndLeavesNothingOpen) {
    struct Case {
        const char* name;
        Fault fault;
        unsigned int from;
        bool once;
        dc_status_t open;
        dc_status_t foreach;
        std::size_t dives;
    };
    // from is the request at which the fault starts, and once limits it to a single request. When
    // the open fails, download returns before foreach, so that case's foreach column only holds
    // what the untouched result carries. A single silent or corrupt reply still yields all three
    // dives, while lasting faults during the read keep only the dives delivered before them.
    const Case cases[] = {
        {"silent from the start", Fault::kSilent, kHelloRequest, false, DC_STATUS_TIMEOUT,
         DC_STATUS_SUCCESS, 0},
        {"silent during the read", Fault::kSilent, kFirstReadRequest + 1, false, DC_STATUS_SUCCESS,
         DC_STATUS_TIMEOUT, 1},
        {"silent once", Fault::kSilent, kListRequest, true, DC_STATUS_SUCCESS, DC_STATUS_SUCCESS,
         3},
        {"corrupt frames", Fault::kCorruptFrame, kListRequest, false, DC_STATUS_SUCCESS,
         DC_STATUS_PROTOCOL, 0},
        {"one corrupt frame", Fault::kCorruptFrame, kFirstReadRequest, true, DC_STATUS_SUCCESS,
         DC_STATUS_SUCCESS, 3},
        {"drop mid-read", Fault::kDropMidRead, kFirstReadRequest + 2, false, DC_STATUS_SUCCESS,
         DC_STATUS_IO, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sim = std::make_shared<Device>(three_dives());
        sim->misbehave(c.fault, c.from, c.once);
        // Each case gets its own simulated device and pty, so no fault carries over into the
        // fixture's device or into the next case.
        PtyDevice own_pty(sim);
        dc_iostream_t* stream = nullptr;
        ASSERT_EQ(dc_serial_open(&stream, session.context, own_pty.path().c_str()),
                  DC_STATUS_SUCCESS);
        const Download result = download(session, stream);
        EXPECT_EQ(result.open_status, c.open);
        EXPECT_EQ(result.foreach_status, c.foreach);
        EXPECT_EQ(result.dives.size(), c.dives);
        dc_iostream_close(stream);
        // Nothing beyond the session's context and descriptor stays open, whichever step failed.
        EXPECT_EQ(qvl_standin::counters(),
                  (qvl_standin::Counters{.contexts = 1, .descriptors = 1}));
    }
}

TEST(SerialOpen, FailsWithTheStatusOfTheCause) {
    Session session;
    dc_iostream_t* stream = nullptr;
    EXPECT_EQ(dc_serial_open(&stream, session.context, "/dev/qvl-no-such-port"),
              DC_STATUS_NODEVICE);
    const std::string file = ::testing::TempDir() + "/not-a-tty";
    // The file exists but is not a terminal, so the open fails with IO rather than NODEVICE.
    std::ofstream(file) << "x";
    EXPECT_EQ(dc_serial_open(&stream, session.context, file.c_str()), DC_STATUS_IO);
    EXPECT_EQ(dc_serial_open(&stream, session.context, nullptr), DC_STATUS_INVALIDARGS);
    EXPECT_EQ(dc_serial_open(nullptr, session.context, file.c_str()), DC_STATUS_INVALIDARGS);
    // Every failed open above leaves the output stream null.
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(qvl_standin::counters().iostreams, 0);
}

TEST(SerialOpen, StreamOperationsWorkOnAPseudoTerminal) {
    Session session;
    auto sim = std::make_shared<Device>(Script{});
    PtyDevice pty(sim);
    dc_iostream_t* stream = nullptr;
    ASSERT_EQ(dc_serial_open(&stream, session.context, pty.path().c_str()), DC_STATUS_SUCCESS);
    EXPECT_EQ(dc_iostream_configure(stream, 9600, 8, DC_PARITY_EVEN, DC_STOPBITS_TWO,
                                    DC_FLOWCONTROL_NONE),
              DC_STATUS_SUCCESS);
    // 12345 is not an accepted baud rate, so the configure call is rejected.
    EXPECT_EQ(dc_iostream_configure(stream, 12345, 8, DC_PARITY_NONE, DC_STOPBITS_ONE,
                                    DC_FLOWCONTROL_NONE),
              DC_STATUS_INVALIDARGS);
    EXPECT_EQ(dc_iostream_set_timeout(stream, 50), DC_STATUS_SUCCESS);
    unsigned char byte = 0;
    size_t actual = 99;
    // The simulated device never speaks unasked, so the 50 ms read times out and resets actual to
    // 0.
    EXPECT_EQ(dc_iostream_read(stream, &byte, 1, &actual), DC_STATUS_TIMEOUT);
    EXPECT_EQ(actual, 0u);
    EXPECT_EQ(dc_iostream_poll(stream, 10), DC_STATUS_TIMEOUT);
    size_t available = 99;
    EXPECT_EQ(dc_iostream_get_available(stream, &available), DC_STATUS_SUCCESS);
    EXPECT_EQ(available, 0u);
    EXPECT_EQ(dc_iostream_purge(stream, DC_DIRECTION_ALL), DC_STATUS_SUCCESS);
    // Request 0 is not a request the serial stream handles.
    EXPECT_EQ(dc_iostream_ioctl(stream, 0, nullptr, 0), DC_STATUS_UNSUPPORTED);
    EXPECT_EQ(dc_iostream_close(stream), DC_STATUS_SUCCESS);
}

}  // namespace
}  // namespace qvl::standin_test

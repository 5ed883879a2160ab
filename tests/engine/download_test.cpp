// Engine::run_download end to end through the simulated dive computer: over a
// pseudo-terminal (the real dc_serial_open path) and as simulated USB HID
// devices. Every test also checks that nothing stays open afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/descriptor_table.h"
#include "engine/sim_fixture.h"
#include "fingerprints/fingerprints.h"

namespace qvl::engine {
namespace {

using test::simple_dive;
using test::start_of;

// This model is used for every serial read. It must match a descriptor name exactly, as the
// lower-case "simulated serial one" case shows by failing.
const ModelChoice kSerialModel{"Simulated", "Serial One"};
// This is the VID and PID of the simulated HID device, matching the "1209:5151" rows in the
// tables.
constexpr uint16_t kSimVid = 0x1209;
constexpr uint16_t kSimPid = 0x5151;

// Five dives on five days, oldest first; delivered newest first.
dcsim::Script five_dives() {
    // The serial number 4711 reappears in log texts and in result->serial.
    dcsim::Script script;
    script.serial = 4711;
    for (int day = 1; day <= 5; ++day) script.dives.push_back(simple_dive(day));
    return script;
}

// run forwards to run_download with the fixture's sink. Progress ends up in events, which the
// tests inspect.
class Download : public test::EngineFixture {
protected:
    Result<DownloadResult> run(const std::string& id, std::optional<ModelChoice> model,
                               std::optional<Bytes> stored = std::nullopt, KnownStarts known = {},
                               BookmarkLookup lookup = nullptr) {
        return engine().run_download(id, model, stored, std::move(known), sink, lookup);
    }

    // Downloads `script` over a pseudo-terminal.
    Result<DownloadResult> run_serial(std::shared_ptr<dcsim::Device> device,
                                      std::optional<Bytes> stored = std::nullopt,
                                      KnownStarts known = {}, BookmarkLookup lookup = nullptr) {
        // The pty lives only for this call, so it is torn down as soon as the download returns.
        dcsim::PtyDevice pty(std::move(device));
        return run("serial:" + pty.path(), kSerialModel, std::move(stored), std::move(known),
                   std::move(lookup));
    }

    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const ImportProgress& p : events) out.push_back(p.phase);
        return out;
    }
};

// Ids without a colon ("ble", "") fail before any progress is sent. Every other id first emits one
// "connecting" event. Transport and model names are case-sensitive. In "/dev/\0tty" the NUL
// follows the five characters "/dev/", so it sits at position 5. "usbhid:x" with no HID devices
// set up reports index 0 and 0 other devices.
TEST_F(Download, DeviceIdsThatFailBeforeAnyDevice) {
    struct Case {
        std::string id;
        std::optional<ModelChoice> model;
        std::string error;
        bool connecting;
    };
    const Case cases[] = {
        {"ble", std::nullopt, "bad device id", false},
        {"", std::nullopt, "bad device id", false},
        {"BLE:x", std::nullopt, "unknown transport BLE", true},
        {"garmin:1:2", std::nullopt, "unknown transport garmin", true},
        {":", std::nullopt, "unknown transport ", true},
        {"serial:/dev/null", std::nullopt, "serial import needs a model choice", true},
        {"serial:/dev/null", ModelChoice{"No", "Such"}, "unknown model No Such", true},
        {"serial:/dev/null", ModelChoice{"simulated", "serial one"},
         "unknown model simulated serial one", true},
        {std::string("serial:/dev/\0tty", 16), kSerialModel,
         "the serial port path holds a NUL byte at position 5", true},
        {"serial:/nonexistent/tty", kSerialModel, "opening /nonexistent/tty: no device", true},
        {"usbhid:x", std::nullopt,
         "the watch is no longer plugged in (index 0 not found; 0 other USB devices are). "
         "Replug the cable and scan again.",
         true},
    };
    for (const Case& c : cases) {
        events.clear();
        const Result<DownloadResult> result = run(c.id, c.model);
        ASSERT_FALSE(result.ok()) << c.id;
        EXPECT_EQ(result.message(), c.error) << c.id;
        if (c.connecting) {
            EXPECT_EQ(events, (std::vector<ImportProgress>{{"connecting", 0, 0, 0}})) << c.id;
        } else {
            EXPECT_TRUE(events.empty()) << c.id;
        }
    }
}

// A port this account may not open (EACCES) names the group to join. Root
// opens anything, so a root test process opens it as nobody.
TEST_F(Download, SerialPortWithoutPermissionSaysToJoinDialout) {
    // The file has no permission bits, so opening it fails with EACCES. Root is dropped to uid
    // 65534 and restored before any result assertion, so a failed check cannot leave the process
    // unprivileged.
    const std::filesystem::path port =
        std::filesystem::temp_directory_path() / ("qvl-locked-port-" + std::to_string(::getpid()));
    std::ofstream(port).close();
    std::filesystem::permissions(port, std::filesystem::perms::none);
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(::seteuid(65534), 0);
    }
    const Result<DownloadResult> result = run("serial:" + port.string(), kSerialModel);
    if (as_root) {
        ASSERT_EQ(::seteuid(0), 0);
    }
    std::filesystem::remove(port);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(),
              "opening " + port.string() +
                  ": no access. Your account may not use serial ports: add it to the dialout "
                  "group (sudo usermod -aG dialout $USER), then log out and back in.");
}

// Dives are numbered in delivery order, newest first. Dive i+1 thus carries the start of
// script.dives[2-i]: dive 1 is day 3 and dive 3 is day 1. The bookmark is the fingerprint of day
// 3.
TEST_F(Download, SerialReadsEveryDiveNewestFirstWithProgress) {
    dcsim::Script script = five_dives();
    script.dives.resize(3);
    const auto device = std::make_shared<dcsim::Device>(script);
    const Result<DownloadResult> result = run_serial(device);
    ASSERT_TRUE(result.ok()) << result.message();

    ASSERT_EQ(result->dives.size(), 3u);
    for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(result->dives[i].number, i + 1);
        EXPECT_EQ(result->dives[i].start_ts, start_of(script.dives[2 - i]));
    }
    EXPECT_EQ(result->newest_fingerprint, dcsim::fingerprint_of(script.dives[2]));
    EXPECT_EQ(result->serial, 4711u);
    EXPECT_FALSE(result->stopped_at_known);

    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(events.front(), (ImportProgress{"connecting", 0, 0, 0}));
    // The fourth-last event is parsing at 0 of 3 and the last is at 3 of 3.
    EXPECT_EQ(events[events.size() - 4], (ImportProgress{"parsing", 0, 3, 3}));
    EXPECT_EQ(events.back(), (ImportProgress{"parsing", 3, 3, 3}));
    // Downloading events carry the device's progress and the dives so far.
    uint32_t dives_seen = 0;
    for (const ImportProgress& p : events) {
        if (p.phase != "downloading") continue;
        EXPECT_GE(p.dives, dives_seen);
        EXPECT_LE(p.current, p.maximum);
        dives_seen = p.dives;
    }
    EXPECT_EQ(dives_seen, 3u);
    EXPECT_TRUE(Download::logged("watch serial 4711 has no bookmark — reading everything"));
}

// With days 5, 4 and 3 known, the first three deliveries are all known, so the read stops after
// dive 3 and returns those three. With 5, 4, 2 and 1 known, the unknown day 3 breaks the run, and
// 2 and 1 make only two in a row, so all five are read.
TEST_F(Download, EarlyStopAfterThreeConsecutiveKnownDives) {
    const dcsim::Script script = five_dives();
    // Delivery order is day 5, 4, 3, 2, 1.
    const auto starts = [&script](std::initializer_list<int> days) {
        KnownStarts known;
        for (int day : days) known.insert(start_of(script.dives[static_cast<size_t>(day - 1)]));
        return known;
    };

    const Result<DownloadResult> stopped =
        run_serial(std::make_shared<dcsim::Device>(script), std::nullopt, starts({5, 4, 3}));
    ASSERT_TRUE(stopped.ok()) << stopped.message();
    EXPECT_TRUE(stopped->stopped_at_known);
    EXPECT_EQ(stopped->dives.size(), 3u);
    EXPECT_TRUE(Download::logged(
        "stopping the read at dive 3 — the last 3 dives are already in the logbook, and "
        "everything left on the watch is older still"));

    const Result<DownloadResult> interrupted =
        run_serial(std::make_shared<dcsim::Device>(script), std::nullopt, starts({5, 4, 2, 1}));
    ASSERT_TRUE(interrupted.ok()) << interrupted.message();
    EXPECT_FALSE(interrupted->stopped_at_known);
    EXPECT_EQ(interrupted->dives.size(), 5u);
}

// The newest dive (index 1, delivered first) has an empty fingerprint, so the bookmark comes from
// the next delivered dive, index 0.
TEST_F(Download, NewestFingerprintIsTheFirstOneDelivered) {
    dcsim::Script script = five_dives();
    script.dives.resize(2);
    script.dives[1].fingerprint = Bytes{};  // the newest dive comes without one
    const Result<DownloadResult> result = run_serial(std::make_shared<dcsim::Device>(script));
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(result->newest_fingerprint, dcsim::fingerprint_of(script.dives[0]));
}

// The broken dive is delivered second. The surviving dives keep their delivery numbers 1 and 3,
// and parsing progress still counts all three.
TEST_F(Download, DiveThatFailsToParseLeavesAGap) {
    dcsim::Script script = five_dives();
    script.dives.resize(3);
    script.dives[1].raw = Bytes{'n', 'o', 'p', 'e'};
    const Result<DownloadResult> result = run_serial(std::make_shared<dcsim::Device>(script));
    ASSERT_TRUE(result.ok()) << result.message();
    ASSERT_EQ(result->dives.size(), 2u);
    EXPECT_EQ(result->dives[0].number, 1u);
    EXPECT_EQ(result->dives[1].number, 3u);
    EXPECT_EQ(events.back(), (ImportProgress{"parsing", 3, 3, 3}));
    EXPECT_TRUE(Download::logged("dive 2 failed to parse: "));
}

// The bookmark never passes a dive that failed to parse: the next read
// delivers that dive again, and a repaired parser then shows it.
TEST_F(Download, BookmarkStopsShortOfADiveThatFailedToParse) {
    dcsim::Script script = five_dives();
    script.dives.resize(3);  // delivered as index 2, 1, 0
    // The distinct one-byte fingerprints make each expected bookmark identifiable.
    for (size_t i = 0; i < 3; ++i) script.dives[i].fingerprint = Bytes{uint8_t(0xA0 + i)};
    struct Case {
        std::optional<size_t> broken;    // index in the script
        std::optional<size_t> bookmark;  // whose fingerprint the read leaves
        size_t shown_next_time;          // dives of the next read, once repaired
    };
    const Case cases[] = {
        {std::nullopt, 2, 0},
        {2, 1, 1},  // the newest dive
        {1, 0, 2},
        {0, std::nullopt, 3},  // the oldest: no new bookmark at all
    };
    for (const Case& c : cases) {
        dcsim::Script broken = script;
        if (c.broken) broken.dives[*c.broken].raw = Bytes{'n', 'o', 'p', 'e'};
        // Clearing the log ring means logged() sees only this case's messages.
        log::testing::reset_ring();
        const Result<DownloadResult> read = run_serial(std::make_shared<dcsim::Device>(broken));
        ASSERT_TRUE(read.ok()) << read.message();
        const std::optional<Bytes> expected =
            c.bookmark ? std::optional<Bytes>(*script.dives[*c.bookmark].fingerprint)
                       : std::nullopt;
        EXPECT_EQ(read->newest_fingerprint, expected) << c.broken.value_or(9);
        if (c.broken && c.bookmark) {
            EXPECT_TRUE(Download::logged("failed to parse, so the next read offers it again"));
        }
        if (c.broken && !c.bookmark) {
            EXPECT_TRUE(Download::logged("no new bookmark: dive 3"));
        }

        // The second read uses the intact script and resumes from the first read's bookmark.
        const Result<DownloadResult> next =
            run_serial(std::make_shared<dcsim::Device>(script), read->newest_fingerprint);
        ASSERT_TRUE(next.ok()) << next.message();
        EXPECT_EQ(next->dives.size(), c.shown_next_time) << c.broken.value_or(9);
    }
}

// With no dives, only "connecting" and "parsing" phases occur, with no downloading events, and
// there is no bookmark.
TEST_F(Download, NoDives) {
    const Result<DownloadResult> result =
        run_serial(std::make_shared<dcsim::Device>(dcsim::Script{}));
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_TRUE(result->dives.empty());
    EXPECT_EQ(result->newest_fingerprint, std::nullopt);
    EXPECT_EQ(phases(), (std::vector<std::string>{"connecting", "parsing"}));
    EXPECT_EQ(events.back(), (ImportProgress{"parsing", 0, 0, 0}));
}

TEST_F(Download, ReadFailuresAfterSomeDivesDropEverything) {
    // A 100 ms timeout and no retries keep the failing reads quick.
    const dcsim::ScopedProtocolTiming fast(100, 0);
    for (const dcsim::Fault fault : {dcsim::Fault::kDropMidRead, dcsim::Fault::kSilent}) {
        const auto device = std::make_shared<dcsim::Device>(five_dives());
        // The second dive's read fails; the first was delivered already.
        device->misbehave(fault, dcsim::kFirstReadRequest + 1);
        events.clear();
        const Result<DownloadResult> result = run_serial(device);
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.message().starts_with("download failed: ")) << result.message();
        bool delivered_one = false;
        for (const ImportProgress& p : events) delivered_one |= p.dives == 1;
        EXPECT_TRUE(delivered_one);
        // After a failed read, no dives are returned and parsing never starts.
        EXPECT_NE(phases().back(), "parsing");
    }
}

TEST_F(Download, DeviceThatDoesNotAnswerCannotBeOpened) {
    const dcsim::ScopedProtocolTiming fast(100, 0);
    const auto device = std::make_shared<dcsim::Device>(five_dives());
    // Silence from the first request onward makes the open itself time out.
    device->misbehave(dcsim::Fault::kSilent, dcsim::kHelloRequest);
    const Result<DownloadResult> result = run_serial(device);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(),
              "could not open the dive computer (timeout) — is it in connect/upload mode?");
}

// The bookmark is day 3. Delivery goes 5, 4, 3, so the read stops before day 3 and returns 2
// dives.
TEST_F(Download, StoredFingerprintResumesAfterTheKnownDive) {
    const dcsim::Script script = five_dives();
    const Bytes known = dcsim::fingerprint_of(script.dives[2]);
    const Result<DownloadResult> result =
        run_serial(std::make_shared<dcsim::Device>(script), known);
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(result->dives.size(), 2u);
    EXPECT_TRUE(Download::logged("resuming after a known dive (" + std::to_string(known.size()) +
                                 " byte fingerprint)"));
}

// An empty stored fingerprint is skipped entirely: all five dives are read and neither resume nor
// reject is logged.
TEST_F(Download, ZeroByteStoredFingerprintIsNotApplied) {
    const Result<DownloadResult> result =
        run_serial(std::make_shared<dcsim::Device>(five_dives()), Bytes{});
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(result->dives.size(), 5u);
    EXPECT_FALSE(Download::logged("resuming after"));
    EXPECT_FALSE(Download::logged("fingerprint rejected"));
}

// The lookup is asked once, with the serial read from the device. Its answer, day 4, applies to
// this same read, so only day 5 comes back.
TEST_F(Download, SerialNumberBookmarkTakesEffectForTheSameRead) {
    const dcsim::Script script = five_dives();
    std::vector<uint32_t> asked;
    const BookmarkLookup lookup = [&](uint32_t serial) -> std::optional<Bytes> {
        asked.push_back(serial);
        return dcsim::fingerprint_of(script.dives[3]);
    };
    const Result<DownloadResult> result =
        run_serial(std::make_shared<dcsim::Device>(script), std::nullopt, {}, lookup);
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(asked, std::vector<uint32_t>{4711});
    EXPECT_EQ(result->dives.size(), 1u);
    EXPECT_TRUE(
        Download::logged("watch serial 4711 known — resuming after its last imported dive"));
}

// The stored fingerprint is day 2, and the empty lookup leaves it in force, so days 5, 4 and 3 are
// read. The log still reports no bookmark for the serial.
TEST_F(Download, StoredFingerprintStaysWhenTheSerialHasNoBookmark) {
    const dcsim::Script script = five_dives();
    const BookmarkLookup none = [](uint32_t) -> std::optional<Bytes> { return std::nullopt; };
    const Result<DownloadResult> result = run_serial(
        std::make_shared<dcsim::Device>(script), dcsim::fingerprint_of(script.dives[1]), {}, none);
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(result->dives.size(), 3u);
    EXPECT_TRUE(Download::logged("watch serial 4711 has no bookmark — reading everything"));
}

// The sink throws on every event, yet all five dives arrive.
TEST_F(Download, FailingProgressSinkDoesNotStopTheRead) {
    sink = [](const ImportProgress&) { throw std::runtime_error("page gone"); };
    const Result<DownloadResult> result = run_serial(std::make_shared<dcsim::Device>(five_dives()));
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(result->dives.size(), 5u);
}

// A throwing lookup counts as no bookmark, so all five dives are read.
TEST_F(Download, FailingBookmarkLookupStopsNothingButTheBookmark) {
    const BookmarkLookup broken = [](uint32_t) -> std::optional<Bytes> {
        throw std::runtime_error("disk on fire");
    };
    const Result<DownloadResult> result =
        run_serial(std::make_shared<dcsim::Device>(five_dives()), std::nullopt, {}, broken);
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(result->dives.size(), 5u);
}

// --- USB HID ---------------------------------------------------------------

qvl_standin::HidDevice hid(uint16_t vid, uint16_t pid, std::shared_ptr<dcsim::Device> device,
                           dc_status_t open_status = DC_STATUS_SUCCESS) {
    // A null device gives an entry with no endpoint. open_status is what opening that entry
    // reports.
    return {vid, pid, device ? dcsim::hid_endpoint(std::move(device)) : nullptr, open_status};
}

TEST_F(Download, UsbHidSelection) {
    const test::DescriptorTable table(
        "Simulated|HID Two|0|2|0x04|1209:5151\n"
        "Suunto|EON Steel|0|5|0x04|1493:0030\n");
    const auto sim = [] { return std::make_shared<dcsim::Device>(five_dives()); };
    struct Case {
        const char* id;
        std::vector<qvl_standin::HidDevice> devices;
        std::string error;  // empty: the download succeeds
    };
    const std::string unplugged_tail = " other USB devices are). Replug the cable and scan again.";
    const std::string unopened_tail =
        "). Close any other dive app that might be holding it, unplug and replug the cable, then "
        "scan again.";
    // A matching pair selects the device even when the index disagrees. An id whose pair does not
    // parse, or which has no pair, selects by index, and "usbhid:x" takes index 0. When both
    // matching devices fail to open, the last error (I/O) is reported. A pair that no descriptor
    // accepts is reported as an unsupported model.
    const Case cases[] = {
        // The pair wins over the position.
        {"usbhid:1:1493:0030", {hid(0x1493, 0x0030, sim())}, ""},
        // Ids that do not read select by position.
        {"usbhid:1:zz:0030", {hid(0xdead, 0x0001, nullptr), hid(kSimVid, kSimPid, sim())}, ""},
        {"usbhid:x", {hid(kSimVid, kSimPid, sim())}, ""},
        {"usbhid:0:1493:0030",
         {hid(1, 1, nullptr), hid(2, 2, nullptr), hid(3, 3, nullptr)},
         "the watch is no longer plugged in (1493:0030 not found; 3" + unplugged_tail},
        {"usbhid:7",
         {hid(1, 1, nullptr)},
         "the watch is no longer plugged in (index 7 not found; 1" + unplugged_tail},
        {"usbhid:0:abcd:0001",
         {hid(0xabcd, 0x0001, sim())},
         "found the watch but could not open it (not a supported model" + unopened_tail},
        // The first of two matching devices fails to open; the second is used.
        {"usbhid:0:1209:5151",
         {hid(kSimVid, kSimPid, sim(), DC_STATUS_NOACCESS), hid(kSimVid, kSimPid, sim())},
         ""},
        {"usbhid:0:1209:5151",
         {hid(kSimVid, kSimPid, sim(), DC_STATUS_NOACCESS),
          hid(kSimVid, kSimPid, sim(), DC_STATUS_IO)},
         "found the watch but could not open it (I/O error" + unopened_tail},
        // Refused access: what to install.
        {"usbhid:0:1209:5151",
         {hid(kSimVid, kSimPid, sim(), DC_STATUS_NOACCESS)},
         "found the watch but could not open it (no access). Your account may not open this USB "
         "device: install the connector's udev rules (70-quorvale-connector.rules, see \"Device "
         "access\" in the README), then unplug and replug it. Another dive app holding it gives "
         "this error too: close it."},
    };
    for (const Case& c : cases) {
        const dcsim::ScopedHidDevices devices(c.devices);
        const Result<DownloadResult> result = run(c.id, std::nullopt);
        if (c.error.empty()) {
            ASSERT_TRUE(result.ok()) << c.id << ": " << result.message();
            EXPECT_EQ(result->dives.size(), 5u) << c.id;
        } else {
            ASSERT_FALSE(result.ok()) << c.id;
            EXPECT_EQ(result.message(), c.error) << c.id;
        }
        EXPECT_EQ(qvl_standin::counters().iostreams, 0) << c.id;
        EXPECT_EQ(qvl_standin::counters().usbhid_devices, 0) << c.id;
    }
}

TEST_F(Download, UsbHidDeviceThatGoesSilentMidRead) {
    const dcsim::ScopedProtocolTiming fast(100, 0);
    const auto device = std::make_shared<dcsim::Device>(five_dives());
    // The device goes silent two requests after kFirstReadRequest, and over USB HID that ends the
    // download as a plain timeout.
    device->misbehave(dcsim::Fault::kSilent, dcsim::kFirstReadRequest + 2);
    const dcsim::ScopedHidDevices devices({hid(kSimVid, kSimPid, device)});
    const Result<DownloadResult> result = run("usbhid:0:1209:5151", std::nullopt);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), "download failed: timeout");
}

// Device ids come from the page: any text gives an error, never a crash.
TEST_F(Download, ArbitraryDeviceIdsOnlyEverFail) {
    // "ble:" ids are left out: that road reaches for a Bluetooth adapter.
    const char* ids[] = {
        "usbhid:",         "usbhid::::",       "usbhid:99999999999999999999:1:1",
        "usbhid:-1:-1:-1", "usbhid:0:10000:1", "usbhid:0:0x1209:0x5151",
        "serial:",         "serial::",         "\xff:\xff",
        "usbhid:0:1209",   "usbhid:+0",        "serial:/dev/../dev/null",
    };
    // The one HID device has no endpoint, so a usbhid id that selects it still cannot open.
    const dcsim::ScopedHidDevices devices({hid(1, 1, nullptr)});
    for (const char* id : ids) {
        // Passing a model gets serial ids past the model check, so they fail on the port itself.
        const Result<DownloadResult> result = run(id, kSerialModel);
        EXPECT_FALSE(result.ok()) << id;
    }
}

}  // namespace
}  // namespace qvl::engine

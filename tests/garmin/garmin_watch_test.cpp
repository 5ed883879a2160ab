/*
 * Drives GarminWatch against the scripted FakeUsbBus and checks what reaches the device: which
 * devices list_watches names and open claims, the text of USB failures, the status check at open
 * and its cancel/reset/status recovery, PTP command containers and transaction ids, how containers
 * are read and bounded, the ObjectInfo and array decoders, object listing and download, and close.
 * Each test adds devices with bus.add, switches misbehaviour on in the FakeDevice, and then
 * inspects the device's logs of control, bulk and command calls.
 */
#include "garmin/garmin_watch.h"

#include <gtest/gtest.h>

#include <cstring>

#include "garmin/fake_mtp.h"

namespace qvl::garmin {
namespace {

using qvl::testing::FakeDevice;
using qvl::testing::FakeUsbBus;
using qvl::testing::InTransfer;

// Builds a 12-byte PTP container header (length, type, code, transaction id) to queue as a
// scripted IN transfer; the fields are copied in host byte order.
std::vector<uint8_t> header(uint32_t length, uint16_t type, uint16_t code, uint32_t tid = 1) {
    std::vector<uint8_t> out(12);
    std::memcpy(out.data(), &length, 4);
    std::memcpy(out.data() + 4, &type, 2);
    std::memcpy(out.data() + 6, &code, 2);
    std::memcpy(out.data() + 8, &tid, 4);
    return out;
}

// Opens the device at bus b, address a, and records a test failure with the error text if the open
// fails.
GarminWatch open_ok(FakeUsbBus& bus, uint8_t b = 1, uint8_t a = 5) {
    auto watch = GarminWatch::open(bus, b, a);
    EXPECT_TRUE(watch.ok()) << (watch.ok() ? "" : watch.message());
    return std::move(watch).value();
}

TEST(GarminList, ListsEveryGarminDeviceWithItsName) {
    FakeUsbBus bus;
    bus.add(1, 2, 0x1234);
    auto named = bus.add(1, 3);
    auto closed = bus.add(2, 7);
    closed->open_error = -3;
    auto no_index = bus.add(3, 1);
    no_index->product_string_index = 0;
    auto failing = bus.add(3, 2);
    failing->string_error = -9;
    auto not_utf8 = bus.add(3, 3);
    not_utf8->product_name = "Descent \xFF";
    auto unreadable = bus.add(3, 4);
    unreadable->descriptor_error = -1;

    // The vendor 0x1234 device is skipped, and the one whose descriptor cannot be read is dropped.
    // A device that cannot be opened, has no product string index, fails the string read or
    // returns bytes that are not UTF-8 is still listed, under the fallback name.
    const std::vector<WatchEntry> expected = {
        {1, 3, "Descent Mk3"},  {2, 7, "Garmin watch"}, {3, 1, "Garmin watch"},
        {3, 2, "Garmin watch"}, {3, 3, "Garmin watch"},
    };
    EXPECT_EQ(list_watches(bus), expected);
    // Reading the name opens the device once and closes it again.
    EXPECT_EQ(named->opened, 1);
    EXPECT_EQ(named->closed, 1);

    bus.list_error = -11;
    EXPECT_TRUE(list_watches(bus).empty());
}

TEST(GarminOpen, ChoosesTheDevice) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint8_t, uint16_t>> devices;  // address on bus 1, vendor
        bool mtp_interface;
        std::string error;       // empty when the open succeeds
        uint8_t opened_address;  // the device claimed, 0 for none
    };
    const std::vector<Case> cases = {
        {"exact match of another vendor", {{9, 0x091E}, {5, 0x1234}}, true, "", 5},
        {"exact match without a data interface",
         {{5, 0x1234}},
         false,
         "this device has no data interface we can read",
         0},
        {"one Garmin elsewhere", {{4, 0x1234}, {9, 0x091E}}, true, "", 9},
        {"two Garmins elsewhere",
         {{8, 0x091E}, {9, 0x091E}},
         true,
         "2 Garmin devices are plugged in — unplug the others and scan again",
         0},
        {"none",
         {{4, 0x1234}},
         true,
         "no Garmin watch found on USB — is it plugged in and in MTP mode?",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeUsbBus bus;
        for (auto [address, vendor] : c.devices) {
            auto device = bus.add(1, address, vendor);
            // Dropping the last endpoint of the first alt setting leaves no alt setting that open
            // accepts, as the expected error shows.
            if (!c.mtp_interface) device->config.interfaces[0].alt_settings[0].endpoints.pop_back();
        }
        // Bus 1, address 5 is asked for. A device there is opened whatever its vendor, and it
        // gives an error rather than a fallback if it lacks a data interface. Otherwise a single
        // Garmin elsewhere on the bus is taken, and two or none give the errors above.
        auto watch = GarminWatch::open(bus, 1, 5);
        if (c.error.empty()) {
            EXPECT_TRUE(watch.ok()) << watch.message();
        } else {
            ASSERT_FALSE(watch.ok());
            EXPECT_EQ(watch.message(), c.error);
        }
        // Only the chosen device has an interface claimed; opened_address 0 matches no device, so
        // then none may be claimed.
        for (const auto& device : bus.devices_on_bus) {
            EXPECT_EQ(device->claimed.empty(), device->address != c.opened_address)
                << "device at address " << int(device->address);
        }
    }
}

TEST(GarminOpen, UsbFailuresCarryTheirText) {
    const std::string busy =
        "could not open the watch's USB interface (Resource busy) — close Garmin Express/other "
        "apps using it";
    // Access denied: the udev rules are what is missing, not another program.
    const std::string refused =
        "no permission to open the watch over USB. Your account may not open this USB device: "
        "install the connector's udev rules (70-quorvale-connector.rules, see \"Device access\" "
        "in the README), then unplug and replug it.";
    struct Case {
        const char* what;
        void (*setup)(FakeDevice&, FakeUsbBus&);
        std::string error;
    };
    // Open and claim failures share one text: -6 gives the busy message and -3 the permission
    // message.
    const std::vector<Case> cases = {
        {"list", [](FakeDevice&, FakeUsbBus& b) { b.list_error = -1; }, "Input/Output Error"},
        {"descriptor", [](FakeDevice& d, FakeUsbBus&) { d.descriptor_error = -4; },
         "No such device (it may have been disconnected)"},
        {"both configs",
         [](FakeDevice& d, FakeUsbBus&) {
             // Both the active configuration and the configuration-0 fallback fail, so open gives
             // up.
             d.active_config_error = -5;
             d.config_error = -99;
         },
         "Other error"},
        {"open", [](FakeDevice& d, FakeUsbBus&) { d.open_error = -6; }, busy},
        {"claim", [](FakeDevice& d, FakeUsbBus&) { d.claim_error = -6; }, busy},
        {"open refused", [](FakeDevice& d, FakeUsbBus&) { d.open_error = -3; }, refused},
        {"claim refused", [](FakeDevice& d, FakeUsbBus&) { d.claim_error = -3; }, refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeUsbBus bus;
        auto device = bus.add(1, 5);
        c.setup(*device, bus);
        auto watch = GarminWatch::open(bus, 1, 5);
        ASSERT_FALSE(watch.ok());
        EXPECT_EQ(watch.message(), c.error);
    }
}

TEST(GarminOpen, PicksTheFirstAltSettingWithBulkInAndOut) {
    FakeUsbBus bus;
    auto device = bus.add(1, 5);
    device->active_config_error = -1;  // falls back to configuration 0
    // Endpoint attributes 2 and 3 are bulk and interrupt, and addresses with bit 0x80 are IN.
    // Interface 0 lacks bulk OUT, and the alt setting numbered 1 has only interrupt endpoints. The
    // one numbered 3 is therefore the first with bulk IN and OUT, and the last interface is never
    // reached. Its number, 3, is what gets claimed.
    device->config.interfaces = {
        {{{0, {{0x81, 2}}}}},  // IN only
        {{{1, {{0x82, 3}, {0x03, 3}}}, {3, {{0x84, 2}, {0x85, 2}, {0x06, 2}, {0x07, 2}}}}},
        {{{4, {{0x88, 2}, {0x09, 2}}}}},
    };
    GarminWatch watch = open_ok(bus);
    EXPECT_EQ(device->claimed, std::vector<uint8_t>{3});
    (void)watch.ptp(kOpOpenSession, {1});
    ASSERT_FALSE(device->bulk_reads.empty());
    // That alt setting has two bulk IN endpoints, and reads go to the later one, 0x85.
    EXPECT_EQ(device->bulk_reads[0].endpoint, 0x85);
    EXPECT_EQ(device->controls[0].index, 3);  // class requests address the data interface
}

TEST(GarminOpen, BadStatusRunsTheRecoveryAndStillOpens) {
    struct Case {
        std::vector<uint8_t> reply;
        int error;
        bool recovers;
    };
    // Only a 4-byte reply carrying 0x2001, PTP's OK code in little-endian order, passes. A short
    // reply, another code such as 0x2019, or a failed request starts the recovery.
    const std::vector<Case> cases = {
        {{4, 0, 0x01, 0x20}, 0, false},
        {{4, 0, 0x01}, 0, true},
        {{4, 0, 0x19, 0x20}, 0, true},
        {{}, -9, true},
    };
    for (const Case& c : cases) {
        FakeUsbBus bus;
        auto device = bus.add(1, 5);
        device->status_reply = c.reply;
        device->status_error = c.error;
        GarminWatch watch = open_ok(bus);
        const auto& calls = device->controls;
        // Without recovery only the status request is made; with it, cancel, reset and a second
        // status follow.
        ASSERT_EQ(calls.size(), c.recovers ? 4u : 1u);
        EXPECT_EQ(calls[0].request_type, 0xA1);
        EXPECT_EQ(calls[0].request, 0x67);
        EXPECT_EQ(calls[0].length, 64u);
        EXPECT_EQ(calls[0].timeout_ms, 3000u);
        if (!c.recovers) continue;
        EXPECT_EQ(calls[1].request, 0x64);
        // The cancel data is the cancellation code 0x4001 in little-endian order, then the last
        // transaction id, still 0 at open because no command has been sent yet.
        EXPECT_EQ(calls[1].data, (std::vector<uint8_t>{0x01, 0x40, 0, 0, 0, 0}));
        EXPECT_EQ(calls[1].timeout_ms, 2500u);
        EXPECT_EQ(calls[2].request, 0x66);
        EXPECT_EQ(calls[2].length, 0u);
        EXPECT_EQ(calls[3].request, 0x67);
    }
}

TEST(GarminPtp, TransactionIdsCountFromOneAndRecoveryCancelsTheLast) {
    FakeUsbBus bus;
    auto device = bus.add(1, 5);
    GarminWatch watch = open_ok(bus);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(watch.ptp(kOpOpenSession, {1}).ok());
    ASSERT_EQ(device->commands.size(), 3u);
    EXPECT_EQ(device->commands[0].transaction_id, 1u);
    EXPECT_EQ(device->commands[2].transaction_id, 3u);
    EXPECT_EQ(device->commands[0].parameters, std::vector<uint32_t>{1});
    ASSERT_EQ(device->bulk_writes.size(), 3u);
    EXPECT_EQ(device->bulk_writes[0].endpoint, 0x02);
    EXPECT_EQ(device->bulk_writes[0].length, 16u);  // 12 + 4 per parameter
    EXPECT_EQ(device->bulk_writes[0].timeout_ms, 6000u);

    watch.mtp_recover();
    // controls[0] is open's status check. The cancel names transaction 3, the last one sent.
    EXPECT_EQ(device->controls[1].data, (std::vector<uint8_t>{0x01, 0x40, 3, 0, 0, 0}));
    ASSERT_TRUE(watch.ptp(kOpCloseSession, {}).ok());
    // Recovery does not reset the counter, so the next transaction is 4.
    EXPECT_EQ(device->commands.back().transaction_id, 4u);
}

TEST(GarminPtp, ReplyWithAndWithoutDataPhase) {
    FakeUsbBus bus;
    auto device = bus.add(1, 5);
    device->storages = {7, 9};
    GarminWatch watch = open_ok(bus);

    auto no_data = watch.ptp(kOpOpenSession, {1});
    ASSERT_TRUE(no_data.ok());
    EXPECT_EQ(no_data->code, kPtpResponseOk);
    EXPECT_FALSE(no_data->data.has_value());

    auto with_data = watch.ptp(kOpGetStorageIds, {});
    ASSERT_TRUE(with_data.ok());
    ASSERT_TRUE(with_data->data.has_value());
    EXPECT_EQ(GarminWatch::u32_array(*with_data->data), (std::vector<uint32_t>{7, 9}));

    // A response code other than OK, here 0x2005 for an unknown operation, still comes back as a
    // successful result. Only USB failures become errors, as the out_error case shows.
    auto unknown = watch.ptp(0x9999, {});
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(unknown->code, 0x2005);

    device->out_error = -4;
    auto failed = watch.ptp(kOpOpenSession, {1});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.message(), "No such device (it may have been disconnected)");
}

TEST(GarminContainer, ReadsAndLimits) {
    struct Case {
        const char* what;
        std::vector<InTransfer> transfers;
        std::string error;
        size_t payload = 0;
    };
    // A 100,000-byte container, header included, filled with 0xAB after the header.
    auto big = header(100'000, kContainerData, kOpGetObject);
    big.resize(100'000, 0xAB);
    // A response that declares 20 bytes but arrives as one 30-byte transfer.
    auto long_first = header(20, kContainerResponse, kPtpResponseOk);
    long_first.resize(30, 1);
    // 67,108,864 bytes (64 MiB) is the largest length accepted, and the empty transfer after it
    // ends the read, so the payload is the 0 bytes that arrived. Declaring 100,000 gives 100,000 -
    // 12 = 99,988. The 30-byte first read keeps all 30 - 12 = 18 bytes, though only 20 were
    // declared. A time-out after a full header still yields a container.
    const std::vector<Case> cases = {
        {"11 bytes", {{std::vector<uint8_t>(11, 0)}}, "short PTP container"},
        {"64 MiB declared", {{header(67'108'864, 2, 0x1009)}, {{}}}, "", 0},
        {"64 MiB and one byte",
         {{header(67'108'865, 2, 0x1009)}},
         "implausible PTP length — out of phase"},
        {"100,000 bytes", {{big}}, "", 100'000 - 12},
        {"first read longer than declared", {{long_first}}, "", 18},
        {"time-out after some bytes", {{header(12, 3, 0x2001), -7}}, "", 0},
        {"time-out with nothing", {}, "Operation timed out"},
        {"further read fails", {{header(100, 2, 0x1009)}, {{}, -1}}, "Input/Output Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeUsbBus bus;
        auto device = bus.add(1, 5);
        GarminWatch watch = open_ok(bus);
        for (const auto& t : c.transfers) device->in_queue.push_back(t);
        auto container = watch.read_container();
        if (!c.error.empty()) {
            ASSERT_FALSE(container.ok());
            EXPECT_EQ(container.message(), c.error);
            continue;
        }
        ASSERT_TRUE(container.ok()) << container.message();
        EXPECT_EQ(container->payload.size(), c.payload);
    }
}

TEST(GarminContainer, LargeContainerArrivesInBoundedReads) {
    FakeUsbBus bus;
    auto device = bus.add(1, 5);
    GarminWatch watch = open_ok(bus);
    auto big = header(100'000, kContainerData, kOpGetObject, 4);
    big.resize(100'000, 0xAB);
    device->in_queue.push_back({big});
    auto container = watch.read_container();
    ASSERT_TRUE(container.ok());
    EXPECT_EQ(container->type, kContainerData);
    EXPECT_EQ(container->code, kOpGetObject);
    // The first read asks for 4,096 bytes with 8 s to wait, and later reads ask for at most 65,536
    // bytes with 20 s each. That leaves 100,000 - 4,096 = 95,904 bytes, read as 65,536 and then
    // the remaining 30,368.
    ASSERT_EQ(device->bulk_reads.size(), 3u);
    EXPECT_EQ(device->bulk_reads[0].length, 4096u);
    EXPECT_EQ(device->bulk_reads[0].timeout_ms, 8000u);
    EXPECT_EQ(device->bulk_reads[1].length, 65536u);
    EXPECT_EQ(device->bulk_reads[1].timeout_ms, 20000u);
    EXPECT_EQ(device->bulk_reads[2].length, 30368u);
}

TEST(GarminContainer, MisbehavingDeviceAnswers) {
    FakeUsbBus bus;
    auto device = bus.add(1, 5);
    GarminWatch watch = open_ok(bus);
    device->short_reply = true;
    // ptp passes read errors through as its own message.
    EXPECT_EQ(watch.ptp(kOpOpenSession, {1}).message(), "short PTP container");
    device->implausible_reply = true;
    EXPECT_EQ(watch.ptp(kOpGetStorageIds, {}).message(), "implausible PTP length — out of phase");
}

TEST(GarminObjects, ObjectInfoDecoding) {
    std::vector<uint8_t> dataset(52, 0);
    EXPECT_FALSE(decode_object_info(dataset).has_value());

    // Offsets follow the PTP ObjectInfo dataset: bytes 4-5 hold the format, 8-11 the size, and 52
    // the name's unit count. Format 0x3001 marks a folder and 0x10 gives size 16. A count of 5
    // with no units behind it still decodes, with an empty name.
    dataset.push_back(5);  // 53 bytes, a name count with no units behind it
    dataset[4] = 0x01;
    dataset[5] = 0x30;
    dataset[8] = 0x10;
    auto folder = decode_object_info(dataset);
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, (ObjectInfo{"", 16, true}));

    dataset.back() = 5;  // "a", a surrogate pair, "é", NUL
    for (uint16_t unit : {0x0061, 0xD83D, 0xDE00, 0x00E9, 0x0000}) {
        dataset.push_back(static_cast<uint8_t>(unit));
        dataset.push_back(static_cast<uint8_t>(unit >> 8));
    }
    dataset[4] = 0x00;
    // Each half of the surrogate pair becomes '?', é is written as UTF-8 C3 A9, and the NUL ends
    // the name; format 0 is not a folder.
    EXPECT_EQ(decode_object_info(dataset), (ObjectInfo{"a??\xC3\xA9", 16, false}));

    dataset[52] = 1;  // a count of 1 is the NUL alone
    EXPECT_EQ(decode_object_info(dataset)->name, "");
    dataset[52] = 0;
    EXPECT_EQ(decode_object_info(dataset)->name, "");
}

TEST(GarminObjects, U32Arrays) {
    // Each array is a little-endian count followed by 4-byte items. A count beyond the items
    // present stops at the last whole item, and fewer than 4 bytes give an empty array.
    const std::vector<std::pair<std::vector<uint8_t>, std::vector<uint32_t>>> cases = {
        {{1, 0, 0}, {}},
        {{0, 0, 0, 0}, {}},
        {{10, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}, {1, 2, 3}},
        {{2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}, {1, 2}},
        {{2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0}, {0xFFFFFFFF}},
    };
    for (const auto& [bytes, items] : cases) EXPECT_EQ(GarminWatch::u32_array(bytes), items);
}

TEST(GarminObjects, InfoChildrenAndDownload) {
    FakeUsbBus bus;
    auto device = bus.add(1, 5);
    device->add_folder(1, kRootParent, u"GARMIN");
    device->add_file(2, 1, u"a.fit", std::vector<uint8_t>(14, 7));
    device->add_file(3, 1, u"b.fit", std::vector<uint8_t>(13, 7));
    GarminWatch watch = open_ok(bus);
    watch.set_storage_id(0x00010001);

    auto root = watch.children(kRootParent);
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(*root, std::vector<uint32_t>{1});
    // GetObjectHandles carries the storage id, 0 for any format, and the parent handle.
    EXPECT_EQ(device->commands.back().parameters,
              (std::vector<uint32_t>{0x00010001, 0, kRootParent}));
    EXPECT_EQ(*watch.children(1), (std::vector<uint32_t>{2, 3}));

    EXPECT_EQ(**watch.info(1), (ObjectInfo{"GARMIN", 0, true}));
    EXPECT_EQ(**watch.info(2), (ObjectInfo{"a.fit", 14, false}));
    // The fake answers an unknown handle with no data phase, which gives a success that holds no
    // ObjectInfo.
    EXPECT_FALSE(watch.info(99)->has_value());  // no data phase

    EXPECT_EQ(*watch.download_file(2), std::vector<uint8_t>(14, 7));
    EXPECT_EQ(watch.download_file(3).message(), "empty file");
    EXPECT_EQ(watch.download_file(99).message(), "empty file");

    const size_t controls = device->controls.size();
    device->silent_ops.insert(kOpGetObject);
    EXPECT_EQ(watch.download_file(2).message(), "Operation timed out");
    // A silent GetObject times out, and the time-out runs the recovery, so three more control
    // requests are logged.
    EXPECT_EQ(device->controls.size(), controls + 3);  // cancel, reset, status
}

TEST(GarminClose, EndsTheSessionAndReleasesOnce) {
    FakeUsbBus bus;
    auto device = bus.add(1, 5);
    {
        GarminWatch watch = open_ok(bus);
        // close sends CloseSession and releases interface 0 but leaves the handle open. The
        // destructor later closes the handle without releasing a second time.
        watch.close();
        EXPECT_EQ(device->commands.back().code, kOpCloseSession);
        EXPECT_EQ(device->released, std::vector<uint8_t>{0});
        EXPECT_EQ(device->closed, 0);
    }
    EXPECT_EQ(device->released, std::vector<uint8_t>{0});
    EXPECT_EQ(device->closed, 1);

    {
        GarminWatch watch = open_ok(bus);
        device->silent_ops.insert(kOpCloseSession);  // ignored
        // Moving leaves one owner, so with both objects destroyed the interface is released once
        // and the handle closed once. A CloseSession that is never answered stops neither.
        GarminWatch moved = std::move(watch);
    }
    EXPECT_EQ(device->released, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(device->closed, 2);
}

}  // namespace
}  // namespace qvl::garmin

// The link: connecting through the fake central, the pump, fill and the
// custom I/O callbacks.
#include <gtest/gtest.h>
#include <libdivecomputer/ble.h>

#include <chrono>
#include <thread>

#include "ble/callbacks.h"
#include "ble/fake_central.h"
#include "ble/link.h"

namespace qvl::ble {
namespace {

using namespace std::chrono_literals;
using fake::characteristic;

// The link is expected to subscribe to kRx and write to kTx, both in the kNordic service.
constexpr const char* kNordic = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kRx = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";  // notify
constexpr const char* kTx = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";  // write

// The write characteristic has only kPropWrite, which ConnectSubscribesAndBuildsTheLink expects to
// give write-with-response.
fake::PeripheralScript nordic_device() {
    fake::PeripheralScript script;
    script.id = "C4:7C:8D:6A:00:01";
    script.name = "Ratio iX3M";
    script.characteristics = {
        characteristic(kRx, kNordic, kPropNotify),
        characteristic(kTx, kNordic, kPropWrite),
    };
    return script;
}

// Each int is truncated to its low 8 bits.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

class LinkTest : public ::testing::Test {
protected:
    // Connects to a peripheral scripted as `script`.
    void open(fake::PeripheralScript script = nordic_device()) {
        // Replaces the fixture's peripheral and, on success, its link, so a test may call open
        // twice; the ASSERT returns from open only, leaving link unchanged.
        peripheral = std::make_shared<fake::FakePeripheral>(std::move(script));
        Result<std::unique_ptr<BleLink>> connected =
            connect_blocking(runtime, peripheral, "Ratio iX3M");
        ASSERT_TRUE(connected.ok()) << connected.message();
        link = std::move(connected.value());
    }

    // Unlike open, no assertion is made, so failure tests can inspect the message.
    Result<std::unique_ptr<BleLink>> try_connect(fake::PeripheralScript script) {
        peripheral = std::make_shared<fake::FakePeripheral>(std::move(script));
        return connect_blocking(runtime, peripheral, "Ratio iX3M");
    }

    void notify(const char* uuid, Bytes value) {
        peripheral->notify(uuid_literal(uuid), std::move(value));
    }

    struct Read {
        dc_status_t status;
        Bytes data;
    };
    // actual starts at 99, not 0, so a read that never sets it does not pass for an empty read;
    // the buffer is cut to the count reported.
    Read read(size_t size) {
        Bytes buffer(size);
        size_t actual = 99;
        dc_status_t status = CALLBACKS.read(link.get(), buffer.data(), size, &actual);
        buffer.resize(actual);
        return {status, buffer};
    }

    // Runtime declared first so that it outlives the link and the pump.
    Runtime runtime{2, "ble-test"};
    std::shared_ptr<fake::FakePeripheral> peripheral;
    std::unique_ptr<BleLink> link;
};

// A default timeout of -1 means reads wait without limit until data or an end arrives.
TEST_F(LinkTest, ConnectSubscribesAndBuildsTheLink) {
    open();
    EXPECT_EQ(peripheral->connect_calls(), 1);
    ASSERT_EQ(peripheral->subscriptions().size(), 1u);
    EXPECT_EQ(to_string(peripheral->subscriptions()[0]), kRx);
    EXPECT_EQ(link->handle, &runtime);
    EXPECT_EQ(link->name, "Ratio iX3M");
    EXPECT_EQ(to_string(link->write_char.uuid), kTx);
    EXPECT_EQ(link->write_type, WriteType::with_response);
    EXPECT_EQ(link->timeout_ms.load(), -1);
}

// The second open uses a fresh peripheral, so its connect count of 1 shows that the failed query
// led to a connect.
TEST_F(LinkTest, AnAlreadyConnectedPeripheralIsNotConnectedAgain) {
    fake::PeripheralScript script = nordic_device();
    script.connected = true;
    open(script);
    EXPECT_EQ(peripheral->connect_calls(), 0);

    // A failed query counts as not connected.
    script.connected_query_fails = true;
    open(script);
    EXPECT_EQ(peripheral->connect_calls(), 1);
}

// Member pointers set each error field in turn. A connect error comes back as the link's own text
// and a subscribe error as "subscribe failed", while discovery and stream errors pass "radio said
// no" through unchanged.
TEST_F(LinkTest, ConnectFailuresGiveTheirTexts) {
    struct Case {
        std::optional<std::string> fake::PeripheralScript::*field;
        std::string message;
    };
    const Case cases[] = {
        {&fake::PeripheralScript::connect_error, "BLE connect failed"},
        {&fake::PeripheralScript::discover_error, "radio said no"},
        {&fake::PeripheralScript::subscribe_error, "subscribe failed"},
        {&fake::PeripheralScript::stream_error, "radio said no"},
    };
    for (const Case& c : cases) {
        fake::PeripheralScript script = nordic_device();
        script.*(c.field) = "radio said no";
        Result<std::unique_ptr<BleLink>> connected = try_connect(script);
        ASSERT_FALSE(connected.ok()) << c.message;
        EXPECT_EQ(connected.message(), c.message);
        EXPECT_EQ(peripheral->disconnect_calls(), 0);  // nothing disconnects on failure
    }
}

// One 5-byte notification: a 2-byte read leaves 3 bytes queued, and get_available counts those
// queued bytes.
TEST_F(LinkTest, ReadsDeliverQueuedBytesWithoutWaitingForMore) {
    open();
    notify(kRx, bytes({1, 2, 3, 4, 5}));
    Read first = read(2);
    EXPECT_EQ(first.status, DC_STATUS_SUCCESS);
    EXPECT_EQ(first.data, bytes({1, 2}));
    size_t available = 0;
    EXPECT_EQ(CALLBACKS.get_available(link.get(), &available), DC_STATUS_SUCCESS);
    EXPECT_EQ(available, 3u);

    // The rest comes from the queue, with the channel empty and timeout 0.
    CALLBACKS.set_timeout(link.get(), 0);
    Read second = read(64);
    EXPECT_EQ(second.status, DC_STATUS_SUCCESS);
    EXPECT_EQ(second.data, bytes({3, 4, 5}));
}

// The loop is needed because a read returns at most one notification, so the 40 bytes take at
// least two reads.
TEST_F(LinkTest, PacketsArriveInOrderAcrossReads) {
    open();
    Bytes first(20, 0xA1), second(20, 0xB2);
    notify(kRx, first);
    notify(kRx, second);
    CALLBACKS.set_timeout(link.get(), 1000);
    Bytes all;
    while (all.size() < 40) {
        Read r = read(64);
        ASSERT_EQ(r.status, DC_STATUS_SUCCESS);
        all.insert(all.end(), r.data.begin(), r.data.end());
    }
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(all, expected);
}

// Packet-oriented drivers take the size of a read as the size of one packet.
TEST_F(LinkTest, AReadReturnsOneNotificationAtMost) {
    open();
    // Bypass the pump: put packets straight into a fresh channel, all waiting at once.
    auto [sender, receiver] = make_channel<Bytes>();
    link->packets = std::move(receiver);
    sender.send(Bytes(20, 1));
    sender.send(Bytes(20, 2));
    sender.send(bytes({3, 3, 3}));
    CALLBACKS.set_timeout(link.get(), 0);

    // Although three packets (43 bytes) are waiting, a 256-byte read returns only the first 20.
    EXPECT_EQ(read(256).data, Bytes(20, 1));
    // A read smaller than the packet keeps the rest for the next read.
    EXPECT_EQ(read(8).data, Bytes(8, 2));
    size_t available = 0;
    CALLBACKS.get_available(link.get(), &available);
    // 20 bytes of the second packet minus the 8 just read leaves 12.
    EXPECT_EQ(available, 12u);
    EXPECT_EQ(read(256).data, Bytes(12, 2));
    EXPECT_EQ(read(256).data, bytes({3, 3, 3}));
    // With the channel empty and timeout 0, the read fails at once instead of waiting.
    EXPECT_EQ(read(256).status, DC_STATUS_TIMEOUT);
}

TEST_F(LinkTest, PurgeDropsEverythingAlreadyReceived) {
    open();
    auto [sender, receiver] = make_channel<Bytes>();
    link->packets = std::move(receiver);
    sender.send(Bytes(20, 1));
    CALLBACKS.set_timeout(link.get(), 0);
    // 20 minus 5 leaves 15 bytes queued.
    EXPECT_EQ(read(5).data, Bytes(5, 1));  // the rest of that packet stays queued
    sender.send(Bytes(20, 2));             // late ones wait in the channel
    sender.send(Bytes(20, 3));

    // Purge must drop both the 15 queued bytes and the two packets still in the channel; a packet
    // sent afterwards still arrives.
    EXPECT_EQ(CALLBACKS.purge(link.get(), DC_DIRECTION_ALL), DC_STATUS_SUCCESS);
    size_t available = 99;
    CALLBACKS.get_available(link.get(), &available);
    EXPECT_EQ(available, 0u);
    EXPECT_EQ(read(256).status, DC_STATUS_TIMEOUT);

    sender.send(bytes({4, 5}));
    EXPECT_EQ(read(256).data, bytes({4, 5}));
}

// The kTx notification is filtered out: only kRx data is read, and the 50 ms timeout shows that
// nothing else was queued.
TEST_F(LinkTest, ForeignNotificationsNeverReachTheReader) {
    open();
    notify(kTx, bytes({9, 9}));
    notify(kRx, bytes({7}));
    CALLBACKS.set_timeout(link.get(), 1000);
    Read r = read(64);
    EXPECT_EQ(r.status, DC_STATUS_SUCCESS);
    EXPECT_EQ(r.data, bytes({7}));
    CALLBACKS.set_timeout(link.get(), 50);
    EXPECT_EQ(read(64).status, DC_STATUS_TIMEOUT);
}

// A zero-length notification ends a waiting read with success and 0 bytes rather than leaving it
// blocked.
TEST_F(LinkTest, AnEmptyNotificationWakesAReaderWithNothing) {
    open();
    std::thread later([this] {
        std::this_thread::sleep_for(50ms);
        notify(kRx, {});
    });
    Read r = read(64);  // timeout -1: waits
    later.join();
    EXPECT_EQ(r.status, DC_STATUS_SUCCESS);
    EXPECT_TRUE(r.data.empty());
}

TEST_F(LinkTest, TimeoutsAndPolling) {
    open();
    CALLBACKS.set_timeout(link.get(), 0);
    const auto before = std::chrono::steady_clock::now();
    Read r = read(8);
    EXPECT_EQ(r.status, DC_STATUS_TIMEOUT);
    EXPECT_TRUE(r.data.empty());

    // poll uses its own 100 ms limit even with the link's timeout at -1, and it leaves timeout_ms
    // unchanged.
    CALLBACKS.set_timeout(link.get(), -1);
    EXPECT_EQ(CALLBACKS.poll(link.get(), 100), DC_STATUS_TIMEOUT);
    EXPECT_EQ(link->timeout_ms.load(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);  // neither waited without limit

    notify(kRx, bytes({1}));
    EXPECT_EQ(CALLBACKS.poll(link.get(), 1000), DC_STATUS_SUCCESS);
    size_t available = 0;
    CALLBACKS.get_available(link.get(), &available);
    EXPECT_EQ(available, 1u);
    // Purging only the input direction still empties what get_available reports.
    EXPECT_EQ(CALLBACKS.purge(link.get(), DC_DIRECTION_INPUT), DC_STATUS_SUCCESS);
    CALLBACKS.get_available(link.get(), &available);
    EXPECT_EQ(available, 0u);
}

// end_streams acts as a lost connection: bytes received before it are still delivered, then reads
// and polls give an I/O error from then on.
TEST_F(LinkTest, ReadsAfterThePumpStoppedGiveIoError) {
    open();
    notify(kRx, bytes({1, 2}));
    peripheral->end_streams();
    CALLBACKS.set_timeout(link.get(), -1);
    EXPECT_EQ(read(64).data, bytes({1, 2}));  // what came before the end is still read
    Read r = read(64);
    EXPECT_EQ(r.status, DC_STATUS_IO);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(CALLBACKS.poll(link.get(), 100), DC_STATUS_IO);
    EXPECT_EQ(read(1).status, DC_STATUS_IO);
}

// With both write properties offered, the link chooses write-without-response, and the 100 bytes
// go out as a single write.
TEST_F(LinkTest, WritesGoOutWholeWithTheChosenType) {
    fake::PeripheralScript script = nordic_device();
    script.characteristics[1].properties = kPropWrite | kPropWriteWithoutResponse;
    open(script);
    Bytes command(100, 0x42);
    size_t actual = 0;
    EXPECT_EQ(CALLBACKS.write(link.get(), command.data(), command.size(), &actual),
              DC_STATUS_SUCCESS);
    EXPECT_EQ(actual, 100u);
    ASSERT_EQ(peripheral->writes().size(), 1u);
    EXPECT_EQ(peripheral->writes()[0].value, command);
    EXPECT_EQ(to_string(peripheral->writes()[0].characteristic), kTx);
    EXPECT_EQ(peripheral->writes()[0].type, WriteType::without_response);
}

// After a failed write, actual is set to 0 and reads keep working.
TEST_F(LinkTest, AFailedWriteGivesIoErrorAndLeavesTheLinkUsable) {
    fake::PeripheralScript script = nordic_device();
    script.write_error = "write rejected";
    open(script);
    Bytes command{1, 2, 3};
    size_t actual = 99;
    EXPECT_EQ(CALLBACKS.write(link.get(), command.data(), command.size(), &actual), DC_STATUS_IO);
    EXPECT_EQ(actual, 0u);
    notify(kRx, bytes({4}));
    EXPECT_EQ(read(8).data, bytes({4}));
}

// The size includes the terminating NUL: size 5 gives "Rati" and size 1 an empty string, while
// size 0 is rejected and the buffer left as it was. Any other ioctl code is unsupported; get_lines
// is unsupported and leaves its output alone, and the serial-style slots succeed without effect.
TEST_F(LinkTest, NameRequestAndTheOtherSlots) {
    open();
    struct Case {
        size_t size;
        dc_status_t status;
        std::string text;
    };
    const Case cases[] = {
        {64, DC_STATUS_SUCCESS, "Ratio iX3M"},
        {5, DC_STATUS_SUCCESS, "Rati"},
        {1, DC_STATUS_SUCCESS, ""},
        {0, DC_STATUS_INVALIDARGS, "untouched"},
    };
    for (const Case& c : cases) {
        char buffer[64] = "untouched";
        EXPECT_EQ(CALLBACKS.ioctl(link.get(), DC_IOCTL_BLE_GET_NAME, buffer, c.size), c.status);
        EXPECT_EQ(std::string(buffer), c.text) << c.size;
    }
    char buffer[8] = {};
    EXPECT_EQ(CALLBACKS.ioctl(link.get(), DC_IOCTL_BLE_GET_NAME + 1, buffer, sizeof buffer),
              DC_STATUS_UNSUPPORTED);

    unsigned int lines = 1234;
    EXPECT_EQ(CALLBACKS.get_lines(link.get(), &lines), DC_STATUS_UNSUPPORTED);
    EXPECT_EQ(lines, 1234u);
    EXPECT_EQ(CALLBACKS.set_break(link.get(), 1), DC_STATUS_SUCCESS);
    EXPECT_EQ(CALLBACKS.configure(link.get(), 115200, 8, DC_PARITY_NONE, DC_STOPBITS_ONE,
                                  DC_FLOWCONTROL_NONE),
              DC_STATUS_SUCCESS);
    EXPECT_EQ(CALLBACKS.flush(link.get()), DC_STATUS_SUCCESS);
    EXPECT_EQ(CALLBACKS.sleep(link.get(), 1), DC_STATUS_SUCCESS);
}

// Close disconnects once, yet the link object can still be read; reads then fail because the
// disconnect dropped the stream's sender.
TEST_F(LinkTest, CloseDisconnectsAndTheLinkStaysValid) {
    open();
    EXPECT_EQ(CALLBACKS.close(link.get()), DC_STATUS_SUCCESS);
    EXPECT_EQ(peripheral->disconnect_calls(), 1);
    EXPECT_EQ(link->name, "Ratio iX3M");
    EXPECT_EQ(read(8).status, DC_STATUS_IO);  // the disconnect ended the stream
}

// Only close disconnects; destroying the link leaves the peripheral connected.
TEST_F(LinkTest, ReleasingTheLinkDoesNotDisconnect) {
    open();
    link.reset();
    notify(kRx, bytes({1}));  // the pump's send fails and it stops
    EXPECT_EQ(peripheral->disconnect_calls(), 0);
}

}  // namespace
}  // namespace qvl::ble

// The BlueZ central against a fake BlueZ daemon on a private D-Bus bus.
#include <gtest/gtest.h>
#include <libdivecomputer/ble.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "ble/bluez_central.h"
#include "ble/callbacks.h"
#include "ble/fake_bluez.h"
#include "ble/link.h"
#include "ble/lookup.h"
#include "support/private_bus.h"

namespace qvl::ble {
namespace {

using namespace std::chrono_literals;

// UUIDs the fake devices are scripted with, compared as plain strings; the link is expected to
// subscribe only to kRx and to write to kTx.
constexpr const char* kNordic = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kRx = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kTx = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kBattery = "0000180f-0000-1000-8000-00805f9b34fb";
constexpr const char* kLevel = "00002a19-0000-1000-8000-00805f9b34fb";

// Builds a device with a battery service, whose level characteristic can notify, and a second
// service holding kTx and kRx. tx_flags decides which kinds of write kTx offers. The default
// offers both, and the link then writes as a "command"; with {"write"} alone it writes as a
// "request".
fake::BluezDevice ratio(std::vector<std::string> tx_flags = {"write-without-response", "write"}) {
    fake::BluezDevice device;
    device.address = "C4:7C:8D:6A:00:01";
    device.name = "Ratio iX3M";
    device.services = {
        {kBattery, {{kLevel, {"read", "notify"}}}},
        {kNordic, {{kTx, tx_flags}, {kRx, {"notify"}}}},
    };
    return device;
}

// Two seconds per step gives the fake daemon's loop thread room to answer; the short write limit
// keeps the test of an unanswered write quick.
BluezTimeouts short_timeouts() {
    BluezTimeouts timeouts;
    timeouts.call = 2000ms;
    timeouts.connect = 2000ms;
    timeouts.services = 2000ms;
    timeouts.subscribe = 2000ms;
    timeouts.write = 300ms;
    timeouts.disconnect = 2000ms;
    return timeouts;
}

// A private dbus-daemon that stands in for the system bus. (GLib's GTestDBus
// forks a watcher that can deadlock in a process that already runs threads.)
class BluezTest : public ::testing::Test {
protected:
    // The bus comes up before the variable points system-bus lookups at it, and no fake daemon
    // owns a name yet, so a test sees an empty bus until it calls start_bluez. Every central the
    // code under test opens comes from this factory, with the short timeouts.
    void SetUp() override {
        bus = std::make_unique<qvl::testing::PrivateBus>();
        address = bus->address();
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        testing::set_central_factory(
            [] { return Result<std::shared_ptr<Central>>(open_bluez_central(short_timeouts())); });
    }
    // Reverse order: the fake daemon closes its connection before the bus it is connected to goes
    // away.
    void TearDown() override {
        testing::set_central_factory(nullptr);
        bluez.reset();
        bus.reset();
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    void start_bluez(std::vector<fake::BluezDevice> devices, bool adapter = true) {
        bluez = std::make_unique<fake::FakeBluez>(address, std::move(devices), adapter);
    }

    // The peripheral with this address, listed while a scan runs.
    std::shared_ptr<Peripheral> peripheral(const std::string& id) {
        // The list is taken between starting and stopping a scan, the window in which the fake
        // reports advertising devices. With no match the test is marked failed and null is
        // returned; callers that ASSERT on it stop there.
        Result<std::shared_ptr<Central>> central = open_central();
        auto adapters = central.value()->adapters();
        EXPECT_TRUE(adapters.ok() && !adapters->empty());
        EXPECT_TRUE(adapters->front()->start_scan({}).ok());
        auto list = adapters->front()->peripherals();
        EXPECT_TRUE(adapters->front()->stop_scan().ok());
        EXPECT_TRUE(list.ok());
        for (auto& p : list.value()) {
            if (p->id_text() == id) return p;
        }
        ADD_FAILURE() << id << " not listed";
        return nullptr;
    }

    std::unique_ptr<qvl::testing::PrivateBus> bus;
    std::string address;
    std::unique_ptr<fake::FakeBluez> bluez;
    Runtime runtime{2, "bluez-test"};
};

// Three routes to the same message: a bus where nothing owns the daemon's name, a daemon without
// an adapter object, and a bus address that cannot be reached.
TEST_F(BluezTest, NoBluezOrNoAdapterMeansNoAdapter) {
    Result<std::vector<engine::BleScanResult>> scanned =
        engine::run_blocking(runtime, engine::scan_ble(0));
    ASSERT_FALSE(scanned.ok());
    EXPECT_EQ(scanned.message(), "no Bluetooth adapter");

    start_bluez({ratio()}, /*adapter=*/false);
    scanned = engine::run_blocking(runtime, engine::scan_ble(0));
    ASSERT_FALSE(scanned.ok());
    EXPECT_EQ(scanned.message(), "no Bluetooth adapter");

    // Overrides the address SetUp exported; TearDown unsets it either way.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qvl-no-bus", 1);
    scanned = engine::run_blocking(runtime, engine::scan_ble(0));
    ASSERT_FALSE(scanned.ok());
    EXPECT_EQ(scanned.message(), "no Bluetooth adapter");
}

// Four devices test the scan filter. The nameless one and the silent remembered one are left out,
// while the connected one is listed even though it does not advertise. Results come in scripted
// order. The scan starts discovery once, with the low-energy transport filter, and leaves it
// stopped.
TEST_F(BluezTest, ScanListsNamedDevicesInRangeByAddress) {
    fake::BluezDevice nameless;
    nameless.address = "11:22:33:44:55:66";
    fake::BluezDevice remembered = ratio();  // known to BlueZ, silent now
    remembered.address = "11:22:33:44:55:77";
    remembered.name = "Perdix asleep";
    remembered.advertising = false;
    fake::BluezDevice connected = ratio();  // connected devices do not advertise
    connected.address = "11:22:33:44:55:88";
    connected.name = "Teric";
    connected.advertising = false;
    connected.connected = true;
    start_bluez({ratio(), nameless, remembered, connected});
    Result<std::vector<engine::BleScanResult>> scanned =
        engine::run_blocking(runtime, engine::scan_ble(1));
    ASSERT_TRUE(scanned.ok()) << scanned.message();
    ASSERT_EQ(scanned->size(), 2u);
    EXPECT_EQ((*scanned)[0].id, "C4:7C:8D:6A:00:01");
    EXPECT_EQ((*scanned)[0].name, "Ratio iX3M");
    EXPECT_EQ((*scanned)[1].id, "11:22:33:44:55:88");
    EXPECT_EQ(bluez->discovery_starts(), 1);
    EXPECT_FALSE(bluez->discovering());
    EXPECT_EQ(bluez->discovery_transport(), "le");

    // A device BlueZ knows but that is not advertising cannot be found by its id.
    Result<engine::FoundPeripheral> found =
        engine::run_blocking(runtime, engine::find_peripheral("11:22:33:44:55:77"));
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.message(), "device no longer in range \u2014 wake the watch and rescan");
}

TEST_F(BluezTest, ConnectRetriesWhileDiscoveringThenCarriesNotificationsAndWrites) {
    fake::BluezDevice device = ratio();
    // Two refused connects, then success. The central needs three attempts, keeps discovery
    // running through all of them, and stops it only once connected.
    device.failing_connects = 2;
    start_bluez({device});
    std::shared_ptr<Peripheral> found = peripheral(device.address);
    ASSERT_TRUE(found);
    Result<std::unique_ptr<BleLink>> link = connect_blocking(runtime, found, "Ratio iX3M");
    ASSERT_TRUE(link.ok()) << link.message();
    EXPECT_EQ(bluez->connect_calls(device.address), 3);
    EXPECT_EQ(bluez->connects_while_discovering(device.address), 3);
    EXPECT_FALSE(bluez->discovering());
    // Only kRx is subscribed, although the battery level characteristic can notify too.
    EXPECT_EQ(bluez->notifying(device.address), std::vector<std::string>{kRx});
    EXPECT_EQ(to_string(link.value()->write_char.uuid), kTx);

    // The link itself is the userdata every CALLBACKS function takes.
    void* userdata = link.value().get();
    bluez->notify(device.address, kLevel, {99});  // another characteristic: dropped
    bluez->notify(device.address, kRx, {1, 2, 3});
    bluez->notify(device.address, kRx, {4, 5});
    CALLBACKS.set_timeout(userdata, 2000);
    std::vector<uint8_t> received;
    // Reads loop because one read may return the bytes of a single notification; the five bytes
    // arrive over two kRx notifications.
    while (received.size() < 5) {
        unsigned char buffer[64];
        size_t actual = 0;
        ASSERT_EQ(CALLBACKS.read(userdata, buffer, sizeof buffer, &actual), DC_STATUS_SUCCESS);
        received.insert(received.end(), buffer, buffer + actual);
    }
    EXPECT_EQ(received, (std::vector<uint8_t>{1, 2, 3, 4, 5}));

    const unsigned char command[] = {0xAA, 0x01};
    size_t written = 0;
    ASSERT_EQ(CALLBACKS.write(userdata, command, sizeof command, &written), DC_STATUS_SUCCESS);
    EXPECT_EQ(written, 2u);
    std::vector<fake::BluezWrite> writes = bluez->writes(device.address);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].characteristic_uuid, kTx);
    EXPECT_EQ(writes[0].value, (std::vector<uint8_t>{0xAA, 0x01}));
    // The default kTx offers write-without-response, which the central sends as type "command".
    EXPECT_EQ(writes[0].type, "command");

    // Closing disconnects, which ends the notification stream.
    EXPECT_EQ(CALLBACKS.close(userdata), DC_STATUS_SUCCESS);
    EXPECT_EQ(bluez->disconnect_calls(device.address), 1);
    CALLBACKS.set_timeout(userdata, 2000);
    unsigned char buffer[8];
    // Preset to a nonzero value, so the check proves that a failed read resets it.
    size_t actual = 7;
    EXPECT_EQ(CALLBACKS.read(userdata, buffer, sizeof buffer, &actual), DC_STATUS_IO);
    EXPECT_EQ(actual, 0u);
}

TEST_F(BluezTest, WritesWithResponseAndWritesThatNeverAnswer) {
    // kTx offers only write with response, so the write goes out as type "request".
    fake::BluezDevice device = ratio({"write"});
    device.hang_writes = false;
    start_bluez({device});
    auto link = connect_blocking(runtime, peripheral(device.address), "Ratio iX3M");
    ASSERT_TRUE(link.ok()) << link.message();
    const unsigned char command[] = {0x10};
    size_t written = 0;
    ASSERT_EQ(CALLBACKS.write(link.value().get(), command, 1, &written), DC_STATUS_SUCCESS);
    EXPECT_EQ(bluez->writes(device.address).at(0).type, "request");

    // The first daemon is destroyed before a second one starts on the same bus, this time never
    // answering writes. The 300 ms write limit turns that silence into DC_STATUS_IO, and written
    // drops from 9 to 0.
    bluez.reset();
    device.hang_writes = true;
    start_bluez({device});
    link = connect_blocking(runtime, peripheral(device.address), "Ratio iX3M");
    ASSERT_TRUE(link.ok()) << link.message();
    written = 9;
    EXPECT_EQ(CALLBACKS.write(link.value().get(), command, 1, &written), DC_STATUS_IO);
    EXPECT_EQ(written, 0u);
}

TEST_F(BluezTest, AConnectThatKeepsFailingGivesUpAfterThreeAttempts) {
    fake::BluezDevice device = ratio();
    // Five refusals outlast the attempts: the connect fails after exactly three calls, and
    // discovery is still stopped afterwards.
    device.failing_connects = 5;
    start_bluez({device});
    auto link = connect_blocking(runtime, peripheral(device.address), "Ratio iX3M");
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.message(), "BLE connect failed");
    EXPECT_EQ(bluez->connect_calls(device.address), 3);
    EXPECT_FALSE(bluez->discovering());
}

}  // namespace
}  // namespace qvl::ble

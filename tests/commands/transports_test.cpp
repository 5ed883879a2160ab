// The page's road from discovery to download on the other transports: a
// simulated USB HID dive computer, and the simulated dive computer as a
// Bluetooth LE peripheral of the fake radio.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "ble/fake_central.h"
#include "commands/command_host.h"
#include "commands/dive_cache.h"
#include "engine/sim_fixture.h"

namespace qvl::test {
namespace {

using nlohmann::json;

constexpr const char* kNordic = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kRx = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kTx = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";

// Each call builds its own two-dive device, scripted with the given serial; the HID endpoint or
// the BLE pipe then shares ownership of it.
std::shared_ptr<dcsim::Device> two_dives(unsigned serial) {
    dcsim::Script script;
    script.serial = serial;
    script.dives = {simple_dive(1), simple_dive(2)};
    return std::make_shared<dcsim::Device>(script);
}

// The id of the one listed device of `transport`.
std::string listed_id(const Answered& devices, const std::string& transport) {
    std::string id;
    for (const auto& device : devices.value) {
        // If several devices of the transport are listed, the last one wins. If none is listed,
        // the empty string comes back, so the caller's comparison fails and shows an empty value.
        if (device["transport"] == transport) id = device["id"];
    }
    return id;
}

class Transports : public ::testing::Test {
protected:
    // Starts every test with QVL_SKIP_BLE absent. The HID test sets it itself and never unsets it.
    void SetUp() override { ::unsetenv("QVL_SKIP_BLE"); }

    // Members are built in declaration order, so the temporary home exists before CommandHost is
    // constructed and outlives it on destruction.
    testing::TempHome home;
    CommandHost host;
};

TEST_F(Transports, UsbHidFromDiscoveryToPendingBookmark) {
    ::setenv("QVL_SKIP_BLE", "1", 1);
    // The scoped HID list stays installed until the test ends, so it covers both the discover call
    // and the download call.
    dcsim::ScopedHidDevices hid({{0x1209, 0x5151, dcsim::hid_endpoint(two_dives(0))}});
    const Answered devices = call(host, "discover", {{"scanSecs", 0}});
    ASSERT_TRUE(devices.ok) << devices.error;
    const std::string id = listed_id(devices, "usbhid");
    // The expected id holds the transport name, an index and the vendor and product numbers given
    // to ScopedHidDevices above.
    ASSERT_EQ(id, "usbhid:0:1209:5151");

    const Answered rows = call(host, "download_dives", {{"deviceId", id}});
    ASSERT_TRUE(rows.ok) << rows.error;
    EXPECT_EQ(rows.value.size(), 2u);
    const auto bookmark = commands::pending_bookmark(host.state());
    ASSERT_TRUE(bookmark.has_value());
    // A device that reports serial 0 still reports one.
    EXPECT_EQ(bookmark->key, "dcserial:0");
}

TEST_F(Transports, BluetoothLeFromDiscoveryToRows) {
    // The fake radio is installed before discovery. Notifier's destructor uninstalls it.
    auto radio = std::make_shared<ble::fake::FakeRadio>();
    radio->install();
    dcsim::BlePipe pipe(two_dives(99));
    ble::fake::PeripheralScript script;
    script.id = "C4:7C:8D:6A:00:07";
    script.name = "QvlSim 0007";
    // RX can only notify and TX can only be written without response. Host writes arrive on TX,
    // and the device's replies leave as notifications on RX.
    script.characteristics = {
        ble::fake::characteristic(kRx, kNordic, ble::kPropNotify),
        ble::fake::characteristic(kTx, kNordic, ble::kPropWriteWithoutResponse),
    };
    std::shared_ptr<ble::fake::FakePeripheral> peripheral = radio->add(script);
    // Each write the host makes to the peripheral is handed to the simulated device, which queues
    // its reply inside itself.
    peripheral->on_write([&pipe](const ble::fake::Write& write) { pipe.write(write.value); });
    // Carries the device's replies back as notifications until the test ends.
    struct Notifier {
        std::atomic<bool> stop{false};
        std::thread thread;
        // Notifier is declared after the pipe and the peripheral, so its destructor runs first.
        // The thread is therefore stopped and joined before the objects it uses are destroyed, and
        // the radio is uninstalled last.
        ~Notifier() {
            stop = true;
            thread.join();
            ble::fake::FakeRadio::uninstall();
        }
    } notifier;
    // The argument 20 is the wait in milliseconds, not a size; chunks are capped at
    // BlePipe::kChunk by the pipe itself. Because stop is checked between waits, the destructor
    // waits for at most about one such wait.
    notifier.thread = std::thread([&] {
        while (!notifier.stop) {
            if (std::optional<dcsim::Bytes> chunk = pipe.next_chunk(20)) {
                peripheral->notify(ble::uuid_literal(kRx), std::move(*chunk));
            }
        }
    });

    const Answered devices = call(host, "discover", {{"scanSecs", 1}});
    ASSERT_TRUE(devices.ok) << devices.error;
    const std::string id = listed_id(devices, "ble");
    EXPECT_EQ(id, "ble:C4:7C:8D:6A:00:07");

    const Answered rows = call(host, "download_dives", {{"deviceId", id}});
    EXPECT_TRUE(rows.ok) << rows.error;
    EXPECT_EQ(rows.value.size(), 2u);
    // value_or supplies an empty bookmark, so a missing one fails the comparison instead of
    // dereferencing an empty optional.
    EXPECT_EQ(commands::pending_bookmark(host.state()).value_or(shell::PendingBookmark{}).key,
              "dcserial:99");
    EXPECT_EQ(host.events("import-progress").front().payload["phase"], "connecting");
}

}  // namespace
}  // namespace qvl::test

// A whole download over Bluetooth LE: Engine::run_download with a "ble:" id
// against the fake central, whose peripheral is the simulated dive computer
// behind a 20-byte notification pipe; and the Bluetooth LE step of discovery.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "ble/fake_central.h"
#include "engine/sim_fixture.h"

namespace qvl::test {
namespace {

constexpr const char* kNordic = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kRx = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kTx = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";
// kId is the scripted peripheral's id; a download targets it as "ble:" followed by the id.
constexpr const char* kId = "C4:7C:8D:6A:00:01";

// A fake peripheral that plays the simulated dive computer: writes go into the
// pipe, the pipe's chunks come back as notifications of the RX characteristic.
class SimulatedPeripheral {
public:
    // Registers the peripheral with kRx, which notifies, and kTx, which takes only writes without
    // response. Every write the central makes is fed into the pipe. A thread polls the pipe for
    // the device's answers in chunks of at most 20 bytes and sends each chunk as a kRx
    // notification.
    SimulatedPeripheral(ble::fake::FakeRadio& radio, std::shared_ptr<dcsim::Device> device,
                        std::string name)
        : pipe_(std::move(device)) {
        ble::fake::PeripheralScript script;
        script.id = kId;
        script.name = std::move(name);
        script.characteristics = {
            ble::fake::characteristic(kRx, kNordic, ble::kPropNotify),
            ble::fake::characteristic(kTx, kNordic, ble::kPropWriteWithoutResponse),
        };
        peripheral_ = radio.add(script);
        peripheral_->on_write([this](const ble::fake::Write& write) { pipe_.write(write.value); });
        notifier_ = std::thread([this] {
            while (!stop_) {
                // When next_chunk yields nothing the loop just polls again, checking stop_ on each
                // pass.
                if (std::optional<dcsim::Bytes> chunk = pipe_.next_chunk(20)) {
                    peripheral_->notify(ble::uuid_literal(kRx), std::move(*chunk));
                }
            }
        });
    }
    // The thread uses pipe_ and peripheral_, so it is stopped and joined here, before those
    // members are destroyed.
    ~SimulatedPeripheral() {
        stop_ = true;
        notifier_.join();
    }

    ble::fake::FakePeripheral& peripheral() { return *peripheral_; }

private:
    dcsim::BlePipe pipe_;
    std::shared_ptr<ble::fake::FakePeripheral> peripheral_;
    std::atomic<bool> stop_{false};
    std::thread notifier_;
};

class BleDownloadTest : public EngineFixture {
protected:
    // The fake radio is installed only once the base fixture is up, and it is uninstalled before
    // the base tears down.
    void SetUp() override {
        EngineFixture::SetUp();
        radio->install();
    }
    void TearDown() override {
        ble::fake::FakeRadio::uninstall();
        EngineFixture::TearDown();
    }

    // Downloads from id into the fixture's sink; the last callback returns an empty optional for
    // any number it is given.
    Result<engine::DownloadResult> download(const std::string& id) {
        return engine().run_download(id, std::nullopt, std::nullopt, {}, sink,
                                     [](uint32_t) { return std::optional<engine::Bytes>(); });
    }

    // A fresh radio for each test, so scripted peripherals and counters do not carry over.
    std::shared_ptr<ble::fake::FakeRadio> radio = std::make_shared<ble::fake::FakeRadio>();
};

TEST_F(BleDownloadTest, ReadsEveryDiveThroughTheLink) {
    dcsim::Script script;
    script.serial = 4711;
    // Three dives; the result lists them newest first, so dives[0] comes from script.dives[2].
    script.dives = {simple_dive(1), simple_dive(2), simple_dive(3)};
    SimulatedPeripheral sim(*radio, std::make_shared<dcsim::Device>(script), "QvlSim 0042");

    Result<engine::DownloadResult> result = download(std::string("ble:") + kId);
    ASSERT_TRUE(result.ok()) << result.message();
    ASSERT_EQ(result->dives.size(), 3u);
    EXPECT_EQ(result->dives[0].start_ts, start_of(script.dives[2]));  // newest first
    EXPECT_EQ(result->dives[2].start_ts, start_of(script.dives[0]));
    EXPECT_EQ(result->dives[0].max_depth_m, 12.5);
    EXPECT_EQ(result->serial, 4711u);
    EXPECT_TRUE(result->newest_fingerprint.has_value());
    // Progress events open with the connecting phase and close in parsing at the third dive.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().phase, "connecting");
    EXPECT_EQ(events.back().phase, "parsing");
    EXPECT_EQ(events.back().current, 3u);

    // Writes went out without response; closing the stream disconnected once.
    EXPECT_FALSE(sim.peripheral().writes().empty());
    // kTx offers only write-without-response, so the first write the link made is of that type.
    EXPECT_EQ(sim.peripheral().writes()[0].type, ble::WriteType::without_response);
    EXPECT_EQ(sim.peripheral().disconnect_calls(), 1);
}

TEST_F(BleDownloadTest, AnAdvertisedNameNoDescriptorAcceptsIsRefused) {
    dcsim::Script script;
    script.dives = {simple_dive(1)};
    // The advertised name matches no descriptor, so the download is refused before any connect.
    SimulatedPeripheral sim(*radio, std::make_shared<dcsim::Device>(script), "Toaster");
    Result<engine::DownloadResult> result = download(std::string("ble:") + kId);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), "\u201cToaster\u201d is not a known dive computer");
    EXPECT_EQ(sim.peripheral().connect_calls(), 0);
}

TEST_F(BleDownloadTest, LookUpAndConnectErrorsAreAnsweredUnchangedAndReleaseTheDescriptor) {
    // A known name on an unsupported service: the descriptor is found before connecting.
    ble::fake::PeripheralScript telit;
    telit.id = kId;
    telit.name = "QvlSim 0042";
    telit.characteristics = {ble::fake::characteristic("00000001-0000-1000-8000-00805f9b34fb",
                                                       "0000fefb-0000-1000-8000-00805f9b34fb",
                                                       ble::kPropNotify | ble::kPropWrite)};
    std::shared_ptr<ble::fake::FakePeripheral> peripheral = radio->add(telit);

    // The known name finds a descriptor and the link connects once. The unsupported-service
    // message comes back as it stands, and no Disconnect call is counted.
    Result<engine::DownloadResult> result = download(std::string("ble:") + kId);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(),
              "Heinrichs-Weikamp Telit devices need a credit handshake we don't support yet");
    EXPECT_EQ(peripheral->connect_calls(), 1);
    EXPECT_EQ(peripheral->disconnect_calls(), 0);

    // No peripheral has this id. The lookup fails with the out-of-range message, and the last
    // event shows the download never got past connecting.
    result = download("ble:AA:00:00:00:00:09");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), "device no longer in range \u2014 wake the watch and rescan");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().phase, "connecting");
    // TearDown: nothing of the stand-in's stays open.
}

TEST_F(BleDownloadTest, ADeviceThatStopsAnsweringFailsTheDownload) {
    dcsim::Script script;
    script.dives = {simple_dive(1), simple_dive(2)};
    auto device = std::make_shared<dcsim::Device>(script);
    // The device drops out at its first read request, so the download stops partway through.
    device->misbehave(dcsim::Fault::kDropMidRead, dcsim::kFirstReadRequest);
    dcsim::ScopedProtocolTiming timing(200, 0);
    SimulatedPeripheral sim(*radio, device, "QvlSim 0042");
    Result<engine::DownloadResult> result = download(std::string("ble:") + kId);
    ASSERT_FALSE(result.ok());
    // rfind at position 0 checks only that the message starts with the prefix.
    EXPECT_EQ(result.message().rfind("download failed: ", 0), 0u) << result.message();
    EXPECT_EQ(sim.peripheral().disconnect_calls(), 1);  // the stream was still closed
}

TEST_F(BleDownloadTest, DiscoveryListsKnownAdvertisersAfterTheUsbDevices) {
    // One advertiser whose name is a known simulated device, and one whose name matches none; only
    // the first should be listed.
    ble::fake::PeripheralScript known;
    known.id = "AA:00:00:00:00:01";
    known.name = "QvlSim 7";
    radio->add(known);
    ble::fake::PeripheralScript unknown;
    unknown.id = "AA:00:00:00:00:02";
    unknown.name = "Headphones";
    radio->add(unknown);
    // A simulated USB HID device, so that there are USB entries to order against.
    dcsim::ScopedHidDevices hid({{0x1209, 0x5151, nullptr}});
    // Clears the variable so that discovery runs its Bluetooth LE step.
    unsetenv("QVL_SKIP_BLE");

    std::vector<engine::DiscoveredDevice> devices = engine().discover(0);
    // USB devices come first and the known advertiser comes last. Its entry gets the "ble:" id
    // prefix, a " (Bluetooth)" label suffix and its vendor. The count check shows the other
    // advertiser is left out.
    ASSERT_GE(devices.size(), 2u);
    EXPECT_EQ(devices.front().transport, "usbhid");
    const engine::DiscoveredDevice& last = devices.back();
    EXPECT_EQ(last.id, "ble:AA:00:00:00:00:01");
    EXPECT_EQ(last.label, "QvlSim 7 (Bluetooth)");
    EXPECT_EQ(last.vendor, "Simulated");
    EXPECT_EQ(last.transport, "ble");
    EXPECT_EQ(std::count_if(devices.begin(), devices.end(),
                            [](const auto& d) { return d.transport == "ble"; }),
              1);
}

TEST_F(BleDownloadTest, DiscoveryWithoutAnAdapterLogsAndKeepsTheUsbDevices) {
    // The real BlueZ central, with no system bus to reach: no adapter.
    ble::fake::FakeRadio::uninstall();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qvl-no-bus", 1);
    unsetenv("QVL_SKIP_BLE");
    dcsim::ScopedHidDevices hid({{0x1209, 0x5151, nullptr}});

    // The failed scan is logged, and discovery still returns the USB devices, none of them marked
    // ble.
    std::vector<engine::DiscoveredDevice> devices = engine().discover(0);
    // Unset straight after discovery, before any assertion can end the test early.
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_FALSE(devices.empty());
    EXPECT_EQ(devices.front().transport, "usbhid");
    for (const auto& d : devices) EXPECT_NE(d.transport, "ble");
    EXPECT_TRUE(logged("BLE scan failed (continuing without BLE): no Bluetooth adapter"))
        << log::buffer();
}

TEST_F(BleDownloadTest, SkipBleMeansNoScanAndNoLogLine) {
    // Setting the variable, even to an empty string, skips the step: no central is opened and
    // nothing about BLE is logged.
    setenv("QVL_SKIP_BLE", "", 1);
    engine().discover(0);
    unsetenv("QVL_SKIP_BLE");
    EXPECT_EQ(radio->centrals_opened(), 0);
    EXPECT_FALSE(logged("BLE scan failed"));
}

}  // namespace
}  // namespace qvl::test

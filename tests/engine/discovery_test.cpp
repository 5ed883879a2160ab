// Discovery: the serial-port rules as pure functions over enumerator entries,
// and the USB HID step over simulated HID devices.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/descriptor_table.h"
#include "engine/sim_fixture.h"

namespace qvl::engine {
namespace {

// Only entries of kind Usb become devices. The label is "product — path (cable)", or "path
// (cable)" when the product is missing or empty, and a missing vendor or product becomes "". Paths
// containing "Bluetooth" or "debug" are dropped even when their kind is Usb.
TEST(SerialDevice, FiltersLabelsAndNames) {
    using K = SerialPortKind;
    struct Case {
        SerialPortEntry port;
        std::optional<DiscoveredDevice> expected;
    };
    const Case cases[] = {
        {{"/dev/ttyUSB0", K::Usb, "FTDI", "FT232R USB UART"},
         DiscoveredDevice{"serial:/dev/ttyUSB0", "FT232R USB UART — /dev/ttyUSB0 (cable)", "FTDI",
                          "FT232R USB UART", "serial"}},
        {{"/dev/ttyACM0", K::Usb, "Maker", std::nullopt},
         DiscoveredDevice{"serial:/dev/ttyACM0", "/dev/ttyACM0 (cable)", "Maker", "", "serial"}},
        {{"/dev/ttyACM1", K::Usb, std::nullopt, ""},
         DiscoveredDevice{"serial:/dev/ttyACM1", "/dev/ttyACM1 (cable)", "", "", "serial"}},
        // Built-in UARTs are no cables, whatever names they carry.
        {{"/dev/ttyS0", K::Native, std::nullopt, std::nullopt}, std::nullopt},
        {{"/dev/ttyS1", K::Native, "Maker", "Product"}, std::nullopt},
        {{"/dev/ttyAMA0", K::Native, std::nullopt, std::nullopt}, std::nullopt},
        {{"/dev/rfcomm0", K::Bluetooth, std::nullopt, std::nullopt}, std::nullopt},
        {{"/dev/pts/3", K::Other, std::nullopt, std::nullopt}, std::nullopt},
        {{"/dev/ttyUSB-Bluetooth", K::Usb, "X", "Y"}, std::nullopt},
        {{"/dev/ttyUSBdebug0", K::Usb, std::nullopt, std::nullopt}, std::nullopt},
        // The substring tests are case-sensitive.
        {{"/dev/ttyUSB-bluetooth", K::Usb, "X", "Y"},
         DiscoveredDevice{"serial:/dev/ttyUSB-bluetooth", "Y — /dev/ttyUSB-bluetooth (cable)", "X",
                          "Y", "serial"}},
    };
    for (const Case& c : cases) EXPECT_EQ(serial_device(c.port), c.expected) << c.port.path;
}

// This runs the host's real enumerator, whose ports vary. It only checks that the call succeeds
// and that no path is empty.
TEST(SerialPorts, TheEnumeratorAnswers) {
    const Result<std::vector<SerialPortEntry>> ports = list_serial_ports();
    ASSERT_TRUE(ports.ok()) << ports.message();
    for (const SerialPortEntry& port : *ports) EXPECT_FALSE(port.path.empty());
}

// The index is decimal, while VID and PID are lower-case hex padded to four digits.
TEST(UsbHidDeviceId, DecimalIndexAndFourHexDigits) {
    EXPECT_EQ(usbhid_device_id(0, 0x1493, 0x0030), "usbhid:0:1493:0030");
    EXPECT_EQ(usbhid_device_id(12, 0xABCD, 0x0001), "usbhid:12:abcd:0001");
}

// Any value, even an empty string or "0", disables the scan. The variable is unset at the end so
// that later tests scan as usual.
TEST(BleScanSwitch, OnlyThePresenceOfTheVariableCounts) {
    ::unsetenv("QVL_SKIP_BLE");
    EXPECT_TRUE(ble_scan_enabled());
    ::setenv("QVL_SKIP_BLE", "", 1);
    EXPECT_FALSE(ble_scan_enabled());
    ::setenv("QVL_SKIP_BLE", "0", 1);
    EXPECT_FALSE(ble_scan_enabled());
    ::unsetenv("QVL_SKIP_BLE");
}

class Discovery : public test::EngineFixture {};

// The index counts every HID device in the list, including ones no descriptor accepts. The
// receiver therefore takes index 1 and the simulated device gets 2. Labels read "vendor product
// (USB)".
TEST_F(Discovery, UsbHidIndexCountsEveryHidDevice) {
    const test::DescriptorTable table(
        "Suunto|EON Steel|0|5|0x04|1493:0030\n"
        "Simulated|HID Two|0|2|0x04|1209:5151\n");
    const dcsim::ScopedHidDevices devices({
        {0x1493, 0x0030, nullptr, DC_STATUS_SUCCESS},
        {0x046d, 0xc52b, nullptr, DC_STATUS_SUCCESS},  // a receiver, not a dive computer
        {0x1209, 0x5151, nullptr, DC_STATUS_SUCCESS},
    });
    std::vector<DiscoveredDevice> found;
    engine().list_usbhid_devices(found);
    const std::vector<DiscoveredDevice> expected = {
        {"usbhid:0:1493:0030", "Suunto EON Steel (USB)", "Suunto", "EON Steel", "usbhid"},
        {"usbhid:2:1209:5151", "Simulated HID Two (USB)", "Simulated", "HID Two", "usbhid"},
    };
    EXPECT_EQ(found, expected);
    EXPECT_EQ(engine().plugged_in(), expected);
}

// The BLE scan is skipped through the variable. HID devices come first. The remaining entries are
// whatever real USB serial ports the host has, so they are only checked to be serial and not the
// pty.
TEST_F(Discovery, DiscoverListsUsbHidFirstThenSerialPortsOnly) {
    ::setenv("QVL_SKIP_BLE", "", 1);
    const dcsim::ScopedHidDevices devices({{0x1209, 0x5151, nullptr, DC_STATUS_SUCCESS}});
    // A pseudo-terminal is no USB serial port: never listed.
    const dcsim::PtyDevice pty(std::make_shared<dcsim::Device>(dcsim::Script{}));
    const std::vector<DiscoveredDevice> found = engine().discover(1);
    ::unsetenv("QVL_SKIP_BLE");

    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].id, "usbhid:0:1209:5151");
    for (size_t i = 1; i < found.size(); ++i) {
        EXPECT_EQ(found[i].transport, "serial") << found[i].id;
        EXPECT_NE(found[i].id, "serial:" + pty.path());
    }
    // With the scan switched off, no BLE failure may be logged.
    EXPECT_FALSE(EngineFixture::logged("BLE scan failed"));
}

}  // namespace
}  // namespace qvl::engine

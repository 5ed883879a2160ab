// The device watcher's pass logic over successive lists of plugged-in devices.
#include <gtest/gtest.h>

#include "shell/device_watcher.h"

namespace {

using qvl::engine::DiscoveredDevice;
using qvl::shell::watcher_pass;
using qvl::shell::WatcherMemory;

// The label is the vendor and product joined by a space, e.g. "Shearwater Perdix", and the
// transport is always "usbhid".
DiscoveredDevice device(const std::string& id, const std::string& vendor,
                        const std::string& product) {
    return {id, vendor + " " + product, vendor, product, "usbhid"};
}

const DiscoveredDevice kWatchA = device("garmin:1:4", "Garmin", "Descent Mk3");
// Same vendor and product as kWatchA but a different id, so both share one device_key.
const DiscoveredDevice kWatchB = device("garmin:1:9", "Garmin", "Descent Mk3");
const DiscoveredDevice kPerdix = device("usbhid:0:0403:6015", "Shearwater", "Perdix");
const DiscoveredDevice kEon = device("usbhid:1:1493:0030", "Suunto", "EON Steel");

// Runs the passes in order and answers the announcement of each.
std::vector<std::optional<std::string>> run(
    const std::vector<std::vector<DiscoveredDevice>>& passes) {
    // One memory carries across all passes of a run, so each pass is judged against the earlier
    // ones; each call of run starts from an empty memory.
    WatcherMemory memory;
    std::vector<std::optional<std::string>> announced;
    for (const auto& devices : passes) {
        const auto arrived = watcher_pass(memory, devices);
        // Only the announced device's id is kept; nullopt marks a pass that announced nothing.
        announced.push_back(arrived ? std::optional(arrived->id) : std::nullopt);
    }
    return announced;
}

using Announced = std::vector<std::optional<std::string>>;

TEST(DeviceWatcher, FirstPassOnlyRecords) {
    EXPECT_EQ(run({{kPerdix}, {kPerdix}}), (Announced{std::nullopt, std::nullopt}));
    // An empty first pass leaves nothing recorded, so kPerdix in the second pass counts as new and
    // is announced.
    EXPECT_EQ(run({{}, {kPerdix}}), (Announced{std::nullopt, "usbhid:0:0403:6015"}));
}

TEST(DeviceWatcher, SameModelTwiceIsAnnouncedOnce) {
    EXPECT_EQ(run({{}, {kWatchA}, {kWatchA, kWatchB}}),
              (Announced{std::nullopt, "garmin:1:4", std::nullopt}));
    // Unplugged and replugged between two passes: never noticed.
    EXPECT_EQ(run({{}, {kWatchA}, {kWatchB}}),
              (Announced{std::nullopt, "garmin:1:4", std::nullopt}));
}

TEST(DeviceWatcher, TwoNewDevicesInOnePassAnnounceOnlyTheFirstListed) {
    EXPECT_EQ(run({{}, {kEon, kPerdix}, {kEon, kPerdix}}),
              (Announced{std::nullopt, "usbhid:1:1493:0030", std::nullopt}));
    // kWatchA is already recorded by the first pass, so the first new entry listed is kPerdix, and
    // kEon is not announced.
    EXPECT_EQ(run({{kWatchA}, {kWatchA, kPerdix, kEon}}),
              (Announced{std::nullopt, "usbhid:0:0403:6015"}));
}

TEST(DeviceWatcher, UnpluggedForAWholePassIsAnnouncedAgain) {
    // The empty third pass forgets kPerdix, so it counts as new again in the fourth.
    EXPECT_EQ(run({{}, {kPerdix}, {}, {kPerdix}}),
              (Announced{std::nullopt, "usbhid:0:0403:6015", std::nullopt, "usbhid:0:0403:6015"}));
}

TEST(DeviceWatcher, PayloadIsTheDeviceRecordInKeyOrder) {
    // The key is the vendor and product joined by '|', which is why kWatchA and kWatchB count as
    // one model.
    EXPECT_EQ(qvl::shell::device_key(kPerdix), "Shearwater|Perdix");
    EXPECT_EQ(qvl::shell::device_json(kPerdix).dump(),
              R"({"id":"usbhid:0:0403:6015","label":"Shearwater Perdix","vendor":"Shearwater",)"
              R"("product":"Perdix","transport":"usbhid"})");
}

}  // namespace

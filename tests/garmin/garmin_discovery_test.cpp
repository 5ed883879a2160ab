// The Garmin step of discovery over the scripted USB bus.
#include <gtest/gtest.h>

#include "engine/discovery.h"
#include "garmin/fake_mtp.h"

namespace qvl::engine {
namespace {

TEST(GarminDiscovery, ListsEveryGarminDeviceInBusOrder) {
    testing::FakeUsbBus bus;
    bus.add(20, 5);
    bus.add(1, 2, 0x1234);  // not Garmin
    auto nameless = bus.add(3, 114);
    nameless->product_string_index = 0;

    const std::vector<DiscoveredDevice> expected = {
        {"garmin:20:5", "Descent Mk3 (USB)", "Garmin", "Descent Mk3", "garmin"},
        {"garmin:3:114", "Garmin watch (USB)", "Garmin", "Garmin watch", "garmin"},
    };
    EXPECT_EQ(garmin_devices(bus), expected);

    bus.list_error = -1;
    EXPECT_TRUE(garmin_devices(bus).empty());
}

}  // namespace
}  // namespace qvl::engine

// The bounded scan and the look-up of a peripheral, through the fake central.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "ble/fake_central.h"
#include "ble/lookup.h"

namespace qvl::engine {
namespace {

using namespace std::chrono_literals;

// Builds a peripheral script with only the identifier and the advertised name set; every other
// field keeps its default.
ble::fake::PeripheralScript advertiser(std::string id, std::optional<std::string> name) {
    ble::fake::PeripheralScript script;
    script.id = std::move(id);
    script.name = std::move(name);
    return script;
}

// Each test starts with a fresh radio. Tests that install their own scripted radio rely on the
// same static uninstall in TearDown.
class LookupTest : public ::testing::Test {
protected:
    void SetUp() override { radio->install(); }
    void TearDown() override { ble::fake::FakeRadio::uninstall(); }

    std::shared_ptr<ble::fake::FakeRadio> radio = std::make_shared<ble::fake::FakeRadio>();
    Runtime runtime{2, "lookup-test"};
};

// Three advertisers, two of them sharing an identifier, exercise both the identifier match and
// which duplicate is taken.
TEST_F(LookupTest, FindsThePeripheralByItsIdentifierAfterAThreeSecondScan) {
    radio->add(advertiser("AA:AA:AA:AA:AA:01", "Perdix"));
    radio->add(advertiser("AA:AA:AA:AA:AA:02", "Teric"));
    radio->add(advertiser("AA:AA:AA:AA:AA:02", "Second of the same id"));
    const auto started = std::chrono::steady_clock::now();
    Result<FoundPeripheral> found = run_blocking(runtime, find_peripheral("AA:AA:AA:AA:AA:02"));
    ASSERT_TRUE(found.ok()) << found.message();
    // The look-up must scan for at least three seconds before it answers, even though the match is
    // already advertising.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(found->name, "Teric");  // the first equal one wins
    EXPECT_EQ(found->peripheral->id_text(), "AA:AA:AA:AA:AA:02");
    // One look-up costs exactly one central, one scan start and one scan stop.
    EXPECT_EQ(radio->centrals_opened(), 1);
    EXPECT_EQ(radio->scans_started(), 1);
    EXPECT_EQ(radio->scans_stopped(), 1);

    // Unreadable properties give an empty name; a missing peripheral its message.
    ble::fake::PeripheralScript unreadable = advertiser("AA:AA:AA:AA:AA:03", "Hidden");
    unreadable.properties_fail = true;
    radio->add(unreadable);
    found = run_blocking(runtime, find_peripheral("AA:AA:AA:AA:AA:03"));
    ASSERT_TRUE(found.ok()) << found.message();
    EXPECT_EQ(found->name, "");
    EXPECT_EQ(radio->centrals_opened(), 2);  // each look-up opens its own central

    found = run_blocking(runtime, find_peripheral("aa:aa:aa:aa:aa:01"));  // byte for byte
    ASSERT_FALSE(found.ok());
    // This is the message given when no advertiser's identifier matches exactly.
    EXPECT_EQ(found.message(), "device no longer in range \u2014 wake the watch and rescan");
}

// Each scripted central failure must come back as the same message from both find_peripheral and
// scan_ble_with_timeout. A zero adapter count has no scripted text, yet it still yields a fixed
// message.
TEST_F(LookupTest, CentralFailuresPassThroughUnchanged) {
    struct Case {
        ble::fake::RadioScript script;
        std::string message;
    };
    auto scripted = [](auto change) {
        ble::fake::RadioScript script;
        change(script);
        return script;
    };
    using Script = ble::fake::RadioScript&;
    const Case cases[] = {
        {scripted([](Script s) { s.adapters = 0; }), "no Bluetooth adapter"},
        {scripted([](Script s) { s.adapters_error = "adapters broke"; }), "adapters broke"},
        {scripted([](Script s) { s.start_error = "start broke"; }), "start broke"},
        {scripted([](Script s) { s.stop_error = "stop broke"; }), "stop broke"},
        {scripted([](Script s) { s.peripherals_error = "list broke"; }), "list broke"},
    };
    for (const Case& c : cases) {
        // Each case installs a brand-new radio in place of the fixture's, so no case sees
        // another's state.
        auto failing = std::make_shared<ble::fake::FakeRadio>(c.script);
        failing->install();
        Result<FoundPeripheral> found = run_blocking(runtime, find_peripheral("x"));
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(found.message(), c.message);
        Result<std::vector<BleScanResult>> scanned =
            run_blocking(runtime, scan_ble_with_timeout(0));
        ASSERT_FALSE(scanned.ok());
        EXPECT_EQ(scanned.message(), c.message);
    }
}

TEST_F(LookupTest, ADeadlineBeyondTheClockMeansNoDeadline) {
    // scan_secs + 8 overflows: the scan is not given up at once, so the
    // central's own answer comes back.
    ble::fake::RadioScript script;
    script.adapters = 0;
    auto no_adapter = std::make_shared<ble::fake::FakeRadio>(script);
    no_adapter->install();
    // max wraps when 8 is added, max - 8 plus 8 lands exactly on the uint64 limit, and the int64
    // maximum plus 8 fits uint64 but not int64. All three must act as no deadline at all.
    for (const uint64_t secs :
         {std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max() - 8,
          uint64_t{std::numeric_limits<int64_t>::max()}}) {
        Result<std::vector<BleScanResult>> scanned =
            run_blocking(runtime, scan_ble_with_timeout(secs));
        ASSERT_FALSE(scanned.ok()) << secs;
        EXPECT_EQ(scanned.message(), "no Bluetooth adapter") << secs;
    }
}

// Advertiser 02 has no name and 03's properties fail to read, so only 01 and 04 are listed, in the
// order they were added.
TEST_F(LookupTest, ScanListsNamedAdvertisersInTheCentralsOrder) {
    radio->add(advertiser("01", "Perdix"));
    radio->add(advertiser("02", std::nullopt));
    ble::fake::PeripheralScript unreadable = advertiser("03", "Hidden");
    unreadable.properties_fail = true;
    radio->add(unreadable);
    radio->add(advertiser("04", "EON Steel"));
    Result<std::vector<BleScanResult>> scanned = run_blocking(runtime, scan_ble_with_timeout(0));
    ASSERT_TRUE(scanned.ok()) << scanned.message();
    ASSERT_EQ(scanned->size(), 2u);
    EXPECT_EQ((*scanned)[0].id, "01");
    EXPECT_EQ((*scanned)[0].name, "Perdix");
    EXPECT_EQ((*scanned)[1].id, "04");
    EXPECT_EQ((*scanned)[1].name, "EON Steel");
}

TEST_F(LookupTest, AScanThatHangsIsGivenUpAfterItsSecondsPlusEight) {
    ble::fake::RadioScript script;
    // The adapter query answers only after 9.5 seconds, past the eight-second deadline of a
    // zero-second scan, so the timeout message is what comes back.
    script.adapters_delay = std::chrono::milliseconds(9500);
    auto hanging = std::make_shared<ble::fake::FakeRadio>(script);
    hanging->install();
    const auto started = std::chrono::steady_clock::now();
    Result<std::vector<BleScanResult>> scanned = run_blocking(runtime, scan_ble_with_timeout(0));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(scanned.ok());
    EXPECT_EQ(scanned.message(),
              "Bluetooth scan timed out \u2014 check System Settings \u2192 Privacy & Security "
              "\u2192 Bluetooth");
    EXPECT_GE(took, 8s);  // the message itself shows the deadline came before the radio answered
}

}  // namespace
}  // namespace qvl::engine

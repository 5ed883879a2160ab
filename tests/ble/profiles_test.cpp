// Choosing the dive computer's service and characteristics.
#include <gtest/gtest.h>

#include "ble/fake_central.h"
#include "ble/profiles.h"

namespace qvl::ble {
namespace {

using fake::characteristic;

// These service UUIDs are used as written; a list whose only service is kBattery counts as having
// no known service.
constexpr const char* kShearwater = "fe25c237-0ece-443c-b0aa-e02033e7029d";
constexpr const char* kNordic = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kTelit = "0000fefb-0000-1000-8000-00805f9b34fb";
constexpr const char* kBattery = "0000180f-0000-1000-8000-00805f9b34fb";

// Returns a sorted copy, because the tests feed choose_characteristics lists in the order
// sort_characteristics produces.
std::vector<Characteristic> sorted(std::vector<Characteristic> list) {
    sort_characteristics(list);
    return list;
}

TEST(Profiles, TableOrderDecidesOverTheDevicesOrder) {
    // The Nordic characteristic sorts first, but the Shearwater row comes first in the table.
    auto list = sorted({
        characteristic("00000001-0000-0000-0000-000000000000", kNordic, kPropNotify | kPropWrite),
        characteristic("27b7570b-359e-45a3-91bb-cf7e70049bd2", kShearwater,
                       kPropNotify | kPropWrite),
    });
    // Only the first table row found is used, so the Nordic characteristic is passed over even
    // though it could serve both roles.
    Result<ChosenCharacteristics> chosen = choose_characteristics(list, "Perdix");
    ASSERT_TRUE(chosen.ok()) << chosen.message();
    EXPECT_EQ(to_string(chosen->service), kShearwater);
    EXPECT_EQ(to_string(chosen->notify.uuid), "27b7570b-359e-45a3-91bb-cf7e70049bd2");
}

// A Telit service fails with its own message even when a Shearwater service is also present. A
// list with no known service names the device in curly quotes, and an empty name leaves the quotes
// empty. A known service fails if it lacks a notify or a writable characteristic.
TEST(Profiles, FailuresNameTheRowTheServiceOrTheDevice) {
    struct Case {
        std::vector<Characteristic> list;
        std::string name;
        std::string message;
    };
    const Case cases[] = {
        {{characteristic("00000001-0000-0000-0000-000000000000", kTelit, kPropNotify | kPropWrite),
          characteristic("00000002-0000-0000-0000-000000000000", kShearwater,
                         kPropNotify | kPropWrite)},
         "OSTC",
         "Heinrichs-Weikamp Telit devices need a credit handshake we don't support yet"},
        {{characteristic("00002a19-0000-1000-8000-00805f9b34fb", kBattery, kPropNotify)},
         "Mystery",
         "no known dive computer GATT service on \u201cMystery\u201d"},
        {{}, "", "no known dive computer GATT service on \u201c\u201d"},
        {{characteristic("00000001-0000-0000-0000-000000000000", kNordic, kPropWrite | kPropRead)},
         "Ratio",
         std::string("no notify characteristic in service ") + kNordic},
        {{characteristic("00000001-0000-0000-0000-000000000000", kNordic,
                         kPropIndicate | kPropRead)},
         "Ratio",
         std::string("no writable characteristic in service ") + kNordic},
    };
    for (const Case& c : cases) {
        // Each list is sorted first, as in the success tests, so the outcome depends on content
        // and not on input order.
        Result<ChosenCharacteristics> chosen = choose_characteristics(sorted(c.list), c.name);
        ASSERT_FALSE(chosen.ok()) << c.message;
        EXPECT_EQ(chosen.message(), c.message);
    }
}

TEST(Profiles, CharacteristicRolesAndWriteType) {
    // Two notify-capable characteristics: the smaller UUID wins; a characteristic with
    // both write bits is written without response.
    auto list = sorted({
        characteristic("00000009-0000-0000-0000-000000000000", kNordic, kPropNotify),
        characteristic("00000003-0000-0000-0000-000000000000", kNordic, kPropIndicate),
        characteristic("00000005-0000-0000-0000-000000000000", kNordic,
                       kPropWrite | kPropWriteWithoutResponse),
    });
    Result<ChosenCharacteristics> chosen = choose_characteristics(list, "Ratio");
    ASSERT_TRUE(chosen.ok()) << chosen.message();
    // The indicate-only 00000003 beats the notify-only 00000009, so indicate fills the notify role
    // and the smaller UUID decides.
    EXPECT_EQ(to_string(chosen->notify.uuid), "00000003-0000-0000-0000-000000000000");
    EXPECT_EQ(to_string(chosen->write.uuid), "00000005-0000-0000-0000-000000000000");
    EXPECT_EQ(chosen->write_type, WriteType::without_response);

    // One characteristic with notify and write serves both roles, written with response.
    chosen = choose_characteristics(
        {characteristic("00000007-0000-0000-0000-000000000000", kNordic, kPropNotify | kPropWrite)},
        "Ratio");
    ASSERT_TRUE(chosen.ok()) << chosen.message();
    EXPECT_EQ(chosen->notify.uuid, chosen->write.uuid);
    EXPECT_EQ(chosen->write_type, WriteType::with_response);
}

TEST(Profiles, CharacteristicListSortsByUuidThenService) {
    auto list = sorted({
        characteristic("00000002-0000-0000-0000-000000000000", kNordic, 0),
        characteristic("00000001-0000-0000-0000-000000000000", kShearwater, 0),
        characteristic("00000001-0000-0000-0000-000000000000", kTelit, 0),
        characteristic("f0000000-0000-0000-0000-000000000000", kTelit, 0),
    });
    // The two rows share UUID 00000001, so the service decides: kTelit's service starts 0000fefb
    // and sorts before kShearwater's fe25c237.
    EXPECT_EQ(to_string(list[0].service), kTelit);
    EXPECT_EQ(to_string(list[1].service), kShearwater);
    EXPECT_EQ(to_string(list[2].uuid), "00000002-0000-0000-0000-000000000000");
    EXPECT_EQ(to_string(list[3].uuid), "f0000000-0000-0000-0000-000000000000");
}

TEST(Profiles, UuidTextRoundTripsAndRejectsMalformedText) {
    // Uppercase hex is accepted and printed back in lowercase.
    EXPECT_EQ(to_string(uuid_literal("6E400001-B5A3-F393-E0A9-E50E24DCCA9E")), kNordic);
    // The same 36 characters, with the first hyphen dropped and a digit appended, are rejected, so
    // hyphen positions matter and not just length.
    EXPECT_FALSE(parse_uuid("6e400001b5a3-f393-e0a9-e50e24dcca9e0"));
    // Rejected for the non-hex digit g in the last group.
    EXPECT_FALSE(parse_uuid("6e400001-b5a3-f393-e0a9-e50e24dcca9g"));
    EXPECT_FALSE(parse_uuid(""));
}

}  // namespace
}  // namespace qvl::ble

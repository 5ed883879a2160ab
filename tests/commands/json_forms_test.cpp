// The JSON forms the page receives: exact keys, order and null rules.
#include "commands/json_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qvl::commands {
namespace {

// Keys come out in a fixed order. A missing note becomes null rather than being left out, and
// quotes in a name are escaped.
TEST(JsonForms, SupportedModel) {
    engine::SupportedModel with_note{"Garmin", "Descent Mk3", {"usb"}, "direct", "Use MTP."};
    EXPECT_EQ(supported_model_json(with_note).dump(),
              R"({"vendor":"Garmin","product":"Descent Mk3","transports":["usb"],)"
              R"("route":"direct","note":"Use MTP."})");
    engine::SupportedModel without_note{"Sim", "Two \"Q\"", {"ble", "usb", "serial"}, "file", {}};
    EXPECT_EQ(supported_model_json(without_note).dump(),
              R"({"vendor":"Sim","product":"Two \"Q\"","transports":["ble","usb","serial"],)"
              R"("route":"file","note":null})");
}

TEST(JsonForms, DiscoveredDeviceAndProgress) {
    EXPECT_EQ(
        discovered_device_json({"usbhid:0:1209:5151", "Sim HID", "Simulated", "HID Two", "usbhid"})
            .dump(),
        R"({"id":"usbhid:0:1209:5151","label":"Sim HID","vendor":"Simulated",)"
        R"("product":"HID Two","transport":"usbhid"})");
    // The arguments are phase, current, maximum and dives, in that order, which matches the key
    // order of the output.
    EXPECT_EQ(import_progress_json({"downloading", 3, 10, 2}).dump(),
              R"({"phase":"downloading","current":3,"maximum":10,"dives":2})");
}

// The row keeps a negative start and offset, and a duration above the 32-bit signed range,
// exactly. samples becomes the count, 3. existing is true because -5 is in the set of known
// starts.
TEST(JsonForms, DiveRows) {
    DiveRecord dive;
    dive.number = 2;
    dive.start_ts = -5;
    dive.utc_offset_s = -3600;
    dive.duration_s = 4000000000u;
    dive.max_depth_m = 31.25;
    dive.samples = {{1, 100, 21.5, 60}, {2, 200, {}, {}}, {3, 0, {}, {}}};
    dive.discipline = "CWT-Bi";
    EXPECT_EQ(dive_row_json(DiveRow::from_record(dive, {-5})).dump(),
              R"({"number":2,"start_ts":-5,"utc_offset_s":-3600,"duration_s":4000000000,)"
              R"("max_depth_m":31.25,"samples":3,"discipline":"CWT-Bi","existing":true})");

    // NaN and infinity have no JSON form, so the depth becomes null. An empty discipline is null
    // too.
    for (double depth : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        dive.max_depth_m = depth;
        dive.samples.clear();
        dive.discipline.reset();
        EXPECT_EQ(dive_row_json(DiveRow::from_record(dive, {})).dump(),
                  R"({"number":2,"start_ts":-5,"utc_offset_s":-3600,"duration_s":4000000000,)"
                  R"("max_depth_m":null,"samples":0,"discipline":null,"existing":false})");
    }
    // Neither -4 nor 5 matches the start of -5, so the row is not existing.
    EXPECT_FALSE(DiveRow::from_record(dive, {-4, 5}).existing);
}

TEST(JsonForms, AuthStatus) {
    // Signed out, the text fields are empty strings, not null.
    EXPECT_EQ(auth_status_json({}).dump(),
              R"({"signed_in":false,"email":"","avatar_url":"","name":""})");
    auth::StoredSession session;
    session.access_token = "secret-token";
    session.user_id = "user-9";
    session.email = "a@b.c";
    session.full_name = "Ann";
    // The access token and user id never reach the page; an unset avatar shows as an empty string.
    const std::string text = auth_status_json(AuthStatus::of(session)).dump();
    EXPECT_EQ(text, R"({"signed_in":true,"email":"a@b.c","avatar_url":"","name":"Ann"})");
}

}  // namespace
}  // namespace qvl::commands

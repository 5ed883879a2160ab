// The catalogue's rules as pure functions: transport texts and notes, the
// order, the removal of repeats and the Bluetooth LE name score.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/catalogue.h"

namespace qvl::engine {
namespace {

using Strings = std::vector<std::string>;

// Going by these cases, the transport texts always come in the order ble, usb, serial, whatever
// the bit order (0x25 gives all three). A set with none of the direct transports (0x10, 0x08,
// 0x02, 0x00) routes to "file" with kNoDirectNote. The bit 0x10 next to a direct transport adds
// kLegacyBluetoothNote.
TEST(LibraryRow, TransportBitsGiveTextsRouteAndNote) {
    struct Case {
        unsigned int bits;
        Strings transports;
        const char* route;
        std::optional<std::string_view> note;
    };
    const Case cases[] = {
        {0x11, {"serial"}, "direct", kLegacyBluetoothNote},
        {0x30, {"ble"}, "direct", std::nullopt},
        {0x10, {}, "file", kNoDirectNote},
        {0x08, {}, "file", kNoDirectNote},
        {0x02, {}, "file", kNoDirectNote},
        {0x00, {}, "file", kNoDirectNote},
        {0x25, {"ble", "usb", "serial"}, "direct", std::nullopt},
        {0x14, {"usb"}, "direct", kLegacyBluetoothNote},
    };
    for (const Case& c : cases) {
        const SupportedModel row = library_row("V", "P", c.bits);
        EXPECT_EQ(row.transports, c.transports) << std::hex << c.bits;
        EXPECT_EQ(row.route, c.route) << std::hex << c.bits;
        // The expected note is a string_view constant, so it is turned into an optional string to
        // compare with the row's field.
        EXPECT_EQ(row.note, c.note ? std::optional<std::string>(*c.note) : std::nullopt)
            << std::hex << c.bits;
    }
}

// The built-in list has exactly 18 rows in a fixed order. Only positions 0, 9, 10 and 17 are
// spot-checked here.
TEST(BuiltInRows, EighteenRowsWithTheirNotes) {
    const std::vector<SupportedModel> rows = built_in_rows();
    ASSERT_EQ(rows.size(), 18u);
    EXPECT_EQ(rows[0], (SupportedModel{
                           "Garmin", "Descent Mk1", {"usb"}, "direct", std::string(kGarminNote)}));
    EXPECT_EQ(rows[9].product, "any Garmin in MTP mode");
    EXPECT_EQ(rows[10],
              (SupportedModel{"Apple", "Watch Ultra", {}, "file", std::string(kAppleNote)}));
    EXPECT_EQ(rows[17].product, "Peregrine (via Cloud)");
    EXPECT_EQ(rows[17].note, std::string(kShearwaterCloudNote));
}

// Rows are reduced to "vendor|product" so that whole orderings can be compared in one assertion.
Strings names(const std::vector<SupportedModel>& rows) {
    Strings out;
    for (const SupportedModel& row : rows) out.push_back(row.vendor + "|" + row.product);
    return out;
}

// These rows carry no transports and no note. The route only serves to tell rows with identical
// names apart.
SupportedModel row(std::string vendor, std::string product, std::string route = "direct") {
    return {std::move(vendor), std::move(product), {}, std::move(route), std::nullopt};
}

// Ignoring case, "any…" sorts before "Descent…", and "EON Steel" comes before "EON Steel Black"
// because a prefix sorts first. "suunto|D5", "Suunto|d5" and "Suunto|D5" are equal ignoring case
// and keep their input order. The two "Suunto|D5" rows are exact repeats despite different routes,
// so the dedupe key is vendor and product only. "Ünterwasser" sorts after "Zeta".
TEST(SortAndDedupe, CaseIgnoredPrefixFirstStableAndExactRepeatsDropped) {
    std::vector<SupportedModel> rows = {
        row("Garmin", "Descent G1"),
        row("Garmin", "any Garmin in MTP mode"),
        row("Suunto", "EON Steel Black"),
        row("Suunto", "EON Steel"),
        row("suunto", "D5"),
        row("Suunto", "d5"),
        row("Suunto", "D5", "first"),
        row("Suunto", "D5", "second"),
        row("Ünterwasser", "One"),
        row("Zeta", "One"),
    };
    sort_and_dedupe(rows);
    EXPECT_EQ(names(rows), (Strings{"Garmin|any Garmin in MTP mode", "Garmin|Descent G1",
                                    "suunto|D5", "Suunto|d5", "Suunto|D5", "Suunto|EON Steel",
                                    "Suunto|EON Steel Black", "Zeta|One", "Ünterwasser|One"}));
    // Of the two identical rows the first one stays.
    EXPECT_EQ(rows[4].route, "first");
}

// Lower-casing covers accented Latin and Greek, and the last capital sigma of a word becomes the
// final form. "Éa" and "ÉA" are then equal and keep input order, while "éb" follows them.
TEST(SortAndDedupe, LowerCasingIsUnicode) {
    EXPECT_EQ(unicode_lower("ÄÖÜ ΣΑΣ Abc"), "äöü σας abc");
    std::vector<SupportedModel> rows = {row("Éa", "x"), row("éb", "x"), row("ÉA", "x")};
    sort_and_dedupe(rows);
    EXPECT_EQ(names(rows), (Strings{"Éa|x", "ÉA|x", "éb|x"}));
}

// The built-in rows sort with no repeats dropped, since all 18 remain.
TEST(BuiltInRows, SortedAlone) {
    std::vector<SupportedModel> rows = built_in_rows();
    sort_and_dedupe(rows);
    ASSERT_EQ(rows.size(), 18u);
    EXPECT_EQ(names(rows).front(), "Apple|Watch Ultra");
    EXPECT_EQ(names(rows)[2], "Atmos|Mission 2");
    EXPECT_EQ(names(rows)[5], "Garmin|any Garmin in MTP mode");
    EXPECT_EQ(names(rows)[6], "Garmin|Descent G1");
    EXPECT_EQ(names(rows).back(), "Suunto|Vertical");
}

// In these cases the score is the product's length plus one when the lower-cased name starts with
// the lower-cased product, possibly after the vendor and any white space, and 0 otherwise. For
// example, "perdix 2" has 8 characters and scores 9, "perdix" scores 7, and an empty product
// scores 1 for any name.
TEST(BleNameScore, Cases) {
    struct Case {
        const char* lower_name;
        const char* vendor;
        const char* product;
        size_t score;
    };
    const Case cases[] = {
        {"perdix 2 abc", "Shearwater", "Perdix", 7},
        {"perdix 2 abc", "Shearwater", "Perdix 2", 9},
        {"shearwater perdix", "Shearwater", "Perdix", 7},    // vendor, space, product
        {"shearwater\t perdix", "Shearwater", "Perdix", 7},  // any white space
        {"shearwaterperdix", "Shearwater", "Perdix", 7},     // no white space needed
        {"teric", "Shearwater", "Perdix", 0},
        {"anything", "Shearwater", "", 1},  // empty product
        {"", "Shearwater", "", 1},
        {"eon steel", "Suunto", "EON Steel", 10},  // the product is lower-cased too
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ble_name_score(c.lower_name, c.vendor, c.product), c.score)
            << c.lower_name << " / " << c.product;
    }
}

}  // namespace
}  // namespace qvl::engine

// The catalogue and the descriptor look-ups through the stand-in's
// descriptor list, loaded from tables written by each test.
#include <gtest/gtest.h>

#include <qvl_standin/control.h>

#include <string>
#include <vector>

#include "engine/descriptor_table.h"
#include "engine/engine.h"

namespace qvl::engine {
namespace {

using Strings = std::vector<std::string>;

class Catalogue : public ::testing::Test {
protected:
    void SetUp() override {
        Result<Engine> created = Engine::create();
        ASSERT_TRUE(created.ok()) << created.message();
        // The optional lets the Engine from create() be moved in after the fixture is built.
        // engine() assumes this step succeeded.
        engine_.emplace(std::move(created).value());
    }
    // Every descriptor not handed to the caller is freed at once.
    void TearDown() override { EXPECT_EQ(qvl_standin::counters().descriptors, 0); }

    Engine& engine() { return *engine_; }

    static Strings names(const std::vector<SupportedModel>& rows) {
        Strings out;
        for (const SupportedModel& row : rows) out.push_back(row.vendor + "|" + row.product);
        return out;
    }

private:
    std::optional<Engine> engine_;
};

// Table rows read vendor|product|…|model|transport bits. The library row "Garmin|Descent Mk1"
// replaces the built-in row of that name. Beta|Model with bits 0x20 is an exact repeat and is
// dropped, so the serial row stays. "beta|Model" and "Beta|MODEL" differ in case and both remain.
// "Mk10" sorts before "Mk2" by character order.
TEST_F(Catalogue, LibraryRowsAreMergedWithTheBuiltInRowsSortedAndDeduplicated) {
    const test::DescriptorTable table(
        "Alpha|Serial Classic|0|1|0x11\n"
        "Alpha|BLE Pair|0|2|0x30\n"
        "Alpha|Classic Only|0|3|0x10\n"
        "Alpha|Infrared|0|4|0x08\n"
        "Alpha|Everything|0|5|0x25\n"
        "Beta|Model|0|6|0x01\n"
        "Beta|Model|0|7|0x20\n"
        "beta|Model|0|8|0x01\n"
        "Beta|MODEL|0|9|0x01\n"
        "Garmin|Descent Mk1|0|10|0x04\n"
        "Garmin|Descent Mk10|0|11|0x04\n");
    const std::vector<SupportedModel> rows = engine().supported_models();

    const Strings expected = {"Alpha|BLE Pair",
                              "Alpha|Classic Only",
                              "Alpha|Everything",
                              "Alpha|Infrared",
                              "Alpha|Serial Classic",
                              "Apple|Watch Ultra",
                              "Apple|Watch Ultra 2",
                              "Atmos|Mission 2",
                              "Atmos|Mission 3",
                              "Atmos|Mission One",
                              "Beta|Model",
                              "beta|Model",
                              "Beta|MODEL",
                              "Garmin|any Garmin in MTP mode",
                              "Garmin|Descent G1",
                              "Garmin|Descent G2",
                              "Garmin|Descent Mk1",
                              "Garmin|Descent Mk10",
                              "Garmin|Descent Mk2",
                              "Garmin|Descent Mk2i",
                              "Garmin|Descent Mk2s",
                              "Garmin|Descent Mk3",
                              "Garmin|Descent Mk3i",
                              "Garmin|Descent X50i",
                              "Shearwater|Peregrine (via Cloud)",
                              "Suunto|Ocean",
                              "Suunto|Vertical"};
    EXPECT_EQ(names(rows), expected);

    // rows[0] is Alpha|BLE Pair (0x30) and rows[2] is Alpha|Everything (0x25). This shows the
    // library texts survive the merge and the sort.
    EXPECT_EQ(rows[0].transports, Strings{"ble"});
    EXPECT_EQ(rows[2].transports, (Strings{"ble", "usb", "serial"}));
    EXPECT_EQ(rows[4].note, std::string(kLegacyBluetoothNote));
    EXPECT_EQ(rows[1].route, "file");
    // The library's row wins over the built-in row of the same name.
    EXPECT_EQ(rows[16].note, std::nullopt);
    // rows[10] is the first Beta|Model (0x01), which confirms that the earlier duplicate is the
    // one kept.
    EXPECT_EQ(rows[10].transports, Strings{"serial"});
}

// An empty table and a row that does not parse both leave exactly the sorted built-in rows, with
// nothing added.
TEST_F(Catalogue, EmptyOrUnreadableLibraryGivesTheEighteenBuiltInRows) {
    for (const char* content : {"", "not|a|valid|row\n"}) {
        const test::DescriptorTable table(content);
        const std::vector<SupportedModel> rows = engine().supported_models();
        EXPECT_EQ(rows.size(), 18u) << content;
        std::vector<SupportedModel> sorted = built_in_rows();
        sort_and_dedupe(sorted);
        EXPECT_EQ(rows, sorted);
    }
}

// Rows are filtered by transport bit in table order, with no sorting or dedupe, so Abe|One appears
// twice for serial. The names are exact and case-sensitive: the USB HID filter answers to
// "usbhid", not to the catalogue's "usb" text, and "BLE" matches nothing.
TEST_F(Catalogue, ModelsForTransportByBitInLibraryOrder) {
    const test::DescriptorTable table(
        "Zed|Two|0|1|0x21\n"
        "Abe|One|0|2|0x01\n"
        "Abe|One|0|3|0x04\n"
        "Abe|One|0|4|0x01\n");
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(engine().models_for_transport("serial"),
              (Pairs{{"Zed", "Two"}, {"Abe", "One"}, {"Abe", "One"}}));
    EXPECT_EQ(engine().models_for_transport("ble"), (Pairs{{"Zed", "Two"}}));
    EXPECT_EQ(engine().models_for_transport("usbhid"), (Pairs{{"Abe", "One"}}));
    EXPECT_TRUE(engine().models_for_transport("usb").empty());
    EXPECT_TRUE(engine().models_for_transport("BLE").empty());
}

TEST_F(Catalogue, FindByNameIsExactAndFirst) {
    const test::DescriptorTable table(
        "Sim|Reef|0|1|0x01\n"
        "Sim|Reef|0|2|0x01\n"
        "Sim|reef|0|3|0x01\n");
    {
        const DescriptorPtr found = engine().find_descriptor_by_name("Sim", "Reef");
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(dc_descriptor_get_model(found.get()), 1u);
        EXPECT_EQ(qvl_standin::counters().descriptors, 1);
    }
    // Vendor and product must match exactly: a different case or a trailing space finds nothing.
    EXPECT_EQ(engine().find_descriptor_by_name("Sim", "REEF"), nullptr);
    EXPECT_EQ(engine().find_descriptor_by_name("Sim ", "Reef"), nullptr);
}

// The sixth field lists the accepted vendor:product pairs. When several descriptors accept a pair,
// a product tied to that pair is preferred over library order. When no such product is in the
// table (0x0035), the first descriptor that accepts the pair is used.
TEST_F(Catalogue, UsbHidLookUpPrefersTheSharedPairsOwnProduct) {
    const test::DescriptorTable table(
        "Other|Serial Only|0|1|0x01|1493:0033\n"
        "Suunto|EON Steel|0|2|0x04|1493:0030,1493:0033\n"
        "Suunto|EON Core|0|3|0x04|1493:0033\n"
        "Suunto|Something|0|4|0x04|1493:0035\n"
        "Sim|First|0|5|0x04|1209:5151\n"
        "Sim|Second|0|6|0x04|1209:5151\n");
    struct Case {
        uint16_t vid, pid;
        std::optional<std::string> product;
    };
    const Case cases[] = {
        {0x1493, 0x0033, "EON Core"},  // although EON Steel accepts it earlier
        {0x1493, 0x0030, "EON Steel"},
        {0x1493, 0x0035, "Something"},  // no "D5": the first that accepts
        {0x1209, 0x5151, "First"},
        {0xdead, 0xbeef, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<FoundDescriptor> found = engine().find_usbhid_descriptor(c.vid, c.pid);
        // The PID is printed in hex so that a failure names the failing case.
        ASSERT_EQ(found.has_value(), c.product.has_value()) << std::hex << c.pid;
        if (!found) continue;
        EXPECT_EQ(found->product, *c.product);
        // The reported vendor is read back from the returned descriptor itself, so both always
        // agree.
        EXPECT_EQ(found->vendor, descriptor_vendor(found->descriptor.get()));
        EXPECT_EQ(qvl_standin::counters().descriptors, 1);
    }
}

// Candidates need the BLE bit 0x20. A seventh field, when present, is a name filter: "Per" accepts
// "Perdix" and "Tx" does not. The highest score wins and ties go to the earliest row. For "perdix
// 2 1234", Perdix 2 scores 9 against 7 in either order, while "perdix 1234" gives Perdix 7 and
// Perdix 2 0. The first table shows that trailing empty fields are tolerated.
TEST_F(Catalogue, BleLookUpTakesTheBestScoreEarliestFirst) {
    struct Case {
        std::string table;
        std::string name;
        std::optional<std::string> product;
    };
    const Case cases[] = {
        // X and X 2 for a name that starts with X 2, in either library order.
        {"Shear|Perdix|0|1|0x20|||\nShear|Perdix 2|0|2|0x20\n", "Perdix 2 1234", "Perdix 2"},
        {"Shear|Perdix 2|0|2|0x20\nShear|Perdix|0|1|0x20\n", "Perdix 2 1234", "Perdix 2"},
        {"Shear|Perdix|0|1|0x20\nShear|Perdix 2|0|2|0x20\n", "Perdix 1234", "Perdix"},
        // Vendor, white space, product scores like the product alone.
        {"Shear|Teric|0|1|0x20\nShear|Petrel|0|2|0x20\n", "SHEAR  petrel", "Petrel"},
        // No name matches: the first candidate, score 0, is still answered.
        {"Shear|Teric|0|1|0x20\nShear|Petrel|0|2|0x20\n", "Nemo", "Teric"},
        // An empty product scores 1 and beats a non-matching earlier one.
        {"Shear|Teric|0|1|0x20\nShear||0|2|0x20\n", "Nemo", ""},
        // Only BLE descriptors whose filter accepts the name are candidates.
        {"Shear|Perdix|0|1|0x01\nShear|Teric|0|2|0x20||Tx\nShear|Other|0|3|0x20||Per\n", "Perdix",
         "Other"},
        {"Shear|Teric|0|1|0x20||Tx\n", "Perdix", std::nullopt},
    };
    for (const Case& c : cases) {
        const test::DescriptorTable table(c.table);
        const std::optional<FoundDescriptor> found = engine().find_ble_descriptor(c.name);
        ASSERT_EQ(found.has_value(), c.product.has_value()) << c.table << c.name;
        if (!found) continue;
        EXPECT_EQ(found->product, *c.product) << c.table << c.name;
        EXPECT_EQ(qvl_standin::counters().descriptors, 1);
    }
    const test::DescriptorTable table("Shear|Perdix|0|1|0x20\n");
    // A name holding a NUL byte finds nothing, even though its part before the NUL would match
    // Perdix.
    EXPECT_FALSE(engine().find_ble_descriptor(std::string("Perdix\0x", 8)).has_value());
}

}  // namespace
}  // namespace qvl::engine

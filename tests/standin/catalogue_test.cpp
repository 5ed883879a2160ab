// Context logging, the descriptor table (built-in and from a file) and the
// device filter.
#include <gtest/gtest.h>
#include <libdivecomputer/context.h>
#include <libdivecomputer/descriptor.h>
#include <libdivecomputer/serial.h>
#include <libdivecomputer/usbhid.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/descriptor_table.h"
#include "qvl_standin/control.h"
#include "standin/standin_helpers.h"

namespace qvl::standin_test {
namespace {

// The defaulted == lets whole lists of rows be compared with one EXPECT_EQ.
struct Row {
    std::string vendor, product;
    unsigned int type, model, transports;
    bool operator==(const Row&) const = default;
};

// Every row the descriptor iterator lists, or the iterator's failure.
dc_status_t list_rows(std::vector<Row>* rows) {
    dc_iterator_t* iterator = nullptr;
    // A creation failure is returned unchanged, e.g. DC_STATUS_IO for a malformed table or a
    // missing file, as the tests below show.
    const dc_status_t status = dc_descriptor_iterator_new(&iterator, nullptr);
    if (status != DC_STATUS_SUCCESS) return status;
    dc_descriptor_t* descriptor = nullptr;
    while (dc_iterator_next(iterator, &descriptor) == DC_STATUS_SUCCESS) {
        rows->push_back(
            {dc_descriptor_get_vendor(descriptor), dc_descriptor_get_product(descriptor),
             static_cast<unsigned int>(dc_descriptor_get_type(descriptor)),
             dc_descriptor_get_model(descriptor), dc_descriptor_get_transports(descriptor)});
        // Every descriptor that next hands out is owned by the caller, so its fields are copied
        // first and then it is freed.
        dc_descriptor_free(descriptor);
    }
    // After the loop ends, the exhausted iterator must keep answering DONE; a failure in
    // mid-listing would also show up here.
    EXPECT_EQ(dc_iterator_next(iterator, &descriptor), DC_STATUS_DONE);
    dc_iterator_free(iterator);
    return DC_STATUS_SUCCESS;
}

struct LogLine {
    dc_loglevel_t level;
    std::string message;
};

void collect(dc_context_t*, dc_loglevel_t level, const char*, unsigned int, const char*,
             const char* message, void* userdata) {
    // userdata is the vector passed to dc_context_set_logfunc; only the level and the message text
    // are kept.
    static_cast<std::vector<LogLine>*>(userdata)->push_back({level, message});
}

TEST(Context, DeliversOnlyMessagesAtOrBelowItsLevel) {
    dc_context_t* context = nullptr;
    ASSERT_EQ(dc_context_new(&context), DC_STATUS_SUCCESS);
    std::vector<LogLine> lines;
    ASSERT_EQ(dc_context_set_logfunc(context, collect, &lines), DC_STATUS_SUCCESS);
    dc_iostream_t* stream = nullptr;

    // A failed open logs an error; a successful one logs at INFO.
    ASSERT_EQ(dc_context_set_loglevel(context, DC_LOGLEVEL_NONE), DC_STATUS_SUCCESS);
    // At level NONE the error logged by the failed open is not delivered.
    EXPECT_EQ(dc_serial_open(&stream, context, "/dev/qvl-no-such-port"), DC_STATUS_NODEVICE);
    EXPECT_TRUE(lines.empty());

    ASSERT_EQ(dc_context_set_loglevel(context, DC_LOGLEVEL_ERROR), DC_STATUS_SUCCESS);
    // At ERROR the same failure is delivered once, and its message names the port path.
    EXPECT_EQ(dc_serial_open(&stream, context, "/dev/qvl-no-such-port"), DC_STATUS_NODEVICE);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, DC_LOGLEVEL_ERROR);
    EXPECT_NE(lines[0].message.find("/dev/qvl-no-such-port"), std::string::npos);

    auto sim = std::make_shared<dcsim::Device>(dcsim::Script{});
    // The pty gives a real path a serial open can succeed on; at ERROR its INFO line is held back,
    // and at INFO it arrives.
    dcsim::PtyDevice pty(sim);
    lines.clear();
    ASSERT_EQ(dc_serial_open(&stream, context, pty.path().c_str()), DC_STATUS_SUCCESS);
    dc_iostream_close(stream);
    EXPECT_TRUE(lines.empty());
    ASSERT_EQ(dc_context_set_loglevel(context, DC_LOGLEVEL_INFO), DC_STATUS_SUCCESS);
    ASSERT_EQ(dc_serial_open(&stream, context, pty.path().c_str()), DC_STATUS_SUCCESS);
    dc_iostream_close(stream);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, DC_LOGLEVEL_INFO);

    // Null contexts and null out-pointers are refused rather than dereferenced.
    EXPECT_EQ(dc_context_set_loglevel(nullptr, DC_LOGLEVEL_ALL), DC_STATUS_INVALIDARGS);
    EXPECT_EQ(dc_context_set_logfunc(nullptr, collect, nullptr), DC_STATUS_INVALIDARGS);
    EXPECT_EQ(dc_context_new(nullptr), DC_STATUS_INVALIDARGS);
    EXPECT_EQ(dc_context_free(context), DC_STATUS_SUCCESS);
    // All counters back at zero show the test released everything it created.
    EXPECT_EQ(qvl_standin::counters(), qvl_standin::Counters{});
}

TEST(Descriptors, BuiltInTableListsTheSimulatedModels) {
    std::vector<Row> rows;
    ASSERT_EQ(list_rows(&rows), DC_STATUS_SUCCESS);
    ASSERT_FALSE(rows.empty());
    unsigned int transports = 0;
    for (const Row& row : rows) {
        EXPECT_EQ(row.type, static_cast<unsigned int>(DC_FAMILY_QVL_SIMULATED));
        EXPECT_FALSE(row.product.empty());
        transports |= row.transports;
    }
    // Taken together, the built-in rows cover serial, USB HID and BLE, and no other transport.
    EXPECT_EQ(transports, DC_TRANSPORT_SERIAL | DC_TRANSPORT_USBHID | DC_TRANSPORT_BLE);
    EXPECT_EQ(qvl_standin::counters(), qvl_standin::Counters{});
}

TEST(Descriptors, TableFromAFile) {
    {
        // Exercises comment lines, a blank line, an empty vendor, an empty product, hex numbers,
        // empty trailing filter fields, a CRLF line ending and a duplicate row, which is kept
        // rather than merged.
        const test::DescriptorTable table(
            "# vendor|product|type|model|transports|hid|ble|serial\n"
            "Acme|Reef 1|0x10001|5|1\n"
            "\n"
            "|No Vendor|3|0|0x3f|||\n"
            "Acme||3|7|32\r\n"
            "Acme|Reef 1|0x10001|5|1\n");
        std::vector<Row> rows;
        ASSERT_EQ(list_rows(&rows), DC_STATUS_SUCCESS);
        const std::vector<Row> expected = {{"Acme", "Reef 1", 0x10001, 5, 1},
                                           {"", "No Vendor", 3, 0, 0x3f},
                                           {"Acme", "", 3, 7, 32},
                                           {"Acme", "Reef 1", 0x10001, 5, 1}};
        EXPECT_EQ(rows, expected);
    }
    {
        // A table with only a comment is valid and lists nothing.
        const test::DescriptorTable table("# nothing\n");
        std::vector<Row> rows;
        ASSERT_EQ(list_rows(&rows), DC_STATUS_SUCCESS);
        EXPECT_TRUE(rows.empty());
    }
    std::string many;
    for (int i = 0; i < 400; ++i)
        many += "V|P" + std::to_string(i) + "|1|" + std::to_string(i) + "|4\n";
    {
        const test::DescriptorTable table(many);
        std::vector<Row> rows;
        ASSERT_EQ(list_rows(&rows), DC_STATUS_SUCCESS);
        // 400 rows all come through, and the last one keeps its own product name.
        ASSERT_EQ(rows.size(), 400u);
        EXPECT_EQ(rows[399].product, "P399");
    }
    // Each is rejected with DC_STATUS_IO at iterator creation: a non-numeric type, only four
    // fields, a hid entry that is not hex, more than eight fields, and a negative type.
    for (const char* bad : {"Acme|Reef|x|1|1\n", "Acme|Reef|1|1\n", "A|B|1|1|1|zz:1\n",
                            "A|B|1|1|1|1|2|3|4\n", "A|B|-1|1|1\n"}) {
        const test::DescriptorTable table(bad);
        std::vector<Row> rows;
        EXPECT_EQ(list_rows(&rows), DC_STATUS_IO) << bad;
    }
    setenv(qvl_standin::kDescriptorTableVariable, "/nonexistent/table.txt", 1);
    std::vector<Row> rows;
    EXPECT_EQ(list_rows(&rows), DC_STATUS_IO);
    // Unset afterwards so that later tests read the built-in table.
    unsetenv(qvl_standin::kDescriptorTableVariable);
    EXPECT_EQ(qvl_standin::counters(), qvl_standin::Counters{});
}

TEST(Descriptors, FilterMatchesHidIdsAndNamePrefixes) {
    const test::DescriptorTable table(
        "A|Filtered|1|1|0x25|1209:5151,1209:5152|Reef,Tide|ttyUSB\n"
        "A|Open|1|2|0x25\n");
    dc_iterator_t* iterator = nullptr;
    ASSERT_EQ(dc_descriptor_iterator_new(&iterator, nullptr), DC_STATUS_SUCCESS);
    dc_descriptor_t* filtered = nullptr;
    dc_descriptor_t* open = nullptr;
    // Rows come out in file order, so the first next gives Filtered and the second gives Open.
    ASSERT_EQ(dc_iterator_next(iterator, &filtered), DC_STATUS_SUCCESS);
    ASSERT_EQ(dc_iterator_next(iterator, &open), DC_STATUS_SUCCESS);
    dc_iterator_free(iterator);

    const dc_usbhid_desc_t known{0x1209, 0x5152}, unknown{0x1209, 0x5153};
    EXPECT_TRUE(dc_descriptor_filter(filtered, DC_TRANSPORT_USBHID, &known));
    EXPECT_FALSE(dc_descriptor_filter(filtered, DC_TRANSPORT_USBHID, &unknown));
    // Names must start with a listed prefix: "Tide 2 #41" fits, while "MyTide" contains Tide only
    // in the middle and an empty name fits nothing.
    EXPECT_TRUE(dc_descriptor_filter(filtered, DC_TRANSPORT_BLE, "Tide 2 #41"));
    EXPECT_FALSE(dc_descriptor_filter(filtered, DC_TRANSPORT_BLE, "MyTide"));
    EXPECT_FALSE(dc_descriptor_filter(filtered, DC_TRANSPORT_BLE, ""));
    // The serial filter is a prefix too: "ttyUSB0" fits ttyUSB and "ttyS0" does not.
    EXPECT_TRUE(dc_descriptor_filter(filtered, DC_TRANSPORT_SERIAL, "ttyUSB0"));
    EXPECT_FALSE(dc_descriptor_filter(filtered, DC_TRANSPORT_SERIAL, "ttyS0"));
    // Without filter data every device of a transport fits.
    EXPECT_TRUE(dc_descriptor_filter(open, DC_TRANSPORT_USBHID, &unknown));
    EXPECT_TRUE(dc_descriptor_filter(open, DC_TRANSPORT_BLE, "anything"));

    dc_descriptor_free(filtered);
    dc_descriptor_free(open);
    EXPECT_EQ(qvl_standin::counters(), qvl_standin::Counters{});
}

TEST(Descriptors, NullArgumentsAreRefusedOrHarmless) {
    EXPECT_EQ(dc_descriptor_iterator_new(nullptr, nullptr), DC_STATUS_INVALIDARGS);
    EXPECT_EQ(dc_iterator_next(nullptr, nullptr), DC_STATUS_INVALIDARGS);
    // Freeing null succeeds and the getters answer null or 0 for a null descriptor.
    EXPECT_EQ(dc_iterator_free(nullptr), DC_STATUS_SUCCESS);
    EXPECT_EQ(dc_descriptor_get_vendor(nullptr), nullptr);
    EXPECT_EQ(dc_descriptor_get_model(nullptr), 0u);
    dc_descriptor_free(nullptr);
    dc_iterator_t* iterator = nullptr;
    ASSERT_EQ(dc_descriptor_iterator_new(&iterator, nullptr), DC_STATUS_SUCCESS);
    // A valid iterator still refuses a null out-pointer.
    EXPECT_EQ(dc_iterator_next(iterator, nullptr), DC_STATUS_INVALIDARGS);
    dc_iterator_free(iterator);
}

}  // namespace
}  // namespace qvl::standin_test

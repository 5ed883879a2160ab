// The udev rules file: read by udevadm where it is installed, its syntax by a
// reader of our own everywhere, every USB HID model of the library covered by
// a rule, and every rule naming a model the library reads or a Garmin watch.
#include <gtest/gtest.h>
#include <libdivecomputer/descriptor.h>
#include <libdivecomputer/usbhid.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/descriptor.h"
#include "engine/engine.h"
#include "garmin/ptp.h"

namespace qvl::test {
namespace {

struct Assignment {
    std::string key;  // with its {attribute}, if any
    std::string op;
    std::string value;
};

struct Rule {
    int line = 0;
    std::vector<Assignment> parts;

    std::optional<std::string> value_of(const std::string& key) const {
        for (const Assignment& part : parts) {
            if (part.key == key) return part.value;
        }
        return std::nullopt;
    }
};

// One rule line: KEY[{attr}] OP "value", separated by commas. Answers an
// error text for anything udev would refuse or ignore.
std::optional<std::string> parse_rule(const std::string& text, Rule& rule) {
    static const std::regex part(
        R"re(\s*([A-Z]+)(\{[A-Za-z_]+\})?\s*(==|!=|\+=|=)\s*"([^"]*)"\s*)re");
    static const std::set<std::string> matches{"ACTION", "SUBSYSTEM", "ATTR", "ATTRS", "ENV"};
    static const std::set<std::string> assigns{"TAG", "GOTO", "LABEL"};
    size_t from = 0;
    while (from < text.size()) {
        const size_t comma = text.find(',', from);
        const std::string piece =
            text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        std::smatch found;
        if (!std::regex_match(piece, found, part)) return "not KEY OP \"value\": " + piece;
        const std::string key = found[1];
        const std::string op = found[3];
        const bool attribute = found[2].matched;
        if (matches.contains(key)) {
            if (op != "==" && op != "!=") return key + " is a match key: " + op;
            if ((key == "ATTR" || key == "ATTRS" || key == "ENV") != attribute) {
                return key + " needs exactly its {attribute}";
            }
        } else if (assigns.contains(key)) {
            if (attribute) return key + " takes no attribute";
            if (key == "TAG" ? op != "+=" : op != "=") return key + " with " + op;
        } else {
            return "unknown key " + key;
        }
        rule.parts.push_back({key + std::string(found[2]), op, found[4]});
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return std::nullopt;
}

std::vector<Rule> read_rules() {
    std::ifstream in(QVL_UDEV_RULES);
    EXPECT_TRUE(in) << QVL_UDEV_RULES;
    std::vector<Rule> rules;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        Rule rule;
        rule.line = number;
        const std::optional<std::string> error = parse_rule(line, rule);
        EXPECT_FALSE(error) << "line " << number << ": " << *error;
        if (!error) rules.push_back(std::move(rule));
    }
    return rules;
}

struct UsbId {
    unsigned vendor = 0;
    std::optional<unsigned> product;
    bool operator<(const UsbId& other) const {
        return std::tie(vendor, product) < std::tie(other.vendor, other.product);
    }
};

// The ids that grant access, by the subsystem of the node they open.
std::map<std::string, std::set<UsbId>> granted_ids(const std::vector<Rule>& rules) {
    static const std::regex hex4("[0-9a-f]{4}");
    std::map<std::string, std::set<UsbId>> out;
    for (const Rule& rule : rules) {
        if (rule.value_of("TAG") != "uaccess") continue;
        const std::optional<std::string> subsystem = rule.value_of("SUBSYSTEM");
        EXPECT_TRUE(subsystem == "usb" || subsystem == "hidraw") << "line " << rule.line;
        // hidraw nodes carry no ids of their own: they are their USB parent's.
        const std::string attr = subsystem == "hidraw" ? "ATTRS" : "ATTR";
        if (subsystem == "usb") {
            EXPECT_EQ(rule.value_of("ENV{DEVTYPE}"), "usb_device") << "line " << rule.line;
        }
        const std::optional<std::string> vendor = rule.value_of(attr + "{idVendor}");
        const std::optional<std::string> product = rule.value_of(attr + "{idProduct}");
        if (!vendor || !std::regex_match(*vendor, hex4) ||
            (product && !std::regex_match(*product, hex4))) {
            ADD_FAILURE() << "line " << rule.line << ": ids as four lower-case hex digits";
            continue;
        }
        UsbId id{static_cast<unsigned>(std::stoul(*vendor, nullptr, 16)), std::nullopt};
        if (product) id.product = static_cast<unsigned>(std::stoul(*product, nullptr, 16));
        out[*subsystem].insert(id);
    }
    return out;
}

// udevadm (Debian 12's has no "verify") reads every rules file when it tests a
// device and names each line it refuses. The file goes to /run/udev/rules.d
// on a tmpfs of a mount namespace of its own, so the system's udev never sees it.
TEST(UdevRules, UdevadmReadsThemWithoutComplaint) {
    if (std::system("command -v udevadm > /dev/null 2>&1") != 0) GTEST_SKIP() << "no udevadm";
    if (std::system("unshare -m true > /dev/null 2>&1") != 0) GTEST_SKIP() << "no mount namespace";
    const std::string command = std::string(
                                    "unshare -m sh -c 'mkdir -p /run/udev/rules.d && "
                                    "mount -t tmpfs none /run/udev/rules.d && cp \"") +
                                QVL_UDEV_RULES +
                                "\" /run/udev/rules.d/ && udevadm test --action=add "
                                "/sys/class/net/lo' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    ::pclose(pipe);
    const std::string installed = "/run/udev/rules.d/70-quorvale-connector.rules";
    EXPECT_NE(output.find("Reading rules file: " + installed), std::string::npos) << output;
    EXPECT_EQ(output.find(installed + ":"), std::string::npos) << output;
}

TEST(UdevRules, EveryGotoHasItsLabelAfterIt) {
    const std::vector<Rule> rules = read_rules();
    std::map<std::string, int> labels;
    for (const Rule& rule : rules) {
        if (const auto label = rule.value_of("LABEL")) labels[*label] = rule.line;
    }
    for (const Rule& rule : rules) {
        const auto target = rule.value_of("GOTO");
        if (!target) continue;
        ASSERT_TRUE(labels.contains(*target)) << *target;
        EXPECT_GT(labels[*target], rule.line) << *target;
    }
}

TEST(UdevRules, GrantTheLibrarysUsbHidModelsAndGarminWatches) {
    const auto granted = granted_ids(read_rules());
    const std::set<UsbId> hidraw =
        granted.contains("hidraw") ? granted.at("hidraw") : std::set<UsbId>{};
    const std::set<UsbId> usb = granted.contains("usb") ? granted.at("usb") : std::set<UsbId>{};

    // Garmin watches: the whole vendor, over libusb.
    EXPECT_TRUE(usb.contains({garmin::kGarminVendorId, std::nullopt}));

    // Each id names a model the library reads, on both nodes it may be opened by.
    Result<engine::Engine> engine = engine::Engine::create();
    ASSERT_TRUE(engine.ok()) << engine.message();
    std::vector<dc_usbhid_desc_t> hid_ids;
    for (const UsbId& id : hidraw) {
        ASSERT_TRUE(id.product.has_value());
        EXPECT_TRUE(engine->find_usbhid_descriptor(static_cast<uint16_t>(id.vendor),
                                                   static_cast<uint16_t>(*id.product)))
            << std::hex << id.vendor << ":" << *id.product;
        EXPECT_TRUE(usb.contains(id)) << std::hex << id.vendor << ":" << *id.product;
        hid_ids.push_back(
            {static_cast<unsigned short>(id.vendor), static_cast<unsigned short>(*id.product)});
    }
    for (const UsbId& id : usb) {
        EXPECT_TRUE(id.vendor == garmin::kGarminVendorId || hidraw.contains(id))
            << std::hex << id.vendor;
    }

    // Each USB HID model of the library accepts one of the ids.
    int models = 0;
    engine::walk_descriptors(engine->context(), [&](engine::DescriptorPtr& descriptor) {
        if (dc_descriptor_get_transports(descriptor.get()) & DC_TRANSPORT_USBHID) {
            ++models;
            bool covered = false;
            for (const dc_usbhid_desc_t& id : hid_ids) {
                covered =
                    covered || dc_descriptor_filter(descriptor.get(), DC_TRANSPORT_USBHID, &id);
            }
            EXPECT_TRUE(covered) << engine::descriptor_vendor(descriptor.get()) << " "
                                 << engine::descriptor_product(descriptor.get());
        }
        return true;
    });
    EXPECT_GT(models, 0);
}

}  // namespace
}  // namespace qvl::test

/*
 * Holds the ordered table of known dive-computer GATT services and picks, on a connected
 * peripheral, the service and the notify and write characteristics to use. choose_characteristics
 * takes the first table row whose service appears among the characteristics, and refuses rows
 * marked unsupported. It then takes the first notify-or-indicate characteristic and the first
 * writable characteristic of that service, in list order. sort_characteristics orders the list by
 * characteristic UUID, then by service, so that choice comes out the same each time.
 */
#include "ble/profiles.h"

#include <algorithm>
#include <optional>

namespace qvl::ble {

// Row order is preference order. A row with `supported` false still wins when it is the first one
// offered, and choose_characteristics then answers an error instead of trying later rows.
const std::array<BleProfile, 12> BLE_PROFILES = {{
    {"Heinrichs-Weikamp Telit", uuid_literal("0000fefb-0000-1000-8000-00805f9b34fb"), false},
    {"Heinrichs-Weikamp U-Blox", uuid_literal("2456e1b9-26e2-8f83-e744-f34f01e9d701"), false},
    {"Mares BlueLink Pro", uuid_literal("544e326b-5b72-c6b0-1c46-41c1bc448118"), true},
    {"Suunto EON Steel/Core, D5", uuid_literal("98ae7120-e62e-11e3-badd-0002a5d5c51b"), true},
    {"Pelagic i770R/i200C", uuid_literal("cb3c4555-d670-4670-bc20-b61dbc851e9a"), true},
    {"Pelagic i330R/DSX", uuid_literal("ca7b0001-f785-4c38-b599-c7c5fbadb034"), true},
    {"ScubaPro G2/G3", uuid_literal("fdcdeaaa-295d-470e-bf15-04217b7aa0a0"), true},
    {"Shearwater", uuid_literal("fe25c237-0ece-443c-b0aa-e02033e7029d"), true},
    {"Shearwater Petrel 3/Perdix 2", uuid_literal("1aa44039-1667-4b29-87cc-dfecaaf31d97"), true},
    {"Divesoft", uuid_literal("0000fcef-0000-1000-8000-00805f9b34fb"), true},
    {"Cressi", uuid_literal("6e400001-b5a3-f393-e0a9-e50e24dc10b8"), true},
    {"Nordic UART (Ratio, others)", uuid_literal("6e400001-b5a3-f393-e0a9-e50e24dcca9e"), true},
}};

namespace {

// A characteristic with either notify or indicate qualifies as the notify side.
constexpr uint8_t kNotifyBits = kPropNotify | kPropIndicate;
// A characteristic with either kind of write qualifies as the write side.
constexpr uint8_t kWriteBits = kPropWriteWithoutResponse | kPropWrite;

const BleProfile* first_offered_profile(const std::vector<Characteristic>& list) {
    // The outer loop runs over the table, not over the list, so the table's order decides between
    // services a device offers together.
    for (const BleProfile& profile : BLE_PROFILES) {
        const bool offered = std::any_of(list.begin(), list.end(), [&](const Characteristic& c) {
            return c.service == profile.service;
        });
        if (offered) return &profile;
    }
    return nullptr;
}

std::optional<Characteristic> first_with(const std::vector<Characteristic>& list,
                                         const Uuid& service, uint8_t bits) {
    for (const Characteristic& c : list) {
        // Returns the first match in list order. On a list put through sort_characteristics, that
        // is the match with the lowest UUID.
        if (c.service == service && (c.properties & bits) != 0) return c;
    }
    return std::nullopt;
}

}  // namespace

Result<ChosenCharacteristics> choose_characteristics(const std::vector<Characteristic>& list,
                                                     std::string_view name) {
    const BleProfile* profile = first_offered_profile(list);
    if (profile == nullptr) {
        return make_error("no known dive computer GATT service on \u201c" + std::string(name) +
                          "\u201d");
    }
    if (!profile->supported) {
        return make_error(std::string(profile->name) +
                          " devices need a credit handshake we don't support yet");
    }
    std::optional<Characteristic> notify = first_with(list, profile->service, kNotifyBits);
    if (!notify) {
        return make_error("no notify characteristic in service " + to_string(profile->service));
    }
    std::optional<Characteristic> write = first_with(list, profile->service, kWriteBits);
    if (!write) {
        return make_error("no writable characteristic in service " + to_string(profile->service));
    }
    ChosenCharacteristics chosen;
    chosen.service = profile->service;
    // Write-without-response is used whenever the chosen characteristic offers it, even when it
    // also allows writes with response.
    chosen.write_type = (write->properties & kPropWriteWithoutResponse) != 0
                            ? WriteType::without_response
                            : WriteType::with_response;
    chosen.notify = std::move(*notify);
    chosen.write = std::move(*write);
    return chosen;
}

void sort_characteristics(std::vector<Characteristic>& list) {
    // Uuid is a std::array, so `<` compares byte by byte. stable_sort keeps the incoming order of
    // entries whose UUID and service are both equal.
    std::stable_sort(list.begin(), list.end(),
                     [](const Characteristic& a, const Characteristic& b) {
                         if (a.uuid != b.uuid) return a.uuid < b.uuid;
                         return a.service < b.service;
                     });
}

}  // namespace qvl::ble

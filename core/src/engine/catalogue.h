// The catalogue of supported models: library rows built from descriptors plus
// the built-in Garmin and file-only rows, and the rules that order them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::engine {

struct SupportedModel {
    std::string vendor;
    std::string product;
    std::vector<std::string> transports;  // any of "ble", "usb", "serial", in that order
    std::string route;                    // "direct" or "file"
    std::optional<std::string> note;

    bool operator==(const SupportedModel&) const = default;
};

inline constexpr std::string_view kLegacyBluetoothNote =
    "This model's Bluetooth is the older kind, which this app can't use — connect it with its "
    "cable.";
inline constexpr std::string_view kNoDirectNote =
    "No direct connection from a computer — this model talks over infrared or a protocol "
    "nothing modern drives, so no desktop app can read it. If another dive-log program can "
    "still reach it, export the dives as UDDF and import that file on quorvale.";
inline constexpr std::string_view kGarminNote =
    "Set the watch to Settings → System → USB Mode → MTP first.";

inline constexpr std::array<std::string_view, 10> GARMIN_MODELS = {
    "Descent Mk1",  "Descent Mk2", "Descent Mk2i", "Descent Mk2s", "Descent Mk3",
    "Descent Mk3i", "Descent G1",  "Descent G2",   "Descent X50i", "any Garmin in MTP mode",
};

struct ExtraModel {
    std::string_view vendor;
    std::string_view product;
    std::string_view note;
};

inline constexpr std::string_view kAppleNote =
    "Not read over USB — but our iPhone app imports Apple Watch dives straight from Apple "
    "Health. Install quorvale on your phone.";
inline constexpr std::string_view kAtmosNote =
    "Export UDDF from the Atmos app, then import that file on quorvale.";
inline constexpr std::string_view kSuuntoAppNote =
    "Syncs to the Suunto app — connect your Suunto account once on quorvale and every dive "
    "imports itself. No cable, and no need for this app.";
inline constexpr std::string_view kShearwaterCloudNote =
    "Readable over Bluetooth here; if that fails, Shearwater Cloud can export UDDF instead.";

inline constexpr std::array<ExtraModel, 8> EXTRA_MODELS = {{
    {"Apple", "Watch Ultra", kAppleNote},
    {"Apple", "Watch Ultra 2", kAppleNote},
    {"Atmos", "Mission One", kAtmosNote},
    {"Atmos", "Mission 2", kAtmosNote},
    {"Atmos", "Mission 3", kAtmosNote},
    {"Suunto", "Ocean", kSuuntoAppNote},
    {"Suunto", "Vertical", kSuuntoAppNote},
    {"Shearwater", "Peregrine (via Cloud)", kShearwaterCloudNote},
}};

// USB id pairs that several descriptors share, with the product each stands for.
struct SuuntoHidModel {
    uint16_t vendor_id;
    uint16_t product_id;
    std::string_view product;
};
inline constexpr std::array<SuuntoHidModel, 4> SUUNTO_HID_MODELS = {{
    {0x1493, 0x0030, "EON Steel"},
    {0x1493, 0x0033, "EON Core"},
    {0x1493, 0x0035, "D5"},
    {0x1493, 0x0036, "EON Steel Black"},
}};

// The catalogue row of a library descriptor with the given texts and transport bits.
SupportedModel library_row(std::string vendor, std::string product, unsigned int transports);

// The 18 built-in rows: GARMIN_MODELS, then EXTRA_MODELS, each in table order.
std::vector<SupportedModel> built_in_rows();

// Unicode lower-casing.
std::string unicode_lower(std::string_view text);

// Sorts stably by lower-cased (vendor, product) and drops rows whose vendor
// and product equal those of the row kept just before them.
void sort_and_dedupe(std::vector<SupportedModel>& rows);

// How well an advertised name fits a descriptor: the product's byte length
// plus 1 when the name (or the name after the vendor and white space) starts
// with the product, else 0. `lower_name` is the name already lower-cased.
size_t ble_name_score(std::string_view lower_name, std::string_view vendor,
                      std::string_view product);

}  // namespace qvl::engine

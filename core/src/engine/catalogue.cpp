/*
 * Builds the list of supported models and finds the libdivecomputer descriptor for a connected
 * device. supported_models turns each library descriptor into a row through library_row and adds
 * the built-in rows. sort_and_dedupe then orders the rows by lower-cased vendor and product and
 * drops exact repeats. The find methods walk the descriptors through walk_descriptors, whose
 * callback returns false to stop the walk. find_usbhid_descriptor first tries the product the HID
 * model table names for the IDs; find_ble_descriptor ranks every descriptor that accepts the name
 * with ble_name_score and keeps the best.
 */
#include "engine/catalogue.h"

#include <glib.h>
#include <libdivecomputer/usbhid.h>

#include <algorithm>
#include <memory>

#include "common/utf8.h"
#include "engine/engine.h"

namespace qvl::engine {

SupportedModel library_row(std::string vendor, std::string product, unsigned int transports) {
    SupportedModel row{std::move(vendor), std::move(product), {}, "direct", std::nullopt};
    // Transports are listed in a fixed order: ble, usb, serial.
    if (transports & DC_TRANSPORT_BLE) row.transports.emplace_back("ble");
    if (transports & DC_TRANSPORT_USBHID) row.transports.emplace_back("usb");
    if (transports & DC_TRANSPORT_SERIAL) row.transports.emplace_back("serial");

    // A descriptor with none of the three transports is routed to "file" with kNoDirectNote.
    // Legacy Bluetooth without BLE stays "direct" but gets a note. For example, SERIAL|BLUETOOTH
    // gives ["serial"], "direct" and kLegacyBluetoothNote.
    if (row.transports.empty()) {
        row.route = "file";
        row.note = std::string(kNoDirectNote);
    } else if ((transports & DC_TRANSPORT_BLUETOOTH) && !(transports & DC_TRANSPORT_BLE)) {
        row.note = std::string(kLegacyBluetoothNote);
    }
    return row;
}

std::vector<SupportedModel> built_in_rows() {
    std::vector<SupportedModel> rows;
    rows.reserve(GARMIN_MODELS.size() + EXTRA_MODELS.size());
    // Each row of the first built-in table is "direct" over usb with the same note.
    for (const std::string_view product : GARMIN_MODELS) {
        rows.push_back(
            {"Garmin", std::string(product), {"usb"}, "direct", std::string(kGarminNote)});
    }
    // Extra rows never have a transport and are always routed to "file".
    for (const ExtraModel& extra : EXTRA_MODELS) {
        rows.push_back({std::string(extra.vendor),
                        std::string(extra.product),
                        {},
                        "file",
                        std::string(extra.note)});
    }
    return rows;
}

std::string unicode_lower(std::string_view text) {
    // Invalid bytes are repaired first, because g_utf8_strdown expects valid UTF-8. If it returns
    // null, the repaired text is used unchanged.
    const std::string valid = text::utf8_lossy(text);
    const std::unique_ptr<gchar, decltype(&g_free)> lower(
        g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size())), &g_free);
    return lower ? std::string(lower.get()) : valid;
}

void sort_and_dedupe(std::vector<SupportedModel>& rows) {
    struct Keyed {
        std::string vendor_key;
        std::string product_key;
        SupportedModel row;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(rows.size());
    for (SupportedModel& row : rows) {
        // Keys are computed once per row, not again on every comparison.
        keyed.push_back({unicode_lower(row.vendor), unicode_lower(row.product), std::move(row)});
    }
    // std::string compares byte by byte (as unsigned), a prefix first.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.vendor_key != b.vendor_key) return a.vendor_key < b.vendor_key;
        return a.product_key < b.product_key;
    });
    rows.clear();
    for (Keyed& entry : keyed) {
        // Only exact, case-sensitive repeats that end up next to each other are dropped; rows
        // whose keys match but whose spelling differs are both kept. The sort is stable, so the
        // copy kept is the earlier one, and library rows come before built-in rows.
        if (!rows.empty() && rows.back().vendor == entry.row.vendor &&
            rows.back().product == entry.row.product) {
            continue;
        }
        rows.push_back(std::move(entry.row));
    }
}

// `lower_name` must already be lower-cased. Whitespace after a matching vendor prefix is skipped,
// then the product must start either that remainder or the whole name. For example, "vendor model
// 5" with vendor "Vendor" and product "Model 5" gives 7 + 1 = 8.
size_t ble_name_score(std::string_view lower_name, std::string_view vendor,
                      std::string_view product) {
    const std::string lower_vendor = unicode_lower(vendor);
    const std::string lower_product = unicode_lower(product);

    std::string_view rest = lower_name;
    if (rest.starts_with(lower_vendor)) {
        rest.remove_prefix(lower_vendor.size());
        while (!rest.empty()) {
            const gunichar c =
                g_utf8_get_char_validated(rest.data(), static_cast<gssize>(rest.size()));
            // A return of -1 or -2 marks invalid or incomplete UTF-8, which also ends the skip.
            if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) ||
                !g_unichar_isspace(c)) {
                break;
            }
            // With a null buffer, g_unichar_to_utf8 only returns the character's length in bytes.
            rest.remove_prefix(static_cast<size_t>(g_unichar_to_utf8(c, nullptr)));
        }
    }
    if (rest.starts_with(lower_product) || lower_name.starts_with(lower_product)) {
        // The score is the byte length of the product as given, plus 1, so a longer product wins
        // and any match beats 0. An empty product always matches and scores 1.
        return product.size() + 1;
    }
    return 0;
}

std::vector<SupportedModel> Engine::supported_models() const {
    std::vector<SupportedModel> rows;
    walk_descriptors(context(), [&rows](DescriptorPtr& descriptor) {
        rows.push_back(library_row(descriptor_vendor(descriptor.get()),
                                   descriptor_product(descriptor.get()),
                                   dc_descriptor_get_transports(descriptor.get())));
        // Returning true keeps the walk going over every descriptor.
        return true;
    });
    std::vector<SupportedModel> built_in = built_in_rows();
    rows.insert(rows.end(), std::make_move_iterator(built_in.begin()),
                std::make_move_iterator(built_in.end()));
    sort_and_dedupe(rows);
    return rows;
}

std::vector<std::pair<std::string, std::string>> Engine::models_for_transport(
    std::string_view transport) const {
    unsigned int bit = 0;
    // Unknown transport text leaves `bit` at 0, which answers an empty list. The USB name here is
    // "usbhid", unlike the "usb" used in rows.
    if (transport == "ble") bit = DC_TRANSPORT_BLE;
    if (transport == "serial") bit = DC_TRANSPORT_SERIAL;
    if (transport == "usbhid") bit = DC_TRANSPORT_USBHID;
    std::vector<std::pair<std::string, std::string>> models;
    if (bit == 0) return models;
    walk_descriptors(context(), [&](DescriptorPtr& descriptor) {
        if (dc_descriptor_get_transports(descriptor.get()) & bit) {
            models.emplace_back(descriptor_vendor(descriptor.get()),
                                descriptor_product(descriptor.get()));
        }
        return true;
    });
    return models;
}

DescriptorPtr Engine::find_descriptor_by_name(std::string_view vendor,
                                              std::string_view product) const {
    DescriptorPtr found;
    walk_descriptors(context(), [&](DescriptorPtr& descriptor) {
        if (descriptor_vendor(descriptor.get()) != vendor ||
            descriptor_product(descriptor.get()) != product) {
            return true;
        }
        found = std::move(descriptor);
        // Returning false stops at the first exact match, whose descriptor has just been moved
        // out.
        return false;
    });
    return found;
}

std::optional<FoundDescriptor> Engine::find_usbhid_descriptor(uint16_t vendor_id,
                                                              uint16_t product_id) const {
    const dc_usbhid_desc_t wanted{vendor_id, product_id};
    const auto accepts = [&wanted](const dc_descriptor_t* descriptor) {
        // A descriptor must list USB HID and be accepted by dc_descriptor_filter for these IDs.
        return (dc_descriptor_get_transports(descriptor) & DC_TRANSPORT_USBHID) &&
               dc_descriptor_filter(descriptor, DC_TRANSPORT_USBHID, &wanted) != 0;
    };
    const auto first_match = [this, &accepts](std::optional<std::string_view> product) {
        std::optional<FoundDescriptor> found;
        walk_descriptors(context(), [&](DescriptorPtr& descriptor) {
            if (!accepts(descriptor.get())) return true;
            std::string product_text = descriptor_product(descriptor.get());
            if (product && product_text != *product) return true;
            found = FoundDescriptor{descriptor_vendor(descriptor.get()), std::move(product_text),
                                    std::move(descriptor)};
            return false;
        });
        return found;
    };

    // Only the first table entry with these IDs is tried, because of the break. If no accepting
    // descriptor carries its product, the search falls back to the first accepting descriptor of
    // any product.
    for (const SuuntoHidModel& model : SUUNTO_HID_MODELS) {
        if (model.vendor_id != vendor_id || model.product_id != product_id) continue;
        if (std::optional<FoundDescriptor> found = first_match(model.product)) return found;
        break;
    }
    return first_match(std::nullopt);
}

std::optional<FoundDescriptor> Engine::find_ble_descriptor(std::string_view name) const {
    // A name containing NUL cannot go to the C-string filter whole, so no descriptor is answered.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string name_text(name);
    const std::string lower_name = unicode_lower(name);

    std::optional<FoundDescriptor> best;
    size_t best_score = 0;
    walk_descriptors(context(), [&](DescriptorPtr& descriptor) {
        if (!(dc_descriptor_get_transports(descriptor.get()) & DC_TRANSPORT_BLE) ||
            dc_descriptor_filter(descriptor.get(), DC_TRANSPORT_BLE, name_text.c_str()) == 0) {
            return true;
        }
        std::string vendor = descriptor_vendor(descriptor.get());
        std::string product = descriptor_product(descriptor.get());
        const size_t score = ble_name_score(lower_name, vendor, product);
        // The first accepted descriptor is kept even when it scores 0. A later one replaces it
        // only with a strictly higher score, so ties keep the earlier one.
        if (!best || score > best_score) {
            best = FoundDescriptor{std::move(vendor), std::move(product), std::move(descriptor)};
            best_score = score;
        }
        return true;
    });
    return best;
}

}  // namespace qvl::engine

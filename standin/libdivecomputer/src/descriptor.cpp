// The descriptor table (built-in simulated models or a fixture file), its
// iterator and the device filter.
#include <libdivecomputer/descriptor.h>
#include <libdivecomputer/usbhid.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>

#include "internal.h"

namespace qvl_standin::internal {

namespace {

// The largest number dc_family_t holds (its enumerators span 23 bits).
constexpr unsigned long kMaxFamily = 0x7FFFFF;

// This is the table used when no fixture file is named: four models of one simulated family, one
// per transport plus one on all three. Each row carries only the filter lists its transports use.
// Field order is vendor, product, type, model, transports, usbhid ids, ble names, serial names.
std::vector<dc_descriptor_t> builtin_table() {
    const auto simulated = DC_FAMILY_QVL_SIMULATED;
    return {
        {"Simulated", "Serial One", simulated, 1, DC_TRANSPORT_SERIAL, {}, {}, {}},
        {"Simulated", "HID Two", simulated, 2, DC_TRANSPORT_USBHID, {{0x1209, 0x5151}}, {}, {}},
        {"Simulated", "BLE Three", simulated, 3, DC_TRANSPORT_BLE, {}, {"QvlSim"}, {}},
        {"Simulated",
         "Multi Four",
         simulated,
         4,
         DC_TRANSPORT_SERIAL | DC_TRANSPORT_USBHID | DC_TRANSPORT_BLE,
         {{0x1209, 0x5152}},
         {"QvlMulti"},
         {}},
    };
}

// getline yields nothing for a trailing empty field, and nothing at all for empty text, so both
// cases append an empty part. For example, "a||b|" gives "a", "", "b", "", and "" gives one empty
// part. The part count therefore always equals the separators plus one, which parse_row relies on.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    if (text.empty()) parts.emplace_back();
    return parts;
}

// errno is cleared first because strtoul sets it only on overflow. Base 0 accepts decimal and 0x
// hex. strtoul also takes a leading minus and wraps the value, hence the explicit '-' test. *end
// must be the terminator, so trailing text such as "12x" fails.
bool parse_number(const std::string& text, unsigned long max, unsigned long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || text[0] == '-' || parsed > max) return false;
    *value = parsed;
    return true;
}

// Empty items are dropped, so "A,,B," yields A and B. An empty field yields an empty list, which
// the filter treats as accepting every name.
std::vector<std::string> name_list(const std::string& field) {
    std::vector<std::string> names;
    if (field.empty()) return names;
    for (auto& name : split(field, ',')) {
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

// Each side is read as hex by prefixing 0x, so "1209:5151" becomes vid 0x1209 and pid 0x5151. A
// pair without a colon, with an empty side (leaving "0x" plus nothing), or with a value above
// 0xFFFF fails the field. The caller then discards the whole row.
bool parse_ids(const std::string& field, std::vector<dc_usbhid_desc_t>* ids) {
    for (const auto& pair : name_list(field)) {
        const auto colon = pair.find(':');
        unsigned long vid = 0, pid = 0;
        if (colon == std::string::npos ||
            !parse_number("0x" + pair.substr(0, colon), 0xFFFF, &vid) ||
            !parse_number("0x" + pair.substr(colon + 1), 0xFFFF, &pid)) {
            return false;
        }
        ids->push_back({static_cast<unsigned short>(vid), static_cast<unsigned short>(pid)});
    }
    return true;
}

// A row needs the five fixed fields and may add up to three filter lists; any other field count
// fails. Capping type at kMaxFamily keeps the cast to dc_family_t inside the enumerators' span. An
// absent optional field leaves that list empty, which means accept all.
bool parse_row(const std::string& line, dc_descriptor_t* row) {
    const auto fields = split(line, '|');
    if (fields.size() < 5 || fields.size() > 8) return false;
    unsigned long type = 0, model = 0, transports = 0;
    if (!parse_number(fields[2], kMaxFamily, &type) ||
        !parse_number(fields[3], 0xFFFFFFFF, &model) ||
        !parse_number(fields[4], 0xFFFFFFFF, &transports)) {
        return false;
    }
    row->vendor = fields[0];
    row->product = fields[1];
    row->type = static_cast<dc_family_t>(type);
    row->model = static_cast<unsigned int>(model);
    row->transports = static_cast<unsigned int>(transports);
    if (fields.size() > 5 && !parse_ids(fields[5], &row->usbhid_ids)) return false;
    if (fields.size() > 6) row->ble_names = name_list(fields[6]);
    if (fields.size() > 7) row->serial_names = name_list(fields[7]);
    return true;
}

class DescriptorSource : public IteratorSource {
public:
    // The source owns its table copy, so the iterator keeps working after load_descriptors' caller
    // is gone.
    explicit DescriptorSource(std::vector<dc_descriptor_t> table) : table_(std::move(table)) {}

    // Each call returns a heap copy of the next row, counted in descriptors and released by the
    // caller with dc_descriptor_free. The index advances only after the allocation succeeds, so a
    // NOMEMORY answer leaves the same row for the next call.
    dc_status_t next(void* item) override {
        if (index_ >= table_.size()) return DC_STATUS_DONE;
        auto* copy = new (std::nothrow) dc_descriptor_t(table_[index_]);
        if (copy == nullptr) return DC_STATUS_NOMEMORY;
        ++index_;
        ++live().descriptors;
        *static_cast<dc_descriptor_t**>(item) = copy;
        return DC_STATUS_SUCCESS;
    }

private:
    std::vector<dc_descriptor_t> table_;
    std::size_t index_ = 0;
};

// An empty list accepts any name. Otherwise the match is a case-sensitive prefix test, so
// "QvlSim-01" matches "QvlSim" but "qvlsim" does not.
bool starts_with_any(const std::vector<std::string>& prefixes, const char* name) {
    if (prefixes.empty()) return true;
    const std::string text(name);
    for (const auto& prefix : prefixes) {
        if (text.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace

// The environment variable is read on every call, so each new iterator sees the current file. An
// unset or empty variable selects the built-in table. Rows collect in a local vector, so *table is
// untouched on any error.
dc_status_t load_descriptors(dc_context_t* context, std::vector<dc_descriptor_t>* table) {
    const char* path = std::getenv(kDescriptorTableVariable);
    if (path == nullptr || *path == '\0') {
        *table = builtin_table();
        return DC_STATUS_SUCCESS;
    }
    std::ifstream in(path);
    if (!in) {
        QVL_DC_ERROR(context, "cannot read descriptor table %s", path);
        return DC_STATUS_IO;
    }
    std::vector<dc_descriptor_t> rows;
    std::string line;
    // Every physical line is counted, including skipped ones, so the logged row number matches the
    // file's line number.
    unsigned int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // One trailing carriage return is removed, so CRLF files parse the same as LF files.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        dc_descriptor_t row;
        if (!parse_row(line, &row)) {
            QVL_DC_ERROR(context, "descriptor table %s: malformed row %u", path, number);
            return DC_STATUS_IO;
        }
        rows.push_back(std::move(row));
    }
    *table = std::move(rows);
    return DC_STATUS_SUCCESS;
}

}  // namespace qvl_standin::internal

using namespace qvl_standin::internal;

extern "C" {

dc_status_t dc_descriptor_iterator_new(dc_iterator_t** iterator, dc_context_t* context) {
    if (iterator == nullptr) return DC_STATUS_INVALIDARGS;
    std::vector<dc_descriptor_t> table;
    if (dc_status_t status = load_descriptors(context, &table); status != DC_STATUS_SUCCESS) {
        return status;
    }
    // The table is loaded here, once per iterator, so later edits to the file or variable do not
    // change an iterator already made.
    return make_iterator(iterator, std::make_unique<DescriptorSource>(std::move(table)));
}

void dc_descriptor_free(dc_descriptor_t* descriptor) {
    // This lowers the descriptors counter that DescriptorSource::next raised; null is ignored and
    // leaves the count alone.
    if (descriptor == nullptr) return;
    delete descriptor;
    --live().descriptors;
}

const char* dc_descriptor_get_vendor(const dc_descriptor_t* descriptor) {
    return descriptor ? descriptor->vendor.c_str() : nullptr;
}

const char* dc_descriptor_get_product(const dc_descriptor_t* descriptor) {
    return descriptor ? descriptor->product.c_str() : nullptr;
}

dc_family_t dc_descriptor_get_type(const dc_descriptor_t* descriptor) {
    return descriptor ? descriptor->type : DC_FAMILY_NULL;
}

unsigned int dc_descriptor_get_model(const dc_descriptor_t* descriptor) {
    return descriptor ? descriptor->model : 0;
}

unsigned int dc_descriptor_get_transports(const dc_descriptor_t* descriptor) {
    return descriptor ? descriptor->transports : 0u;
}

int dc_descriptor_filter(const dc_descriptor_t* descriptor, dc_transport_t transport,
                         const void* userdata) {
    // 1 accepts and 0 rejects. Missing arguments, and transports without a list here, accept
    // rather than reject.
    if (descriptor == nullptr || userdata == nullptr) return 1;
    switch (transport) {
        case DC_TRANSPORT_USBHID: {
            // For USB HID, userdata is a dc_usbhid_desc_t, and both vid and pid must equal one
            // listed pair. For example, the built-in HID Two row accepts 1209:5151 but rejects
            // 1209:5152.
            if (descriptor->usbhid_ids.empty()) return 1;
            const auto* wanted = static_cast<const dc_usbhid_desc_t*>(userdata);
            for (const auto& id : descriptor->usbhid_ids) {
                if (id.vid == wanted->vid && id.pid == wanted->pid) return 1;
            }
            return 0;
        }
        case DC_TRANSPORT_BLE:
            // For BLE and serial, userdata is the advertised name or port name as a C string.
            return starts_with_any(descriptor->ble_names, static_cast<const char*>(userdata));
        case DC_TRANSPORT_SERIAL:
            return starts_with_any(descriptor->serial_names, static_cast<const char*>(userdata));
        default:
            return 1;
    }
}

}  // extern "C"

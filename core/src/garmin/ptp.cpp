/*
 * Builds and parses the little-endian PTP byte layouts: integer reads at an offset, command
 * containers, arrays of 32-bit values and the part of an ObjectInfo dataset the watch client uses.
 * read_u16 and read_u32 check no bounds, so each caller checks sizes first.
 */
#include "garmin/ptp.h"

#include <algorithm>

namespace qvl::garmin {
namespace {

// The filename's length byte sits at offset 52, with its UTF-16 units right after it.
constexpr size_t kNameCountOffset = 52;

void append_u32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Only 16-bit values with surrogates already replaced arrive here, so three bytes are enough:
// U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

uint16_t read_u16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

uint32_t read_u32(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

std::vector<uint8_t> command_container(uint16_t code, uint32_t transaction_id,
                                       std::span<const uint32_t> parameters) {
    std::vector<uint8_t> out;
    out.reserve(kContainerHeaderSize + 4 * parameters.size());
    // The length counts header and parameters, so three parameters give 12 + 12 = 24.
    append_u32(out, static_cast<uint32_t>(kContainerHeaderSize + 4 * parameters.size()));
    out.push_back(static_cast<uint8_t>(kContainerCommand));
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(code));
    out.push_back(static_cast<uint8_t>(code >> 8));
    append_u32(out, transaction_id);
    for (uint32_t parameter : parameters) append_u32(out, parameter);
    return out;
}

std::vector<uint32_t> decode_u32_array(std::span<const uint8_t> bytes) {
    if (bytes.size() < 4) return {};
    // The count is trusted only as far as the bytes reach: a count of 10 in 20 bytes yields 4
    // items.
    const size_t count = std::min<size_t>(read_u32(bytes, 0), (bytes.size() - 4) / 4);
    std::vector<uint32_t> items;
    items.reserve(count);
    for (size_t i = 0; i < count; ++i) items.push_back(read_u32(bytes, 4 + 4 * i));
    return items;
}

std::optional<ObjectInfo> decode_object_info(std::span<const uint8_t> bytes) {
    if (bytes.size() <= kNameCountOffset) return std::nullopt;
    ObjectInfo info;
    info.is_folder = read_u16(bytes, 4) == kFormatAssociation;
    info.size = read_u32(bytes, 8);
    const size_t count = bytes[kNameCountOffset];
    const size_t available = (bytes.size() - kNameCountOffset - 1) / 2;
    // The count includes the terminating null, so 5 gives 4 units, and a count of 0 gives an empty
    // name.
    const size_t units = std::min(count > 0 ? count - 1 : 0, available);
    for (size_t i = 0; i < units; ++i) {
        const char16_t unit = read_u16(bytes, kNameCountOffset + 1 + 2 * i);
        append_utf8(info.name, (unit >= 0xD800 && unit <= 0xDFFF) ? U'?' : char32_t{unit});
    }
    return info;
}

}  // namespace qvl::garmin

// Builds FIT files byte by byte for tests: a 14-byte header, the messages as
// given, and two CRC bytes (zero; readers here do not check it).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace qvl::testing {

// One field of a definition message, written as number, size in bytes and base type, in that
// order.
struct FitField {
    uint8_t number = 0;
    uint8_t size = 0;
    uint8_t base_type = 0;
};

// FIT base types used by the tests.
inline constexpr uint8_t kEnum = 0x00, kSint8 = 0x01, kUint8 = 0x02, kString = 0x07, kUint16 = 0x84,
                         kSint32 = 0x85, kUint32 = 0x86, kFloat32 = 0x88, kFloat64 = 0x89,
                         kUint64 = 0x8F;

class FitBuilder {
public:
    // A definition message; `developer_sizes` lists the sizes of developer fields.
    FitBuilder& define(uint8_t local, uint16_t global, std::initializer_list<FitField> fields,
                       bool big_endian = false, std::vector<uint8_t> developer_sizes = {}) {
        const bool developer = !developer_sizes.empty();
        // Record header: 0x40 marks a definition, 0x20 adds developer fields, and the low four
        // bits hold the local type. Local 2 with developer fields gives 0x62.
        body_.push_back(static_cast<uint8_t>(0x40 | (developer ? 0x20 : 0) | (local & 0x0F)));
        // A reserved byte, then the architecture byte: 1 for big-endian, 0 for little-endian.
        body_.push_back(0);
        body_.push_back(big_endian ? 1 : 0);
        // The global number follows the declared byte order: 20 gives 0x00 0x14 big-endian and
        // 0x14 0x00 little-endian.
        if (big_endian) {
            body_.push_back(static_cast<uint8_t>(global >> 8));
            body_.push_back(static_cast<uint8_t>(global));
        } else {
            body_.push_back(static_cast<uint8_t>(global));
            body_.push_back(static_cast<uint8_t>(global >> 8));
        }
        // The count is one byte, so a definition holds at most 255 fields.
        body_.push_back(static_cast<uint8_t>(fields.size()));
        for (const FitField& f : fields) {
            body_.insert(body_.end(), {f.number, f.size, f.base_type});
        }
        if (developer) {
            body_.push_back(static_cast<uint8_t>(developer_sizes.size()));
            uint8_t number = 0;
            // Developer fields are numbered 0, 1, and so on, each with developer data index 0.
            for (uint8_t size : developer_sizes) body_.insert(body_.end(), {number++, size, 0});
        }
        return *this;
    }

    // A data message with a normal header, fields already encoded.
    FitBuilder& data(uint8_t local, const std::vector<uint8_t>& payload) {
        body_.push_back(local & 0x0F);
        return raw(payload);
    }

    // A data message with a compressed timestamp header.
    FitBuilder& compressed(uint8_t local, uint8_t time_offset,
                           const std::vector<uint8_t>& payload) {
        // Bit 7 marks a compressed header, bits 5–6 hold the local type (0–3 only) and the low
        // five bits the time offset. Local 1 with offset 31 gives 0xBF.
        body_.push_back(static_cast<uint8_t>(0x80 | ((local & 3) << 5) | (time_offset & 0x1F)));
        return raw(payload);
    }

    // Appends bytes with no framing, for headers or payloads that a test builds by hand.
    FitBuilder& raw(const std::vector<uint8_t>& bytes) {
        body_.insert(body_.end(), bytes.begin(), bytes.end());
        return *this;
    }

    std::vector<uint8_t> bytes() const {
        // Header size 14, then the protocol and profile bytes, the 4-byte little-endian data size,
        // ".FIT" and two zero header CRC bytes. The data size counts only the body.
        std::vector<uint8_t> out = {14, 0x20, 0x00, 0x08};
        append_le(out, body_.size(), 4);
        out.insert(out.end(), {'.', 'F', 'I', 'T', 0, 0});
        out.insert(out.end(), body_.begin(), body_.end());
        out.insert(out.end(), {0, 0});
        return out;
    }

    static void append_le(std::vector<uint8_t>& out, uint64_t value, size_t size) {
        // Byte i is value >> 8i, so 0x1234 with size 2 gives 0x34, 0x12; higher bytes beyond size
        // are dropped.
        for (size_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }

private:
    std::vector<uint8_t> body_;
};

// Little-endian field encoders.
inline std::vector<uint8_t> le(uint64_t value, size_t size) {
    std::vector<uint8_t> out;
    FitBuilder::append_le(out, value, size);
    return out;
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline std::vector<uint8_t> text_field(const std::string& text, size_t size) {
    // Pads the text with zeros up to size, or cuts a longer text down to size.
    std::vector<uint8_t> out(text.begin(), text.end());
    out.resize(size, 0);
    return out;
}

}  // namespace qvl::testing

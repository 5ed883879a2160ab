// Framing of the simulated protocol and the simulated dive format.
#include "qvl_standin/wire.h"

#include <libdivecomputer/datetime.h>

#include <algorithm>
#include <bit>
#include <climits>

namespace qvl_standin::wire {

// CRC-16 with polynomial 0x1021 and initial value 0xFFFF, fed most significant bit first, with no
// final XOR (the CCITT-FALSE variant). An empty span yields 0xFFFF.
std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : bytes) {
        crc ^= static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

std::vector<std::uint8_t> encode_frame(std::uint8_t command,
                                       std::span<const std::uint8_t> payload) {
    // Frame layout: start byte, command, payload length as a little-endian u16, payload, then the
    // CRC as a little-endian u16. For example, a 3-byte payload makes a 9-byte frame. The length
    // is cast to 16 bits, so payloads must stay below 65536 bytes.
    std::vector<std::uint8_t> frame{kFrameStart, command};
    put_u16(frame, static_cast<std::uint16_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    // The CRC covers every byte after the start byte, including the command and length, so a
    // corrupted length is caught.
    put_u16(frame, crc16(std::span(frame).subspan(1)));
    return frame;
}

std::optional<FrameHeader> parse_header(std::span<const std::uint8_t, kHeaderSize> bytes) {
    // Only the start byte is checked here; command and length are taken as read, and the CRC is
    // checked separately.
    if (bytes[0] != kFrameStart) return std::nullopt;
    return FrameHeader{bytes[1], get_u16(&bytes[2])};
}

bool check_crc(std::span<const std::uint8_t> frame) {
    // A span too short to hold a header and trailer is never a valid frame.
    if (frame.size() < kHeaderSize + kTrailerSize) return false;
    // Same coverage as encode_frame: from the command byte up to, but not including, the trailer
    // bytes.
    const auto covered = frame.subspan(1, frame.size() - 1 - kTrailerSize);
    return crc16(covered) == get_u16(&frame[frame.size() - kTrailerSize]);
}

void FrameAssembler::push(std::span<const std::uint8_t> bytes) {
    // Bytes only accumulate here; nothing is parsed until next() is called.
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

// Returns at most one frame per call, so callers loop until nullopt. Bytes that cannot yet form a
// whole frame stay pending for the next push.
std::optional<Frame> FrameAssembler::next() {
    for (;;) {
        auto start = std::find(pending_.begin(), pending_.end(), kFrameStart);
        // Everything before the first start byte is dropped; with no start byte at all, the whole
        // buffer goes.
        pending_.erase(pending_.begin(), start);
        if (pending_.size() < kHeaderSize) return std::nullopt;
        const auto header = parse_header(std::span(pending_).first<kHeaderSize>());
        const std::size_t total = kHeaderSize + header->length + kTrailerSize;
        // A length that runs past the buffered bytes makes the assembler wait. For example, a
        // length of 100 needs 106 bytes pending.
        if (pending_.size() < total) return std::nullopt;
        const std::span frame(pending_.data(), total);
        if (!check_crc(frame)) {
            // Not a frame after all: resynchronise on the next start byte.
            pending_.erase(pending_.begin());
            continue;
        }
        Frame out{header->command,
                  std::vector<std::uint8_t>(frame.begin() + kHeaderSize,
                                            frame.end() - static_cast<long>(kTrailerSize))};
        // Only the frame's own bytes are consumed; anything after it stays for the next call.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(total));
        return out;
    }
}

// Little-endian, low byte first: 0x1234 becomes 34 12.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_f64(std::vector<std::uint8_t>& out, double value) {
    // Stores the double's bit pattern low byte first, so get_f64 restores the value exactly.
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (int shift = 0; shift < 64; shift += 8)
        out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

std::uint16_t get_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

double get_f64(const std::uint8_t* p) {
    std::uint64_t bits = 0;
    // Rebuilds the bits from the last byte down, matching put_f64's low-byte-first order.
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
    return std::bit_cast<double>(bits);
}

}  // namespace qvl_standin::wire

namespace qvl_standin::dive {

using namespace qvl_standin::wire;

std::vector<std::uint8_t> encode(const Header& header, const std::vector<Record>& records) {
    // Dive layout: 'Q', 'D' and the version byte, year as u16, one byte each for month through
    // second, a zone flag, zone as u32, dive time as u32 and max depth as f64, then tagged
    // records.
    std::vector<std::uint8_t> out{'Q', 'D', kVersion};
    put_u16(out, static_cast<std::uint16_t>(header.year));
    // Each field is cut to one byte, so values above 255 do not survive.
    for (int field : {header.month, header.day, header.hour, header.minute, header.second}) {
        out.push_back(static_cast<std::uint8_t>(field));
    }
    // An unzoned header is written as flag 0 with zone 0.
    const bool zoned = header.timezone != DC_TIMEZONE_NONE;
    out.push_back(zoned ? 1 : 0);
    put_u32(out, static_cast<std::uint32_t>(zoned ? header.timezone : 0));
    put_u32(out, header.divetime);
    put_f64(out, header.maxdepth);
    for (const Record& record : records) {
        out.push_back(record.tag);
        switch (record.tag) {
            case kTime:
            case kHeartbeat:
                put_u32(out, record.number);
                break;
            case kDepth:
            case kTemperature:
                put_f64(out, record.real);
                break;
            case kPressure:
                out.push_back(static_cast<std::uint8_t>(record.number));
                put_f64(out, record.real);
                break;
            case kBearing:
                // Bearing is stored in 16 bits, so only the low 16 bits of number survive.
                put_u16(out, static_cast<std::uint16_t>(record.number));
                break;
        }
    }
    return out;
}

dc_status_t decode_header(std::span<const std::uint8_t> bytes, Header* header) {
    // Reads the fixed offsets written by encode: year at byte 3, date and time at 5 to 9, the flag
    // at 10, the zone at 11, dive time at 15 and max depth at 19.
    if (bytes.size() < kHeaderSize || bytes[0] != 'Q' || bytes[1] != 'D' || bytes[2] != kVersion) {
        return DC_STATUS_DATAFORMAT;
    }
    const std::uint8_t flags = bytes[10];
    // Any flag bit other than bit 0 makes the data invalid, as does INT_MIN as the zone of a zoned
    // header.
    if ((flags & ~1u) != 0) return DC_STATUS_DATAFORMAT;
    const auto zone = static_cast<std::int32_t>(get_u32(&bytes[11]));
    if ((flags & 1u) && zone == INT_MIN) return DC_STATUS_DATAFORMAT;
    header->year = get_u16(&bytes[3]);
    header->month = bytes[5];
    header->day = bytes[6];
    header->hour = bytes[7];
    header->minute = bytes[8];
    header->second = bytes[9];
    header->timezone = (flags & 1u) ? zone : DC_TIMEZONE_NONE;
    header->divetime = get_u32(&bytes[15]);
    header->maxdepth = get_f64(&bytes[19]);
    return DC_STATUS_SUCCESS;
}

namespace {

// Number of value bytes after each tag; 0 marks an unknown tag.
std::size_t value_size(std::uint8_t tag) {
    switch (tag) {
        case kTime:
        case kHeartbeat:
            return 4;
        case kDepth:
        case kTemperature:
            return 8;
        case kPressure:
            return 9;
        case kBearing:
            return 2;
        default:
            return 0;
    }
}

}  // namespace

dc_status_t for_each_record(std::span<const std::uint8_t> bytes,
                            const std::function<void(const Record&)>& visit) {
    Header header;
    if (dc_status_t status = decode_header(bytes, &header); status != DC_STATUS_SUCCESS) {
        return status;
    }
    std::size_t at = kHeaderSize;
    while (at < bytes.size()) {
        const std::uint8_t tag = bytes[at];
        const std::size_t size = value_size(tag);
        // Since at is below the size, the subtraction cannot wrap, and the test checks that the
        // whole value fits. For example, a depth tag with only 5 bytes after it fails. An unknown
        // tag also fails, after the earlier records have been visited.
        if (size == 0 || bytes.size() - at - 1 < size) return DC_STATUS_DATAFORMAT;
        const std::uint8_t* value = &bytes[at + 1];
        // Starts from zero in both value fields, so each tag fills only the field it uses.
        Record record{static_cast<Tag>(tag), 0, 0.0};
        switch (tag) {
            case kTime:
            case kHeartbeat:
                record.number = get_u32(value);
                break;
            case kDepth:
            case kTemperature:
                record.real = get_f64(value);
                break;
            case kPressure:
                record.number = value[0];
                record.real = get_f64(value + 1);
                break;
            case kBearing:
                record.number = get_u16(value);
                break;
        }
        visit(record);
        at += 1 + size;
    }
    return DC_STATUS_SUCCESS;
}

}  // namespace qvl_standin::dive

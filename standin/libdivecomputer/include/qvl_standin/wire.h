// The simulated dive computers' framed protocol and dive format, shared by the
// stand-in's driver and parser and by the test simulator. Not part of the
// libdivecomputer API: the core never includes this header.
//
// Frame (both directions), little-endian:
//   0xA5 | command (1) | payload length (2) | payload | CRC-16/CCITT (2)
// The CRC (polynomial 0x1021, initial 0xFFFF) covers command, length and
// payload. A reply carries the request's command with bit 7 set.
//
// Requests and replies:
//   HELLO  ()                                  -> model (4), firmware (4), serial (4)
//   LIST   ()                                  -> count (2), then per dive, oldest first:
//                                                 size (4), fingerprint length (1), fingerprint
//   READ   (index (2), offset (4), length (2)) -> up to length bytes of dive index
//
// Dive bytes, little-endian:
//   "QD" | version 1 (1) | year (2) | month, day, hour, minute, second (1 each)
//   | flags (1; bit 0: a time zone is set) | time zone, seconds east (4, signed)
//   | dive time, seconds (4) | maximum depth, metres (8, IEEE 754 double)
//   | records until the end: tag (1) and value
// Record values: TIME ms (4), DEPTH m (8, double), TEMPERATURE degrees C (8, double),
// HEARTBEAT (4), PRESSURE tank (1) and bar (8, double), BEARING degrees (2).
#pragma once

#include <libdivecomputer/common.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace qvl_standin::wire {

inline constexpr std::uint8_t kFrameStart = 0xA5;
inline constexpr std::uint8_t kReplyBit = 0x80;
inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kTrailerSize = 2;
inline constexpr std::size_t kReadChunk = 256;

enum Command : std::uint8_t { kHello = 0x01, kList = 0x02, kRead = 0x03 };

std::uint16_t crc16(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> encode_frame(std::uint8_t command, std::span<const std::uint8_t> payload);

struct FrameHeader {
    std::uint8_t command = 0;
    std::uint16_t length = 0;
};

// Nullopt when the bytes do not start a frame.
std::optional<FrameHeader> parse_header(std::span<const std::uint8_t, kHeaderSize> bytes);

// True when the CRC at the end of a whole frame (header, payload, trailer) matches.
bool check_crc(std::span<const std::uint8_t> frame);

struct Frame {
    std::uint8_t command = 0;
    std::vector<std::uint8_t> payload;
};

// Collects a byte stream into frames: skips bytes before a start byte and
// drops frames whose CRC does not match.
class FrameAssembler {
public:
    void push(std::span<const std::uint8_t> bytes);
    std::optional<Frame> next();

private:
    std::vector<std::uint8_t> pending_;
};

// Little-endian helpers.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value);
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value);
void put_f64(std::vector<std::uint8_t>& out, double value);
std::uint16_t get_u16(const std::uint8_t* p);
std::uint32_t get_u32(const std::uint8_t* p);
double get_f64(const std::uint8_t* p);

}  // namespace qvl_standin::wire

namespace qvl_standin::dive {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 27;

enum Tag : std::uint8_t {
    kTime = 1,
    kDepth = 2,
    kTemperature = 3,
    kHeartbeat = 4,
    kPressure = 5,
    kBearing = 6,
};

struct Header {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int timezone = 0;  // DC_TIMEZONE_NONE when the dive has none
    unsigned int divetime = 0;
    double maxdepth = 0.0;
};

struct Record {
    Tag tag = kTime;
    unsigned int number = 0;  // TIME, HEARTBEAT, BEARING; the tank of PRESSURE
    double real = 0.0;        // DEPTH, TEMPERATURE, the bar of PRESSURE
};

std::vector<std::uint8_t> encode(const Header& header, const std::vector<Record>& records);

// DC_STATUS_DATAFORMAT when the bytes are not a dive of this format.
dc_status_t decode_header(std::span<const std::uint8_t> bytes, Header* header);

// Calls visit for each record in order; DC_STATUS_DATAFORMAT at the first
// unknown tag or truncated value (records before it are still visited).
dc_status_t for_each_record(std::span<const std::uint8_t> bytes,
                            const std::function<void(const Record&)>& visit);

}  // namespace qvl_standin::dive

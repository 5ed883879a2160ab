/*
 * Builds the byte images that the OSTC 3 double sends and runs its command loop. encode turns each
 * Dive into a 256-byte header followed by the profile from profile_of. The constructor encodes
 * every dive once and numbers them from 1 by slot. received drops input unless the cable's output
 * speed is 115200, and otherwise passes the bytes one at a time to command. command is a small
 * state machine: init enters download mode, the dive command makes the next byte a slot index, and
 * exit leaves download mode. The compact logbook is copied out of the encoded headers, so its
 * fields match the dive replies.
 */
#include "hw_ostc3/ostc3_double.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace qvl::realdc::ostc3 {
namespace {

constexpr std::uint8_t kReady = 0x4D;
constexpr std::uint8_t kInit = 0xBB;
constexpr std::uint8_t kHardware2 = 0x60;
constexpr std::uint8_t kIdentity = 0x69;
constexpr std::uint8_t kCompactLogbook = 0x6D;
constexpr std::uint8_t kDive = 0x66;
constexpr std::uint8_t kExit = 0xFF;

constexpr std::size_t kHeaderSize = 256;
constexpr std::size_t kSlots = 256;
constexpr std::size_t kCompactSize = 16;
constexpr std::uint8_t kFormat = 0x24;
constexpr std::uint8_t kModel = 0x0A;  // OSTC 3
constexpr std::uint8_t kFirmware[2] = {3, 10};
constexpr std::uint8_t kTemperatureType = 0;

// Little-endian, low byte first; the caller must have sized out so that at + 1 exists (at + 2 for
// put24).
void put16(Bytes& out, std::size_t at, unsigned int value) {
    out[at] = static_cast<std::uint8_t>(value);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put24(Bytes& out, std::size_t at, unsigned int value) {
    put16(out, at, value);
    out[at + 2] = static_cast<std::uint8_t>(value >> 16);
}

// Rounds to the nearest tenth of a degree, so 12.4 becomes 124.
unsigned int tenths(double celsius) {
    return static_cast<unsigned int>(std::lround(celsius * 10.0));
}

// The profile after the header: its length, the sample rate, one sample
// descriptor (temperature, 2 bytes, every kTemperatureEvery samples), the
// samples and the end marker FD FD. The length field counts 3 bytes more
// than the profile holds.
Bytes profile_of(const Dive& dive) {
    // The three leading zeros hold the place of the 24-bit length that put24 writes over once the
    // size is known.
    Bytes out = {0, 0, 0, dive.sample_rate_s, 1, kTemperatureType, 2, kTemperatureEvery};
    for (std::size_t i = 0; i < dive.samples.size(); ++i) {
        const Sample& s = dive.samples[i];
        // Temperature goes on samples 2, 5, 8 and so on (the third, sixth and so on), so 2700
        // samples carry 900 temperatures.
        const bool with_temperature = (i + 1) % kTemperatureEvery == 0;
        out.push_back(static_cast<std::uint8_t>(s.depth_cm));
        out.push_back(static_cast<std::uint8_t>(s.depth_cm >> 8));
        // After the two depth bytes comes a byte that gives how many extra bytes follow: 2 for the
        // temperature, otherwise 0.
        out.push_back(with_temperature ? 2 : 0);
        if (with_temperature) {
            const unsigned int t = tenths(s.temperature_c);
            out.push_back(static_cast<std::uint8_t>(t));
            out.push_back(static_cast<std::uint8_t>(t >> 8));
        }
    }
    // A damaged end writes two zero bytes where the end marker would go.
    const std::uint8_t end = dive.damaged_end ? 0x00 : 0xFD;
    out.push_back(end);
    out.push_back(end);
    // An empty dive has 8 lead bytes and 2 end bytes, so its length field reads 13.
    put24(out, 0, static_cast<unsigned int>(out.size() + 3));
    return out;
}

}  // namespace

// 2700 samples at 2 s give 5400 s.
unsigned int duration_s(const Dive& dive) {
    return static_cast<unsigned int>(dive.samples.size()) * dive.sample_rate_s;
}

std::uint16_t max_depth_cm(const Dive& dive) {
    std::uint16_t deepest = 0;
    for (const Sample& s : dive.samples) deepest = std::max(deepest, s.depth_cm);
    return deepest;
}

// The year is stored minus 2000, so 2024 becomes 24; encode copies these five bytes to header
// offsets 12 to 16.
Bytes fingerprint_of(const Dive& dive) {
    return {static_cast<std::uint8_t>(dive.year - 2000), static_cast<std::uint8_t>(dive.month),
            static_cast<std::uint8_t>(dive.day), static_cast<std::uint8_t>(dive.hour),
            static_cast<std::uint8_t>(dive.minute)};
}

Bytes encode(const Dive& dive, std::uint16_t number) {
    const Bytes profile = profile_of(dive);
    Bytes header(kHeaderSize, 0);
    header[0] = header[1] = 0xFA;
    // Each number gets its own 0x1000-byte window from 0x200000, so dive 1 begins at 0x201000 and
    // ends that address plus the profile size.
    put24(header, 2, 0x200000 + number * 0x1000u);  // profile begin and end in flash
    put24(header, 5, 0x200000 + number * 0x1000u + static_cast<unsigned int>(profile.size()));
    header[8] = kFormat;
    // Bytes 9 to 11 hold the same value as the profile's own length field; the compact logbook
    // copies them.
    put24(header, 9, static_cast<unsigned int>(profile.size() + 3));
    const Bytes date = fingerprint_of(dive);
    std::copy(date.begin(), date.end(), header.begin() + 12);
    put16(header, 17, max_depth_cm(dive));
    // Minutes go in byte 19 and seconds in byte 21, so 5400 s is stored as 90 and 0.
    header[19] = static_cast<std::uint8_t>(duration_s(dive) / 60);
    header[21] = static_cast<std::uint8_t>(duration_s(dive) % 60);
    // The start value of 100.0 is replaced by any colder sample; a dive with no samples stores
    // 1000 tenths.
    double coldest = 100.0;
    for (const Sample& s : dive.samples) coldest = std::min(coldest, s.temperature_c);
    put16(header, 22, tenths(coldest));
    put16(header, 24, 1013);  // surface pressure, mbar
    header[28] = 21;          // gas 1: air, the first gas
    header[31] = 1;
    header[48] = kFirmware[0];
    header[49] = kFirmware[1];
    // The full duration in seconds is stored again at bytes 75 and 76.
    put16(header, 75, duration_s(dive));
    header[79] = 1;  // ZH-L16 with gradient factors
    // The dive number is stored at bytes 80 and 81; the compact logbook copies it.
    put16(header, 80, number);
    header[82] = 0;  // open circuit
    // FA FA at the start and FB FB at the end bracket the header.
    header[254] = header[255] = 0xFB;

    header.insert(header.end(), profile.begin(), profile.end());
    return header;
}

Ostc3Double::Ostc3Double(std::uint16_t serial, std::vector<Dive> oldest_first) : serial_(serial) {
    for (std::size_t i = 0; i < oldest_first.size(); ++i) {
        // Slot i holds dive number i + 1, and dives_ stays ordered by slot.
        dives_.push_back(encode(oldest_first[i], static_cast<std::uint16_t>(i + 1)));
    }
}

void Ostc3Double::received(std::span<const std::uint8_t> bytes, SerialCable& cable) {
    // At another speed than 115200 baud the device hears nothing it knows.
    const termios line = cable.settings();
    // The settings are read on every call, so a change of speed takes effect from the next chunk
    // of bytes.
    if (cfgetospeed(&line) != B115200) return;
    for (const std::uint8_t byte : bytes) command(byte, cable);
}

void Ostc3Double::command(std::uint8_t byte, SerialCable& cable) {
    // The 66 echo already went out when the command came. A slot beyond the stored dives gets only
    // the ready byte, and every slot reply ends with 4D.
    if (awaiting_slot_) {
        awaiting_slot_ = false;
        if (byte < dives_.size()) {
            cable.send(dives_[byte]);
            ++dives_sent_;
        }
        cable.send(Bytes{kReady});
        return;
    }
    // awaiting_slot_ is checked first, so a slot byte is never read as a command.
    if (!downloading_) {
        // Outside download mode only the init command is heard.
        if (byte == kInit) {
            downloading_ = true;
            cable.send(Bytes{kInit, kReady});
        }
        return;
    }
    // Every known command starts its reply with the echo of its own byte.
    Bytes reply = {byte};
    switch (byte) {
        case kInit:
            break;
        case kHardware2:
            // Five data bytes, with the model in the second and fifth.
            reply.insert(reply.end(), {0x00, kModel, 0x00, 0x00, kModel});
            break;
        // 2 serial bytes, 2 firmware bytes and 60 bytes of text make the 64 bytes of the identity
        // reply.
        case kIdentity: {
            reply.push_back(static_cast<std::uint8_t>(serial_));
            reply.push_back(static_cast<std::uint8_t>(serial_ >> 8));
            reply.insert(reply.end(), std::begin(kFirmware), std::end(kFirmware));
            Bytes text(60, ' ');
            constexpr std::string_view kText = "Quorvale test double";
            std::copy(kText.begin(), kText.end(), text.begin());
            reply.insert(reply.end(), text.begin(), text.end());
            break;
        }
        case kCompactLogbook: {
            // 256 entries of 16 bytes give 4096 bytes. Unused slots stay FF. Each used entry gets
            // 3 length bytes, the 10 bytes of date, depth and duration, 2 number bytes and the
            // format byte.
            Bytes logbook(kSlots * kCompactSize, 0xFF);
            for (std::size_t slot = 0; slot < dives_.size(); ++slot) {
                const Bytes& dive = dives_[slot];
                std::uint8_t* entry = logbook.data() + slot * kCompactSize;
                std::copy(dive.begin() + 9, dive.begin() + 12, entry);        // profile length
                std::copy(dive.begin() + 12, dive.begin() + 22, entry + 3);   // summary
                std::copy(dive.begin() + 80, dive.begin() + 82, entry + 13);  // dive number
                entry[15] = dive[8];                                          // format
            }
            reply.insert(reply.end(), logbook.begin(), logbook.end());
            break;
        }
        case kDive:
            // Only the echo goes out now; the header, profile and ready byte follow once the slot
            // byte arrives.
            awaiting_slot_ = true;
            cable.send(reply);
            return;
        case kExit:
            // Exit sends the echo without a ready byte and counts one more exit.
            downloading_ = false;
            ++exits_;
            cable.send(reply);
            return;
        default:
            // An unknown command gets the ready byte alone, with no echo.
            cable.send(Bytes{kReady});
            return;
    }
    // Init, hardware, identity and logbook replies reach this point and close with the ready byte.
    reply.push_back(kReady);
    cable.send(reply);
}

}  // namespace qvl::realdc::ostc3

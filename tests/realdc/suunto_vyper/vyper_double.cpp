/*
 * Emulates the dive computer's end of the serial link for tests. encode lays a Dive out as the
 * device stores it, and the constructor builds an 8 KiB memory image holding the identity plus a
 * list of encoded dives, newest first. received gathers host bytes into whole commands and checks
 * their XOR; answer then checks the cable lines and either copies out a slice of memory or hands
 * dive commands to send_dive. A first-dive command rewinds cursor_ to the newest dive, and each
 * dive command afterwards moves it one dive older.
 */
#include "suunto_vyper/vyper_double.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace qvl::realdc::vyper {
namespace {

// 0x2000 is 8192 bytes; a memory read that runs past this size gets no reply.
constexpr std::size_t kMemorySize = 0x2000;
constexpr std::size_t kIdentityAt = 0x24;  // model, firmware, serial in 4 two-digit bytes
// Caps both the byte count a memory read may ask for and the payload of each dive packet.
constexpr std::size_t kPacket = 32;
constexpr std::uint8_t kReadMemory = 0x05;
constexpr std::uint8_t kFirstDive = 0x08;
constexpr std::uint8_t kNextDive = 0x09;
constexpr std::uint8_t kEndOfProfile = 0x80;

// A frame that ends with its own checksum XORs to zero. For example, 05 00 24 04 gives 0x25, and
// 05 00 24 04 25 gives 0; received relies on this to accept a command.
std::uint8_t xor_of(const Bytes& bytes) {
    std::uint8_t x = 0;
    for (const std::uint8_t b : bytes) x ^= b;
    return x;
}

void append_checksum(Bytes& bytes) {
    bytes.push_back(xor_of(bytes));
}

// The length of the command that starts with `first`, or 0 for no command.
std::size_t command_length(std::uint8_t first) {
    // The lengths include the trailing checksum byte: "05 hi lo n x" is five bytes, and "08/09 a5
    // x" is three.
    switch (first) {
        case kReadMemory:
            return 5;
        case kFirstDive:
        case kNextDive:
            return 3;
        default:
            return 0;
    }
}

// The interface listens at 2400 baud, 8 data bits, odd parity, 1 stop bit.
// A pseudo-terminal clears PARENB whatever the host asks, but keeps PARODD.
bool line_matches(const termios& tty) {
    return cfgetospeed(&tty) == B2400 && (tty.c_cflag & CSIZE) == CS8 && (tty.c_cflag & PARODD) &&
           !(tty.c_cflag & CSTOPB);
}

}  // namespace

// The layout is 9 header bytes, 5 date bytes, one byte per sample, then 5 trailer bytes, so n
// samples make 19 + n bytes. A 33-sample dive is 52 bytes.
Bytes encode(const Dive& dive) {
    Bytes out = {0x00,
                 0x00,
                 0x00,
                 dive.interval_s,
                 0x00 /* air, conservatism 0 */,
                 100 /* start pressure / 2 bar */,
                 21 /* oxygen % */,
                 0x00,
                 static_cast<std::uint8_t>(dive.surface_temperature_c)};
    // The stored date bytes are the same ones fingerprint_of returns, so a fingerprint from one
    // read matches what the device holds.
    const Bytes date = fingerprint_of(dive);
    out.insert(out.end(), date.begin(), date.end());
    // Each depth is stored as its step from the previous sample, starting from 0. Depths 10, 25,
    // 40 are stored as 10, 15, 15.
    int previous = 0;
    for (const int depth : dive.depths_ft) {
        const int delta = depth - previous;
        // Bytes 0x79..0x87 are events; a depth step must stay clear of them.
        if (delta < -120 || delta > 120) throw std::invalid_argument("depth step over 120 ft");
        // A negative step is stored in two's complement, so -15 becomes 0xF1.
        out.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(delta)));
        previous = depth;
    }
    // Because steps are limited to ±120, no step byte can equal 0x80 (-128), so the end marker
    // cannot be read as a depth.
    out.insert(out.end(), {kEndOfProfile, static_cast<std::uint8_t>(dive.minimum_temperature_c),
                           0x00, 60 /* end pressure / 2 bar */, 0x00});
    return out;
}

// The year keeps two digits, so 2024 becomes 24.
Bytes fingerprint_of(const Dive& dive) {
    return {static_cast<std::uint8_t>(dive.year % 100), static_cast<std::uint8_t>(dive.month),
            static_cast<std::uint8_t>(dive.day), static_cast<std::uint8_t>(dive.hour),
            static_cast<std::uint8_t>(dive.minute)};
}

VyperDouble::VyperDouble(Identity identity, std::vector<Dive> oldest_first)
    : memory_(kMemorySize, 0) {
    memory_[kIdentityAt] = identity.model;
    memory_[kIdentityAt + 1] = identity.firmware;
    // The serial is written from the last digit pair backwards, so 12345678 becomes the bytes 12,
    // 34, 56, 78 in address order.
    for (int i = 3; i >= 0; --i) {
        memory_[kIdentityAt + 2 + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(identity.serial % 100);
        identity.serial /= 100;
    }
    // The order is reversed so that dives_[0] is the newest dive, which is the one a first-dive
    // command sends.
    for (auto dive = oldest_first.rbegin(); dive != oldest_first.rend(); ++dive) {
        dives_.push_back(encode(*dive));
    }
}

// A command may arrive split over several calls or joined with others; pending_ keeps the
// incomplete tail between calls.
void VyperDouble::received(std::span<const std::uint8_t> bytes, SerialCable& cable) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    while (!pending_.empty()) {
        const std::size_t length = command_length(pending_.front());
        // A byte that starts no command is dropped on its own, so parsing picks up again at the
        // next known opcode.
        if (length == 0) {
            pending_.erase(pending_.begin());
            continue;
        }
        if (pending_.size() < length) return;
        const Bytes command(pending_.begin(), pending_.begin() + static_cast<long>(length));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(length));
        // A command with a bad checksum is consumed but not answered, so the host waits without a
        // reply.
        if (xor_of(command) == 0) answer(command, cable);
    }
}

void VyperDouble::answer(const Bytes& command, SerialCable& cable) {
    // Unpowered or at the wrong speed the device hears nothing; it answers
    // once the host has dropped RTS to listen.
    if ((cable.host_lines() & TIOCM_DTR) == 0 || !line_matches(cable.settings())) return;
    // The device waits up to two seconds for the host to drop RTS. If RTS stays high, it sends
    // nothing.
    if (!cable.wait_lines(TIOCM_RTS, 0, std::chrono::seconds(2))) return;

    if (command[0] == kReadMemory) {
        // The address is big-endian. "05 00 24 06 x" reads 6 bytes from 0x24, and the reply echoes
        // "05 00 24 06" before the data and its checksum.
        const std::size_t address = (std::size_t{command[1]} << 8) | command[2];
        const std::size_t count = command[3];
        if (count > kPacket || address + count > memory_.size()) return;
        Bytes reply(command.begin(), command.begin() + 4);
        reply.insert(reply.end(), memory_.begin() + static_cast<long>(address),
                     memory_.begin() + static_cast<long>(address + count));
        append_checksum(reply);
        cable.send(reply);
        return;
    }
    // A dive command whose second byte is anything other than 0xA5 is ignored.
    if (command[1] != 0xA5) return;
    if (command[0] == kFirstDive) cursor_ = 0;
    send_dive(command[0], cable);
}

void VyperDouble::send_dive(std::uint8_t command, SerialCable& cable) {
    // After the oldest dive the reply is the empty end packet, for example 09 00 09.
    if (cursor_ >= dives_.size()) {
        Bytes end = {command, 0x00};
        append_checksum(end);
        cable.send(end);
        return;
    }
    const Bytes& dive = dives_[cursor_++];
    // The dive goes out last byte first, so the reversed copy is simply cut into packets in order.
    const Bytes backwards(dive.rbegin(), dive.rend());
    for (std::size_t at = 0; at < backwards.size(); at += kPacket) {
        // The last packet can be shorter: 52 bytes go out as 32 and then 20.
        const std::size_t n = std::min(kPacket, backwards.size() - at);
        Bytes packet = {command, static_cast<std::uint8_t>(n)};
        packet.insert(packet.end(), backwards.begin() + static_cast<long>(at),
                      backwards.begin() + static_cast<long>(at + n));
        append_checksum(packet);
        // A failed send stops the dive. The cursor has already moved past it, but it is not
        // counted as sent.
        if (!cable.send(packet)) return;
    }
    ++dives_sent_;
}

}  // namespace qvl::realdc::vyper

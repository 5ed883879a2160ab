// A Heinrichs Weikamp OSTC 3 family dive computer (OSTC 2, 3, Plus, Sport,
// cR; hwOS) on its USB serial port, as libdivecomputer's hw_ostc3 driver
// expects it.
//
// 115200 baud 8N1. The host sends a one-byte command; the device echoes it,
// exchanges the command's data and ends with the ready byte 4D. A command it
// does not know gets the ready byte in place of the echo.
//   BB init         -> BB 4D             (enters download mode)
//   60 hardware     -> 60 <5 bytes> 4D
//   69 identity     -> 69 <64 bytes> 4D  (serial, firmware, custom text)
//   6D logbook      -> 6D <256 compact headers of 16 bytes> 4D
//   66 n  dive      -> 66 <256-byte header, profile> 4D
//   FF exit         -> FF                (leaves download mode)
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "support/serial_cable.h"

namespace qvl::realdc::ostc3 {

using Bytes = std::vector<std::uint8_t>;

struct Sample {
    std::uint16_t depth_cm = 0;
    double temperature_c = 0.0;  // stored every kTemperatureEvery samples
};

// Temperature rides on every third sample (the profile's divisor).
inline constexpr unsigned int kTemperatureEvery = 3;

// One logged dive (profile format 0x24: the date is the start, local time).
struct Dive {
    int year = 2024, month = 1, day = 1, hour = 0, minute = 0;
    std::uint8_t sample_rate_s = 10;
    std::vector<Sample> samples{};
    bool damaged_end = false;  // the profile's end marker is lost
};

// The 256-byte header and the profile, as the device sends them.
Bytes encode(const Dive& dive, std::uint16_t number);
// The five date bytes libdivecomputer delivers as the dive's fingerprint.
Bytes fingerprint_of(const Dive& dive);
// The dive's length in minutes and seconds, as the header stores it.
unsigned int duration_s(const Dive& dive);
std::uint16_t max_depth_cm(const Dive& dive);

class Ostc3Double : public CableProtocol {
public:
    Ostc3Double(std::uint16_t serial, std::vector<Dive> oldest_first);

    void received(std::span<const std::uint8_t> bytes, SerialCable& cable) override;

    unsigned int dives_sent() const { return dives_sent_; }
    // True while the host has the device in download mode.
    bool downloading() const { return downloading_; }
    unsigned int exits() const { return exits_; }

private:
    void command(std::uint8_t byte, SerialCable& cable);

    std::uint16_t serial_;
    std::vector<Bytes> dives_;  // by logbook slot, oldest first
    bool awaiting_slot_ = false;
    std::atomic<bool> downloading_{false};
    std::atomic<unsigned int> dives_sent_{0};
    std::atomic<unsigned int> exits_{0};
};

}  // namespace qvl::realdc::ostc3

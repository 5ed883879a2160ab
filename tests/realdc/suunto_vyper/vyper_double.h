// A Suunto Vyper family dive computer (Vyper, Cobra, Vytec, Stinger,
// Mosquito, Zoop) behind its serial interface, as libdivecomputer's
// suunto_vyper driver expects it.
//
// The host writes a command while it holds RTS high and reads the reply once
// it drops RTS; the interface is powered by DTR and runs at 2400 baud 8O1.
// Every command and reply ends with the XOR of its bytes.
//   read memory   05 hi lo n x  ->  05 hi lo n <n bytes> x   (n <= 32)
//   first dive    08 a5 x       ->  packets of the newest dive
//   next dive     09 a5 x       ->  packets of the next older dive
// A dive goes out last byte first in packets "cmd n <n bytes> x" of at most
// 32 bytes; a packet with n = 0 says there is no older dive.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "support/serial_cable.h"

namespace qvl::realdc::vyper {

using Bytes = std::vector<std::uint8_t>;

// One logged dive. The device keeps local time without a zone, depths in
// feet and one depth sample per interval.
struct Dive {
    int year = 2024, month = 1, day = 1, hour = 0, minute = 0;
    std::uint8_t interval_s = 20;
    std::int8_t surface_temperature_c = 20;
    std::int8_t minimum_temperature_c = 18;
    std::vector<int> depths_ft;  // depth at the end of each interval
};

// The dive as the device stores it (and the host reassembles it).
Bytes encode(const Dive& dive);
// Its date bytes, which libdivecomputer delivers as the dive's fingerprint.
Bytes fingerprint_of(const Dive& dive);

struct Identity {
    std::uint8_t model = 0x0C;  // Cobra
    std::uint8_t firmware = 0x17;
    std::uint32_t serial = 12345678;  // eight decimal digits
};

class VyperDouble : public CableProtocol {
public:
    VyperDouble(Identity identity, std::vector<Dive> oldest_first);

    void received(std::span<const std::uint8_t> bytes, SerialCable& cable) override;

    // Dives sent so far (the empty end packet not counted).
    unsigned int dives_sent() const { return dives_sent_; }

private:
    void answer(const Bytes& command, SerialCable& cable);
    void send_dive(std::uint8_t command, SerialCable& cable);

    Bytes memory_;
    std::vector<Bytes> dives_;  // newest first
    Bytes pending_;
    std::size_t cursor_ = 0;
    std::atomic<unsigned int> dives_sent_{0};
};

}  // namespace qvl::realdc::vyper

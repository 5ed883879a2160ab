// A Shearwater Petrel-family dive computer as its Bluetooth LE link sees it:
// requests arrive as writes of SLIP-framed bytes behind a two-byte frame
// header, replies leave as notifications framed the same way. It answers the
// identity reads, the log upload (manifest pages and compressed dive logs) and
// the shutdown command, holding dives in the Predator-like log format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace qvl::realdc::shearwater {

using Bytes = std::vector<uint8_t>;

// One profile point; the computer logs one every 10 seconds.
struct Sample {
    uint16_t depth_dm = 0;  // decimetres
    int8_t temperature_c = 0;
};

struct Dive {
    uint32_t start = 0;  // seconds since 1970 on the computer's clock (local time)
    std::vector<Sample> samples;

    uint16_t max_depth_m() const;  // whole metres, as the closing record keeps it
    uint32_t duration_min() const;
};

struct Identity {
    uint32_t serial = 0x2A4F11C3;
    uint8_t model = 5;        // Perdix
    uint8_t firmware = 0x92;  // BCD in the log, "V92" when read
};

// The dive as the computer stores it: opening record, samples, closing record and final record.
Bytes dive_log(const Dive& dive, const Identity& identity);

class PetrelDouble {
public:
    explicit PetrelDouble(Identity identity = {}, size_t notification_size = 20);

    // Dives are listed newest first; `add` makes a dive the newest.
    void add(const Dive& dive);

    // Takes one characteristic write; gives the notifications of any reply it completes.
    std::vector<Bytes> receive(const Bytes& written);

    int dive_uploads() const;        // dive logs requested
    bool shutdown_received() const;  // the close command came
    int framing_errors() const;      // writes that broke the frame header or SLIP

private:
    struct Upload {
        Bytes payload;  // what the block requests hand out
        uint8_t next_block = 1;
        size_t offset = 0;
    };

    std::optional<Bytes> answer(const Bytes& request);
    std::optional<Bytes> read_identifier(uint16_t id) const;
    Bytes begin_upload(const Bytes& request);
    Bytes next_block(uint8_t block);
    Bytes manifest() const;
    std::vector<Bytes> frame(const Bytes& reply) const;

    mutable std::mutex lock_;
    Identity identity_;
    size_t notification_size_;
    std::vector<Bytes> logs_;           // in memory order
    std::vector<size_t> newest_first_;  // indexes into logs_
    std::vector<uint32_t> addresses_;   // of each log, relative to the log area
    Bytes incoming_;                    // decoded bytes of the request being received
    bool escaped_ = false;
    uint8_t expected_frame_ = 0;
    std::optional<Upload> upload_;
    int dive_uploads_ = 0;
    bool shutdown_ = false;
    int framing_errors_ = 0;
};

}  // namespace qvl::realdc::shearwater

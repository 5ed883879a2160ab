/*
 * Walks the messages in a FIT file's opening bytes to guess whether the file records a dive.
 * Definition messages fill 16 local slots, each with a global number, a field list and a data
 * size. Data messages look up their slot to learn how many bytes to skip. The first sport message
 * with a one-byte sport field decides outright. Otherwise the scan stops at the end of the bytes,
 * on a truncated or undefined message, or after 20,000 messages, and a depth field seen in a
 * record definition turns "unknown" into "dive".
 */
#include "garmin/fit_head.h"

#include <array>
#include <utility>
#include <vector>

namespace qvl::garmin {
namespace {

constexpr size_t kMinHead = 14;
constexpr size_t kMinHeaderSize = 12;
constexpr size_t kMaxMessages = 20'000;
constexpr uint16_t kMesgSport = 12;
constexpr uint16_t kMesgRecord = 20;
constexpr uint8_t kFieldSport = 0;
constexpr uint8_t kFieldDepth = 92;
constexpr uint8_t kSportDiving = 53;

// What a definition message recorded for one local message number. A data message whose slot is
// not defined ends the scan.
struct Slot {
    bool defined = false;
    std::vector<std::pair<uint8_t, uint8_t>> fields;  // field number, size
    size_t data_size = 0;
    uint16_t global_number = 0;
};

}  // namespace

uint8_t fit_head_is_dive(std::span<const uint8_t> head) {
    const size_t size = head.size();
    if (size < kMinHead) return kHeadUnknown;
    if (head[8] != '.' || head[9] != 'F' || head[10] != 'I' || head[11] != 'T') {
        return kHeadNotDive;
    }
    if (head[0] < kMinHeaderSize) return kHeadUnknown;

    std::array<Slot, 16> slots{};
    bool has_depth = false;
    auto stop = [&]() -> uint8_t { return has_depth ? kHeadDive : kHeadUnknown; };

    // head[0] is the header length, so a 14-byte header puts the first message header at byte 14.
    size_t pos = head[0];
    for (size_t messages = 0; messages < kMaxMessages && pos < size; ++messages) {
        const uint8_t header = head[pos];
        const bool compressed = header & 0x80;
        // With bit 0x80 set, the header is compressed and bits 5–6 hold the local number.
        // Otherwise the low four bits hold it, so the index always falls within the 16 slots.
        const uint8_t local = compressed ? (header >> 5) & 3 : header & 0x0F;

        // Bit 0x40 on a normal header marks a definition, which replaces the slot for its local
        // number.
        if (!compressed && (header & 0x40)) {
            if (size - pos < 6) return stop();
            Slot slot;
            slot.defined = true;
            const bool little_endian = head[pos + 2] == 0;
            slot.global_number = little_endian
                                     ? static_cast<uint16_t>(head[pos + 3] | head[pos + 4] << 8)
                                     : static_cast<uint16_t>(head[pos + 3] << 8 | head[pos + 4]);
            const size_t field_count = head[pos + 5];
            size_t p = pos + 6;
            // Each field definition takes three bytes; only the number and the size are read.
            if (size - p < 3 * field_count) return stop();
            for (size_t i = 0; i < field_count; ++i, p += 3) {
                const uint8_t number = head[p];
                const uint8_t field_size = head[p + 1];
                if (slot.global_number == kMesgRecord && number == kFieldDepth) has_depth = true;
                slot.fields.emplace_back(number, field_size);
                slot.data_size += field_size;
            }
            if (header & 0x20) {
                if (p >= size) return stop();
                const size_t developer_count = head[p++];
                if (size - p < 3 * developer_count) return stop();
                for (size_t i = 0; i < developer_count; ++i, p += 3) slot.data_size += head[p + 1];
            }
            slots[local] = std::move(slot);
            pos = p;
            continue;
        }

        const Slot& slot = slots[local];
        if (!slot.defined) return stop();
        const size_t start = pos + 1;
        if (slot.data_size > size - start) return stop();
        if (slot.global_number == kMesgSport) {
            size_t offset = start;
            for (const auto& [number, field_size] : slot.fields) {
                if (number == kFieldSport && field_size == 1) {
                    return head[offset] == kSportDiving ? kHeadDive : kHeadNotDive;
                }
                offset += field_size;
            }
        }
        // Skips the data: fields of sizes 4, 1 and 2 move pos from 100 to 108.
        pos = start + slot.data_size;
    }
    return stop();
}

}  // namespace qvl::garmin

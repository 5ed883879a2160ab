// A FIT file walked message by message. Only the messages and fields that dives
// are made of are decoded; everything else is stepped over. The walk never
// reads outside the bytes it is given and stops quietly at the first thing
// that does not make sense.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qvl::fit {

// 1989-12-31 00:00:00 UTC, the zero of FIT timestamps, in seconds since 1970.
inline constexpr int64_t kFitEpoch = 631065600;
// Reading stops once more record messages than this have been read.
inline constexpr size_t kMaxRecords = 1'000'000;

inline constexpr uint16_t kMesgRecord = 20;
inline constexpr uint16_t kMesgActivity = 34;
inline constexpr uint16_t kMesgSport = 12;
inline constexpr uint16_t kMesgSession = 18;

// One field of a definition message.
struct FieldDef {
    uint8_t size = 0;
    uint8_t number = 0;
    uint8_t base_type = 0;
};

// The layout of one local message type.
struct Definition {
    std::vector<FieldDef> fields;
    size_t developer_data_size = 0;
    uint16_t global_number = 0;
    bool little_endian = true;
};

// A field that is absent, holds a text or holds the FIT invalid value of its
// base type is none.
struct RecordFields {
    std::optional<double> timestamp;    // field 253
    std::optional<double> depth;        // field 92, millimetres
    std::optional<double> temperature;  // field 13, °C
    std::optional<double> heart_rate;   // field 3, beats per minute
};

struct ActivityFields {
    std::optional<double> timestamp;        // field 253
    std::optional<double> local_timestamp;  // field 5
};

// Sport (12) and session (18) messages: texts only; a number in either field is none.
struct NameFields {
    std::optional<std::string> name;                // field 3
    std::optional<std::string> sport_profile_name;  // field 110
};

// Receives the messages the walk keeps, in file order.
class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void on_record(const RecordFields& record) = 0;
    virtual void on_activity(const ActivityFields& activity) = 0;
    virtual void on_names(const NameFields& names) = 0;
};

// Walks the messages of a FIT file, front to back. A compressed-timestamp
// record gets its time rebuilt from the last full timestamp before it.
void read_messages(std::span<const uint8_t> bytes, MessageSink& sink);

}  // namespace qvl::fit

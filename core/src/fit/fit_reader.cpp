/*
 * Walks a FIT file's bytes and passes the few messages dives need to a MessageSink. Walk::run
 * starts at the header length given by byte 0 and stops two bytes before the end, telling
 * definition messages, normal data messages and compressed-timestamp data messages apart by their
 * header byte. A definition is turned by plan into a LocalType that records where each wanted
 * field sits, and it is stored by local type in one of 16 slots. Later data messages of that type
 * are decoded by read_fields, which fills a MessageFields and calls the sink for record, activity,
 * sport and session messages. The last full timestamp is kept so that compressed ones can be
 * rebuilt.
 */
#include "fit/fit_reader.h"

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string_view>

#include "common/utf8.h"

namespace qvl::fit {
namespace {

// Field 253 is treated as the timestamp in any message, whatever its global number.
constexpr uint8_t kFieldTimestamp = 253;

// Where a decoded field goes; fields without a slot are stepped over.
enum class Slot : uint8_t {
    timestamp,
    depth,
    temperature,
    heart_rate,
    local_timestamp,
    name,
    sport_profile_name,
};

// Where one wanted field sits in a data message and how to decode it; built by plan.
struct PlannedField {
    size_t offset = 0;  // from the message's first data byte
    uint8_t size = 0;
    uint8_t base_type = 0;
    Slot slot = Slot::timestamp;
};

// defined stays false until a definition names this local type. run skips one byte for a
// compressed header that names such a type and stops for a normal data header that does.
struct LocalType {
    bool defined = false;
    Definition definition;
    size_t field_bytes = 0;  // the sum of the field sizes
    std::vector<PlannedField> planned;
};

// skipped means an unhandled size or base type, and the field leaves its slot as it was. missing
// means the type's invalid value, which clears the slot.
enum class Decoded { skipped, missing, number, text };

struct FieldValue {
    Decoded kind = Decoded::skipped;
    double number = 0.0;
};

// Only record fields 92, 13 and 3, activity field 5, and sport or session fields 3 and 110 get a
// slot, besides the timestamp.
std::optional<Slot> slot_for(uint16_t global_number, uint8_t field_number) {
    if (field_number == kFieldTimestamp) return Slot::timestamp;
    switch (global_number) {
        case kMesgRecord:
            if (field_number == 92) return Slot::depth;
            if (field_number == 13) return Slot::temperature;
            if (field_number == 3) return Slot::heart_rate;
            break;
        case kMesgActivity:
            if (field_number == 5) return Slot::local_timestamp;
            break;
        case kMesgSport:
        case kMesgSession:
            if (field_number == 3) return Slot::name;
            if (field_number == 110) return Slot::sport_profile_name;
            break;
        default:
            break;
    }
    return std::nullopt;
}

// Offsets add up over all fields, wanted or not. With fields of sizes 4, 2 and 1 and only the
// third wanted, that field's offset is 6 and field_bytes is 7.
LocalType plan(Definition definition) {
    LocalType type;
    type.defined = true;
    size_t offset = 0;
    for (const FieldDef& field : definition.fields) {
        if (auto slot = slot_for(definition.global_number, field.number)) {
            type.planned.push_back({offset, field.size, field.base_type, *slot});
        }
        offset += field.size;
    }
    type.field_bytes = offset;
    type.definition = std::move(definition);
    return type;
}

// Builds the value most significant byte first, so little-endian input is read backwards: bytes 34
// 12 give 0x1234.
uint64_t load_unsigned(const uint8_t* p, size_t size, bool little_endian) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = little_endian ? p[size - 1 - i] : p[i];
        value = (value << 8) | byte;
    }
    return value;
}

// Moves the value's top byte up to bit 63, then arithmetic-shifts it back. For size 2, 0xFFFE
// gives -2. Size must be 1 to 8.
int64_t sign_extend(uint64_t value, size_t size) {
    const unsigned shift = 64 - 8 * static_cast<unsigned>(size);
    return static_cast<int64_t>(value << shift) >> shift;
}

// A number read by its base type; FIT's invalid value for the type counts as missing.
FieldValue decode_number(const uint8_t* p, uint8_t size, uint8_t base_type, bool little_endian) {
    struct Kind {
        uint8_t size;
        bool is_signed;
        bool zero_invalid;  // the "z" types
    };
    // Each handled base type code fixes the expected size, the signedness, and whether zero is its
    // invalid value.
    Kind kind{};
    switch (base_type) {
        case 0x00:
        case 0x02:
            kind = {1, false, false};
            break;
        case 0x0A:
            kind = {1, false, true};
            break;
        case 0x01:
            kind = {1, true, false};
            break;
        case 0x83:
            kind = {2, true, false};
            break;
        case 0x84:
            kind = {2, false, false};
            break;
        case 0x8B:
            kind = {2, false, true};
            break;
        case 0x85:
            kind = {4, true, false};
            break;
        case 0x86:
            kind = {4, false, false};
            break;
        case 0x8C:
            kind = {4, false, true};
            break;
        case 0x8E:
            kind = {8, true, false};
            break;
        case 0x8F:
            kind = {8, false, false};
            break;
        case 0x90:
            kind = {8, false, true};
            break;
        case 0x88:
            // The float and double codes need their exact size. NaN is their invalid value.
            if (size != 4) return {};
            {
                const float f =
                    std::bit_cast<float>(static_cast<uint32_t>(load_unsigned(p, 4, little_endian)));
                if (std::isnan(f)) return {Decoded::missing};
                return {Decoded::number, f};
            }
        case 0x89:
            if (size != 8) return {};
            {
                const double d = std::bit_cast<double>(load_unsigned(p, 8, little_endian));
                if (std::isnan(d)) return {Decoded::missing};
                return {Decoded::number, d};
            }
        default:
            return {};
    }
    // A field whose declared size differs from its type's size is skipped rather than misread.
    if (size != kind.size) return {};
    const uint64_t raw = load_unsigned(p, size, little_endian);
    // Size 8 is handled apart because shifting a 64-bit value by 64 bits is undefined.
    const uint64_t all_ones = size == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * size)) - 1;
    if (kind.zero_invalid) {
        if (raw == 0) return {Decoded::missing};
    } else if (kind.is_signed) {
        // A signed type's invalid value is its largest positive value: 0x7F for size 1, 0x7FFF for
        // size 2. For unsigned types it is all ones, such as 0xFF.
        if (raw == all_ones >> 1) return {Decoded::missing};
    } else if (raw == all_ones) {
        return {Decoded::missing};
    }
    if (kind.is_signed) return {Decoded::number, static_cast<double>(sign_extend(raw, size))};
    return {Decoded::number, static_cast<double>(raw)};
}

std::string decode_text(const uint8_t* p, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(p), size);
    // The text ends at the first NUL, or runs the full field when there is none; bytes that are
    // not valid UTF-8 go through utf8_lossy.
    bytes = bytes.substr(0, bytes.find('\0'));
    return text::utf8_lossy(bytes);
}

// A later field for the same slot overrides an earlier one. A missing or text value clears the
// slot, which is how a text in a numeric field becomes none.
void set_number(std::optional<double>& slot, const FieldValue& value) {
    if (value.kind == Decoded::number) {
        slot = value.number;
    } else {
        slot.reset();
    }
}

// Holds the wanted fields of any message kind; read_fields passes on only the part that matches
// the global number.
struct MessageFields {
    RecordFields record;
    std::optional<double> local_timestamp;
    NameFields names;
};

// One walk over one file. types is indexed by local type, records counts record messages against
// kMaxRecords, and last_timestamp is the base for compressed timestamps.
struct Walk {
    Walk(std::span<const uint8_t> file, MessageSink& receiver) : bytes(file), sink(receiver) {}

    std::span<const uint8_t> bytes;
    MessageSink& sink;
    std::array<LocalType, 16> types{};
    size_t records = 0;
    std::optional<uint32_t> last_timestamp;

    // stop is set when developer data would run past the end. The message is still delivered, but
    // the walk ends.
    struct Step {
        size_t next = 0;
        bool stop = false;
    };

    // Reads one data message whose first data byte is at `start`; none when a
    // field runs past the end of the file (the message is dropped).
    std::optional<Step> read_fields(size_t start, const LocalType& type,
                                    std::optional<double> rebuilt_timestamp) {
        const size_t size = bytes.size();
        // start is at most size - 2 here, since run keeps pos below size - 2, so the subtraction
        // cannot wrap.
        if (type.field_bytes > size - start) return std::nullopt;

        MessageFields fields;
        // The rebuilt time goes in first, so an explicit field 253 in the message overrides it.
        fields.record.timestamp = rebuilt_timestamp;
        const bool little_endian = type.definition.little_endian;
        for (const PlannedField& field : type.planned) {
            const uint8_t* p = bytes.data() + start + field.offset;
            // Base type 0x07 is read as text, and only name slots keep it.
            const bool is_text = field.base_type == 0x07;
            FieldValue value;
            if (is_text) {
                value.kind = Decoded::text;
            } else {
                value = decode_number(p, field.size, field.base_type, little_endian);
                // An undecodable field leaves its slot untouched, including a rebuilt timestamp.
                if (value.kind == Decoded::skipped) continue;
            }
            switch (field.slot) {
                case Slot::timestamp:
                    set_number(fields.record.timestamp, value);
                    break;
                case Slot::depth:
                    set_number(fields.record.depth, value);
                    break;
                case Slot::temperature:
                    set_number(fields.record.temperature, value);
                    break;
                case Slot::heart_rate:
                    set_number(fields.record.heart_rate, value);
                    break;
                case Slot::local_timestamp:
                    set_number(fields.local_timestamp, value);
                    break;
                case Slot::name:
                case Slot::sport_profile_name: {
                    auto& target = field.slot == Slot::name ? fields.names.name
                                                            : fields.names.sport_profile_name;
                    if (is_text) {
                        target = decode_text(p, field.size);
                    } else {
                        target.reset();
                    }
                    break;
                }
            }
        }

        // Any timestamp in the unsigned 32-bit range becomes the new base, including a rebuilt
        // one, so consecutive compressed messages chain.
        const double ts = fields.record.timestamp.value_or(-1.0);
        if (ts >= 0.0 && ts <= 4294967295.0) {
            last_timestamp = static_cast<uint32_t>(ts);
        }

        Step step;
        step.next = start + type.field_bytes;
        // Developer data is stepped over unread.
        const size_t developer_bytes = type.definition.developer_data_size;
        if (developer_bytes > size - step.next) {
            step.stop = true;
        } else {
            step.next += developer_bytes;
        }

        // records is counted here so that run can stop after more than kMaxRecords.
        switch (type.definition.global_number) {
            case kMesgRecord:
                ++records;
                sink.on_record(fields.record);
                break;
            case kMesgActivity:
                sink.on_activity({fields.record.timestamp, fields.local_timestamp});
                break;
            case kMesgSport:
            case kMesgSession:
                sink.on_names(fields.names);
                break;
            default:
                break;
        }
        return step;
    }

    // The time of a compressed-timestamp message: the last full timestamp with
    // its low five bits replaced by the header's offset, rolling over forward.
    std::optional<double> rebuild_timestamp(uint8_t header) {
        if (!last_timestamp) return std::nullopt;
        // With last = 1000 (low bits 8), an offset of 5 is below 8, so it rolls over: 992 + 5 + 32
        // = 1029. An offset of 12 gives 1004.
        const uint32_t offset = header & 0x1F;
        uint64_t time = (*last_timestamp & ~uint32_t{0x1F}) + uint64_t{offset};
        if (offset < (*last_timestamp & 0x1F)) time += 0x20;
        // A time past the 32-bit range gives none, so the message has no timestamp unless it
        // carries field 253.
        if (time > std::numeric_limits<uint32_t>::max()) return std::nullopt;
        return static_cast<double>(time);
    }

    // Reads a definition message at `pos`; none when it is cut off by the end of the file.
    std::optional<size_t> read_definition(size_t pos) {
        const size_t size = bytes.size();
        // A definition needs at least six bytes: the header, one byte not read, the architecture
        // byte, two bytes of global number and the field count.
        if (size - pos < 6) return std::nullopt;
        const uint8_t header = bytes[pos];
        Definition definition;
        // An architecture byte of 0 means little-endian; any other value is read as big-endian.
        definition.little_endian = bytes[pos + 2] == 0;
        const uint16_t low = definition.little_endian ? bytes[pos + 3] : bytes[pos + 4];
        const uint16_t high = definition.little_endian ? bytes[pos + 4] : bytes[pos + 3];
        definition.global_number = static_cast<uint16_t>(low | (high << 8));
        const size_t field_count = bytes[pos + 5];
        size_t p = pos + 6;
        if (size - p < 3 * field_count) return std::nullopt;
        definition.fields.reserve(field_count);
        for (size_t i = 0; i < field_count; ++i, p += 3) {
            // Each field definition is three bytes in the order number, size and base type, while
            // FieldDef's initialiser takes size first.
            definition.fields.push_back({bytes[p + 1], bytes[p], bytes[p + 2]});
        }
        // With this header bit, developer field definitions follow. Only their sizes are summed,
        // so data messages can step over them.
        if (header & 0x20) {
            if (p >= size) return std::nullopt;
            const size_t developer_count = bytes[p++];
            if (size - p < 3 * developer_count) return std::nullopt;
            for (size_t i = 0; i < developer_count; ++i, p += 3) {
                definition.developer_data_size += bytes[p + 1];
            }
        }
        // The low four bits pick the local type, and a new definition replaces the earlier plan.
        types[header & 0x0F] = plan(std::move(definition));
        return p;
    }

    void run() {
        const size_t size = bytes.size();
        // Files of 14 bytes or fewer are ignored outright.
        if (size <= 14) return;
        const size_t end = size - 2;  // the file CRC, which is not checked
        // Byte 0 is taken as the header length, so the walk starts right after it.
        size_t pos = bytes[0];
        while (pos < end) {
            const uint8_t header = bytes[pos];
            if (header & 0x80) {
                // A compressed header holds only two bits of local type, so it reaches types 0 to
                // 3. An undefined type skips a single byte and the walk tries again.
                const LocalType& type = types[(header >> 5) & 3];
                if (!type.defined) {
                    pos += 1;
                    continue;
                }
                auto step = read_fields(pos + 1, type, rebuild_timestamp(header));
                if (!step || step->stop) return;
                pos = step->next;
            } else if (header < 0x40) {
                const LocalType& type = types[header & 0x0F];
                if (!type.defined) return;
                auto step = read_fields(pos + 1, type, std::nullopt);
                if (!step || step->stop) return;
                pos = step->next;
            } else {
                auto next = read_definition(pos);
                if (!next) return;
                pos = *next;
            }
            if (records > kMaxRecords) return;
        }
    }
};

}  // namespace

void read_messages(std::span<const uint8_t> bytes, MessageSink& sink) {
    Walk walk(bytes, sink);
    walk.run();
}

}  // namespace qvl::fit

/*
 * Turns the messages of a FIT file into dives. parse_fit gives a DiveCollector to read_messages,
 * which calls on_record, on_activity and on_names in file order. The collector opens a dive when a
 * record's depth reaches the start depth and closes it at or above the end depth, and it keeps the
 * first in-range UTC offset and the first non-blank name. finish then closes a dive still open at
 * the end of the file, derives the discipline from the name, and stamps every dive with that
 * discipline and with the file's offset or the fallback for the dive's start. finish moves the
 * dives out, so it belongs after the walk.
 */
#include "fit/fit_parser.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "fit/fit_reader.h"

namespace qvl::fit {
namespace {

// One discipline and the lower-case substrings that select it; groups with fewer aliases pad with
// empty views, which discipline_for_name skips.
struct DisciplineAliases {
    std::string_view discipline;
    std::array<std::string_view, 6> aliases;  // empty entries unused
};

// Searched in this order, group by group and alias by alias.
constexpr std::array<DisciplineAliases, 4> DISCIPLINE_ALIASES{{
    {"CNF", {"cnf", "no fins", "no-fins", "nofins", "no fin", ""}},
    {"CWT-Bi", {"cwt-bi", "cwtb", "cwt bi", "bifin", "bi-fin", "bi fin"}},
    {"CWT", {"cwt", "monofin", "mono", "", "", ""}},
    {"FIM", {"fim", "free immersion", "immersion", "", "", ""}},
}};

// Overflow can only happen in the direction of b's sign, so a positive b clamps to the maximum and
// a negative one to the minimum.
int64_t saturating_add(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

// Subtracting a negative b can only overflow upward and a positive one downward, which picks the
// clamp.
int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return difference;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// True when the (well-formed UTF-8) text holds nothing but white space.
bool is_blank(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The sequence length comes from the lead byte alone, and continuation bytes are not
        // validated.
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // A sequence cut off by the end of the text makes the text count as not blank, rather than
        // reading past the end.
        if (i + length > text.size()) return false;
        // Masks off the length marker of the lead byte, then each continuation adds six bits. For
        // bytes C2 A0: length 2, mask 0xFF >> 3 = 0x1F, 0xC2 & 0x1F = 2, then (2 << 6) | 0x20 =
        // 0xA0.
        char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (size_t k = 1; k < length; ++k) {
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if (!is_white_space(c)) return false;
        i += length;
    }
    return true;
}

// The caller must have checked that record.depth is set. The truncated depth is handed back
// through `depth` for the start and end tests. A missing timestamp counts as FIT time 0, that is,
// kFitEpoch.
DiveSample sample_of(const RecordFields& record, int64_t& depth) {
    DiveSample sample;
    sample.time = saturating_add(kFitEpoch, to_integer(record.timestamp.value_or(0.0)));
    depth = to_integer(*record.depth);
    // Keeps the low 32 bits of the truncated depth.
    sample.depth_mm = static_cast<int32_t>(static_cast<uint32_t>(depth));
    sample.temperature = record.temperature;
    if (record.heart_rate) {
        const int64_t rate = to_integer(*record.heart_rate);
        // A rate outside 1 to 249 leaves the sample without a heart rate.
        if (rate >= 1 && rate <= 249) sample.heart_rate = static_cast<int32_t>(rate);
    }
    return sample;
}

// Appends the dive made of `samples`, unless it is empty or, having surfaced,
// too short or too shallow. The offset and discipline are set once the whole
// file has been read.
void finish_dive(std::vector<DiveSample> samples, std::vector<DiveRecord>& dives, bool surfaced) {
    if (samples.empty()) return;
    const int64_t start = samples.front().time;
    // Duration is last sample time minus first, saturated, so reversed timestamps give a negative
    // value that the clamp below turns into 0.
    const int64_t duration = saturating_sub(samples.back().time, start);
    int32_t deepest = std::numeric_limits<int32_t>::min();
    for (const DiveSample& sample : samples) deepest = std::max(deepest, sample.depth_mm);
    // The duration and depth test applies only to dives closed by surfacing. A dive still open at
    // the end has instead passed the sample-count test in finish.
    if (surfaced && (duration < kMinDiveDurationS || deepest < kMinDiveDepthMm)) return;

    DiveRecord dive;
    // Dives are numbered from 1 in order of completion, so a dropped dive leaves no gap in the
    // numbers.
    dive.number = dives.size() + 1;
    dive.start_ts = start;
    dive.duration_s = static_cast<uint32_t>(
        std::clamp<int64_t>(duration, 0, std::numeric_limits<uint32_t>::max()));
    // Millimetres to metres: 12345 mm gives 12.345.
    dive.max_depth_m = deepest / 1000.0;
    dive.samples = std::move(samples);
    dive.samples.shrink_to_fit();  // a dive is kept for long; give back the growth slack
    dives.push_back(std::move(dive));
}

// Cuts dives out of the records as they are read, and remembers the first
// usable UTC offset and name.
class DiveCollector : public MessageSink {
public:
    void on_record(const RecordFields& record) override {
        // A record without a depth (absent, or FIT's invalid value) says
        // nothing about diving: it neither starts nor ends a dive, nor joins one.
        if (!record.depth) return;
        int64_t depth = 0;
        DiveSample sample = sample_of(record, depth);
        if (!diving_) {
            // Outside a dive, a sample shallower than 400 mm is discarded. The first sample at or
            // below it opens a dive and becomes its first sample.
            if (depth < kDiveStartDepthMm) return;
            samples_.push_back(std::move(sample));
            diving_ = true;
            return;
        }
        samples_.push_back(std::move(sample));
        // The surfacing sample (299 mm or less) is kept as the dive's last sample. Depths from 300
        // to 399 mm neither open nor close a dive.
        if (depth <= kDiveEndDepthMm) {
            finish_dive(std::exchange(samples_, {}), dives_, true);
            diving_ = false;
        }
    }

    void on_activity(const ActivityFields& activity) override {
        // Once an offset is set, later activities are ignored. An offset out of range leaves
        // offset_ empty, so a later activity can still set it.
        if (offset_ || !activity.timestamp || !activity.local_timestamp) return;
        // For example, a local timestamp 3600 ahead of the UTC timestamp gives an offset of +3600
        // s.
        const int64_t offset = to_integer(*activity.local_timestamp - *activity.timestamp);
        if (offset < -kMaxActivityOffsetS || offset > kMaxActivityOffsetS) return;
        offset_ = static_cast<int32_t>(offset);
    }

    void on_names(const NameFields& names) override {
        // The first message with a usable name wins. Within that message, name is preferred over
        // sport_profile_name.
        if (name_) return;
        if (names.name && !is_blank(*names.name)) {
            name_ = *names.name;
        } else if (names.sport_profile_name && !is_blank(*names.sport_profile_name)) {
            name_ = *names.sport_profile_name;
        }
    }

    FitImport finish(const FallbackOffset& fallback_utc_offset) {
        // An open dive needs at least six samples to be kept.
        if (diving_ && samples_.size() >= kMinOpenDiveSamples) {
            finish_dive(std::exchange(samples_, {}), dives_, false);
        }
        FitImport result;
        result.utc_offset_s = offset_;
        if (name_) result.discipline = discipline_for_name(*name_);
        for (DiveRecord& dive : dives_) {
            // Without a file offset, each dive asks the fallback with its own start, so dives can
            // get different offsets.
            dive.utc_offset_s = offset_ ? *offset_ : fallback_utc_offset(dive.start_ts);
            dive.discipline = result.discipline;
        }
        result.dives = std::move(dives_);
        return result;
    }

private:
    bool diving_ = false;
    std::vector<DiveSample> samples_;
    std::vector<DiveRecord> dives_;
    std::optional<int32_t> offset_;
    std::optional<std::string> name_;
};

}  // namespace

int64_t to_integer(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 as a double; every double below it converts exactly after truncation.
    constexpr double kLimit = 9223372036854775808.0;
    // Values outside the int64 range saturate, so the cast below is only reached when the value
    // fits.
    if (value >= kLimit) return std::numeric_limits<int64_t>::max();
    if (value < -kLimit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

std::optional<std::string> discipline_for_name(std::string_view name) {
    std::string lower(name);
    // Only ASCII letters are lower-cased; other bytes are compared as they are.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    // The first group with a matching substring wins. CWT-Bi is checked before CWT because "cwt"
    // is also inside "cwt-bi". For "Bi-Fin CWT", no CNF alias matches, then "bi-fin" gives
    // "CWT-Bi".
    for (const DisciplineAliases& group : DISCIPLINE_ALIASES) {
        for (std::string_view alias : group.aliases) {
            if (!alias.empty() && lower.find(alias) != std::string::npos) {
                return std::string(group.discipline);
            }
        }
    }
    return std::nullopt;
}

FitImport parse_fit(std::span<const uint8_t> bytes, const FallbackOffset& fallback_utc_offset) {
    DiveCollector collector;
    read_messages(bytes, collector);
    return collector.finish(fallback_utc_offset);
}

FitImport parse_fit(std::span<const uint8_t> bytes, int32_t fallback_utc_offset_s) {
    // Wraps the constant in a FallbackOffset that ignores the start time.
    return parse_fit(bytes, [fallback_utc_offset_s](int64_t) { return fallback_utc_offset_s; });
}

}  // namespace qvl::fit

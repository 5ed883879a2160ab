/*
 * Converts between 16-byte UUIDs and their 36-character hyphenated text, two hex digits per byte
 * in text order; uuid_literal aborts on text that does not parse.
 */
#include "ble/uuid.h"

#include <cstdlib>

namespace qvl::ble {

namespace {

constexpr size_t kTextLength = 36;

// These positions split the 32 digits into groups of 8, 4, 4, 4 and 12.
bool is_hyphen_position(size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
    if (text.size() != kTextLength) return std::nullopt;
    Uuid uuid{};
    size_t nibble = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (is_hyphen_position(i)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int value = hex_value(text[i]);
        if (value < 0) return std::nullopt;
        // Each digit shifts into byte nibble/2, first digit high: "a5" becomes 0xA5. Uuid{} starts
        // at zero, so the first shift carries nothing in.
        uuid[nibble / 2] = static_cast<uint8_t>(uuid[nibble / 2] << 4 | value);
        ++nibble;
    }
    return uuid;
}

std::string to_string(const Uuid& uuid) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(kTextLength);
    for (size_t i = 0; i < uuid.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, matching the text positions parse_uuid expects,
        // so the output always parses back.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kDigits[uuid[i] >> 4]);
        text.push_back(kDigits[uuid[i] & 0x0F]);
    }
    return text;
}

Uuid uuid_literal(std::string_view text) {
    const std::optional<Uuid> uuid = parse_uuid(text);
    // Used while building constant tables, so a bad literal stops the program at start-up.
    if (!uuid) std::abort();  // a mistyped constant
    return *uuid;
}

}  // namespace qvl::ble

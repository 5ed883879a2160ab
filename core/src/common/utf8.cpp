/*
 * Checks and repairs UTF-8. sequence_length picks the length of a sequence from its lead byte,
 * narrows the range allowed for the second byte after some lead bytes, and reports how many bytes
 * form the invalid part when a check fails. utf8_lossy copies good sequences and writes one
 * replacement per invalid part; is_valid_utf8 stops at the first bad sequence.
 */
#include "common/utf8.h"

#include <cstdint>

namespace qvl::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at s[i], or 0 when it is not
// well-formed; *consumed receives the length of the maximal invalid subpart.
size_t sequence_length(std::string_view s, size_t i, size_t* consumed) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t b0 = byte(i);
    *consumed = 1;
    if (b0 < 0x80) return 1;
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of input fails here. For example, E2 82 at the end leaves
        // consumed = 2, which gives one replacement for both bytes.
        if (i + k >= s.size()) return 0;
        const uint8_t b = byte(i + k);
        const uint8_t min = (k == 1) ? lo : 0x80;
        const uint8_t max = (k == 1) ? hi : 0xBF;
        // A bad continuation byte is not counted in `consumed`, so it starts the next step. For
        // example, E2 41 gives a replacement, then 'A'.
        if (b < min || b > max) return 0;
        *consumed = k + 1;
    }
    return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a hint: the output can grow past the input, since each one-byte invalid part becomes a
    // three-byte replacement.
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t consumed = 1;
        const size_t n = sequence_length(bytes, i, &consumed);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            // The replacement is the UTF-8 form of the character named in the header.
            out.append(kReplacement);
            i += consumed;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        size_t consumed = 1;
        const size_t n = sequence_length(bytes, i, &consumed);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace qvl::text

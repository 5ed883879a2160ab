// UTF-8 helpers shared by the modules that turn outside bytes into text.
#pragma once

#include <string>
#include <string_view>

namespace qvl::text {

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD
// (one replacement per maximal invalid subpart, as the Unicode standard advises).
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace qvl::text

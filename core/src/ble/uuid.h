// 128-bit Bluetooth UUIDs, stored in network byte order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvl::ble {

using Uuid = std::array<uint8_t, 16>;

// Reads "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hex digits of either case).
std::optional<Uuid> parse_uuid(std::string_view text);

// Writes the lower-case hyphenated form.
std::string to_string(const Uuid& uuid);

// For constant tables: a text that is known to be a valid UUID.
Uuid uuid_literal(std::string_view text);

}  // namespace qvl::ble

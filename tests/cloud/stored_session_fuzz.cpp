/*
 * Reads arbitrary bytes as a stored session. Whenever that succeeds, it writes the session back to
 * JSON, reads that text again, and traps unless the second read succeeds and compares equal to the
 * first.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const qvl::Result<qvl::auth::StoredSession> session = qvl::auth::parse_stored_session(text);
    if (session.ok()) {
        // What was read writes back and reads the same.
        const auto again = qvl::auth::parse_stored_session(qvl::auth::session_json(*session));
        if (!again.ok() || !(*again == *session)) __builtin_trap();
    }
    return 0;
}

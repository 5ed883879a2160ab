/*
 * Feeds arbitrary input of at least 19 bytes to started_at_seconds so that the fuzzer checks only
 * that parsing survives it.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "upload/logbook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.size() >= 19) (void)qvl::upload::started_at_seconds(text);
    return 0;
}

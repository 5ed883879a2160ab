// libFuzzer target: any bytes through the FIT head check.
#include <cstddef>
#include <cstdint>
#include <span>

#include "garmin/fit_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (qvl::garmin::fit_head_is_dive(std::span<const uint8_t>(data, size)) > 2) __builtin_trap();
    return 0;
}

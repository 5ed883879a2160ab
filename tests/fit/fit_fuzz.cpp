// libFuzzer target: any bytes through the FIT parser.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fit/fit_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto result = qvl::fit::parse_fit(std::span<const uint8_t>(data, size), 3600);
    for (const auto& dive : result.dives) {
        if (dive.samples.empty()) __builtin_trap();
    }
    return 0;
}

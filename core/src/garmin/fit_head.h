// A quick look at the first bytes of a FIT file: is it a dive?
#pragma once

#include <cstdint>
#include <span>

namespace qvl::garmin {

enum HeadVerdict : uint8_t {
    kHeadNotDive = 0,
    kHeadDive = 1,
    kHeadUnknown = 2,
};

// A sport message decides (sport 53 is diving); without one, a record
// definition with a depth field says "dive", anything else "cannot tell".
// Never reads past the bytes given and looks at no more than 20,000 messages.
uint8_t fit_head_is_dive(std::span<const uint8_t> head);

}  // namespace qvl::garmin

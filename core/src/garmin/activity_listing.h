// Finds the activity files on a watch that may hold dives, without
// downloading them whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "garmin/garmin_watch.h"

namespace qvl::garmin {

// Files of this size or more are not downloaded (32 MiB).
inline constexpr uint32_t kMaxActivitySize = 33'554'431;
// How much of each file the head check reads.
inline constexpr uint32_t kHeadLength = 4096;

struct ActivityEntry {
    std::string name;  // from the object information, else "activity-{handle}.fit"
    uint32_t handle = 0;
    uint32_t size = 0;  // 0 when the object information is missing

    bool operator==(const ActivityEntry&) const = default;
};

// Called with (current, maximum, phase); may run on any thread.
using ProgressSink =
    std::function<void(uint32_t current, uint32_t maximum, std::string_view phase)>;

// Opens the session, finds GARMIN/ACTIVITY on the first storage and keeps the
// files whose head may be a dive, in the order of the watch's handles. The
// session stays open and the storage id set on the watch.
Result<std::vector<ActivityEntry>> find_activities(GarminWatch& watch,
                                                   const ProgressSink& progress);

}  // namespace qvl::garmin

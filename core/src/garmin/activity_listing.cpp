/*
 * Lists the watch's activity files that may hold dives, through GarminWatch's PTP operations and
 * object lookups. find_activities opens a session, takes the first storage, and finds
 * GARMIN/ACTIVITY through find_activity_folder and find_folder. Then, for each handle in that
 * folder, it reads the file's head and asks fit_head_is_dive whether it may be a dive. A watch
 * error while opening the session, listing or finding the folder ends the listing with that error.
 * A failed head read or object lookup for one file does not.
 */
#include "garmin/activity_listing.h"

#include <optional>

#include "garmin/fit_head.h"

namespace qvl::garmin {
namespace {

constexpr uint32_t kSessionId = 1;

// `lower` must already be lower case. Only ASCII letters in `name` are folded, so "GARMIN" matches
// "garmin".
bool equals_ascii_case_insensitive(std::string_view name, std::string_view lower) {
    if (name.size() != lower.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// The first folder among `handles` named `lower` in any ASCII case.
Result<std::optional<uint32_t>> find_folder(GarminWatch& watch,
                                            const std::vector<uint32_t>& handles,
                                            std::string_view lower) {
    for (uint32_t handle : handles) {
        auto info = watch.info(handle);
        // A lookup error ends the search with that error; a lookup that finds no object only skips
        // the handle.
        if (!info) return info.error();
        const auto& object = *info;
        if (object && object->is_folder && equals_ascii_case_insensitive(object->name, lower)) {
            return std::optional<uint32_t>(handle);
        }
    }
    return std::optional<uint32_t>();
}

// GARMIN/ACTIVITY: the root and the direct content of each GARMIN folder are looked at.
Result<std::optional<uint32_t>> find_activity_folder(GarminWatch& watch) {
    auto root = watch.children(kRootParent);
    if (!root) return root.error();
    // The first GARMIN folder that holds an ACTIVITY folder wins. A GARMIN folder without one
    // moves the search on to the next root entry.
    for (uint32_t handle : *root) {
        auto info = watch.info(handle);
        if (!info) return info.error();
        const auto& object = *info;
        if (!object || !object->is_folder ||
            !equals_ascii_case_insensitive(object->name, "garmin")) {
            continue;
        }
        auto content = watch.children(handle);
        if (!content) return content.error();
        auto activity = find_folder(watch, *content, "activity");
        if (!activity) return activity.error();
        if (*activity) return activity;
    }
    return std::optional<uint32_t>();
}

// True when the file may be a dive; a head that cannot be read counts as maybe.
bool head_may_be_dive(GarminWatch& watch, uint32_t handle) {
    // Reads the first kHeadLength bytes, from offset 0.
    auto head = watch.ptp(kOpGetPartialObject, {handle, 0, kHeadLength});
    if (!head || !head->data) {
        // A failed read calls mtp_recover before the listing goes on. The file is kept, so a read
        // error cannot hide a dive.
        watch.mtp_recover();
        return true;
    }
    return fit_head_is_dive(*head->data) != kHeadNotDive;
}

}  // namespace

Result<std::vector<ActivityEntry>> find_activities(GarminWatch& watch,
                                                   const ProgressSink& progress) {
    auto session = watch.ptp(kOpOpenSession, {kSessionId});
    if (!session) return session.error();

    auto storages = watch.ptp(kOpGetStorageIds, {});
    if (!storages) return storages.error();
    const std::vector<uint32_t> ids =
        storages->data ? GarminWatch::u32_array(*storages->data) : std::vector<uint32_t>();
    if (ids.empty()) return make_error("the watch reported no storage");
    // Only the first storage is searched.
    watch.set_storage_id(ids.front());
    progress(0, 0, "finding activities");

    auto folder = find_activity_folder(watch);
    if (!folder) return folder.error();
    if (!*folder) return make_error("no activity folder on this watch — is it in MTP mode?");

    auto handles = watch.children(**folder);
    if (!handles) return handles.error();
    if (handles->empty()) return make_error("no activities saved on this watch yet");

    std::vector<ActivityEntry> entries;
    const auto count = static_cast<uint32_t>(handles->size());
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t handle = (*handles)[i];
        // Progress counts from 1 to the number of handles, including files that are then skipped.
        progress(i + 1, count, "checking activities");
        if (!head_may_be_dive(watch, handle)) continue;

        ActivityEntry entry{"activity-" + std::to_string(handle) + ".fit", handle, 0};
        auto info = watch.info(handle);
        // Without object information, or for a folder, the entry keeps the generated name and size
        // 0, and the size limit is not checked.
        if (info && *info && !(*info)->is_folder) {
            // Files over 33,554,431 bytes, that is 32 MiB or more, are left out.
            if ((*info)->size > kMaxActivitySize) continue;
            entry.name = (*info)->name;
            entry.size = (*info)->size;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace qvl::garmin

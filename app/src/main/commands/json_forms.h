// The JSON forms of the records the page receives, each with its keys in the
// order the page's contract gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "auth/session.h"
#include "commands/answer.h"
#include "engine/catalogue.h"
#include "engine/discovery.h"
#include "engine/dive_record.h"
#include "engine/download.h"

namespace qvl::commands {

// A dive as the page sees it.
struct DiveRow {
    uint64_t number = 0;
    int64_t start_ts = 0;
    int32_t utc_offset_s = 0;
    uint32_t duration_s = 0;
    double max_depth_m = 0.0;
    uint64_t samples = 0;  // how many, not the samples
    std::optional<std::string> discipline;
    bool existing = false;  // its start is already in the logbook

    static DiveRow from_record(const DiveRecord& record,
                               const std::unordered_set<int64_t>& existing_starts);
};

// The page's view of the signed-in user; never a token or the user id.
struct AuthStatus {
    bool signed_in = false;
    std::string email;
    std::string avatar_url;
    std::string name;

    static AuthStatus of(const auth::StoredSession& session);
};

Json supported_model_json(const engine::SupportedModel& model);
Json discovered_device_json(const engine::DiscoveredDevice& device);
Json dive_row_json(const DiveRow& row);
Json import_progress_json(const engine::ImportProgress& progress);
Json auth_status_json(const AuthStatus& status);

// One row per record, in order.
Json dive_rows_json(const std::vector<DiveRecord>& records,
                    const std::unordered_set<int64_t>& existing_starts);

}  // namespace qvl::commands

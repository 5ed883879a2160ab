// Read-side calls to the cloud services: the start times of the dives already
// in the logbook, the platform touch and the Suunto link status.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "auth/cloud_config.h"
#include "auth/credential_store.h"
#include "common/result.h"

namespace qvl::upload {

// Start times (seconds since 1970, UTC) of the dives in the user's logbook.
using DiveStarts = std::unordered_set<int64_t>;

// Every logbook dive's `started_at`, read in pages of 1000 rows.
Result<DiveStarts> existing_dive_starts(const auth::CloudConfig& config, std::string_view token);

// The existing dives of the signed-in user; empty when signed out or offline.
DiveStarts logbook_starts(const auth::CloudConfig& config, auth::CredentialStore& store);

// Seconds since 1970 of a "YYYY-MM-DDThh:mm:ss[.fff][+hh:mm|-hh:mm|Z]" text.
std::optional<int64_t> started_at_seconds(std::string_view text);

// Tells the cloud project that this connector was used; the outcome is ignored.
void touch_platform(const auth::CloudConfig& config, std::string_view token);

// The backend's Suunto link status as it answered (key order kept), or
// {"available": false, "connected": false}.
nlohmann::ordered_json fetch_suunto_status(const auth::CloudConfig& config,
                                           auth::CredentialStore& store);

}  // namespace qvl::upload

// Dive upload: the chosen dives go to the backend in chunks of at most 25,
// each one request whose body holds every sample; the backend's per-dive
// statuses are counted into a summary.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "auth/cloud_config.h"
#include "common/result.h"
#include "engine/dive_record.h"

namespace qvl::upload {

inline constexpr size_t kChunkDives = 25;

struct UploadOptions {
    std::optional<double> min_depth_m;
    std::optional<double> min_duration_s;
    std::optional<std::string> location;  // sent with every dive when present
};

struct UploadSummary {
    uint32_t imported = 0;
    uint32_t duplicates = 0;
    uint32_t filtered = 0;
    uint32_t errors = 0;
    std::optional<std::string> session_id;

    bool operator==(const UploadSummary&) const = default;
};

// Called after each chunk with the dives sent so far and the dives in the batch.
using ProgressFn = std::function<void(uint64_t sent, uint64_t total)>;

// {"imported":..,"duplicates":..,"filtered":..,"errors":..,"session_id":..}
nlohmann::ordered_json summary_json(const UploadSummary& summary);

// The JSON body of one chunk request.
std::string chunk_body(std::span<const DiveRecord> chunk, const UploadOptions& options,
                       const std::optional<std::string>& session_id);

// Counts one reply's `results` into the summary; a reply without a `results`
// array counts the whole chunk as imported.
void tally_reply(const nlohmann::json& reply, size_t chunk_dives, UploadSummary& summary);

// Uploads the dives in order, one chunk after the other; any failure ends the
// batch and its message is the error.
Result<UploadSummary> upload_dives(const auth::CloudConfig& config, std::string_view token,
                                   std::span<const DiveRecord> dives, const UploadOptions& options,
                                   const ProgressFn& progress);

}  // namespace qvl::upload

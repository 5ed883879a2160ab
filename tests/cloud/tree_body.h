// The upload body built the slow way, as a whole JSON tree dumped at once:
// the reference that the one-pass writer must match byte for byte.
#pragma once

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "upload/upload.h"

namespace qvl::upload {

inline std::string tree_body(const std::vector<DiveRecord>& chunk, const UploadOptions& options,
                             const std::optional<std::string>& session_id) {
    // NaN and infinities become null so that every number written is valid JSON, while finite
    // values pass through unchanged.
    const auto number = [](double value) {
        return std::isfinite(value) ? nlohmann::ordered_json(value)
                                    : nlohmann::ordered_json(nullptr);
    };
    // ordered_json keeps insertion order, so keys are added in exactly the order the body must
    // have: dives, then the options, provider, session_id and utc_offset_s.
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["dives"] = nlohmann::ordered_json::array();
    for (const DiveRecord& d : chunk) {
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        if (d.discipline) object["discipline"] = *d.discipline;
        if (options.location) object["location"] = *options.location;
        object["points"] = nlohmann::ordered_json::array();
        // Each sample becomes a four-element array [time, depth_mm, temperature, heart_rate], with
        // null for an absent temperature or heart rate and for a non-finite temperature.
        for (const DiveSample& s : d.samples) {
            object["points"].push_back(
                {s.time, s.depth_mm, s.temperature ? number(*s.temperature) : nullptr,
                 s.heart_rate ? nlohmann::ordered_json(*s.heart_rate) : nullptr});
        }
        object["utc_offset_s"] = d.utc_offset_s;
        body["dives"].push_back(std::move(object));
    }
    if (options.min_depth_m) body["min_depth_m"] = number(*options.min_depth_m);
    if (options.min_duration_s) body["min_duration_s"] = number(*options.min_duration_s);
    body["provider"] = "connector";
    if (session_id) body["session_id"] = *session_id;
    // The top-level offset is the first dive's, and an empty chunk gives 0.
    body["utc_offset_s"] = chunk.empty() ? 0 : chunk.front().utc_offset_s;
    // Dumps with no indentation and no ASCII escaping, and in replace mode, so invalid UTF-8
    // inside texts is substituted rather than throwing.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qvl::upload

#include "upload/upload.h"

#include <algorithm>
#include <cmath>

#include "common/utf8.h"
#include "upload/http.h"

namespace qvl::upload {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json finite_or_null(double value) {
    return std::isfinite(value) ? ordered_json(value) : ordered_json(nullptr);
}

ordered_json point(const DiveSample& sample) {
    ordered_json values = ordered_json::array();
    values.push_back(sample.time);
    values.push_back(sample.depth_mm);
    values.push_back(sample.temperature ? finite_or_null(*sample.temperature) : nullptr);
    values.push_back(sample.heart_rate ? ordered_json(*sample.heart_rate) : nullptr);
    return values;
}

ordered_json dive_object(const DiveRecord& dive, const UploadOptions& options) {
    ordered_json object = ordered_json::object();
    if (dive.discipline) object["discipline"] = *dive.discipline;
    if (options.location) object["location"] = *options.location;
    ordered_json points = ordered_json::array();
    points.get_ref<ordered_json::array_t&>().reserve(dive.samples.size());
    for (const DiveSample& sample : dive.samples) points.push_back(point(sample));
    object["points"] = std::move(points);
    object["utc_offset_s"] = dive.utc_offset_s;
    return object;
}

void count_status(std::string_view status, UploadSummary& summary) {
    if (status == "imported") {
        ++summary.imported;
    } else if (status == "duplicate") {
        ++summary.duplicates;
    } else if (status == "filtered") {
        ++summary.filtered;
    } else {
        ++summary.errors;
    }
}

Result<json> send_chunk(const auth::CloudConfig& config, std::string_view token, std::string body) {
    http::Request request;
    request.method = "POST";
    request.url = config.backend_base_url + "/sessions/upload-samples";
    request.headers = {http::bearer(token), http::kJsonContent};
    request.body = std::move(body);
    request.limits = auth::connected_call_limits(config);
    Result<http::Response> response = http::perform(request);
    if (!response) return make_error("upload failed: " + response.message());
    if (response->status >= 400) {
        const std::string text = text::is_valid_utf8(response->body) ? response->body : "";
        return make_error("backend rejected upload (HTTP " + std::to_string(response->status) +
                          "): " + text);
    }
    json reply = json::parse(response->body, nullptr, /*allow_exceptions=*/false);
    if (reply.is_discarded()) return make_error("backend returned non-JSON");
    return reply;
}

}  // namespace

ordered_json summary_json(const UploadSummary& summary) {
    ordered_json object;
    object["imported"] = summary.imported;
    object["duplicates"] = summary.duplicates;
    object["filtered"] = summary.filtered;
    object["errors"] = summary.errors;
    object["session_id"] = summary.session_id ? ordered_json(*summary.session_id) : nullptr;
    return object;
}

std::string chunk_body(std::span<const DiveRecord> chunk, const UploadOptions& options,
                       const std::optional<std::string>& session_id) {
    ordered_json body = ordered_json::object();
    ordered_json dives = ordered_json::array();
    for (const DiveRecord& dive : chunk) dives.push_back(dive_object(dive, options));
    body["dives"] = std::move(dives);
    if (options.min_depth_m) body["min_depth_m"] = finite_or_null(*options.min_depth_m);
    if (options.min_duration_s) body["min_duration_s"] = finite_or_null(*options.min_duration_s);
    body["provider"] = "connector";
    if (session_id) body["session_id"] = *session_id;
    body["utc_offset_s"] = chunk.empty() ? 0 : chunk.front().utc_offset_s;
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

void tally_reply(const json& reply, size_t chunk_dives, UploadSummary& summary) {
    const auto results = reply.is_object() ? reply.find("results") : reply.end();
    if (results == reply.end() || !results->is_array()) {
        summary.imported += static_cast<uint32_t>(chunk_dives);
        return;
    }
    for (const json& element : *results) {
        if (element.is_string()) {
            count_status(element.get_ref<const std::string&>(), summary);
            continue;
        }
        const auto status = element.is_object() ? element.find("status") : element.end();
        if (status != element.end() && status->is_string()) {
            count_status(status->get_ref<const std::string&>(), summary);
        } else {
            ++summary.errors;
        }
    }
}

Result<UploadSummary> upload_dives(const auth::CloudConfig& config, std::string_view token,
                                   std::span<const DiveRecord> dives, const UploadOptions& options,
                                   const ProgressFn& progress) {
    UploadSummary summary;
    const uint64_t total = dives.size();
    uint64_t sent = 0;
    while (sent < total) {
        const size_t size = std::min<uint64_t>(total - sent, kChunkDives);
        const std::span<const DiveRecord> chunk = dives.subspan(sent, size);
        Result<json> reply =
            send_chunk(config, token, chunk_body(chunk, options, summary.session_id));
        if (!reply) return reply.error();
        if (!summary.session_id && reply->is_object()) {
            const auto id = reply->find("session_id");
            if (id != reply->end() && id->is_string()) summary.session_id = id->get<std::string>();
        }
        tally_reply(*reply, size, summary);
        sent += size;
        if (progress) progress(sent, total);
    }
    return summary;
}

}  // namespace qvl::upload

/*
 * Uploads dive records in chunks and counts what the backend says happened to each dive.
 * chunk_body streams each request body straight into one pre-sized string through JsonStream, with
 * no JSON tree built in between. upload_dives sends the chunks strictly in order. It takes the
 * session id from the first reply that carries one and sends that id in every later chunk, so the
 * chunks must go one after another. tally_reply folds each reply into the running UploadSummary.
 */
#include "upload/upload.h"

#include <algorithm>
#include <cmath>

#include "common/utf8.h"
#include "http/http.h"

namespace qvl::upload {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Writes JSON text in one pass into one string: the structure directly, every
// value through nlohmann's serializer, so numbers and strings read exactly as
// its dump() writes them. No tree is built.
class JsonStream {
public:
    explicit JsonStream(size_t expected_size) { text_.reserve(expected_size); }
    // Copying is disabled because the serializer writes into this object's own text_, so a copy
    // would still write into the original's string.
    JsonStream(const JsonStream&) = delete;
    JsonStream& operator=(const JsonStream&) = delete;

    void raw(std::string_view text) { text_.append(text); }
    // Writes the value compactly, with no ASCII escaping and no indent.
    void value(const json& scalar) { serializer_.dump(scalar, false, false, 0); }
    // JSON has no NaN or infinity, so those numbers are written as null.
    void finite_or_null(double number) { value(std::isfinite(number) ? json(number) : json()); }
    // Moves the text out, leaving the stream's string emptied.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
    // Writes into text_, so it is declared after it.
    nlohmann::detail::serializer<json> serializer_{nlohmann::detail::output_adapter<char>(text_),
                                                   ' ', json::error_handler_t::replace};
};

// Most points are about 30 bytes: "[1714558830,12345,18.5,72],".
constexpr size_t kPointBytes = 32;
// These sizes are only used to reserve space up front. A wrong guess costs a reallocation and
// never changes the output.
constexpr size_t kDiveBytes = 128;
constexpr size_t kBodyBytes = 256;

// Each point is a four-slot array: time, depth_mm, temperature, heart rate. A missing value writes
// null so the later slots keep their positions.
void write_point(JsonStream& out, const DiveSample& sample) {
    out.raw("[");
    out.value(sample.time);
    out.raw(",");
    out.value(sample.depth_mm);
    out.raw(",");
    if (sample.temperature) {
        out.finite_or_null(*sample.temperature);
    } else {
        out.raw("null");
    }
    out.raw(",");
    if (sample.heart_rate) {
        out.value(*sample.heart_rate);
    } else {
        out.raw("null");
    }
    out.raw("]");
}

void write_dive(JsonStream& out, const DiveRecord& dive, const UploadOptions& options) {
    // Keys come out in alphabetical order. Each optional key ends with a comma because "points"
    // always follows it.
    out.raw("{");
    if (dive.discipline) {
        out.raw("\"discipline\":");
        out.value(*dive.discipline);
        out.raw(",");
    }
    // The location comes from the upload options, so every dive in the chunk gets the same one.
    if (options.location) {
        out.raw("\"location\":");
        out.value(*options.location);
        out.raw(",");
    }
    out.raw("\"points\":[");
    for (size_t i = 0; i < dive.samples.size(); ++i) {
        if (i > 0) out.raw(",");
        write_point(out, dive.samples[i]);
    }
    out.raw("],\"utc_offset_s\":");
    out.value(dive.utc_offset_s);
    out.raw("}");
}

// Any status other than the three known ones, including an empty string, counts as an error.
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
    // A transport failure, such as no connection or a timeout, is reported with its own message
    // before any status is checked.
    if (!response) return make_error("upload failed: " + response.message());
    if (response->status >= 400) {
        // The body is quoted in the error only when it is valid UTF-8. Otherwise the message ends
        // with an empty text.
        const std::string text = text::is_valid_utf8(response->body) ? response->body : "";
        return make_error("backend rejected upload (HTTP " + std::to_string(response->status) +
                          "): " + text);
    }
    // Parsing does not throw. A 2xx or 3xx reply whose body is not JSON becomes an error.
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
    // The key is always present and holds null when the backend never gave a session id.
    object["session_id"] = summary.session_id ? ordered_json(*summary.session_id) : nullptr;
    return object;
}

std::string chunk_body(std::span<const DiveRecord> chunk, const UploadOptions& options,
                       const std::optional<std::string>& session_id) {
    // Example: two dives of 100 samples each reserve 256 + 2 × (128 + 32 × 100) = 6,912 bytes.
    size_t expected = kBodyBytes;
    for (const DiveRecord& dive : chunk) expected += kDiveBytes + kPointBytes * dive.samples.size();
    JsonStream out(expected);
    out.raw("{\"dives\":[");
    for (size_t i = 0; i < chunk.size(); ++i) {
        if (i > 0) out.raw(",");
        write_dive(out, chunk[i], options);
    }
    out.raw("]");
    if (options.min_depth_m) {
        out.raw(",\"min_depth_m\":");
        out.finite_or_null(*options.min_depth_m);
    }
    if (options.min_duration_s) {
        out.raw(",\"min_duration_s\":");
        out.finite_or_null(*options.min_duration_s);
    }
    // The top-level keys are also written in alphabetical order, and provider is always
    // "connector".
    out.raw(",\"provider\":\"connector\"");
    // The first chunk has no session id yet, so it leaves the key out. Later chunks send the id
    // taken from an earlier reply.
    if (session_id) {
        out.raw(",\"session_id\":");
        out.value(*session_id);
    }
    out.raw(",\"utc_offset_s\":");
    // The chunk-level offset is the first dive's offset, or 0 for an empty chunk.
    out.value(chunk.empty() ? 0 : chunk.front().utc_offset_s);
    out.raw("}");
    return out.take();
}

void tally_reply(const json& reply, size_t chunk_dives, UploadSummary& summary) {
    // Both a reply that is not an object and one with no "results" array end up in the fallback
    // below.
    const auto results = reply.is_object() ? reply.find("results") : reply.end();
    if (results == reply.end() || !results->is_array()) {
        // Without per-dive results, every dive sent in the chunk counts as imported.
        summary.imported += static_cast<uint32_t>(chunk_dives);
        return;
    }
    // Each result is counted once, and their number is not compared with chunk_dives. A result
    // that is a bare string is itself the status.
    for (const json& element : *results) {
        if (element.is_string()) {
            count_status(element.get_ref<const std::string&>(), summary);
            continue;
        }
        const auto status = element.is_object() ? element.find("status") : element.end();
        if (status != element.end() && status->is_string()) {
            count_status(status->get_ref<const std::string&>(), summary);
        } else {
            // A result that is neither a string nor an object with a string "status" counts as an
            // error.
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
        // Example: 60 dives go as chunks of 25, 25 and 10, and progress reports (25, 60), (50, 60)
        // and (60, 60). With no dives, no request is sent, progress is never called, and the
        // summary is empty.
        const size_t size = std::min<uint64_t>(total - sent, kChunkDives);
        const std::span<const DiveRecord> chunk = dives.subspan(sent, size);
        Result<json> reply =
            send_chunk(config, token, chunk_body(chunk, options, summary.session_id));
        // The first failing chunk ends the batch. Its error is returned, and the counts from
        // earlier chunks are dropped even though those dives were already sent.
        if (!reply) return reply.error();
        // Only the first session id found is kept. Later replies cannot replace it.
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

/*
 * Reads the start times of the user's dives from the cloud REST API for a duplicate check, and
 * makes two small calls. existing_dive_starts asks get_page for dives ordered by started_at, 1000
 * rows at a time. It turns each started_at text into seconds since 1970 in UTC through
 * started_at_seconds, field and days_from_civil. logbook_starts first obtains an access token and
 * answers an empty set on any failure. touch_platform ignores its outcome, and fetch_suunto_status
 * answers a fixed "not available, not connected" object whenever something fails.
 */
#include "upload/logbook.h"

#include "auth/session.h"
#include "http/http.h"
#include "qvl_settings.h"

namespace qvl::upload {
namespace {

using nlohmann::json;

// This must equal the limit in get_page's URL, because a page shorter than it is taken as the
// last.
constexpr size_t kPageRows = 1000;
// The length of "YYYY-MM-DDTHH:MM:SS", the part read at fixed offsets.
constexpr size_t kShortestStartedAt = 19;
// The length of a "+HH:MM" zone suffix.
constexpr size_t kZoneLength = 6;

// An index is a boundary at the end of the text or at any byte that is not a UTF-8 continuation
// byte (10xxxxxx). A field therefore never starts or ends inside a multibyte character.
bool on_boundary(std::string_view text, size_t index) {
    if (index >= text.size()) return index == text.size();
    return (static_cast<unsigned char>(text[index]) & 0xC0) != 0x80;
}

// A signed decimal field of bytes [begin, end): digits, after an optional sign.
std::optional<int64_t> field(std::string_view text, size_t begin, size_t end) {
    if (end > text.size() || !on_boundary(text, begin) || !on_boundary(text, end)) {
        return std::nullopt;
    }
    std::string_view digits = text.substr(begin, end - begin);
    const bool negative = digits.front() == '-';
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// Days since 1970-01-01 of a proleptic Gregorian date (the era method).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    // Years are counted from March, so January and February belong to the previous year and any
    // leap day falls at a year's end.
    const int64_t y = month < 3 ? year - 1 : year;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t year_of_era = y - era * 400;
    const int64_t day_of_year = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // Example: 2000-03-01 gives y 2000, era 5, year_of_era 0 and day_of_year 0, so the result is 5
    // × 146097 − 719468 = 11017 days.
    return era * 146097 + day_of_era - 719468;
}

Result<json> get_page(const auth::CloudConfig& config, std::string_view token, size_t offset) {
    http::Request request;
    request.url = config.cloud_base_url +
                  "/rest/v1/dives?select=started_at&order=started_at&limit=1000&offset=" +
                  std::to_string(offset);
    request.headers = {http::api_key(config.cloud_anon_key), http::bearer(token)};
    request.limits = auth::connected_call_limits(config);
    Result<http::Response> response = http::perform(request);
    if (!response || response->status >= 400) {
        return make_error("could not read logbook for duplicate check");
    }
    try {
        return json::parse(response->body);
    } catch (const json::exception& e) {
        return make_error(e.what());
    }
}

}  // namespace

std::optional<int64_t> started_at_seconds(std::string_view text) {
    const auto year = field(text, 0, 4);
    const auto month = field(text, 5, 7);
    const auto day = field(text, 8, 10);
    const auto hour = field(text, 11, 13);
    const auto minute = field(text, 14, 16);
    const auto second = field(text, 17, 19);
    // The separator bytes between fields are not checked. A text shorter than 19 bytes fails here,
    // which keeps the substr below in range.
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;

    int64_t seconds =
        days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;

    std::string_view rest = text.substr(kShortestStartedAt);
    // Skips fractional seconds such as ".250" before the zone.
    const size_t fraction_end = rest.find_first_not_of("0123456789.");
    rest.remove_prefix(fraction_end == std::string_view::npos ? rest.size() : fraction_end);
    // Example: "2024-05-01T12:00:00+02:00" is 12:00 at UTC+2, so 7200 s are subtracted to give
    // 10:00 UTC. A missing zone or a "Z" leaves the time as read, and an unreadable offset hour or
    // minute counts as 0.
    if (rest.size() >= kZoneLength && (rest.front() == '+' || rest.front() == '-')) {
        const int64_t offset =
            field(rest, 1, 3).value_or(0) * 3600 + field(rest, 4, 6).value_or(0) * 60;
        seconds += rest.front() == '+' ? -offset : offset;
    }
    return seconds;
}

Result<DiveStarts> existing_dive_starts(const auth::CloudConfig& config, std::string_view token) {
    DiveStarts starts;
    size_t offset = 0;
    while (true) {
        Result<json> page = get_page(config, token, offset);
        // A failed page fails the whole read and discards the starts already gathered.
        if (!page) return page.error();
        // A body that is not an array ends the read with the starts gathered so far.
        if (!page->is_array()) return starts;
        for (const json& row : *page) {
            if (!row.is_object()) continue;
            const auto started_at = row.find("started_at");
            if (started_at == row.end() || !started_at->is_string()) continue;
            const std::string& text = started_at->get_ref<const std::string&>();
            if (text.size() < kShortestStartedAt) continue;
            if (const auto seconds = started_at_seconds(text)) starts.insert(*seconds);
        }
        if (page->size() < kPageRows) return starts;
        // A full page means more rows may follow, so the next request starts after the rows seen.
        offset += page->size();
    }
}

DiveStarts logbook_starts(const auth::CloudConfig& config, auth::CredentialStore& store) {
    Result<auth::StoredSession> session = auth::access_token(config, store);
    // A missing session or a failed read both give an empty set, the same answer as an empty
    // logbook.
    if (!session) return {};
    Result<DiveStarts> starts = existing_dive_starts(config, session->access_token);
    if (!starts) return {};
    return std::move(starts).value();
}

void touch_platform(const auth::CloudConfig& config, std::string_view token) {
    http::Request request;
    request.method = "POST";
    request.url = config.cloud_base_url + "/rest/v1/rpc/touch_platform";
    request.headers = {http::api_key(config.cloud_anon_key), http::bearer(token),
                       http::kJsonContent};
    // The body is {"p_platform": <OS name>}.
    request.body = nlohmann::ordered_json{{"p_platform", settings::kOsName}}.dump();
    request.limits = auth::quick_call_limits();
    (void)http::perform(request);
}

nlohmann::ordered_json fetch_suunto_status(const auth::CloudConfig& config,
                                           auth::CredentialStore& store) {
    const nlohmann::ordered_json fallback = {{"available", false}, {"connected", false}};
    Result<auth::StoredSession> session = auth::access_token(config, store);
    if (!session) return fallback;
    http::Request request;
    request.url = config.backend_base_url + "/oauth/suunto/status";
    request.headers = {http::bearer(session->access_token)};
    request.limits = auth::quick_call_limits();
    Result<http::Response> response = http::perform(request);
    if (!response || response->status >= 400) return fallback;
    // Parsing without exceptions turns invalid JSON into a discarded value, which the next line
    // answers with the fallback.
    nlohmann::ordered_json status =
        nlohmann::ordered_json::parse(response->body, nullptr, /*allow_exceptions=*/false);
    if (status.is_discarded()) return fallback;
    return status;
}

}  // namespace qvl::upload

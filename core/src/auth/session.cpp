/*
 * Keeps the signed-in session. It turns a token reply into a StoredSession, writes that to the
 * credential store as JSON and reads it back, and refreshes an expired access token at the auth
 * endpoint. Stored text is taken either as an object with named fields or as an array in the fixed
 * field order, and any repeated key rejects it. check_session_at compares the stored expiry with
 * now, posts the refresh token when it has passed, merges the fresh tokens into the stored profile
 * and writes the result back. access_token turns that outcome into a session or a message.
 */
#include "auth/session.h"

#include <chrono>
#include <limits>
#include <set>
#include <vector>

namespace qvl::auth {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Assumed lifetime in seconds when the reply has no integer `expires_in`.
constexpr int64_t kDefaultExpiresIn = 3600;
// Taken off the expiry so that a refresh happens a minute early: with now 1000 and expires_in
// 3600, expires_at is 4540.
constexpr int64_t kExpiryMargin = 60;

// The seven fields in their stored order.
constexpr const char* kFieldNames[] = {"access_token", "refresh_token", "expires_at", "email",
                                       "user_id",      "avatar_url",    "full_name"};
// The first five fields (both tokens, expiry, email, user_id) must be present; avatar_url and
// full_name may be missing and then stay empty.
constexpr size_t kRequiredFields = 5;
// The expiry is the only field that is not text; it must be an integer.
constexpr size_t kExpiresAtField = 2;

// Index 2 has no text member, so it yields null; read_field handles that index before it gets
// here.
std::string* text_field(StoredSession& session, size_t index) {
    switch (index) {
        case 0:
            return &session.access_token;
        case 1:
            return &session.refresh_token;
        case 3:
            return &session.email;
        case 4:
            return &session.user_id;
        case 5:
            return &session.avatar_url;
        case 6:
            return &session.full_name;
        default:
            return nullptr;
    }
}

// Unsigned values above the int64 maximum are refused rather than wrapped, and floating values
// such as 3600.0 are refused too.
std::optional<int64_t> as_int64(const json& value) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

// Clamps instead of overflowing, for example the int64 maximum plus 1 gives the maximum; the side
// depends on b's sign.
int64_t saturating_add(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Parses JSON, failing when any object names a key twice.
std::optional<json> parse_without_repeated_keys(std::string_view text) {
    // A stack of key sets, one for each object still open, so the same key in sibling or nested
    // objects is allowed.
    std::vector<std::set<std::string>> open_objects;
    bool repeated = false;
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case json::parse_event_t::object_end:
                open_objects.pop_back();
                break;
            case json::parse_event_t::key:
                // The key event carries the key text in `parsed` before its value is read.
                if (!open_objects.back().insert(parsed.get<std::string>()).second) repeated = true;
                break;
            default:
                break;
        }
        // Returning true keeps every element, so the callback only watches and never changes the
        // result.
        return true;
    };
    json value = json::parse(text, watch, /*allow_exceptions=*/false);
    // A syntax error gives a discarded value instead of throwing.
    if (value.is_discarded() || repeated) return std::nullopt;
    return value;
}

Result<void> read_field(StoredSession& session, size_t index, const json& value) {
    if (index == kExpiresAtField) {
        const std::optional<int64_t> expires_at = as_int64(value);
        if (!expires_at) return make_error("expires_at is not an integer");
        session.expires_at = *expires_at;
        return {};
    }
    if (!value.is_string()) return make_error(std::string(kFieldNames[index]) + " is not text");
    *text_field(session, index) = value.get<std::string>();
    return {};
}

Result<StoredSession> session_from_object(const json& object) {
    StoredSession session;
    // Fields are looked up in kFieldNames order, and keys outside that list are ignored.
    for (size_t i = 0; i < std::size(kFieldNames); ++i) {
        const auto found = object.find(kFieldNames[i]);
        if (found == object.end()) {
            if (i < kRequiredFields) return make_error(std::string("missing ") + kFieldNames[i]);
            continue;
        }
        if (Result<void> read = read_field(session, i, *found); !read) return read.error();
    }
    return session;
}

Result<StoredSession> session_from_array(const json& array) {
    // Five to seven elements in stored order: 4 or 8 elements are rejected.
    if (array.size() < kRequiredFields || array.size() > std::size(kFieldNames)) {
        return make_error("wrong number of session fields");
    }
    StoredSession session;
    for (size_t i = 0; i < array.size(); ++i) {
        if (Result<void> read = read_field(session, i, array[i]); !read) return read.error();
    }
    return session;
}

// The text under `key` of an object, when it is a JSON string.
std::optional<std::string> text_at(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// A static empty object is returned by reference so that lookups can be chained, as with user then
// user_metadata, without checks.
const json& object_at(const json& object, const char* key) {
    static const json empty = json::object();
    if (!object.is_object()) return empty;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_object()) return empty;
    return *found;
}

// Falls back to the second key when the first is absent or not text, for example "picture" for
// "avatar_url"; with neither it gives "".
std::string first_text(const json& object, const char* key, const char* fallback) {
    if (auto value = text_at(object, key)) return *value;
    return text_at(object, fallback).value_or("");
}

SessionCheck outcome(SessionCheck::Kind kind) {
    return SessionCheck{kind, std::nullopt};
}

}  // namespace

int64_t unix_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before 1970 gives 0.
    return seconds < 0 ? 0 : seconds;
}

// ordered_json keeps the fields in kFieldNames order, so the output is an object that reads back
// through session_from_object.
std::string session_json(const StoredSession& session) {
    ordered_json object;
    object["access_token"] = session.access_token;
    object["refresh_token"] = session.refresh_token;
    object["expires_at"] = session.expires_at;
    object["email"] = session.email;
    object["user_id"] = session.user_id;
    object["avatar_url"] = session.avatar_url;
    object["full_name"] = session.full_name;
    return object.dump();
}

// Repeated keys reject the text just as a syntax error does.
Result<StoredSession> parse_stored_session(std::string_view text) {
    const std::optional<json> value = parse_without_repeated_keys(text);
    if (!value) return make_error("stored session is not valid JSON");
    if (value->is_object()) return session_from_object(*value);
    if (value->is_array()) return session_from_array(*value);
    return make_error("stored session is neither an object nor an array");
}

Result<StoredSession> session_from_tokens(const json& reply) {
    return session_from_tokens_at(reply, unix_now());
}

// Only the two tokens are required; missing user fields become empty, and a missing or non-integer
// `expires_in` uses the default.
Result<StoredSession> session_from_tokens_at(const json& reply, int64_t now) {
    StoredSession session;
    const std::optional<std::string> access = text_at(reply, "access_token");
    if (!access) return make_error("no access_token in auth response");
    const std::optional<std::string> refresh = text_at(reply, "refresh_token");
    if (!refresh) return make_error("no refresh_token in auth response");
    session.access_token = *access;
    session.refresh_token = *refresh;

    std::optional<int64_t> expires_in;
    // The contains check comes before operator[], since reading a missing key through a const json
    // is not allowed.
    if (reply.is_object() && reply.contains("expires_in"))
        expires_in = as_int64(reply["expires_in"]);
    session.expires_at =
        saturating_add(saturating_add(now, expires_in.value_or(kDefaultExpiresIn)), -kExpiryMargin);

    const json& user = object_at(reply, "user");
    const json& metadata = object_at(user, "user_metadata");
    session.email = text_at(user, "email").value_or("");
    session.user_id = text_at(user, "id").value_or("");
    session.avatar_url = first_text(metadata, "avatar_url", "picture");
    session.full_name = first_text(metadata, "full_name", "name");
    return session;
}

// Any failure (store unreachable, no item, bad text) collapses into none, so a damaged session
// counts the same as being signed out.
std::optional<StoredSession> stored_session(CredentialStore& store) {
    auto item = store.open(kSessionService, kSessionAccount);
    if (!item) return std::nullopt;
    Result<std::string> text = (*item)->password();
    if (!text) return std::nullopt;
    Result<StoredSession> session = parse_stored_session(*text);
    if (!session) return std::nullopt;
    return std::move(session).value();
}

Result<void> store_session(CredentialStore& store, const StoredSession& session) {
    auto item = store.open(kSessionService, kSessionAccount);
    if (!item) return make_error("keychain unavailable");
    std::string text;
    // Dumping can throw, for example on text that is not valid UTF-8, so the exception is turned
    // into an error.
    try {
        text = session_json(session);
    } catch (const json::exception& e) {
        return make_error(e.what());
    }
    if (Result<void> written = (*item)->set_password(text); !written) {
        return make_error("could not write session to keychain");
    }
    return {};
}

// A failed removal is ignored, and signing out goes on either way.
void sign_out(CredentialStore& store) {
    auto item = store.open(kSessionService, kSessionAccount);
    if (!item) return;
    (void)(*item)->remove();
}

SessionCheck check_session(const CloudConfig& config, CredentialStore& store) {
    return check_session_at(config, store, unix_now());
}

SessionCheck check_session_at(const CloudConfig& config, CredentialStore& store, int64_t now) {
    using Kind = SessionCheck::Kind;
    std::optional<StoredSession> stored = stored_session(store);
    if (!stored) return outcome(Kind::SignedOut);
    // Strictly before: at exactly expires_at the token is refreshed.
    if (now < stored->expires_at) return SessionCheck{Kind::Valid, std::move(stored)};

    http::Request request;
    request.method = "POST";
    request.url = config.cloud_base_url + "/auth/v1/token?grant_type=refresh_token";
    request.headers = {http::api_key(config.cloud_anon_key), http::kJsonContent};
    request.body = ordered_json{{"refresh_token", stored->refresh_token}}.dump();
    request.limits = token_call_limits();

    const Result<http::Response> response = http::perform(request);
    // A transport failure keeps the stored session and reports Offline; a server status of 400 or
    // above means the refresh token was refused.
    if (!response) return outcome(Kind::Offline);
    if (response->status >= 400) return outcome(Kind::Expired);
    const json reply = json::parse(response->body, nullptr, /*allow_exceptions=*/false);
    // A body that is not JSON counts as Offline, not as an ended session.
    if (reply.is_discarded()) return outcome(Kind::Offline);
    Result<StoredSession> fresh = session_from_tokens_at(reply, now);
    if (!fresh) return outcome(Kind::Expired);

    // The avatar and name are kept from the stored session; email and user_id are replaced only
    // when the reply carried an email.
    StoredSession merged = *stored;
    merged.access_token = fresh->access_token;
    merged.refresh_token = fresh->refresh_token;
    merged.expires_at = fresh->expires_at;
    if (!fresh->email.empty()) {
        merged.email = fresh->email;
        merged.user_id = fresh->user_id;
    }
    (void)store_session(store, merged);
    return SessionCheck{Kind::Valid, std::move(merged)};
}

Result<StoredSession> access_token(const CloudConfig& config, CredentialStore& store) {
    SessionCheck check = check_session(config, store);
    switch (check.kind) {
        case SessionCheck::Kind::Valid:
            // A Valid outcome always carries its session.
            return std::move(*check.session);
        case SessionCheck::Kind::SignedOut:
            return make_error("sign in to continue");
        case SessionCheck::Kind::Expired:
            return make_error("your session ended — sign in again");
        case SessionCheck::Kind::Offline:
            return make_error("could not reach quorvale — check your connection");
    }
    // Reached only for a kind value outside the four named ones.
    return make_error("sign in to continue");
}

}  // namespace qvl::auth

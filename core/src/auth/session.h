// The signed-in user's session: its stored form in the credential store, the
// token replies of the authentication service, and the session check that
// refreshes a session once it has reached its expiry moment.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth/cloud_config.h"
#include "auth/credential_store.h"
#include "common/result.h"

namespace qvl::auth {

struct StoredSession {
    std::string access_token;
    std::string refresh_token;
    int64_t expires_at = 0;  // seconds since 1970; expired from this moment on
    std::string email;
    std::string user_id;
    std::string avatar_url;
    std::string full_name;

    bool operator==(const StoredSession&) const = default;
};

struct SessionCheck {
    enum class Kind { Valid, SignedOut, Expired, Offline };
    Kind kind = Kind::SignedOut;
    std::optional<StoredSession> session;  // set for Valid only
};

// Seconds since 1970 now; 0 when the clock reads earlier.
int64_t unix_now();

// The compact JSON of a session: the seven keys in field order.
std::string session_json(const StoredSession& session);
// Reads a stored session: an object (any key order, `avatar_url` and
// `full_name` optional, no key twice) or an array of five to seven fields.
Result<StoredSession> parse_stored_session(std::string_view text);

// A session from the token endpoint's reply; expires 60 s before the token.
Result<StoredSession> session_from_tokens(const nlohmann::json& reply);
Result<StoredSession> session_from_tokens_at(const nlohmann::json& reply, int64_t now);

// The session in the store, if one can be read.
std::optional<StoredSession> stored_session(CredentialStore& store);
// Writes the session into the store, replacing what was there.
Result<void> store_session(CredentialStore& store, const StoredSession& session);
// Deletes the stored session; failures are ignored.
void sign_out(CredentialStore& store);

// The stored session, refreshed once when it has reached its expiry moment.
SessionCheck check_session(const CloudConfig& config, CredentialStore& store);
SessionCheck check_session_at(const CloudConfig& config, CredentialStore& store, int64_t now);

// A usable session, or the message that tells the user why there is none.
Result<StoredSession> access_token(const CloudConfig& config, CredentialStore& store);

}  // namespace qvl::auth

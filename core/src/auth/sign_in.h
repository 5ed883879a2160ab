// Browser sign-in: the authorization-code flow with PKCE, answered on a
// loopback listener, exchanged for tokens and stored as the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/cloud_config.h"
#include "auth/credential_store.h"
#include "auth/launcher.h"
#include "auth/session.h"
#include "common/result.h"

namespace qvl::auth {

// Every sign-in increments it and owns the value it produced; any later
// increment (a newer sign-in, or a cancel) makes that sign-in give up.
inline std::atomic<uint64_t> SIGN_IN_GEN{0};

// Opens the provider's sign-in ("apple", anything else is "google") in the
// browser, waits up to `limit_seconds` for the redirect, exchanges the code
// and stores the session.
Result<StoredSession> sign_in_blocking(const CloudConfig& config, CredentialStore& store,
                                       Launcher& launcher, std::string_view provider,
                                       uint64_t limit_seconds);

// The page shown to the browser after the redirect.
std::string answer_page(bool signed_in);

}  // namespace qvl::auth

// Proof Key for Code Exchange (RFC 7636) with the S256 method.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace qvl::auth {

struct PkcePair {
    std::string verifier;   // base64url of 48 random bytes: 64 characters
    std::string challenge;  // base64url of SHA-256 of the verifier: 43 characters
};

Result<PkcePair> make_pkce_pair();
std::string pkce_challenge(std::string_view verifier);

}  // namespace qvl::auth

// Release signing for tests with the minisign tool: a key pair made at test
// time and signatures in the feed's form (Base64 of the ".minisig" file).
#pragma once

#include <filesystem>
#include <string>

namespace qvl::testing {

class TestSigningKey {
public:
    // Makes a new key pair (no password) in `folder`, under `name`.
    TestSigningKey(const std::filesystem::path& folder, const std::string& name);

    // Base64 of the public-key file, as the updater is configured with.
    const std::string& public_key() const { return public_key_; }

    // Base64 of the signature file of `file`, pre-hashed unless `legacy`; an
    // empty `trusted_comment` leaves minisign's own ("timestamp:… file:…").
    std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                     bool legacy = false) const;

private:
    std::filesystem::path folder_;
    std::filesystem::path secret_key_;
    std::string public_key_;
};

std::string base64(const std::string& bytes);

}  // namespace qvl::testing

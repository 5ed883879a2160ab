// Verification of minisign signatures (Ed25519) with libsodium: the legacy
// algorithm ("Ed", the data signed as is) and the pre-hashed one ("ED", the
// BLAKE2b-512 hash of the data signed), plus the global signature that binds
// the trusted comment to the signature.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qvl::updater {

struct PublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

// `base64_file` is the Base64 text of a whole minisign public-key file
// (an "untrusted comment:" line, then the key line).
Result<PublicKey> parse_public_key(std::string_view base64_file);

// `base64_signature_file` is the Base64 text of a whole ".minisig" file.
// Succeeds only when both the signature of `data` and the global signature
// over the trusted comment verify against `key`; gives the trusted comment.
Result<std::string> verify_signature(const PublicKey& key, std::string_view base64_signature_file,
                                     std::string_view data);

// The file a trusted comment names in its "file:" field, as minisign writes
// it ("timestamp:1700000000\tfile:name.tar.gz\thashed"; fields apart by tabs
// or blanks); none when it names none.
std::optional<std::string> signed_file_name(std::string_view trusted_comment);

}  // namespace qvl::updater

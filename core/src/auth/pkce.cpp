/*
 * Makes PKCE pairs with libsodium: the verifier is random bytes in unpadded base64url, and the
 * challenge is that text's SHA-256 in the same encoding.
 */
#include "auth/pkce.h"

#include <sodium.h>

#include <array>
#include <vector>

namespace qvl::auth {
namespace {

// 48 bytes are a multiple of 3, so they encode to exactly 64 characters with no padding.
constexpr size_t kVerifierBytes = 48;

// sodium_init may be called again and from several threads.
bool sodium_ready() {
    return sodium_init() >= 0;
}

std::string base64url(const unsigned char* bytes, size_t size) {
    constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::vector<char> text(sodium_base64_ENCODED_LEN(size, kVariant));
    sodium_bin2base64(text.data(), text.size(), bytes, size, kVariant);
    // The encoded length counts a terminating NUL, so building from data() stops at it.
    return std::string(text.data());
}

}  // namespace

std::string pkce_challenge(std::string_view verifier) {
    (void)sodium_ready();  // hashing works either way
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()),
                       verifier.size());
    return base64url(digest.data(), digest.size());
}

Result<PkcePair> make_pkce_pair() {
    // Without a working sodium_init the random source is not used at all.
    if (!sodium_ready()) return make_error("no secure random source");
    std::array<unsigned char, kVerifierBytes> random{};
    randombytes_buf(random.data(), random.size());
    PkcePair pair;
    pair.verifier = base64url(random.data(), random.size());
    // The raw bytes are wiped; the verifier text still holds them in encoded form.
    sodium_memzero(random.data(), random.size());
    pair.challenge = pkce_challenge(pair.verifier);
    return pair;
}

}  // namespace qvl::auth

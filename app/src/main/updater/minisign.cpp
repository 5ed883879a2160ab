/*
 * Checks minisign public keys and signatures with libsodium. The key file and the signature file
 * each arrive as Base64 of the whole file, which is decoded and split into lines whose key or
 * signature lines are Base64 again. parse_public_key keeps the 8-byte key id and the 32-byte
 * Ed25519 key. verify_signature matches the id, checks the data's signature and then the global
 * signature, and returns the trusted comment from which signed_file_name reads a file name.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace qvl::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Algorithm (2 bytes), key id (8) and Ed25519 signature (64): 74 bytes.
constexpr size_t kSignatureLineSize = 2 + 8 + crypto_sign_BYTES;
// Algorithm (2 bytes), key id (8) and public key (32): 42 bytes.
constexpr size_t kKeyLineSize = 2 + 8 + crypto_sign_PUBLICKEYBYTES;

bool sodium_ready() {
    // sodium_init runs once, and its outcome is remembered so that every later call answers the
    // same way.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Base64 (standard alphabet, padded); line breaks and blanks are skipped.
std::optional<std::string> decode_base64(std::string_view text) {
    // Decoded bytes never outnumber the text, so text.size() is room enough. Blanks and line ends
    // are skipped anywhere. end must reach the text's end, so a stray character fails the decode
    // instead of being dropped.
    std::string bytes(text.size(), '\0');
    size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), " \t\r\n", &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

// The file's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
    // A last line without a line end is kept, and a trailing newline adds no empty line, so
    // "a\r\nb\n" gives "a" and "b".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view base64_file) {
    const Error invalid = make_error("the release-signing public key is not a minisign public key");
    if (!sodium_ready()) return make_error("the signature library could not be initialised");
    const auto file = decode_base64(base64_file);
    if (!file) return invalid;
    const auto lines = lines_of(*file);
    // Lines after the key line are ignored.
    if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) return invalid;
    const auto key_line = decode_base64(lines[1]);
    // The key line must be exactly 42 bytes and start with "Ed"; the id lies at offsets 2 to 9 and
    // the key at 10 to 41.
    if (!key_line || key_line->size() != kKeyLineSize || key_line->compare(0, 2, "Ed") != 0) {
        return invalid;
    }
    PublicKey key;
    std::memcpy(key.key_id.data(), key_line->data() + 2, key.key_id.size());
    std::memcpy(key.key.data(), key_line->data() + 10, key.key.size());
    return key;
}

Result<std::string> verify_signature(const PublicKey& key, std::string_view base64_signature_file,
                                     std::string_view data) {
    const Error malformed = make_error("the update's signature is not a minisign signature");
    if (!sodium_ready()) return make_error("the signature library could not be initialised");
    const auto file = decode_base64(base64_signature_file);
    if (!file) return malformed;
    const auto lines = lines_of(*file);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
        !lines[2].starts_with(kTrustedPrefix)) {
        return malformed;
    }
    const auto signature_line = decode_base64(lines[1]);
    const auto global_signature = decode_base64(lines[3]);
    if (!signature_line || signature_line->size() != kSignatureLineSize || !global_signature ||
        global_signature->size() != crypto_sign_BYTES) {
        return malformed;
    }
    // The three views share the decoded bytes in signature_line, which stay alive for the rest of
    // the call.
    const std::string_view algorithm = std::string_view(*signature_line).substr(0, 2);
    const std::string_view key_id = std::string_view(*signature_line).substr(2, 8);
    const std::string_view signature = std::string_view(*signature_line).substr(10);

    if (algorithm != "Ed" && algorithm != "ED") {
        return make_error("the update's signature uses an unknown algorithm");
    }
    // A different key id is reported apart from a bad signature, so a file signed with another key
    // is named as such.
    if (std::memcmp(key_id.data(), key.key_id.data(), key.key_id.size()) != 0) {
        return make_error("the update was signed with another key than the release-signing key");
    }

    bool signature_ok = false;
    // "Ed" verifies the data itself. "ED" verifies its unkeyed BLAKE2b hash of
    // crypto_generichash_BYTES_MAX (64) bytes.
    if (algorithm == "Ed") {
        signature_ok = crypto_sign_verify_detached(bytes_of(signature), bytes_of(data), data.size(),
                                                   key.key.data()) == 0;
    } else {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, bytes_of(data), data.size(), nullptr, 0);
        signature_ok = crypto_sign_verify_detached(bytes_of(signature), hash, sizeof hash,
                                                   key.key.data()) == 0;
    }
    if (!signature_ok) {
        return make_error("the update's signature does not match the downloaded archive");
    }

    // The global signature covers the 64 raw signature bytes followed by the comment text, so the
    // comment cannot be swapped without the key. It is checked only once the data signature holds.
    const std::string_view trusted_comment = lines[2].substr(kTrustedPrefix.size());
    std::string signed_comment(signature);
    signed_comment.append(trusted_comment);
    if (crypto_sign_verify_detached(bytes_of(*global_signature), bytes_of(signed_comment),
                                    signed_comment.size(), key.key.data()) != 0) {
        return make_error("the update's trusted comment does not match its signature");
    }
    return std::string(trusted_comment);
}

std::optional<std::string> signed_file_name(std::string_view trusted_comment) {
    constexpr std::string_view kField = "file:";
    constexpr std::string_view kSeparators = " \t";
    while (!trusted_comment.empty()) {
        // Fields are split at each blank or tab, and doubled separators give empty fields that are
        // passed over. "timestamp:1\tfile:a.tar.gz" yields "a.tar.gz". The first file: field wins,
        // and a bare "file:" yields an empty name.
        const size_t end = trusted_comment.find_first_of(kSeparators);
        const std::string_view field = trusted_comment.substr(0, end);
        if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
        if (end == std::string_view::npos) break;
        trusted_comment.remove_prefix(end + 1);
    }
    return std::nullopt;
}

}  // namespace qvl::updater

/*
 * Drives the minisign command-line tool to make a password-less key pair and to sign files. The
 * key and signature files are returned as Base64 through base64, which uses libsodium's original
 * alphabet. sign reuses the secret-key path set by the constructor, and it writes each signature
 * into the key's folder.
 */
#include "updater/support/signing.h"

#include <sodium.h>

#include <stdexcept>

#include "updater/support/scratch.h"

namespace qvl::testing {

TestSigningKey::TestSigningKey(const std::filesystem::path& folder, const std::string& name)
    : folder_(folder), secret_key_(folder / (name + ".key")) {
    const std::filesystem::path public_file = folder / (name + ".pub");
    // -W makes the key without a password, and -f overwrites key files already there.
    const std::string command = "minisign -G -W -f -p " + shell_quote(public_file.string()) +
                                " -s " + shell_quote(secret_key_.string()) + " >/dev/null";
    if (run_command(command).exit_status != 0) throw std::runtime_error("minisign -G failed");
    public_key_ = base64(read_file(public_file));
}

std::string TestSigningKey::sign(const std::filesystem::path& file,
                                 const std::string& trusted_comment, bool legacy) const {
    // The signature is named after the signed file and placed in the key's folder, so signing two
    // files of the same name with one key overwrites the first signature.
    const std::filesystem::path signature = folder_ / (file.filename().string() + ".minisig");
    const std::string command =
        std::string("minisign -S -q") + (legacy ? " -l" : "") + " -s " +
        shell_quote(secret_key_.string()) + " -m " + shell_quote(file.string()) + " -x " +
        shell_quote(signature.string()) +
        (trusted_comment.empty() ? "" : " -t " + shell_quote(trusted_comment)) + " </dev/null";
    if (run_command(command).exit_status != 0) throw std::runtime_error("minisign -S failed");
    return base64(read_file(signature));
}

std::string base64(const std::string& bytes) {
    // ENCODED_LEN counts a terminating NUL, so the string is one byte too long until the resize
    // below: 3 bytes give 4 characters plus the NUL, 5 in all.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

}  // namespace qvl::testing

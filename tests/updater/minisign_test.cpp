// Signatures made by the minisign tool, checked by our verifier.
#include "updater/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "updater/support/scratch.h"
#include "updater/support/signing.h"

namespace qvl::updater {
namespace {

using testing::base64;
using testing::ScratchDir;
using testing::TestSigningKey;

// SetUp writes the archive and an unrelated file into the scratch folder. Two keys made by the
// minisign tool sign them: the release key, which the verifier trusts, and another key.
class MinisignTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::write_file(archive_path_, archive_);
        testing::write_file(scratch_ / "other.bin", "another file");
    }

    PublicKey release_public_key() const {
        // A parse failure is reported as a test failure.
        auto parsed = parse_public_key(release_key_.public_key());
        EXPECT_TRUE(parsed) << parsed.message();
        return *parsed;
    }

    // The signature file with line `index` (0-based) replaced by `line`.
    static std::string with_line(const std::string& base64_file, size_t index,
                                 const std::string& line) {
        // A buffer as long as the Base64 text is enough, because decoding always shrinks the data.
        std::string file(base64_file.size(), '\0');
        size_t length = 0;
        sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(),
                          base64_file.data(), base64_file.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL);
        file.resize(length);
        size_t start = 0;
        // Skips `index` newlines; for index 2, start lands on the first character of the third
        // line.
        for (size_t i = 0; i < index; ++i) start = file.find('\n', start) + 1;
        // Replaces the text up to the next newline and keeps that newline, so the lines around it
        // stay as they were.
        file.replace(start, file.find('\n', start) - start, line);
        return base64(file);
    }

    ScratchDir scratch_;
    TestSigningKey release_key_{scratch_.path(), "release"};
    TestSigningKey other_key_{scratch_.path(), "other"};
    // The length 24 keeps the NUL and the bytes after it; without it, the constructor would stop
    // at the NUL.
    std::string archive_ = std::string("archive bytes\0with a NUL", 24);
    std::filesystem::path archive_path_ = scratch_ / "update.tar.gz";
};

TEST_F(MinisignTest, AcceptsPrehashedAndLegacySignatures) {
    const PublicKey key = release_public_key();
    // legacy = false asks the tool for a prehashed signature and true for a legacy one; both must
    // verify.
    for (const bool legacy : {false, true}) {
        const std::string signature =
            release_key_.sign(archive_path_, "file:update.tar.gz", legacy);
        const auto verified = verify_signature(key, signature, archive_);
        EXPECT_TRUE(verified) << (legacy ? "legacy: " : "prehashed: ") << verified.message();
    }
}

TEST_F(MinisignTest, RefusesWhatDoesNotVerify) {
    const PublicKey key = release_public_key();
    const std::string good = release_key_.sign(archive_path_, "file:update.tar.gz");
    const std::string legacy = release_key_.sign(archive_path_, "file:update.tar.gz", true);
    struct Case {
        const char* what;
        std::string signature;
        std::string data;
        const char* message;
    };
    const Case cases[] = {
        {"signed by another key", other_key_.sign(archive_path_, "file:update.tar.gz"), archive_,
         "the update was signed with another key than the release-signing key"},
        {"tampered archive", good, archive_ + "!",
         "the update's signature does not match the downloaded archive"},
        {"tampered archive, legacy", legacy, "Archive bytes",
         "the update's signature does not match the downloaded archive"},
        {"signature of another file", release_key_.sign(scratch_ / "other.bin", "file:other"),
         archive_, "the update's signature does not match the downloaded archive"},
        {"tampered trusted comment", with_line(good, 2, "trusted comment: file:evil.tar.gz"),
         archive_, "the update's trusted comment does not match its signature"},
        {"unknown algorithm", with_line(good, 1, base64("Xx" + std::string(72, 'a'))), archive_,
         "the update's signature uses an unknown algorithm"},
        {"not Base64", "not base64!", archive_,
         "the update's signature is not a minisign signature"},
        {"missing lines", base64("untrusted comment: x\n"), archive_,
         "the update's signature is not a minisign signature"},
        {"empty", "", archive_, "the update's signature is not a minisign signature"},
    };
    for (const Case& c : cases) {
        const auto verified = verify_signature(key, c.signature, c.data);
        ASSERT_FALSE(verified) << c.what;
        EXPECT_EQ(verified.message(), c.message) << c.what;
    }
}

TEST(MinisignKey, ParsesTheConfiguredFormAndRefusesOthers) {
    ScratchDir scratch;
    const TestSigningKey key(scratch.path(), "k");
    const auto parsed = parse_public_key(key.public_key());
    ASSERT_TRUE(parsed) << parsed.message();
    // The key line's bytes after "Ed" are the key id and the Ed25519 key.
    const std::string key_line =
        testing::read_file(scratch / "k.pub")
            .substr(testing::read_file(scratch / "k.pub").find('\n') + 1, 56);
    // The 56 Base64 characters decode to 42 bytes. substr(10) skips the 2 algorithm bytes and the
    // 8 bytes of key id, leaving the 32-byte key.
    std::string raw(42, '\0');
    size_t length = 0;
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(),
                                key_line.data(), key_line.size(), nullptr, &length, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    EXPECT_EQ(std::string(parsed->key.begin(), parsed->key.end()), raw.substr(10));

    // Refused: empty text, a short Base64 text, the key line without its comment line, a key line
    // that is not Base64, and a first line that is not an untrusted comment.
    for (const std::string& text :
         {std::string(), std::string("RWSyzgNdgN9QcmDt"), key_line /* the key line alone */,
          base64("untrusted comment: k\nnot base64\n"), base64("comment\n" + key_line + "\n")}) {
        EXPECT_FALSE(parse_public_key(text)) << text;
    }
}

}  // namespace
}  // namespace qvl::updater

/*
 * Tests the bookmark store: set, get, clear and load over a JSON object file found through
 * log::companion_path, with each value held as a hex string, plus to_hex and from_hex. The tests
 * pin the exact bytes a write produces. They show that no-op calls leave the file untouched, and
 * that unreadable files or values count as absent and are replaced on the next write. They also
 * show that a failed write is silent, and that stale temporary files of killed writers are
 * removed.
 */
#include "fingerprints/fingerprints.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "log/log.h"
#include "support/temp_home.h"

namespace qvl::fingerprints {
namespace {

namespace fs = std::filesystem;

// Points HOME at a fresh folder so that the bookmarks file is private to the test.
class Bookmarks : public ::testing::Test {
protected:
    static fs::path file() { return log::companion_path("fingerprints.json"); }
    static std::string read_file() {
        // The string is sized from file_size, then shrunk to what fread actually returned.
        std::string content(static_cast<size_t>(fs::file_size(file())), '\0');
        std::FILE* in = std::fopen(file().c_str(), "rb");
        if (in == nullptr) return {};
        content.resize(std::fread(content.data(), 1, content.size(), in));
        std::fclose(in);
        return content;
    }
    static void write_file(const std::string& content) {
        // The temporary stream is closed at the end of the statement, so the content is on disk
        // before the next call reads it.
        std::ofstream(file(), std::ios::binary) << content;
    }
    size_t files_in_folder() const {
        return static_cast<size_t>(
            std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()));
    }

    qvl::testing::TempHome home_;
};

TEST_F(Bookmarks, NoFileGivesNoneAndSetCreatesTheExactFileForm) {
    EXPECT_EQ(get("usbhid:0:1493:0030"), std::nullopt);
    set("dcserial:1234", {0x0A, 0xFF, 0x00});
    // The exact form has a two-space indent, lowercase hex and no trailing newline; {0x0A, 0xFF,
    // 0x00} is written as "0aff00".
    EXPECT_EQ(read_file(), "{\n  \"dcserial:1234\": \"0aff00\"\n}");
    EXPECT_EQ(get("dcserial:1234"), (Bytes{0x0A, 0xFF, 0x00}));
    // Only the file itself remains: the temporary file was renamed over it.
    EXPECT_EQ(files_in_folder(), 1u);
}

TEST_F(Bookmarks, SecondMemberKeepsTheFirstAndClearRemovesOnlyItsOwn) {
    set("a", {0x01});
    set("b", {0x02, 0x03});
    EXPECT_EQ(read_file(), "{\n  \"a\": \"01\",\n  \"b\": \"0203\"\n}");
    set("a", {0xFE});
    EXPECT_EQ(get("a"), (Bytes{0xFE}));
    clear("a");
    EXPECT_EQ(read_file(), "{\n  \"b\": \"0203\"\n}");
    // Clearing one member rewrites the rest; clearing the last member leaves an empty object
    // rather than deleting the file.
    clear("b");
    EXPECT_EQ(read_file(), "{}");
    EXPECT_EQ(load().size(), 0u);
}

TEST_F(Bookmarks, UpperCaseHexIsRead) {
    write_file(R"({"k": "0AFF00"})");
    EXPECT_EQ(get("k"), (Bytes{0x0A, 0xFF, 0x00}));
}

TEST_F(Bookmarks, UnusableValuesCountAsNone) {
    // Each value fails for its own reason: odd length, empty, no hex digits, one bad digit, a
    // non-ASCII byte. "00" shows that a single zero byte is still usable.
    write_file(
        R"({"odd": "abc", "empty": "", "zz": "zz", "half": "0z", "wide": "0é", "ok": "00"})");
    for (const char* key : {"odd", "empty", "zz", "half", "wide"}) {
        EXPECT_EQ(get(key), std::nullopt) << key;
    }
    EXPECT_EQ(get("ok"), (Bytes{0x00}));
}

TEST_F(Bookmarks, MalformedFilesCountAsEmptyAndTheNextSetReplacesThem) {
    // The five contents are an array, a non-string value, broken JSON, a key with an invalid UTF-8
    // byte and a bare string; none is a usable object of hex strings.
    for (const std::string& content :
         {std::string(R"(["a", "b"])"), std::string(R"({"a": "01", "n": 5})"),
          std::string("{not json"), std::string("{\"a\": \"01\", \"\xff\": \"02\"}"),
          std::string("\"01\"")}) {
        write_file(content);
        EXPECT_EQ(get("a"), std::nullopt) << content;
        EXPECT_TRUE(load().empty()) << content;
        set("new", {0x42});
        // Even where a usable "a" was present, the rewrite holds only the new member.
        EXPECT_EQ(read_file(), "{\n  \"new\": \"42\"\n}") << content;
    }
}

// Setting no bytes and clearing an absent key count as no-ops. The file is not rewritten, so its
// spacing, key order, upper-case hex and trailing newline all survive.
TEST_F(Bookmarks, NoOpsLeaveTheFileByteForByteUnchanged) {
    // An unusual but valid layout that a rewrite would change.
    const std::string original = "{ \"z\":\"0a\",   \"a\" : \"FF\" }\n";
    write_file(original);
    set("z", {});
    EXPECT_EQ(read_file(), original);
    clear("absent");
    EXPECT_EQ(read_file(), original);

    // Without a file, neither creates one.
    fs::remove(file());
    set("x", {});
    clear("x");
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Bookmarks, UnwritableFolderLosesTheBookmarkSilently) {
    set("a", {0x01});
    const fs::path folder = file().parent_path();
    // With read and search rights but no write right, no new file can be made in the folder; set
    // must return without throwing.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    set("b", {0x02});
    // Full rights come back before any check, so a failing expectation cannot leave the folder
    // locked.
    fs::permissions(folder, fs::perms::owner_all);
    // Root ignores folder permissions; then the write simply succeeds.
    if (::geteuid() != 0) {
        EXPECT_EQ(get("b"), std::nullopt);
    }
    // The earlier bookmark survives the failed write.
    EXPECT_EQ(get("a"), (Bytes{0x01}));
}

TEST(Hex, RoundTripsEveryByteValue) {
    Bytes all;
    // The 256 bytes give 512 hex digits, two lowercase digits per byte: 0x00 opens with "00" and
    // 0xFF closes with "ff".
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
    const std::string hex = to_hex(all);
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
    EXPECT_EQ(from_hex(hex), all);
}

// A writer killed mid-write leaves its temporary file ("fingerprints.json."
// and six characters); the next write removes those left long enough ago,
// not a running writer's, nor files that only look alike.
TEST_F(Bookmarks, StaleTemporaryFilesOfKilledWritersAreRemoved) {
    const fs::path folder = file().parent_path();
    // Writes a file, then moves its modification time back by age, as if it had been written that
    // long ago.
    const auto make = [&](const std::string& name, std::chrono::minutes age) {
        std::ofstream(folder / name) << "{";
        fs::last_write_time(folder / name, fs::file_time_type::clock::now() - age);
    };
    make("fingerprints.json.Ab12Cd", std::chrono::minutes(60));
    // Eleven minutes is already old enough to count as stale; zero minutes is not.
    make("fingerprints.json.zz9Y8x", std::chrono::minutes(11));
    make("fingerprints.json.Qr34St", std::chrono::minutes(0));  // a running writer's
    // Seven characters after the prefix, a hyphen among the six, or a different prefix: none of
    // these matches, so each stays whatever its age.
    make("fingerprints.json.old1234", std::chrono::minutes(60));
    make("fingerprints.json.ab-12c", std::chrono::minutes(60));
    make("connector.log.Ab12Cd", std::chrono::minutes(60));

    set("dcserial:1", {0x01});

    EXPECT_FALSE(fs::exists(folder / "fingerprints.json.Ab12Cd"));
    EXPECT_FALSE(fs::exists(folder / "fingerprints.json.zz9Y8x"));
    for (const char* kept : {"fingerprints.json.Qr34St", "fingerprints.json.old1234",
                             "fingerprints.json.ab-12c", "connector.log.Ab12Cd"}) {
        EXPECT_TRUE(fs::exists(folder / kept)) << kept;
    }
    // The cleanup does not stop the write itself from succeeding.
    EXPECT_EQ(get("dcserial:1"), Bytes{0x01});
}

}  // namespace
}  // namespace qvl::fingerprints

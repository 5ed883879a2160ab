/*
 * Tests the diagnostic report. log::report builds a header plus the tail of the log file,
 * redacting the home directory, and falls back to lines kept in memory when the file is gone or
 * empty. The upload helpers trim the report and the note, and send_report posts them to the fake
 * backend. HomeTest gives each test a fresh temporary HOME, clears USERPROFILE and XDG_STATE_HOME,
 * and resets the in-memory ring before and after each test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "fake_cloud.h"
#include "log/log.h"
#include "log/report.h"
#include "qvl_settings.h"
#include "upload/send_report.h"

namespace qvl {
namespace {

using fake::FakeCloud;
using fake::Recorded;
using fake::Reply;

// Gives each test a throwaway home and puts HOME and USERPROFILE back after.
class HomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Unset variables are saved as nullopt, so TearDown can unset them again instead of
        // setting them empty.
        for (const char* name : {"HOME", "USERPROFILE", "XDG_STATE_HOME"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        // The process id and the test name keep directories apart across concurrent runs and
        // across tests.
        root_ = std::filesystem::temp_directory_path() /
                ("qvl-report-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Home is root/al, so a sibling such as root/alice shares its prefix. The first test shows
        // that prefix being replaced too: root/alice/x becomes ~ice/x.
        home_ = (root_ / "al").string();
        std::filesystem::create_directories(home_);
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("USERPROFILE");
        ::unsetenv("XDG_STATE_HOME");
        // Clearing the ring keeps lines written by other tests out of the memory fallback.
        log::testing::reset_ring();
    }

    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        std::filesystem::remove_all(root_);
        log::testing::reset_ring();
    }

    void write_log_file(const std::string& bytes) {
        // With XDG_STATE_HOME unset, log_path() lies under the temporary HOME.
        std::ofstream(log::log_path(), std::ios::binary | std::ios::trunc) << bytes;
    }

    std::string header() const {
        return std::string("quorvale connector 0.2.4\nplatform: ") + settings::kOsName + " " +
               settings::kArchName + "\nlog: ~/.local/state/quorvale/connector.log\n\n";
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::filesystem::path root_;
    std::string home_;
};

TEST_F(HomeTest, ReportCarriesTheHeaderAndTheWholeSmallLog) {
    std::string log_text = "12:00:00 opened " + root_.string() + "/alice/x\n";
    // The file is padded to exactly 100000 bytes, the keep limit, so nothing is trimmed and only
    // the path is redacted.
    log_text += std::string(100000 - log_text.size(), 'a');
    write_log_file(log_text);
    const std::string text = log::report("0.2.4");
    EXPECT_EQ(text,
              header() + "12:00:00 opened ~ice/x\n" + log_text.substr(log_text.find('\n') + 1));
}

TEST_F(HomeTest, ReportKeepsTheLastHundredThousandBytesFromALineStart) {
    const std::string early = "early line\n";
    // The file is 11 + 51 + 99996 = 100058 bytes, so the last 100000 bytes start at offset 58,
    // inside the line of y characters. The cut moves on to the next line start at 62, which leaves
    // exactly `late`.
    const std::string late = std::string(99990, 'z') + "\nlast\n";  // 99,996 bytes
    write_log_file(early + std::string(50, 'y') + "\n" + late);
    EXPECT_EQ(log::report("0.2.4"), header() + "[older lines trimmed]\n" + late);

    const std::string tail = std::string(99000, 'q') + "\n";
    // The file is 5001 + 99001 = 104002 bytes, so the cut starts at 4002 inside the p line and
    // moves on to `tail`.
    write_log_file(std::string(5000, 'p') + "\n" + tail);
    EXPECT_EQ(log::report("0.2.4"), header() + "[older lines trimmed]\n" + tail);
}

TEST_F(HomeTest, ReportFallsBackToTheMemoryLines) {
    log::write_line("one");
    log::write_line("two " + home_);
    std::filesystem::remove(log::log_path());
    const std::string text = log::report("0.2.4");
    EXPECT_EQ(text.substr(0, header().size()), header());
    const std::string lines = text.substr(header().size());
    // Each memory line carries an eight-byte prefix before its text. The last line is redacted to
    // "~" and has no trailing newline.
    EXPECT_EQ(lines.find(" one\n"), 8u);
    EXPECT_EQ(lines.substr(lines.size() - 6), " two ~");

    // An empty file is treated like a missing one, so the memory lines are used.
    write_log_file("");
    EXPECT_EQ(log::report("0.2.4").substr(header().size()), lines);

    log::testing::reset_ring();
    // With no file content and an empty ring, only the header remains.
    EXPECT_EQ(log::report("0.2.4"), header());
}

TEST_F(HomeTest, RedactUsesHomeThenUserProfile) {
    // Every occurrence of the home path is replaced, including two that are adjacent.
    EXPECT_EQ(log::redact(home_ + "/x " + home_ + home_), "~/x ~~");
    ::setenv("HOME", "/Users/al", 1);
    // Any text starting with the home path is replaced, so /Users/alice becomes ~ice. /Users/a is
    // shorter than home and stays as it is.
    EXPECT_EQ(log::redact("/Users/alice and /Users/al/Library"), "~ice and ~/Library");
    EXPECT_EQ(log::redact("/Users/a"), "/Users/a");

    ::unsetenv("HOME");
    // With neither HOME nor USERPROFILE set, nothing is redacted.
    EXPECT_EQ(log::redact("/Users/al/x"), "/Users/al/x");
    ::setenv("USERPROFILE", "C:\\Users\\al", 1);
    EXPECT_EQ(log::redact("C:\\Users\\al\\log"), "~\\log");
    ::setenv("HOME", "\xFF\xFE", 1);  // not text: USERPROFILE is used
    // The raw bytes in the input are left untouched, and only the USERPROFILE path becomes ~.
    EXPECT_EQ(log::redact("C:\\Users\\al \xFF\xFE"), "~ \xFF\xFE");
    ::setenv("HOME", "", 1);
    // An empty HOME does not fall back to USERPROFILE and redacts nothing.
    EXPECT_EQ(log::redact("C:\\Users\\al"), "C:\\Users\\al");
}

TEST(ReportForSending, CutsToTheLast120000BytesOnACharacterStart) {
    const std::string marker = "[truncated to last 120000 bytes]\n";
    const std::string exact(120000, 'r');
    // Exactly 120000 bytes pass through with no marker.
    EXPECT_EQ(upload::report_for_sending(exact), exact);
    const std::string over = "s" + exact;
    // One byte over the limit adds the marker and keeps the last 120000 bytes.
    EXPECT_EQ(upload::report_for_sending(over), marker + exact);
    const std::string split = "\xC3\xA9" + std::string(119999, 'x');  // the cut falls inside é
    // 2 + 119999 = 120001 bytes, so the cut would start on the second byte of é, a continuation
    // byte. It moves forward one byte and keeps 119999.
    EXPECT_EQ(upload::report_for_sending(split), marker + std::string(119999, 'x'));
    const std::string four = "\xF0\x9F\x90\xA0" + std::string(119998, 'x');  // 🐠, cut after byte 2
    // 4 + 119998 = 120002 bytes, so the cut lands on the character's third byte and skips two
    // continuation bytes, keeping 119998.
    EXPECT_EQ(upload::report_for_sending(four), marker + std::string(119998, 'x'));
}

TEST(NoteForSending, KeepsTheFirst500Characters) {
    std::string note;
    // The note is 600 characters in 900 bytes. Keeping 500 characters means 250 pairs, or 750
    // bytes, so the count is in characters, not bytes.
    for (int i = 0; i < 300; ++i) note += "é~";
    const std::string sent = upload::note_for_sending(note);
    EXPECT_EQ(sent, note.substr(0, 250 * 3));
    const std::string short_note = "短いメモ";
    EXPECT_EQ(upload::note_for_sending(short_note), short_note);
    const std::string exact(500, 'n');
    EXPECT_EQ(upload::note_for_sending(exact), exact);
}

class SendReportTest : public ::testing::Test {
protected:
    FakeCloud cloud;
    // This initializer uses cloud, which works only because cloud is declared first.
    std::string token = cloud.token_reply()["access_token"].get<std::string>();
};

TEST_F(SendReportTest, PostsNotePlatformAndReport) {
    std::string note(600, 'n');
    ASSERT_TRUE(upload::send_report(cloud.config(), token, "the report", note).ok());
    const auto sent = cloud.requests("/diagnostics");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("apikey"), "");
    // The 600-character note arrives cut to 500, and the keys appear in the order note, platform,
    // report.
    EXPECT_EQ(sent[0].body, R"({"note":")" + std::string(500, 'n') + R"(","platform":")" +
                                settings::kOsName + R"(","report":"the report"})");
}

TEST_F(SendReportTest, AnswersByStatus) {
    // Any 2xx status is success whatever the body. 304 gets its own message, and other statuses
    // report the HTTP code.
    const struct {
        Reply reply;
        std::optional<std::string> error;
    } cases[] = {
        {Reply{200, "not even json", "text/plain", {}}, std::nullopt},
        {Reply{204, "", "", {}}, std::nullopt},
        {Reply{304, "", "", {}}, "server said 304"},
        {Reply{500, "boom", "text/plain", {}}, "server answered HTTP 500"},
        {Reply{401, "", "", {}}, "server answered HTTP 401"},
    };
    for (const auto& c : cases) {
        cloud.script("POST", "/diagnostics", [&](const Recorded&) { return c.reply; });
        const Result<void> sent = upload::send_report(cloud.config(), token, "r", "n");
        if (c.error) {
            EXPECT_EQ(sent.message(), *c.error);
        } else {
            EXPECT_TRUE(sent.ok()) << c.reply.status << ": " << sent.message();
        }
    }
}

TEST_F(SendReportTest, FollowsRedirects) {
    cloud.script("POST", "/diagnostics", [](const Recorded&) {
        Reply moved{307, "", "text/plain", {}};
        // The relative Location is resolved against the backend, and the redirected request still
        // carries the bearer token.
        moved.headers["Location"] = "/diagnostics/v2";
        return moved;
    });
    cloud.script("POST", "/diagnostics/v2", [](const Recorded&) { return Reply{201, "", "", {}}; });
    EXPECT_TRUE(upload::send_report(cloud.config(), token, "r", "n").ok());
    EXPECT_EQ(cloud.requests("/diagnostics/v2").at(0).header("Authorization"), "Bearer " + token);

    cloud.script("POST", "/diagnostics", [](const Recorded&) {
        Reply loop{307, "", "text/plain", {}};
        // A redirect to itself ends in an error that mentions redirects.
        loop.headers["Location"] = "/diagnostics";
        return loop;
    });
    EXPECT_NE(upload::send_report(cloud.config(), token, "r", "n").message().find("redirect"),
              std::string::npos);
}

TEST_F(SendReportTest, TransportFailureIsDescribed) {
    auth::CloudConfig config = cloud.config();
    config.backend_base_url = "http://127.0.0.1:1";
    const Result<void> sent = upload::send_report(config, token, "r", "n");
    ASSERT_FALSE(sent.ok());
    // "onnect" matches the transport message whether it writes Connect or connect.
    EXPECT_NE(sent.message().find("onnect"), std::string::npos) << sent.message();
}

}  // namespace
}  // namespace qvl

// The whole update road, run by a small program installed in a temporary
// folder: the feed and the archive come from a local HTTPS server, archives
// are signed with the minisign tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/temp_home.h"
#include "updater/support/https_server.h"
#include "updater/support/scratch.h"
#include "updater/support/signing.h"
#include "updater/updater.h"

namespace qvl::updater {
namespace {

using testing::ScratchDir;
using testing::shell_quote;
using testing::TestHttpsServer;
using testing::TestSigningKey;

// The program's file name, both inside each archive and in the install folder;
// install_folder_entries checks that it is the folder's only entry after each run.
constexpr const char* kProgramName = "quorvale-connector";

// Each test gets a fresh scratch folder holding the server's certificate, a release key, an
// installed copy of the old probe and an archive of the new one. Members are built in declaration
// order, so scratch_ exists before server_ and release_key_ use its path. They are destroyed in
// reverse, so the server stops before the folder is removed.
class UpdateFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(install_folder_);
        std::filesystem::copy_file(QVL_PROBE_OLD, installed_);
        // Mode 0750 is checked after an update, to show that the replacement keeps the installed
        // file's permissions.
        ASSERT_EQ(::chmod(installed_.c_str(), 0750), 0);
        // Kept to prove that failed updates leave the program byte for byte unchanged.
        old_program_ = testing::read_file(installed_);

        // SetUp serves only the archive; each test serves its own feed with serve_feed, and until
        // then /latest.json answers 404.
        archive_path_ = pack("release", testing::read_file(QVL_PROBE_NEW), "0.2.5");
        archive_ = testing::read_file(archive_path_);
        server_.serve("/releases/0.2.5.tar.gz", archive_);
    }

    // An archive of `program` under the name of the release `version`, made in
    // the folder `folder` of the scratch folder.
    std::filesystem::path pack(const std::string& folder, const std::string& program,
                               const std::string& version) {
        const auto content = scratch_ / folder / "content";
        std::filesystem::create_directories(content);
        testing::write_file(content / kProgramName, program);
        // archive_name gives the name the signature's trusted comment must carry for the offered
        // release, as ASignatureForAnotherReleaseIsRefused checks.
        const auto archive = scratch_ / folder / archive_name(version, default_settings().target);
        // -C makes the archive hold the bare program name with no folder before it.
        const std::string tar = "tar -czf " + shell_quote(archive.string()) + " -C " +
                                shell_quote(content.string()) + " " + kProgramName;
        // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that
        // returns a value.
        EXPECT_EQ(testing::run_command(tar).exit_status, 0);
        return archive;
    }

    // Serves the feed of one release whose archive lies at `archive_path`.
    void serve_feed(const std::string& version, const std::string& signature,
                    const std::string& archive_path = "/releases/0.2.5.tar.gz") {
        // The feed lists only default_settings().target, the target the probe keeps, since it
        // changes only the endpoints, key, CA file and version.
        const nlohmann::json feed = {
            {"version", version},
            {"notes", "fixes"},
            {"platforms",
             {{default_settings().target,
               {{"url", server_.url(archive_path)}, {"signature", signature}}}}}};
        server_.serve("/latest.json", feed.dump());
    }

    // Runs the installed program with `arguments`; its standard output.
    std::string run_installed(const std::string& arguments, const std::string& as_user = "") {
        // The settings reach the probe through environment variables; a non-empty as_user is a
        // command prefix placed just before the program path.
        const std::string command = "QVL_PROBE_FEED=" + shell_quote(server_.url("/latest.json")) +
                                    " QVL_PROBE_CA=" + shell_quote(server_.ca_file().string()) +
                                    " QVL_PROBE_PUBKEY=" + shell_quote(release_key_.public_key()) +
                                    " " + as_user + shell_quote(installed_.string()) + " " +
                                    arguments;
        const auto result = testing::run_command(command);
        // Each run must exit with status 0 even when the update fails, because the probe reports
        // failures in its output.
        EXPECT_EQ(result.exit_status, 0) << result.output;
        return result.output;
    }

    std::string log_text() const {
        return testing::read_file(home_.log_folder() / "connector.log");
    }

    // The last `count` lines of the log without their time stamps.
    std::vector<std::string> last_log_lines(size_t count) const {
        std::vector<std::string> lines;
        std::istringstream in(log_text());
        // The first nine characters, the stamp and the space after it, are cut; this is why the
        // checks on these lines have no leading space, unlike the searches in log_text.
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(9));
        // Only the tail is kept: with five lines and count 2, the first three are erased.
        if (lines.size() > count) lines.erase(lines.begin(), lines.end() - count);
        return lines;
    }

    std::vector<std::string> install_folder_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(install_folder_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    qvl::testing::TempHome home_;
    ScratchDir scratch_;
    TestHttpsServer server_{scratch_.path()};
    TestSigningKey release_key_{scratch_.path(), "release"};
    std::filesystem::path install_folder_ = scratch_ / "installed";
    std::filesystem::path installed_ = install_folder_ / kProgramName;
    std::string old_program_;
    std::filesystem::path archive_path_;
    std::string archive_;
};

TEST_F(UpdateFlowTest, ANewerReleaseIsInstalledAndStartedWithTheSameArguments) {
    // Signed with minisign's own trusted comment, which names the archive.
    serve_feed("0.2.5", release_key_.sign(archive_path_, ""));

    // The probe joins its arguments with spaces, so the quoted pair arrives as one argument but
    // prints as "two words". The second "started" line shows that the new program ran with the
    // same arguments and found nothing newer.
    const std::string output = run_installed("--flag 'two words'");

    EXPECT_EQ(output,
              "started 0.2.4 args: --flag two words\n"
              "started 0.2.5 args: --flag two words\n"
              "answer: already up to date\n");
    EXPECT_EQ(testing::read_file(installed_), testing::read_file(QVL_PROBE_NEW));
    struct stat status {};
    ASSERT_EQ(::stat(installed_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0750u);
    // No temporary or old copy is left next to the program.
    EXPECT_EQ(install_folder_entries(), std::vector<std::string>{kProgramName});

    const std::string log = log_text();
    const size_t updating = log.find(" updating to 0.2.5 from " + installed_.string() + "\n");
    const size_t installed = log.find(" update installed, restarting\n");
    ASSERT_NE(updating, std::string::npos) << log;
    ASSERT_NE(installed, std::string::npos) << log;
    EXPECT_LT(updating, installed);
    // The log ends with the restart line, so the new program's run logged nothing.
    EXPECT_TRUE(log.ends_with(" update installed, restarting\n")) << log;

    const auto headers = server_.last_request("/releases/0.2.5.tar.gz");
    ASSERT_TRUE(headers);
    // These are the headers of the archive download; the user agent carries the running version,
    // 0.2.4.
    EXPECT_EQ(headers->find("Accept")->second, "application/octet-stream");
    EXPECT_EQ(headers->find("User-Agent")->second, "Quorvale-Connector-Updater/0.2.4");
}

TEST_F(UpdateFlowTest, NoNewerReleaseOffersNothingAndLogsNothing) {
    // Equal and older feed versions both mean no update: check prints an empty version, install
    // answers already up to date, and neither writes the log.
    for (const char* version : {"0.2.4", "0.2.3"}) {
        serve_feed(version, release_key_.sign(archive_path_, ""));
        // The check answer is printed through dump, hence the quotes around the version.
        EXPECT_EQ(run_installed("check"), "started 0.2.4 args: check\ncheck: \"\"\n") << version;
        EXPECT_EQ(run_installed(""), "started 0.2.4 args:\nanswer: already up to date\n")
            << version;
    }
    EXPECT_EQ(testing::read_file(installed_), old_program_);
    EXPECT_EQ(log_text(), "");

    serve_feed("0.2.5", release_key_.sign(archive_path_, ""));
    // check names the newer version but installs nothing.
    EXPECT_EQ(run_installed("check"), "started 0.2.4 args: check\ncheck: \"0.2.5\"\n");
    EXPECT_EQ(testing::read_file(installed_), old_program_);
}

TEST_F(UpdateFlowTest, ReleasesThatDoNotVerifyAreRefusedWithNothingInstalled) {
    // The second key lives in its own folder, so its signature of the same archive name does not
    // overwrite release_key_'s.
    ScratchDir other_folder;
    const TestSigningKey other_key(other_folder.path(), "other");
    const auto other_file = scratch_ / "other.tar.gz";
    // other_file differs from the archive by one appended byte, so its signature cannot match the
    // served archive.
    testing::write_file(other_file, archive_ + "x");

    std::string tampered = archive_;
    // XOR with 0x20 flips one bit of the middle byte, so the length stays the same and only the
    // content differs.
    tampered[tampered.size() / 2] ^= 0x20;
    server_.serve("/releases/tampered.tar.gz", tampered);

    // The signature file with its trusted comment changed after signing.
    const std::string good = release_key_.sign(archive_path_, "");
    const std::string name = archive_path_.filename().string();
    // sign wrote this file into the key's folder, scratch_, under the archive's name.
    std::string signature_file = testing::read_file(scratch_ / (name + ".minisig"));
    const size_t comment = signature_file.find("file:" + name);
    // Only "file:" plus the name (5 plus the name's length characters) is replaced, so the trusted
    // comment changes while the signature over it stays the old one.
    signature_file.replace(comment, 5 + name.size(), "file:evil.tar.gz");
    const std::string comment_changed = testing::base64(signature_file);

    struct Case {
        const char* what;
        std::string signature;
        std::string archive_path;
        std::string message;
    };
    // Each case swaps in one bad piece and keeps the rest valid. The case "signature of another
    // file" expects a content mismatch, not a wrong-file message, so the archive is checked
    // against the signature before the file name in the comment is compared. A 404 passes through
    // as the download's own message.
    const Case cases[] = {
        {"signed by another key", other_key.sign(archive_path_, ""), "/releases/0.2.5.tar.gz",
         "the update was signed with another key than the release-signing key"},
        {"tampered archive", good, "/releases/tampered.tar.gz",
         "the update's signature does not match the downloaded archive"},
        {"tampered trusted comment", comment_changed, "/releases/0.2.5.tar.gz",
         "the update's trusted comment does not match its signature"},
        {"signature of another file", release_key_.sign(other_file, "file:other.tar.gz"),
         "/releases/0.2.5.tar.gz", "the update's signature does not match the downloaded archive"},
        {"archive missing", good, "/releases/missing.tar.gz",
         "Download request failed with status: 404 Not Found"},
    };
    for (const Case& c : cases) {
        serve_feed("0.2.5", c.signature, c.archive_path);
        EXPECT_EQ(run_installed(""), "started 0.2.4 args:\nanswer: " + c.message + "\n") << c.what;
        EXPECT_EQ(testing::read_file(installed_), old_program_) << c.what;
        EXPECT_EQ(install_folder_entries(), std::vector<std::string>{kProgramName}) << c.what;
        // The attempt line comes just before the failure line, so each failure is logged after the
        // update was begun.
        EXPECT_EQ(last_log_lines(2),
                  (std::vector<std::string>{"updating to 0.2.5 from " + installed_.string(),
                                            "update failed: " + c.message}))
            << c.what;
    }
    // No case got as far as installing.
    EXPECT_EQ(log_text().find("update installed"), std::string::npos);
}

// A correctly signed archive of another release, offered as the newer one,
// is refused: the signature's trusted comment must name the offered archive.
TEST_F(UpdateFlowTest, ASignatureForAnotherReleaseIsRefused) {
    const std::string offered = archive_name("0.2.5", default_settings().target);
    const auto older = scratch_ / archive_name("0.2.3", default_settings().target);
    std::filesystem::copy_file(archive_path_, older);
    // Three names the offered one must not accept: minisign's own comment for the older copy names
    // that file, "timestamp:1" names none, and a name with a suffix is not taken as the offered
    // name.
    const struct {
        std::string signature;
        std::string message;
    } cases[] = {
        {release_key_.sign(older, ""),
         "the update's signature is for " + older.filename().string() + ", not for " + offered},
        {release_key_.sign(archive_path_, "timestamp:1"),
         "the update's signature is for no named file, not for " + offered},
        {release_key_.sign(archive_path_, "timestamp:1 file:" + offered + ".old"),
         "the update's signature is for " + offered + ".old, not for " + offered},
    };
    for (const auto& c : cases) {
        serve_feed("0.2.5", c.signature);
        EXPECT_EQ(run_installed(""), "started 0.2.4 args:\nanswer: " + c.message + "\n");
        EXPECT_EQ(testing::read_file(installed_), old_program_);
        EXPECT_EQ(last_log_lines(1), std::vector<std::string>{"update failed: " + c.message});
    }
}

// The feed holds a few hundred bytes, the archive one program: more is
// refused as it arrives, and an archive whose program is empty is refused.
TEST_F(UpdateFlowTest, OversizedFeedsAndArchivesAndEmptyProgramsAreRefused) {
    // Valid JSON padded with spaces to one byte over kLargestFeed, so only its size can be
    // refused; the message gives the limit as 65536.
    std::string feed = nlohmann::json{{"version", "0.2.5"}}.dump();
    feed.resize(kLargestFeed + 1, ' ');
    server_.serve("/latest.json", feed);
    EXPECT_EQ(run_installed("check"),
              "started 0.2.4 args: check\ncheck: the release feed cannot be fetched: the reply is "
              "larger than 65536 bytes\n");

    // The empty program gets its own scratch subfolder, so the main archive of the same name is
    // not overwritten.
    const auto empty = pack("empty", "", "0.2.5");
    server_.serve("/releases/empty.tar.gz", testing::read_file(empty));
    server_.serve_endless("/releases/endless.tar.gz");
    const struct {
        std::string signature;
        std::string archive_path;
        std::string message;
    } cases[] = {
        {release_key_.sign(archive_path_, ""), "/releases/endless.tar.gz",
         "the update cannot be downloaded: the reply is larger than 268435456 bytes"},
        {release_key_.sign(empty, ""), "/releases/empty.tar.gz",
         "the update archive's program is empty"},
    };
    for (const auto& c : cases) {
        serve_feed("0.2.5", c.signature, c.archive_path);
        EXPECT_EQ(run_installed(""), "started 0.2.4 args:\nanswer: " + c.message + "\n");
        EXPECT_EQ(testing::read_file(installed_), old_program_);
        EXPECT_EQ(install_folder_entries(), std::vector<std::string>{kProgramName});
        EXPECT_EQ(last_log_lines(1), std::vector<std::string>{"update failed: " + c.message});
    }
}

TEST_F(UpdateFlowTest, AnUnwritableFolderIsRefusedBeforeAnythingElse) {
    serve_feed("0.2.5", release_key_.sign(archive_path_, ""));
    // Root writes anywhere, so the program then runs as an unprivileged user.
    std::string as_user;
    if (::geteuid() == 0) {
        // The user switches to nobody and nogroup. The home and scratch folders are opened to
        // everyone, and the program is made runnable by others, so that user can still run it and
        // reach the log.
        as_user = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
        for (const auto& folder : {home_.path(), scratch_.path()}) {
            ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
        }
        ASSERT_EQ(::chmod(installed_.c_str(), 0755), 0);
    }
    // 0555 takes write permission away from the install folder only.
    ASSERT_EQ(::chmod(install_folder_.c_str(), 0555), 0);

    const std::string message = "The app can't update itself where it is (" +
                                install_folder_.string() +
                                "). Move Quorvale Connector into your Applications folder and "
                                "open it from there.";
    EXPECT_EQ(run_installed("", as_user), "started 0.2.4 args:\nanswer: " + message + "\n");
    EXPECT_EQ(testing::read_file(installed_), old_program_);
    EXPECT_EQ(install_folder_entries(), std::vector<std::string>{kProgramName});
    EXPECT_EQ(last_log_lines(1), std::vector<std::string>{"update refused: " + message});
    // The refusal comes before the feed is fetched, so the server saw no request for it.
    EXPECT_EQ(server_.last_request("/latest.json"), std::nullopt)
        << "no feed request after a refusal";
    // Write permission is restored so that ScratchDir's remove_all can delete the folder's
    // entries.
    ASSERT_EQ(::chmod(install_folder_.c_str(), 0755), 0);
}

}  // namespace
}  // namespace qvl::updater

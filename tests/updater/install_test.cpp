// Replacing the installed program, and the check of where it lies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "updater/install.h"
#include "updater/location.h"
#include "updater/support/scratch.h"

namespace qvl::updater {
namespace {

using testing::ScratchDir;

// Sorted because directory_iterator yields names in no particular order.
std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReplaceProgram, PutsTheNewProgramInPlaceWithTheOldPermissions) {
    ScratchDir scratch;
    const auto target = scratch / "quorvale-connector";
    testing::write_file(target, "old program");
    // An explicit 0750 makes the check independent of the umask's default mode.
    ASSERT_EQ(::chmod(target.c_str(), 0750), 0);
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);

    const auto replaced = replace_program(target, "new program, longer than the old one");
    ASSERT_TRUE(replaced) << replaced.message();

    EXPECT_EQ(testing::read_file(target), "new program, longer than the old one");
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    EXPECT_EQ(after.st_mode & 07777, 0750u);
    EXPECT_NE(after.st_ino, before.st_ino) << "a new file renamed over the old, not a rewrite";
    // A single entry shows that no temporary file is left beside the program.
    EXPECT_EQ(folder_entries(scratch.path()), std::vector<std::string>{"quorvale-connector"});
}

TEST(ReplaceProgram, FailsWithoutTouchingAnything) {
    ScratchDir scratch;
    // A missing target fails already at reading the installed program, before anything is written.
    const auto missing = replace_program(scratch / "absent", "new");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.message().starts_with("cannot read the installed program "))
        << missing.message();

    // A target that is a folder: the rename fails and the written file goes again.
    std::filesystem::create_directory(scratch / "program");
    testing::write_file(scratch / "program/inside", "kept");
    const auto onto_folder = replace_program(scratch / "program", "new");
    ASSERT_FALSE(onto_folder);
    EXPECT_TRUE(onto_folder.message().starts_with("cannot put the new program in place of "))
        << onto_folder.message();
    // After the failed rename the scratch folder again holds only "program", and the file inside
    // it is untouched.
    EXPECT_EQ(folder_entries(scratch.path()), std::vector<std::string>{"program"});
    EXPECT_EQ(testing::read_file(scratch / "program/inside"), "kept");
}

TEST(RunningExecutable, IsThisTestProgram) {
    const auto path = running_executable();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->is_absolute());
    // Depends on the test binary being named updater_tests.
    EXPECT_EQ(path->filename(), "updater_tests");
}

constexpr const char* kTranslocation =
    "macOS is running this app from a temporary read-only copy, so it can't replace itself. "
    "Drag Quorvale Connector into your Applications folder, open it from there, and update again.";
constexpr const char* kDiskImage =
    "The app is running from the disk image it arrived in, which is read-only. Drag Quorvale "
    "Connector into your Applications folder, eject the disk image, then open it from "
    "Applications.";

// The message for a folder that cannot be written, with the folder in parentheses.
std::string unwritable(const std::string& folder) {
    return "The app can't update itself where it is (" + folder +
           "). Move Quorvale Connector into your Applications folder and open it from there.";
}

TEST(UpdateLocation, MessagesByPath) {
    struct Case {
        std::string executable;
        std::optional<std::string> problem;
    };
    // A path containing AppTranslocation gets the translocation message even under /Volumes. Other
    // /Volumes paths are disk images. /proc and a folder that does not exist are unwritable and
    // are named by the executable's folder. A bare name with no folder reports no problem.
    const Case cases[] = {
        {"/Volumes/Quorvale/private/var/AppTranslocation/X/d/Quorvale "
         "Connector.app/Contents/MacOS/qvl",
         kTranslocation},
        {"/var/folders/AppTranslocation/X/qvl", kTranslocation},
        {"/Volumes/Quorvale Connector/qvl", kDiskImage},
        {"/proc/qvl-connector", unwritable("/proc")},
        {"/nonexistent-qvl-folder/bin/qvl", unwritable("/nonexistent-qvl-folder/bin")},
        {"qvl-without-folder", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(update_location_problem_at(c.executable), c.problem) << c.executable;
    }
}

TEST(UpdateLocation, PathsThatAreNotUtf8AreReadLossily) {
    // 0xff is not valid UTF-8, so it becomes U+FFFD, encoded as EF BF BD, in the message.
    const std::string folder = "/nonexistent-qvl-\xff";
    EXPECT_EQ(update_location_problem_at(folder + "/qvl"),
              unwritable("/nonexistent-qvl-\xef\xbf\xbd"));
}

TEST(UpdateLocation, AWritableFolderPassesAndKeepsNoProbe) {
    ScratchDir scratch;
    // A probe file left from before must be removed too, not only the probe made by this check.
    testing::write_file(scratch / kProbeFileName, "left from before");
    EXPECT_EQ(update_location_problem_at(scratch / "quorvale-connector"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(scratch / kProbeFileName));
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
    // The running test program lies in the build folder, which can be written.
    EXPECT_EQ(update_location_problem(), std::nullopt);
}

}  // namespace
}  // namespace qvl::updater

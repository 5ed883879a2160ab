/*
 * Tests extract_program, which takes the bytes of a gzip-compressed tar archive and a size limit
 * and yields the one regular file the archive holds. Each archive is built by the system tar tool
 * from files written under the scratch folder's "content" folder. Each test then checks either the
 * extracted bytes or the exact message of the refusal. The size limit is inclusive, a folder entry
 * alone does not count as extra content, and a second file or a symlink does.
 */
#include "updater/archive.h"

#include <gtest/gtest.h>

#include "updater/support/scratch.h"

namespace qvl::updater {
namespace {

using testing::ScratchDir;
using testing::shell_quote;

// A .tar.gz of the files in `content` (relative paths) made by the tar tool.
std::string make_tar_gz(const ScratchDir& scratch, const std::string& content) {
    // Every call writes the same out.tar.gz and tar overwrites it, so the bytes are read back
    // before the next call builds another archive.
    const auto archive = scratch / "out.tar.gz";
    // -C makes member names relative to the content folder, so "bin" stores the folder entry and
    // its file; `content` is not quoted, so "a b" becomes two separate members.
    const std::string command = "tar -czf " + shell_quote(archive.string()) + " -C " +
                                shell_quote((scratch / "content").string()) + " " + content;
    // EXPECT rather than ASSERT because the helper returns a value; a failing tar still reports
    // the command that ran.
    EXPECT_EQ(testing::run_command(command).exit_status, 0) << command;
    return testing::read_file(archive);
}

TEST(UpdateArchive, YieldsItsOneProgram) {
    ScratchDir scratch;
    std::filesystem::create_directories(scratch / "content/bin");
    std::string program(300000, '\0');
    // The pattern avoids long runs of equal bytes, so misplaced or lost data shows up; for example
    // i = 36 gives 252 % 251 = 1.
    for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i * 7 % 251);
    testing::write_file(scratch / "content/bin/quorvale-connector", program);

    // The archive holds the "bin/" folder entry besides the file, and the limit equals the
    // program's exact size.
    const auto nested = extract_program(make_tar_gz(scratch, "bin"), program.size());
    ASSERT_TRUE(nested) << nested.message();
    EXPECT_EQ(*nested, program);
}

TEST(UpdateArchive, RefusesAnEmptyProgramAndOneLargerThanTheLimit) {
    ScratchDir scratch;
    std::filesystem::create_directories(scratch / "content");
    testing::write_file(scratch / "content/empty", "");
    // 3 * 1024 * 1024 is 3145728 bytes; a limit one byte lower refuses it, and a limit equal to
    // its size accepts it.
    testing::write_file(scratch / "content/program", std::string(3 * 1024 * 1024, 'p'));
    const std::string program = make_tar_gz(scratch, "program");

    EXPECT_EQ(extract_program(make_tar_gz(scratch, "empty"), 1024).message(),
              "the update archive's program is empty");
    EXPECT_EQ(extract_program(program, 3 * 1024 * 1024 - 1).message(),
              "the update archive's program is larger than 3145727 bytes");
    EXPECT_TRUE(extract_program(program, 3 * 1024 * 1024));
}

TEST(UpdateArchive, RefusesArchivesThatAreNotOneProgram) {
    ScratchDir scratch;
    std::filesystem::create_directories(scratch / "content/empty");
    testing::write_file(scratch / "content/a", "a");
    testing::write_file(scratch / "content/b", "b");
    // A symlink beside the file counts as more than the program, like a second regular file.
    std::filesystem::create_symlink("a", scratch / "content/link");

    EXPECT_EQ(extract_program(make_tar_gz(scratch, "a b"), 1024).message(),
              "the update archive holds more than the program");
    EXPECT_EQ(extract_program(make_tar_gz(scratch, "a link"), 1024).message(),
              "the update archive holds more than the program");
    EXPECT_EQ(extract_program(make_tar_gz(scratch, "empty"), 1024).message(),
              "the update archive holds no program");

    const std::string archive = make_tar_gz(scratch, "a");
    for (const std::string& broken :
         {std::string("not an archive at all"), archive.substr(0, 30)}) {
        const auto program = extract_program(broken, 1024);
        ASSERT_FALSE(program);
        EXPECT_TRUE(program.message().starts_with("the update archive cannot be read: "))
            << program.message();
    }
}

}  // namespace
}  // namespace qvl::updater

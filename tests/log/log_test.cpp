/*
 * Checks write_line, which sends each line to standard error, then to an in-memory ring read back
 * through buffer(), then to connector.log in the log folder, and keeps going when any one of those
 * fails. The fixture empties the ring before and after each test and holds a TempHome, so files
 * land under home_.log_folder(). Other tests cover stamp_at and tail, how log_path picks its
 * folder from XDG_STATE_HOME, HOME, USERPROFILE or the working directory, and trim_log, which cuts
 * a log over kTrimThreshold down to a marked tail.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "support/files.h"
#include "support/temp_home.h"

namespace qvl::log {
namespace {

using qvl::testing::TempHome;

using qvl::testing::read_file;
using qvl::testing::write_file;

// Strips the "HH:MM:SS " stamp of each line.
std::string without_stamps(const std::string& lines) {
    // The captured line start or newline is put back through $1, so only the stamp goes. For
    // example, "12:00:01 a\n12:00:02 b" becomes "a\nb". Continuation lines that carry no stamp
    // stay as they are.
    return std::regex_replace(lines, std::regex("(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2} "), "$1");
}

// Sends standard error into a pipe for the life of the object.
class CapturedStderr {
public:
    // Keeps a duplicate of the real standard error in saved_ and points descriptor 2 at the pipe's
    // write end. Writers block once the pipe is full, so the tests write only a few lines before
    // draining.
    CapturedStderr() {
        if (::pipe(fds_) != 0) std::abort();
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fds_[1], STDERR_FILENO);
    }
    ~CapturedStderr() {
        restore();
        ::close(fds_[0]);
    }
    // Idempotent, because saved_ is set to -1. Closing fds_[1] drops the last write end, which is
    // what lets reads on the read end reach end-of-file.
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(fds_[1]);
        saved_ = -1;
    }
    // Lets a test read the pipe while the capture is still active.
    int read_end() const { return fds_[0]; }
    // Restores first; otherwise the read loop would block forever instead of stopping at
    // end-of-file.
    std::string drain() {
        restore();
        std::string out;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(fds_[0], chunk, sizeof chunk)) > 0) out.append(chunk, size_t(n));
        return out;
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { testing::reset_ring(); }
    void TearDown() override { testing::reset_ring(); }
    TempHome home_;
};

// stamp_at takes seconds since the epoch and keeps only the UTC time of day. 86400 * 20000 + 86399
// therefore prints 23:59:59. A negative time gives 00:00:00 rather than wrapping to the day
// before.
TEST(Stamp, FormatsUtcTimeOfDay) {
    EXPECT_EQ(stamp_at(0), "00:00:00");
    EXPECT_EQ(stamp_at(14 * 3600 + 3 * 60 + 27), "14:03:27");
    EXPECT_EQ(stamp_at(86400 * 20000 + 23 * 3600 + 59 * 60 + 59), "23:59:59");
    EXPECT_EQ(stamp_at(-1), "00:00:00");  // a clock before 1970
    EXPECT_TRUE(std::regex_match(stamp(), std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]")));
}

// tail keeps the last max bytes, drops everything up to and including the first newline in that
// window, and prefixes kTrimMarker. For example, "one\ntwo\nthree" with max 9 leaves the window
// "two\nthree" and keeps "three". A stray continuation byte at the window's start becomes U+FFFD.
TEST(Tail, CutsAtTheFirstLineStartOfTheWindow) {
    struct Case {
        const char* name;
        std::string bytes;
        size_t max;
        std::string expected;
    };
    const std::string marker(kTrimMarker);
    const Case cases[] = {
        {"no longer than max: unchanged, no marker", "abc\ndef", 7, "abc\ndef"},
        {"invalid UTF-8 replaced without cut", "a\xff", 5, "a\xEF\xBF\xBD"},
        {"kept part starts after the first newline", "one\ntwo\nthree", 9, marker + "three"},
        {"newline is the window's last byte", "abcdef\n", 3, marker},
        {"window without newline kept whole", "abcdefgh", 4, marker + "efgh"},
        {"character cut at the window's start", "x\xC3\xA9z", 2, marker + "\xEF\xBF\xBDz"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tail(c.bytes, c.max), c.expected) << c.name;
    }
}

// Only the first line gets a stamp. Standard error and the file get a trailing newline that the
// ring leaves off, and the file matches standard error byte for byte.
TEST_F(LogTest, LineReachesStderrRingAndFile) {
    CapturedStderr err;
    write_line("hello\nworld");
    const std::string stderr_text = err.drain();
    EXPECT_TRUE(std::regex_match(stderr_text, std::regex("\\d\\d:\\d\\d:\\d\\d hello\nworld\n")));
    EXPECT_EQ(without_stamps(buffer()), "hello\nworld");
    EXPECT_EQ(read_file(home_.log_folder() / "connector.log"), stderr_text);
}

TEST_F(LogTest, WritesStderrThenRingThenFile) {
    // The log file is a FIFO, so the writer blocks in opening it until we read:
    // by then the line must already be on standard error and in the ring.
    const std::filesystem::path fifo = home_.log_folder() / "connector.log";
    std::filesystem::create_directories(home_.log_folder());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    CapturedStderr err;
    std::thread writer([] { write_line("ordered"); });
    std::string seen_on_stderr;
    char chunk[256];
    while (seen_on_stderr.find('\n') == std::string::npos) {
        const ssize_t n = ::read(err.read_end(), chunk, sizeof chunk);
        ASSERT_GT(n, 0);
        seen_on_stderr.append(chunk, size_t(n));
    }
    // The writer reaches the ring next; it cannot get past the FIFO's open.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The 10 s deadline makes a wrong order fail the test instead of hanging it.
    while (buffer().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(without_stamps(buffer()), "ordered");
    // Opening the read end is what lets the writer's blocked open complete.
    const int reader = ::open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    // Joining before reading makes sure the whole line is in the FIFO.
    writer.join();
    const ssize_t n = ::read(reader, chunk, sizeof chunk);
    ::close(reader);
    ASSERT_GT(n, 0);
    EXPECT_EQ(without_stamps(std::string(chunk, size_t(n))), "ordered\n");
    EXPECT_EQ(without_stamps(seen_on_stderr), "ordered\n");
}

// Standard error goes to /dev/null rather than to a CapturedStderr, whose pipe 4001 lines could
// fill. Of 4001 lines the ring keeps m2 to m4001: 4000 lines joined by 3999 newlines with none at
// the end, while the file still starts with m1.
TEST_F(LogTest, RingKeepsTheLast4000Lines) {
    EXPECT_EQ(buffer(), "");
    const int saved = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    for (int i = 1; i <= 4001; ++i) write_line("m" + std::to_string(i));
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(null);
    const std::string ring = without_stamps(buffer());
    EXPECT_EQ(ring.substr(0, 3), "m2\n");
    EXPECT_EQ(ring.substr(ring.size() - 6), "\nm4001");
    EXPECT_EQ(std::count(ring.begin(), ring.end(), '\n'), 3999);
    EXPECT_EQ(without_stamps(read_file(home_.log_folder() / "connector.log")).substr(0, 3), "m1\n");
}

TEST_F(LogTest, PoisonedRingStillWritesStderrAndFile) {
    write_line("before");
    // The holder throws while it has the ring locked. After that, buffer() reports empty even
    // though "before" was stored, and later lines skip the ring.
    testing::run_with_ring_locked([] { throw std::runtime_error("holder failed"); });
    EXPECT_EQ(buffer(), "");
    CapturedStderr err;
    write_line("after");
    EXPECT_EQ(without_stamps(err.drain()), "after\n");
    EXPECT_EQ(buffer(), "");
    EXPECT_EQ(without_stamps(read_file(home_.log_folder() / "connector.log")), "before\nafter\n");
}

TEST_F(LogTest, UnwritableFileOnlyLosesTheFileLine) {
    // A directory at the file's path makes opening the log fail. write_line neither throws nor
    // loses the other two copies.
    std::filesystem::create_directories(home_.log_folder() / "connector.log");  // a folder
    CapturedStderr err;
    write_line("still logged");
    EXPECT_EQ(without_stamps(err.drain()), "still logged\n");
    EXPECT_EQ(without_stamps(buffer()), "still logged");
}

// Standard error piped into a program that has ended: the write fails, the
// process goes on (no SIGPIPE ends it) and the line still reaches the file.
TEST_F(LogTest, StderrWhoseReaderLeftDoesNotEndTheProcess) {
    // Forked so that the default SIGPIPE action can only end the child. Exit code 9 means the pipe
    // could not be made, and 8 means a SIGPIPE was left pending. _exit skips the test runner's
    // cleanup in the copied process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(9);
        ::close(fds[0]);
        ::dup2(fds[1], STDERR_FILENO);
        write_line("nobody reads this");
        write_line("nor this");
        sigset_t pending;
        sigpending(&pending);
        ::_exit(sigismember(&pending, SIGPIPE) == 1 ? 8 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "no SIGPIPE left pending";
    EXPECT_EQ(without_stamps(read_file(home_.log_folder() / "connector.log")),
              "nobody reads this\nnor this\n");
}

// The folder comes from HOME, then from USERPROFILE, and with neither it is a path relative to the
// working directory. log_path creates the folder. The check on Library shows that no other folder
// appears under the home.
TEST(LogPath, StateFolderOfTheHome) {
    TempHome home;
    const std::filesystem::path folder = home.path() / ".local/state/quorvale";
    EXPECT_EQ(log_path(), folder / "connector.log");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(companion_path("running.marker"), folder / "running.marker");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Library"));

    ::unsetenv("HOME");
    ::setenv("USERPROFILE", (home.path() / "profile").c_str(), 1);
    EXPECT_EQ(log_path(), home.path() / "profile/.local/state/quorvale/connector.log");

    ::setenv("HOME", "\xff\xfe", 1);  // not valid Unicode: falls through to USERPROFILE
    EXPECT_EQ(log_path(), home.path() / "profile/.local/state/quorvale/connector.log");

    ::unsetenv("HOME");
    ::unsetenv("USERPROFILE");
    const std::filesystem::path saved_cwd = std::filesystem::current_path();
    std::filesystem::current_path(home.path());
    testing::reset_ring();
    CapturedStderr err;
    write_line("relative");
    // Restores standard error before the checks so that any failure messages show.
    err.restore();
    EXPECT_EQ(log_path(), ".local/state/quorvale/connector.log");
    EXPECT_EQ(without_stamps(read_file(folder / "connector.log")), "relative\n");
    // The working directory is changed back by hand, because the process keeps it after the test
    // ends.
    std::filesystem::current_path(saved_cwd);
    testing::reset_ring();
}

// XDG_STATE_HOME is used only when it is an absolute path; a relative or empty value falls back to
// the home's .local/state. companion_path always resolves in the same folder as log_path.
TEST(LogPath, StateHomeIsTakenOnlyWhenAbsolute) {
    TempHome home;
    const std::filesystem::path state = home.path() / "state";
    struct Case {
        const char* value;
        std::filesystem::path folder;
    };
    const Case cases[] = {
        {state.c_str(), state / "quorvale"},
        {"relative/state", home.path() / ".local/state/quorvale"},
        {"", home.path() / ".local/state/quorvale"},
    };
    for (const Case& c : cases) {
        ::setenv("XDG_STATE_HOME", c.value, 1);
        EXPECT_EQ(log_path(), c.folder / "connector.log") << c.value;
        EXPECT_EQ(companion_path("fingerprints.json"), c.folder / "fingerprints.json") << c.value;
        EXPECT_TRUE(std::filesystem::is_directory(c.folder)) << c.value;
    }
}

TEST(TrimLog, CutsOnlyAboveOneMebibyte) {
    TempHome home;
    const std::filesystem::path file = log_path();
    // Lines of 100 bytes ("...\n"); the first line differs so that a cut shows.
    std::string line(99, 'x');
    line += '\n';
    std::string exactly;
    while (exactly.size() < kTrimThreshold) exactly += line;
    exactly.resize(kTrimThreshold);
    write_file(file, exactly);
    trim_log();
    // A file of exactly kTrimThreshold bytes is left alone; one more byte triggers the cut.
    EXPECT_EQ(std::filesystem::file_size(file), kTrimThreshold);

    std::string one_more = exactly + "y";
    write_file(file, one_more);
    trim_log();
    const std::string trimmed = read_file(file);
    ASSERT_EQ(trimmed.substr(0, kTrimMarker.size()), kTrimMarker);
    const std::string kept = trimmed.substr(kTrimMarker.size());
    EXPECT_LE(kept.size(), kTrimKeep);
    // Because the cut moves forward to a line start, it drops less than one 100-byte line of the
    // kept window.
    EXPECT_GT(kept.size(), kTrimKeep - 100);
    EXPECT_EQ(kept, one_more.substr(one_more.size() - kept.size()));
    EXPECT_EQ(one_more[one_more.size() - kept.size() - 1], '\n');  // starts at a line start
}

TEST(TrimLog, MissingFileIsLeftMissing) {
    TempHome home;
    trim_log();
    EXPECT_FALSE(std::filesystem::exists(log_path()));
}

// A log past the threshold: `count` numbered lines of about 100 bytes.
std::string long_log(size_t count) {
    // Each line is 96 to 100 bytes: "old ", the number, 90 dots and a newline. 20000 lines are
    // about 2 MB.
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += "old " + std::to_string(i) + std::string(90, '.') + "\n";
    return text;
}

// The trim writes the kept tail to a new file and renames it over the log: a
// reader of the old file (or a kill at any moment) sees the old file whole,
// and no temporary file stays behind.
TEST(TrimLog, ReplacesTheLogInOneStep) {
    TempHome home;
    const std::filesystem::path file = log_path();
    const std::string old = long_log(20000);
    write_file(file, old);
    ::chmod(file.c_str(), 0640);
    // This descriptor, opened before the trim, still reads the old file afterwards. The buffer is
    // one byte larger than the old text, so any growth would show.
    const int before = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(before, 0);

    trim_log();

    std::string seen(old.size() + 1, '\0');
    seen.resize(static_cast<size_t>(::pread(before, seen.data(), seen.size(), 0)));
    ::close(before);
    EXPECT_TRUE(seen == old) << "the old file was changed in place";
    EXPECT_EQ(read_file(file), tail(old, kTrimKeep));
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    // Exactly one entry in the folder means no temporary file was left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                            std::filesystem::directory_iterator()),
              1);

    // Killed at any moment, a trim leaves the old log or the new one.
    const std::string trimmed = tail(old, kTrimKeep);
    // The kill lands 0 to 5.9 ms after the fork, in steps of 100 us.
    for (int kill = 0; kill < 60; ++kill) {
        write_file(file, old);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            trim_log();
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(kill * 100));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const std::string left = read_file(file);
        EXPECT_TRUE(left == old || left == trimmed)
            << "after " << kill * 100 << " us: " << left.size() << " bytes";
    }
}

// Lines written while a trim runs all reach the log.
TEST(TrimLog, LinesWrittenDuringTheTrimAreKept) {
    TempHome home;
    // Standard error goes nowhere meanwhile.
    const int saved_stderr = ::dup(STDERR_FILENO);
    const int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_device, STDERR_FILENO);
    for (int round = 0; round < 5; ++round) {
        // Each round starts from a fresh 20 MB log, so the trim has work to do while the writer
        // runs.
        write_file(log_path(), long_log(200000));  // 20 MB: a trim takes a while
        std::atomic<bool> started{false};
        std::thread writer([&] {
            for (int i = 0; i < 3000; ++i) {
                write_line("new " + std::to_string(i));
                // Set after the first line, so the trim starts only once at least one new line has
                // been written.
                started = true;
            }
        });
        while (!started) std::this_thread::yield();
        trim_log();
        writer.join();

        const std::string log = read_file(log_path());
        // The leading space is the one that follows the stamp. Each later line is searched for
        // from the previous match, which checks both that it is there and that the order holds.
        size_t at = log.find(" new 0\n");
        EXPECT_NE(at, std::string::npos) << "round " << round;
        if (at == std::string::npos) continue;
        for (int i = 1; i < 3000; ++i) {
            const size_t next = log.find(" new " + std::to_string(i) + "\n", at);
            EXPECT_NE(next, std::string::npos) << "round " << round << ": line " << i << " lost";
            if (next == std::string::npos) break;
            at = next;
        }
    }
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);
    ::close(null_device);
}

}  // namespace
}  // namespace qvl::log

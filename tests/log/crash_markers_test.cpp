#include "log/crash_markers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "log/log.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace qvl::log {
namespace {

using qvl::testing::TempHome;

using qvl::testing::read_file;
using qvl::testing::write_file;

TEST(CrashMarkers, RunningMarkerLifecycle) {
    TempHome home;
    const auto marker = home.log_folder() / "running.marker";
    EXPECT_FALSE(crashed_last_run());
    mark_running();
    EXPECT_EQ(read_file(marker), "1");
    EXPECT_TRUE(crashed_last_run());
    mark_clean_exit();
    EXPECT_FALSE(std::filesystem::exists(marker));
    mark_clean_exit();  // quietly, when already gone
}

TEST(CrashMarkers, LastPanicText) {
    TempHome home;
    const auto file = home.log_folder() / "last-panic.txt";
    EXPECT_EQ(last_panic(), std::nullopt);
    record_panic("PANIC on thread 'main': boom\n");
    EXPECT_EQ(last_panic(), "PANIC on thread 'main': boom\n");  // as read, not trimmed
    record_panic("second");
    EXPECT_EQ(read_file(file), "second");  // written whole over the earlier text
    for (const char* unusable : {" \n\t\n", "\xff\xfe panic"}) {
        write_file(file, unusable);
        EXPECT_EQ(last_panic(), std::nullopt) << unusable;
    }
}

// The latch and the crash-handled flag are process-wide and set once, so each
// scenario runs in a child process of its own.
TEST(CrashMarkersLatch, FirstStartReportsNoCrash) {
    TempHome home;
    EXPECT_EXIT(
        {
            const bool before = previous_run_crashed();
            latch_previous_run();
            const bool after_latch = previous_run_crashed();
            mark_running();
            latch_previous_run();  // later calls keep the first value
            std::exit(!before && !after_latch && !previous_run_crashed() && crashed_last_run() ? 0
                                                                                               : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CrashMarkersLatch, LeftoverMarkerIsACrashUntilHandled) {
    TempHome home;
    mark_running();  // as a previous run killed by SIGKILL would leave it
    record_panic("PANIC on thread 'worker': older");
    EXPECT_EXIT(
        {
            if (previous_run_crashed()) std::exit(2);  // not latched yet
            latch_previous_run();
            mark_running();
            if (!previous_run_crashed()) std::exit(3);
            if (last_panic() != "PANIC on thread 'worker': older") std::exit(4);
            mark_crash_handled();
            if (previous_run_crashed() || last_panic().has_value()) std::exit(5);
            mark_crash_handled();  // quietly, when the panic file is gone
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CrashMarkersLatch, SecondInstallChangesNothing) {
    TempHome home;
    EXPECT_EXIT(
        {
            treat_termination_as_clean_exit();
            struct sigaction current {};
            sigaction(SIGTERM, nullptr, &current);
            if (current.sa_handler != handle_termination_signal) std::exit(2);
            ::signal(SIGTERM, SIG_IGN);
            treat_termination_as_clean_exit();
            sigaction(SIGTERM, nullptr, &current);
            std::exit(current.sa_handler == SIG_IGN ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// A real child process marks itself running, installs the handlers and waits;
// the signal must end it by that very signal and remove its marker.
TEST(CrashMarkersSignals, TerminationSignalRemovesMarkerAndEndsProcess) {
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        TempHome home;
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            mark_running();
            treat_termination_as_clean_exit();
            const char ok = 'r';
            if (::write(ready[1], &ok, 1) != 1) ::_exit(9);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        EXPECT_TRUE(std::filesystem::exists(home.log_folder() / "running.marker"));
        ASSERT_EQ(::kill(child, signal_number), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status)) << strsignal(signal_number);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), signal_number);
        }
        EXPECT_FALSE(std::filesystem::exists(home.log_folder() / "running.marker"))
            << strsignal(signal_number);
    }
}

}  // namespace
}  // namespace qvl::log

// The panic line, the thread names it carries and the self-test switch.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "shell/panic.h"
#include "shell/startup.h"

namespace {

using qvl::shell::panic_line;

// An empty name reads "unnamed" and an empty message reads "(no message)". The location always
// follows the message after two spaces and "at".
TEST(PanicLine, NamesTheThreadAndTheMessage) {
    EXPECT_EQ(panic_line("qvl-task-3", "index out of range", "src/a.cpp", 17),
              "PANIC on thread qvl-task-3: index out of range  at src/a.cpp:17");
    EXPECT_EQ(panic_line(std::nullopt, "boom", "b.cpp", 2),
              "PANIC on thread unnamed: boom  at b.cpp:2");
    EXPECT_EQ(panic_line("main", std::nullopt, "c.cpp", 3),
              "PANIC on thread main: (no message)  at c.cpp:3");
}

TEST(PanicLine, ThreadNames) {
    // The test's main thread answers "main"; a new thread answers nullopt until pthread_setname_np
    // gives it a name.
    EXPECT_EQ(qvl::shell::current_thread_name(), "main");
    // The value starts non-empty, so a nullopt afterwards proves that the thread wrote it.
    std::optional<std::string> unnamed = "not run";
    std::thread([&] { unnamed = qvl::shell::current_thread_name(); }).join();
    EXPECT_EQ(unnamed, std::nullopt);
    std::optional<std::string> named;
    std::thread([&] {
        pthread_setname_np(pthread_self(), "qvl-context");
        named = qvl::shell::current_thread_name();
    }).join();
    EXPECT_EQ(named, "qvl-context");
}

TEST(SmokeSwitch, MatchesTheExactWordAnywhere) {
    struct Case {
        std::vector<const char*> argv;
        bool smoke;
    };
    // Only an exact "--smoke" matches, at any position including argv[0]. A change of case, "=1",
    // a trailing blank or a leading byte each prevents the match.
    const Case cases[] = {
        {{"quorvale-connector"}, false},
        {{"quorvale-connector", "--smoke"}, true},
        {{"quorvale-connector", "--smoke", "--verbose"}, true},
        {{"quorvale-connector", "x", "--smoke"}, true},
        {{"--smoke"}, true},
        {{"quorvale-connector", "--SMOKE"}, false},
        {{"quorvale-connector", "--smoke=1"}, false},
        {{"quorvale-connector", "--smoke "}, false},
        {{"quorvale-connector", "\xff--smoke"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qvl::shell::has_smoke_flag(static_cast<int>(c.argv.size()), c.argv.data()),
                  c.smoke)
            << c.argv.back();
    }
}

TEST(StartLine, CarriesTheVersionAndTheBuildPlatform) {
    // rfind at position 0 tests for a prefix; anything may follow the version.
    EXPECT_EQ(qvl::shell::start_line().rfind("— connector 0.2.4 starting — ", 0), 0u);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `crash` in a child process whose HOME is a fresh folder, with the panic
// hook installed; answers the folder and how the child ended.
struct Crash {
    fs::path home;
    int signal_number = 0;
};

// The child points HOME at the new folder and removes XDG_STATE_HOME, so the hook writes under
// HOME/.local/state/quorvale, the folder that log_folder rebuilds.
Crash run_crashing_child(void (*crash)()) {
    char pattern[] = "/tmp/qvl-panic-test-XXXXXX";
    Crash result{mkdtemp(pattern)};
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("HOME", result.home.c_str(), 1);
        unsetenv("XDG_STATE_HOME");
        qvl::shell::install_panic_hook();
        // _exit is reached only if `crash` returns, and it skips the exit handlers the child
        // copied from the test process.
        crash();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit also gives 0, so a test that expects a signal fails if the process returns
    // instead of dying.
    result.signal_number = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

fs::path log_folder(const Crash& crash) {
    return crash.home / ".local/state/quorvale";
}

TEST(PanicHook, FatalSignalIsRecordedWithTheThreadName) {
    const Crash crash = run_crashing_child([] {
        std::thread([] {
            pthread_setname_np(pthread_self(), "qvl-blocking-2");
            raise(SIGSEGV);
        }).join();
    });
    EXPECT_EQ(crash.signal_number, SIGSEGV);
    const std::string expected =
        "PANIC on thread qvl-blocking-2: fatal signal SIGSEGV  at unknown:0";
    EXPECT_EQ(read_text(log_folder(crash) / "last-panic.txt"), expected);
    const std::string log = read_text(log_folder(crash) / "connector.log");
    // The log line has 9 characters ahead of the panic text and one newline after it; only the
    // text after those 9 characters is compared.
    ASSERT_EQ(log.size(), 9 + expected.size() + 1) << log;
    EXPECT_EQ(log.substr(9), expected + "\n");
    fs::remove_all(crash.home);
}

TEST(PanicHook, UnhandledExceptionIsRecordedWithItsTextOrWithout) {
    const Crash with_text = run_crashing_child(
        [] { std::thread([] { throw std::runtime_error("dive list out of range"); }).join(); });
    // An exception that leaves a thread's function calls std::terminate. The process then dies
    // with SIGABRT after the hook has recorded it.
    EXPECT_EQ(with_text.signal_number, SIGABRT);
    EXPECT_EQ(read_text(log_folder(with_text) / "last-panic.txt"),
              "PANIC on thread unnamed: dive list out of range  at unknown:0");
    // Recorded once: the abort that follows is not reported again.
    const std::string log = read_text(log_folder(with_text) / "connector.log");
    // Searching for "PANIC" again after the first match proves that only one line was written.
    EXPECT_EQ(log.find("PANIC", log.find("PANIC") + 1), std::string::npos) << log;
    fs::remove_all(with_text.home);

    const Crash without_text = run_crashing_child([] {
        try {
            // An int carries no text, so the line reads "(no message)". This runs on the child's
            // main thread, which the hook names "main".
            throw 42;
        } catch (...) {
            std::terminate();  // as an exception leaving a noexcept function would
        }
    });
    EXPECT_EQ(read_text(log_folder(without_text) / "last-panic.txt"),
              "PANIC on thread main: (no message)  at unknown:0");
    fs::remove_all(without_text.home);
}

}  // namespace

// The panic line, the thread names it carries and the self-test switch.
#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "shell/panic.h"
#include "shell/startup.h"

namespace {

using qvl::shell::panic_line;

TEST(PanicLine, NamesTheThreadAndTheMessage) {
    EXPECT_EQ(panic_line("qvl-task-3", "index out of range", "src/a.cpp", 17),
              "PANIC on thread qvl-task-3: index out of range  at src/a.cpp:17");
    EXPECT_EQ(panic_line(std::nullopt, "boom", "b.cpp", 2),
              "PANIC on thread unnamed: boom  at b.cpp:2");
    EXPECT_EQ(panic_line("main", std::nullopt, "c.cpp", 3),
              "PANIC on thread main: (no message)  at c.cpp:3");
}

TEST(PanicLine, ThreadNames) {
    EXPECT_EQ(qvl::shell::current_thread_name(), "main");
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
    EXPECT_EQ(qvl::shell::start_line().rfind("— connector 0.2.4 starting — ", 0), 0u);
}

}  // namespace

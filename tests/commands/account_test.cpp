// Sign-in, session, report, crash, version and launcher commands against the
// fake cloud and the scripted browser.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "auth/session.h"
#include "auth/sign_in.h"
#include "commands/command_host.h"
#include "log/crash_markers.h"
#include "log/log.h"
#include "qvl_settings.h"

namespace qvl::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Expected auth_status answers as exact dumps. Signed out has empty texts, and kDee is what
// sign-in against the fake cloud returns by default.
constexpr const char* kSignedOut = R"({"signed_in":false,"email":"","avatar_url":"","name":""})";
constexpr const char* kDee =
    R"({"signed_in":true,"email":"diver@example.com","avatar_url":"https://img/d.png","name":"Dee Diver"})";

class AccountCommands : public ::testing::Test {
protected:
    testing::TempHome home;
    CommandHost host;
};

TEST_F(AccountCommands, SignInStoresTheSessionAndBringsTheWindowForward) {
    EXPECT_EQ(call(host, "auth_status").dump(), kSignedOut);
    // A null provider falls back to google and the window is brought forward once. Signing out
    // clears the stored session text, and a second sign-in with apple opens a second browser URL.
    const Answered signed_in = call(host, "sign_in", {{"provider", nullptr}});
    ASSERT_TRUE(signed_in.ok) << signed_in.error;
    EXPECT_EQ(signed_in.dump(), kDee);
    EXPECT_EQ(host.windows_brought, 1);
    ASSERT_EQ(host.browser.opened().size(), 1u);
    EXPECT_EQ(fake::BrowserLauncher::param_of(host.browser.opened()[0], "provider"), "google");

    EXPECT_EQ(call(host, "auth_status").dump(), kDee);
    EXPECT_EQ(call(host, "sign_out").dump(), kSignedOut);
    EXPECT_EQ(call(host, "auth_status").dump(), kSignedOut);
    EXPECT_FALSE(host.memory.session_text().has_value());

    ASSERT_TRUE(call(host, "sign_in", {{"provider", "apple"}}).ok);
    EXPECT_EQ(fake::BrowserLauncher::param_of(host.browser.opened()[1], "provider"), "apple");
}

TEST_F(AccountCommands, AProfileWithoutPictureOrNameGivesEmptyTexts) {
    // A user with only id and email: the missing picture and name come back as empty strings, not
    // null or absent.
    host.cloud_server.set_user({{"id", "user-2"}, {"email", "bare@example.com"}});
    EXPECT_EQ(call(host, "sign_in").dump(),
              R"({"signed_in":true,"email":"bare@example.com","avatar_url":"","name":""})");
}

TEST_F(AccountCommands, CancelEndsAWaitingSignIn) {
    // The browser records the URL but does not complete the sign-in, so sign_in stays waiting
    // until cancelled.
    host.browser_follows_sign_in = false;
    const uint64_t before = auth::SIGN_IN_GEN.load();
    // SIGN_IN_GEN changing shows the pending sign-in has started, so cancel_sign_in reaches a
    // sign-in already under way.
    auto pending = std::async(std::launch::async, [this] { return call(host, "sign_in"); });
    while (auth::SIGN_IN_GEN.load() == before) std::this_thread::sleep_for(1ms);
    // Cancelling answers null, and the waiting sign_in fails with the cancelled message and brings
    // no window forward.
    EXPECT_EQ(call(host, "cancel_sign_in").value, nullptr);
    const Answered answered = pending.get();
    EXPECT_EQ(answered.error, "sign-in cancelled");
    EXPECT_EQ(host.windows_brought, 0);
}

TEST_F(AccountCommands, SessionStates) {
    // Signed out, ensure_session answers false and touch_platform is never called.
    EXPECT_EQ(call(host, "session_state").value, "signed_out");
    EXPECT_EQ(call(host, "ensure_session").value, false);
    EXPECT_TRUE(host.cloud_server.requests("/rest/v1/rpc/touch_platform").empty());

    host.sign_in_directly();
    EXPECT_EQ(call(host, "session_state").value, "valid");
    EXPECT_EQ(call(host, "ensure_session").value, true);
    EXPECT_EQ(host.cloud_server.requests("/rest/v1/rpc/touch_platform").size(), 2u);

    // Without network the session is kept.
    const auth::CloudConfig reachable = host.cloud_config;
    // An unreachable cloud URL plus expires_at 1 makes the stored session stale with no way to
    // refresh it: the state is offline and the session stays stored.
    host.cloud_config.cloud_base_url = "http://127.0.0.1:1";
    auth::StoredSession stale = *auth::stored_session(host.memory);
    stale.expires_at = 1;
    ASSERT_TRUE(auth::store_session(host.memory, stale).ok());
    EXPECT_EQ(call(host, "session_state").value, "offline");
    EXPECT_EQ(call(host, "ensure_session").value, false);
    EXPECT_TRUE(auth::stored_session(host.memory).has_value());

    // An expired session that cannot be refreshed is deleted.
    host.cloud_config = reachable;
    // The token endpoint now refuses refresh with 401 invalid_grant. auth_status still reports
    // signed in until session_state finds the session expired and deletes it.
    host.cloud_server.script("POST", "/auth/v1/token", [](const fake::Recorded&) {
        return fake::Reply::json({{"error", "invalid_grant"}}, 401);
    });
    EXPECT_EQ(call(host, "auth_status").value["signed_in"], true);
    EXPECT_EQ(call(host, "session_state").value, "expired");
    EXPECT_EQ(call(host, "auth_status").dump(), kSignedOut);
}

TEST_F(AccountCommands, DiagnosticsReports) {
    // The report begins with the app name and version, and generating it sends nothing to the
    // backend.
    log::write_line("a line for the report");
    const Answered report = call(host, "diagnostics");
    ASSERT_TRUE(report.ok);
    EXPECT_TRUE(report.value.get<std::string>().starts_with("quorvale connector 0.2.4"));
    EXPECT_TRUE(host.cloud_server.requests("/diagnostics").empty());

    // Sending needs a session; once signed in, both the note and the logged line appear in the
    // request body.
    EXPECT_EQ(call(host, "send_diagnostics", {{"note", "it froze"}}).error,
              "sign in first — reports are attached to your account");
    host.sign_in_directly();
    EXPECT_EQ(call(host, "send_diagnostics", {{"note", "it froze"}}).value, nullptr);
    const auto sent = host.cloud_server.requests("/diagnostics");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].body.find("it froze"), std::string::npos);
    EXPECT_NE(sent[0].body.find("a line for the report"), std::string::npos);

    // A 429 reply makes send_diagnostics fail with a non-empty error.
    host.cloud_server.script("POST", "/diagnostics", [](const fake::Recorded&) {
        return fake::Reply::json({{"error", "too many reports"}}, 429);
    });
    const Answered refused = call(host, "send_diagnostics", {{"note", ""}});
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.error.empty());
}

// Runs `scenario` in a death-test child and ends the child: status 0 when no
// assertion failed, else 1 with the failures on standard error, the one channel
// from the child that the parent shows.
template <class Scenario>
[[noreturn]] void run_and_exit(Scenario scenario) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        // Failures raised inside scenario, on any thread, are captured into results instead of
        // being reported.
        scenario();
    }
    bool failed = false;
    for (int i = 0; i < results.size(); ++i) {
        const ::testing::TestPartResult& result = results.GetTestPartResult(i);
        if (!result.failed()) continue;
        failed = true;
        // file_name may be null, so a question mark is printed in its place.
        std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                     result.line_number(), result.summary());
    }
    // _Exit skips normal cleanup, so all streams are flushed first or buffered failure lines could
    // be lost.
    std::fflush(nullptr);
    std::_Exit(failed ? 1 : 0);
}

// Whether the previous run crashed is latched once per process, and other tests
// (and this one, when repeated) mark crashes handled; so this one runs in a
// process of its own, started afresh.
TEST_F(AccountCommands, ACrashStaysPendingUntilItsReportIsSent) {
    // The threadsafe style re-executes the test binary for the child, giving it the fresh process
    // that the once-per-process latch needs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto scenario = [this] {
        // Writing the running marker before latching makes the previous run count as crashed.
        std::ofstream(log::companion_path(log::kRunningMarker)) << "1";
        log::latch_previous_run();
        ASSERT_TRUE(log::previous_run_crashed());
        // Without a recorded panic the pending text is a generic message; after record_panic it is
        // the panic line itself.
        EXPECT_EQ(call(host, "crash_pending").value, "The app closed unexpectedly.");
        log::record_panic("PANIC on thread main: boom  at a.cpp:1");
        EXPECT_EQ(call(host, "crash_pending").value, "PANIC on thread main: boom  at a.cpp:1");

        // Sending without a session fails and leaves the crash pending.
        EXPECT_EQ(call(host, "send_crash_report", {{"auto", false}}).error,
                  "sign in first — reports are attached to your account");
        EXPECT_EQ(call(host, "crash_pending").value, "PANIC on thread main: boom  at a.cpp:1");

        host.sign_in_directly();
        // Once signed in, the automatic report is sent and marked as such in its body. It clears
        // both the pending crash and the last panic, and dismissing afterwards still answers null.
        EXPECT_EQ(call(host, "send_crash_report", {{"auto", true}}).value, nullptr);
        const auto sent = host.cloud_server.requests("/diagnostics");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_NE(sent[0].body.find("automatic crash report"), std::string::npos);
        EXPECT_EQ(call(host, "crash_pending").value, "");
        EXPECT_FALSE(log::last_panic().has_value());
        EXPECT_EQ(call(host, "dismiss_crash_report").value, nullptr);
    };
    // Exit code 0 means no assertion failed inside the scenario; the empty pattern accepts any
    // standard error output.
    EXPECT_EXIT(run_and_exit(scenario), ::testing::ExitedWithCode(0), "");
}

TEST_F(AccountCommands, VersionSuuntoStatusAndLauncher) {
    EXPECT_EQ(call(host, "app_version").value, "0.2.4");
    // Suunto is available only with a session; connected stays false here.
    EXPECT_EQ(call(host, "suunto_status").dump(), R"({"available":false,"connected":false})");
    host.sign_in_directly();
    EXPECT_EQ(call(host, "suunto_status").dump(), R"({"available":true,"connected":false})");

    // Each opener answers null, and the opened URLs are, in order, the website, its import-data
    // page and a feedback mailto with a subject.
    for (const char* command : {"open_webapp", "open_suunto_connect", "open_feedback_email"}) {
        EXPECT_EQ(call(host, command).value, nullptr) << command;
    }
    const std::string site = settings::kWebsiteUrl;
    EXPECT_EQ(host.browser.opened(),
              (std::vector<std::string>{site, site + "/#settings/importdata",
                                        std::string("mailto:") + settings::kFeedbackEmail +
                                            "?subject=Connector%20feedback"}));
    // A launcher that fails changes nothing for the page.
    host.browser.set_failing(true);
    EXPECT_EQ(call(host, "open_webapp").value, nullptr);
}

}  // namespace
}  // namespace qvl::test

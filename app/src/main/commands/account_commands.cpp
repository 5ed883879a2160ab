// Sign-in, session, reports, crash, version and the launcher commands.
#include <string>

#include "auth/session.h"
#include "auth/sign_in.h"
#include "commands/args.h"
#include "commands/blocking.h"
#include "commands/bodies.h"
#include "commands/json_forms.h"
#include "log/crash_markers.h"
#include "log/report.h"
#include "qvl_settings.h"
#include "upload/logbook.h"
#include "upload/send_report.h"

namespace qvl::commands::bodies {
namespace {

// This is the provider used when sign_in gets no "provider" key or a null one.
constexpr const char* kDefaultProvider = "google";
// This is passed to sign_in_blocking as the sign-in limit: 300 seconds, which is five minutes.
constexpr uint64_t kSignInLimitSeconds = 300;
// This note text is sent with the report when send_crash_report gets auto set to true.
constexpr const char* kAutomaticCrashNote = "automatic crash report";
constexpr const char* kUserCrashNote = "crash report (sent by the user)";
// This text replaces any failure to get an access token, whatever the underlying cause.
constexpr const char* kReportNeedsSession = "sign in first — reports are attached to your account";
// This is returned by crash_pending when the previous run crashed but no panic text was recorded.
constexpr const char* kUnexpectedClose = "The app closed unexpectedly.";

// Sends a report with `note`, then runs `after_success` on the task runtime.
template <class AfterSuccess>
void submit_report(Host& host, std::string note, const AnswerPtr& answer,
                   AfterSuccess after_success) {
    // run_blocking gets two functions. The first fetches a token, builds the report and sends it.
    // The second turns the outcome into the answer. host is captured by reference and must outlive
    // the call.
    run_blocking<bool>(
        host, answer,
        [&host, note = std::move(note)]() -> Result<bool> {
            Result<auth::StoredSession> session =
                auth::access_token(host.cloud(), host.credentials());
            if (!session) return make_error(kReportNeedsSession);
            const std::string report = log::report(settings::kVersion);
            Result<void> sent =
                upload::send_report(host.cloud(), session->access_token, report, note);
            if (!sent) return sent.error();
            return true;
        },
        [answer, after_success = std::move(after_success)](Result<bool> outcome) {
            // after_success runs only when sending succeeded, and before ok. A failed crash report
            // therefore stays unhandled.
            if (!outcome) return answer->fail(outcome.message());
            after_success();
            answer->ok(nullptr);
        });
}

}  // namespace

void sign_in(Host& host, const nlohmann::json& args, const AnswerPtr& answer) {
    // An absent or null provider falls back to kDefaultProvider. A non-string provider fails the
    // call before any blocking work starts.
    Result<std::optional<std::string>> provider = Args("sign_in", args).optional_text("provider");
    if (!provider) return answer->fail(provider.message());
    run_blocking<AuthStatus>(
        host, answer,
        [&host, provider = provider->value_or(kDefaultProvider)]() -> Result<AuthStatus> {
            Result<auth::StoredSession> session = auth::sign_in_blocking(
                host.cloud(), host.credentials(), host.launcher(), provider, kSignInLimitSeconds);
            if (!session) return session.error();
            return AuthStatus::of(*session);
        },
        [&host, answer](Result<AuthStatus> outcome) {
            if (!outcome) return answer->fail(outcome.message());
            // The window is brought forward only after a successful sign-in, and before the status
            // is answered.
            host.bring_window_forward();
            answer->ok(auth_status_json(*outcome));
        });
}

void sign_out(Host& host, const nlohmann::json&, const AnswerPtr& answer) {
    // Sign-out runs synchronously and always answers an empty, signed-out status.
    auth::sign_out(host.credentials());
    answer->ok(auth_status_json(AuthStatus{}));
}

void auth_status(Host& host, const nlohmann::json&, const AnswerPtr& answer) {
    const std::optional<auth::StoredSession> session = auth::stored_session(host.credentials());
    answer->ok(auth_status_json(session ? AuthStatus::of(*session) : AuthStatus{}));
}

void cancel_sign_in(Host&, const nlohmann::json&, const AnswerPtr& answer) {
    // This only increments auth::SIGN_IN_GEN and answers null at once. It does not wait for a
    // running sign_in to finish.
    auth::SIGN_IN_GEN.fetch_add(1);
    answer->ok(nullptr);
}

void ensure_session(Host& host, const nlohmann::json&, const AnswerPtr& answer) {
    run_blocking<bool>(
        host, answer,
        [&host]() -> Result<bool> {
            Result<auth::StoredSession> session =
                auth::access_token(host.cloud(), host.credentials());
            // Having no usable token is answered as false, not as an error.
            if (!session) return false;
            upload::touch_platform(host.cloud(), session->access_token);
            return true;
        },
        [answer](Result<bool> outcome) {
            if (!outcome) return answer->fail(outcome.message());
            answer->ok(*outcome);
        });
}

void session_state(Host& host, const nlohmann::json&, const AnswerPtr& answer) {
    run_blocking<std::string>(
        host, answer,
        [&host]() -> Result<std::string> {
            // Each kind maps to one text. Valid also calls touch_platform, and Expired also clears
            // the stored session.
            auth::SessionCheck check = auth::check_session(host.cloud(), host.credentials());
            switch (check.kind) {
                case auth::SessionCheck::Kind::Valid:
                    upload::touch_platform(host.cloud(), check.session->access_token);
                    return std::string("valid");
                case auth::SessionCheck::Kind::SignedOut:
                    return std::string("signed_out");
                case auth::SessionCheck::Kind::Expired:
                    auth::sign_out(host.credentials());
                    return std::string("expired");
                case auth::SessionCheck::Kind::Offline:
                    break;
            }
            return std::string("offline");
        },
        [answer](Result<std::string> outcome) {
            // The page never receives a failure here: an error outcome is reported as "offline",
            // the same as an Offline check.
            answer->ok(outcome ? *outcome : std::string("offline"));
        });
}

void send_diagnostics(Host& host, const nlohmann::json& args, const AnswerPtr& answer) {
    Result<std::string> note = Args("send_diagnostics", args).text("note");
    if (!note) return answer->fail(note.message());
    submit_report(host, std::move(note).value(), answer, [] {});
}

void send_crash_report(Host& host, const nlohmann::json& args, const AnswerPtr& answer) {
    Result<bool> automatic = Args("send_crash_report", args).boolean("auto");
    if (!automatic) return answer->fail(automatic.message());
    // The auto flag only chooses the note text; both paths mark the crash handled after a
    // successful send.
    submit_report(host, *automatic ? kAutomaticCrashNote : kUserCrashNote, answer,
                  [] { log::mark_crash_handled(); });
}

void crash_pending(Host&, const nlohmann::json&, const AnswerPtr& answer) {
    // An empty string tells the page that no crash is pending.
    if (!log::previous_run_crashed()) return answer->ok("");
    answer->ok(log::last_panic().value_or(kUnexpectedClose));
}

void dismiss_crash_report(Host&, const nlohmann::json&, const AnswerPtr& answer) {
    log::mark_crash_handled();
    answer->ok(nullptr);
}

void diagnostics(Host&, const nlohmann::json&, const AnswerPtr& answer) {
    answer->ok(log::report(settings::kVersion));
}

void app_version(Host&, const nlohmann::json&, const AnswerPtr& answer) {
    answer->ok(settings::kVersion);
}

void suunto_status(Host& host, const nlohmann::json&, const AnswerPtr& answer) {
    answer->ok(upload::fetch_suunto_status(host.cloud(), host.credentials()));
}

void open_webapp(Host& host, const nlohmann::json&, const AnswerPtr& answer) {
    (void)host.launcher().open_url(settings::kWebsiteUrl);  // a failure is ignored
    answer->ok(nullptr);
}

void open_suunto_connect(Host& host, const nlohmann::json&, const AnswerPtr& answer) {
    (void)host.launcher().open_url(std::string(settings::kWebsiteUrl) + "/#settings/importdata");
    answer->ok(nullptr);
}

void open_feedback_email(Host& host, const nlohmann::json&, const AnswerPtr& answer) {
    (void)host.launcher().open_url(std::string("mailto:") + settings::kFeedbackEmail +
                                   "?subject=Connector%20feedback");
    answer->ok(nullptr);
}

}  // namespace qvl::commands::bodies

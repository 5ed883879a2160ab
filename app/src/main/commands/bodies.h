// The command bodies, one function each, as the dispatcher calls them: the
// synchronous ones on the main thread, the others on a task of the task
// runtime. Each reads its own arguments and answers exactly once.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/answer.h"
#include "commands/host.h"

namespace qvl::commands::bodies {

using Body = void (*)(Host& host, const nlohmann::json& args, const AnswerPtr& answer);

// Account, session, reports, crash, version and launcher.
void sign_in(Host&, const nlohmann::json&, const AnswerPtr&);
void sign_out(Host&, const nlohmann::json&, const AnswerPtr&);
void auth_status(Host&, const nlohmann::json&, const AnswerPtr&);
void cancel_sign_in(Host&, const nlohmann::json&, const AnswerPtr&);
void ensure_session(Host&, const nlohmann::json&, const AnswerPtr&);
void session_state(Host&, const nlohmann::json&, const AnswerPtr&);
void send_diagnostics(Host&, const nlohmann::json&, const AnswerPtr&);
void send_crash_report(Host&, const nlohmann::json&, const AnswerPtr&);
void crash_pending(Host&, const nlohmann::json&, const AnswerPtr&);
void dismiss_crash_report(Host&, const nlohmann::json&, const AnswerPtr&);
void diagnostics(Host&, const nlohmann::json&, const AnswerPtr&);
void app_version(Host&, const nlohmann::json&, const AnswerPtr&);
void suunto_status(Host&, const nlohmann::json&, const AnswerPtr&);
void open_webapp(Host&, const nlohmann::json&, const AnswerPtr&);
void open_suunto_connect(Host&, const nlohmann::json&, const AnswerPtr&);
void open_feedback_email(Host&, const nlohmann::json&, const AnswerPtr&);

// Devices and the catalogue.
void discover(Host&, const nlohmann::json&, const AnswerPtr&);
void serial_models(Host&, const nlohmann::json&, const AnswerPtr&);
void supported_models(Host&, const nlohmann::json&, const AnswerPtr&);

// Download, dive cache and bookmark.
void download_dives(Host&, const nlohmann::json&, const AnswerPtr&);
void cached_dives(Host&, const nlohmann::json&, const AnswerPtr&);
void commit_bookmark(Host&, const nlohmann::json&, const AnswerPtr&);
void upload_selected(Host&, const nlohmann::json&, const AnswerPtr&);

// Self-update.
void check_update(Host&, const nlohmann::json&, const AnswerPtr&);
void install_update(Host&, const nlohmann::json&, const AnswerPtr&);

}  // namespace qvl::commands::bodies

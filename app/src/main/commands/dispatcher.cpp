/*
 * Maps the page's command names to bodies through a fixed table and runs each one either at once
 * on the caller's thread or as a posted task. Before anything is copied, the argument nesting
 * depth is checked. The body is then wrapped so that a thrown exception becomes a failed answer
 * instead of escaping. invoke_handler adapts a shell Call by building an Answer that resolves or
 * rejects the call's reply.
 */
#include "commands/dispatcher.h"

#include <array>
#include <string_view>

#include "commands/args.h"
#include "commands/blocking.h"
#include "commands/bodies.h"

namespace qvl::commands {
namespace {

// A main_thread body runs inside dispatch itself, while a task body is posted to host.tasks() and
// runs later.
enum class Kind { main_thread, task };

struct Command {
    std::string_view name;
    Kind kind;
    bodies::Body body;
};

// The array size must equal the number of entries, and names must be unique, because find_command
// returns the first match.
constexpr std::array<Command, 25> kCommands = {{
    {"sign_in", Kind::task, bodies::sign_in},
    {"sign_out", Kind::main_thread, bodies::sign_out},
    {"auth_status", Kind::main_thread, bodies::auth_status},
    {"cancel_sign_in", Kind::main_thread, bodies::cancel_sign_in},
    {"ensure_session", Kind::task, bodies::ensure_session},
    {"session_state", Kind::task, bodies::session_state},
    {"discover", Kind::task, bodies::discover},
    {"serial_models", Kind::task, bodies::serial_models},
    {"supported_models", Kind::task, bodies::supported_models},
    {"download_dives", Kind::task, bodies::download_dives},
    {"upload_selected", Kind::task, bodies::upload_selected},
    {"commit_bookmark", Kind::task, bodies::commit_bookmark},
    {"cached_dives", Kind::task, bodies::cached_dives},
    {"send_diagnostics", Kind::task, bodies::send_diagnostics},
    {"send_crash_report", Kind::task, bodies::send_crash_report},
    {"crash_pending", Kind::main_thread, bodies::crash_pending},
    {"dismiss_crash_report", Kind::main_thread, bodies::dismiss_crash_report},
    {"diagnostics", Kind::main_thread, bodies::diagnostics},
    {"app_version", Kind::main_thread, bodies::app_version},
    {"suunto_status", Kind::main_thread, bodies::suunto_status},
    {"open_webapp", Kind::main_thread, bodies::open_webapp},
    {"open_suunto_connect", Kind::main_thread, bodies::open_suunto_connect},
    {"open_feedback_email", Kind::main_thread, bodies::open_feedback_email},
    {"check_update", Kind::task, bodies::check_update},
    {"install_update", Kind::task, bodies::install_update},
}};

// The shortest and the longest name: "sign_in" and "dismiss_crash_report".
constexpr size_t kShortestName = 7;
// These bounds only short-circuit the scan, so a new command name shorter than 7 or longer than 20
// characters would never be found unless they are updated.
constexpr size_t kLongestName = 20;

const Command* find_command(std::string_view name) {
    // For example, "foo" (3 characters) is rejected without comparing it against any entry.
    if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
    for (const Command& command : kCommands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

}  // namespace

bool dispatch(Host& host, const std::string& name, const nlohmann::json& args,
              const AnswerPtr& answer) {
    const Command* command = find_command(name);
    // Unknown names are left unanswered so that the shell can give its own not-found reply.
    if (command == nullptr) return false;
    // Checked before the arguments are copied: a copy recurses once per level.
    if (Result<void> nesting = Args(name, args).nesting(); !nesting) {
        answer->fail(nesting.message());
        return true;
    }
    // A body that throws is answered with the task-failure text (and recorded
    // like a panic) instead of taking the main loop or a worker down with it.
    // Arguments that are not an object count as none; nothing of them is copied.
    auto run = [&host, body = command->body,
                args = args.is_object() ? args : nlohmann::json::object(), answer] {
        // args was captured by value, so a task body can still read it after the caller's JSON is
        // gone; host is captured by reference and must outlive every posted task.
        try {
            body(host, args, answer);
        } catch (...) {
            answer->fail(current_task_failure().message);
        }
    };
    if (command->kind == Kind::main_thread) {
        // The body runs synchronously, so the answer may already have been given when dispatch
        // returns.
        run();
    } else {
        // The lambda is moved into the runtime, and dispatch returns before the body runs.
        host.tasks().post(std::move(run));
    }
    // True means the call was taken, not that it succeeded; any failure reaches the page through
    // answer.
    return true;
}

bool invoke_handler(Host& host, shell::Call& call) {
    std::shared_ptr<shell::Reply> reply = call.reply;
    // The reply shared_ptr is captured so the Answer can still resolve it after invoke_handler has
    // returned.
    auto answer = std::make_shared<Answer>([reply](Result<Json> outcome) {
        if (outcome) {
            reply->resolve(std::move(outcome).value());
        } else {
            reply->reject(outcome.message());
        }
    });
    return dispatch(host, call.name, call.args, answer);
}

}  // namespace qvl::commands

/*
 * Builds the text shown when blocking work ends abnormally, reports such failures through the
 * shell's panic reporting, and turns the exception being handled into a recorded error.
 */
#include "commands/blocking.h"

#include "shell/panic.h"

namespace qvl::commands {

std::string task_failure_text(std::string_view reason) {
    return "the operation stopped unexpectedly (" + std::string(reason) +
           ") — try again, or restart the app if it keeps happening";
}

void record_task_failure(std::string_view reason) {
    shell::report_panic(reason);
}

Error current_task_failure() {
    std::string reason = "(no message)";
    try {
        // Rethrows the active exception so its message can be read, so this function must only be
        // called from inside a catch handler.
        throw;
    } catch (const std::exception& failure) {
        reason = failure.what();
    } catch (...) {
    }
    record_task_failure(reason);
    return make_error(task_failure_text(reason));
}

}  // namespace qvl::commands

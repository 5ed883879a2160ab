// Running a command's blocking work on the blocking pool and continuing on the
// task runtime with its outcome, without holding a task thread while it runs.
// Work or a continuation that throws is recorded like a panic and gives the
// task-failure text.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/answer.h"
#include "commands/host.h"
#include "common/result.h"

namespace qvl::commands {

// The text a command answers when its blocking work ended abnormally.
std::string task_failure_text(std::string_view reason);

// Writes the panic line for `reason` and records it as the last panic.
void record_task_failure(std::string_view reason);

// The failure of the exception being handled, recorded, as an error.
Error current_task_failure();

// Runs `work` (returning Result<T>) on the blocking pool, then `then` with its
// outcome on the task runtime. When `then` throws, `answer` gets the
// task-failure text.
template <class T, class Work, class Then>
void run_blocking(Host& host, const AnswerPtr& answer, Work work, Then then) {
    Runtime& tasks = host.tasks();
    host.blocking().post(
        [&tasks, answer, work = std::move(work), then = std::move(then)]() mutable {
            std::optional<Result<T>> outcome;
            try {
                outcome.emplace(work());
            } catch (...) {
                outcome.emplace(current_task_failure());
            }
            tasks.post([answer, then = std::move(then), outcome = std::move(*outcome)]() mutable {
                try {
                    then(std::move(outcome));
                } catch (...) {
                    answer->fail(current_task_failure().message);
                }
            });
        });
}

}  // namespace qvl::commands

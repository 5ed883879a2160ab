// The page's command dispatcher: 25 names, eleven answered on the calling
// (main) thread and fourteen run as tasks on the host's task runtime.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "commands/answer.h"
#include "commands/host.h"
#include "shell/call.h"

namespace qvl::commands {

// Takes the call and answers it (now or later) and returns true, or returns
// false without answering for a name that is not one of the 25 commands.
bool dispatch(Host& host, const std::string& name, const nlohmann::json& args,
              const AnswerPtr& answer);

// The shell's form: answers through the call's reply. The shell answers
// "Command {} not found" when this returns false.
bool invoke_handler(Host& host, shell::Call& call);

}  // namespace qvl::commands

// The one rule for using the application's single Engine: lock the engine
// slot for the whole operation, creating the Engine when the slot is empty.
#pragma once

#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common/result.h"
#include "engine/engine.h"
#include "shell/app_state.h"

namespace qvl::commands {

// Thrown when the slot was poisoned by a holder that failed; the command then
// ends as a failed task, as every later user of the slot does until restart.
class PoisonedEngineSlot : public std::runtime_error {
public:
    PoisonedEngineSlot()
        : std::runtime_error("the dive-computer engine was left unusable by an earlier failure") {}
};

// Runs `operation` (Engine& → Result<T>) with the slot locked. An Engine that
// cannot be created gives its error and leaves the slot empty. An exception
// escaping the operation poisons the slot and propagates.
template <class Operation>
auto with_engine(shell::EngineSlot& slot, Operation&& operation)
    -> decltype(operation(std::declval<engine::Engine&>())) {
    std::unique_lock lock(slot.mutex);
    if (slot.poisoned) {
        lock.unlock();
        throw PoisonedEngineSlot();
    }
    struct PoisonOnUnwind {
        shell::EngineSlot& slot;
        int exceptions = std::uncaught_exceptions();
        ~PoisonOnUnwind() {
            if (std::uncaught_exceptions() > exceptions) slot.poisoned = true;
        }
    } guard{slot};
    if (!slot.value) {
        Result<engine::Engine> created = engine::Engine::create();
        if (!created) return created.error();
        slot.value.emplace(std::move(created).value());
    }
    return operation(*slot.value);
}

}  // namespace qvl::commands

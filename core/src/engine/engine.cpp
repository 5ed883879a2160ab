/*
 * Builds an Engine from a two-worker runtime and a libdivecomputer context whose log output goes
 * through dc_log. Both the move assignment and the destructor release the context first and the
 * runtime second.
 */
#include "engine/engine.h"

#include <exception>
#include <string>

#include "engine/status.h"
#include "log/log.h"

namespace qvl::engine {

Result<Engine> Engine::create() {
    std::unique_ptr<Runtime> runtime;
    try {
        // A runtime that throws while starting becomes an error result carrying the exception's
        // own text.
        runtime = std::make_unique<Runtime>(2, "engine");
    } catch (const std::exception& e) {
        return make_error(e.what());
    }

    dc_context_t* context = nullptr;
    const dc_status_t status = dc_context_new(&context);
    // A null context is treated as a failure even when the status reports success.
    if (status != DC_STATUS_SUCCESS || context == nullptr) {
        return make_error("dc_context_new: " + std::string(status_name(status)));
    }
    (void)dc_context_set_loglevel(context, DC_LOGLEVEL_INFO);
    (void)dc_context_set_logfunc(context, &dc_log, nullptr);
    if constexpr (QVL_DC_STANDIN) log::write_line(kStandInLogLine);
    return Engine(std::move(runtime), context);
}

Engine::Engine(std::unique_ptr<Runtime> runtime, dc_context_t* context)
    : runtime_(std::move(runtime)), context_(context) {}

Engine& Engine::operator=(Engine&& other) noexcept {
    if (this != &other) {
        // The old context is freed before the old runtime, the same order as in the destructor,
        // before the other Engine's members are taken over.
        context_.reset();
        runtime_.reset();
        runtime_ = std::move(other.runtime_);
        context_ = std::move(other.context_);
    }
    return *this;
}

Engine::~Engine() {
    context_.reset();
    runtime_.reset();
}

}  // namespace qvl::engine

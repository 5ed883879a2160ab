// discover, serial_models and supported_models: engine work on the blocking
// pool under the engine slot.
#include <memory>
#include <utility>
#include <vector>

#include "commands/args.h"
#include "commands/blocking.h"
#include "commands/bodies.h"
#include "commands/engine_access.h"
#include "commands/json_forms.h"

namespace qvl::commands::bodies {
namespace {

constexpr uint64_t kDefaultScanSecs = 8;

// Runs `operation` on the Engine on the blocking pool and answers the JSON
// that `to_json` makes of its result.
template <class T, class Operation, class ToJson>
void answer_with_engine(Host& host, const AnswerPtr& answer, Operation operation, ToJson to_json) {
    // The shared_ptr copy keeps the slot alive inside the blocking-pool lambda, and the slot's
    // mutex serialises this call with every other Engine user.
    std::shared_ptr<shell::EngineSlot> slot = host.state().engine_slot;
    run_blocking<T>(
        host, answer,
        [slot, operation = std::move(operation)]() mutable {
            // with_engine holds the slot lock for the whole call and creates the Engine on first
            // use, so a creation failure arrives here as the outcome's error.
            return with_engine(*slot, operation);
        },
        [answer, to_json = std::move(to_json)](Result<T> outcome) {
            // Engine and creation errors reach the page as their message; an exception thrown by
            // the work arrives here as the task-failure error produced by run_blocking.
            if (!outcome) return answer->fail(outcome.message());
            answer->ok(to_json(*outcome));
        });
}

}  // namespace

void discover(Host& host, const nlohmann::json& args, const AnswerPtr& answer) {
    Result<std::optional<uint64_t>> scan_secs =
        Args("discover", args).optional_unsigned("scanSecs");
    if (!scan_secs) return answer->fail(scan_secs.message());
    // An absent key gives 8 seconds, while a value of the wrong kind has already failed above with
    // the invalid-arguments text.
    const uint64_t seconds = scan_secs->value_or(kDefaultScanSecs);
    using Devices = std::vector<engine::DiscoveredDevice>;
    answer_with_engine<Devices>(
        host, answer,
        [seconds](engine::Engine& engine) -> Result<Devices> { return engine.discover(seconds); },
        [](const Devices& devices) {
            Json list = Json::array();
            // Each device becomes one entry through discovered_device_json, in the order the
            // engine returned them.
            for (const engine::DiscoveredDevice& device : devices) {
                list.push_back(discovered_device_json(device));
            }
            return list;
        });
}

void serial_models(Host& host, const nlohmann::json&, const AnswerPtr& answer) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    answer_with_engine<Pairs>(
        host, answer,
        [](engine::Engine& engine) -> Result<Pairs> {
            return engine.models_for_transport("serial");
        },
        [](const Pairs& pairs) {
            Json list = Json::array();
            // Each pair becomes a two-element array such as ["vendor", "product"] rather than an
            // object.
            for (const auto& [vendor, product] : pairs)
                list.push_back(Json::array({vendor, product}));
            return list;
        });
}

void supported_models(Host& host, const nlohmann::json&, const AnswerPtr& answer) {
    using Models = std::vector<engine::SupportedModel>;
    answer_with_engine<Models>(
        host, answer,
        [](engine::Engine& engine) -> Result<Models> { return engine.supported_models(); },
        [](const Models& models) {
            Json list = Json::array();
            // This has the same shape as discover: one JSON entry per model, in engine order.
            for (const engine::SupportedModel& model : models) {
                list.push_back(supported_model_json(model));
            }
            return list;
        });
}

}  // namespace qvl::commands::bodies

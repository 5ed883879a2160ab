// One call of a page command as the shell hands it to the installed invoke
// handler: the name, the arguments and a reply that is answered once, from
// any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qvl::shell {

// Answers one call. The first resolve() or reject() wins; later ones do
// nothing. Safe to call from any thread: the answer is delivered to the page
// on the main thread.
class Reply {
public:
    using Sink = std::function<void(bool ok, nlohmann::ordered_json value)>;
    explicit Reply(Sink sink) : sink_(std::move(sink)) {}

    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    // Settles the page's promise with `value`, written with its keys in order.
    void resolve(nlohmann::ordered_json value) { answer(true, std::move(value)); }
    // Fails the page's promise with `message` as its reason.
    void reject(const std::string& message) { answer(false, message); }
    bool answered() const { return answered_.load(); }

private:
    void answer(bool ok, nlohmann::ordered_json value) {
        if (answered_.exchange(true)) return;
        sink_(ok, std::move(value));
    }

    Sink sink_;
    std::atomic<bool> answered_{false};
};

// The deepest nesting a call's argument may have: no command needs more than
// a list of numbers. Deeper ones are refused, and nothing copies them first:
// a copy of a JSON tree recurses once per level.
inline constexpr size_t kDeepestArguments = 16;
inline constexpr const char* kTooDeepReason = "nested more than 16 levels deep";

// True when `value` nests arrays or objects more than `levels` deep (a scalar
// is 0 deep, [] and [1] are 1). Recurses at most `levels` + 1 times.
template <class Json>
bool nests_deeper_than(const Json& value, size_t levels) {
    if (!value.is_structured()) return false;
    if (levels == 0) return true;
    for (const auto& element : value) {
        if (nests_deeper_than(element, levels - 1)) return true;
    }
    return false;
}

// The key of the first member of the argument object `args` nested deeper
// than kDeepestArguments; none when there is none or `args` is no object.
template <class Json>
std::optional<std::string> too_deep_argument(const Json& args) {
    if (!args.is_object()) return std::nullopt;
    for (const auto& [key, value] : args.items()) {
        if (nests_deeper_than(value, kDeepestArguments)) return key;
    }
    return std::nullopt;
}

// The page's call message ({"id": …, "cmd": …, "args": {…}}) read from its
// JSON text; discarded when it is not JSON. Arrays and objects nested deeper
// than any argument may be are emptied as they are read, so the value stays
// too deep where it was, but nothing that copies or writes it later can
// recurse past the stack (the reader's ordered objects copy their members as
// they grow).
inline nlohmann::ordered_json parse_page_message(std::string_view text) {
    // The message is one level, "args" the next, then each argument.
    constexpr int kDeepestKept = static_cast<int>(kDeepestArguments) + 2;
    const auto empty_too_deep = [](int depth, nlohmann::ordered_json::parse_event_t event,
                                   nlohmann::ordered_json& parsed) {
        using Event = nlohmann::ordered_json::parse_event_t;
        if ((event == Event::object_end || event == Event::array_end) && depth > kDeepestKept) {
            parsed.clear();
        }
        return true;
    };
    return nlohmann::ordered_json::parse(text, empty_too_deep, false);
}

struct Call {
    std::string name;
    nlohmann::json args;  // the page's argument object
    std::shared_ptr<Reply> reply;
};

// Returns true when it took the call (it is, or will be, answered), false for
// a name it does not know; the shell then answers "Command {name} not found".
// Runs on the main thread.
using InvokeHandler = std::function<bool(Call& call)>;

}  // namespace qvl::shell

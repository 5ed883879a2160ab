// One call of a page command as the shell hands it to the installed invoke
// handler: the name, the arguments and a reply that is answered once, from
// any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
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

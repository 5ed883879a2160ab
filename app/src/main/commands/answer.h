// The answer of one command call: a JSON value, written with its keys in the
// order they were added, or an error text. Only the first answer counts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "common/result.h"

namespace qvl::commands {

using Json = nlohmann::ordered_json;

class Answer {
public:
    using Sink = std::function<void(Result<Json>)>;
    explicit Answer(Sink sink) : sink_(std::move(sink)) {}
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    void ok(Json value) { deliver(std::move(value)); }
    void fail(std::string message) { deliver(Error{std::move(message)}); }
    bool answered() const { return answered_.load(); }

private:
    void deliver(Result<Json> outcome) {
        if (answered_.exchange(true)) return;
        sink_(std::move(outcome));
    }

    Sink sink_;
    std::atomic<bool> answered_{false};
};

using AnswerPtr = std::shared_ptr<Answer>;

}  // namespace qvl::commands

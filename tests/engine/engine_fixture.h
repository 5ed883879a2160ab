// A test with an Engine: the log reset and a fresh Engine before each test,
// and a progress sink that records every event.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "log/log.h"

namespace qvl::test {

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::testing::reset_ring();
        Result<engine::Engine> created = engine::Engine::create();
        ASSERT_TRUE(created.ok()) << created.message();
        engine_.emplace(std::move(created).value());
    }

    engine::Engine& engine() { return *engine_; }

    static bool logged(const std::string& text) {
        return log::buffer().find(text) != std::string::npos;
    }

    std::vector<engine::ImportProgress> events;
    engine::ProgressSink sink = [this](const engine::ImportProgress& p) { events.push_back(p); };

private:
    std::optional<engine::Engine> engine_;
};

}  // namespace qvl::test

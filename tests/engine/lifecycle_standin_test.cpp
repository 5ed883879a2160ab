// Engine lifecycle facts only the stand-in can count.
#include <gtest/gtest.h>

#include <qvl_standin/control.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "engine/engine.h"

namespace qvl::engine {
namespace {

TEST(EngineLifecycle, DropFreesTheContextBeforeTheRuntimeStops) {
    const long contexts_before = qvl_standin::counters().contexts;
    std::atomic<bool> freed_while_running{false};
    {
        Result<Engine> created = Engine::create();
        ASSERT_TRUE(created.ok()) << created.message();
        Engine engine = std::move(created).value();
        EXPECT_EQ(qvl_standin::counters().contexts, contexts_before + 1);
        // A worker that watches for the context to go; the runtime can only
        // stop once it returns.
        std::promise<void> watching;
        engine.runtime().post([&] {
            watching.set_value();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (std::chrono::steady_clock::now() < deadline) {
                if (qvl_standin::counters().contexts == contexts_before) {
                    freed_while_running = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        watching.get_future().wait();
    }
    EXPECT_TRUE(freed_while_running);
    EXPECT_EQ(qvl_standin::counters().contexts, contexts_before);
}

}  // namespace
}  // namespace qvl::engine

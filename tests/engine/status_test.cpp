/*
 * Checks the engine's helpers and its start-up. status_name maps dc_status_t codes to fixed texts.
 * dc_log_line turns a level and a message into an optional log line, and dc_log writes that line
 * through the log writer. HostZone reads the local zone's offset again on each call, and
 * Engine::create gives a context plus a two-thread runtime. Tests that inspect log::buffer() reset
 * the ring first, so only their own lines are counted.
 */
#include "engine/status.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "engine/host_zone.h"
#include "log/log.h"
#include "support/scoped_env.h"

namespace qvl::engine {
namespace {

using qvl::testing::ScopedEnv;

TEST(StatusName, FixedTextsAndTheFallback) {
    // Only 1 reads as "done". 0 and -3 have no text of their own, and neither do -9, -10 and 42,
    // which lie beyond the named codes. Together they show that the "error" fallback covers gaps
    // inside the named range as well as values outside it.
    const std::pair<int, const char*> cases[] = {
        {1, "done"},       {-1, "unsupported"},    {-2, "invalid arguments"},
        {-4, "no device"}, {-5, "no access"},      {-6, "I/O error"},
        {-7, "timeout"},   {-8, "protocol error"}, {0, "error"},
        {-3, "error"},     {-9, "error"},          {-10, "error"},
        {42, "error"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(status_name(static_cast<dc_status_t>(code)), text) << code;
    }
}

TEST(DcLog, PrefixesByLevel) {
    EXPECT_EQ(dc_log_line(DC_LOGLEVEL_ERROR, "boom"), "dc ERROR: boom");
    EXPECT_EQ(dc_log_line(DC_LOGLEVEL_WARNING, "hmm"), "dc warn: hmm");
    EXPECT_EQ(dc_log_line(DC_LOGLEVEL_INFO, "hi"), "dc info: hi");
    // DEBUG and ALL share the bare "dc: " prefix; only error, warning and info name their level.
    EXPECT_EQ(dc_log_line(DC_LOGLEVEL_DEBUG, "dbg"), "dc: dbg");
    EXPECT_EQ(dc_log_line(DC_LOGLEVEL_ALL, "all"), "dc: all");
}

TEST(DcLog, NullAndEmptyAreDroppedInvalidUtf8IsReplaced) {
    EXPECT_EQ(dc_log_line(DC_LOGLEVEL_ERROR, nullptr), std::nullopt);
    EXPECT_EQ(dc_log_line(DC_LOGLEVEL_ERROR, ""), std::nullopt);
    // The stray 0xFF becomes the three-byte UTF-8 replacement character, and the text around it is
    // kept.
    EXPECT_EQ(dc_log_line(DC_LOGLEVEL_INFO, "bad \xff byte"), "dc info: bad \xEF\xBF\xBD byte");
}

TEST(DcLog, CallbackWritesThroughTheLogWriter) {
    log::testing::reset_ring();
    dc_log(nullptr, DC_LOGLEVEL_WARNING, "file.c", 12, "fn", "low battery", nullptr);
    dc_log(nullptr, DC_LOGLEVEL_ERROR, "file.c", 13, "fn", nullptr, nullptr);
    dc_log(nullptr, DC_LOGLEVEL_ERROR, "file.c", 14, "fn", "", nullptr);
    const std::string lines = log::buffer();
    EXPECT_NE(lines.find(" dc warn: low battery"), std::string::npos) << lines;
    // A buffer with no newline holds a single line, so this proves that the null and empty calls
    // wrote nothing.
    EXPECT_EQ(lines.find('\n'), std::string::npos) << "only one line expected: " << lines;
}

// The zone may change while the program runs; every call sees the current one.
TEST(HostOffset, FollowsTheLocalZone) {
    const auto offset_now = [] { return HostZone().offset_at_utc(std::time(nullptr)); };
    EXPECT_EQ(offset_now(), offset_now());  // reads the zone before any change
    {
        // The POSIX sign is the reverse of the offset's: "-2" means two hours ahead of UTC, so 2 ×
        // 3600 = 7200 seconds.
        const ScopedEnv tz("TZ", "XXX-2");  // two hours east, no daylight saving
        EXPECT_EQ(offset_now(), 7200);
    }
    {
        // Three and a half hours behind UTC: -(3 × 3600 + 30 × 60) = -12600.
        const ScopedEnv tz("TZ", "YYY3:30");  // three and a half hours west
        EXPECT_EQ(offset_now(), -12600);
    }
    {
        const ScopedEnv tz("TZ", "UTC0");
        EXPECT_EQ(offset_now(), 0);
    }
}

TEST(EngineLifecycle, TwoNamedWorkersAndAContext) {
    Result<Engine> created = Engine::create();
    ASSERT_TRUE(created.ok()) << created.message();
    Engine engine = std::move(created).value();
    EXPECT_NE(engine.context(), nullptr);
    EXPECT_EQ(engine.runtime().thread_count(), 2u);
    // get() gives the spawned task's value; true here shows the task ran on one of the runtime's
    // own threads.
    EXPECT_TRUE(
        engine.runtime().spawn([&engine] { return engine.runtime().in_worker_thread(); }).get());

    // A moved Engine keeps working; the moved-from one owns nothing.
    Engine moved = std::move(engine);
    EXPECT_NE(moved.context(), nullptr);
    EXPECT_EQ(moved.runtime().spawn([] { return 5; }).get(), 5);
}

TEST(EngineLifecycle, StandInBuildSaysSoOnceAtStart) {
    log::testing::reset_ring();
    Result<Engine> created = Engine::create();
    ASSERT_TRUE(created.ok()) << created.message();
    const std::string lines = log::buffer();
    size_t count = 0;
    // Each search starts one past the previous hit, so every occurrence is counted exactly once.
    for (size_t at = lines.find(kStandInLogLine); at != std::string::npos;
         at = lines.find(kStandInLogLine, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, QVL_DC_STANDIN ? 1u : 0u) << lines;
}

}  // namespace
}  // namespace qvl::engine

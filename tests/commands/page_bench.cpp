// The round trip of a small command through the bridge, from the page's
// invoke to its settled promise, in the connector with the real page under a
// private X server: a main-thread command and a task with blocking work.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/shell_process.h"

namespace {

using namespace std::chrono_literals;

constexpr int kCallsPerBatch = 200;

// Runs `calls` invokes of `command` one after another in the page; answers the
// milliseconds they took, or a negative number when the page did not answer.
double batch_ms(qvl::testing::ShellProcess& app, const std::string& command) {
    app.send("eval (async () => { const t0 = performance.now(); for (let i = 0; i < " +
             std::to_string(kCallsPerBatch) + "; ++i) await window.qvl.invoke('" + command +
             "', {}); window.qvl.invoke('test_report', {kind: 'batch', value: "
             "performance.now() - t0}); })()");
    const auto line = app.wait_for("REPORT batch", 60s);
    if (!line) return -1;
    return nlohmann::json::parse(line->substr(line->rfind(' ') + 1)).get<double>();
}

void round_trip(benchmark::State& state, const std::string& command) {
    char pattern[] = "/tmp/qvl-page-bench-XXXXXX";
    const std::filesystem::path home = mkdtemp(pattern);
    {
        qvl::testing::ShellProcess app(home, {"--cloud", "http://127.0.0.1:1"});
        if (!app.wait_for("CALL auth_status", 60s)) state.SkipWithError("the page did not start");
        for (auto _ : state) {
            const double ms = batch_ms(app, command);
            if (ms < 0) {
                state.SkipWithError("the page did not answer");
                break;
            }
            state.SetIterationTime(ms / 1000.0 / kCallsPerBatch);
        }
    }
    std::filesystem::remove_all(home);
}

void BM_PageRoundTripMainThread(benchmark::State& state) {
    round_trip(state, "app_version");
}
BENCHMARK(BM_PageRoundTripMainThread)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20);

void BM_PageRoundTripTask(benchmark::State& state) {
    round_trip(state, "cached_dives");
}
BENCHMARK(BM_PageRoundTripTask)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace

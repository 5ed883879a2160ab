// download_dives answering 1,000 rows: the whole command from the dispatcher,
// reading the simulated dive computer over a pseudo-terminal; and the
// dispatcher's own cost for a small command.
#include <benchmark/benchmark.h>

#include "commands/command_host.h"
#include "engine/sim_fixture.h"

namespace qvl::test {
namespace {

void BM_DownloadThousandDives(benchmark::State& state) {
    dcsim::Script script;
    script.serial = 1000;
    for (int i = 0; i < 1000; ++i) {
        dcsim::Dive dive = simple_dive(1 + i % 28, i % 24);
        dive.year = 2000 + i / (28 * 24);
        script.dives.push_back(dive);
    }
    testing::TempHome home;
    CommandHost host;
    dcsim::PtyDevice pty(std::make_shared<dcsim::Device>(script));
    const nlohmann::json args = {{"deviceId", "serial:" + pty.path()},
                                 {"vendor", "Simulated"},
                                 {"product", "Serial One"},
                                 {"all", true}};
    for (auto _ : state) {
        const Answered rows = call(host, "download_dives", args, std::chrono::seconds(300));
        if (!rows.ok || rows.value.size() != 1000) {
            state.SkipWithError(rows.ok ? "wrong number of rows" : rows.error.c_str());
            break;
        }
    }
}
BENCHMARK(BM_DownloadThousandDives)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmallCommandThroughTheDispatcher(benchmark::State& state) {
    testing::TempHome home;
    CommandHost host;
    for (auto _ : state) {
        // An asynchronous command: task, blocking pool (the logbook read, signed out), answer.
        const Answered rows = call(host, "cached_dives");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_SmallCommandThroughTheDispatcher)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace qvl::test

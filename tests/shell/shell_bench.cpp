// Start-up of the real shell to the test page's first paint (under a private
// X server), and one look-up of the page in the embedded asset table.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "app_context.h"
#include "shell/shell_process.h"

namespace {

void BM_PageAssetLookUp(benchmark::State& state) {
    const qvl::config::AssetTable table(qvl::config::embedded_asset_data());
    for (auto _ : state) {
        auto page = table.get("/import.html");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_PageAssetLookUp);

void BM_StartUpToFirstPaint(benchmark::State& state) {
    qvl::testing::test_display();
    qvl::testing::test_bus_address();
    for (auto _ : state) {
        char pattern[] = "/tmp/qvl-shell-bench-XXXXXX";
        const std::filesystem::path home = mkdtemp(pattern);
        {
            qvl::testing::ShellProcess shell(home);
            if (!shell.wait_for("REPORT painted", std::chrono::seconds(60))) {
                state.SkipWithError("the page did not paint");
            }
            state.PauseTiming();
        }
        std::filesystem::remove_all(home);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartUpToFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

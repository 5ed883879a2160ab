// Start-up of the real shell beside a minimal WebKitGTK window with the same
// page (under a private X server), and one look-up of the page in the
// embedded asset table.
//
// The start-up rounds alternate the programs, so a busy machine slows them
// alike: the minimal window, the shell, and the shell with its window icon
// set as the default before the window is built ("icon_first"). Counters, in
// milliseconds from the start of the process: *_mapped when the window first
// maps, *_painted when the page reports its first paint; min and median over
// the rounds, and the ratios of the medians to the minimal window's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app_context.h"
#include "shell/shell_process.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_PageAssetLookUp(benchmark::State& state) {
    const qvl::config::AssetTable table(qvl::config::embedded_asset_data());
    for (auto _ : state) {
        auto page = table.get("/import.html");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_PageAssetLookUp);

struct StartTimes {
    double mapped_ms = -1;
    double painted_ms = -1;
};

StartTimes start_once(const std::string& program, const std::vector<std::string>& arguments) {
    char pattern[] = "/tmp/qvl-shell-bench-XXXXXX";
    const std::filesystem::path home = mkdtemp(pattern);
    StartTimes times;
    {
        const Clock::time_point start = Clock::now();
        qvl::testing::ShellProcess process(home, arguments, program);
        const auto since = [&] {
            return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        };
        if (process.wait_for("MAPPED", std::chrono::seconds(60))) times.mapped_ms = since();
        if (process.wait_for("REPORT painted", std::chrono::seconds(60))) {
            times.painted_ms = since();
        }
    }
    std::filesystem::remove_all(home);
    return times;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_StartUpBesideMinimalWindow(benchmark::State& state) {
    qvl::testing::test_display();
    qvl::testing::test_bus_address();
    struct Program {
        std::string name;
        std::string path;
        std::vector<std::string> arguments;
        std::vector<double> mapped;
        std::vector<double> painted;
    };
    std::vector<Program> programs = {
        {"minimal", QVL_MINIMAL_WINDOW, {}, {}, {}},
        {"shell", QVL_SHELL_UNDER_TEST, {}, {}, {}},
        {"icon_first", QVL_SHELL_UNDER_TEST, {"--icon-before-window"}, {}, {}},
    };
    for (auto _ : state) {
        double round_ms = 0;
        for (Program& program : programs) {
            const StartTimes times = start_once(program.path, program.arguments);
            if (times.mapped_ms < 0 || times.painted_ms < 0) {
                state.SkipWithError("a window did not show or its page did not paint");
                return;
            }
            program.mapped.push_back(times.mapped_ms);
            program.painted.push_back(times.painted_ms);
            round_ms += times.painted_ms;
        }
        state.SetIterationTime(round_ms / 1000.0);
    }
    for (const Program& program : programs) {
        state.counters[program.name + "_mapped_min"] =
            *std::min_element(program.mapped.begin(), program.mapped.end());
        state.counters[program.name + "_mapped_med"] = median(program.mapped);
        state.counters[program.name + "_painted_min"] =
            *std::min_element(program.painted.begin(), program.painted.end());
        state.counters[program.name + "_painted_med"] = median(program.painted);
        state.counters[program.name + "_mapped_ratio"] =
            median(program.mapped) / median(programs[0].mapped);
        state.counters[program.name + "_painted_ratio"] =
            median(program.painted) / median(programs[0].painted);
    }
}
BENCHMARK(BM_StartUpBesideMinimalWindow)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15)
    ->UseManualTime();

}  // namespace

// FIT parsing of a large dive file (20 MB, written by make_fixtures.mjs into the
// build folder on first use): our parser against the official SDK's Decoder.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fit/fit_parser.h"

namespace {

// Live heap bytes as malloc_usable_size reports them. The counter is atomic because any thread may
// allocate through the replaced operator new.
std::atomic<size_t> g_heap_now{0};
// High-water mark of g_heap_now since it was last reset.
std::atomic<size_t> g_heap_peak{0};

// Counting the usable size rather than the requested one lets note_free subtract exactly the same
// amount, knowing only the pointer.
void note_alloc(void* p) {
    if (!p) return;
    const size_t now = g_heap_now += malloc_usable_size(p);
    size_t peak = g_heap_peak.load();
    // On failure, compare_exchange_weak reloads peak, so the loop ends once now is stored or
    // another thread has stored more. With peak 100 and now 150 it stores 150; if a race first
    // raised peak to 200, it stops without storing.
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
    }
}

void note_free(void* p) {
    if (p) g_heap_now -= malloc_usable_size(p);
}

constexpr int kMegabytes = 20;

// The path is large_dives_20mb.fit in QVL_BENCH_DIR. It is generated once with node, and the run
// aborts if that fails, since no benchmark can run without it.
std::string large_file() {
    const std::string path =
        std::string(QVL_BENCH_DIR) + "/large_dives_" + std::to_string(kMegabytes) + "mb.fit";
    if (!std::filesystem::exists(path)) {
        const std::string command = "node '" + std::string(QVL_TESTS_DIR) +
                                    "/fit/make_fixtures.mjs' --large '" + path + "' " +
                                    std::to_string(kMegabytes);
        if (std::system(command.c_str()) != 0) std::abort();
    }
    return path;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_ParseFitOurs(benchmark::State& state) {
    // The file is read once, outside the loop, so file input is not timed.
    const std::vector<uint8_t> bytes = read_file(large_file());
    size_t samples = 0;
    size_t dives = 0;
    size_t peak_extra = 0;
    size_t kept = 0;
    for (auto _ : state) {
        const size_t base = g_heap_now.load();
        // Resetting the peak to the current level makes peak_extra count only what this parse
        // allocated at its height.
        g_heap_peak = base;
        const qvl::fit::FitImport result = qvl::fit::parse_fit(bytes, 0);
        peak_extra = g_heap_peak.load() - base;
        // result is still alive here, so kept is the heap that the parsed dives hold.
        kept = g_heap_now.load() - base;
        dives = result.dives.size();
        // Reset on each iteration, so the counters report only the last parse.
        samples = 0;
        for (const auto& dive : result.dives) samples += dive.samples.size();
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["file_mb"] = static_cast<double>(bytes.size()) / 1e6;
    state.counters["dives"] = static_cast<double>(dives);
    state.counters["samples"] = static_cast<double>(samples);
    state.counters["peak_heap_mb"] = static_cast<double>(peak_extra) / 1e6;
    state.counters["kept_heap_mb"] = static_cast<double>(kept) / 1e6;
}
BENCHMARK(BM_ParseFitOurs)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ParseFitSdkDecoder(benchmark::State& state) {
    const std::string path = large_file();
    const std::string command =
        "node --expose-gc '" + std::string(QVL_TESTS_DIR) + "/fit/sdk_decode.mjs' '" + path + "'";
    nlohmann::json report;
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        std::string out;
        char buffer[4096];
        for (size_t n; pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        // A failed popen or a nonzero exit marks the benchmark skipped, instead of parsing partial
        // output.
        if (!pipe || pclose(pipe) != 0) {
            state.SkipWithError("node could not decode the file");
            return;
        }
        report = nlohmann::json::parse(out);
        // With UseManualTime, each iteration's time is the script's own ms figure, so node
        // start-up is not counted.
        state.SetIterationTime(report.at("ms").get<double>() / 1000.0);
    }
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * std::filesystem::file_size(path)));
    state.counters["records"] = report.at("records").get<double>();
    state.counters["heap_mb"] = report.at("heap_bytes").get<double>() / 1e6;
    state.counters["rss_mb"] = report.at("rss_bytes").get<double>() / 1e6;
}
// Three fixed iterations, because each one starts a node process.
BENCHMARK(BM_ParseFitSdkDecoder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Heap accounting for the memory figures: every allocation of the process is counted.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    // A zero-size request still gets a distinct non-null block, as operator new requires.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void operator delete(void* p) noexcept {
    note_free(p);
    std::free(p);
}
// The sized form forwards, so both delete paths go through note_free.
void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}
#pragma GCC diagnostic pop

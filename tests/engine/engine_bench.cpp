// Benchmarks of the engine: the catalogue over a large descriptor table, the
// parse of a long dive and a large download over a pseudo-terminal.
#include <benchmark/benchmark.h>
#include <libdivecomputer/serial.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "dcsim/dcsim.h"
#include "engine/descriptor_table.h"
#include "engine/engine.h"

namespace qvl::engine {
namespace {

// Aborts instead of returning an error, so a failed creation stops the whole run rather than
// timing an engine that does not exist.
Engine make_engine() {
    Result<Engine> created = Engine::create();
    if (!created) std::abort();
    return std::move(created).value();
}

// One dive of `seconds` with a depth sample every second.
dcsim::Dive long_dive(int day, unsigned int seconds) {
    dcsim::Dive dive;
    dive.year = 2024;
    // Spreads dives over calendar dates: for day 500, month is 1 + 17 % 12 = 6, day is 1 + 24 = 25
    // and hour is 20.
    dive.month = 1 + (day / 28) % 12;
    dive.day = 1 + day % 28;
    dive.hour = day % 24;
    dive.timezone = 3600;
    dive.divetime_s = seconds;
    dive.maxdepth_m = 30.0;
    // Each second adds two records, a time and a depth, so reserving twice the seconds avoids
    // regrowth.
    dive.records.reserve(seconds * 2);
    for (unsigned int s = 0; s < seconds; ++s) {
        // A four-hour dive reaches 14,399,000 ms, which fits in an unsigned int.
        dive.records.push_back(dcsim::time_ms(s * 1000));
        // A sawtooth that climbs from 0 m to just under 30 m over each 600 s and drops back to 0:
        // s = 300 gives 15.0 m, s = 599 gives 29.95 m and s = 600 gives 0 m.
        dive.records.push_back(dcsim::depth_m(30.0 * (s % 600) / 600.0));
    }
    return dive;
}

void BM_SupportedModels400(benchmark::State& state) {
    std::string rows;
    for (int i = 0; i < 400; ++i) {
        // Vendors repeat through 37 names, and model numbers fall from 400 to 1, so the rows are
        // not in model order.
        rows += "Vendor " + std::to_string(i % 37) + "|Model " + std::to_string(400 - i) + "|0|" +
                std::to_string(i) + "|" + std::to_string(i % 64) + "\n";
    }
    const test::DescriptorTable table(rows);
    Engine engine = make_engine();
    // Only the catalogue call is timed, because the table and the engine are built before the
    // loop; DoNotOptimize keeps each result so the call is not dropped.
    for (auto _ : state) benchmark::DoNotOptimize(engine.supported_models());
}
BENCHMARK(BM_SupportedModels400)->Unit(benchmark::kMicrosecond);

void BM_ParseFourHourDive(benchmark::State& state) {
    Engine engine = make_engine();
    // The script is empty, so the device holds no dives; it only supplies an opened device handle
    // for parse_dive.
    const auto sim = std::make_shared<dcsim::Device>(dcsim::Script{});
    const dcsim::PtyDevice pty(sim);
    dc_iostream_t* stream = nullptr;
    const DescriptorPtr descriptor = engine.find_descriptor_by_name("Simulated", "Serial One");
    dc_device_t* device = nullptr;
    // The second open runs only if the first succeeds.
    if (dc_serial_open(&stream, engine.context(), pty.path().c_str()) != DC_STATUS_SUCCESS ||
        dc_device_open(&device, engine.context(), descriptor.get(), stream) != DC_STATUS_SUCCESS) {
        state.SkipWithError("cannot open the simulated device");
        return;
    }
    // Encoded once outside the loop, so each iteration times parsing alone: 14,400 seconds give
    // 28,800 records.
    const dcsim::Bytes bytes = dcsim::encode(long_dive(1, 4 * 3600));
    const HostZone zone;
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.parse_dive(device, bytes.data(), bytes.size(), zone));
    }
    // Closes the device before the stream it was opened on, the reverse of opening.
    dc_device_close(device);
    dc_iostream_close(stream);
}
BENCHMARK(BM_ParseFourHourDive)->Unit(benchmark::kMillisecond);

dcsim::Script many_dives() {
    dcsim::Script script;
    // 500 one-hour dives of 7,200 records each.
    for (int day = 0; day < 500; ++day) script.dives.push_back(long_dive(day, 3600));
    return script;
}

// The whole download through Engine::run_download.
void BM_Download500HourDives(benchmark::State& state) {
    Engine engine = make_engine();
    const auto sim = std::make_shared<dcsim::Device>(many_dives());
    const ModelChoice model{"Simulated", "Serial One"};
    // The parsing phase is ours alone; the read before it is mostly the
    // stand-in and the terminal, with our dive callback copying each dive.
    using Clock = std::chrono::steady_clock;
    Clock::duration total{};
    Clock::duration parsing{};
    for (auto _ : state) {
        // A fresh pseudo-terminal for each iteration, all sharing the same simulated device.
        const dcsim::PtyDevice pty(sim);
        const Clock::time_point start = Clock::now();
        std::optional<Clock::time_point> parse_start;
        const ProgressSink sink = [&parse_start](const ImportProgress& p) {
            // Only the first parsing event is recorded, so parse_start marks where the parsing
            // phase begins.
            if (p.phase == "parsing" && !parse_start) parse_start = Clock::now();
        };
        Result<DownloadResult> result =
            engine.run_download("serial:" + pty.path(), model, std::nullopt, {}, sink, nullptr);
        const Clock::time_point end = Clock::now();
        // A missing result, a dive count other than 500 or no parsing event ends the loop without
        // adding times.
        if (!result || result->dives.size() != 500 || !parse_start) {
            state.SkipWithError("download failed");
            break;
        }
        total += end - start;
        // Both spans end at the return of run_download; parsing starts at the first parsing event,
        // total before the call.
        parsing += end - *parse_start;
    }
    // Counting 500 dives per iteration makes the reported rate dives per second.
    state.SetItemsProcessed(state.iterations() * 500);
    // Skipped when no iteration finished, which avoids dividing by zero; 120 ms of parsing in 400
    // ms total gives 0.3.
    if (total.count() > 0) {
        state.counters["parse_share"] =
            std::chrono::duration<double>(parsing) / std::chrono::duration<double>(total);
    }
}
// Real time includes the time the calling thread spends waiting on the terminal.
BENCHMARK(BM_Download500HourDives)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same read through the stand-in alone, with a callback that does nothing:
// the difference to the case above is the time spent in our own code.
void BM_BareRead500HourDives(benchmark::State& state) {
    Engine engine = make_engine();
    const auto sim = std::make_shared<dcsim::Device>(many_dives());
    const DescriptorPtr descriptor = engine.find_descriptor_by_name("Simulated", "Serial One");
    for (auto _ : state) {
        const dcsim::PtyDevice pty(sim);
        dc_iostream_t* stream = nullptr;
        dc_device_t* device = nullptr;
        if (dc_serial_open(&stream, engine.context(), pty.path().c_str()) != DC_STATUS_SUCCESS ||
            dc_device_open(&device, engine.context(), descriptor.get(), stream) !=
                DC_STATUS_SUCCESS) {
            state.SkipWithError("cannot open the simulated device");
            break;
        }
        // A nonzero return keeps the enumeration going, so every dive is read and then discarded.
        const auto ignore = [](const unsigned char*, unsigned int, const unsigned char*,
                               unsigned int, void*) { return 1; };
        // A failed read marks the benchmark but still falls through to closing the handles.
        if (dc_device_foreach(device, ignore, nullptr) != DC_STATUS_SUCCESS) {
            state.SkipWithError("read failed");
        }
        dc_device_close(device);
        dc_iostream_close(stream);
    }
    // Counted the same way as the download benchmark, so the two rates compare directly.
    state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_BareRead500HourDives)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace qvl::engine

// A real-library download over a pseudo-terminal: libdivecomputer's hw_ostc3
// driver reads 100 long dives from the OSTC 3 double. The engine case goes
// through Engine::run_download; the bare case does the same read and parse
// with libdivecomputer alone and callbacks that keep nothing. The difference
// in CPU time of the downloading thread is the time spent in our own code
// (the wall time also holds the driver's fixed 300 ms settle at open).
#include <benchmark/benchmark.h>
#include <libdivecomputer/parser.h>
#include <libdivecomputer/serial.h>

#include <cstdlib>
#include <vector>

#include "engine/engine.h"
#include "hw_ostc3/ostc3_double.h"

namespace qvl::realdc::ostc3 {
namespace {

constexpr int kDives = 100;

// 100 dives of 90 minutes with a sample every 2 seconds.
std::vector<Dive> long_dives() {
    std::vector<Dive> dives;
    for (int i = 0; i < kDives; ++i) {
        Dive d{.year = 2024, .month = 1 + i / 28, .day = 1 + i % 28, .hour = 9, .minute = 30};
        d.sample_rate_s = 2;
        for (int s = 0; s < 2700; ++s) {
            const int cm = 3000 * (s < 1350 ? s : 2700 - s) / 1350 + (s % 7) * 3;
            d.samples.push_back({static_cast<std::uint16_t>(cm), 12.0 + (s % 50) / 10.0});
        }
        dives.push_back(std::move(d));
    }
    return dives;
}

engine::Engine make_engine() {
    Result<engine::Engine> created = engine::Engine::create();
    if (!created) std::abort();
    return std::move(created).value();
}

void BM_EngineDownload100LongDives(benchmark::State& state) {
    engine::Engine engine = make_engine();
    const engine::ModelChoice model{"Heinrichs Weikamp", "OSTC 3"};
    const engine::ProgressSink sink = [](const engine::ImportProgress&) {};
    // Each read ends with the exit command, so one device serves them all;
    // each read gets a fresh terminal, as after replugging the cable.
    Ostc3Double device(1, long_dives());
    for (auto _ : state) {
        SerialCable cable(device);
        const Result<engine::DownloadResult> result =
            engine.run_download("serial:" + cable.path(), model, std::nullopt, {}, sink, nullptr);
        if (!result || result->dives.size() != kDives) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kDives);
}
BENCHMARK(BM_EngineDownload100LongDives)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BareLibdcDownload100LongDives(benchmark::State& state) {
    engine::Engine engine = make_engine();
    const engine::DescriptorPtr descriptor =
        engine.find_descriptor_by_name("Heinrichs Weikamp", "OSTC 3");
    Ostc3Double device(1, long_dives());
    for (auto _ : state) {
        SerialCable cable(device);
        dc_iostream_t* stream = nullptr;
        dc_device_t* dc = nullptr;
        if (dc_serial_open(&stream, engine.context(), cable.path().c_str()) != DC_STATUS_SUCCESS ||
            dc_device_open(&dc, engine.context(), descriptor.get(), stream) != DC_STATUS_SUCCESS) {
            state.SkipWithError("cannot open the double");
            break;
        }
        std::vector<std::vector<unsigned char>> raw;
        const auto keep = [](const unsigned char* data, unsigned int size, const unsigned char*,
                             unsigned int, void* userdata) {
            static_cast<std::vector<std::vector<unsigned char>>*>(userdata)->emplace_back(
                data, data + size);
            return 1;
        };
        const dc_status_t read = dc_device_foreach(dc, keep, &raw);
        for (const std::vector<unsigned char>& bytes : raw) {
            dc_parser_t* parser = nullptr;
            if (dc_parser_new(&parser, dc, bytes.data(), bytes.size()) != DC_STATUS_SUCCESS) {
                continue;
            }
            dc_datetime_t when{};
            unsigned int divetime = 0;
            double maxdepth = 0.0;
            dc_parser_get_datetime(parser, &when);
            dc_parser_get_field(parser, DC_FIELD_DIVETIME, 0, &divetime);
            dc_parser_get_field(parser, DC_FIELD_MAXDEPTH, 0, &maxdepth);
            dc_parser_samples_foreach(
                parser, [](dc_sample_type_t, const dc_sample_value_t*, void*) {}, nullptr);
            dc_parser_destroy(parser);
        }
        dc_device_close(dc);
        dc_iostream_close(stream);
        if (read != DC_STATUS_SUCCESS || raw.size() != kDives) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kDives);
}
BENCHMARK(BM_BareLibdcDownload100LongDives)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace qvl::realdc::ostc3

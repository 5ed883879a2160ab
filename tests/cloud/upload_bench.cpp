// Building the JSON body of one upload chunk: 25 dives of two hours sampled
// every second, with temperature and heart rate.
#include <benchmark/benchmark.h>

#include "upload/upload.h"

namespace {

std::vector<qvl::DiveRecord> two_hour_dives() {
    std::vector<qvl::DiveRecord> dives;
    for (uint64_t n = 1; n <= qvl::upload::kChunkDives; ++n) {
        qvl::DiveRecord dive;
        dive.number = n;
        dive.start_ts = 1714558830 + static_cast<int64_t>(n) * 10000;
        dive.utc_offset_s = 7200;
        dive.discipline = "CWT";
        for (int64_t t = 0; t < 7200; ++t) {
            dive.samples.push_back(
                {dive.start_ts + t, static_cast<int32_t>(1000 + (t * 37) % 40000),
                 18.0 + static_cast<double>(t % 50) / 10.0, static_cast<int32_t>(50 + t % 40)});
        }
        dives.push_back(std::move(dive));
    }
    return dives;
}

void BM_ChunkBody(benchmark::State& state) {
    const std::vector<qvl::DiveRecord> dives = two_hour_dives();
    const qvl::upload::UploadOptions options{5.0, 30.0, "Dahab"};
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string body = qvl::upload::chunk_body(dives, options, std::string("s-1"));
        bytes += body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ChunkBody)->Unit(benchmark::kMillisecond);

}  // namespace

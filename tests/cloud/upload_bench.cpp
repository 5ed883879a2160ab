// Building the JSON body of one upload chunk: 25 dives of two hours sampled
// every second, with temperature and heart rate. Side by side: the body
// writer, the same body as a whole JSON tree dumped at once, and (when
// RapidJSON is there) a plain streaming writer. Each reports its peak heap
// use while building, as a multiple of the body's size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include "tree_body.h"
#include "upload/upload.h"

#if QVL_HAVE_RAPIDJSON
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

namespace {

// Heap in use, counted by the allocator's usable sizes so that a block is
// taken off with the same size it was added with.
std::atomic<bool> counting{false};
std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

void* allocate(size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    if (counting.load(std::memory_order_relaxed)) {
        const int64_t now = live += static_cast<int64_t>(malloc_usable_size(block));
        int64_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    }
    return block;
}

void release(void* block) {
    if (block == nullptr) return;
    if (counting.load(std::memory_order_relaxed)) {
        live -= static_cast<int64_t>(malloc_usable_size(block));
    }
    std::free(block);
}

}  // namespace

void* operator new(size_t size) {
    return allocate(size);
}
void* operator new[](size_t size) {
    return allocate(size);
}
void operator delete(void* block) noexcept {
    release(block);
}
void operator delete[](void* block) noexcept {
    release(block);
}
void operator delete(void* block, size_t) noexcept {
    release(block);
}
void operator delete[](void* block, size_t) noexcept {
    release(block);
}

namespace {

using qvl::DiveRecord;
using qvl::upload::UploadOptions;

std::vector<DiveRecord> two_hour_dives() {
    std::vector<DiveRecord> dives;
    for (uint64_t n = 1; n <= qvl::upload::kChunkDives; ++n) {
        DiveRecord dive;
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

const UploadOptions kOptions{5.0, 30.0, "Dahab"};
const std::optional<std::string> kSession = "s-1";

using BodyBuilder = std::function<std::string(const std::vector<DiveRecord>&)>;

// Times `build`; before that, one counted build gives the peak heap use and
// checks that the body is the one the upload sends.
void measure(benchmark::State& state, const BodyBuilder& build) {
    const std::vector<DiveRecord> dives = two_hour_dives();
    const std::string expected = qvl::upload::chunk_body(dives, kOptions, kSession);
    live = 0;
    peak = 0;
    counting = true;
    const std::string counted = build(dives);
    counting = false;
    if (counted != expected) state.SkipWithError("the body differs from the upload's body");

    size_t bytes = 0;
    for (auto _ : state) {
        const std::string body = build(dives);
        bytes += body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["body_MB"] = static_cast<double>(expected.size()) / 1e6;
    state.counters["peak_x_body"] =
        static_cast<double>(peak.load()) / static_cast<double>(expected.size());
}

void BM_ChunkBody(benchmark::State& state) {
    measure(state, [](const std::vector<DiveRecord>& dives) {
        return qvl::upload::chunk_body(dives, kOptions, kSession);
    });
}
BENCHMARK(BM_ChunkBody)->Unit(benchmark::kMillisecond);

void BM_ChunkBodyAsTree(benchmark::State& state) {
    measure(state, [](const std::vector<DiveRecord>& dives) {
        return qvl::upload::tree_body(dives, kOptions, kSession);
    });
}
BENCHMARK(BM_ChunkBodyAsTree)->Unit(benchmark::kMillisecond);

#if QVL_HAVE_RAPIDJSON
// RapidJSON's Writer into its string buffer, copied out as the body. The
// bench data has no value that RapidJSON would write differently. Its buffer
// grows by realloc, which the heap count does not see: its peak is the copy's.
std::string rapidjson_body(const std::vector<DiveRecord>& dives) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> out(buffer);
    out.StartObject();
    out.Key("dives");
    out.StartArray();
    for (const DiveRecord& dive : dives) {
        out.StartObject();
        out.Key("discipline");
        out.String(dive.discipline->c_str());
        out.Key("location");
        out.String(kOptions.location->c_str());
        out.Key("points");
        out.StartArray();
        for (const qvl::DiveSample& sample : dive.samples) {
            out.StartArray();
            out.Int64(sample.time);
            out.Int(sample.depth_mm);
            out.Double(*sample.temperature);
            out.Int(*sample.heart_rate);
            out.EndArray();
        }
        out.EndArray();
        out.Key("utc_offset_s");
        out.Int(dive.utc_offset_s);
        out.EndObject();
    }
    out.EndArray();
    out.Key("min_depth_m");
    out.Double(*kOptions.min_depth_m);
    out.Key("min_duration_s");
    out.Double(*kOptions.min_duration_s);
    out.Key("provider");
    out.String("connector");
    out.Key("session_id");
    out.String(kSession->c_str());
    out.Key("utc_offset_s");
    out.Int(dives.front().utc_offset_s);
    out.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

void BM_ChunkBodyRapidJson(benchmark::State& state) {
    measure(state, rapidjson_body);
}
BENCHMARK(BM_ChunkBodyRapidJson)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

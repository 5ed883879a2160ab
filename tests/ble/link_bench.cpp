// Throughput of the transport: notifications of 20 bytes through the pump, the
// packet channel, fill and the read slot in reads of 64 bytes.
#include <benchmark/benchmark.h>

#include <thread>

#include "ble/callbacks.h"
#include "ble/fake_central.h"
#include "ble/link.h"

namespace {

using namespace qvl;

constexpr const char* kNordic = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kRx = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kTx = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";

void BM_NotificationsToReads(benchmark::State& state) {
    const size_t notifications = static_cast<size_t>(state.range(0));
    constexpr size_t kChunk = 20;
    constexpr size_t kRead = 64;

    Runtime runtime(2, "ble-bench");
    ble::fake::PeripheralScript script;
    script.id = "bench";
    script.characteristics = {ble::fake::characteristic(kRx, kNordic, ble::kPropNotify),
                              ble::fake::characteristic(kTx, kNordic, ble::kPropWrite)};
    auto peripheral = std::make_shared<ble::fake::FakePeripheral>(script);
    auto link = ble::connect_blocking(runtime, peripheral, "bench");
    if (!link.ok()) {
        state.SkipWithError(link.message().c_str());
        return;
    }
    void* userdata = link.value().get();
    const ble::Uuid rx = ble::uuid_literal(kRx);
    const ble::Bytes chunk(kChunk, 0x5A);

    for (auto _ : state) {
        std::thread notifier([&] {
            for (size_t i = 0; i < notifications; ++i) peripheral->notify(rx, chunk);
        });
        size_t received = 0;
        unsigned char buffer[kRead];
        while (received < notifications * kChunk) {
            size_t actual = 0;
            if (ble::CALLBACKS.read(userdata, buffer, kRead, &actual) != DC_STATUS_SUCCESS) break;
            received += actual;
        }
        notifier.join();
        benchmark::DoNotOptimize(received);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * notifications * kChunk));
}
// Wall time depends on thread wake-ups and the machine's load; the process CPU
// time is what the transport costs.
BENCHMARK(BM_NotificationsToReads)->Arg(1000)->UseRealTime();
BENCHMARK(BM_NotificationsToReads)->Arg(1000)->MeasureProcessCPUTime();

}  // namespace

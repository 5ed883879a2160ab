// A whole download by libdivecomputer's Shearwater Petrel driver (identity,
// manifest, compressed logs, parsing) from the Petrel double through BleLink,
// every reply arriving as one burst of 20-byte notifications. The time is the
// wall time of the read itself (the driver's 300 ms settling pause at open
// left out). Counters, per download:
//   cpu_ms            CPU time of the process, the double's own work left out
//   direct_cpu_ms     the same download over a bare stream that hands the
//                     double's notifications straight to the driver, one per
//                     read, on the driver's thread: driver and parser alone
//   notifications     20-byte notifications the double sends (open excluded)
//   own_cpu_share     (cpu_ms - direct_cpu_ms) / cpu_ms: the share of the
//                     process's CPU time spent in the transport (BleLink, the
//                     pump, the channel, the runtime's hand-offs; the fake
//                     central's part is small and counted with it)
#include <benchmark/benchmark.h>
#include <libdivecomputer/context.h>
#include <libdivecomputer/custom.h>
#include <libdivecomputer/descriptor.h>
#include <libdivecomputer/device.h>
#include <libdivecomputer/parser.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>

#include "ble/callbacks.h"
#include "ble/link.h"
#include "engine/descriptor.h"
#include "shearwater/petrel_double.h"
#include "shearwater/petrel_peripheral.h"

namespace {

using namespace qvl;
using namespace qvl::realdc::shearwater;
using Clock = std::chrono::steady_clock;

constexpr int kSamplesPerDive = 360;  // an hour at one sample every 10 seconds

Dive hour_dive(uint32_t start) {
    Dive dive;
    dive.start = start;
    for (int i = 0; i < kSamplesPerDive; ++i) {
        dive.samples.push_back(
            {static_cast<uint16_t>(150 + (i * 37) % 220), static_cast<int8_t>(18 + i % 3)});
    }
    return dive;
}

void load(PetrelDouble& device, int dives) {
    for (int i = 0; i < dives; ++i) device.add(hour_dive(1715331600 + 86400 * i));
}

engine::DescriptorPtr perdix_descriptor(dc_context_t* context) {
    engine::DescriptorPtr found;
    engine::walk_descriptors(context, [&found](engine::DescriptorPtr& descriptor) {
        if (engine::descriptor_vendor(descriptor.get()) != "Shearwater" ||
            engine::descriptor_product(descriptor.get()) != "Perdix") {
            return true;
        }
        found = std::move(descriptor);
        return false;
    });
    return found;
}

struct Parsed {
    dc_device_t* device = nullptr;
    size_t samples = 0;
};

int parse_dive(const unsigned char* data, unsigned int size, const unsigned char*, unsigned int,
               void* userdata) {
    auto& parsed = *static_cast<Parsed*>(userdata);
    dc_parser_t* parser = nullptr;
    if (dc_parser_new(&parser, parsed.device, data, size) != DC_STATUS_SUCCESS) return 0;
    dc_parser_samples_foreach(
        parser,
        [](dc_sample_type_t type, const dc_sample_value_t*, void* counted) {
            if (type == DC_SAMPLE_DEPTH) ++*static_cast<size_t*>(counted);
        },
        &parsed.samples);
    dc_parser_destroy(parser);
    return 1;
}

struct Measured {
    bool ok = false;
    size_t notifications = 0;
    Clock::duration wall{};
    int64_t cpu_ns = 0;  // the process's, without the double's
};

// Opens the device on `stream`, then reads and parses every dive; measures the read.
Measured read_all(dc_context_t* context, dc_descriptor_t* descriptor, dc_iostream_t* stream,
                  int dives, const std::function<int64_t()>& double_cpu_ns) {
    Measured measured;
    dc_device_t* device = nullptr;
    if (dc_device_open(&device, context, descriptor, stream) != DC_STATUS_SUCCESS) {
        return measured;
    }
    const int64_t cpu_before = cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - double_cpu_ns();
    const Clock::time_point wall_before = Clock::now();
    Parsed parsed{device};
    const dc_status_t read = dc_device_foreach(device, parse_dive, &parsed);
    dc_device_close(device);
    measured.wall = Clock::now() - wall_before;
    measured.cpu_ns = cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - double_cpu_ns() - cpu_before;
    measured.ok =
        read == DC_STATUS_SUCCESS && parsed.samples == static_cast<size_t>(dives) * kSamplesPerDive;
    return measured;
}

// The bare stream: writes go to the double on the driver's thread, each read
// takes (the rest of) one notification.
struct Direct {
    PetrelDouble device;
    std::deque<Bytes> notifications;
    size_t sent = 0;
    int64_t double_cpu_ns = 0;
};

const dc_custom_cbs_t kDirect = [] {
    dc_custom_cbs_t table{};
    table.read = [](void* userdata, void* data, size_t size, size_t* actual) {
        auto& direct = *static_cast<Direct*>(userdata);
        if (direct.notifications.empty()) {
            *actual = 0;
            return DC_STATUS_TIMEOUT;
        }
        Bytes& front = direct.notifications.front();
        const size_t n = std::min(size, front.size());
        std::memcpy(data, front.data(), n);
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
        if (front.empty()) direct.notifications.pop_front();
        *actual = n;
        return DC_STATUS_SUCCESS;
    };
    table.write = [](void* userdata, const void* data, size_t size, size_t* actual) {
        auto& direct = *static_cast<Direct*>(userdata);
        const auto* bytes = static_cast<const uint8_t*>(data);
        const int64_t before = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        for (Bytes& n : direct.device.receive(Bytes(bytes, bytes + size))) {
            direct.notifications.push_back(std::move(n));
            ++direct.sent;
        }
        direct.double_cpu_ns += cpu_ns(CLOCK_THREAD_CPUTIME_ID) - before;
        *actual = size;
        return DC_STATUS_SUCCESS;
    };
    return table;
}();

Measured direct_download(dc_context_t* context, dc_descriptor_t* descriptor, int dives) {
    Direct direct;
    load(direct.device, dives);
    dc_iostream_t* stream = nullptr;
    if (dc_custom_open(&stream, context, DC_TRANSPORT_BLE, &kDirect, &direct) !=
        DC_STATUS_SUCCESS) {
        return {};
    }
    Measured measured =
        read_all(context, descriptor, stream, dives, [&] { return direct.double_cpu_ns; });
    measured.notifications = direct.sent;
    dc_iostream_close(stream);
    return measured;
}

Measured link_download(Runtime& runtime, dc_context_t* context, dc_descriptor_t* descriptor,
                       int dives) {
    PetrelDouble device;
    load(device, dives);
    ble::fake::FakeRadio radio;
    PetrelPeripheral air(radio, device, kBurst);
    auto link = ble::connect_blocking(runtime, air.peripheral(), "Perdix");
    if (!link.ok()) return {};
    dc_iostream_t* stream = nullptr;
    if (dc_custom_open(&stream, context, DC_TRANSPORT_BLE, &ble::CALLBACKS, link.value().get()) !=
        DC_STATUS_SUCCESS) {
        return {};
    }
    Measured measured =
        read_all(context, descriptor, stream, dives, [&] { return air.double_cpu_ns(); });
    dc_iostream_close(stream);
    return measured;
}

void BM_ShearwaterBurstDownload(benchmark::State& state) {
    const int dives = static_cast<int>(state.range(0));
    Runtime runtime(2, "ble-bench");
    dc_context_t* context = nullptr;
    dc_context_new(&context);
    engine::DescriptorPtr perdix = perdix_descriptor(context);
    dc_descriptor_t* descriptor = perdix.get();
    if (descriptor == nullptr) {
        state.SkipWithError("no Shearwater Perdix descriptor");
        dc_context_free(context);
        return;
    }

    int64_t link_cpu = 0, direct_cpu = 0;
    size_t notifications = 0;
    for (auto _ : state) {
        const Measured direct = direct_download(context, descriptor, dives);
        const Measured link = link_download(runtime, context, descriptor, dives);
        if (!direct.ok || !link.ok) {
            state.SkipWithError("the download failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(link.wall).count());
        link_cpu += link.cpu_ns;
        direct_cpu += direct.cpu_ns;
        notifications += direct.notifications;
    }
    const auto n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["cpu_ms"] = static_cast<double>(link_cpu) / n / 1e6;
    state.counters["direct_cpu_ms"] = static_cast<double>(direct_cpu) / n / 1e6;
    state.counters["notifications"] = static_cast<double>(notifications) / n;
    state.counters["own_cpu_share"] =
        link_cpu > 0 ? static_cast<double>(link_cpu - direct_cpu) / static_cast<double>(link_cpu)
                     : 0;
    const size_t log_bytes = dive_log(hour_dive(0), Identity{}).size() * static_cast<size_t>(dives);
    state.SetBytesProcessed(static_cast<int64_t>(log_bytes) * state.iterations());
    perdix.reset();
    dc_context_free(context);
}
// Each download also waits out the driver's settling pause: a fixed count keeps the run short.
BENCHMARK(BM_ShearwaterBurstDownload)
    ->Arg(3)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

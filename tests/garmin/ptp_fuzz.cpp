// libFuzzer target: device bytes through the PTP readers. The input feeds the
// bulk IN transfers of a scripted watch (the first byte of each chunk says how
// long it is) and, whole, the ObjectInfo and array decoders.
#include <cstddef>
#include <cstdint>
#include <span>

#include "garmin/fake_mtp.h"
#include "garmin/garmin_watch.h"

using qvl::garmin::GarminWatch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    (void)qvl::garmin::decode_object_info(bytes);
    (void)GarminWatch::u32_array(bytes);

    qvl::testing::FakeUsbBus bus;
    auto device = bus.add(1, 5);
    auto watch = GarminWatch::open(bus, 1, 5);
    if (!watch) __builtin_trap();
    device->commands.clear();
    for (size_t at = 0; at < size;) {
        const size_t length = std::min<size_t>(data[at] * 37u, size - at - 1);
        device->in_queue.push_back({std::vector<uint8_t>(data + at + 1, data + at + 1 + length)});
        at += 1 + length;
    }
    // Whatever the device says, the transactions end.
    (void)watch->info(7);
    (void)watch->children(qvl::garmin::kRootParent);
    (void)watch->ptp(qvl::garmin::kOpGetObject, {7});
    while (!device->in_queue.empty() && watch->read_container().ok()) {
    }
    return 0;
}

// The Petrel double on the air: a fake peripheral offering the Shearwater GATT
// service, whose writes feed the double and whose replies go out as
// notifications on a thread of their own, grouped into connection events.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <time.h>

#include "ble/fake_central.h"
#include "shearwater/petrel_double.h"

namespace qvl::realdc::shearwater {

// How replies reach the central: at most `per_event` notifications back to
// back (0: a whole reply at once), then a pause of `interval`.
struct Delivery {
    size_t per_event = 1;
    std::chrono::microseconds interval{0};
};

inline constexpr Delivery kPaced{1, std::chrono::microseconds(500)};
inline constexpr Delivery kBurst{0, std::chrono::microseconds(0)};
inline constexpr Delivery kConnectionEvents{3, std::chrono::microseconds(1500)};

inline constexpr const char* kPeripheralId = "D4:7E:31:0A:55:02";

// The CPU time `clock` has counted so far, in nanoseconds.
inline int64_t cpu_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

class PetrelPeripheral {
public:
    PetrelPeripheral(ble::fake::FakeRadio& radio, PetrelDouble& device, Delivery delivery,
                     std::string name = "Perdix");
    ~PetrelPeripheral();
    PetrelPeripheral(const PetrelPeripheral&) = delete;
    PetrelPeripheral& operator=(const PetrelPeripheral&) = delete;

    const std::shared_ptr<ble::fake::FakePeripheral>& peripheral() const { return peripheral_; }

    // CPU time the double has used so far: its notifier thread and its answers to writes.
    int64_t double_cpu_ns() const;

private:
    void deliver();

    PetrelDouble& device_;
    Delivery delivery_;
    std::shared_ptr<ble::fake::FakePeripheral> peripheral_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::deque<Bytes>> replies_;  // each reply's notifications
    bool stop_ = false;
    std::atomic<int64_t> answer_cpu_ns_{0};
    std::thread notifier_;
    std::optional<clockid_t> notifier_clock_;
};

}  // namespace qvl::realdc::shearwater

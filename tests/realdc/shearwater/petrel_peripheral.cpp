/*
 * Registers the double as a fake BLE peripheral with one characteristic and paces its replies. The
 * write handler passes each write to PetrelDouble::receive on the calling thread, times it with
 * that thread's CPU clock, and queues any notifications as one reply in replies_. A notifier
 * thread started by the constructor sends, for each connection event, up to delivery_.per_event
 * notifications of the oldest reply (all of them when that is zero), then sleeps for
 * delivery_.interval. The destructor detaches the write handler before it stops and joins the
 * thread.
 */
#include "shearwater/petrel_peripheral.h"

#include <pthread.h>
#include <time.h>

#include <utility>
#include <vector>

namespace qvl::realdc::shearwater {

namespace {

constexpr const char* kService = "fe25c237-0ece-443c-b0aa-e02033e7029d";
constexpr const char* kDataCharacteristic = "27b7570b-359e-45a3-91bb-cf7e70049bd2";

}  // namespace

PetrelPeripheral::PetrelPeripheral(ble::fake::FakeRadio& radio, PetrelDouble& device,
                                   Delivery delivery, std::string name)
    : device_(device), delivery_(delivery) {
    ble::fake::PeripheralScript script;
    script.id = kPeripheralId;
    script.name = std::move(name);
    // One characteristic carries both directions.
    script.characteristics = {ble::fake::characteristic(
        kDataCharacteristic, kService,
        ble::kPropWrite | ble::kPropWriteWithoutResponse | ble::kPropNotify)};
    peripheral_ = radio.add(script);
    peripheral_->on_write([this](const ble::fake::Write& write) {
        // Only the time spent in receive is added, which keeps the radio's own work out of the
        // total.
        const int64_t before = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        std::vector<Bytes> reply = device_.receive(write.value);
        answer_cpu_ns_ += cpu_ns(CLOCK_THREAD_CPUTIME_ID) - before;
        if (reply.empty()) return;
        {
            std::lock_guard guard(lock_);
            replies_.emplace_back(std::make_move_iterator(reply.begin()),
                                  std::make_move_iterator(reply.end()));
        }
        ready_.notify_one();
    });
    notifier_ = std::thread([this] { deliver(); });
    // If the notifier's clock cannot be obtained, double_cpu_ns counts the answer time alone.
    if (clockid_t clock{}; pthread_getcpuclockid(notifier_.native_handle(), &clock) == 0) {
        notifier_clock_ = clock;
    }
}

PetrelPeripheral::~PetrelPeripheral() {
    // The handler is cleared first, so no reply can be queued after stop is set.
    peripheral_->on_write(nullptr);
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    ready_.notify_one();
    notifier_.join();
}

int64_t PetrelPeripheral::double_cpu_ns() const {
    // CPU time of the notifier thread plus the time spent answering writes.
    return (notifier_clock_ ? cpu_ns(*notifier_clock_) : 0) + answer_cpu_ns_.load();
}

void PetrelPeripheral::deliver() {
    const ble::Uuid characteristic = ble::uuid_literal(kDataCharacteristic);
    std::unique_lock lock(lock_);
    while (true) {
        ready_.wait(lock, [this] { return stop_ || !replies_.empty(); });
        // stop is checked before the queue, so replies still pending at destruction are dropped.
        if (stop_) return;
        // One connection event: the next notifications of the oldest reply.
        std::deque<Bytes>& reply = replies_.front();
        const size_t count =
            delivery_.per_event == 0 ? reply.size() : std::min(delivery_.per_event, reply.size());
        std::vector<Bytes> event(std::make_move_iterator(reply.begin()),
                                 std::make_move_iterator(reply.begin() + static_cast<long>(count)));
        reply.erase(reply.begin(), reply.begin() + static_cast<long>(count));
        if (reply.empty()) replies_.pop_front();
        // The lock is released during the send and the sleep, so writes can keep queuing replies.
        lock.unlock();
        peripheral_->notify_all(characteristic, event);
        std::this_thread::sleep_for(delivery_.interval);
        lock.lock();
    }
}

}  // namespace qvl::realdc::shearwater

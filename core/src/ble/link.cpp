/*
 * Turns a peripheral's GATT notifications into packets and serves them as a byte stream. connect
 * subscribes to the chosen notify characteristic and starts a Pump on the runtime's executor. The
 * Pump keeps only that characteristic's notifications and sends them in batches into a channel,
 * re-arming itself after each batch. BleLink holds the receiving end: fill moves one packet at a
 * time into the byte queue under packets_lock and then queue_lock, and purge empties both in the
 * same order. connect_blocking posts connect to a worker and waits for its result.
 */
#include "ble/link.h"

#include <chrono>
#include <future>
#include <optional>
#include <utility>

#include "ble/profiles.h"
#include "log/log.h"

namespace qvl::ble {

namespace {

// Holds the stream and the sender between notifications; kept alive by the
// pending receive alone, so it goes away once the stream ends or a send fails.
struct Pump : std::enable_shared_from_this<Pump> {
    asio::any_io_executor executor;
    NotificationStream stream;
    Sender<Bytes> packets;
    Uuid characteristic;

    void next() {
        // The copy of `self` held by the pending callback is the only owner. When the callback
        // returns without calling next, the Pump is destroyed.
        auto self = shared_from_this();
        stream.async_receive(executor, [self](std::optional<Notification> notification) {
            if (!notification) return;  // the stream ended
            // Pass on this one and whatever else is already waiting, then wait again.
            std::vector<Bytes> batch;
            self->collect(std::move(*notification), batch);
            // drain takes notifications that are already queued, so one wakeup forwards them all
            // in order. For example, three waiting notifications plus the one received give a
            // batch of up to four packets.
            for (Notification& waiting : self->stream.drain()) {
                self->collect(std::move(waiting), batch);
            }
            // The batch is empty when every notification belonged to another characteristic; then
            // nothing is sent and the pump simply waits again. A failed send ends the pump,
            // because next is not called.
            if (!batch.empty() && !self->packets.send_all(std::move(batch))) return;
            self->next();
        });
    }

    void collect(Notification notification, std::vector<Bytes>& batch) const {
        // Notifications from other characteristics on the same peripheral are dropped here.
        if (notification.characteristic == characteristic) {
            batch.push_back(std::move(notification.value));
        }
    }
};

void append(std::deque<uint8_t>& queue, const Bytes& packet) {
    queue.insert(queue.end(), packet.begin(), packet.end());
}

}  // namespace

// The queue is checked under queue_lock alone first, so a read that still has bytes left never
// waits behind a caller blocked in receive.
int BleLink::fill() {
    {
        std::lock_guard queue_guard(queue_lock);
        if (!queue.empty()) return kStatusSuccess;
    }
    // packets_lock is held across the blocking receive, so a concurrent fill or purge waits until
    // the receive returns. queue_lock is not held during that wait.
    std::lock_guard packets_guard(packets_lock);
    const int32_t timeout = timeout_ms.load();
    std::optional<std::chrono::milliseconds> limit;
    // A negative timeout leaves `limit` empty, so receive waits without a limit. Otherwise the
    // value is used as-is: 0 gives a zero-length limit and 250 gives 250 ms.
    if (timeout >= 0) limit = std::chrono::milliseconds(timeout);
    Received<Bytes> received = packets.receive(limit);
    if (received.status == ReceiveStatus::timed_out) return kStatusTimeout;
    if (received.status == ReceiveStatus::closed) return kStatusIo;
    // queue_lock is taken only after packets_lock, which is the order the header requires; purge
    // takes them in the same order.
    std::lock_guard queue_guard(queue_lock);
    // Exactly one packet is appended, so the bytes of two notifications never sit in the queue
    // together.
    append(queue, *received.item);
    return kStatusSuccess;
}

void BleLink::purge() {
    std::lock_guard packets_guard(packets_lock);
    // The same lock order as fill (packets, then queue). Taking them the other way round could
    // deadlock against a fill that holds packets_lock.
    std::lock_guard queue_guard(queue_lock);
    queue.clear();
    (void)packets.drain();
}

void pump_notifications(asio::any_io_executor executor, NotificationStream stream,
                        Sender<Bytes> packets, const Uuid& characteristic) {
    auto pump = std::make_shared<Pump>();
    pump->executor = executor;
    pump->stream = std::move(stream);
    pump->packets = std::move(packets);
    pump->characteristic = characteristic;
    // After next(), the pending receive holds the only reference. The local `pump` lets go when
    // this function returns.
    pump->next();
}

Result<std::unique_ptr<BleLink>> connect(Runtime& runtime, std::shared_ptr<Peripheral> peripheral,
                                         std::string name) {
    // An error from is_connected is treated as "not connected", so a connect is attempted.
    const Result<bool> connected = peripheral->is_connected();
    if (!connected.ok() || !connected.value()) {
        if (Result<void> done = peripheral->connect(); !done.ok()) {
            log::write_line("BLE connect failed: " + done.message());
            return make_error("BLE connect failed");
        }
    }
    // Services must be discovered before characteristics() is read on the next line.
    if (Result<void> done = peripheral->discover_services(); !done.ok()) return done.error();

    Result<ChosenCharacteristics> chosen =
        choose_characteristics(peripheral->characteristics(), name);
    if (!chosen.ok()) return chosen.error();

    if (Result<void> done = peripheral->subscribe(chosen->notify); !done.ok()) {
        log::write_line("subscribe failed: " + done.message());
        return make_error("subscribe failed");
    }
    // The channel is created only after the subscribe succeeds. If notifications() then fails,
    // both ends are dropped with the error return.
    auto [sender, receiver] = make_channel<Bytes>();
    Result<NotificationStream> stream = peripheral->notifications();
    if (!stream.ok()) return stream.error();
    pump_notifications(runtime.executor(), std::move(stream.value()), std::move(sender),
                       chosen->notify.uuid);

    // `handle` keeps the runtime's address, so the runtime must outlive the link.
    auto link = std::make_unique<BleLink>();
    link->handle = &runtime;
    link->name = std::move(name);
    link->peripheral = std::move(peripheral);
    link->write_char = std::move(chosen->write);
    link->packets = std::move(receiver);
    link->write_type = chosen->write_type;
    return link;
}

Result<std::unique_ptr<BleLink>> connect_blocking(Runtime& runtime,
                                                  std::shared_ptr<Peripheral> peripheral,
                                                  std::string name) {
    auto promise = std::make_shared<std::promise<Result<std::unique_ptr<BleLink>>>>();
    std::future<Result<std::unique_ptr<BleLink>>> connected = promise->get_future();
    runtime.post(
        [&runtime, promise, peripheral = std::move(peripheral), name = std::move(name)]() mutable {
            promise->set_value(connect(runtime, std::move(peripheral), std::move(name)));
        });
    // get blocks until a worker has run connect and set the promise, and rethrows nothing because
    // the result is set as a value.
    return connected.get();
}

}  // namespace qvl::ble

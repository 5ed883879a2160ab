// The Bluetooth LE link: a connected, subscribed peripheral whose
// notifications arrive as packets, read as one byte stream through the
// custom I/O callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "ble/central.h"
#include "ble/channel.h"
#include "common/result.h"
#include "common/runtime.h"

namespace qvl::ble {

// libdivecomputer status numbers the link answers with.
inline constexpr int kStatusSuccess = 0;
inline constexpr int kStatusIo = -6;
inline constexpr int kStatusTimeout = -7;

struct BleLink {
    Runtime* handle = nullptr;  // the runtime connect ran on; runs writes and the disconnect
    std::string name;           // advertised local name, possibly empty
    std::shared_ptr<Peripheral> peripheral;
    Characteristic write_char;

    // Lock order: packets before queue.
    std::mutex packets_lock;
    Receiver<Bytes> packets;
    std::mutex queue_lock;
    std::deque<uint8_t> queue;  // what the reads left of the current packet

    std::atomic<int32_t> timeout_ms{-1};  // negative: no limit; 0: no wait
    WriteType write_type = WriteType::with_response;

    // Makes sure the queue holds bytes: when it is empty, moves the next packet
    // (one only, so that a read never joins two notifications) into it, waiting
    // as `timeout_ms` says. Answers kStatusSuccess, kStatusTimeout or kStatusIo
    // (pump stopped).
    int fill();

    // Drops everything received so far: the queue and the packets waiting in the channel.
    void purge();
};

// Passes the notifications of `characteristic` on as packets until the stream
// ends or the receiver of `packets` is gone; runs on `executor`, never blocks it.
void pump_notifications(asio::any_io_executor executor, NotificationStream stream,
                        Sender<Bytes> packets, const Uuid& characteristic);

// Connects (unless connected already), discovers services, picks the dive
// computer's service and characteristics, subscribes and starts the pump on
// `runtime`. Runs on one of `runtime`'s worker threads.
Result<std::unique_ptr<BleLink>> connect(Runtime& runtime, std::shared_ptr<Peripheral> peripheral,
                                         std::string name);

// Runs connect on `runtime` and blocks the calling thread (never one of its workers) until done.
Result<std::unique_ptr<BleLink>> connect_blocking(Runtime& runtime,
                                                  std::shared_ptr<Peripheral> peripheral,
                                                  std::string name);

}  // namespace qvl::ble

// Finding Bluetooth LE peripherals: the bounded scan behind discovery and the
// look-up of one peripheral by its identifier before a download. Each opens a
// central instance of its own and sleeps on the runtime's timer while it scans.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ble/central.h"
#include "common/result.h"
#include "common/runtime.h"

namespace qvl::engine {

struct FoundPeripheral {
    std::shared_ptr<ble::Peripheral> peripheral;
    std::string name;  // advertised local name, or empty
};

struct BleScanResult {
    std::string id;    // the peripheral's identifier text
    std::string name;  // its advertised local name, never empty
};

inline constexpr uint64_t kLookupScanSecs = 3;
inline constexpr uint64_t kScanGraceSecs = 8;

// Scans 3 seconds and answers the first peripheral whose identifier text is `id_text`.
asio::awaitable<Result<FoundPeripheral>> find_peripheral(std::string id_text);

// Scans `scan_secs` seconds and answers the advertisers that carry a local name.
asio::awaitable<Result<std::vector<BleScanResult>>> scan_ble(uint64_t scan_secs);

// scan_ble, given up once `scan_secs` + 8 seconds have passed.
asio::awaitable<Result<std::vector<BleScanResult>>> scan_ble_with_timeout(uint64_t scan_secs);

template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> work, std::promise<T> promise) {
    promise.set_value(co_await std::move(work));
}

// Runs `work` on `runtime` and blocks the calling thread (never one of its
// workers) until it is done.
template <class T>
T run_blocking(Runtime& runtime, asio::awaitable<T> work) {
    std::promise<T> promise;
    std::future<T> result = promise.get_future();
    asio::co_spawn(runtime.executor(), deliver(std::move(work), std::move(promise)),
                   asio::detached);
    return result.get();
}

}  // namespace qvl::engine

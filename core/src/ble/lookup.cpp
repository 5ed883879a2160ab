/*
 * Scans for BLE advertisers on the first adapter and answers either one peripheral by identifier
 * or the list of named advertisers. scan_for starts a scan, sleeps on an Asio timer, stops the
 * scan and lists what was seen; find_peripheral and scan_ble filter that list.
 * scan_ble_with_timeout runs bounded_scan on a strand. bounded_scan starts scan_into on the plain
 * executor and waits on a deadline timer. scan_into posts the outcome back to the strand and
 * cancels the timer, so whichever happens first decides the answer. The shared BoundedScan stays
 * alive for a scan that finishes too late.
 */
#include "ble/lookup.h"

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>

namespace qvl::engine {

namespace {

using Clock = std::chrono::steady_clock;

// now + seconds, or the farthest representable time when that overflows.
Clock::time_point deadline_after(uint64_t seconds) {
    // `room` is the whole number of seconds left before the largest time_point. Because now is
    // never past that point, room is never negative.
    const Clock::time_point now = Clock::now();
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    // Saturates instead of overflowing the addition. For example, seconds = UINT64_MAX gives
    // time_point::max().
    if (seconds >= static_cast<uint64_t>(room.count())) return Clock::time_point::max();
    return now + std::chrono::seconds(seconds);
}

asio::awaitable<void> sleep_secs(uint64_t seconds) {
    // The timer uses the coroutine's own executor, so the sleep suspends the coroutine instead of
    // holding a worker thread.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline_after(seconds));
    co_await timer.async_wait(asio::use_awaitable);
}

Result<std::shared_ptr<ble::Adapter>> first_adapter() {
    // Each scan opens its own central instance.
    Result<std::shared_ptr<ble::Central>> central = ble::open_central();
    if (!central.ok()) return central.error();
    Result<std::vector<std::shared_ptr<ble::Adapter>>> adapters = central.value()->adapters();
    if (!adapters.ok()) return adapters.error();
    // Only the first adapter is used; an empty list is an error.
    if (adapters->empty()) return make_error("no Bluetooth adapter");
    return adapters->front();
}

// Starts a scan for every advertiser, sleeps, stops it and lists what was seen.
asio::awaitable<Result<std::vector<std::shared_ptr<ble::Peripheral>>>> scan_for(uint64_t seconds) {
    Result<std::shared_ptr<ble::Adapter>> adapter = first_adapter();
    if (!adapter.ok()) co_return adapter.error();
    if (Result<void> started = adapter.value()->start_scan({}); !started.ok()) {
        co_return started.error();
    }
    co_await sleep_secs(seconds);
    // If stop_scan fails, the peripherals seen so far are discarded and its error is returned.
    if (Result<void> stopped = adapter.value()->stop_scan(); !stopped.ok()) {
        co_return stopped.error();
    }
    co_return adapter.value()->peripherals();
}

}  // namespace

asio::awaitable<Result<FoundPeripheral>> find_peripheral(std::string id_text) {
    // The lookup always scans for the fixed kLookupScanSecs.
    Result<std::vector<std::shared_ptr<ble::Peripheral>>> seen = co_await scan_for(kLookupScanSecs);
    if (!seen.ok()) co_return seen.error();
    for (std::shared_ptr<ble::Peripheral>& peripheral : seen.value()) {
        // The identifier must match exactly, and the first match wins. Its name stays empty when
        // properties fail or carry no local name.
        if (peripheral->id_text() != id_text) continue;
        std::string name;
        if (Result<ble::PeripheralProperties> properties = peripheral->properties();
            properties.ok() && properties->local_name) {
            name = *properties->local_name;
        }
        co_return FoundPeripheral{std::move(peripheral), std::move(name)};
    }
    // Reached only when no peripheral seen in the scan has this identifier.
    co_return make_error("device no longer in range \u2014 wake the watch and rescan");
}

asio::awaitable<Result<std::vector<BleScanResult>>> scan_ble(uint64_t scan_secs) {
    Result<std::vector<std::shared_ptr<ble::Peripheral>>> seen = co_await scan_for(scan_secs);
    if (!seen.ok()) co_return seen.error();
    std::vector<BleScanResult> results;
    for (const std::shared_ptr<ble::Peripheral>& peripheral : seen.value()) {
        Result<ble::PeripheralProperties> properties = peripheral->properties();
        // Advertisers whose properties fail or lack a local name are left out of the results.
        if (!properties.ok() || !properties->local_name) continue;
        results.push_back({peripheral->id_text(), *properties->local_name});
    }
    co_return results;
}

namespace {

using ScanOutcome = Result<std::vector<BleScanResult>>;
using Strand = asio::strand<asio::any_io_executor>;

// `outcome` is written only on the strand. The deadline timer is bound to the same strand, so
// storing the outcome and resuming after the wait never overlap.
struct BoundedScan {
    std::optional<ScanOutcome> outcome;
    asio::steady_timer deadline;
    explicit BoundedScan(Strand strand) : deadline(std::move(strand)) {}
};

asio::awaitable<void> scan_into(std::shared_ptr<BoundedScan> state, Strand strand,
                                uint64_t scan_secs) {
    // co_spawn starts a coroutine on the spawning thread; leave the strand
    // before the scan's first blocking call, so the deadline can fire.
    co_await asio::post(strand.get_inner_executor(), asio::use_awaitable);
    ScanOutcome outcome = co_await scan_ble(scan_secs);
    // The lambda keeps `state` alive, so a scan that ends after the deadline still writes safely
    // into a BoundedScan that no one reads any more.
    asio::post(strand, [state, outcome = std::move(outcome)]() mutable {
        state->outcome = std::move(outcome);
        // Cancelling wakes the deadline wait at once; the resulting operation_aborted error is
        // ignored.
        state->deadline.cancel();
    });
}

// Runs on `strand`, so the scan's completion and the deadline never run at
// once; the scan itself runs on `executor` and is left behind when too late.
asio::awaitable<void> bounded_scan(Strand strand, asio::any_io_executor executor,
                                   uint64_t scan_secs,
                                   std::shared_ptr<std::optional<ScanOutcome>> out) {
    auto state = std::make_shared<BoundedScan>(strand);
    // A saturating addition: scan_secs 5 gives a limit of 13 seconds, while values within 8 of
    // UINT64_MAX give UINT64_MAX, which deadline_after then clamps.
    const uint64_t limit = scan_secs > std::numeric_limits<uint64_t>::max() - kScanGraceSecs
                               ? std::numeric_limits<uint64_t>::max()
                               : scan_secs + kScanGraceSecs;
    state->deadline.expires_at(deadline_after(limit));
    // The scan is detached, not awaited, so it may go on running after the timeout has already
    // been answered.
    asio::co_spawn(executor, scan_into(state, strand, scan_secs), asio::detached);
    std::error_code ignored;
    // redirect_error turns cancellation into an error code instead of an exception. Both expiry
    // and cancel resume here.
    co_await state->deadline.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // An outcome is present only if the scan finished before the timer fired. Otherwise the
    // timeout message is answered, and any outcome that arrives later is dropped.
    if (state->outcome) {
        *out = std::move(*state->outcome);
    } else {
        *out = make_error(
            "Bluetooth scan timed out \u2014 check System Settings \u2192 Privacy & Security "
            "\u2192 Bluetooth");
    }
}

}  // namespace

asio::awaitable<Result<std::vector<BleScanResult>>> scan_ble_with_timeout(uint64_t scan_secs) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    Strand strand = asio::make_strand(executor);
    // bounded_scan fills `out` on both of its paths before it returns.
    auto out = std::make_shared<std::optional<ScanOutcome>>();
    // Awaiting the spawned coroutine resumes this one only after bounded_scan has finished on the
    // strand.
    co_await asio::co_spawn(strand, bounded_scan(strand, executor, scan_secs, out),
                            asio::use_awaitable);
    co_return std::move(**out);
}

}  // namespace qvl::engine

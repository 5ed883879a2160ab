/*
 * Coordinates downloads through a ledger mutex and an increasing download number. begin_download
 * takes the next number and empties the cache and the pending bookmark. finish_download stores its
 * results only if its number is still the latest. The ledger is always locked before either slot's
 * own mutex, so readers under read_consistently see dives and a bookmark from one download.
 */
#include "commands/dive_cache.h"

#include <mutex>
#include <utility>

namespace qvl::commands {

uint64_t begin_download(Host& host) {
    std::lock_guard ledger(host.downloads.mutex);
    // This is a pre-increment, so the first download gets 1. If downloads 2 and 3 have both begun,
    // only 3 can finish.
    const uint64_t number = ++host.downloads.latest;
    shell::AppState& state = host.state();
    {
        std::lock_guard lock(state.dive_cache->mutex);
        state.dive_cache->value.clear();
    }
    {
        std::lock_guard lock(state.pending_bookmark->mutex);
        state.pending_bookmark->value.reset();
    }
    return number;
}

bool finish_download(Host& host, uint64_t number, std::vector<DiveRecord> dives,
                     std::optional<shell::PendingBookmark> bookmark) {
    std::lock_guard ledger(host.downloads.mutex);
    // A stale number leaves the cache and the bookmark untouched, and the caller then answers
    // kSupersededDownload.
    if (number != host.downloads.latest) return false;
    shell::AppState& state = host.state();
    // Without a bookmark, the slot keeps the empty value that begin_download left in it.
    if (bookmark) {
        std::lock_guard lock(state.pending_bookmark->mutex);
        state.pending_bookmark->value = std::move(bookmark);
    }
    {
        std::lock_guard lock(state.dive_cache->mutex);
        state.dive_cache->value = std::move(dives);
    }
    return true;
}

std::vector<uint64_t> cached_numbers(shell::AppState& state) {
    std::lock_guard lock(state.dive_cache->mutex);
    std::vector<uint64_t> numbers;
    numbers.reserve(state.dive_cache->value.size());
    for (const DiveRecord& dive : state.dive_cache->value) numbers.push_back(dive.number);
    return numbers;
}

std::optional<shell::PendingBookmark> pending_bookmark(shell::AppState& state) {
    std::lock_guard lock(state.pending_bookmark->mutex);
    return state.pending_bookmark->value;
}

std::string serial_bookmark_key(uint32_t serial) {
    // For example, serial 1234 gives "dcserial:1234".
    return "dcserial:" + std::to_string(serial);
}

}  // namespace qvl::commands

// The dive cache and the pending bookmark of AppState, as the download, commit
// and upload commands use them: a download takes a number when it starts, and
// only the latest download fills them, so that a pending bookmark always
// belongs to the dives in the cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/host.h"
#include "engine/dive_record.h"

namespace qvl::commands {

// Takes the next download number and empties the cache and the pending bookmark.
uint64_t begin_download(Host& host);

// What a download answers when a newer one started before it finished: its
// rows would name dives that are not in the cache.
inline constexpr const char* kSupersededDownload =
    "a newer read started before this one finished — its dives were not kept";

// Puts the dives (and the bookmark, when there is one) in place if `number` is
// still the latest download; answers whether it did.
[[nodiscard]] bool finish_download(Host& host, uint64_t number, std::vector<DiveRecord> dives,
                                   std::optional<shell::PendingBookmark> bookmark);

// Runs `read` while no download can start or finish, so that what it copies
// from the cache and the pending bookmark belongs to one download. `read`
// locks each slot on its own, briefly.
template <class Read>
auto read_consistently(Host& host, Read read) {
    std::lock_guard ledger(host.downloads.mutex);
    return read();
}

std::vector<uint64_t> cached_numbers(shell::AppState& state);
std::optional<shell::PendingBookmark> pending_bookmark(shell::AppState& state);

// The bookmark key of a device that reported `serial`: "dcserial:{serial}".
std::string serial_bookmark_key(uint32_t serial);

}  // namespace qvl::commands

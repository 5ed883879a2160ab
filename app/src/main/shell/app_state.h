// The application state: three slots, each behind a mutex of its own, shared by
// the main thread, the command tasks, the blocking pool and the device watcher.
// No code holds two of the three locks at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/dive_record.h"
#include "engine/engine.h"

namespace qvl::shell {

// A value behind its own mutex, held by reference count so that a thread can
// keep its own reference (the device watcher keeps one to the engine slot).
template <class T>
struct Slot {
    std::mutex mutex;
    T value{};
    // Set, under the mutex, when a holder failed while it held the lock: the
    // value may be half-changed, so users refuse it until the process restarts.
    bool poisoned = false;
};

// The bookmark of the last download that waits to be saved.
struct PendingBookmark {
    std::string key;  // "dcserial:{serial}" or the device id
    std::vector<unsigned char> fingerprint;
};

using EngineSlot = Slot<std::optional<engine::Engine>>;

struct AppState {
    // Created by whoever locks it first and finds it empty; never replaced.
    std::shared_ptr<EngineSlot> engine_slot = std::make_shared<EngineSlot>();
    // The dives of the last download.
    std::shared_ptr<Slot<std::vector<DiveRecord>>> dive_cache =
        std::make_shared<Slot<std::vector<DiveRecord>>>();
    std::shared_ptr<Slot<std::optional<PendingBookmark>>> pending_bookmark =
        std::make_shared<Slot<std::optional<PendingBookmark>>>();
};

}  // namespace qvl::shell

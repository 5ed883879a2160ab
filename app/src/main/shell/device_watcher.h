// The device watcher: a detached thread that every 4 seconds lists the USB
// dive computers and watches plugged in now and announces the first new one.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/discovery.h"
#include "shell/app_state.h"

namespace qvl::shell {

// "{vendor}|{product}": a second device of the same model has the same key.
std::string device_key(const engine::DiscoveredDevice& device);

// The JSON form of a device: id, label, vendor, product, transport, in this order.
nlohmann::ordered_json device_json(const engine::DiscoveredDevice& device);

// What the watcher remembers between passes.
struct WatcherMemory {
    std::set<std::string> previous;  // keys seen in the last completed pass
    bool first_pass = true;
};

// One completed pass over the devices plugged in now: the device to announce
// (the first, in list order, whose key was not seen in the previous pass;
// never on the first pass), and the memory updated for the next pass.
std::optional<engine::DiscoveredDevice> watcher_pass(
    WatcherMemory& memory, const std::vector<engine::DiscoveredDevice>& devices);

// Called from the watcher thread with each device to announce.
using AnnounceDevice = std::function<void(const engine::DiscoveredDevice&)>;

// The watcher thread's body; never returns. Each pass locks the engine slot,
// creates the Engine when the slot is empty, lists the plugged-in devices and
// releases the lock; a poisoned slot or an Engine that cannot be created skips
// the pass.
[[noreturn]] void watch_devices(std::shared_ptr<EngineSlot> engine_slot, AnnounceDevice announce);

// Starts watch_devices on a detached thread; false when the thread cannot start.
bool spawn_device_watcher(std::shared_ptr<EngineSlot> engine_slot, AnnounceDevice announce);

}  // namespace qvl::shell

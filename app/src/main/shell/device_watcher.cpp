/*
 * Polls the engine every 4 seconds on a detached thread and announces devices newly plugged in.
 * Each pass lists devices under the engine slot's lock, creating the Engine lazily, then hands the
 * list to watcher_pass outside the lock. watcher_pass compares vendor|product keys with those of
 * the last completed pass and returns the first new device. The first pass only records what is
 * present.
 */
#include "shell/device_watcher.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace qvl::shell {

constexpr std::chrono::seconds kPollInterval{4};

std::string device_key(const engine::DiscoveredDevice& device) {
    return device.vendor + "|" + device.product;
}

nlohmann::ordered_json device_json(const engine::DiscoveredDevice& device) {
    return {{"id", device.id},
            {"label", device.label},
            {"vendor", device.vendor},
            {"product", device.product},
            {"transport", device.transport}};
}

std::optional<engine::DiscoveredDevice> watcher_pass(
    WatcherMemory& memory, const std::vector<engine::DiscoveredDevice>& devices) {
    std::set<std::string> current;
    for (const engine::DiscoveredDevice& device : devices) current.insert(device_key(device));

    std::optional<engine::DiscoveredDevice> arrived;
    // previous {A|X} with devices [A|X, B|Y, C|Z] announces only B|Y; C|Z is then in memory and is
    // never announced for this arrival.
    if (!memory.first_pass) {
        for (const engine::DiscoveredDevice& device : devices) {
            if (!memory.previous.contains(device_key(device))) {
                arrived = device;
                break;
            }
        }
    }
    // Memory is replaced on every completed pass, so a device that is unplugged for one pass and
    // then plugged back in is announced again.
    memory.previous = std::move(current);
    memory.first_pass = false;
    return arrived;
}

void watch_devices(std::shared_ptr<EngineSlot> engine_slot, AnnounceDevice announce) {
    WatcherMemory memory;
    for (;;) {
        std::this_thread::sleep_for(kPollInterval);
        std::vector<engine::DiscoveredDevice> devices;
        {
            std::lock_guard lock(engine_slot->mutex);
            // Skipping before watcher_pass leaves the memory as the last completed pass left it.
            if (engine_slot->poisoned) continue;  // skip the pass; nothing is remembered
            if (!engine_slot->value) {
                Result<engine::Engine> created = engine::Engine::create();
                if (!created) continue;  // the next pass tries again
                // The new Engine stays in the shared slot for every other user of it.
                engine_slot->value.emplace(std::move(created).value());
            }
            devices = engine_slot->value->plugged_in();
        }
        if (std::optional<engine::DiscoveredDevice> arrived = watcher_pass(memory, devices)) {
            // Called after the lock is released, so a slow announcement does not hold up other
            // users of the engine.
            announce(*arrived);
        }
    }
}

bool spawn_device_watcher(std::shared_ptr<EngineSlot> engine_slot, AnnounceDevice announce) {
    try {
        std::thread(watch_devices, std::move(engine_slot), std::move(announce)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace qvl::shell

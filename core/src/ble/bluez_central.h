// The Bluetooth LE central on Linux: BlueZ over D-Bus (GDBus). Each central
// opens its own connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS is
// honoured) and runs its own thread, which receives notifications and
// connection changes. Every D-Bus call is bounded by the limits below.
#pragma once

#include <chrono>
#include <memory>

#include "ble/central.h"
#include "common/result.h"

namespace qvl::ble {

struct BluezTimeouts {
    std::chrono::milliseconds call{5000};        // listing, scanning, properties
    std::chrono::milliseconds connect{20000};    // one connect attempt
    std::chrono::milliseconds services{15000};   // services resolved after connecting
    std::chrono::milliseconds subscribe{5000};   // starting notifications
    std::chrono::milliseconds write{5000};       // one characteristic write
    std::chrono::milliseconds disconnect{5000};  // disconnecting
};

// Connect attempts made while discovery keeps running: BlueZ often aborts a
// cold connect to a peripheral that advertises with a resolvable random
// address until the controller has seen a fresh advertisement.
inline constexpr int kConnectAttempts = 3;

// Never fails: without a reachable system bus or a running BlueZ the central
// simply has no adapter.
std::shared_ptr<Central> open_bluez_central(const BluezTimeouts& timeouts = {});

}  // namespace qvl::ble

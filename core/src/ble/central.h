// The Bluetooth LE central: the operations the transport needs from the
// platform, each completing with a result or an error whose text is the
// central's own. Implementations bound every operation in time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/channel.h"
#include "ble/uuid.h"
#include "common/result.h"

namespace qvl::ble {

using Bytes = std::vector<uint8_t>;

// Characteristic property bits.
inline constexpr uint8_t kPropRead = 0x02;
inline constexpr uint8_t kPropWriteWithoutResponse = 0x04;
inline constexpr uint8_t kPropWrite = 0x08;
inline constexpr uint8_t kPropNotify = 0x10;
inline constexpr uint8_t kPropIndicate = 0x20;

enum class WriteType { with_response, without_response };

struct Characteristic {
    Uuid uuid{};
    Uuid service{};
    uint8_t properties = 0;
    std::vector<Uuid> descriptors;
};

// Ascending characteristic UUID, ties broken by service UUID (bytes compared unsigned).
void sort_characteristics(std::vector<Characteristic>& list);

struct PeripheralProperties {
    std::optional<std::string> local_name;
};

struct Notification {
    Uuid characteristic{};
    Bytes value;
};

// Ends when the peripheral goes away (disconnected, or its central released).
using NotificationStream = Receiver<Notification>;

class Peripheral {
public:
    virtual ~Peripheral() = default;

    // Stable text identifying the peripheral; on BlueZ its device address.
    virtual std::string id_text() const = 0;
    virtual Result<PeripheralProperties> properties() = 0;
    virtual Result<bool> is_connected() = 0;
    virtual Result<void> connect() = 0;
    virtual Result<void> discover_services() = 0;
    // The characteristics of all discovered services, sorted as sort_characteristics does.
    virtual std::vector<Characteristic> characteristics() = 0;
    virtual Result<void> subscribe(const Characteristic& characteristic) = 0;
    virtual Result<NotificationStream> notifications() = 0;
    virtual Result<void> write(const Characteristic& characteristic, const Bytes& value,
                               WriteType type) = 0;
    virtual Result<void> disconnect() = 0;
};

class Adapter {
public:
    virtual ~Adapter() = default;

    // An empty filter scans for every advertiser.
    virtual Result<void> start_scan(const std::vector<Uuid>& service_filter) = 0;
    virtual Result<void> stop_scan() = 0;
    virtual Result<std::vector<std::shared_ptr<Peripheral>>> peripherals() = 0;
};

class Central {
public:
    virtual ~Central() = default;

    virtual Result<std::vector<std::shared_ptr<Adapter>>> adapters() = 0;
};

// Opens a new central instance: BlueZ on the system bus, unless a test has
// installed a factory of its own.
Result<std::shared_ptr<Central>> open_central();

namespace testing {
using CentralFactory = std::function<Result<std::shared_ptr<Central>>()>;
// Replaces the factory behind open_central; an empty function restores BlueZ.
void set_central_factory(CentralFactory factory);
}  // namespace testing

}  // namespace qvl::ble

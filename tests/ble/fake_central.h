// A scripted Bluetooth LE central for tests: a radio with adapters and
// peripherals whose answers, failures and notifications the test decides.
// Install it with `FakeRadio::install`; every open_central() then opens a new
// central over the same radio.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble/central.h"

namespace qvl::ble::fake {

struct Write {
    Uuid characteristic{};
    Bytes value;
    WriteType type = WriteType::with_response;
};

// Failures are the central's error texts; unset means the operation succeeds.
struct PeripheralScript {
    std::string id;
    std::optional<std::string> name;
    bool properties_fail = false;
    bool connected = false;
    bool connected_query_fails = false;
    std::optional<std::string> connect_error;
    std::optional<std::string> discover_error;
    std::optional<std::string> subscribe_error;
    std::optional<std::string> stream_error;
    std::optional<std::string> write_error;
    std::vector<Characteristic> characteristics;  // any order; reported sorted
};

class FakePeripheral : public Peripheral {
public:
    explicit FakePeripheral(PeripheralScript script) : script_(std::move(script)) {}

    std::string id_text() const override { return script_.id; }
    Result<PeripheralProperties> properties() override;
    Result<bool> is_connected() override;
    Result<void> connect() override;
    Result<void> discover_services() override;
    std::vector<Characteristic> characteristics() override;
    Result<void> subscribe(const Characteristic& characteristic) override;
    Result<NotificationStream> notifications() override;
    Result<void> write(const Characteristic& characteristic, const Bytes& value,
                       WriteType type) override;
    Result<void> disconnect() override;

    // Sends a notification to every open stream.
    void notify(const Uuid& characteristic, Bytes value);
    // Sends several notifications at once, as one connection event delivers them.
    void notify_all(const Uuid& characteristic, const std::vector<Bytes>& values);
    // Ends every open stream, as a lost connection does.
    void end_streams();
    // Called with each successful write (on the writing thread).
    void on_write(std::function<void(const Write&)> handler);

    int connect_calls() const;
    int disconnect_calls() const;
    std::vector<Uuid> subscriptions() const;
    std::vector<Write> writes() const;

private:
    mutable std::mutex lock_;
    PeripheralScript script_;
    int connect_calls_ = 0;
    int disconnect_calls_ = 0;
    std::vector<Uuid> subscriptions_;
    std::vector<Write> writes_;
    std::vector<Sender<Notification>> streams_;
    std::function<void(const Write&)> write_handler_;
};

struct RadioScript {
    int adapters = 1;
    std::optional<std::string> adapters_error;
    std::optional<std::string> start_error;
    std::optional<std::string> stop_error;
    std::optional<std::string> peripherals_error;
    // Makes adapters() block this long before answering (a radio that hangs).
    std::chrono::milliseconds adapters_delay{0};
};

class FakeRadio : public std::enable_shared_from_this<FakeRadio> {
public:
    explicit FakeRadio(RadioScript script = {}) : script_(std::move(script)) {}

    std::shared_ptr<FakePeripheral> add(PeripheralScript script);
    // Routes open_central() to this radio until uninstall() (or the radio's end).
    void install();
    static void uninstall();

    int centrals_opened() const;
    int scans_started() const;
    int scans_stopped() const;

    // Used by the fake central and adapter.
    RadioScript script() const;
    std::vector<std::shared_ptr<FakePeripheral>> peripherals() const;
    void count_central();
    void count_scan(bool start);

private:
    mutable std::mutex lock_;
    RadioScript script_;
    std::vector<std::shared_ptr<FakePeripheral>> peripherals_;
    int centrals_opened_ = 0;
    int scans_started_ = 0;
    int scans_stopped_ = 0;
};

// A characteristic of `service` with the given property bits.
Characteristic characteristic(std::string_view uuid, std::string_view service, uint8_t properties);

}  // namespace qvl::ble::fake

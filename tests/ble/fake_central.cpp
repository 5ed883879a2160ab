/*
 * Implements the scripted peripheral, an adapter and a central that answer from a shared
 * FakeRadio, and the hook that routes central opening to that radio. Each FakePeripheral keeps its
 * script, call counters, subscriptions, writes and the senders of its open notification streams
 * under one mutex; notify and notify_all push into every sender, while disconnect and end_streams
 * drop them all. FakeCentral and FakeAdapter hold the radio by shared_ptr and take a fresh copy of
 * its script on every call, so a test can read the counters while another thread drives the code
 * under test. install() relies on weak_from_this, so the radio must be owned by a shared_ptr when
 * it is called.
 */
#include "ble/fake_central.h"

#include <thread>

namespace qvl::ble::fake {

Result<PeripheralProperties> FakePeripheral::properties() {
    std::lock_guard guard(lock_);
    if (script_.properties_fail) return make_error("properties unreadable");
    return PeripheralProperties{script_.name};
}

// The failing query wins over the scripted state, so a connected peripheral with
// connected_query_fails still reports an error.
Result<bool> FakePeripheral::is_connected() {
    std::lock_guard guard(lock_);
    if (script_.connected_query_fails) return make_error("connection state unknown");
    return script_.connected;
}

// The counter rises even when the scripted error is returned; only a success marks the peripheral
// connected, which later is_connected calls then report.
Result<void> FakePeripheral::connect() {
    std::lock_guard guard(lock_);
    ++connect_calls_;
    if (script_.connect_error) return make_error(*script_.connect_error);
    script_.connected = true;
    return {};
}

// Only the scripted error matters here; characteristics() returns the script's list whether or not
// discovery ran.
Result<void> FakePeripheral::discover_services() {
    std::lock_guard guard(lock_);
    if (script_.discover_error) return make_error(*script_.discover_error);
    return {};
}

// The copy is sorted, so callers see the same order however the script listed the characteristics.
std::vector<Characteristic> FakePeripheral::characteristics() {
    std::lock_guard guard(lock_);
    std::vector<Characteristic> list = script_.characteristics;
    sort_characteristics(list);
    return list;
}

// Only successful subscriptions are recorded, and subscribing twice records the UUID twice.
Result<void> FakePeripheral::subscribe(const Characteristic& c) {
    std::lock_guard guard(lock_);
    if (script_.subscribe_error) return make_error(*script_.subscribe_error);
    subscriptions_.push_back(c.uuid);
    return {};
}

// Each call opens a new channel and keeps its sender, so a notification reaches every stream
// opened so far; a scripted error leaves no sender behind.
Result<NotificationStream> FakePeripheral::notifications() {
    std::lock_guard guard(lock_);
    if (script_.stream_error) return make_error(*script_.stream_error);
    auto [sender, receiver] = make_channel<Notification>();
    streams_.push_back(std::move(sender));
    return std::move(receiver);
}

// The handler is copied under the lock and called after releasing it, so it can call back into
// this peripheral, such as notify, without deadlocking on the mutex. A failing write is neither
// recorded nor handed to the handler.
Result<void> FakePeripheral::write(const Characteristic& c, const Bytes& value, WriteType type) {
    std::function<void(const Write&)> handler;
    Write write{c.uuid, value, type};
    {
        std::lock_guard guard(lock_);
        if (script_.write_error) return make_error(*script_.write_error);
        writes_.push_back(write);
        handler = write_handler_;
    }
    if (handler) handler(write);
    return {};
}

// Disconnect always succeeds and is counted; dropping the senders ends every open stream, which is
// how a closed link sees its reader fail.
Result<void> FakePeripheral::disconnect() {
    std::lock_guard guard(lock_);
    ++disconnect_calls_;
    script_.connected = false;
    streams_.clear();
    return {};
}

// Sending under the lock keeps concurrent notify calls from interleaving differently on different
// streams; the value is copied for each stream.
void FakePeripheral::notify(const Uuid& c, Bytes value) {
    std::lock_guard guard(lock_);
    for (Sender<Notification>& stream : streams_) stream.send({c, value});
}

// Each stream gets its own batch, handed over in one send_all so a reader can find all of them
// waiting at once.
void FakePeripheral::notify_all(const Uuid& c, const std::vector<Bytes>& values) {
    std::lock_guard guard(lock_);
    for (Sender<Notification>& stream : streams_) {
        std::vector<Notification> batch;
        for (const Bytes& value : values) batch.push_back({c, value});
        stream.send_all(std::move(batch));
    }
}

void FakePeripheral::end_streams() {
    std::lock_guard guard(lock_);
    streams_.clear();
}

// A write that already copied the old handler still calls it after this replacement.
void FakePeripheral::on_write(std::function<void(const Write&)> handler) {
    std::lock_guard guard(lock_);
    write_handler_ = std::move(handler);
}

int FakePeripheral::connect_calls() const {
    std::lock_guard guard(lock_);
    return connect_calls_;
}

int FakePeripheral::disconnect_calls() const {
    std::lock_guard guard(lock_);
    return disconnect_calls_;
}

std::vector<Uuid> FakePeripheral::subscriptions() const {
    std::lock_guard guard(lock_);
    return subscriptions_;
}

std::vector<Write> FakePeripheral::writes() const {
    std::lock_guard guard(lock_);
    return writes_;
}

namespace {

// Every call reads the radio's current script; scans are counted only when the scripted error is
// unset.
class FakeAdapter : public Adapter {
public:
    explicit FakeAdapter(std::shared_ptr<FakeRadio> radio) : radio_(std::move(radio)) {}

    Result<void> start_scan(const std::vector<Uuid>&) override {
        if (auto error = radio_->script().start_error) return make_error(*error);
        radio_->count_scan(true);
        return {};
    }
    Result<void> stop_scan() override {
        if (auto error = radio_->script().stop_error) return make_error(*error);
        radio_->count_scan(false);
        return {};
    }
    // The radio's peripherals are copied into a list of the base type; peripherals added later
    // show up on the next call.
    Result<std::vector<std::shared_ptr<Peripheral>>> peripherals() override {
        if (auto error = radio_->script().peripherals_error) return make_error(*error);
        std::vector<std::shared_ptr<Peripheral>> list;
        for (auto& p : radio_->peripherals()) list.push_back(p);
        return list;
    }

private:
    std::shared_ptr<FakeRadio> radio_;
};

class FakeCentral : public Central {
public:
    explicit FakeCentral(std::shared_ptr<FakeRadio> radio) : radio_(std::move(radio)) {}

    // The script is copied once so the delay and the error come from the same snapshot; the sleep
    // comes first, so a failing call also hangs. Each call builds `adapters` new adapters over the
    // same radio, and zero or fewer gives an empty list.
    Result<std::vector<std::shared_ptr<Adapter>>> adapters() override {
        const RadioScript script = radio_->script();
        std::this_thread::sleep_for(script.adapters_delay);
        if (script.adapters_error) return make_error(*script.adapters_error);
        std::vector<std::shared_ptr<Adapter>> list;
        for (int i = 0; i < script.adapters; ++i)
            list.push_back(std::make_shared<FakeAdapter>(radio_));
        return list;
    }

private:
    std::shared_ptr<FakeRadio> radio_;
};

}  // namespace

// The returned pointer is shared with the radio, so the test keeps a handle for scripting
// notifications and reading counters.
std::shared_ptr<FakePeripheral> FakeRadio::add(PeripheralScript script) {
    auto peripheral = std::make_shared<FakePeripheral>(std::move(script));
    std::lock_guard guard(lock_);
    peripherals_.push_back(peripheral);
    return peripheral;
}

// Capturing a weak pointer keeps the global factory from holding the radio alive; once the radio
// is gone, opening a central fails with "fake radio gone". Only successful openings are counted.
void FakeRadio::install() {
    std::weak_ptr<FakeRadio> weak = weak_from_this();
    testing::set_central_factory([weak]() -> Result<std::shared_ptr<Central>> {
        std::shared_ptr<FakeRadio> radio = weak.lock();
        if (!radio) return make_error("fake radio gone");
        radio->count_central();
        return std::shared_ptr<Central>(std::make_shared<FakeCentral>(radio));
    });
}

// Static: it clears the factory whichever radio installed it.
void FakeRadio::uninstall() {
    testing::set_central_factory(nullptr);
}

int FakeRadio::centrals_opened() const {
    std::lock_guard guard(lock_);
    return centrals_opened_;
}
int FakeRadio::scans_started() const {
    std::lock_guard guard(lock_);
    return scans_started_;
}
int FakeRadio::scans_stopped() const {
    std::lock_guard guard(lock_);
    return scans_stopped_;
}
RadioScript FakeRadio::script() const {
    std::lock_guard guard(lock_);
    return script_;
}
std::vector<std::shared_ptr<FakePeripheral>> FakeRadio::peripherals() const {
    std::lock_guard guard(lock_);
    return peripherals_;
}
void FakeRadio::count_central() {
    std::lock_guard guard(lock_);
    ++centrals_opened_;
}
void FakeRadio::count_scan(bool start) {
    std::lock_guard guard(lock_);
    // The conditional picks which counter to increment as an lvalue.
    ++(start ? scans_started_ : scans_stopped_);
}

Characteristic characteristic(std::string_view uuid, std::string_view service, uint8_t properties) {
    Characteristic c;
    c.uuid = uuid_literal(uuid);
    c.service = uuid_literal(service);
    c.properties = properties;
    return c;
}

}  // namespace qvl::ble::fake

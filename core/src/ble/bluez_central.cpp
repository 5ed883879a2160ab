/*
 * Drives Bluetooth LE through BlueZ on the system D-Bus, behind the Central, Adapter and
 * Peripheral interfaces. One Bus, shared by every object it creates, owns a private connection and
 * a thread running a GLib main loop. On that thread, PropertiesChanged and InterfacesAdded signals
 * record which devices advertised and route characteristic values into notification streams. All
 * method calls are synchronous on the caller's thread. A peripheral must list its characteristics
 * before subscribe or write can find their object paths, and before incoming values can be
 * delivered.
 */
#include "ble/bluez_central.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ble/glib_util.h"

namespace qvl::ble {

namespace {

using std::chrono::milliseconds;

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
constexpr const char* kDeviceInterface = "org.bluez.Device1";
constexpr const char* kServiceInterface = "org.bluez.GattService1";
constexpr const char* kCharacteristicInterface = "org.bluez.GattCharacteristic1";
constexpr const char* kDescriptorInterface = "org.bluez.GattDescriptor1";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";

constexpr milliseconds kServicesPollInterval{50};
constexpr milliseconds kConnectRetryPause{500};

// The '/' check rejects siblings that share a prefix: "/hci0/dev_1/service1" is below
// "/hci0/dev_1", but "/hci0/dev_10" is not.
bool is_below(const std::string& path, const std::string& parent) {
    return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/';
}

// Truncates to tenths: 2500 ms gives "2.5", 3000 ms gives "3", and 2549 ms gives "2.5".
std::string seconds_text(milliseconds limit) {
    const auto tenths = limit.count() / 100;
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
    return text;
}

// Flags not in the table add no bit, and repeated flags OR in the same bit again.
uint8_t property_bits(const std::vector<std::string>& flags) {
    static const std::pair<const char*, uint8_t> kBits[] = {
        {"broadcast", 0x01},
        {"read", kPropRead},
        {"write-without-response", kPropWriteWithoutResponse},
        {"write", kPropWrite},
        {"notify", kPropNotify},
        {"indicate", kPropIndicate},
        {"authenticated-signed-writes", 0x40},
        {"extended-properties", 0x80},
    };
    uint8_t bits = 0;
    for (const std::string& flag : flags) {
        for (const auto& [name, bit] : kBits) {
            if (flag == name) bits |= bit;
        }
    }
    return bits;
}

// One D-Bus connection to BlueZ with its own thread and main context, on
// which the property-change signals arrive.
class Bus {
public:
    // Null when the system bus cannot be reached.
    static std::shared_ptr<Bus> open(const BluezTimeouts& timeouts) {
        // The connection is made from the address rather than by sharing a process-wide one, so
        // closing it in the destructor affects no other user of the system bus.
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
        if (address == nullptr) return nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
        if (connection == nullptr) return nullptr;
        return std::shared_ptr<Bus>(new Bus(connection, timeouts));
    }

    // The loop is stopped and its thread joined first, so no signal callback can run on this
    // object while the connection and maps are torn down.
    ~Bus() {
        gv::quit_from_inside(context_, loop_);
        thread_.join();
        g_dbus_connection_signal_unsubscribe(connection_, subscription_);
        g_dbus_connection_signal_unsubscribe(connection_, added_subscription_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        // The senders close as the map goes, ending every open stream.
    }

    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    const BluezTimeouts& timeouts() const { return timeouts_; }

    // A method call on a BlueZ object; `what` names the operation in messages.
    Result<gv::Variant> call(const std::string& path, const char* interface, const char* method,
                             GVariant* parameters, const char* reply_type, milliseconds limit,
                             const std::string& what) {
        // The value is cleared on every call, so it always describes the latest call on this
        // thread.
        last_remote_error_.clear();
        GError* raw_error = nullptr;
        // A floating parameters variant is consumed by the call, so callers build it inline and do
        // not free it.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, kBluez, path.c_str(), interface, method, parameters,
            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
            static_cast<gint>(limit.count()), nullptr, &raw_error);
        if (reply != nullptr) return gv::Variant(reply);
        gv::ErrorPtr error(raw_error);
        // Timeouts get their own message with the limit, for example "Bluetooth connect timed out
        // after 2.5 s".
        if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
            return make_error(what + " timed out after " + seconds_text(limit) + " s");
        }
        // The remote error name is recorded before stripping, because stripping removes it from
        // the message.
        last_remote_error_ = remote_error_name(error.get());
        g_dbus_error_strip_remote_error(error.get());
        return make_error(what + " failed: " + error->message);
    }

    // A call whose reply carries nothing of interest.
    Result<void> call_only(const std::string& path, const char* interface, const char* method,
                           GVariant* parameters, milliseconds limit, const std::string& what) {
        Result<gv::Variant> reply = call(path, interface, method, parameters, nullptr, limit, what);
        if (!reply.ok()) return reply.error();
        return {};
    }

    static std::string remote_error_name(GError* error) {
        gchar* name = g_dbus_error_get_remote_error(error);
        std::string text = name ? name : "";
        g_free(name);
        return text;
    }

    // The reply is a one-element tuple, and the object dictionary is its child 0.
    Result<gv::Variant> managed_objects(const std::string& what) {
        Result<gv::Variant> reply = call("/", kObjectManagerInterface, "GetManagedObjects", nullptr,
                                         "(a{oa{sa{sv}}})", timeouts_.call, what);
        if (!reply.ok()) return reply;
        return gv::Variant(g_variant_get_child_value(reply.value().get(), 0));
    }

    Result<gv::Variant> property(const std::string& path, const char* interface, const char* name,
                                 const std::string& what) {
        Result<gv::Variant> reply =
            call(path, kPropertiesInterface, "Get", g_variant_new("(ss)", interface, name), "(v)",
                 timeouts_.call, what);
        if (!reply.ok()) return reply;
        // "(v)" unwraps the boxed value into a new reference, which the returned Variant then
        // owns.
        GVariant* inner = nullptr;
        g_variant_get(reply.value().get(), "(v)", &inner);
        return gv::Variant(inner);
    }

    // The D-Bus error name of this thread's last failed call, if the bus gave one.
    std::string last_remote_error() const { return last_remote_error_; }

    // A device may have several streams, and each one receives every delivered value.
    void add_stream(const std::string& device_path, Sender<Notification> sender) {
        std::lock_guard guard(lock_);
        streams_[device_path].push_back(std::move(sender));
    }

    // Whether the device advertised while this central was listening.
    bool seen(const std::string& device_path) {
        std::lock_guard guard(lock_);
        return seen_devices_.count(device_path) != 0;
    }

    void remember_characteristic(const std::string& path, const Uuid& uuid) {
        std::lock_guard guard(lock_);
        characteristic_uuids_[path] = uuid;
    }

private:
    // Subscribing while the private context is thread-default makes both signal callbacks dispatch
    // on that context, and so on the thread started below.
    Bus(GDBusConnection* connection, const BluezTimeouts& timeouts)
        : timeouts_(timeouts),
          connection_(connection),
          context_(g_main_context_new()),
          loop_(g_main_loop_new(context_, FALSE)) {
        g_main_context_push_thread_default(context_);
        subscription_ = g_dbus_connection_signal_subscribe(
            connection_, kBluez, kPropertiesInterface, "PropertiesChanged", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Bus::on_properties_changed, this, nullptr);
        added_subscription_ = g_dbus_connection_signal_subscribe(
            connection_, kBluez, kObjectManagerInterface, "InterfacesAdded", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Bus::on_interfaces_added, this, nullptr);
        g_main_context_pop_thread_default(context_);
        // The thread is started last, after both subscriptions exist and the context is no longer
        // pushed on the constructing thread.
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }

    // Runs on the bus thread. Characteristic value changes become notifications; for devices, a
    // drop of Connected ends their streams and an RSSI marks them seen.
    static void on_properties_changed(GDBusConnection*, const gchar*, const gchar* path,
                                      const gchar*, const gchar*, GVariant* parameters,
                                      gpointer self) {
        const gchar* interface = nullptr;
        GVariant* changed = nullptr;
        // The interface name is borrowed from parameters, and the invalidated-properties array is
        // not read.
        g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
        gv::Variant owned(changed);
        auto* bus = static_cast<Bus*>(self);
        if (g_strcmp0(interface, kCharacteristicInterface) == 0) {
            if (gv::Variant value = gv::lookup(changed, "Value", G_VARIANT_TYPE_BYTESTRING)) {
                bus->deliver(path, gv::bytes_of(value.get()));
            }
        } else if (g_strcmp0(interface, kDeviceInterface) == 0) {
            if (std::optional<bool> connected = gv::lookup_bool(changed, "Connected");
                connected && !*connected) {
                bus->end_streams(path);
            }
            if (gv::lookup(changed, "RSSI", nullptr)) bus->mark_seen(path);
        }
    }

    // A device new to BlueZ, announced with its signal strength while discovering.
    static void on_interfaces_added(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar*, GVariant* parameters, gpointer self) {
        const gchar* path = nullptr;
        GVariant* interfaces = nullptr;
        g_variant_get(parameters, "(&o@a{sa{sv}})", &path, &interfaces);
        gv::Variant owned(interfaces);
        gv::Variant device = gv::lookup(interfaces, kDeviceInterface, nullptr);
        if (device && gv::lookup(device.get(), "RSSI", nullptr)) {
            static_cast<Bus*>(self)->mark_seen(path);
        }
    }

    void mark_seen(const std::string& device_path) {
        std::lock_guard guard(lock_);
        seen_devices_.insert(device_path);
    }

    // Values of characteristics never listed through characteristics() are dropped. Otherwise the
    // value goes to every stream of each device whose path contains the characteristic's path.
    void deliver(const std::string& characteristic_path, std::vector<uint8_t> value) {
        std::lock_guard guard(lock_);
        auto known = characteristic_uuids_.find(characteristic_path);
        if (known == characteristic_uuids_.end()) return;
        for (auto& [device_path, senders] : streams_) {
            if (!is_below(characteristic_path, device_path)) continue;
            for (Sender<Notification>& sender : senders) sender.send({known->second, value});
        }
    }

    // Erasing the senders ends those streams; a later notifications() call starts a new one.
    void end_streams(const std::string& device_path) {
        std::lock_guard guard(lock_);
        streams_.erase(device_path);
    }

    BluezTimeouts timeouts_;
    GDBusConnection* connection_;
    GMainContext* context_;
    GMainLoop* loop_;
    guint subscription_ = 0;
    guint added_subscription_ = 0;
    std::thread thread_;
    // thread_local lets concurrent callers each read the error of their own last call without
    // taking the lock.
    static thread_local std::string last_remote_error_;

    // Guards the three containers below, which both the bus thread and the callers' threads touch.
    std::mutex lock_;
    std::map<std::string, std::vector<Sender<Notification>>> streams_;
    std::map<std::string, Uuid> characteristic_uuids_;
    std::set<std::string> seen_devices_;
};

thread_local std::string Bus::last_remote_error_;

struct CharacteristicEntry {
    std::string path;
    Characteristic characteristic;
};

// A BlueZ device object. Its path scopes the services and characteristics found under it, and
// known_ maps characteristics back to object paths.
class BluezPeripheral : public Peripheral {
public:
    BluezPeripheral(std::shared_ptr<Bus> bus, std::string adapter_path, std::string path,
                    std::string address)
        : bus_(std::move(bus)),
          adapter_path_(std::move(adapter_path)),
          path_(std::move(path)),
          address_(std::move(address)) {}

    std::string id_text() const override { return address_; }

    Result<PeripheralProperties> properties() override {
        Result<gv::Variant> reply = bus_->call(
            path_, kPropertiesInterface, "GetAll", g_variant_new("(s)", kDeviceInterface),
            "(a{sv})", bus_->timeouts().call, "reading the Bluetooth device");
        if (!reply.ok()) return reply.error();
        gv::Variant dict(g_variant_get_child_value(reply.value().get(), 0));
        PeripheralProperties properties;
        // Only the Name property is read; a device without a Name leaves local_name unset.
        properties.local_name = gv::lookup_string(dict.get(), "Name");
        return properties;
    }

    Result<bool> is_connected() override {
        Result<gv::Variant> value =
            bus_->property(path_, kDeviceInterface, "Connected", "reading the Bluetooth device");
        if (!value.ok()) return value.error();
        // A value that is not a boolean counts as not connected rather than as an error.
        if (!g_variant_is_of_type(value.value().get(), G_VARIANT_TYPE_BOOLEAN)) return false;
        return g_variant_get_boolean(value.value().get()) != FALSE;
    }

    Result<void> connect() override {
        // Discovery keeps fresh advertising reports coming while connecting.
        const bool scanning =
            bus_->call(adapter_path_, kAdapterInterface, "StartDiscovery", nullptr, nullptr,
                       bus_->timeouts().call, "starting the Bluetooth scan")
                .ok();
        // A failed StartDiscovery does not stop the connect; it only skips the matching
        // StopDiscovery.
        Result<void> outcome = make_error("Bluetooth connect failed");
        // Pauses come only between attempts, and the result is the error of the last attempt.
        for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
            Result<gv::Variant> reply =
                bus_->call(path_, kDeviceInterface, "Connect", nullptr, nullptr,
                           bus_->timeouts().connect, "Bluetooth connect");
            if (reply.ok()) {
                outcome = Result<void>();
                break;
            }
            outcome = reply.error();
            if (attempt < kConnectAttempts) std::this_thread::sleep_for(kConnectRetryPause);
        }
        if (scanning) {
            (void)bus_->call(adapter_path_, kAdapterInterface, "StopDiscovery", nullptr, nullptr,
                             bus_->timeouts().call, "stopping the Bluetooth scan");
        }
        return outcome;
    }

    // Polls ServicesResolved every 50 ms until the services timeout. The property is read before
    // the deadline check, so at least one read happens even with a zero timeout, and a failed read
    // ends the wait at once.
    Result<void> discover_services() override {
        const auto deadline = std::chrono::steady_clock::now() + bus_->timeouts().services;
        while (true) {
            Result<gv::Variant> value = bus_->property(path_, kDeviceInterface, "ServicesResolved",
                                                       "Bluetooth service discovery");
            if (!value.ok()) return value.error();
            if (g_variant_is_of_type(value.value().get(), G_VARIANT_TYPE_BOOLEAN) &&
                g_variant_get_boolean(value.value().get())) {
                return {};
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return make_error("Bluetooth service discovery timed out after " +
                                  seconds_text(bus_->timeouts().services) + " s");
            }
            std::this_thread::sleep_for(kServicesPollInterval);
        }
    }

    std::vector<Characteristic> characteristics() override {
        Result<gv::Variant> objects = bus_->managed_objects("listing Bluetooth services");
        std::vector<CharacteristicEntry> entries;
        // A failed listing yields an empty list and clears known_, so later subscribe and write
        // calls report an unknown characteristic.
        if (objects.ok()) entries = read_characteristics(objects.value().get());
        std::vector<Characteristic> list;
        {
            std::lock_guard guard(lock_);
            known_ = entries;
        }
        for (const CharacteristicEntry& entry : entries) {
            // Registering the path with the bus is what lets deliver route this characteristic's
            // value changes; entries are never removed.
            bus_->remember_characteristic(entry.path, entry.characteristic.uuid);
            list.push_back(entry.characteristic);
        }
        sort_characteristics(list);
        return list;
    }

    // Values then arrive as changes of the characteristic's Value property, which reach streams
    // from notifications().
    Result<void> subscribe(const Characteristic& characteristic) override {
        std::optional<std::string> path = path_of(characteristic);
        if (!path) return make_error("subscribing: unknown characteristic");
        return bus_->call_only(*path, kCharacteristicInterface, "StartNotify", nullptr,
                               bus_->timeouts().subscribe, "subscribing to notifications");
    }

    // Each call opens a new stream. It ends when the device reports a disconnect or the Bus is
    // destroyed.
    Result<NotificationStream> notifications() override {
        auto [sender, receiver] = make_channel<Notification>();
        bus_->add_stream(path_, std::move(sender));
        return std::move(receiver);
    }

    Result<void> write(const Characteristic& characteristic, const Bytes& value,
                       WriteType type) override {
        std::optional<std::string> path = path_of(characteristic);
        if (!path) return make_error("Bluetooth write: unknown characteristic");
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        // "command" asks for a write without response, and "request" for one that waits for the
        // peripheral's reply.
        g_variant_builder_add(
            &options, "{sv}", "type",
            g_variant_new_string(type == WriteType::without_response ? "command" : "request"));
        GVariant* parameters = g_variant_new("(@aya{sv})", gv::byte_array(value), &options);
        return bus_->call_only(*path, kCharacteristicInterface, "WriteValue", parameters,
                               bus_->timeouts().write, "Bluetooth write");
    }

    Result<void> disconnect() override {
        return bus_->call_only(path_, kDeviceInterface, "Disconnect", nullptr,
                               bus_->timeouts().disconnect, "Bluetooth disconnect");
    }

private:
    // A single pass collects services, descriptors keyed by owning characteristic path, and
    // characteristic properties. The join happens afterwards, since the object order in the
    // listing is not fixed.
    std::vector<CharacteristicEntry> read_characteristics(GVariant* objects) const {
        std::map<std::string, Uuid> services;
        std::map<std::string, std::vector<Uuid>> descriptors;
        std::vector<std::pair<std::string, gv::Variant>> characteristics;
        GVariantIter iter;
        const gchar* path = nullptr;
        GVariant* interfaces = nullptr;
        g_variant_iter_init(&iter, objects);
        while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
            gv::Variant owned(interfaces);
            if (!is_below(path, path_)) continue;
            if (gv::Variant props = gv::lookup(interfaces, kServiceInterface, nullptr)) {
                std::optional<Uuid> uuid =
                    parse_uuid(gv::lookup_string(props.get(), "UUID").value_or(""));
                if (uuid) services[path] = *uuid;
            }
            if (gv::Variant props = gv::lookup(interfaces, kDescriptorInterface, nullptr)) {
                std::optional<std::string> owner = gv::lookup_string(props.get(), "Characteristic");
                std::optional<Uuid> uuid =
                    parse_uuid(gv::lookup_string(props.get(), "UUID").value_or(""));
                if (owner && uuid) descriptors[*owner].push_back(*uuid);
            }
            if (gv::Variant props = gv::lookup(interfaces, kCharacteristicInterface, nullptr)) {
                characteristics.emplace_back(path, std::move(props));
            }
        }
        std::vector<CharacteristicEntry> entries;
        for (const auto& [char_path, props] : characteristics) {
            std::optional<Uuid> uuid =
                parse_uuid(gv::lookup_string(props.get(), "UUID").value_or(""));
            std::optional<std::string> service_path = gv::lookup_string(props.get(), "Service");
            // A characteristic is kept only if its UUID parses and its service is one listed under
            // this device with a parseable UUID.
            if (!uuid || !service_path || services.count(*service_path) == 0) continue;
            CharacteristicEntry entry;
            entry.path = char_path;
            entry.characteristic.uuid = *uuid;
            entry.characteristic.service = services[*service_path];
            entry.characteristic.properties =
                property_bits(gv::lookup_strings(props.get(), "Flags"));
            // A characteristic without descriptors gets an empty list.
            entry.characteristic.descriptors = descriptors[char_path];
            entries.push_back(std::move(entry));
        }
        return entries;
    }

    // Matches on UUID and service UUID together. When two entries match, the first one in known_
    // wins.
    std::optional<std::string> path_of(const Characteristic& characteristic) {
        std::lock_guard guard(lock_);
        for (const CharacteristicEntry& entry : known_) {
            if (entry.characteristic.uuid == characteristic.uuid &&
                entry.characteristic.service == characteristic.service) {
                return entry.path;
            }
        }
        return std::nullopt;
    }

    std::shared_ptr<Bus> bus_;
    std::string adapter_path_;
    std::string path_;
    std::string address_;
    std::mutex lock_;
    std::vector<CharacteristicEntry> known_;
};

class BluezAdapter : public Adapter {
public:
    BluezAdapter(std::shared_ptr<Bus> bus, std::string path)
        : bus_(std::move(bus)), path_(std::move(path)) {}

    Result<void> start_scan(const std::vector<Uuid>& service_filter) override {
        GVariantBuilder filter;
        g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
        // The UUID filter is added only when there is one, so an empty filter scans for every LE
        // device.
        if (!service_filter.empty()) {
            GVariantBuilder uuids;
            g_variant_builder_init(&uuids, G_VARIANT_TYPE_STRING_ARRAY);
            for (const Uuid& uuid : service_filter) {
                g_variant_builder_add(&uuids, "s", to_string(uuid).c_str());
            }
            g_variant_builder_add(&filter, "{sv}", "UUIDs", g_variant_builder_end(&uuids));
        }
        // The filter is set before StartDiscovery, and if setting it fails, discovery is not
        // started.
        Result<gv::Variant> filtered = bus_->call(
            path_, kAdapterInterface, "SetDiscoveryFilter", g_variant_new("(a{sv})", &filter),
            nullptr, bus_->timeouts().call, "starting the Bluetooth scan");
        if (!filtered.ok()) return filtered.error();
        return bus_->call_only(path_, kAdapterInterface, "StartDiscovery", nullptr,
                               bus_->timeouts().call, "starting the Bluetooth scan");
    }

    Result<void> stop_scan() override {
        return bus_->call_only(path_, kAdapterInterface, "StopDiscovery", nullptr,
                               bus_->timeouts().call, "stopping the Bluetooth scan");
    }

    // A device is listed when it has an Address, belongs to this adapter (a missing Adapter
    // property counts as this one), and passes in_range.
    Result<std::vector<std::shared_ptr<Peripheral>>> peripherals() override {
        Result<gv::Variant> objects = bus_->managed_objects("listing Bluetooth devices");
        if (!objects.ok()) return objects.error();
        std::vector<std::shared_ptr<Peripheral>> list;
        GVariantIter iter;
        const gchar* path = nullptr;
        GVariant* interfaces = nullptr;
        g_variant_iter_init(&iter, objects.value().get());
        while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
            gv::Variant owned(interfaces);
            gv::Variant props = gv::lookup(interfaces, kDeviceInterface, nullptr);
            if (!props) continue;
            std::optional<std::string> adapter = gv::lookup_string(props.get(), "Adapter");
            std::optional<std::string> address = gv::lookup_string(props.get(), "Address");
            if (!address || adapter.value_or(path_) != path_) continue;
            if (!in_range(path, props.get())) continue;
            list.push_back(std::make_shared<BluezPeripheral>(bus_, path_, path, *address));
        }
        return list;
    }

private:
    // BlueZ also lists devices it merely remembers. In range are those that
    // advertised during the scan, those that still show a signal strength (a
    // discovery of another program keeps running) and those connected.
    bool in_range(const std::string& device_path, GVariant* props) const {
        return bus_->seen(device_path) || gv::lookup(props, "RSSI", nullptr) ||
               gv::lookup_bool(props, "Connected").value_or(false);
    }

    std::shared_ptr<Bus> bus_;
    std::string path_;
};

class BluezCentral : public Central {
public:
    explicit BluezCentral(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}

    // Returns adapters in sorted path order, so repeated calls list them the same way.
    Result<std::vector<std::shared_ptr<Adapter>>> adapters() override {
        std::vector<std::shared_ptr<Adapter>> list;
        // A null bus means the system bus could not be reached, which is reported as no adapters
        // rather than as an error.
        if (!bus_) return list;
        Result<gv::Variant> objects = bus_->managed_objects("listing Bluetooth adapters");
        if (!objects.ok()) {
            // BlueZ not running on the bus also means no adapters. Other listing failures are
            // returned as errors.
            if (bluez_absent()) return list;
            return objects.error();
        }
        std::vector<std::string> paths;
        GVariantIter iter;
        const gchar* path = nullptr;
        GVariant* interfaces = nullptr;
        g_variant_iter_init(&iter, objects.value().get());
        while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
            gv::Variant owned(interfaces);
            if (gv::lookup(interfaces, kAdapterInterface, nullptr)) paths.emplace_back(path);
        }
        std::sort(paths.begin(), paths.end());
        for (std::string& adapter_path : paths) {
            list.push_back(std::make_shared<BluezAdapter>(bus_, std::move(adapter_path)));
        }
        return list;
    }

private:
    // Reads the error name left by the managed_objects call just made on this same thread.
    bool bluez_absent() const {
        const std::string name = bus_->last_remote_error();
        return name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
               name == "org.freedesktop.DBus.Error.NameHasNoOwner";
    }

    std::shared_ptr<Bus> bus_;
};

}  // namespace

// A central is returned even when the bus cannot be opened; its adapters() then returns an empty
// list.
std::shared_ptr<Central> open_bluez_central(const BluezTimeouts& timeouts) {
    return std::make_shared<BluezCentral>(Bus::open(timeouts));
}

}  // namespace qvl::ble

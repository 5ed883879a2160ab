// A fake BlueZ daemon for tests: owns "org.bluez" on a bus (normally a private
// dbus-daemon started by the test) and serves the object manager, one adapter
// and scripted devices with GATT services and characteristics. Runs its own
// thread; every method is safe to call from the test's thread.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qvl::ble::fake {

struct BluezCharacteristic {
    std::string uuid;
    std::vector<std::string> flags;  // "notify", "write", "write-without-response", ...
};

struct BluezService {
    std::string uuid;
    std::vector<BluezCharacteristic> characteristics;
};

struct BluezDevice {
    std::string address;
    std::optional<std::string> name;
    std::vector<BluezService> services;
    bool advertising = true;   // heard (RSSI) while discovery runs
    bool connected = false;    // connected from the start
    int failing_connects = 0;  // Connect calls that fail before one succeeds
    bool hang_writes = false;  // WriteValue is never answered
};

struct BluezWrite {
    std::string characteristic_uuid;
    std::vector<uint8_t> value;
    std::string type;  // the "type" option: "command" or "request"
};

class FakeBluez {
public:
    // Connects to `bus_address` and owns "org.bluez" there; with `adapter`
    // false the object manager lists no adapter.
    FakeBluez(const std::string& bus_address, std::vector<BluezDevice> devices,
              bool adapter = true);
    ~FakeBluez();
    FakeBluez(const FakeBluez&) = delete;
    FakeBluez& operator=(const FakeBluez&) = delete;

    // Emits a change of the characteristic's Value, as a notification.
    void notify(const std::string& address, const std::string& characteristic_uuid,
                const std::vector<uint8_t>& value);

    int connect_calls(const std::string& address) const;
    int disconnect_calls(const std::string& address) const;
    // Connect calls made while discovery was running.
    int connects_while_discovering(const std::string& address) const;
    std::vector<std::string> notifying(const std::string& address) const;  // characteristic UUIDs
    std::vector<BluezWrite> writes(const std::string& address) const;
    bool discovering() const;
    int discovery_starts() const;
    std::string discovery_transport() const;  // from SetDiscoveryFilter

private:
    enum class ObjectKind { root, adapter, device, service, characteristic };
    struct Object;  // one exported object
    struct DeviceState {
        BluezDevice script;
        std::string path;
        bool connected = false;
        int connect_calls = 0;
        int disconnect_calls = 0;
        int connects_while_discovering = 0;
        std::vector<std::string> notifying;
        std::vector<BluezWrite> writes;
    };

    static void on_method_call(GDBusConnection*, const gchar*, const gchar* path,
                               const gchar* interface, const gchar* method, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer object);
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar* path,
                                     const gchar* interface, const gchar* property, GError**,
                                     gpointer object);

    void register_objects();
    void register_object(const std::string& path, const char* interface, ObjectKind kind,
                         size_t device = 0, size_t service = 0, size_t characteristic = 0);
    GVariant* managed_objects();
    GVariant* properties_of(const Object& object, const std::string& interface);
    void handle(const Object& object, const std::string& interface, const std::string& method,
                GVariant* parameters, GDBusMethodInvocation* invocation);
    void set_connected(DeviceState& device, bool connected);
    void emit_rssi(const DeviceState& device);
    const DeviceState* device_of(const std::string& address) const;

    mutable std::mutex lock_;
    std::vector<DeviceState> devices_;
    bool adapter_ = true;
    bool discovering_ = false;
    int discovery_starts_ = 0;
    std::string discovery_transport_;
    std::vector<GDBusMethodInvocation*> unanswered_;

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* introspection_ = nullptr;
    std::vector<guint> registrations_;
    std::vector<std::unique_ptr<Object>> objects_;
    std::thread thread_;
};

}  // namespace qvl::ble::fake

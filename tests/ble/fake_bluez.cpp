/*
 * Stands in for a BlueZ daemon on a given D-Bus bus. It claims the org.bluez name and registers a
 * root object manager, an optional hci0 adapter and, for each scripted device, device, service and
 * characteristic objects. Method calls and property reads are dispatched on a private GLib main
 * loop thread into handle and properties_of, which read and change the per-device DeviceState
 * under lock_. That is where scripted behaviour plays out: refused connects, writes that never get
 * an answer, and RSSI only while discovering. Every call is counted so the test thread can read
 * the results through the locked accessors, while notify emits characteristic value changes from
 * the caller's thread.
 */
#include "ble/fake_bluez.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "ble/glib_util.h"

namespace qvl::ble::fake {

namespace {

// Only these members are declared, so GDBus answers calls to any other method, and reads of any
// other property, itself; handle and on_get_property only see the ones listed. Every property is
// read-only, which is why the vtable has no setter.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects">
      <arg name="objects" type="a{oa{sa{sv}}}" direction="out"/>
    </method>
  </interface>
  <interface name="org.bluez.Adapter1">
    <method name="StartDiscovery"/>
    <method name="StopDiscovery"/>
    <method name="SetDiscoveryFilter"><arg name="filter" type="a{sv}" direction="in"/></method>
    <property name="Address" type="s" access="read"/>
    <property name="Powered" type="b" access="read"/>
    <property name="Discovering" type="b" access="read"/>
  </interface>
  <interface name="org.bluez.Device1">
    <method name="Connect"/>
    <method name="Disconnect"/>
    <property name="Address" type="s" access="read"/>
    <property name="Name" type="s" access="read"/>
    <property name="Adapter" type="o" access="read"/>
    <property name="Connected" type="b" access="read"/>
    <property name="ServicesResolved" type="b" access="read"/>
    <property name="RSSI" type="n" access="read"/>
  </interface>
  <interface name="org.bluez.GattService1">
    <property name="UUID" type="s" access="read"/>
    <property name="Device" type="o" access="read"/>
    <property name="Primary" type="b" access="read"/>
  </interface>
  <interface name="org.bluez.GattCharacteristic1">
    <method name="StartNotify"/>
    <method name="StopNotify"/>
    <method name="WriteValue">
      <arg name="value" type="ay" direction="in"/>
      <arg name="options" type="a{sv}" direction="in"/>
    </method>
    <property name="UUID" type="s" access="read"/>
    <property name="Service" type="o" access="read"/>
    <property name="Flags" type="as" access="read"/>
    <property name="Value" type="ay" access="read"/>
  </interface>
</node>)";

// Also reported as every device's Adapter property, even when no adapter object is registered.
constexpr const char* kAdapterPath = "/org/bluez/hci0";

// Maps an address to a device path with the colons turned into underscores, so "X:Y" becomes
// "/org/bluez/hci0/dev_X_Y"; the adapter part has no colons to change.
std::string device_path(const std::string& address) {
    std::string path = std::string(kAdapterPath) + "/dev_" + address;
    std::replace(path.begin(), path.end(), ':', '_');
    return path;
}

// Appends "/", the kind and the number as at least four lowercase hex digits; for example, kind
// "service" with 16 gives "/service0010".
std::string numbered(const std::string& parent, const char* kind, size_t number) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "/%s%04zx", kind, number);
    return parent + suffix;
}

// Service s is numbered 0x10 * (s + 1): the first service becomes service0010, the second
// service0020.
std::string service_path(const std::string& device, size_t service) {
    return numbered(device, "service", 0x10 * (service + 1));
}

// Characteristic c of service s is numbered 0x10 * (s + 1) + c + 1 under its service's path; for
// example, s = 1 and c = 0 give ".../service0020/char0021".
std::string characteristic_path(const std::string& device, size_t service, size_t c) {
    return numbered(service_path(device, service), "char", 0x10 * (service + 1) + c + 1);
}

}  // namespace

// The user data GDBus hands back on every call to a registered path. It holds indices into
// devices_ and into that device's scripted services and characteristics. Each one lives in a
// unique_ptr in objects_, so its address stays fixed while the vector grows.
struct FakeBluez::Object {
    FakeBluez* owner = nullptr;
    ObjectKind kind = ObjectKind::root;
    size_t device = 0;
    size_t service = 0;
    size_t characteristic = 0;
    std::string path;
};

FakeBluez::FakeBluez(const std::string& bus_address, std::vector<BluezDevice> devices, bool adapter)
    : adapter_(adapter) {
    // Each device state takes its path from the scripted address and its starting connection state
    // from the script.
    for (BluezDevice& script : devices) {
        DeviceState state;
        state.path = device_path(script.address);
        state.connected = script.connected;
        state.script = std::move(script);
        devices_.push_back(std::move(state));
    }
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    introspection_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Connects as an authenticated message-bus client and throws if the bus cannot be reached.
    connection_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_ == nullptr) throw std::runtime_error("fake BlueZ: bus unreachable");

    // Registering with context_ as the thread default ties method and property dispatch to
    // context_. Only thread_ runs that context, so handle and on_get_property run there,
    // concurrently with the test thread's accessors and notify, which is why they all take lock_.
    g_main_context_push_thread_default(context_);
    register_objects();
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });

    // The name is requested only after the objects are registered and the loop is running, so a
    // client that finds org.bluez owned can be answered straight away. The call blocks for up to
    // five seconds.
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.bluez", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owned == nullptr) throw std::runtime_error("fake BlueZ: cannot own org.bluez");
    g_variant_unref(owned);
}

FakeBluez::~FakeBluez() {
    // The loop is stopped from within its own context and the thread is joined first, so no
    // callback can run while the registrations, the held invocations and the connection are torn
    // down.
    gv::quit_from_inside(context_, loop_);
    thread_.join();
    for (guint id : registrations_) g_dbus_connection_unregister_object(connection_, id);
    // Invocations held back by hang_writes are released without ever being answered.
    for (GDBusMethodInvocation* invocation : unanswered_) g_object_unref(invocation);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(introspection_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

// Registers the root, then the adapter if enabled, then each device followed by its services and
// their characteristics. GetManagedObjects lists objects in this same order.
void FakeBluez::register_objects() {
    register_object("/", "org.freedesktop.DBus.ObjectManager", ObjectKind::root);
    if (adapter_) {
        register_object(kAdapterPath, "org.bluez.Adapter1", ObjectKind::adapter);
    }
    for (size_t d = 0; d < devices_.size(); ++d) {
        const DeviceState& device = devices_[d];
        register_object(device.path, "org.bluez.Device1", ObjectKind::device, d);
        for (size_t s = 0; s < device.script.services.size(); ++s) {
            register_object(service_path(device.path, s), "org.bluez.GattService1",
                            ObjectKind::service, d, s);
            for (size_t c = 0; c < device.script.services[s].characteristics.size(); ++c) {
                register_object(characteristic_path(device.path, s, c),
                                "org.bluez.GattCharacteristic1", ObjectKind::characteristic, d, s,
                                c);
            }
        }
    }
}

void FakeBluez::register_object(const std::string& path, const char* interface, ObjectKind kind,
                                size_t device, size_t service, size_t characteristic) {
    // One vtable is shared by every object; the Object pointer passed as user data tells the
    // callbacks which object a call is for.
    static const GDBusInterfaceVTable kVTable = {
        &FakeBluez::on_method_call, &FakeBluez::on_get_property, nullptr, {}};
    auto object = std::make_unique<Object>();
    object->owner = this;
    object->kind = kind;
    object->device = device;
    object->service = service;
    object->characteristic = characteristic;
    object->path = path;
    objects_.push_back(std::move(object));
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(introspection_, interface);
    // The registration id is kept so the destructor can unregister it; a failed registration is
    // not reported.
    registrations_.push_back(g_dbus_connection_register_object(
        connection_, path.c_str(), info, &kVTable, objects_.back().get(), nullptr, nullptr));
}

// Returns a floating a{sv} of the properties an object shows for one interface, or an empty dict
// when kind and interface do not match. Callers must hold lock_. Name is present only if the
// script has one. RSSI is present only while discovering and only for advertising devices, which
// is how a scan tells advertisers apart. ServicesResolved always mirrors Connected, and Value is
// always empty.
GVariant* FakeBluez::properties_of(const Object& object, const std::string& interface) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    auto add = [&props](const char* key, GVariant* value) {
        g_variant_builder_add(&props, "{sv}", key, value);
    };
    if (object.kind == ObjectKind::adapter && interface == "org.bluez.Adapter1") {
        add("Address", g_variant_new_string("00:1A:7D:DA:71:13"));
        add("Powered", g_variant_new_boolean(TRUE));
        add("Discovering", g_variant_new_boolean(discovering_));
    } else if (object.kind == ObjectKind::device && interface == "org.bluez.Device1") {
        const DeviceState& device = devices_[object.device];
        add("Address", g_variant_new_string(device.script.address.c_str()));
        if (device.script.name) add("Name", g_variant_new_string(device.script.name->c_str()));
        add("Adapter", g_variant_new_object_path(kAdapterPath));
        add("Connected", g_variant_new_boolean(device.connected));
        if (discovering_ && device.script.advertising) add("RSSI", g_variant_new_int16(-60));
        add("ServicesResolved", g_variant_new_boolean(device.connected));
    } else if (object.kind == ObjectKind::service && interface == "org.bluez.GattService1") {
        const DeviceState& device = devices_[object.device];
        add("UUID", g_variant_new_string(device.script.services[object.service].uuid.c_str()));
        add("Device", g_variant_new_object_path(device.path.c_str()));
        add("Primary", g_variant_new_boolean(TRUE));
    } else if (object.kind == ObjectKind::characteristic &&
               interface == "org.bluez.GattCharacteristic1") {
        const DeviceState& device = devices_[object.device];
        const BluezCharacteristic& c =
            device.script.services[object.service].characteristics[object.characteristic];
        add("UUID", g_variant_new_string(c.uuid.c_str()));
        add("Service",
            g_variant_new_object_path(service_path(device.path, object.service).c_str()));
        GVariantBuilder flags;
        g_variant_builder_init(&flags, G_VARIANT_TYPE_STRING_ARRAY);
        for (const std::string& flag : c.flags) g_variant_builder_add(&flags, "s", flag.c_str());
        add("Flags", g_variant_builder_end(&flags));
        add("Value", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1));
    }
    return g_variant_builder_end(&props);
}

// Builds the GetManagedObjects reply: for each object, the one interface that matches its kind,
// with its properties. The root object matches none of the kinds, so it is left out. The "@"
// format takes the floating dict from properties_of, and adding &interfaces ends that inner
// builder.
GVariant* FakeBluez::managed_objects() {
    static const std::pair<ObjectKind, const char*> kInterfaces[] = {
        {ObjectKind::adapter, "org.bluez.Adapter1"},
        {ObjectKind::device, "org.bluez.Device1"},
        {ObjectKind::service, "org.bluez.GattService1"},
        {ObjectKind::characteristic, "org.bluez.GattCharacteristic1"},
    };
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    for (const std::unique_ptr<Object>& object : objects_) {
        for (const auto& [kind, interface] : kInterfaces) {
            if (object->kind != kind) continue;
            GVariantBuilder interfaces;
            g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
            g_variant_builder_add(&interfaces, "{s@a{sv}}", interface,
                                  properties_of(*object, interface));
            g_variant_builder_add(&objects, "{oa{sa{sv}}}", object->path.c_str(), &interfaces);
        }
    }
    return g_variant_builder_end(&objects);
}

void FakeBluez::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                               const gchar* method, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer object) {
    // Recovers the Object registered as user data and passes the call to its owner.
    auto* self = static_cast<Object*>(object);
    self->owner->handle(*self, interface, method, parameters, invocation);
}

GVariant* FakeBluez::on_get_property(GDBusConnection*, const gchar*, const gchar*,
                                     const gchar* interface, const gchar* property, GError**,
                                     gpointer object) {
    auto* self = static_cast<Object*>(object);
    // Takes lock_ because properties_of reads state that handle and the accessors share. The whole
    // dict is built and sunk, then only the one key asked for is looked up.
    std::lock_guard guard(self->owner->lock_);
    GVariant* all = g_variant_ref_sink(self->owner->properties_of(*self, interface));
    GVariant* value = g_variant_lookup_value(all, property, nullptr);
    g_variant_unref(all);
    return value;  // null (left out of GetAll) when the property is absent
}

void FakeBluez::handle(const Object& object, const std::string& interface,
                       const std::string& method, GVariant* parameters,
                       GDBusMethodInvocation* invocation) {
    // lock_ is held for the whole call, including any signals it emits. GetManagedObjects is
    // checked before the interface.
    std::unique_lock guard(lock_);
    if (method == "GetManagedObjects") {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@a{oa{sa{sv}}})", managed_objects()));
        return;
    }
    if (interface == "org.bluez.Adapter1") {
        if (method == "SetDiscoveryFilter") {
            // Only a Transport entry is recorded; any other filter keys are ignored.
            GVariant* filter = g_variant_get_child_value(parameters, 0);
            const gchar* transport = nullptr;
            if (g_variant_lookup(filter, "Transport", "&s", &transport)) {
                discovery_transport_ = transport;
            }
            g_variant_unref(filter);
        } else if (method == "StartDiscovery") {
            // Each start is counted, even when discovery is already running, and every advertising
            // device gets an RSSI change signal.
            discovering_ = true;
            ++discovery_starts_;
            for (const DeviceState& device : devices_) {
                if (device.script.advertising) emit_rssi(device);
            }
        } else if (method == "StopDiscovery") {
            // Stopping when no discovery is running fails, as the fake's error reply.
            if (!discovering_) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Failed",
                                                           "No discovery started");
                return;
            }
            discovering_ = false;
        }
        // The remaining adapter methods are answered with an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    if (interface == "org.bluez.Device1") {
        DeviceState& device = devices_[object.device];
        if (method == "Connect") {
            // Every attempt is counted, including refused ones. With failing_connects set to 2,
            // the first two calls are refused and the third connects. A refusal leaves the
            // connection state unchanged and emits no signal.
            ++device.connect_calls;
            if (discovering_) ++device.connects_while_discovering;
            if (device.script.failing_connects > 0) {
                --device.script.failing_connects;
                g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Failed",
                                                           "le-connection-abort-by-local");
                return;
            }
            set_connected(device, true);
        } else if (method == "Disconnect") {
            // Disconnect is counted and succeeds even when the device is not connected.
            ++device.disconnect_calls;
            set_connected(device, false);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    if (interface == "org.bluez.GattCharacteristic1") {
        DeviceState& device = devices_[object.device];
        const BluezCharacteristic& c =
            device.script.services[object.service].characteristics[object.characteristic];
        if (method == "StartNotify") {
            // Every StartNotify appends, so a repeated subscription shows up twice; StopNotify is
            // answered without removing anything.
            device.notifying.push_back(c.uuid);
        } else if (method == "WriteValue") {
            // With hang_writes set, the invocation is kept with an extra reference and never
            // answered, so the client's write can only end in its own timeout.
            if (device.script.hang_writes) {
                unanswered_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
                return;
            }
            GVariant* value = g_variant_get_child_value(parameters, 0);
            GVariant* options = g_variant_get_child_value(parameters, 1);
            gsize size = 0;
            const auto* data =
                static_cast<const uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
            // A write without a "type" option is recorded with an empty type.
            const gchar* type = "";
            g_variant_lookup(options, "type", "&s", &type);
            device.writes.push_back({c.uuid, std::vector<uint8_t>(data, data + size), type});
            g_variant_unref(options);
            g_variant_unref(value);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    // Reached only for an interface none of the branches above handles.
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
}

// Broadcasts a PropertiesChanged signal for the device, with no destination and an empty
// invalidated list. Called from handle with lock_ held.
void FakeBluez::emit_rssi(const DeviceState& device) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "RSSI", g_variant_new_int16(-60));
    g_dbus_connection_emit_signal(
        connection_, nullptr, device.path.c_str(), "org.freedesktop.DBus.Properties",
        "PropertiesChanged", g_variant_new("(sa{sv}as)", "org.bluez.Device1", &changed, nullptr),
        nullptr);
}

// Updates the state first, so a client reading properties after the signal sees the new value;
// Connected and ServicesResolved always change together.
void FakeBluez::set_connected(DeviceState& device, bool connected) {
    device.connected = connected;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Connected", g_variant_new_boolean(connected));
    g_variant_builder_add(&changed, "{sv}", "ServicesResolved", g_variant_new_boolean(connected));
    g_dbus_connection_emit_signal(
        connection_, nullptr, device.path.c_str(), "org.freedesktop.DBus.Properties",
        "PropertiesChanged", g_variant_new("(sa{sv}as)", "org.bluez.Device1", &changed, nullptr),
        nullptr);
}

// Called from the test thread. The characteristic path is found under lock_, and the lock is
// released before the signal is emitted. If a UUID appears in more than one service, the last
// match wins. An unknown address or UUID sends nothing. A UUID the client never subscribed to is
// still sent, as with the battery level in the connect test.
void FakeBluez::notify(const std::string& address, const std::string& characteristic_uuid,
                       const std::vector<uint8_t>& value) {
    std::string path;
    {
        std::lock_guard guard(lock_);
        const DeviceState* device = device_of(address);
        if (device == nullptr) return;
        for (size_t s = 0; s < device->script.services.size(); ++s) {
            const auto& list = device->script.services[s].characteristics;
            for (size_t c = 0; c < list.size(); ++c) {
                if (list[c].uuid == characteristic_uuid)
                    path = characteristic_path(device->path, s, c);
            }
        }
    }
    if (path.empty()) return;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(
        &changed, "{sv}", "Value",
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1));
    g_dbus_connection_emit_signal(
        connection_, nullptr, path.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}as)", "org.bluez.GattCharacteristic1", &changed, nullptr), nullptr);
    // Flushing makes sure the signal has been written to the bus before notify returns.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

// Linear search returning the first device with this address; callers must hold lock_.
const FakeBluez::DeviceState* FakeBluez::device_of(const std::string& address) const {
    for (const DeviceState& device : devices_) {
        if (device.script.address == address) return &device;
    }
    return nullptr;
}

// This and the accessors below take lock_ and report zero, false or an empty list for an address
// that was never scripted.
int FakeBluez::connect_calls(const std::string& address) const {
    std::lock_guard guard(lock_);
    const DeviceState* device = device_of(address);
    return device ? device->connect_calls : 0;
}

int FakeBluez::disconnect_calls(const std::string& address) const {
    std::lock_guard guard(lock_);
    const DeviceState* device = device_of(address);
    return device ? device->disconnect_calls : 0;
}

int FakeBluez::connects_while_discovering(const std::string& address) const {
    std::lock_guard guard(lock_);
    const DeviceState* device = device_of(address);
    return device ? device->connects_while_discovering : 0;
}

std::vector<std::string> FakeBluez::notifying(const std::string& address) const {
    std::lock_guard guard(lock_);
    const DeviceState* device = device_of(address);
    return device ? device->notifying : std::vector<std::string>{};
}

std::vector<BluezWrite> FakeBluez::writes(const std::string& address) const {
    std::lock_guard guard(lock_);
    const DeviceState* device = device_of(address);
    return device ? device->writes : std::vector<BluezWrite>{};
}

bool FakeBluez::discovering() const {
    std::lock_guard guard(lock_);
    return discovering_;
}

int FakeBluez::discovery_starts() const {
    std::lock_guard guard(lock_);
    return discovery_starts_;
}

std::string FakeBluez::discovery_transport() const {
    std::lock_guard guard(lock_);
    return discovery_transport_;
}

}  // namespace qvl::ble::fake

// Small helpers around GLib for the BlueZ central: owning GVariant and GError
// handles, dictionary look-ups, and stopping a main loop run by another thread.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvl::ble::gv {

struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// A member of an a{sv} dictionary, or null when absent or of another type.
inline Variant lookup(GVariant* dict, const char* key, const GVariantType* type) {
    return Variant(g_variant_lookup_value(dict, key, type));
}

inline std::optional<std::string> lookup_string(GVariant* dict, const char* key) {
    Variant value = lookup(dict, key, G_VARIANT_TYPE_STRING);
    if (!value) value = lookup(dict, key, G_VARIANT_TYPE_OBJECT_PATH);
    if (!value) return std::nullopt;
    return std::string(g_variant_get_string(value.get(), nullptr));
}

inline std::optional<bool> lookup_bool(GVariant* dict, const char* key) {
    Variant value = lookup(dict, key, G_VARIANT_TYPE_BOOLEAN);
    if (!value) return std::nullopt;
    return g_variant_get_boolean(value.get()) != FALSE;
}

inline std::vector<std::string> lookup_strings(GVariant* dict, const char* key) {
    std::vector<std::string> out;
    Variant value = lookup(dict, key, G_VARIANT_TYPE_STRING_ARRAY);
    if (!value) return out;
    gsize count = 0;
    const gchar** items = g_variant_get_strv(value.get(), &count);
    for (gsize i = 0; i < count; ++i) out.emplace_back(items[i]);
    g_free(items);
    return out;
}

inline std::vector<uint8_t> bytes_of(GVariant* value) {
    gsize size = 0;
    const auto* data =
        static_cast<const uint8_t*>(g_variant_get_fixed_array(value, &size, sizeof(uint8_t)));
    if (data == nullptr || size == 0) return {};
    return std::vector<uint8_t>(data, data + size);
}

inline GVariant* byte_array(const std::vector<uint8_t>& bytes) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(),
                                     sizeof(uint8_t));
}

// Makes `loop` (running, or about to run, on `context`) quit from inside: a
// quit issued before the loop has started would be lost.
inline void quit_from_inside(GMainContext* context, GMainLoop* loop) {
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer data) {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return gboolean(G_SOURCE_REMOVE);
        },
        loop, nullptr);
    g_source_attach(quit, context);
    g_source_unref(quit);
}

}  // namespace qvl::ble::gv

/*
 * Holds the permission data of the shell's plug-ins and turns it into a command allow list.
 * permission_data builds each plug-in's full command list and default set once. build_allow_list
 * grants every default command to all windows, for local content only, under a
 * "plugin:name|command" key. admits checks a call against deny grants first, then allow grants.
 * Window labels are matched by glob and the execution context must be equal.
 */
#include "command_allow_list.h"

#include <fnmatch.h>

namespace qvl::config {
namespace {

using Names = std::vector<std::string>;

// Commands outside a plug-in's default set: known to the shell but not granted.
PluginPermissions plugin(std::string name, Names defaults, Names others = {}) {
    // defaults is copied here before it is moved into the third field, so commands lists the
    // defaults first and then the others.
    Names commands = defaults;
    commands.insert(commands.end(), others.begin(), others.end());
    return {std::move(name), std::move(commands), std::move(defaults)};
}

bool matches_any(const std::vector<std::string>& patterns, std::string_view label) {
    // fnmatch needs NUL-terminated text, so the label is copied into a std::string.
    const std::string text(label);
    for (const std::string& pattern : patterns) {
        // With flags 0, fnmatch returns 0 on a match, and "*" also matches labels containing '/'
        // or a leading '.'.
        if (fnmatch(pattern.c_str(), text.c_str(), 0) == 0) return true;
    }
    return false;
}

bool grant_matches(const AllowedCommand& grant, std::string_view window_label,
                   ExecutionContext origin) {
    // The context must be equal first: a remote call never matches a local grant, whatever the
    // window label.
    return grant.context == origin && matches_any(grant.window_patterns, window_label);
}

}  // namespace

const std::vector<PluginPermissions>& permission_data() {
    // This is a function-local static, so it is built once, on the first call, and every caller
    // shares the same vector.
    static const std::vector<PluginPermissions> plugins = {
        plugin("app",
               {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                "supports_multiple_windows", "shell_version", "version"},
               {"app_hide", "app_show", "set_app_theme", "set_dock_visibility"}),
        plugin("event", {"emit", "emit_to", "listen", "unlisten"}),
        plugin("image", {"from_bytes", "from_path", "new", "rgba", "size"}),
        plugin("menu", {"append",
                        "create_default",
                        "get",
                        "insert",
                        "is_checked",
                        "is_enabled",
                        "items",
                        "new",
                        "popup",
                        "prepend",
                        "remove",
                        "remove_at",
                        "set_accelerator",
                        "set_as_app_menu",
                        "set_as_help_menu_for_nsapp",
                        "set_as_window_menu",
                        "set_as_windows_menu_for_nsapp",
                        "set_checked",
                        "set_enabled",
                        "set_icon",
                        "set_text",
                        "text"}),
        plugin("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                        "resolve", "resolve_directory"}),
        plugin("resources", {"close"}),
        plugin("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}),
        plugin("updater", {"check", "download", "download_and_install", "install"}),
        plugin("webview",
               {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
               {"create_webview", "set_webview_size", "set_webview_position", "webview_close"}),
        plugin("window", {"activity_name",
                          "available_monitors",
                          "current_monitor",
                          "cursor_position",
                          "get_all_windows",
                          "inner_position",
                          "inner_size",
                          "internal_toggle_maximize",
                          "is_always_on_top",
                          "is_closable",
                          "is_decorated",
                          "is_enabled",
                          "is_focused",
                          "is_fullscreen",
                          "is_maximizable",
                          "is_maximized",
                          "is_minimizable",
                          "is_minimized",
                          "is_resizable",
                          "is_visible",
                          "monitor_from_point",
                          "outer_position",
                          "outer_size",
                          "primary_monitor",
                          "scale_factor",
                          "scene_identifier",
                          "theme",
                          "title"},
               {"close", "hide", "show", "set_title", "set_size", "set_position", "minimize",
                "maximize", "set_focus", "destroy"}),
    };
    return plugins;
}

std::string command_key(std::string_view plugin_name, std::string_view command) {
    return "plugin:" + std::string(plugin_name) + "|" + std::string(command);
}

CommandAllowList build_allow_list(const std::vector<PluginPermissions>& plugins) {
    // This is the only grant used: pattern "*", no webview patterns, local context.
    const AllowedCommand grant{{"*"}, {}, ExecutionContext::local};
    CommandAllowList list;
    for (const PluginPermissions& data : plugins) {
        for (const std::string& command : data.default_set) {
            // Assignment replaces any earlier entry for the key, so a command repeated in a
            // default set still gets one grant. Commands outside the default sets get no key at
            // all; for example, "plugin:window|close" stays absent.
            list.allowed[command_key(data.plugin, command)] = {grant};
        }
    }
    return list;
}

bool admits(const CommandAllowList& list, std::string_view key, std::string_view window_label,
            ExecutionContext origin) {
    const std::string name(key);
    // A matching deny grant rejects the call even if an allow grant would match. build_allow_list
    // never fills denied.
    if (const auto denied = list.denied.find(name); denied != list.denied.end()) {
        for (const AllowedCommand& grant : denied->second) {
            if (grant_matches(grant, window_label, origin)) return false;
        }
    }
    const auto allowed = list.allowed.find(name);
    // Unknown keys are refused. For example, "plugin:event|emit" from window "main" with local
    // origin is admitted, while the same call with remote origin reaches the loop below and
    // returns false.
    if (allowed == list.allowed.end()) return false;
    for (const AllowedCommand& grant : allowed->second) {
        if (grant_matches(grant, window_label, origin)) return true;
    }
    return false;
}

}  // namespace qvl::config

// Permissions of the shell's built-in commands ("plugin:{plug-in}|{command}").
// The list is resolved once from the "default" permission sets of the shell's
// plug-ins and of the updater; the system's own commands are not checked here.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::config {

enum class ExecutionContext { local, remote };

struct AllowedCommand {
    std::vector<std::string> window_patterns;   // glob patterns of window labels
    std::vector<std::string> webview_patterns;  // none here
    ExecutionContext context = ExecutionContext::local;
};

// One plug-in's permission data: an "allow-" and a "deny-" permission for
// each of its commands, and its set called "default".
struct PluginPermissions {
    std::string plugin;  // "event", "window", "updater", ...
    std::vector<std::string> commands;
    std::vector<std::string> default_set;  // commands granted by "default"
};

struct CommandAllowList {
    std::map<std::string, std::vector<AllowedCommand>> allowed;
    std::map<std::string, std::vector<AllowedCommand>> denied;
    bool check_app_commands = false;
};

// The permission data of the shell's plug-ins and of the updater.
const std::vector<PluginPermissions>& permission_data();

// Resolves the one grant (every window "*", local content) of the "default"
// sets into one key per command.
CommandAllowList build_allow_list(const std::vector<PluginPermissions>& plugins);

std::string command_key(std::string_view plugin, std::string_view command);

// Whether a call of `key` from the window labelled `window_label` is admitted.
bool admits(const CommandAllowList& list, std::string_view key, std::string_view window_label,
            ExecutionContext origin);

}  // namespace qvl::config

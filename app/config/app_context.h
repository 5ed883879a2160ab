// The application context: everything the shell is built from, fixed at build
// time. build_context() assembles it once, on the start-up's context thread.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asset_table.h"
#include "command_allow_list.h"
#include "common/result.h"
#include "updater/semver.h"

namespace qvl::config {

// The self-updater's settings, handed to it as the JSON object
// {"endpoints": [...], "pubkey": ..., "windows": {"installMode": "passive"}}.
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // Base64 of a two-line minisign public-key file
    std::string windows_install_mode = "passive";
};

nlohmann::ordered_json to_json(const UpdaterSettings& settings);

struct AppConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string page_folder = "ui";
    std::vector<std::string> bundle_icons;
    std::optional<std::string> content_security_policy;  // none: the shell adds no policy
    bool global_script_object = true;
    UpdaterSettings updater;
    // Plug-in configuration by plug-in name; holds "updater".
    nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
};

struct PackageInfo {
    std::string name;
    updater::SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// The default window icon: raw RGBA, 8 bits per channel, in read-only data.
struct RgbaImage {
    std::span<const unsigned char> pixels;
    int width = 0;
    int height = 0;
};

inline constexpr int kWindowIconSize = 1024;
RgbaImage default_window_icon();

// The 44 x 44 PNG of the status-bar icon, in colour, for dark and light panels.
std::span<const unsigned char> status_bar_icon_png();

struct GlobalScript {
    std::string_view owner;  // "shell" or "updater"
    std::string_view source;
};

struct AppContext {
    AppConfiguration config;
    std::unique_ptr<AssetTable> assets;
    RgbaImage default_window_icon;
    PackageInfo package;
    CommandAllowList allow_list;
    std::vector<PluginPermissions> permissions;
    std::vector<GlobalScript> global_scripts;  // shell's first, then the updater's
};

// Fails only when the version text does not parse.
Result<AppContext> build_context(const AssetTableData& assets);

}  // namespace qvl::config

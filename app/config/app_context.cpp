/*
 * Builds the application context from fixed settings and the given asset data. It fills the
 * configuration, copies the updater settings into the "updater" plug-in entry, and wraps the
 * assets in an AssetTable. It parses the version into a SemVer for the package info, turns the
 * permission data into the command allow list, and attaches the linked-in window icon and the two
 * injected scripts. build_context is the one entry point.
 */
#include "app_context.h"

#include "qvl_settings.h"
#include "updater/updater.h"

namespace qvl::config {

// Raw data linked in from the icon files (window_icon.cpp).
extern "C" const unsigned char qvl_window_icon_rgba[];
// Each *_end symbol is placed directly after its data, so the start and end pair bounds exactly
// the linked bytes.
extern "C" const unsigned char qvl_window_icon_rgba_end[];
extern "C" const unsigned char qvl_status_icon_png[];
extern "C" const unsigned char qvl_status_icon_png_end[];

std::string_view shell_global_script();
std::string_view updater_global_script();

nlohmann::ordered_json to_json(const UpdaterSettings& settings) {
    return {{"endpoints", settings.endpoints},
            {"pubkey", settings.pubkey},
            {"windows", {{"installMode", settings.windows_install_mode}}}};
}

RgbaImage default_window_icon() {
    // Width and height are both kWindowIconSize; at 8-bit RGBA a 1024 x 1024 image is 1024 * 1024
    // * 4 = 4,194,304 bytes.
    return {std::span(qvl_window_icon_rgba, qvl_window_icon_rgba_end), kWindowIconSize,
            kWindowIconSize};
}

std::span<const unsigned char> status_bar_icon_png() {
    return std::span(qvl_status_icon_png, qvl_status_icon_png_end);
}

Result<AppContext> build_context(const AssetTableData& assets) {
    AppContext context;
    AppConfiguration& config = context.config;
    config.product_name = settings::kProductName;
    config.version = settings::kVersion;
    config.identifier = settings::kIdentifier;
    config.page_folder = "ui";
    config.bundle_icons = {"icons/icon.icns", "icons/icon.png"};
    config.updater.endpoints = {updater::release_feed_url()};
    config.updater.pubkey = settings::kUpdaterPubkey;
    config.updater.windows_install_mode = "passive";
    // This must follow the three updater assignments, because to_json copies their values at this
    // moment.
    config.plugins["updater"] = to_json(config.updater);

    context.assets = std::make_unique<AssetTable>(assets);

    // PackageInfo stores a SemVer, so a version text such as "1.2" that does not parse stops the
    // build here with an error.
    std::optional<updater::SemVer> version = updater::parse_semver(config.version);
    if (!version) return make_error("invalid package version: " + config.version);
    context.package = {config.product_name, std::move(*version), "",
                       "Quorvale Connector — menu bar app that imports dives from your dive "
                       "computer",
                       "qvl-connector"};

    context.permissions = permission_data();
    context.allow_list = build_allow_list(context.permissions);

    context.default_window_icon = default_window_icon();
    // The updater script returns early unless window.qvl already exists, which is why the shell's
    // script is listed first.
    context.global_scripts = {{"shell", shell_global_script()},
                              {"updater", updater_global_script()}};
    return context;
}

}  // namespace qvl::config

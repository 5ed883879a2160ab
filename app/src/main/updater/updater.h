// The self-updater: reads the signed release feed, installs a newer release in
// place of the running program and restarts it; and the bodies of the page
// commands `check_update` and `install_update`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "updater/minisign.h"
#include "updater/release_feed.h"
#include "updater/semver.h"

namespace qvl::updater {

struct Settings {
    std::vector<std::string> endpoints;  // release feed addresses, tried in order
    std::string pubkey;                  // Base64 of the minisign public-key file
    std::string current_version;         // the running program's version
    std::string target;                  // the feed's platform key, e.g. "linux-x86_64"
    std::string ca_file;                 // trusted certificates; empty: the system's
};

// The largest release feed read; it holds a few hundred bytes.
inline constexpr uint64_t kLargestFeed = 64 * 1024;
// The largest update archive downloaded, and the largest program taken from
// one: several times today's program.
inline constexpr uint64_t kLargestProgram = 256ULL * 1024 * 1024;

// The file name of a release's archive for `target`, e.g.
// "quorvale-connector-0.2.5-linux-x86_64.tar.gz". A release is installed only
// when its signature's trusted comment names this file, so that an older
// signed archive cannot be offered as a newer version.
std::string archive_name(std::string_view version, std::string_view target);

// The address of the release feed in the cloud project's storage.
std::string release_feed_url();
// The settings of this build: its feed, public key, version and platform.
Settings default_settings();

struct Updater {
    Settings settings;
    SemVer current;
    PublicKey key;
};

// Checks the settings; an error when the updater is not usable with them.
Result<Updater> obtain_updater(const Settings& settings);

// The newer release that the feed offers, or none.
Result<std::optional<Release>> check(const Updater& updater);

// Downloads the release's archive, verifies its signature and only then puts
// its program in place of `installed_program`.
Result<void> download_and_install(const Updater& updater, const Release& release,
                                  const std::filesystem::path& installed_program);

// `check_update`: the new version's text, or "" when there is none. Never logs.
Result<nlohmann::json> check_update(const Settings& settings);

// `install_update`: on success logs, marks a clean exit and restarts into the
// installed program, never returning. Returns only when it did not happen:
// the error text is the command's answer.
Error install_update(const Settings& settings);

}  // namespace qvl::updater

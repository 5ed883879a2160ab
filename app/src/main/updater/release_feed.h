// The JSON release feed: {"version": "...", "platforms": {"linux-x86_64":
// {"url": "...", "signature": "..."}}} (other members are ignored).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "updater/semver.h"

namespace qvl::updater {

struct Release {
    std::string version;
    std::string url;        // the archive
    std::string signature;  // Base64 of the archive's ".minisig" file
};

// The answer when the feed's newer release has no entry for this system.
inline constexpr std::string_view kNoReleaseForThisSystem =
    "no update is available for this system";

// The feed's release for `target` when its version is newer than `current`;
// none when it is not newer. An error when the feed is not a release feed, when
// the entry of `target` for a newer version is unusable, and
// kNoReleaseForThisSystem when the newer release has no entry for `target`.
Result<std::optional<Release>> newer_release(const nlohmann::json& feed, const SemVer& current,
                                             std::string_view target);

}  // namespace qvl::updater

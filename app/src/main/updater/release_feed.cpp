/*
 * Turns the release feed's JSON into a Release for one target, and only when the feed's version
 * ranks above the running one.
 */
#include "updater/release_feed.h"

namespace qvl::updater {
namespace {

// Gives nullptr for a non-object, a missing key or a non-string value, so callers need only one
// test.
const std::string* text_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

}  // namespace

Result<std::optional<Release>> newer_release(const nlohmann::json& feed, const SemVer& current,
                                             std::string_view target) {
    const std::string* version_text = text_member(feed, "version");
    if (!version_text) return make_error("the release feed has no version");
    const auto version = parse_semver(*version_text);
    if (!version) {
        return make_error("the release feed's version is not a semantic version: " + *version_text);
    }
    // The version is compared before any platform entry is looked at, so a feed that is not newer
    // yields none even without an entry for this target. feed is known to be an object here, since
    // its version was found.
    if (!is_newer(*version, current)) return std::optional<Release>();

    const nlohmann::json* entry = nullptr;
    if (const auto platforms = feed.find("platforms");
        platforms != feed.end() && platforms->is_object()) {
        const auto found = platforms->find(target);
        // A release made for other systems only: nothing is wrong with the feed.
        if (found == platforms->end() || found->is_null()) {
            return make_error(std::string(kNoReleaseForThisSystem));
        }
        entry = &*found;
    }
    // A missing or non-object platforms member leaves entry null and ends in the no-download
    // error. A missing target entry instead gets kNoReleaseForThisSystem.
    const std::string* url = entry ? text_member(*entry, "url") : nullptr;
    const std::string* signature = entry ? text_member(*entry, "signature") : nullptr;
    if (!url || !signature) {
        return make_error("the release feed has no download for " + std::string(target));
    }
    return std::optional<Release>(Release{*version_text, *url, *signature});
}

}  // namespace qvl::updater

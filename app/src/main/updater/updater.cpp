/*
 * Drives the self-update: reads the release feed, then downloads, verifies and installs a newer
 * build and re-executes it. obtain_updater checks the settings and parses the running version and
 * the public key once into an Updater, which check and download_and_install reuse. check tries
 * each feed address in order. install_update adds the location test before any network work, plus
 * logging and the crash markers around the restart. check_update only reports the newer version's
 * text.
 */
#include "updater/updater.h"

#include "common/utf8.h"
#include "log/crash_markers.h"
#include "log/log.h"
#include "qvl_settings.h"
#include "updater/archive.h"
#include "updater/https_get.h"
#include "updater/install.h"
#include "updater/location.h"

namespace qvl::updater {
namespace {

std::string user_agent(const Settings& settings) {
    return "Quorvale-Connector-Updater/" + settings.current_version;
}

// Fetches and judges one feed address. A transport error, a status outside 2xx or a body that is
// not JSON is an error here, so check can move on to the next address.
Result<std::optional<Release>> check_endpoint(const Updater& updater, const std::string& url) {
    HttpsOptions options;
    options.ca_file = updater.settings.ca_file;
    options.accept = "application/json";
    options.user_agent = user_agent(updater.settings);
    options.body_limit = kLargestFeed;
    auto reply = https_get(url, options);
    if (!reply) return make_error("the release feed cannot be fetched: " + reply.message());
    if (!reply->success()) {
        return make_error("the release feed cannot be fetched: the server answered " +
                          reply->status_text());
    }
    // The false argument makes parsing return a discarded value instead of throwing on malformed
    // text.
    const auto feed = nlohmann::json::parse(reply->body, nullptr, false);
    if (feed.is_discarded()) return make_error("the release feed is not valid JSON");
    return newer_release(feed, updater.current, updater.settings.target);
}

}  // namespace

// Must equal the file: field of the signed trusted comment; version 1.4.0 and target linux-x86_64
// end the name in "-1.4.0-linux-x86_64.tar.gz".
std::string archive_name(std::string_view version, std::string_view target) {
    return "quorvale-connector-" + std::string(version) + "-" + std::string(target) + ".tar.gz";
}

std::string release_feed_url() {
    return std::string(settings::kCloudBaseUrl) +
           "/storage/v1/object/public/connector-updates/latest.json";
}

Settings default_settings() {
    Settings result;
    result.endpoints = {release_feed_url()};
    result.pubkey = settings::kUpdaterPubkey;
    result.current_version = settings::kVersion;
    // The OS name, a dash and the architecture name: the key looked up in the feed's platforms
    // object.
    result.target = std::string(settings::kOsName) + "-" + settings::kArchName;
    return result;
}

Result<Updater> obtain_updater(const Settings& settings) {
    // Every address is checked before any is used, so a bad entry later in the list is refused
    // even when an earlier one would answer.
    if (settings.endpoints.empty()) return make_error("the updater has no release feed configured");
    for (const std::string& endpoint : settings.endpoints) {
        if (!endpoint.starts_with("https://")) {
            return make_error("the release feed address must be an https address: " + endpoint);
        }
    }
    const auto current = parse_semver(settings.current_version);
    if (!current) {
        return make_error("the running version is not a semantic version: " +
                          settings.current_version);
    }
    auto key = parse_public_key(settings.pubkey);
    if (!key) return key.error();
    return Updater{settings, *current, *key};
}

Result<std::optional<Release>> check(const Updater& updater) {
    Error last_error = make_error("the updater has no release feed configured");
    // Addresses are tried in order, and the first usable answer ends the loop, "not newer"
    // included. kNoReleaseForThisSystem also moves on to the next address, and only the last error
    // is kept.
    for (const std::string& endpoint : updater.settings.endpoints) {
        auto release = check_endpoint(updater, endpoint);
        if (release) return release;
        last_error = release.error();
    }
    return last_error;
}

Result<void> download_and_install(const Updater& updater, const Release& release,
                                  const std::filesystem::path& installed_program) {
    HttpsOptions options;
    options.ca_file = updater.settings.ca_file;
    options.accept = "application/octet-stream";
    options.user_agent = user_agent(updater.settings);
    options.body_limit = kLargestProgram;
    auto reply = https_get(release.url, options);
    if (!reply) return make_error("the update cannot be downloaded: " + reply.message());
    if (!reply->success()) {
        return make_error("Download request failed with status: " + reply->status_text());
    }
    // The whole downloaded archive is verified before anything is extracted from it.
    auto trusted_comment = verify_signature(updater.key, release.signature, reply->body);
    if (!trusted_comment) return trusted_comment.error();
    const std::string offered = archive_name(release.version, updater.settings.target);
    const std::optional<std::string> signed_name = signed_file_name(*trusted_comment);
    // A missing file field is nullopt and never equals offered, so it is refused. A validly signed
    // archive of another version or target served under this release is refused too.
    if (signed_name != offered) {
        return make_error("the update's signature is for " +
                          (signed_name ? *signed_name : std::string("no named file")) +
                          ", not for " + offered);
    }
    // kLargestProgram bounds both the download and the extracted program.
    auto program = extract_program(reply->body, kLargestProgram);
    if (!program) return program.error();
    return replace_program(installed_program, *program);
}

Result<nlohmann::json> check_update(const Settings& settings) {
    auto updater = obtain_updater(settings);
    if (!updater) return updater.error();
    auto release = check(*updater);
    if (!release) return release.error();
    // An empty string means there is no newer release.
    return nlohmann::json(release->has_value() ? (*release)->version : std::string());
}

Error install_update(const Settings& settings) {
    // Done first, so nothing is downloaded when the program could not be replaced anyway.
    if (auto problem = update_location_problem()) {
        log::write_line("update refused: " + *problem);
        return make_error(*problem);
    }
    auto updater = obtain_updater(settings);
    if (!updater) return updater.error();
    auto release = check(*updater);
    if (!release) return release.error();
    if (!release->has_value()) return make_error("already up to date");

    const auto executable = running_executable();
    const std::string executable_text = executable ? text::utf8_lossy(executable->native()) : "";
    log::write_line("updating to " + (*release)->version + " from " + executable_text);
    auto installed = executable ? download_and_install(*updater, **release, *executable)
                                : Result<void>(make_error("the running program cannot be found"));
    if (!installed) {
        log::write_line("update failed: " + installed.message());
        return installed.error();
    }
    log::write_line("update installed, restarting");
    // Marked before execv, because a successful exec never returns here to record a clean exit.
    log::mark_clean_exit();
    // executable holds a value here: without one, installed was an error and the function has
    // already returned.
    Error restart_failure = restart_program(*executable);
    // Still running: this run goes on and must again count as running.
    log::mark_running();
    log::write_line("update failed: " + restart_failure.message);
    return restart_failure;
}

}  // namespace qvl::updater

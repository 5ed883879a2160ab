/*
 * Runs the self-test. It creates an Engine, checks that the model list has at least kMinimumModels
 * entries, runs one discovery of scan_secs, then fetches and parses the release feed over HTTPS.
 * The first failing step ends the test with its message, and later steps do not run. The report of
 * a passed test, or the failure object, is dumped compactly, printed to standard output and
 * written to a file in the temporary folder; the outcome gives the exit status.
 */
#include "smoke/smoke.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "engine/engine.h"
#include "qvl_settings.h"
#include "updater/https_get.h"
#include "updater/updater.h"

namespace qvl::smoke {
namespace {

Result<nlohmann::json> fetch_feed(const SmokeOptions& options) {
    updater::HttpsOptions request;
    request.ca_file = options.ca_file;
    request.time_limit = options.feed_time_limit;
    request.body_limit = updater::kLargestFeed;
    auto reply = updater::https_get(options.feed_url, request);
    if (!reply) return make_error("feed fetch: " + reply.message());
    // Any status of 400 or more fails the fetch even though a body arrived; lower statuses go on
    // to parsing.
    if (reply->status >= 400) {
        return make_error("feed fetch: the server answered " + reply->status_text());
    }
    try {
        return nlohmann::json::parse(reply->body);
    } catch (const nlohmann::json::exception& error) {
        return make_error(std::string("feed parse: ") + error.what());
    }
}

// True only when "platforms" is an object holding a non-null "windows-x86_64" entry; any other
// feed shape answers false rather than failing the test.
bool windows_in_feed(const nlohmann::json& feed) {
    if (!feed.is_object()) return false;
    const auto platforms = feed.find("platforms");
    if (platforms == feed.end() || !platforms->is_object()) return false;
    const auto windows = platforms->find("windows-x86_64");
    return windows != platforms->end() && !windows->is_null();
}

// A missing or non-string version gives an empty string, so the report always carries the key.
std::string feed_version(const nlohmann::json& feed) {
    if (!feed.is_object()) return "";
    const auto version = feed.find("version");
    return version != feed.end() && version->is_string() ? version->get<std::string>() : "";
}

}  // namespace

SmokeOptions default_options() {
    SmokeOptions options;
    options.feed_url = updater::release_feed_url();
    return options;
}

Result<nlohmann::ordered_json> run_smoke_test() {
    return run_smoke_test(default_options());
}

Result<nlohmann::ordered_json> run_smoke_test(const SmokeOptions& options) {
    auto engine = engine::Engine::create();
    if (!engine) return make_error("engine init: " + engine.message());

    const size_t models = engine->supported_models().size();
    if (models < kMinimumModels) {
        return make_error("descriptor table suspiciously small: " + std::to_string(models));
    }
    // Only the count is kept; finding no device does not fail the test.
    const size_t devices_found = engine->discover(options.scan_secs).size();

    auto feed = fetch_feed(options);
    if (!feed) return feed.error();

    // ordered_json keeps insertion order, so the keys are dumped in the order written here.
    nlohmann::ordered_json report;
    report["app_version"] = settings::kVersion;
    report["devices_found"] = devices_found;
    report["feed_version"] = feed_version(*feed);
    report["models"] = models;
    report["ok"] = true;
    report["windows_in_feed"] = windows_in_feed(*feed);
    return report;
}

std::string report_text(const Result<nlohmann::ordered_json>& outcome) {
    // With replace, invalid UTF-8 in a string, such as a failure message, is substituted during
    // the dump instead of throwing.
    constexpr auto kReplaceInvalid = nlohmann::json::error_handler_t::replace;
    if (outcome) return outcome->dump(-1, ' ', false, kReplaceInvalid);
    nlohmann::ordered_json failure;
    failure["error"] = outcome.message();
    failure["ok"] = false;
    return failure.dump(-1, ' ', false, kReplaceInvalid);
}

std::filesystem::path temp_folder() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && tmpdir[0] != '\0') return tmpdir;
    return "/tmp";
}

int finish_smoke_test(const Result<nlohmann::ordered_json>& outcome) {
    const std::string text = report_text(outcome);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    // The file is written after standard output is flushed. If the file cannot be opened, the
    // stream is left failed and the write does nothing, and the exit status does not depend on it.
    std::ofstream file(temp_folder() / kReportFileName, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    return outcome ? 0 : 1;
}

int smoke_main() {
    return finish_smoke_test(run_smoke_test());
}

}  // namespace qvl::smoke

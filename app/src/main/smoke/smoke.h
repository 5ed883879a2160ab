// The self-test run by "--smoke": a private Engine, the size of the model
// catalogue, one short discovery and one fetch of the release feed, reported
// as one compact JSON object on standard output and in "qvl-smoke.json".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/result.h"

namespace qvl::smoke {

inline constexpr const char* kReportFileName = "qvl-smoke.json";
inline constexpr size_t kMinimumModels = 100;

struct SmokeOptions {
    std::string feed_url;  // the release feed the self-updater reads
    std::string ca_file;   // trusted certificates; empty: the system's
    std::chrono::milliseconds feed_time_limit{15000};
    uint64_t scan_secs = 1;  // Bluetooth LE scan of the discovery
};

SmokeOptions default_options();

// The report of a passed test (app_version, devices_found, feed_version,
// models, ok, windows_in_feed), or the failure message. Prints nothing.
Result<nlohmann::ordered_json> run_smoke_test();
Result<nlohmann::ordered_json> run_smoke_test(const SmokeOptions& options);

// The compact JSON of the outcome: the report, or {"error": ..., "ok": false}.
std::string report_text(const Result<nlohmann::ordered_json>& outcome);

// TMPDIR when set and not empty, else "/tmp".
std::filesystem::path temp_folder();

// Prints the report and a newline on standard output, writes it without the
// newline to "qvl-smoke.json" in the temporary folder (a failure to write is
// ignored) and gives the exit status: 0 for a passed test, 1 for a failed one.
int finish_smoke_test(const Result<nlohmann::ordered_json>& outcome);

// run_smoke_test() then finish_smoke_test(): what main runs for "--smoke".
int smoke_main();

}  // namespace qvl::smoke

/*
 * Reads dives from a Garmin watch named by a "garmin:{bus}:{address}" device id, which is parsed
 * into two numbers from 0 to 255. On the blocking pool, the watch is opened, its activities are
 * listed, and each file is downloaded and parsed as FIT into DiveRecords, emitting import-progress
 * events along the way. The records are sorted by start time and numbered from 1. Back on the task
 * runtime, they are matched against the logbook and stored through finish_download under the
 * caller's download number, or rejected as superseded. This road never sets a pending bookmark.
 */
#include "commands/garmin_road.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "commands/blocking.h"
#include "commands/dive_cache.h"
#include "commands/json_forms.h"
#include "engine/host_zone.h"
#include "fit/fit_parser.h"
#include "garmin/activity_listing.h"
#include "garmin/garmin_watch.h"
#include "upload/logbook.h"

namespace qvl::commands {
namespace {

constexpr std::string_view kGarminPrefix = "garmin:";

// One or more digits, optionally after a single '+', from 0 to 255.
std::optional<uint8_t> parse_u8(std::string_view text) {
    // Only one leading '+' is dropped, so "++5" fails at the second '+'.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // The limit is checked after every digit, so the value never gets past 2559 before it is
        // rejected. Leading zeros pass: "007" gives 7, while "256" fails.
        if (value > 255) return std::nullopt;
    }
    return static_cast<uint8_t>(value);
}

// The progress payload of this road: a JSON map, so its keys come out sorted.
Json garmin_progress(uint32_t current, uint32_t maximum, std::string_view phase, size_t dives) {
    nlohmann::json progress;
    progress["phase"] = phase;
    progress["current"] = current;
    progress["maximum"] = maximum;
    progress["dives"] = dives;
    return Json(progress);
}

Result<std::vector<DiveRecord>> garmin_download_task(Host& host, uint8_t bus, uint8_t address) {
    Result<garmin::GarminWatch> opened = garmin::GarminWatch::open(host.usb(), bus, address);
    if (!opened) return opened.error();
    garmin::GarminWatch watch = std::move(opened).value();

    const garmin::ProgressSink report_scan_progress = [&host](uint32_t current, uint32_t maximum,
                                                              std::string_view phase) {
        // Scan progress always reports 0 dives, because nothing has been parsed yet.
        host.emit("import-progress", garmin_progress(current, maximum, phase, 0));
    };
    Result<std::vector<garmin::ActivityEntry>> entries =
        garmin::find_activities(watch, report_scan_progress);
    if (!entries) return entries.error();

    // FIT times without their own offset are placed using the host's zone offset at each dive's
    // UTC start.
    const engine::HostZone host_zone;
    const fit::FallbackOffset host_offset = [&host_zone](int64_t start_ts) {
        return host_zone.offset_at_utc(start_ts);
    };
    std::vector<DiveRecord> records;
    const auto count = static_cast<uint32_t>(entries->size());
    // Counting starts at 1, so progress reads 1 of count on the first file; the dives figure is
    // how many dives were parsed before this file.
    for (uint32_t i = 1; i <= count; ++i) {
        const garmin::ActivityEntry& entry = (*entries)[i - 1];
        host.emit("import-progress", garmin_progress(i, count, "downloading", records.size()));
        Result<std::vector<uint8_t>> bytes = watch.download_file(entry.handle);
        // A file that fails to download is skipped with a line on stderr rather than failing the
        // whole read.
        if (!bytes) {
            std::fprintf(stderr, "skipping %s: %s\n", entry.name.c_str(), bytes.message().c_str());
            continue;
        }
        fit::FitImport parsed = fit::parse_fit(*bytes, host_offset);
        for (DiveRecord& dive : parsed.dives) records.push_back(std::move(dive));
    }
    watch.close();

    // stable_sort keeps the watch's order among dives with equal start times.
    std::stable_sort(records.begin(), records.end(), [](const DiveRecord& a, const DiveRecord& b) {
        return a.start_ts < b.start_ts;
    });
    // Numbers are 1-based positions in start order (three dives get 1, 2 and 3), and
    // commit_bookmark's accounted list is compared against them.
    for (size_t i = 0; i < records.size(); ++i) records[i].number = i + 1;
    return records;
}

}  // namespace

std::optional<std::pair<uint8_t, uint8_t>> parse_garmin_id(std::string_view device_id) {
    if (!device_id.starts_with(kGarminPrefix)) return std::nullopt;
    const std::string_view rest = device_id.substr(kGarminPrefix.size());
    // The first colon splits bus from address, so "garmin:1:2:3" fails on the address "2:3".
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::optional<uint8_t> bus = parse_u8(rest.substr(0, colon));
    const std::optional<uint8_t> address = parse_u8(rest.substr(colon + 1));
    if (!bus || !address) return std::nullopt;
    return std::make_pair(*bus, *address);
}

void garmin_download(Host& host, uint64_t download_number, std::string_view device_id,
                     const AnswerPtr& answer) {
    const std::optional<std::pair<uint8_t, uint8_t>> watch = parse_garmin_id(device_id);
    // download_dives only checked the prefix, so this failure comes after begin_download has
    // already emptied the cache.
    if (!watch) return answer->fail("bad garmin device id");
    run_blocking<std::vector<DiveRecord>>(
        host, answer,
        [&host, watch] { return garmin_download_task(host, watch->first, watch->second); },
        [&host, answer, download_number](Result<std::vector<DiveRecord>> records) {
            if (!records) return answer->fail(records.message());
            // The logbook starts are fetched on the task runtime once the read has succeeded, and
            // are used only to mark the rows.
            const upload::DiveStarts existing =
                upload::logbook_starts(host.cloud(), host.credentials());
            Json rows = dive_rows_json(*records, existing);
            if (!finish_download(host, download_number, std::move(records).value(), std::nullopt)) {
                return answer->fail(kSupersededDownload);
            }
            answer->ok(std::move(rows));
        });
}

}  // namespace qvl::commands

// download_dives (the dive-computer road; "garmin:" ids go to garmin_road),
// cached_dives and commit_bookmark.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/args.h"
#include "commands/blocking.h"
#include "commands/bodies.h"
#include "commands/dive_cache.h"
#include "commands/engine_access.h"
#include "commands/garmin_road.h"
#include "commands/json_forms.h"
#include "fingerprints/fingerprints.h"
#include "log/log.h"
#include "upload/logbook.h"

namespace qvl::commands::bodies {
namespace {

// This note is emitted as download-note only when the engine reports that it stopped at a dive
// start already in the logbook.
constexpr const char* kDownloadNote =
    "Stopped at dives already in your logbook — anything older is already imported. Use "
    "“Re-read the whole watch” if older dives are missing.";
constexpr const char* kCommitLine =
    "nothing new to import — bookmark saved, the watch will skip these dives next time";

// For a full read ("all"), stop_at stays empty and stored_fingerprint stays unset.
struct DownloadRequest {
    std::string device_id;
    std::optional<engine::ModelChoice> model;
    std::optional<engine::Bytes> stored_fingerprint;
    engine::KnownStarts stop_at;
    bool all = false;
};

Result<engine::DownloadResult> download_task(Host& host, DownloadRequest request) {
    // Progress events are emitted from the blocking-pool thread while the engine downloads.
    const engine::ProgressSink emit_progress = [&host](const engine::ImportProgress& progress) {
        host.emit("import-progress", import_progress_json(progress));
    };
    // The engine calls this with the serial the device reports. When all is set, it deletes that
    // serial's bookmark and returns none so every dive is read; otherwise it returns the bookmark
    // stored under dcserial:{serial}.
    const engine::BookmarkLookup lookup_fingerprint =
        [all = request.all](uint32_t serial) -> std::optional<engine::Bytes> {
        const std::string key = serial_bookmark_key(serial);
        if (all) {
            fingerprints::clear(key);
            return std::nullopt;
        }
        return fingerprints::get(key);
    };
    // The engine slot is held for the whole download, so discover and the model lists wait until
    // it ends.
    return with_engine(*host.state().engine_slot, [&](engine::Engine& engine) {
        return engine.run_download(request.device_id, request.model, request.stored_fingerprint,
                                   std::move(request.stop_at), emit_progress, lookup_fingerprint);
    });
}

}  // namespace

void download_dives(Host& host, const nlohmann::json& args, const AnswerPtr& answer) {
    // Every key is read before any state changes, so a bad argument fails without clearing the
    // cache.
    const Args read("download_dives", args);
    Result<std::string> device_id = read.text("deviceId");
    if (!device_id) return answer->fail(device_id.message());
    Result<std::optional<std::string>> vendor = read.optional_text("vendor");
    if (!vendor) return answer->fail(vendor.message());
    Result<std::optional<std::string>> product = read.optional_text("product");
    if (!product) return answer->fail(product.message());
    Result<std::optional<bool>> all = read.optional_boolean("all");
    if (!all) return answer->fail(all.message());

    // The number is taken before the branch, so both roads empty the cache and bookmark and make
    // any older running download stale.
    const uint64_t download_number = begin_download(host);
    if (device_id->starts_with("garmin:")) {
        return garmin_download(host, download_number, *device_id, answer);
    }

    DownloadRequest request;
    request.device_id = *device_id;
    request.all = all->value_or(false);
    if (request.all) {
        // A full read drops the bookmark stored under the device id here, and lookup_fingerprint
        // also drops the one under the serial key.
        fingerprints::clear(request.device_id);
    } else {
        request.stored_fingerprint = fingerprints::get(request.device_id);
    }
    // The logbook starts are fetched on the task thread before the blocking work. They both mark
    // the rows and, unless all is set, let the engine stop at dives already known.
    upload::DiveStarts existing = upload::logbook_starts(host.cloud(), host.credentials());
    if (!request.all) request.stop_at.insert(existing.begin(), existing.end());
    // A model is forced only when both vendor and product are given; either one alone is ignored.
    if (*vendor && *product) request.model = engine::ModelChoice{**vendor, **product};

    run_blocking<engine::DownloadResult>(
        host, answer,
        [&host, request = std::move(request)]() mutable {
            return download_task(host, std::move(request));
        },
        [&host, answer, download_number, device_id = *device_id,
         existing = std::move(existing)](Result<engine::DownloadResult> outcome) mutable {
            if (!outcome) return answer->fail(outcome.message());
            engine::DownloadResult& result = *outcome;
            // Rows are built before the dives are moved into the cache.
            Json rows = dive_rows_json(result.dives, existing);
            std::optional<shell::PendingBookmark> bookmark;
            // The bookmark key prefers the reported serial (serial 42 gives dcserial:42) and
            // otherwise falls back to deviceId. Without a fingerprint there is no pending
            // bookmark.
            if (result.newest_fingerprint) {
                bookmark = shell::PendingBookmark{
                    result.serial ? serial_bookmark_key(*result.serial) : device_id,
                    std::move(*result.newest_fingerprint)};
            }
            if (!finish_download(host, download_number, std::move(result.dives),
                                 std::move(bookmark))) {
                return answer->fail(kSupersededDownload);
            }
            // The note is emitted only after the dives were kept, so a superseded download never
            // shows it.
            if (result.stopped_at_known) host.emit("download-note", kDownloadNote);
            answer->ok(std::move(rows));
        });
}

void cached_dives(Host& host, const nlohmann::json&, const AnswerPtr& answer) {
    // The copy is taken under the cache lock, so the blocking work never touches the shared cache.
    std::vector<DiveRecord> dives;
    {
        shell::AppState& state = host.state();
        std::lock_guard lock(state.dive_cache->mutex);
        dives = state.dive_cache->value;
    }
    run_blocking<Json>(
        host, answer,
        [&host, dives = std::move(dives)]() -> Result<Json> {
            // Rows are matched against the logbook as it is now, not as it was when the dives were
            // downloaded.
            return dive_rows_json(dives, upload::logbook_starts(host.cloud(), host.credentials()));
        },
        [answer](Result<Json> rows) {
            if (!rows) return answer->fail(rows.message());
            answer->ok(std::move(rows).value());
        });
}

void commit_bookmark(Host& host, const nlohmann::json& args, const AnswerPtr& answer) {
    Result<std::vector<uint64_t>> accounted =
        Args("commit_bookmark", args).unsigned_list("accounted");
    if (!accounted) return answer->fail(accounted.message());
    // Duplicate numbers in accounted collapse into one in the set.
    const std::set<uint64_t> covered(accounted->begin(), accounted->end());

    const std::optional<shell::PendingBookmark> bookmark =
        read_consistently(host, [&]() -> std::optional<shell::PendingBookmark> {
            const std::vector<uint64_t> numbers = cached_numbers(host.state());
            // An empty cache never commits, even when accounted is empty.
            if (numbers.empty()) return std::nullopt;
            const bool all_covered = std::ranges::all_of(
                numbers, [&](uint64_t number) { return covered.contains(number); });
            // Every cached number must appear in accounted: a cache of {1,2,3} with accounted
            // [1,3] gives no bookmark. Extra numbers in accounted are ignored.
            if (!all_covered) return std::nullopt;
            return pending_bookmark(host.state());
        });
    // false means nothing was saved, and the pending bookmark stays in place for a later call.
    if (!bookmark) return answer->ok(false);
    // The pending bookmark is not cleared after saving, so calling again saves the same
    // fingerprint again.
    fingerprints::set(bookmark->key, bookmark->fingerprint);
    log::write_line(kCommitLine);
    answer->ok(true);
}

}  // namespace qvl::commands::bodies

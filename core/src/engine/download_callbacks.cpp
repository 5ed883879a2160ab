/*
 * Collects what libdivecomputer hands over during one read: each dive's raw bytes and fingerprint,
 * and progress and device-information events. cb_dive and cb_event share one DownloadContext. The
 * device-information event looks up the stored bookmark by serial and gives it to the device.
 * Progress events update last_progress, which every downloading record repeats along with the dive
 * count. When logbook start times are given, the read ends early once kKnownRunToStop dives in a
 * row match them. Both public callbacks catch every exception, so none unwinds into the C library.
 */
#include <libdivecomputer/parser.h>

#include <stdexcept>
#include <string>

#include "engine/download.h"
#include "engine/parse.h"
#include "engine/status.h"
#include "log/log.h"

namespace qvl::engine {

void send_progress(const ProgressSink& progress, ImportProgress record) {
    // An empty std::function would throw bad_function_call when called, so an unset sink is
    // skipped before the try.
    if (!progress) return;
    try {
        progress(record);
    } catch (...) {
        // A progress event that cannot be delivered is ignored.
    }
}

namespace download {
namespace {

// Both callbacks send the same record: the device's last (current, maximum) pair together with the
// number of dives gathered so far.
void send_downloading(const DownloadContext& ctx) {
    send_progress(ctx.progress, {"downloading", ctx.last_progress.first, ctx.last_progress.second,
                                 static_cast<uint32_t>(ctx.raw_dives.size())});
}

// The dive's UTC start from its date alone, or none when it cannot be had.
std::optional<int64_t> read_start(const DownloadContext& ctx, const unsigned char* data,
                                  unsigned int size) {
    // A parser is built only to read the date, with no sample walk. It is destroyed before its
    // status is checked, so no return path leaves it open.
    dc_parser_t* parser = nullptr;
    if (dc_parser_new(&parser, ctx.device, data, size) != DC_STATUS_SUCCESS) return std::nullopt;
    dc_datetime_t datetime{};
    const dc_status_t status = dc_parser_get_datetime(parser, &datetime);
    dc_parser_destroy(parser);
    if (status != DC_STATUS_SUCCESS) return std::nullopt;
    // Uses dive_start, the conversion parse_dive also uses, so the start compared here is computed
    // the same way as a parsed dive's start_ts.
    return dive_start(datetime, ctx.host_zone).start_ts;
}

int on_dive(DownloadContext& ctx, const unsigned char* data, unsigned int size,
            const unsigned char* fingerprint, unsigned int fsize) {
    // The dive is stored before the known-dive check, so the dive that completes the stopping run
    // is still kept. Exactly one fingerprint entry is pushed per dive, or none when it is absent,
    // which keeps the two vectors index-aligned.
    ctx.total_bytes += size;
    ctx.raw_dives.emplace_back(data, data + size);
    ctx.fingerprints.push_back(fingerprint != nullptr && fsize != 0
                                   ? std::optional<Bytes>(Bytes(fingerprint, fingerprint + fsize))
                                   : std::nullopt);
    send_downloading(ctx);

    // With no known starts, no parser is built and every dive is kept; returning 1 tells
    // libdivecomputer to continue.
    if (ctx.known_starts.empty()) return 1;
    const std::optional<int64_t> start = read_start(ctx, data, size);
    // A dive whose date cannot be read counts as new and resets the run, so only consecutive
    // matches count. For example, known, known, new, known, known, known stops at the sixth dive
    // with known_run 3.
    if (!start || !ctx.known_starts.contains(*start)) {
        ctx.known_run = 0;
        return 1;
    }
    ++ctx.known_run;
    if (ctx.known_run < kKnownRunToStop) return 1;
    // Returning 0 ends the enumeration; stopped_at_known marks the stop as chosen rather than
    // failed.
    ctx.stopped_at_known = true;
    log::write_line("stopping the read at dive " + std::to_string(ctx.raw_dives.size()) +
                    " — the last " + std::to_string(ctx.known_run) +
                    " dives are already in the logbook, and everything left on the watch is "
                    "older still");
    return 0;
}

void on_devinfo(DownloadContext& ctx, dc_device_t* device, const dc_event_devinfo_t& info) {
    // The serial is recorded even when no bookmark is found.
    ctx.serial = info.serial;
    const std::string serial = std::to_string(info.serial);
    // An unset lookup is treated like a serial without a bookmark, so the full read goes on.
    const std::optional<Bytes> bookmark = ctx.lookup ? ctx.lookup(info.serial) : std::nullopt;
    if (!bookmark) {
        log::write_line("watch serial " + serial + " has no bookmark — reading everything");
        return;
    }
    // A refused bookmark is only logged; the read then goes on without it.
    const dc_status_t status = dc_device_set_fingerprint(
        device, bookmark->data(), static_cast<unsigned int>(bookmark->size()));
    if (status == DC_STATUS_SUCCESS) {
        log::write_line("watch serial " + serial +
                        " known — resuming after its last imported dive");
    } else {
        log::write_line("watch serial " + serial + " known but it refused the " +
                        std::to_string(bookmark->size()) + "-byte bookmark (" +
                        std::string(status_name(status)) + ") — reading everything");
    }
}

}  // namespace

int cb_dive(const unsigned char* data, unsigned int size, const unsigned char* fingerprint,
            unsigned int fsize, void* userdata) {
    try {
        // A null buffer with a non-zero size would make on_dive copy from null, so it is turned
        // into an exception and handled like any other failure.
        if (data == nullptr && size != 0) throw std::invalid_argument("dive without bytes");
        return on_dive(*static_cast<DownloadContext*>(userdata), data, size, fingerprint, fsize);
    } catch (...) {
        log::write_line("PANIC inside the per-dive callback — download stopped");
        // Any exception, including an allocation failure while copying, ends the read by returning
        // 0 instead of crossing into C.
        return 0;
    }
}

void cb_event(dc_device_t* device, dc_event_type_t event, const void* data, void* userdata) {
    // Without event data or a context there is nothing to record, so the event is dropped.
    if (data == nullptr || userdata == nullptr) return;
    auto& ctx = *static_cast<DownloadContext*>(userdata);
    try {
        if (event == DC_EVENT_PROGRESS) {
            const auto& progress = *static_cast<const dc_event_progress_t*>(data);
            // Only the latest pair is kept; each later dive callback sends it again with the
            // updated dive count.
            ctx.last_progress = {progress.current, progress.maximum};
            send_downloading(ctx);
        } else if (event == DC_EVENT_DEVINFO) {
            on_devinfo(ctx, device, *static_cast<const dc_event_devinfo_t*>(data));
        }
    } catch (...) {
        // Nothing may unwind into libdivecomputer; the read goes on without this event.
    }
}

}  // namespace download
}  // namespace qvl::engine

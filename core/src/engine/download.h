// Reading the new dives of one dive computer through libdivecomputer: the
// records of Engine::run_download and the two callbacks libdivecomputer calls.
#pragma once

#include <libdivecomputer/device.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/dive_record.h"
#include "engine/host_zone.h"

namespace qvl::engine {

using Bytes = std::vector<uint8_t>;

// The payload of "import-progress".
struct ImportProgress {
    std::string phase;  // "connecting", "downloading", "parsing"
    uint32_t current = 0;
    uint32_t maximum = 0;
    uint32_t dives = 0;

    bool operator==(const ImportProgress&) const = default;
};

using ProgressSink = std::function<void(const ImportProgress&)>;
// The stored bookmark for a device serial number, or none.
using BookmarkLookup = std::function<std::optional<Bytes>(uint32_t serial)>;
// Start times (seconds since 1970) of the dives already in the logbook.
using KnownStarts = std::set<int64_t>;

// The model the user picked for a serial cable.
struct ModelChoice {
    std::string vendor;
    std::string product;
};

struct DownloadResult {
    std::vector<DiveRecord> dives;  // those that parsed, newest first, numbered
    // The first fingerprint delivered after the last dive that failed to
    // parse: the next read delivers every dive this one did not show.
    std::optional<Bytes> newest_fingerprint;
    std::optional<uint32_t> serial;  // from the device-information event
    bool stopped_at_known = false;   // stopped at dives already in the logbook
};

// The user data of both callbacks; lives on the downloading thread for one read.
struct DownloadContext {
    std::vector<Bytes> raw_dives{};
    std::vector<std::optional<Bytes>> fingerprints{};  // one per raw dive
    std::optional<uint32_t> serial{};
    const ProgressSink& progress;
    const BookmarkLookup& lookup;
    KnownStarts known_starts{};
    uint64_t total_bytes = 0;
    std::pair<uint32_t, uint32_t> last_progress{0, 0};  // (current, maximum)
    dc_device_t* device = nullptr;
    HostZone host_zone{};  // read once, before the read
    uint32_t known_run = 0;
    bool stopped_at_known = false;
};

// Sends one progress record; a sink that fails is ignored.
void send_progress(const ProgressSink& progress, ImportProgress record);

namespace download {

// Consecutive dives already in the logbook after which the read stops.
inline constexpr uint32_t kKnownRunToStop = 3;

// libdivecomputer's dive callback; `userdata` is a DownloadContext. Non-zero goes on.
int cb_dive(const unsigned char* data, unsigned int size, const unsigned char* fingerprint,
            unsigned int fsize, void* userdata);

// libdivecomputer's event callback; `userdata` is a DownloadContext.
void cb_event(dc_device_t* device, dc_event_type_t event, const void* data, void* userdata);

}  // namespace download
}  // namespace qvl::engine

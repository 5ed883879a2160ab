// What the real-library download suites share: an Engine, a recorded
// progress sink, the log reset between tests, and the expected start of a
// dive whose device keeps local time without a zone.
#pragma once

#include <gtest/gtest.h>

#include <libdivecomputer/datetime.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_fixture.h"
#include "engine/host_zone.h"

namespace qvl::realdc {

// The host zone's offset in force at this local wall-clock time.
inline int32_t local_offset(int year, int month, int day, int hour, int minute, int second = 0) {
    dc_datetime_t dt{year, month, day, hour, minute, second, 0};
    return engine::HostZone().offset_at_local(dc_datetime_mktime(&dt));
}

// The start, seconds since 1970 UTC, that the engine gives a dive recorded at
// this local wall-clock time by a device that stores no time zone.
inline int64_t local_start(int year, int month, int day, int hour, int minute, int second = 0) {
    dc_datetime_t dt{year, month, day, hour, minute, second, 0};
    return dc_datetime_mktime(&dt) - local_offset(year, month, day, hour, minute, second);
}

// The start of each dive of a double's logbook (any dive type with the
// fields year, month, day, hour and minute), as the logbook would know them.
template <class Dive>
engine::KnownStarts known_starts_of(const std::vector<Dive>& dives) {
    engine::KnownStarts known;
    for (const Dive& d : dives) known.insert(local_start(d.year, d.month, d.day, d.hour, d.minute));
    return known;
}

// The two ways a bookmark reaches a download: stored under the device id, or
// found by the serial number the device reports.
struct BookmarkRoad {
    const char* name;
    std::optional<engine::Bytes> stored;
    engine::BookmarkLookup lookup;
};

inline std::vector<BookmarkRoad> bookmark_roads(const engine::Bytes& bookmark, uint32_t serial) {
    return {
        {"stored under the device id", bookmark, nullptr},
        {"found by serial number", std::nullopt,
         [bookmark, serial](uint32_t reported) -> std::optional<engine::Bytes> {
             if (reported == serial) return bookmark;
             return std::nullopt;
         }},
    };
}

class DownloadFixture : public test::EngineTest {
protected:
    Result<engine::DownloadResult> download(const std::string& path,
                                            const engine::ModelChoice& model,
                                            std::optional<engine::Bytes> stored = std::nullopt,
                                            engine::KnownStarts known = {},
                                            engine::BookmarkLookup lookup = nullptr) {
        events.clear();
        return engine().run_download("serial:" + path, model, stored, std::move(known), sink,
                                     lookup);
    }

    // The "downloading" events, in order.
    std::vector<engine::ImportProgress> downloading() const {
        std::vector<engine::ImportProgress> out;
        for (const engine::ImportProgress& p : events) {
            if (p.phase == "downloading") out.push_back(p);
        }
        return out;
    }

    // Neither the byte count nor the number of delivered dives ever goes back.
    void expect_rising(const std::vector<engine::ImportProgress>& reading) const {
        for (size_t i = 1; i < reading.size(); ++i) {
            EXPECT_GE(reading[i].current, reading[i - 1].current) << "event " << i;
            EXPECT_GE(reading[i].dives, reading[i - 1].dives) << "event " << i;
        }
    }
};

}  // namespace qvl::realdc

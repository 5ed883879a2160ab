// The host's time zone, read afresh each time one is made: a zone changed
// while the program runs (TZ, or /etc/localtime pointed elsewhere or
// rewritten) is seen by the next HostZone. Offsets are seconds, positive east
// of UTC.
#pragma once

#include <cstdint>
#include <memory>

using GTimeZone = struct _GTimeZone;

namespace qvl::engine {

class HostZone {
public:
    // The zone in force now.
    HostZone();

    // The offset in force at an instant (seconds since 1970 UTC).
    int32_t offset_at_utc(int64_t utc) const;
    // The offset in force at a local wall-clock time, given as seconds since
    // 1970 as if it were UTC. A time skipped by a clock change counts as the
    // offset after it; a repeated time as the first of its two offsets.
    int32_t offset_at_local(int64_t local) const;

private:
    struct Unref {
        void operator()(GTimeZone* zone) const;
    };
    std::unique_ptr<GTimeZone, Unref> zone_;
};

}  // namespace qvl::engine

#include "engine/host_zone.h"

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qvl::engine {
namespace {

// The zone as the C library would pick it now: TZ (a rule or a zone name),
// else the file /etc/localtime points to. Neither glibc's localtime_r nor
// GLib's default zone looks again once the process has read it.
std::string zone_identifier() {
    if (const char* tz = std::getenv("TZ")) return *tz == '\0' ? "UTC" : tz;
    std::error_code error;
    const std::filesystem::path file = std::filesystem::canonical("/etc/localtime", error);
    return error ? "UTC" : file.string();
}

}  // namespace

void HostZone::Unref::operator()(GTimeZone* zone) const {
    g_time_zone_unref(zone);
}

// GLib keeps a zone only while it is referenced, so each HostZone reads the
// zone's file afresh.
HostZone::HostZone() : zone_(g_time_zone_new_identifier(zone_identifier().c_str())) {
    if (!zone_) zone_.reset(g_time_zone_new_utc());
}

int32_t HostZone::offset_at_utc(int64_t utc) const {
    const gint interval = g_time_zone_find_interval(zone_.get(), G_TIME_TYPE_UNIVERSAL, utc);
    return interval < 0 ? 0 : g_time_zone_get_offset(zone_.get(), interval);
}

int32_t HostZone::offset_at_local(int64_t local) const {
    gint64 adjusted = local;
    const gint interval = g_time_zone_adjust_time(zone_.get(), G_TIME_TYPE_DAYLIGHT, &adjusted);
    return interval < 0 ? 0 : g_time_zone_get_offset(zone_.get(), interval);
}

}  // namespace qvl::engine

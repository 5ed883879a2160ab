/*
 * Converts a broken-down dive time to seconds since the Unix epoch by reading the fields as UTC
 * with timegm, then subtracting the time zone offset (seconds east) when one is set.
 */
#include <libdivecomputer/datetime.h>

#include <ctime>

extern "C" dc_ticks_t dc_datetime_mktime(const dc_datetime_t* dt) {
    if (dt == nullptr) return -1;
    std::tm tm{};
    tm.tm_year = dt->year - 1900;
    tm.tm_mon = dt->month - 1;
    tm.tm_mday = dt->day;
    tm.tm_hour = dt->hour;
    tm.tm_min = dt->minute;
    tm.tm_sec = dt->second;
    tm.tm_isdst = 0;
    dc_ticks_t ticks = timegm(&tm);
    if (dt->timezone != DC_TIMEZONE_NONE) ticks -= dt->timezone;
    return ticks;
}

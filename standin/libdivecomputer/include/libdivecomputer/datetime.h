/* Calendar dates of dives. */
#ifndef DC_DATETIME_H
#define DC_DATETIME_H

#include <limits.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DC_TIMEZONE_NONE INT_MIN

typedef long long int dc_ticks_t;

typedef struct dc_datetime_t {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
    int timezone; /* seconds east of UTC, or DC_TIMEZONE_NONE */
} dc_datetime_t;

/* The fields read as a UTC date and time (normalised like timegm), minus the
 * time zone when one is set: the UTC instant. -1 for a null pointer. */
dc_ticks_t dc_datetime_mktime(const dc_datetime_t* dt);

#ifdef __cplusplus
}
#endif
#endif /* DC_DATETIME_H */

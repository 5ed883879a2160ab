/* Parsing of the dive bytes a device delivers. */
#ifndef DC_PARSER_H
#define DC_PARSER_H

#include <stddef.h>

#include "common.h"
#include "datetime.h"
#include "device.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Turns the raw bytes of one dive into values. dc_parser_new is given the device and the bytes,
   typically those the dive callback delivered. The caller then reads the start time, summary
   fields, and the samples one by one through a callback, and ends with dc_parser_destroy. */
typedef struct dc_parser_t dc_parser_t;

typedef enum dc_sample_type_t {
    DC_SAMPLE_TIME = 0,
    DC_SAMPLE_DEPTH = 1,
    DC_SAMPLE_PRESSURE = 2,
    DC_SAMPLE_TEMPERATURE = 3,
    DC_SAMPLE_EVENT = 4,
    DC_SAMPLE_RBT = 5,
    DC_SAMPLE_HEARTBEAT = 6,
    DC_SAMPLE_BEARING = 7,
    DC_SAMPLE_VENDOR = 8,
    DC_SAMPLE_SETPOINT = 9,
    DC_SAMPLE_PPO2 = 10,
    DC_SAMPLE_CNS = 11,
    DC_SAMPLE_DECO = 12,
    DC_SAMPLE_GASMIX = 13
} dc_sample_type_t;

/* The value pointer given to dc_parser_get_field must point to the type noted beside each field. */
typedef enum dc_field_type_t {
    DC_FIELD_DIVETIME = 0, /* unsigned int, seconds */
    DC_FIELD_MAXDEPTH = 1, /* double, metres */
    DC_FIELD_AVGDEPTH = 2
} dc_field_type_t;

/* Only the member that matches the sample's type holds a value, for example depth for
   DC_SAMPLE_DEPTH. */
typedef union dc_sample_value_t {
    /* Sample times are milliseconds while DC_FIELD_DIVETIME is seconds: 90,000 ms is 90 s. */
    unsigned int time; /* milliseconds */
    double depth;      /* metres */
    struct {
        unsigned int tank;
        double value; /* bar */
    } pressure;
    double temperature; /* degrees Celsius */
    unsigned int rbt;
    unsigned int heartbeat;
    unsigned int bearing;
} dc_sample_value_t;

/* Called once for each value in sample order. The value pointer is only readable during the call. */
typedef void (*dc_sample_callback_t)(dc_sample_type_t type, const dc_sample_value_t* value,
                                     void* userdata);

dc_status_t dc_parser_new(dc_parser_t** parser, dc_device_t* device, const unsigned char data[],
                          size_t size);
dc_status_t dc_parser_get_datetime(dc_parser_t* parser, dc_datetime_t* datetime);
dc_status_t dc_parser_get_field(dc_parser_t* parser, dc_field_type_t type, unsigned int flags,
                                void* value);
dc_status_t dc_parser_samples_foreach(dc_parser_t* parser, dc_sample_callback_t callback,
                                      void* userdata);
dc_status_t dc_parser_destroy(dc_parser_t* parser);

#ifdef __cplusplus
}
#endif
#endif /* DC_PARSER_H */

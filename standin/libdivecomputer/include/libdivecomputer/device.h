/* Dive computers: open over a stream, read the dives. */
#ifndef DC_DEVICE_H
#define DC_DEVICE_H

#include "common.h"
#include "context.h"
#include "descriptor.h"
#include "iostream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the dive-computer device. Open a device on an existing stream with a model descriptor,
   optionally set the events to receive and a fingerprint, then walk the stored dives with
   dc_device_foreach and finish with dc_device_close. Each dive arrives as raw bytes with its
   fingerprint, which parser.h turns into values. */
typedef struct dc_device_t dc_device_t;

/* The event types are single bits, so the events argument of dc_device_set_events is an OR of
   them. */
typedef enum dc_event_type_t {
    DC_EVENT_WAITING = (1 << 0),
    DC_EVENT_PROGRESS = (1 << 1),
    DC_EVENT_DEVINFO = (1 << 2),
    DC_EVENT_CLOCK = (1 << 3),
    DC_EVENT_VENDOR = (1 << 4)
} dc_event_type_t;

/* Progress is current out of maximum, so the completed fraction is current / maximum. */
typedef struct dc_event_progress_t {
    unsigned int current;
    unsigned int maximum;
} dc_event_progress_t;

typedef struct dc_event_devinfo_t {
    unsigned int model;
    unsigned int firmware;
    unsigned int serial;
} dc_event_devinfo_t;

/* The meaning of data depends on the event type, such as a dc_event_progress_t for PROGRESS or a
   dc_event_devinfo_t for DEVINFO. */
typedef void (*dc_event_callback_t)(dc_device_t* device, dc_event_type_t event, const void* data,
                                    void* userdata);

/* Answer 0 to stop the iteration. */
typedef int (*dc_dive_callback_t)(const unsigned char* data, unsigned int size,
                                  const unsigned char* fingerprint, unsigned int fsize,
                                  void* userdata);

dc_status_t dc_device_open(dc_device_t** out, dc_context_t* context, dc_descriptor_t* descriptor,
                           dc_iostream_t* iostream);
dc_status_t dc_device_set_events(dc_device_t* device, unsigned int events,
                                 dc_event_callback_t callback, void* userdata);
/* The fingerprint bytes are the kind the dive callback receives, given here with their length. */
dc_status_t dc_device_set_fingerprint(dc_device_t* device, const unsigned char data[],
                                      unsigned int size);
dc_status_t dc_device_foreach(dc_device_t* device, dc_dive_callback_t callback, void* userdata);
dc_status_t dc_device_close(dc_device_t* device);

#ifdef __cplusplus
}
#endif
#endif /* DC_DEVICE_H */

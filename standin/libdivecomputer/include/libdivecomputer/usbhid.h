/* USB HID devices. */
#ifndef DC_USBHID_H
#define DC_USBHID_H

#include "common.h"
#include "context.h"
#include "descriptor.h"
#include "iostream.h"
#include "iterator.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dc_usbhid_desc_t {
    unsigned short vid;
    unsigned short pid;
} dc_usbhid_desc_t;

typedef struct dc_usbhid_device_t dc_usbhid_device_t;

unsigned int dc_usbhid_device_get_vid(dc_usbhid_device_t* device);
unsigned int dc_usbhid_device_get_pid(dc_usbhid_device_t* device);
void dc_usbhid_device_free(dc_usbhid_device_t* device);

/* A null descriptor lists every HID device; items are dc_usbhid_device_t pointers,
 * each freed by the caller. */
dc_status_t dc_usbhid_iterator_new(dc_iterator_t** iterator, dc_context_t* context,
                                   dc_descriptor_t* descriptor);
dc_status_t dc_usbhid_open(dc_iostream_t** iostream, dc_context_t* context,
                           dc_usbhid_device_t* device);

#ifdef __cplusplus
}
#endif
#endif /* DC_USBHID_H */

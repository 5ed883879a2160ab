/* Descriptors of the supported dive computer models. */
#ifndef DC_DESCRIPTOR_H
#define DC_DESCRIPTOR_H

#include "common.h"
#include "context.h"
#include "iterator.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dc_descriptor_t dc_descriptor_t;

/* Items are dc_descriptor_t pointers, each freed by the caller. */
dc_status_t dc_descriptor_iterator_new(dc_iterator_t** iterator, dc_context_t* context);
void dc_descriptor_free(dc_descriptor_t* descriptor);
const char* dc_descriptor_get_vendor(const dc_descriptor_t* descriptor);
const char* dc_descriptor_get_product(const dc_descriptor_t* descriptor);
dc_family_t dc_descriptor_get_type(const dc_descriptor_t* descriptor);
unsigned int dc_descriptor_get_model(const dc_descriptor_t* descriptor);
unsigned int dc_descriptor_get_transports(const dc_descriptor_t* descriptor);

/* Non-zero when the descriptor accepts the device. userdata is a
 * const dc_usbhid_desc_t * for USBHID, the advertised name (const char *) for
 * BLE and the port name for SERIAL. */
int dc_descriptor_filter(const dc_descriptor_t* descriptor, dc_transport_t transport,
                         const void* userdata);

#ifdef __cplusplus
}
#endif
#endif /* DC_DESCRIPTOR_H */

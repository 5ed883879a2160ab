/* Serial ports (any tty, including pseudo-terminals). */
#ifndef DC_SERIAL_H
#define DC_SERIAL_H

#include "common.h"
#include "context.h"
#include "iostream.h"

#ifdef __cplusplus
extern "C" {
#endif

dc_status_t dc_serial_open(dc_iostream_t** iostream, dc_context_t* context, const char* name);

#ifdef __cplusplus
}
#endif
#endif /* DC_SERIAL_H */

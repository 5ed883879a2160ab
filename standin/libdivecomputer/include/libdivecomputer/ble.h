/* Bluetooth LE control requests. */
#ifndef DC_BLE_H
#define DC_BLE_H

#include "ioctl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the peripheral's advertised name into the caller's buffer. */
#define DC_IOCTL_BLE_GET_NAME DC_IOCTL_IOR('b', 0u, DC_IOCTL_SIZE_VARIABLE)

#ifdef __cplusplus
}
#endif
#endif /* DC_BLE_H */

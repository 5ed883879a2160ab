/* Byte streams to a device: serial port, USB HID or caller-provided callbacks. */
#ifndef DC_IOSTREAM_H
#define DC_IOSTREAM_H

#include <stddef.h>

#include "common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the byte stream to a device and its operations. Every call takes the stream and returns
   a dc_status_t. The stream carries raw bytes through read and write, sets serial line parameters
   through configure, and controls the break, DTR and RTS lines. poll waits for input, and flush
   and purge deal with buffered data. close ends the stream. */
typedef struct dc_iostream_t dc_iostream_t;

/* These values are passed to configure together with the baud rate, data bits, stop bits and flow
   control. */
typedef enum dc_parity_t {
    DC_PARITY_NONE = 0,
    DC_PARITY_ODD = 1,
    DC_PARITY_EVEN = 2,
    DC_PARITY_MARK = 3,
    DC_PARITY_SPACE = 4
} dc_parity_t;

typedef enum dc_stopbits_t {
    DC_STOPBITS_ONE = 0,
    /* Value 1 selects 1.5 stop bits. The enum values are codes, not bit counts. */
    DC_STOPBITS_ONEPOINTFIVE = 1,
    DC_STOPBITS_TWO = 2
} dc_stopbits_t;

typedef enum dc_flowcontrol_t {
    DC_FLOWCONTROL_NONE = 0,
    DC_FLOWCONTROL_HARDWARE = 1,
    DC_FLOWCONTROL_SOFTWARE = 2
} dc_flowcontrol_t;

typedef enum dc_direction_t {
    DC_DIRECTION_INPUT = 1,
    DC_DIRECTION_OUTPUT = 2,
    DC_DIRECTION_ALL = 3
} dc_direction_t;

dc_status_t dc_iostream_set_timeout(dc_iostream_t* iostream, int timeout);
dc_status_t dc_iostream_set_break(dc_iostream_t* iostream, unsigned int value);
dc_status_t dc_iostream_set_dtr(dc_iostream_t* iostream, unsigned int value);
dc_status_t dc_iostream_set_rts(dc_iostream_t* iostream, unsigned int value);
/* Writes the state of the modem lines into value. */
dc_status_t dc_iostream_get_lines(dc_iostream_t* iostream, unsigned int* value);
/* Writes into value how many bytes can be read now without waiting. */
dc_status_t dc_iostream_get_available(dc_iostream_t* iostream, size_t* value);
dc_status_t dc_iostream_configure(dc_iostream_t* iostream, unsigned int baudrate,
                                  unsigned int databits, dc_parity_t parity, dc_stopbits_t stopbits,
                                  dc_flowcontrol_t flowcontrol);
dc_status_t dc_iostream_poll(dc_iostream_t* iostream, int timeout);
/* actual receives the number of bytes transferred, which can be less than size. Compare it with
   size to detect a short read. */
dc_status_t dc_iostream_read(dc_iostream_t* iostream, void* data, size_t size, size_t* actual);
dc_status_t dc_iostream_write(dc_iostream_t* iostream, const void* data, size_t size,
                              size_t* actual);
/* request is encoded with the DC_IOCTL_* macros. With the variable-size encoding, size is the
   buffer's actual length. */
dc_status_t dc_iostream_ioctl(dc_iostream_t* iostream, unsigned int request, void* data,
                              size_t size);
dc_status_t dc_iostream_flush(dc_iostream_t* iostream);
/* DC_DIRECTION_ALL (3) is INPUT (1) OR OUTPUT (2), which discards pending bytes both ways. */
dc_status_t dc_iostream_purge(dc_iostream_t* iostream, dc_direction_t direction);
dc_status_t dc_iostream_sleep(dc_iostream_t* iostream, unsigned int milliseconds);
dc_status_t dc_iostream_close(dc_iostream_t* iostream);

#ifdef __cplusplus
}
#endif
#endif /* DC_IOSTREAM_H */

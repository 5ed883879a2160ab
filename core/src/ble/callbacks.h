// The custom I/O callback table handed to libdivecomputer for a Bluetooth LE
// link. Every slot receives the BleLink as its user data and runs on the
// thread that called into libdivecomputer (never one of the runtime's workers).
#pragma once

#include <libdivecomputer/custom.h>

#include <cstddef>

namespace qvl::ble {

dc_status_t cb_set_timeout(void* userdata, int timeout);
dc_status_t cb_set_line(void* userdata, unsigned int value);
dc_status_t cb_get_lines(void* userdata, unsigned int* value);
dc_status_t cb_get_available(void* userdata, size_t* value);
dc_status_t cb_configure(void* userdata, unsigned int baudrate, unsigned int databits,
                         dc_parity_t parity, dc_stopbits_t stopbits, dc_flowcontrol_t flowcontrol);
dc_status_t cb_poll(void* userdata, int timeout);
dc_status_t cb_read(void* userdata, void* data, size_t size, size_t* actual);
dc_status_t cb_write(void* userdata, const void* data, size_t size, size_t* actual);
dc_status_t cb_ioctl(void* userdata, unsigned int request, void* data, size_t size);
dc_status_t cb_flush(void* userdata);
dc_status_t cb_purge(void* userdata, dc_direction_t direction);
dc_status_t cb_sleep(void* userdata, unsigned int milliseconds);
dc_status_t cb_close(void* userdata);

extern const dc_custom_cbs_t CALLBACKS;

}  // namespace qvl::ble

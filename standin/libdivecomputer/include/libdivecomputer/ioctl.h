/* Encoding of I/O stream control requests. */
#ifndef DC_IOCTL_H
#define DC_IOCTL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Packs an I/O control request into one unsigned int: direction in bits 30–31, payload size in
   bits 16–29, a type letter in bits 8–15 and a number in bits 0–7. The extractors below undo the
   packing. */
#define DC_IOCTL_DIR_NONE 0u
#define DC_IOCTL_DIR_READ 1u
#define DC_IOCTL_DIR_WRITE 2u

/* Size 0 marks a request whose buffer length is given with each call rather than inside the code. */
#define DC_IOCTL_SIZE_VARIABLE 0u

/* size must fit in 14 bits, and type and nr in 8 bits each, or they spill into the neighbouring
   fields. */
#define DC_IOCTL_BASE(dir, type, nr, size) \
    (((dir) << 30) | ((size) << 16) | ((type) << 8) | ((nr) << 0))

#define DC_IOCTL_IO(type, nr) DC_IOCTL_BASE(DC_IOCTL_DIR_NONE, (type), (nr), 0u)
#define DC_IOCTL_IOR(type, nr, size) DC_IOCTL_BASE(DC_IOCTL_DIR_READ, (type), (nr), (size))
#define DC_IOCTL_IOW(type, nr, size) DC_IOCTL_BASE(DC_IOCTL_DIR_WRITE, (type), (nr), (size))
/* Read plus write gives direction 3. */
#define DC_IOCTL_IORW(type, nr, size) \
    DC_IOCTL_BASE(DC_IOCTL_DIR_READ | DC_IOCTL_DIR_WRITE, (type), (nr), (size))

/* Example: DC_IOCTL_IOR('b', 0u, 0u) is (1 << 30) | (0x62 << 8) = 0x40006200, which gives DIR 1,
   SIZE 0, TYPE 0x62 and NR 0. */
#define DC_IOCTL_DIR(request) (((request) >> 30) & 0x0003u)
#define DC_IOCTL_SIZE(request) (((request) >> 16) & 0x3FFFu)
#define DC_IOCTL_TYPE(request) (((request) >> 8) & 0x00FFu)
#define DC_IOCTL_NR(request) (((request) >> 0) & 0x00FFu)

#ifdef __cplusplus
}
#endif
#endif /* DC_IOCTL_H */

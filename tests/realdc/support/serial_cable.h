// A serial cable for dive-computer doubles: a pseudo-terminal whose far end
// runs a protocol object, so that libdivecomputer's own serial code
// (dc_serial_open and the drivers above it) talks to the double.
//
// A pseudo-terminal has no modem lines: the kernel refuses TIOCMBIS,
// TIOCMBIC, TIOCMSET and TIOCMGET on it. This target links an `ioctl` of its
// own into the test program that answers those four requests for the
// terminals of live cables, remembering the lines the host set, and passes
// every other call on. Drivers that switch DTR or RTS then open, and a double
// can wait on the lines as a real interface would.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <thread>

namespace qvl::realdc {

class SerialCable;

// The device's side of a protocol.
class CableProtocol {
public:
    virtual ~CableProtocol() = default;
    // The bytes the host wrote, in the order written, on the cable's thread.
    // Replies go out through cable.send(); the call may block on the lines.
    virtual void received(std::span<const std::uint8_t> bytes, SerialCable& cable) = 0;
};

// Serves a protocol on a new pseudo-terminal until destroyed. The protocol
// must outlive the cable.
class SerialCable {
public:
    explicit SerialCable(CableProtocol& protocol);
    ~SerialCable();
    SerialCable(const SerialCable&) = delete;
    SerialCable& operator=(const SerialCable&) = delete;

    // The terminal to pass to dc_serial_open; empty if it could not be made.
    const std::string& path() const { return path_; }

    // Writes device bytes towards the host; false once the cable closes.
    bool send(std::span<const std::uint8_t> bytes);

    // The modem lines the host set (TIOCM_DTR, TIOCM_RTS bits).
    int host_lines() const;
    // Waits until (host_lines() & mask) == want; false on time-out or close.
    bool wait_lines(int mask, int want, std::chrono::milliseconds timeout) const;

    // The terminal settings as the host left them.
    termios settings() const;

    // Descriptors of this process open on the terminal, the cable's own
    // excluded: 0 once the host has released the port.
    int host_descriptors() const;

private:
    void serve();

    CableProtocol& protocol_;
    std::string path_;
    int master_ = -1;
    int slave_ = -1;
    int wake_ = -1;
    unsigned long terminal_ = 0;  // the terminal's device number
    std::thread thread_;
};

}  // namespace qvl::realdc

// What to do when the system refuses this account a device: the sentence that
// follows the error of an open that failed for want of permission.
#pragma once

#include <string_view>

namespace qvl {

// Serial ports (ttyUSB, ttyACM, ttyS) belong to the "dialout" group.
inline constexpr std::string_view kSerialAccessAdvice =
    "Your account may not use serial ports: add it to the dialout group (sudo usermod -aG "
    "dialout $USER), then log out and back in.";

// USB HID dive computers and Garmin watches are opened through the udev rules
// installed with the program (70-quorvale-connector.rules).
inline constexpr std::string_view kUsbAccessAdvice =
    "Your account may not open this USB device: install the connector's udev rules "
    "(70-quorvale-connector.rules, see \"Device access\" in the README), then unplug and replug "
    "it.";

}  // namespace qvl

/*
 * Turns a negative USB status code into English text; any code outside the table, including 0,
 * gives "Other error".
 */
#include "garmin/usb_transport.h"

namespace qvl::garmin {

// GarminWatch::open spots a denied open by comparing a message with this function's text for
// kUsbErrorAccess, so that text must stay unlike every other case.
std::string usb_error_text(int code) {
    switch (code) {
        case -1:
            return "Input/Output Error";
        case -2:
            return "Invalid parameter";
        case -3:
            return "Access denied (insufficient permissions)";
        case -4:
            return "No such device (it may have been disconnected)";
        case -5:
            return "Entity not found";
        case -6:
            return "Resource busy";
        case -7:
            return "Operation timed out";
        case -8:
            return "Overflow";
        case -9:
            return "Pipe error";
        case -10:
            return "System call interrupted (perhaps due to signal)";
        case -11:
            return "Insufficient memory";
        case -12:
            return "Operation not supported or unimplemented on this platform";
        default:
            return "Other error";
    }
}

}  // namespace qvl::garmin

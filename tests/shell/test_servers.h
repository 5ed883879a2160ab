// The private X server and D-Bus session bus of a test program: each started
// once, on first use, and ended with the program.
#pragma once

#include <string>

namespace qvl::testing {

// The private X server's display, e.g. ":12"; starts it on first use.
std::string test_display();
// The private session bus's address; starts it on first use.
std::string test_bus_address();

}  // namespace qvl::testing

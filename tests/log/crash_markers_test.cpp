#include "log/crash_markers.h"

#include <gtest/gtest.h>

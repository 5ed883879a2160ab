#include "log/log.h"

#include <gtest/gtest.h>

namespace qvl::log {
namespace {

TEST(Tail, ShortTextIsReturnedUnchanged) { EXPECT_EQ(tail("abc\ndef", 7), "abc\ndef"); }

}  // namespace
}  // namespace qvl::log

#include <gtest/gtest.h>

namespace qvl::toolchain_test {

bool aligned_alloc_when_asio_comes_first();
bool aligned_alloc_when_std_comes_first();

namespace {

// Handler memory allocated in one file and released in another must use the
// same pair of functions, whatever each file included first.
TEST(AsioSettings, HandlerAllocationDoesNotDependOnIncludeOrder) {
    EXPECT_EQ(aligned_alloc_when_asio_comes_first(), aligned_alloc_when_std_comes_first());
}

}  // namespace
}  // namespace qvl::toolchain_test

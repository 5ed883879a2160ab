// The system launcher reports an address that nothing can open.
#include <gtest/gtest.h>

#include "shell/launcher.h"

namespace {

TEST(Launcher, AddressWithoutAHandlerIsAnError) {
    const qvl::Result<void> opened = qvl::shell::open_url("qvl-no-such-scheme:anything");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.message().rfind("could not open qvl-no-such-scheme:anything: ", 0), 0u)
        << opened.message();
}

}  // namespace

// The choice of WebKit's CPU painting: the decision over the facts, the render
// node check on a folder of our own, and the X server fact under Xvfb.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "shell/page_rendering.h"
#include "shell/test_servers.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using qvl::shell::RenderingFacts;

// Every case starts from a usable render node and nothing else set, so each lambda names only the
// facts that differ from that machine; `cpu` is whether WebKit should paint on the CPU.
TEST(PageRendering, CpuPaintingOnlyWhereGlWouldBeSoftwareAndTheUserHasNotChosen) {
    // Each case changes a machine with a GPU under Wayland.
    struct Case {
        const char* name;
        // A lambda with no captures converts to this plain function pointer, which lets the cases
        // stay one const array.
        void (*change)(RenderingFacts&);
        bool cpu;
    };
    const Case cases[] = {
        {"Wayland with a render node", [](RenderingFacts&) {}, false},
        {"X server with DRI", [](RenderingFacts& f) { f.x_server_has_dri = true; }, false},
        {"X server without DRI", [](RenderingFacts& f) { f.x_server_has_dri = false; }, true},
        {"no render node", [](RenderingFacts& f) { f.usable_render_node = false; }, true},
        {"LIBGL_ALWAYS_SOFTWARE=1", [](RenderingFacts& f) { f.libgl_always_software = "1"; }, true},
        {"LIBGL_ALWAYS_SOFTWARE=true", [](RenderingFacts& f) { f.libgl_always_software = "true"; },
         true},
        {"LIBGL_ALWAYS_SOFTWARE=0", [](RenderingFacts& f) { f.libgl_always_software = "0"; },
         false},
        {"LIBGL_ALWAYS_SOFTWARE=FALSE",
         [](RenderingFacts& f) { f.libgl_always_software = "FALSE"; }, false},
        {"LIBGL_ALWAYS_SOFTWARE=no", [](RenderingFacts& f) { f.libgl_always_software = "no"; },
         false},
        {"GALLIUM_DRIVER=llvmpipe", [](RenderingFacts& f) { f.gallium_driver = "llvmpipe"; }, true},
        {"GALLIUM_DRIVER=softpipe", [](RenderingFacts& f) { f.gallium_driver = "softpipe"; }, true},
        {"GALLIUM_DRIVER=iris", [](RenderingFacts& f) { f.gallium_driver = "iris"; }, false},
        {"the user's choice on Xvfb",
         [](RenderingFacts& f) {
             // Once the user has chosen, GPU painting is kept even where the other facts point to
             // software, as this case and the next one show.
             f.user_chose_rendering = true;
             f.x_server_has_dri = false;
         },
         false},
        {"the user's choice with LIBGL_ALWAYS_SOFTWARE=1 and no render node",
         [](RenderingFacts& f) {
             f.user_chose_rendering = true;
             f.libgl_always_software = "1";
             f.usable_render_node = false;
         },
         false},
    };
    for (const Case& c : cases) {
        // A fresh RenderingFacts for each case keeps one case's changes out of the next.
        RenderingFacts facts;
        facts.usable_render_node = true;
        c.change(facts);
        EXPECT_EQ(qvl::shell::use_cpu_rendering(facts), c.cpu) << c.name;
    }
}

class RenderNodes : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is handed over
        // and then holds the created folder's name.
        std::string pattern = (fs::temp_directory_path() / "qvl-dri-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        // Open to every user: as root, a node is tried as another user.
        fs::permissions(folder_, fs::perms::all);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // No display is passed, so only the render node fact from `folder` is read here.
    bool usable(const fs::path& folder) {
        return qvl::shell::gather_rendering_facts(nullptr, folder).usable_render_node;
    }

    // Root may read and write a file whatever its mode: when we are root, the
    // check runs in a child as nobody, the owner of `node`.
    bool usable_as_owner_of(const fs::path& node) {
        // Other users already obey file modes, so the check can run in this process.
        if (geteuid() != 0) return usable(folder_);
        const uid_t nobody = 65534;
        EXPECT_EQ(chown(node.c_str(), nobody, nobody), 0);
        const pid_t child = fork();
        if (child == 0) {
            // The group is changed before the user, because after setuid to nobody the process may
            // no longer change its group. Exit 2 marks a failed switch, 1 a usable node and 0 an
            // unusable one.
            if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
            _exit(usable(folder_) ? 1 : 0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << "could not become nobody";
        // Only exit status 1 counts as usable; a signal or status 2 counts as not usable.
        return WIFEXITED(status) && WEXITSTATUS(status) == 1;
    }

    fs::path folder_;
};

TEST_F(RenderNodes, OnlyARenderNodeThatOpensCounts) {
    // The checks go from a missing folder, to an empty one, to one with only a primary node, to a
    // renderD name that cannot be opened. Only then does a real renderD129 count, even beside the
    // broken renderD128.
    EXPECT_FALSE(usable(folder_ / "missing"));
    EXPECT_FALSE(usable(folder_));
    qvl::testing::write_file(folder_ / "card0", "");
    EXPECT_FALSE(usable(folder_)) << "a primary node is no render node";
    // A symlink to a file that does not exist: the name matches a render node, but opening it
    // fails.
    fs::create_symlink(folder_ / "gone", folder_ / "renderD128");
    EXPECT_FALSE(usable(folder_)) << "a node that cannot be opened";
    qvl::testing::write_file(folder_ / "renderD129", "");
    EXPECT_TRUE(usable(folder_));
}

TEST_F(RenderNodes, ANodeWithoutReadAndWriteRightsDoesNotCount) {
    const fs::path node = folder_ / "renderD128";
    qvl::testing::write_file(node, "");
    // fs::permissions replaces the mode by default, so each step leaves only the bits named.
    fs::permissions(node, fs::perms::owner_read);
    EXPECT_FALSE(usable_as_owner_of(node)) << "read-only";
    fs::permissions(node, fs::perms::owner_write);
    EXPECT_FALSE(usable_as_owner_of(node)) << "write-only";
    fs::permissions(node, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(usable_as_owner_of(node));
}

TEST(PageRendering, XvfbOffersNeitherDri3NorDri2) {
    // This needs the test X server to be running; the folder passed is the real /dev/dri.
    GdkDisplay* display = gdk_display_open(qvl::testing::test_display().c_str());
    ASSERT_NE(display, nullptr);
    const RenderingFacts facts = qvl::shell::gather_rendering_facts(display, "/dev/dri");
    gdk_display_close(display);
    // An empty optional means the display was not taken for X11, which is not the same as an X
    // server without DRI.
    ASSERT_TRUE(facts.x_server_has_dri.has_value()) << "the display was not taken for X11";
    EXPECT_FALSE(*facts.x_server_has_dri);
}

}  // namespace

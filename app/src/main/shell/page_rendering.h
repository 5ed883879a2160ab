// How WebKit paints the page. WebKit paints with Skia on the GPU; on a software
// GL (Mesa's llvmpipe) that path compiles shaders with LLVM whenever new kinds
// of content are first drawn, and a frame takes several times its budget.
// Skia's CPU path does not stall so; WebKit does not pick it by itself.
#pragma once

#include <gdk/gdk.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qvl::shell {

inline constexpr const char* kCpuRenderingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// What tells whether GL would be software. Unset variables are empty strings.
struct RenderingFacts {
    // The user has set WEBKIT_SKIA_ENABLE_CPU_RENDERING, to any value.
    bool user_chose_rendering = false;
    std::string libgl_always_software;
    std::string gallium_driver;
    // A DRM render node that we may open read-write.
    bool usable_render_node = false;
    // The X server offers DRI3 or DRI2; unset when the display is not X11.
    std::optional<bool> x_server_has_dri;
};

// True when GL would be software and the user has not chosen for WebKit.
bool use_cpu_rendering(const RenderingFacts& facts);

// Reads the environment, the render nodes in `dri_folder` (/dev/dri) and the
// extensions of the X server behind `display` (which may be another backend's).
RenderingFacts gather_rendering_facts(GdkDisplay* display, const std::filesystem::path& dri_folder);

// Sets WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 when use_cpu_rendering says so. The
// web process inherits it; call after GTK has opened the display and before
// any other thread, web context or web view exists.
void choose_page_rendering();

}  // namespace qvl::shell

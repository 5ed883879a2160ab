#include "shell/page_rendering.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace qvl::shell {
namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Mesa reads these words as "no"; any other value may force its software driver.
bool is_false_word(const std::string& value) {
    for (const char* word : {"0", "false", "f", "no", "n"}) {
        if (g_ascii_strcasecmp(value.c_str(), word) == 0) return true;
    }
    return false;
}

bool has_usable_render_node(const std::filesystem::path& dri_folder) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry(dri_folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::filesystem::path& path = entry->path();
        if (path.filename().string().starts_with("renderD") &&
            access(path.c_str(), R_OK | W_OK) == 0) {
            return true;
        }
    }
    return false;
}

std::optional<bool> x_server_has_dri(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
        // Asks over GDK's own connection; Xvfb and Xvnc offer neither extension.
        Display* x_display = gdk_x11_display_get_xdisplay(display);
        int opcode = 0;
        int event = 0;
        int error = 0;
        return XQueryExtension(x_display, "DRI3", &opcode, &event, &error) ||
               XQueryExtension(x_display, "DRI2", &opcode, &event, &error);
    }
#endif
    (void)display;
    return std::nullopt;
}

}  // namespace

bool use_cpu_rendering(const RenderingFacts& facts) {
    if (facts.user_chose_rendering) return false;
    if (!facts.libgl_always_software.empty() && !is_false_word(facts.libgl_always_software)) {
        return true;
    }
    if (facts.gallium_driver == "llvmpipe" || facts.gallium_driver == "softpipe") return true;
    // Every hardware Mesa driver, and NVIDIA's EGL, renders through a render node.
    if (!facts.usable_render_node) return true;
    // Through an X server without DRI, Mesa cannot reach the GPU even when one is there.
    return facts.x_server_has_dri == false;
}

RenderingFacts gather_rendering_facts(GdkDisplay* display,
                                      const std::filesystem::path& dri_folder) {
    return {
        .user_chose_rendering = std::getenv(kCpuRenderingVariable) != nullptr,
        .libgl_always_software = environment("LIBGL_ALWAYS_SOFTWARE"),
        .gallium_driver = environment("GALLIUM_DRIVER"),
        .usable_render_node = has_usable_render_node(dri_folder),
        .x_server_has_dri = x_server_has_dri(display),
    };
}

void choose_page_rendering() {
    const RenderingFacts facts = gather_rendering_facts(gdk_display_get_default(), "/dev/dri");
    // setenv is safe here only because no thread of ours exists yet.
    if (use_cpu_rendering(facts)) setenv(kCpuRenderingVariable, "1", 0);
}

}  // namespace qvl::shell

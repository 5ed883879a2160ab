// Saves a window of a program under test as PNG, for the "snapshot" control
// line of the programs that tests drive under a private X server.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace qvl::testing {

// True when the picture has more than one colour.
inline bool has_drawing(GdkPixbuf* pixels) {
    const int rows = gdk_pixbuf_get_height(pixels);
    const int stride = gdk_pixbuf_get_rowstride(pixels);
    const int channels = gdk_pixbuf_get_n_channels(pixels);
    const int row_bytes = gdk_pixbuf_get_width(pixels) * channels;
    const guchar* data = gdk_pixbuf_read_pixels(pixels);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < row_bytes; ++x) {
            if (data[y * stride + x] != data[x % channels]) return true;
        }
    }
    return false;
}

// Saves what `window` shows now as a PNG at `path` and answers the reply line
// "SNAPSHOT <width> <height> drawn" ("blank" in place of "drawn" when every
// pixel has the same colour), or "SNAPSHOT 0 0" when there is no window to
// save or the file cannot be written. Main thread.
inline std::string save_window_snapshot(GtkWindow* window, const std::string& path) {
    GdkWindow* surface = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (surface == nullptr) return "SNAPSHOT 0 0";
    const int width = gdk_window_get_width(surface);
    const int height = gdk_window_get_height(surface);
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(surface, 0, 0, width, height);
    if (pixels == nullptr) return "SNAPSHOT 0 0";
    const bool saved = gdk_pixbuf_save(pixels, path.c_str(), "png", nullptr, nullptr);
    const bool drawn = saved && has_drawing(pixels);
    g_object_unref(pixels);
    if (!saved) return "SNAPSHOT 0 0";
    return "SNAPSHOT " + std::to_string(width) + " " + std::to_string(height) +
           (drawn ? " drawn" : " blank");
}

}  // namespace qvl::testing

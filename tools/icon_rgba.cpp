// Build-time converter: decodes a PNG and writes its pixels as raw RGBA,
// 8 bits per channel, rows packed without padding.
//
//   qvl-icon-rgba <input.png> <width> <height> <output.rgba>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

// Loads the image, makes sure it has an alpha channel, rescales it to the requested size when it
// differs, and writes it out row by row. Each step that yields a new pixbuf releases the previous
// one, so exactly one pixbuf remains for the final write. Exit status is 2 for bad usage and 1 for
// load or write failure.
int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: qvl-icon-rgba <input.png> <width> <height> <output.rgba>\n";
        return 2;
    }
    const int width = std::atoi(argv[2]);
    const int height = std::atoi(argv[3]);
    GError* error = nullptr;
    GdkPixbuf* loaded = gdk_pixbuf_new_from_file(argv[1], &error);
    if (loaded == nullptr) {
        std::cerr << "qvl-icon-rgba: " << (error ? error->message : "cannot load") << '\n';
        if (error) g_error_free(error);
        return 1;
    }
    // Passing FALSE keeps any existing alpha, and the result always has four channels, which the
    // later width * 4 byte count relies on.
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    g_object_unref(loaded);
    GdkPixbuf* pixels = with_alpha;
    if (gdk_pixbuf_get_width(with_alpha) != width || gdk_pixbuf_get_height(with_alpha) != height) {
        pixels = gdk_pixbuf_scale_simple(with_alpha, width, height, GDK_INTERP_HYPER);
        g_object_unref(with_alpha);
    }
    const int stride = gdk_pixbuf_get_rowstride(pixels);
    const guchar* data = gdk_pixbuf_read_pixels(pixels);
    std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
    // Only width * 4 bytes of each row are copied, so any rowstride padding is dropped; at width
    // 30, each row writes 120 bytes even if the stride is larger.
    for (int row = 0; row < height; ++row) {
        out.write(reinterpret_cast<const char*>(data + static_cast<size_t>(row) * stride),
                  static_cast<std::streamsize>(width) * 4);
    }
    g_object_unref(pixels);
    // The stream state is checked once after all writes, so a failed open or any failed row write
    // ends up here.
    if (!out) {
        std::cerr << "qvl-icon-rgba: cannot write " << argv[4] << '\n';
        return 1;
    }
    return 0;
}

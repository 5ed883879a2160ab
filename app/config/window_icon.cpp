// Links the icon files into read-only data: the default window icon as raw
// RGBA (converted at build time) and the status-bar template image as PNG.
// QVL_WINDOW_ICON_RGBA and QVL_STATUS_ICON_PNG name the files.

#define QVL_INCBIN(symbol, path)                   \
    __asm__(                                       \
        ".section .rodata\n"                       \
        ".global " #symbol                         \
        "\n"                                       \
        ".type " #symbol                           \
        ", @object\n"                              \
        ".balign 16\n" #symbol                     \
        ":\n"                                      \
        ".incbin \"" path                          \
        "\"\n"                                     \
        ".global " #symbol                         \
        "_end\n"                                   \
        ".type " #symbol "_end, @object\n" #symbol \
        "_end:\n"                                  \
        ".byte 0\n"                                \
        ".previous\n")

QVL_INCBIN(qvl_window_icon_rgba, QVL_WINDOW_ICON_RGBA);
QVL_INCBIN(qvl_status_icon_png, QVL_STATUS_ICON_PNG);

#include "shell/import_window.h"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "log/crash_markers.h"
#include "shell/folders.h"
#include "shell/launcher.h"
#include "shell/main_thread.h"

namespace qvl::shell {
namespace {

struct MenuItem {
    const char* id;
    const char* label;
};
constexpr MenuItem kMenuItems[] = {
    {"import", "Import Dives…"},
    {"open_web", "Open Quorvale"},
    {"quit", "Quit Connector"},
};

// The panel shows the title where it lists its items; the id names the item
// on the bus and in the panel's settings.
constexpr const char* kTrayItemId = "quorvale-connector";
constexpr const char* kTrayTitle = "Quorvale Connector";
constexpr const char* kTrayIconName = "quorvale-connector-status";

void show_on_main_thread(Shell& shell) {
    // Activation policies have no meaning here: there is nothing to set.
    GtkWindow* window = shell.find_window(kImportWindowLabel);
    if (window == nullptr) {
        const WindowOptions options{std::string(kImportWindowLabel),
                                    "import.html",
                                    "quorvale connector",
                                    820,
                                    680,
                                    640,
                                    480,
                                    std::string(kImportPageBackground)};
        shell.create_window(options);
        return;
    }
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_deiconify(window);
    gtk_window_present(window);
}

// AppIndicator takes its icon from a folder: the user's cache folder, or the
// private runtime folder when the cache cannot be written (a read-only home).
Result<std::string> write_tray_icon() {
    const std::span<const unsigned char> png = config::status_bar_icon_png();
    std::string tried;
    for (const std::filesystem::path& folder :
         {cache_folder(), std::filesystem::path(g_get_user_runtime_dir()) / kFolderName}) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        std::ofstream out(folder / (std::string(kTrayIconName) + ".png"),
                          std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(png.data()),
                  static_cast<std::streamsize>(png.size()));
        out.close();
        if (out) return folder.string();
        tried += (tried.empty() ? "" : " or ") + folder.string();
    }
    return make_error("could not write the status-bar icon image in " + tried);
}

}  // namespace

void show_import_window(Shell& shell) {
    // On the main thread the window is built at once, so that at start-up it
    // shows before the status bar is built.
    if (g_main_context_is_owner(g_main_context_default())) return show_on_main_thread(shell);
    post_to_main([&shell] { show_on_main_thread(shell); });
}

void on_tray_menu_event(Shell& shell, std::string_view item_id) {
    if (item_id == "quit") {
        log::mark_clean_exit();
        shell.exit(0);
    } else if (item_id == "open_web") {
        open_website();
    } else if (item_id == "import") {
        show_import_window(shell);
    }
}

Result<void> build_status_bar(Shell& shell) {
    Result<std::string> icon_folder = write_tray_icon();
    if (!icon_folder) return icon_folder.error();

    GtkWidget* menu = gtk_menu_new();
    if (menu == nullptr) return make_error("could not create the status-bar menu");
    for (const MenuItem& item : kMenuItems) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.label);
        if (entry == nullptr)
            return make_error(std::string("could not create the menu item ") + item.id);
        g_object_set_data(G_OBJECT(entry), "qvl-item-id", const_cast<char*>(item.id));
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer data) {
                             const char* id = static_cast<const char*>(
                                 g_object_get_data(G_OBJECT(activated), "qvl-item-id"));
                             on_tray_menu_event(*static_cast<Shell*>(data), id);
                         }),
                         &shell);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);

    AppIndicator* indicator =
        app_indicator_new_with_path(kTrayItemId, kTrayIconName,
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_folder->c_str());
    if (indicator == nullptr) return make_error("could not create the status-bar icon");
    app_indicator_set_title(indicator, kTrayTitle);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    // The indicator lives as long as the process.
    return {};
}

}  // namespace qvl::shell

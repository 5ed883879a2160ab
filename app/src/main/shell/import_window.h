// The import window and the status-bar icon with its menu.
#pragma once

#include <string_view>

#include "common/result.h"
#include "shell/shell.h"

namespace qvl::shell {

inline constexpr std::string_view kImportWindowLabel = "import";
// The import page's own background (its --bg), shown before the page paints.
inline constexpr std::string_view kImportPageBackground = "#0a1017";

// Shows the import window, creating it when it does not exist; otherwise shows,
// unminimizes and focuses it. Callable from any thread (runs on the main
// thread); every failure is dropped.
void show_import_window(Shell& shell);

// The status-bar menu's handler: "import", "open_web" or "quit"; any other id
// does nothing. Main thread.
void on_tray_menu_event(Shell& shell, std::string_view item_id);

// Builds the status-bar icon (id "quorvale-connector", title "Quorvale
// Connector", the 44 x 44 colour image) and its three-item menu. Fails when
// the menu or the icon cannot be created.
Result<void> build_status_bar(Shell& shell);

}  // namespace qvl::shell

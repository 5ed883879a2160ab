// The shell's folders of the XDG base directories. The log and its companion
// files live in the state folder (log::log_folder).
#pragma once

#include <glib.h>

#include <filesystem>

namespace qvl::shell {

// The program's one name in the cache, data and runtime folders.
inline constexpr const char* kFolderName = "quorvale-connector";

// $XDG_CACHE_HOME/quorvale-connector: the web view's caches and the status-bar icon.
inline std::filesystem::path cache_folder() {
    return std::filesystem::path(g_get_user_cache_dir()) / kFolderName;
}

// $XDG_DATA_HOME/quorvale-connector: the web view's storage.
inline std::filesystem::path data_folder() {
    return std::filesystem::path(g_get_user_data_dir()) / kFolderName;
}

}  // namespace qvl::shell

/*
 * Opens an address with GIO's default handler and turns a GError into an error result.
 */
#include <gio/gio.h>

#include "auth/launcher.h"

namespace qvl::auth {

Result<void> GioLauncher::open_url(const std::string& url) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    // GIO can fail without an error; a fixed text stands in.
    std::string message = error != nullptr ? error->message : "no handler for the address";
    if (error != nullptr) g_error_free(error);
    return make_error(message);
}

}  // namespace qvl::auth

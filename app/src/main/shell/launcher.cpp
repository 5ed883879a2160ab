/*
 * Hands an address to the desktop's default handler through GIO and returns an error Result on
 * failure; open_website opens the configured site and drops that error.
 */
#include "shell/launcher.h"

#include <gio/gio.h>

#include <string>

#include "qvl_settings.h"

namespace qvl::shell {

Result<void> open_url(std::string_view url) {
    const std::string address(url);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
        // GIO can fail without setting an error, so the message then names the address instead.
        std::string message = error ? error->message : "no handler for " + address;
        if (error) g_error_free(error);
        return make_error("could not open " + address + ": " + message);
    }
    return {};
}

void open_website() {
    (void)open_url(settings::kWebsiteUrl);
}

}  // namespace qvl::shell

/*
 * Implements Host for the running application by forwarding state, runtimes, events and windows to
 * the shell, with either its own keyring and desktop launcher or a caller's credential store and
 * launcher. install_commands creates a host that is never freed and hands it to
 * install_dispatcher, which routes each shell call to invoke_handler.
 */
#include "commands/shell_host.h"

#include <gtk/gtk.h>

#include <utility>

#include "commands/dispatcher.h"
#include "shell/main_thread.h"

namespace qvl::commands {

// credentials_ and launcher_ keep their defaults here, pointing at the host's own keyring_ and
// desktop_launcher_.
ShellHost::ShellHost(shell::Shell& shell) : shell_(shell), cloud_(auth::default_cloud_config()) {}

ShellHost::ShellHost(shell::Shell& shell, auth::CloudConfig cloud,
                     auth::CredentialStore& credentials, auth::Launcher& launcher)
    : shell_(shell), cloud_(std::move(cloud)), credentials_(&credentials), launcher_(&launcher) {}

void ShellHost::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    shell_.emit(event, payload);
}

void ShellHost::bring_window_forward() {
    // The GTK calls run on the main thread; the task holds a reference to the shell, so the shell
    // must outlive it.
    shell::post_to_main([&shell = shell_] {
        GList* windows = gtk_application_get_windows(shell.application());
        if (windows == nullptr) return;
        auto* window = GTK_WINDOW(windows->data);
        gtk_window_deiconify(window);
        gtk_window_present(window);
    });
}

garmin::UsbTransport& ShellHost::usb() {
    return garmin::libusb_transport();
}

updater::Settings ShellHost::update_settings() {
    return updater::default_settings();
}

void install_commands(shell::Shell& shell) {
    auto* host = new ShellHost(shell);  // never freed: tasks may run until the process ends
    install_dispatcher(shell, *host);
}

void install_dispatcher(shell::Shell& shell, Host& host) {
    // The host is captured by reference, which is why it must live as long as the shell.
    shell.set_invoke_handler([&host](shell::Call& call) { return invoke_handler(host, call); });
}

}  // namespace qvl::commands

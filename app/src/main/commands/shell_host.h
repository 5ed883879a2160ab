// The commands' host in the application: the shell's state, runtimes, events
// and windows, the compiled-in cloud settings, the desktop keyring, the
// desktop launcher and libusb.
#pragma once

#include "commands/host.h"
#include "shell/shell.h"

namespace qvl::commands {

class ShellHost final : public Host {
public:
    // The compiled-in services of this build.
    explicit ShellHost(shell::Shell& shell);
    // Other services (a test program's); `credentials` and `launcher` must outlive the host.
    ShellHost(shell::Shell& shell, auth::CloudConfig cloud, auth::CredentialStore& credentials,
              auth::Launcher& launcher);

    shell::AppState& state() override { return shell_.state(); }
    Runtime& tasks() override { return shell_.tasks(); }
    Runtime& blocking() override { return shell_.blocking(); }
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void bring_window_forward() override;
    auth::Launcher& launcher() override { return *launcher_; }
    const auth::CloudConfig& cloud() override { return cloud_; }
    auth::CredentialStore& credentials() override { return *credentials_; }
    garmin::UsbTransport& usb() override;
    updater::Settings update_settings() override;

private:
    shell::Shell& shell_;
    auth::CloudConfig cloud_;
    auth::SecretServiceStore keyring_;
    auth::GioLauncher desktop_launcher_;
    auth::CredentialStore* credentials_ = &keyring_;
    auth::Launcher* launcher_ = &desktop_launcher_;
};

// Installs the command dispatcher as the shell's invoke handler. The host
// lives as long as the process.
void install_commands(shell::Shell& shell);
// The same with a host of the caller's, which must outlive the shell.
void install_dispatcher(shell::Shell& shell, Host& host);

}  // namespace qvl::commands

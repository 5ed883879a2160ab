// The commands' host in the application: the shell's state, runtimes, events
// and windows, the compiled-in cloud settings, the desktop keyring, the
// desktop launcher and libusb.
#pragma once

#include "commands/host.h"
#include "shell/shell.h"

namespace qvl::commands {

class ShellHost final : public Host {
public:
    explicit ShellHost(shell::Shell& shell);

    shell::AppState& state() override { return shell_.state(); }
    Runtime& tasks() override { return shell_.tasks(); }
    Runtime& blocking() override { return shell_.blocking(); }
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void bring_window_forward() override;
    auth::Launcher& launcher() override { return launcher_; }
    const auth::CloudConfig& cloud() override { return cloud_; }
    auth::CredentialStore& credentials() override { return keyring_; }
    garmin::UsbTransport& usb() override;
    updater::Settings update_settings() override;

private:
    shell::Shell& shell_;
    auth::CloudConfig cloud_;
    auth::SecretServiceStore keyring_;
    auth::GioLauncher launcher_;
};

// Installs the command dispatcher as the shell's invoke handler. The host
// lives as long as the process.
void install_commands(shell::Shell& shell);

}  // namespace qvl::commands

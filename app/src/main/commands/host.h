// What the command bodies need from the application around them: the state,
// the two runtimes, events, the window, the launcher and the services. The
// shell provides it in the application (shell_host.h); tests provide their own.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "auth/cloud_config.h"
#include "auth/credential_store.h"
#include "auth/launcher.h"
#include "common/runtime.h"
#include "garmin/usb_transport.h"
#include "shell/app_state.h"
#include "updater/updater.h"

namespace qvl::commands {

// Tells overlapping downloads apart: each download takes the next number when
// it starts, and only the latest one may fill the dive cache and the pending
// bookmark. Readers that need the cache and the bookmark to belong together
// take the same mutex while they copy them.
struct DownloadLedger {
    std::mutex mutex;
    uint64_t latest = 0;
};

class Host {
public:
    virtual ~Host() = default;

    virtual shell::AppState& state() = 0;
    // The command tasks run here.
    virtual Runtime& tasks() = 0;
    // Work that blocks (devices, keyring, network) runs here.
    virtual Runtime& blocking() = 0;

    // Sends an event to every page; callable from any thread; failures ignored.
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    // Un-minimises and focuses the application's first window, if there is one.
    virtual void bring_window_forward() = 0;

    // Opens web and mail addresses; also opens the browser for the sign-in.
    virtual auth::Launcher& launcher() = 0;
    virtual const auth::CloudConfig& cloud() = 0;
    virtual auth::CredentialStore& credentials() = 0;
    // The USB bus that Garmin watches are read from.
    virtual garmin::UsbTransport& usb() = 0;
    virtual updater::Settings update_settings() = 0;

    DownloadLedger downloads;
};

}  // namespace qvl::commands

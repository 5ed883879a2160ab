// A host for the page commands without GTK: its own state and runtimes, the
// fake cloud on 127.0.0.1, an in-memory keyring (or a given one), a scripted
// browser, a scripted USB bus, and a record of every event and window request.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "auth/session.h"
#include "browser_launcher.h"
#include "commands/dispatcher.h"
#include "commands/host.h"
#include "fake_cloud.h"
#include "garmin/fake_mtp.h"
#include "memory_store.h"
#include "support/temp_home.h"

namespace qvl::test {

using commands::Json;

struct Event {
    std::string name;
    Json payload;
};

class CommandHost final : public commands::Host {
public:
    CommandHost();
    ~CommandHost() override;

    shell::AppState& state() override { return state_; }
    Runtime& tasks() override { return tasks_; }
    Runtime& blocking() override { return blocking_; }
    void emit(std::string_view event, const Json& payload) override;
    void bring_window_forward() override { ++windows_brought; }
    auth::Launcher& launcher() override { return browser; }
    const auth::CloudConfig& cloud() override { return cloud_config; }
    auth::CredentialStore& credentials() override { return *store; }
    garmin::UsbTransport& usb() override { return usb_bus; }
    updater::Settings update_settings() override { return updates; }

    // Events sent so far, all or those of one name, in order.
    std::vector<Event> events(const std::string& name = "") const;
    // Stores a fresh session of the fake cloud, as a sign-in would, and answers it.
    auth::StoredSession sign_in_directly();

    fake::FakeCloud cloud_server;
    auth::CloudConfig cloud_config = cloud_server.config();
    fake::MemoryStore memory;
    auth::CredentialStore* store = &memory;
    fake::BrowserLauncher browser;
    testing::FakeUsbBus usb_bus;
    updater::Settings updates;
    std::atomic<int> windows_brought{0};
    // While false the browser only records what it was asked to open.
    std::atomic<bool> browser_follows_sign_in{true};

private:
    shell::AppState state_;
    mutable std::mutex events_mutex_;
    std::vector<Event> events_;
    // Last, so that they stop before anything their work uses goes away.
    Runtime tasks_{2, "cmd-task"};
    Runtime blocking_{4, "cmd-block"};
};

// What the page gets back from one call.
struct Answered {
    bool ok = false;
    Json value;         // the answer when ok
    std::string error;  // the failure text otherwise

    std::string dump() const { return value.dump(); }
};

// Calls a command as the page does and waits for its answer. A name the
// dispatcher does not take answers "Command {} not found", as the shell does.
Answered call(commands::Host& host, const std::string& name,
              const nlohmann::json& args = nlohmann::json::object(),
              std::chrono::seconds limit = std::chrono::seconds(60));

// True when the log ring holds `text`.
bool logged(const std::string& text);

}  // namespace qvl::test

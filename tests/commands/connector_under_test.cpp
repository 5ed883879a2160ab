// The connector as the application builds it (shell, page commands, the real
// page from the embedded asset table), with test services: the cloud at the
// address given, an in-memory keyring holding the given session, a browser
// that only records, and a simulated USB HID dive computer.
//
// Arguments: --cloud <base URL> [--session <stored session JSON>] [--dives <count>]
//            [--dive-minutes <m>: dives of m minutes with a depth every second]
// Standard output: "CALL <name>" for each command the page calls, and
// "REPORT <kind> <json>" for each `test_report` call.
// Standard input, one control line at a time:
//   eval <script>      run the script in the import window's page
//   snapshot <path>    save the import window as PNG, answer "SNAPSHOT <w> <h> drawn"
//                      ("blank" in place of "drawn" when every pixel is the same)
//   progress-sent      answer "PROGRESS-SENT <count> <hash>": the "import-progress"
//                      events sent so far and the FNV-1a hash of their payloads'
//                      JSON texts, each followed by a line feed
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "browser_launcher.h"
#include "commands/dispatcher.h"
#include "commands/shell_host.h"
#include "dcsim/dcsim.h"
#include "memory_store.h"
#include "shell/import_window.h"
#include "shell/main_thread.h"
#include "shell/startup.h"
#include "shell/window_snapshot.h"

namespace {

using qvl::shell::Shell;

struct Options {
    std::string cloud;
    std::string session;
    int dives = 6;
    int dive_minutes = 0;
};

Options read_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--cloud") options.cloud = argv[i + 1];
        if (name == "--session") options.session = argv[i + 1];
        if (name == "--dives") options.dives = std::stoi(argv[i + 1]);
        if (name == "--dive-minutes") options.dive_minutes = std::stoi(argv[i + 1]);
    }
    return options;
}

void say(const std::string& line) {
    std::cout << line << std::endl;
}

// The application's host, counting the progress events it sends.
class CountingHost : public qvl::commands::Host {
public:
    explicit CountingHost(qvl::commands::Host& host) : host_(host) {}

    qvl::shell::AppState& state() override { return host_.state(); }
    qvl::Runtime& tasks() override { return host_.tasks(); }
    qvl::Runtime& blocking() override { return host_.blocking(); }
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        if (event == "import-progress") {
            const std::lock_guard lock(mutex_);
            ++progress_sent_;
            for (const char c : payload.dump() + "\n") {
                progress_hash_ = (progress_hash_ ^ static_cast<unsigned char>(c)) * 16777619u;
            }
        }
        host_.emit(event, payload);
    }
    void bring_window_forward() override { host_.bring_window_forward(); }
    qvl::auth::Launcher& launcher() override { return host_.launcher(); }
    const qvl::auth::CloudConfig& cloud() override { return host_.cloud(); }
    qvl::auth::CredentialStore& credentials() override { return host_.credentials(); }
    qvl::garmin::UsbTransport& usb() override { return host_.usb(); }
    qvl::updater::Settings update_settings() override { return host_.update_settings(); }

    std::string progress_sent() {
        const std::lock_guard lock(mutex_);
        return std::to_string(progress_sent_) + " " + std::to_string(progress_hash_);
    }

private:
    qvl::commands::Host& host_;
    std::mutex mutex_;
    uint64_t progress_sent_ = 0;
    uint32_t progress_hash_ = 2166136261u;
};

CountingHost* counting_host = nullptr;

WebKitWebView* import_view(Shell& shell) {
    GtkWindow* window = shell.find_window(qvl::shell::kImportWindowLabel);
    if (window == nullptr) return nullptr;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    return WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

void read_control_lines(Shell& shell) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("eval ", 0) == 0) {
            qvl::shell::post_to_main([&shell, script = line.substr(5)] {
                if (WebKitWebView* view = import_view(shell)) {
                    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr);
                }
            });
        } else if (line == "progress-sent") {
            say("PROGRESS-SENT " + counting_host->progress_sent());
        } else if (line.rfind("snapshot ", 0) == 0) {
            qvl::shell::post_to_main([&shell, path = line.substr(9)] {
                say(qvl::testing::save_window_snapshot(
                    shell.find_window(qvl::shell::kImportWindowLabel), path));
            });
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    static const Options options = read_options(argc, argv);

    static qvl::fake::MemoryStore keyring;
    if (!options.session.empty()) keyring.put_session_text(options.session);
    static qvl::fake::BrowserLauncher browser([](const std::string&, auto&) {});

    qvl::dcsim::Script script;
    script.serial = 2024;
    for (int day = 1; day <= options.dives; ++day) {
        qvl::dcsim::Dive dive;
        // One a day from 1 June 2024, 28 days a month.
        const int month = 5 + (day - 1) / 28;
        dive.year = 2024 + month / 12;
        dive.month = 1 + month % 12;
        dive.day = 1 + (day - 1) % 28;
        dive.hour = 9;
        dive.timezone = 3600;
        dive.divetime_s = 120 + 15 * static_cast<unsigned>(day);
        dive.maxdepth_m = 8.0 + day;
        dive.records = {qvl::dcsim::time_ms(0),      qvl::dcsim::depth_m(0.5),
                        qvl::dcsim::time_ms(60000),  qvl::dcsim::depth_m(8.0 + day),
                        qvl::dcsim::time_ms(120000), qvl::dcsim::depth_m(0.5)};
        if (options.dive_minutes > 0) {
            dive.divetime_s = 60 * static_cast<unsigned>(options.dive_minutes);
            dive.records.clear();
            for (unsigned s = 0; s < dive.divetime_s; ++s) {
                dive.records.push_back(qvl::dcsim::time_ms(1000 * s));
                dive.records.push_back(qvl::dcsim::depth_m(1.0 + (s % 600) / 40.0));
            }
        }
        script.dives.push_back(dive);
    }
    static qvl::dcsim::ScopedHidDevices hid(
        {{0x1209, 0x5151, qvl::dcsim::hid_endpoint(std::make_shared<qvl::dcsim::Device>(script))}});

    qvl::shell::StartupHooks hooks;
    hooks.install_dispatcher = [](Shell& shell) {
        qvl::auth::CloudConfig cloud;
        cloud.cloud_base_url = options.cloud;
        cloud.cloud_anon_key = "test-anon-key";
        cloud.backend_base_url = options.cloud;
        counting_host =
            new CountingHost(*new qvl::commands::ShellHost(shell, cloud, keyring, browser));
        qvl::commands::Host* host = counting_host;
        shell.set_invoke_handler([host](qvl::shell::Call& call) {
            if (call.name == "test_report") {
                say("REPORT " + call.args.value("kind", std::string("?")) + " " +
                    call.args.value("value", nlohmann::json()).dump());
                call.reply->resolve(nullptr);
                return true;
            }
            say("CALL " + call.name);
            return qvl::commands::invoke_handler(*host, call);
        });
        std::thread(read_control_lines, std::ref(shell)).detach();
    };
    char* program_only[] = {argv[0], nullptr};
    qvl::shell::run_connector(1, program_only, hooks);
}

// The connector as the application builds it (shell, page commands, the real
// page from the embedded asset table), with test services: the cloud at the
// address given, an in-memory keyring holding the given session, a browser
// that only records, and a simulated USB HID dive computer.
//
// Arguments: --cloud <base URL> [--session <stored session JSON>] [--dives <count>]
// Standard output: "CALL <name>" for each command the page calls, and
// "REPORT <kind> <json>" for each `test_report` call.
// Standard input, one control line at a time:
//   eval <script>      run the script in the import window's page
//   snapshot <path>    save the import window as PNG, answer "SNAPSHOT <w> <h> drawn"
//                      ("blank" in place of "drawn" when every pixel is the same)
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
};

Options read_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--cloud") options.cloud = argv[i + 1];
        if (name == "--session") options.session = argv[i + 1];
        if (name == "--dives") options.dives = std::stoi(argv[i + 1]);
    }
    return options;
}

void say(const std::string& line) {
    std::cout << line << std::endl;
}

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
        dive.year = 2024;
        dive.month = 6;
        dive.day = day;
        dive.hour = 9;
        dive.timezone = 3600;
        dive.divetime_s = 120 + 15 * static_cast<unsigned>(day);
        dive.maxdepth_m = 8.0 + day;
        dive.records = {qvl::dcsim::time_ms(0),      qvl::dcsim::depth_m(0.5),
                        qvl::dcsim::time_ms(60000),  qvl::dcsim::depth_m(8.0 + day),
                        qvl::dcsim::time_ms(120000), qvl::dcsim::depth_m(0.5)};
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
        auto* host = new qvl::commands::ShellHost(shell, cloud, keyring, browser);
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

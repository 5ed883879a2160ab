// The least a WebKitGTK program needs to show the test page: one window, one
// web view, the page served from the same asset table under the same scheme
// and the same script object, every call answered at once on the main thread.
// The start-up benchmark's yardstick for the shell. Prints "MAPPED" when the
// window first maps and "REPORT <kind> <json>" for each test_report call.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "asset_table.h"
#include "shell/page_protocol.h"

namespace qvl::config {
std::string_view shell_global_script();
}

namespace {

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer web_view) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    if (!message.is_object() || !message.contains("id")) return;
    const nlohmann::json args = message.value("args", nlohmann::json::object());
    nlohmann::json answer;
    const std::string name = message.value("cmd", std::string());
    if (name == "test_report") {
        std::cout << "REPORT " << args.value("kind", std::string("?")) << " "
                  << args.value("value", nlohmann::json()).dump() << std::endl;
    } else if (name == "plugin:event|listen") {
        answer = args.value("handler", nlohmann::json());
    }
    const std::string script =
        "window.__qvlBridge.answer(" + message["id"].dump() + ",true," + answer.dump() + ")";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(web_view), script.c_str(), -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    static const qvl::config::AssetTable assets(qvl::config::embedded_asset_data());
    WebKitWebContext* context = webkit_web_context_new();
    qvl::shell::register_page_protocol(context, assets);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string source(qvl::config::shell_global_script());
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler(content, "qvl");

    GtkWidget* web_view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                  "user-content-manager", content, nullptr));
    g_signal_connect(content, "script-message-received::qvl", G_CALLBACK(on_message), web_view);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "quorvale connector");
    gtk_window_set_default_size(GTK_WINDOW(window), 820, 680);
    gtk_container_add(GTK_CONTAINER(window), web_view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "map",
                     G_CALLBACK(+[](GtkWidget*, gpointer) { std::cout << "MAPPED" << std::endl; }),
                     nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web_view), "qvl://localhost/import.html");
    gtk_widget_show_all(window);
    gtk_main();
}

/*
 * Serves the embedded asset table to WebKit under the "qvl" scheme. register_page_protocol passes
 * the table to serve as user data and marks the scheme secure and local. serve answers each
 * request from the table, either with the asset's bytes and a content type chosen from the path,
 * or with a not-found error.
 */
#include "shell/page_protocol.h"

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace qvl::shell {
namespace {

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto* assets = static_cast<const config::AssetTable*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // Keys always start with a slash: a path "app.js" becomes "/app.js", and a null path becomes
    // "/".
    const std::string key =
        path != nullptr && path[0] == '/' ? path : "/" + std::string(path ? path : "");
    std::optional<std::vector<unsigned char>> bytes = assets->get(key);
    if (!bytes) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", key.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = bytes->size();
    // The bytes move to a heap vector that the GBytes deletes on its last unref, so the stream can
    // outlive this call without another copy of the asset.
    auto* owned = new std::vector<unsigned char>(std::move(*bytes));
    GBytes* body = g_bytes_new_with_free_func(
        owned->data(), size,
        [](gpointer vector) { delete static_cast<std::vector<unsigned char>*>(vector); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    const std::string content_type(config::content_type_for(key));
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size),
                                     content_type.c_str());
    g_object_unref(stream);
    g_bytes_unref(body);
}

}  // namespace

void register_page_protocol(WebKitWebContext* context, const config::AssetTable& assets) {
    webkit_web_context_register_uri_scheme(context, "qvl", serve,
                                           const_cast<config::AssetTable*>(&assets), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "qvl");
    webkit_security_manager_register_uri_scheme_as_local(security, "qvl");
}

}  // namespace qvl::shell

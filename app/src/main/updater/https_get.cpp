/*
 * Fetches one HTTPS address with libcurl's easy interface and gives back the status, the reason
 * phrase and the body. Each call builds its own handle. libcurl's body callback fills the reply's
 * body through a BodySink, and its header callback fills the same reply's reason, both during
 * curl_easy_perform. Transport failures become errors, while any HTTP status, 404 and 500
 * included, comes back as a reply for the caller to judge.
 */
#include "updater/https_get.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace qvl::updater {
namespace {

// Lets unique_ptr release the easy handle with curl_easy_cleanup on every return path of
// https_get.
struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Where the body goes, up to its limit.
struct BodySink {
    HttpsReply& reply;
    uint64_t limit = 0;
    bool too_large = false;
};

// The body callback gets size*count bytes per call. Returning fewer makes libcurl abort with a
// write error, so too_large is set first to let https_get report the limit instead. A body exactly
// at the limit is kept. With limit 100 and 90 bytes stored, a 10-byte chunk makes 100 and is
// taken, while an 11-byte chunk makes 101 and is refused. Limit zero takes everything.
size_t append_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t bytes = size * count;
    if (sink->limit != 0 && sink->reply.body.size() + bytes > sink->limit) {
        sink->too_large = true;
        return 0;  // ends the transfer
    }
    sink->reply.body.append(data, bytes);
    return bytes;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 404 Not Found").
size_t read_status_line(char* data, size_t size, size_t count, void* user) {
    // Called once per header line, and only lines starting with HTTP/ are status lines. The reason
    // is cleared on each one, so after a redirect only the final status line's phrase remains.
    // "HTTP/1.1 301 Moved Permanently\r\n" has spaces at 8 and 12, giving "Moved Permanently" once
    // trimmed. "HTTP/1.1 200\r\n" has no second space and leaves the reason empty.
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        auto* reply = static_cast<HttpsReply*>(user);
        reply->reason.clear();
        const size_t code_start = line.find(' ');
        const size_t reason_start =
            code_start == std::string_view::npos ? code_start : line.find(' ', code_start + 1);
        if (reason_start != std::string_view::npos) {
            std::string_view reason = line.substr(reason_start + 1);
            while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) {
                reason.remove_suffix(1);
            }
            reply->reason = std::string(reason);
        }
    }
    // The whole line is always reported as consumed; a smaller count would make libcurl abort the
    // transfer.
    return size * count;
}

}  // namespace

std::string HttpsReply::status_text() const {
    std::string text = std::to_string(status);
    if (!reason.empty()) text += " " + reason;
    return text;
}

Result<HttpsReply> https_get(const std::string& url, const HttpsOptions& options) {
    static std::once_flag global_init;
    // curl_global_init runs once per process, before the first easy handle, even when several
    // threads call https_get at the same time.
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    // Checked before any network work; the protocol options below hold redirects to https as well.
    if (!std::string_view(url).starts_with("https://")) {
        return make_error("only https addresses are allowed: " + url);
    }
    std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
    if (!curl) return make_error("the HTTPS client could not be created");
    CURL* handle = curl.get();

    HttpsReply reply;
    BodySink body{reply, options.body_limit};
    // Zeroed so that an empty first byte tells that libcurl left no detailed message. It must
    // outlive curl_easy_perform, which writes into it.
    char error_text[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, CurlListDeleter> headers;
    if (!options.accept.empty()) {
        headers.reset(curl_slist_append(nullptr, ("Accept: " + options.accept).c_str()));
    }

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // HTTP/1.1 status lines carry the reason phrase that failures report.
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    // Lets libcurl refuse a reply whose declared size is over the limit before its body arrives;
    // append_body still guards bodies whose size is not declared.
    if (options.body_limit != 0) {
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(options.body_limit));
    }
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, read_status_line);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reply);
    // connect_time_limit is in seconds and libcurl takes milliseconds, so 30 s becomes 30000.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_time_limit.count() * 1000));
    // Less than 1 byte per second for stall_time_limit seconds counts as a stall and ends the
    // transfer.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(options.stall_time_limit.count()));
    // Zero or a negative value leaves libcurl with no overall time limit.
    if (options.time_limit.count() > 0) {
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.time_limit.count()));
    }
    if (!options.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, options.ca_file.c_str());
    if (!options.user_agent.empty()) {
        curl_easy_setopt(handle, CURLOPT_USERAGENT, options.user_agent.c_str());
    }
    if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = curl_easy_perform(handle);
    // too_large is tested first because append_body's refusal surfaces as a write error, which
    // would otherwise be reported with libcurl's text.
    if (body.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return make_error("the reply is larger than " + std::to_string(options.body_limit) +
                          " bytes");
    }
    if (code != CURLE_OK) {
        return make_error(error_text[0] != '\0' ? std::string(error_text)
                                                : std::string(curl_easy_strerror(code)));
    }
    // Read only after success; with redirects followed, this is the status of the final reply.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

}  // namespace qvl::updater

/*
 * Sends one HTTP request per call on a fresh libcurl easy handle and turns the outcome into a
 * Response or an Error. perform builds the header list, sets the protocol, redirect, certificate
 * and time options, and collects the body into the Response through collect_body. When a stall or
 * answer limit is set, a TransferWatch on perform's stack receives libcurl's progress and header
 * callbacks. It aborts the transfer and leaves its reason, which perform reports in place of
 * libcurl's text.
 */
#include "http/http.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qvl::http {
namespace {

// Redirects beyond this count make curl_easy_perform fail, and perform then answers an Error.
constexpr long kMaxRedirects = 5;

void global_init() {
    // call_once makes concurrent first calls to perform initialise libcurl's global state only
    // once per process.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's write callback appends each received chunk to the std::string given as WRITEDATA.
// Answering any count other than size * count would make libcurl abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    body->append(data, size * count);
    return size * count;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// perform rejects a header containing CR or LF, so each entry stays exactly one header line of the
// request.
bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// libcurl's text for `code`, then ": " and the detail when libcurl wrote one. perform zeroes the
// buffer, so an empty detail means none was written.
std::string describe(CURLcode code, const char* detail) {
    std::string text = curl_easy_strerror(code);
    if (detail[0] != '\0') {
        text += ": ";
        text += detail;
    }
    return text;
}

// Watches a transfer for the stall and answer limits. libcurl's own low-speed
// limit counts both directions at once, so it would also fire while the
// server works on a request it has received whole.
class TransferWatch {
public:
    using Clock = std::chrono::steady_clock;

    // last_move_ starts at construction, so the first stall window counts from before the
    // connection is made. body_size_ is the number of bytes to upload, 0 when no body is sent.
    TransferWatch(const Limits& limits, curl_off_t body_size)
        : limits_(limits), body_size_(body_size), last_move_(Clock::now()) {}

    // libcurl's progress callback; non-zero aborts the transfer.
    static int on_progress(void* user, curl_off_t /*dltotal*/, curl_off_t dlnow,
                           curl_off_t /*ultotal*/, curl_off_t ulnow) {
        // Answering non-zero makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK, and check
        // has then set reason_.
        return static_cast<TransferWatch*>(user)->check(dlnow, ulnow) ? 0 : 1;
    }

    // libcurl's header callback: a final status line begins the answer (an
    // interim "100 Continue" does not).
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto& watch = *static_cast<TransferWatch*>(user);
        const std::string_view line(data, size * count);
        watch.last_move_ = Clock::now();
        if (line.starts_with("HTTP/")) {
            const size_t space = line.find(' ');
            // The character after the first space is the status code's first digit. "HTTP/1.1 100
            // Continue" leaves answer_begun_ false and "HTTP/1.1 200 OK" sets it; each status line
            // overwrites the flag.
            watch.answer_begun_ = space != std::string_view::npos && space + 1 < line.size() &&
                                  line[space + 1] != '1';
        }
        return size * count;
    }

    // Why the transfer was abandoned, once it was.
    const std::optional<std::string>& reason() const { return reason_; }

private:
    bool check(curl_off_t down, curl_off_t up) {
        const Clock::time_point now = Clock::now();
        // Any change of either counter resets the clock, so a slow transfer that keeps moving is
        // never aborted.
        if (down != down_ || up != up_) {
            down_ = down;
            up_ = up;
            last_move_ = now;
            return true;
        }
        // The request counts as sent whole once the upload count reaches body_size_. With no body
        // that holds from the start, so the answer limit then also covers connecting.
        const bool awaiting_answer = !answer_begun_ && up >= body_size_;
        const std::chrono::seconds limit =
            awaiting_answer && limits_.answer.count() > 0 ? limits_.answer : limits_.stall;
        // A zero limit disables the check. Example: stall 30 s, answer 0, counters unchanged for
        // 31 s; 31 ≥ 30, so the transfer aborts with "no data moved for 30 s".
        if (limit.count() <= 0 || now - last_move_ < limit) return true;
        const std::string seconds = std::to_string(limit.count());
        reason_ =
            awaiting_answer && limits_.answer.count() > 0
                ? "the server did not answer within " + seconds + " s of receiving the request"
                : "no data moved for " + seconds + " s";
        return false;
    }

    Limits limits_;
    curl_off_t body_size_;
    Clock::time_point last_move_;
    curl_off_t down_ = 0;
    curl_off_t up_ = 0;
    bool answer_begun_ = false;
    std::optional<std::string> reason_;
};

}  // namespace

Result<Response> perform(const Request& request) {
    global_init();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return make_error("could not start an HTTP client");
    CURL* handle = easy.get();

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const std::string& header : request.headers) {
        if (has_line_break(header)) return make_error("invalid HTTP header");
        // curl_slist_append answers the list's head, which is the same pointer once the list is
        // non-empty. On failure it answers null and leaves the old list intact, and `headers`
        // still frees it.
        curl_slist* appended = curl_slist_append(headers.get(), header.c_str());
        if (appended == nullptr) return make_error("out of memory");
        // Releasing first matters because resetting to the same pointer would free the list that
        // `appended` still heads.
        headers.release();
        headers.reset(appended);
    }

    Response response;
    // libcurl writes its detail here during curl_easy_perform.
    char error_detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_detail);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

    // POST always sends a body, even an empty one. Any other method sends one only when it is not
    // empty.
    const bool sends_body = request.method == "POST" || !request.body.empty();
    if (sends_body) {
        // libcurl reads the body from request.body without copying it, which works because
        // `request` outlives curl_easy_perform.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }
    if (request.method != "GET" && request.method != "POST") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const Limits& limits = request.limits;
    if (limits.connect.count() > 0) {
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(limits.connect.count()));
    }
    if (limits.total.count() > 0) {
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    }
    TransferWatch watch(limits, sends_body ? static_cast<curl_off_t>(request.body.size()) : 0);
    // NOPROGRESS must be cleared, or libcurl never calls the progress callback.
    if (limits.stall.count() > 0 || limits.answer.count() > 0) {
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &TransferWatch::on_progress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &watch);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &TransferWatch::on_header);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &watch);
    }

    const CURLcode code = curl_easy_perform(handle);
    // Only the watch aborts through a callback, and its reason names the limit that fired.
    if (code == CURLE_ABORTED_BY_CALLBACK && watch.reason()) return make_error(*watch.reason());
    if (code != CURLE_OK) return make_error(describe(code, error_detail));
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

std::string bearer(std::string_view token) {
    std::string header = "Authorization: Bearer ";
    header += token;
    return header;
}

std::string api_key(std::string_view anon_key) {
    std::string header = "apikey: ";
    header += anon_key;
    return header;
}

}  // namespace qvl::http

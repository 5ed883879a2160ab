/*
 * Runs a browser sign-in with PKCE from start to stored session. sign_in_blocking binds a loopback
 * listener (with retries), opens the provider's authorize page, and loops on wait_for_callback.
 * Each callback's code is exchanged at the token endpoint, and the reply becomes the session that
 * is written to the store. The SIGN_IN_GEN value taken at the start is checked on every wait turn,
 * so a newer sign-in or a cancel ends this one. A refused exchange does not end the flow: the wait
 * goes on until the deadline.
 */
#include "auth/sign_in.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "auth/loopback_listener.h"
#include "auth/pkce.h"

namespace qvl::auth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The first bind counts as an attempt, so seven attempts allow six pauses of 400 ms, about 2.4 s
// of waiting at most.
constexpr int kBindAttempts = 7;
constexpr auto kBindPause = 400ms;
// The longest single wait on the listener, which bounds how late a cancel or the deadline is
// noticed.
constexpr auto kWaitTurn = 500ms;
constexpr std::string_view kCallbackPrefix = "/callback?";
// Ten years: any longer limit waits as long, and the deadline stays representable.
constexpr uint64_t kLongestLimitSeconds = 10ULL * 365 * 24 * 3600;

// On failure, the error carries the message of the last bind attempt only.
Result<std::unique_ptr<LoopbackListener>> bind_with_retries(uint16_t port) {
    Result<std::unique_ptr<LoopbackListener>> listener = LoopbackListener::bind(port);
    for (int attempt = 2; !listener && attempt <= kBindAttempts; ++attempt) {
        std::this_thread::sleep_for(kBindPause);
        listener = LoopbackListener::bind(port);
    }
    if (listener) return listener;
    return make_error("cannot bind 127.0.0.1:" + std::to_string(port) + ": " + listener.message());
}

// The value of the first "code" pair of the callback's query, taken as sent.
std::optional<std::string> code_from_target(std::string_view target) {
    // Callers pass only targets that start with the prefix, so this skips "/callback?". For
    // "/callback?state=x&code=ab&code=cd" the result is "ab". A piece such as "code" without '='
    // is skipped, and no percent-decoding is done.
    std::string_view query = target.substr(kCallbackPrefix.size());
    while (true) {
        const size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const size_t eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == "code") {
            return std::string(piece.substr(eq + 1));
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

// Waits for the browser's redirect, answering every other request 404. At
// the deadline a failed exchange of an earlier callback, if any, is the error.
Result<IncomingRequest> wait_for_callback(LoopbackListener& listener, uint64_t generation,
                                          Clock::time_point deadline,
                                          const std::optional<Error>& failed_exchange) {
    while (true) {
        if (SIGN_IN_GEN.load() != generation) return make_error("sign-in cancelled");
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return failed_exchange.value_or(make_error("sign-in timed out"));
        // Rounding up keeps the wait above zero while any time is left. With 1.2 s left the turns
        // wait 500, 500 and 200 ms.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        Result<std::optional<IncomingRequest>> next =
            listener.next(std::min<std::chrono::milliseconds>(left, kWaitTurn));
        if (!next) return make_error("loopback server error: " + next.message());
        // An empty turn loops back so that cancellation and the deadline are checked again.
        if (!next->has_value()) continue;
        IncomingRequest request = std::move(**next);
        if (request.target().size() >= kCallbackPrefix.size() &&
            request.target().starts_with(kCallbackPrefix)) {
            return request;
        }
        // Requests to any other path are refused and do not end the wait.
        request.answer(404, "", "");
    }
}

// The JSON reader's message without the piece of input it quotes ("; last
// read: '...'"), which may be part of a token.
std::string reader_error(const nlohmann::json::exception& error) {
    std::string message = error.what();
    const size_t quoted = message.find("; last read: ");
    if (quoted != std::string::npos) message.resize(quoted);
    return message;
}

// The token endpoint's reply to the code; an error when it gave none or
// refused the code.
Result<std::string> exchange_code(const CloudConfig& config, const std::string& code,
                                  const std::string& verifier) {
    http::Request request;
    request.method = "POST";
    // The PKCE grant sends the code together with the verifier whose challenge went into the
    // authorize URL.
    request.url = config.cloud_base_url + "/auth/v1/token?grant_type=pkce";
    request.headers = {http::api_key(config.cloud_anon_key), http::kJsonContent};
    request.body = nlohmann::ordered_json{{"auth_code", code}, {"code_verifier", verifier}}.dump();
    request.limits = token_call_limits();
    Result<http::Response> response = http::perform(request);
    // A transport failure and any status of 400 or above give the same message. A body with a
    // lower status is passed on for parsing.
    if (!response || response->status >= 400) return make_error("PKCE token exchange failed");
    return std::move(response->body);
}

Result<nlohmann::json> parse_token_reply(const std::string& body) {
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return make_error(reader_error(e));
    }
}

}  // namespace

Result<StoredSession> sign_in_blocking(const CloudConfig& config, CredentialStore& store,
                                       Launcher& launcher, std::string_view provider,
                                       uint64_t limit_seconds) {
    // fetch_add returns the old value, so adding 1 gives the value this call produced. An older
    // sign-in still waiting now sees a mismatch and reports "sign-in cancelled".
    const uint64_t generation = SIGN_IN_GEN.fetch_add(1) + 1;
    const std::string chosen_provider = provider == "apple" ? "apple" : "google";
    Result<PkcePair> pkce = make_pkce_pair();
    if (!pkce) return pkce.error();

    // Binding comes before the browser opens, and the redirect uses the listener's actual port, so
    // the redirect target exists before the provider can send to it.
    Result<std::unique_ptr<LoopbackListener>> listener = bind_with_retries(config.sign_in_port);
    if (!listener) return listener.error();

    const std::string redirect_url =
        "http://127.0.0.1:" + std::to_string((*listener)->port()) + "/callback";
    const std::string authorize_url =
        config.cloud_base_url + "/auth/v1/authorize?provider=" + chosen_provider +
        "&redirect_to=" + redirect_url + "&code_challenge=" + pkce->challenge +
        "&code_challenge_method=s256";
    if (!launcher.open_url(authorize_url)) return make_error("could not open system browser");

    // The clamp keeps now + limit representable in the steady clock's duration.
    const auto limit = std::chrono::seconds(std::min(limit_seconds, kLongestLimitSeconds));
    const Clock::time_point deadline = Clock::now() + limit;
    // Any program or web page can reach the port before the browser does: a
    // callback whose code the cloud refuses is answered, and the wait goes on.
    std::optional<Error> failed_exchange;
    while (true) {
        Result<IncomingRequest> callback =
            wait_for_callback(**listener, generation, deadline, failed_exchange);
        // Cancellation, the deadline and listener errors end the sign-in here.
        if (!callback) return callback.error();

        const std::optional<std::string> code = code_from_target(callback->target());
        // The browser gets a page before the code is checked. A redirect without a code then ends
        // the sign-in instead of waiting on.
        callback->answer(200, "text/html; charset=utf-8", answer_page(code.has_value()));
        if (!code) {
            return make_error("no code in redirect — is " + redirect_url +
                              " in Supabase's Redirect URLs allow-list?");
        }

        Result<std::string> exchanged = exchange_code(config, *code, pkce->verifier);
        if (!exchanged) {
            // Remembered so that a timeout reports the latest refusal rather than a bare timeout.
            // The next callback is tried with the same verifier.
            failed_exchange = exchanged.error();
            continue;
        }
        Result<nlohmann::json> reply = parse_token_reply(*exchanged);
        if (!reply) return reply.error();
        Result<StoredSession> session = session_from_tokens(*reply);
        if (!session) return session.error();
        // The session is returned only once it is stored. A store failure fails the sign-in even
        // though tokens were obtained.
        if (Result<void> stored = store_session(store, *session); !stored) return stored.error();
        return session;
    }
}

}  // namespace qvl::auth

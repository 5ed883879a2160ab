#include "fake_cloud.h"

#include <httplib.h>

#include <algorithm>

#include "auth/pkce.h"

namespace qvl::fake {

using nlohmann::json;
using nlohmann::ordered_json;

// Names are lowercased here because record stores header names lowercased, so
// header("Authorization") finds "authorization".
std::string Recorded::header(const std::string& name) const {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const auto found = headers.find(lower);
    return found == headers.end() ? "" : found->second;
}

std::string Recorded::param(const std::string& name) const {
    const auto found = params.find(name);
    return found == params.end() ? "" : found->second;
}

// Parsing does not throw: a malformed body gives a discarded value, which the token route rejects
// through its is_object check.
ordered_json Recorded::json() const {
    return ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
}

Reply Reply::json(const ordered_json& value, int status) {
    Reply reply;
    reply.status = status;
    reply.body = value.dump();
    return reply;
}

namespace {

Recorded record(const httplib::Request& request) {
    Recorded recorded;
    recorded.method = request.method;
    recorded.path = request.path;
    recorded.target = request.target;
    for (const auto& [key, value] : request.params) recorded.params.emplace(key, value);
    for (const auto& [name, value] : request.headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        recorded.headers.emplace(lower, value);
    }
    recorded.body = request.body;
    return recorded;
}

// The "Bearer " prefix is matched case-sensitively; anything else gives empty text, and that
// matches no token because every issued access token starts with "access-".
std::string bearer_token(const Recorded& request) {
    const std::string value = request.header("Authorization");
    const std::string prefix = "Bearer ";
    return value.rfind(prefix, 0) == 0 ? value.substr(prefix.size()) : "";
}

Reply refused(int status, const char* error) {
    return Reply::json({{"error", error}}, status);
}

}  // namespace

FakeCloud::FakeCloud() : server_(std::make_unique<httplib::Server>()) {
    user_ = {{"id", "user-1"},
             {"email", "diver@example.com"},
             {"user_metadata", {{"full_name", "Dee Diver"}, {"avatar_url", "https://img/d.png"}}}};
    auto handle = [this](const httplib::Request& request, httplib::Response& response) {
        const Reply reply = dispatch(record(request));
        response.status = reply.status;
        for (const auto& [name, value] : reply.headers) response.set_header(name, value);
        if (!reply.body.empty()) response.set_content(reply.body, reply.content_type.c_str());
    };
    const std::string any = ".*";
    server_->Get(any, handle)
        .Post(any, handle)
        .Put(any, handle)
        .Patch(any, handle)
        .Delete(any, handle);
    // The OS picks a free port, and the listening thread starts only after the bind, so url() is
    // already valid when the constructor returns. The loop that follows waits for is_running so
    // tests never connect before the server accepts.
    port_ = static_cast<uint16_t>(server_->bind_to_any_port("127.0.0.1"));
    serving_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeCloud::~FakeCloud() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    // Silent handlers are released before the server is stopped, so a request blocked in one can
    // finish and stop() and join() can return.
    released_.notify_all();
    server_->stop();
    serving_.join();
}

std::string FakeCloud::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// Both base URLs point at this one server, so auth and backend calls all land in dispatch.
auth::CloudConfig FakeCloud::config() const {
    auth::CloudConfig config;
    config.cloud_base_url = url();
    config.cloud_anon_key = kAnonKey;
    config.backend_base_url = url();
    config.sign_in_port = 0;
    config.stall_limit = std::chrono::seconds(2);
    config.answer_limit = std::chrono::seconds(3);
    return config;
}

void FakeCloud::script(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    scripted_[method + " " + path] = std::move(handler);
}

// The handler blocks until the destructor sets closing_ and then returns a default Reply; it lets
// a test hold a request open while the client's own limits run out.
Handler FakeCloud::silent() {
    return [this](const Recorded&) {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return closing_; });
        return Reply{};
    };
}

// An empty path returns every recorded request in the order received.
std::vector<Recorded> FakeCloud::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<Recorded> matching;
    for (const Recorded& request : received_) {
        if (path.empty() || request.path == path) matching.push_back(request);
    }
    return matching;
}

void FakeCloud::set_user(json user) {
    std::lock_guard lock(mutex_);
    user_ = std::move(user);
}

void FakeCloud::set_logbook(json rows) {
    std::lock_guard lock(mutex_);
    logbook_ = std::move(rows);
}

json FakeCloud::token_reply() {
    std::lock_guard lock(mutex_);
    return issue_tokens_locked();
}

bool FakeCloud::token_is_valid(const std::string& access_token) const {
    std::lock_guard lock(mutex_);
    return access_tokens_.count(access_token) != 0;
}

// The caller must already hold mutex_. The counter pairs the tokens, so the first call issues
// access-1 and refresh-1, and the second issues access-2 and refresh-2. The user is included only
// while it is not null.
json FakeCloud::issue_tokens_locked() {
    ++issued_;
    const std::string access = "access-" + std::to_string(issued_);
    const std::string refresh = "refresh-" + std::to_string(issued_);
    access_tokens_.insert(access);
    refresh_tokens_.insert(refresh);
    json reply = {{"access_token", access},
                  {"token_type", "bearer"},
                  {"expires_in", 3600},
                  {"refresh_token", refresh}};
    if (!user_.is_null()) reply["user"] = user_;
    return reply;
}

Reply FakeCloud::dispatch(const Recorded& request) {
    Handler scripted;
    {
        std::lock_guard lock(mutex_);
        // Every request is recorded before routing, including scripted and refused ones.
        received_.push_back(request);
        const auto found = scripted_.find(request.method + " " + request.path);
        if (found != scripted_.end()) scripted = found->second;
    }
    // The script is called outside the lock, so a silent handler can block, and other handlers can
    // call token_reply or token_is_valid without deadlocking.
    if (scripted) return scripted(request);

    const std::string route = request.method + " " + request.path;
    // Authorize and token are routed before the token check because they run before any token
    // exists.
    if (route == "GET /auth/v1/authorize") return authorize(request);
    if (route == "POST /auth/v1/token") return token(request);
    if (!authorized(request)) return refused(401, "invalid token");
    if (route == "GET /rest/v1/dives") return logbook_page(request);
    if (route == "POST /rest/v1/rpc/touch_platform") return Reply{204, "", "", {}};
    if (route == "GET /oauth/suunto/status") {
        return Reply::json({{"available", true}, {"connected", false}});
    }
    if (route == "POST /sessions/upload-samples") {
        const ordered_json body = request.json();
        // One "imported" result is returned per submitted dive; for example, three dives give
        // three results, and a body without "dives" gives an empty list.
        const size_t dives = body.contains("dives") ? body["dives"].size() : 0;
        return Reply::json(
            {{"session_id", "upload-1"},
             {"results", ordered_json(std::vector<std::string>(dives, "imported"))}});
    }
    if (route == "POST /diagnostics") return Reply{204, "", "", {}};
    return refused(404, "no such route");
}

bool FakeCloud::authorized(const Recorded& request) const {
    // Paths under /rest/ also need the anon key in the apikey header; other routes, such as
    // /oauth/suunto/status, need only the bearer token.
    const bool cloud_route = request.path.rfind("/rest/", 0) == 0;
    if (cloud_route && request.header("apikey") != kAnonKey) return false;
    return token_is_valid(bearer_token(request));
}

Reply FakeCloud::authorize(const Recorded& request) {
    std::string code;
    {
        std::lock_guard lock(mutex_);
        code = "code-" + std::to_string(code_challenges_.size() + 1);
        code_challenges_[code] = request.param("code_challenge");
    }
    Reply reply{302, "", "text/plain", {}};
    reply.headers["Location"] = request.param("redirect_to") + "?code=" + code;
    return reply;
}

Reply FakeCloud::token(const Recorded& request) {
    if (request.header("apikey") != kAnonKey) return refused(401, "no api key");
    const ordered_json body = request.json();
    if (!body.is_object()) return refused(400, "bad body");
    std::lock_guard lock(mutex_);
    // The grant type is read from the query string, while the code, verifier and refresh token
    // come from the JSON body.
    const std::string grant = request.param("grant_type");
    if (grant == "pkce") {
        const auto found = code_challenges_.find(body.value("auth_code", ""));
        if (found == code_challenges_.end()) return refused(400, "unknown code");
        const std::string challenge = found->second;
        // The code is erased before the verifier is checked, so each code is single-use even when
        // the exchange fails.
        code_challenges_.erase(found);
        if (auth::pkce_challenge(body.value("code_verifier", "")) != challenge) {
            return refused(400, "code verifier does not match");
        }
        return Reply::json(issue_tokens_locked());
    }
    if (grant == "refresh_token") {
        const auto found = refresh_tokens_.find(body.value("refresh_token", ""));
        if (found == refresh_tokens_.end()) return refused(400, "invalid refresh token");
        // Refresh tokens rotate: the used one is erased and a new pair is issued, while earlier
        // access tokens stay valid.
        refresh_tokens_.erase(found);
        return Reply::json(issue_tokens_locked());
    }
    return refused(400, "unsupported grant");
}

Reply FakeCloud::logbook_page(const Recorded& request) {
    const size_t limit =
        std::stoul(request.param("limit").empty() ? "1000" : request.param("limit"));
    const size_t offset =
        std::stoul(request.param("offset").empty() ? "0" : request.param("offset"));
    std::lock_guard lock(mutex_);
    json page = json::array();
    // The defaults are limit 1000 and offset 0; for example, with five rows, offset 2 and limit 2
    // return rows 2 and 3, and an offset past the end returns an empty array.
    for (size_t i = offset; i < logbook_.size() && page.size() < limit; ++i)
        page.push_back(logbook_[i]);
    Reply reply;
    reply.body = page.dump();
    return reply;
}

}  // namespace qvl::fake

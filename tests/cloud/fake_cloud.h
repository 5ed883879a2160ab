// A scriptable stand-in for the cloud project (authentication, logbook REST)
// and the backend (upload, diagnostics, Suunto status) on 127.0.0.1. It models
// the services' normal behaviour, records every request, and lets a test
// replace the answer of any route.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/cloud_config.h"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace qvl::fake {

struct Recorded {
    std::string method;
    std::string path;    // decoded path, without the query
    std::string target;  // path and query as sent
    std::multimap<std::string, std::string> params;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& name) const;  // empty when absent
    std::string param(const std::string& name) const;   // first value; empty when absent
    nlohmann::ordered_json json() const;                // the body, key order kept
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::map<std::string, std::string> headers;

    static Reply json(const nlohmann::ordered_json& value, int status = 200);
};

using Handler = std::function<Reply(const Recorded&)>;

class FakeCloud {
public:
    static constexpr const char* kAnonKey = "test-anon-key";

    FakeCloud();
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    std::string url() const;  // http://127.0.0.1:<port>
    uint16_t port() const { return port_; }
    // Cloud project and backend both here, the sign-in on any free port and
    // a stall limit of 2 s.
    auth::CloudConfig config() const;

    // Replaces the built-in answer of a route, e.g. ("POST", "/diagnostics").
    void script(const std::string& method, const std::string& path, Handler handler);
    // A handler that answers nothing until the fake is destroyed.
    Handler silent();

    // Requests received so far, all or those to one path, in arrival order.
    std::vector<Recorded> requests(const std::string& path = "") const;

    // The `user` object of token replies.
    void set_user(nlohmann::json user);
    // Rows of the logbook, in order, served in pages by limit and offset.
    void set_logbook(nlohmann::json rows);
    // Issues a fresh token pair and answers as the token endpoint would.
    nlohmann::json token_reply();
    // True while an issued access token has not been replaced by a refresh.
    bool token_is_valid(const std::string& access_token) const;

private:
    Reply dispatch(const Recorded& request);
    Reply authorize(const Recorded& request);
    Reply token(const Recorded& request);
    Reply logbook_page(const Recorded& request);
    bool authorized(const Recorded& request) const;
    nlohmann::json issue_tokens_locked();

    std::unique_ptr<httplib::Server> server_;
    std::thread serving_;
    uint16_t port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool closing_ = false;
    std::vector<Recorded> received_;
    std::map<std::string, Handler> scripted_;
    nlohmann::json user_;
    nlohmann::json logbook_ = nlohmann::json::array();
    std::map<std::string, std::string> code_challenges_;  // code → challenge
    std::set<std::string> access_tokens_;
    std::set<std::string> refresh_tokens_;
    int issued_ = 0;
};

}  // namespace qvl::fake

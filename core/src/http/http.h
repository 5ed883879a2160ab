// Outgoing HTTP over libcurl: one client per call, certificate and host
// checks always on, at most 5 redirects. A reply with any status is a
// Response; only a transport failure (no reply at all) is an Error, whose
// message is libcurl's description of the failure.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/result.h"

namespace qvl::http {

// Time limits of one request; a zero field sets no limit of that kind.
struct Limits {
    std::chrono::milliseconds connect{0};  // to establish the connection
    std::chrono::milliseconds total{0};    // for the whole exchange
    // Give up when no byte moves this long while the request is sent or the
    // answer arrives.
    std::chrono::seconds stall{0};
    // Once the request is sent whole, how long the server may work before the
    // answer begins; zero: the stall limit holds there too.
    std::chrono::seconds answer{0};
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;                  // sent when not empty, or when the method is POST
    Limits limits;
};

struct Response {
    long status = 0;  // of the last reply, after redirects
    std::string body;
};

Result<Response> perform(const Request& request);

// The usual request headers.
std::string bearer(std::string_view token);      // "Authorization: Bearer <token>"
std::string api_key(std::string_view anon_key);  // "apikey: <key>"
inline constexpr const char* kJsonContent = "Content-Type: application/json";

}  // namespace qvl::http

// One blocking HTTPS GET over libcurl (HTTP/1.1): https only (redirects too),
// the peer's certificate and host name verified, at most 5 redirects, and
// given up when the server stalls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace qvl::updater {

struct HttpsOptions {
    std::string ca_file;                      // trusted certificates; empty: the system's
    std::chrono::milliseconds time_limit{0};  // whole request; zero: none
    std::chrono::seconds connect_time_limit{30};
    // Given up when no byte arrives for this long, so a server that stops
    // answering cannot hold the caller for ever.
    std::chrono::seconds stall_time_limit{60};
    std::string accept;      // header Accept; empty: none
    std::string user_agent;  // empty: none
    // The largest body taken; a larger one is given up as it arrives (or at
    // once, when the server declares its size). Zero: no limit.
    uint64_t body_limit = 0;
};

struct HttpsReply {
    long status = 0;
    std::string reason;  // reason phrase of the status line, when the server gave one
    std::string body;

    bool success() const { return status >= 200 && status < 300; }
    // "404 Not Found", or "404" without a reason phrase.
    std::string status_text() const;
};

// The reply of any status; an error only when no reply was had (address,
// connection, certificate, time limit, a body past the limit), carrying
// libcurl's description or "the reply is larger than {limit} bytes".
Result<HttpsReply> https_get(const std::string& url, const HttpsOptions& options);

}  // namespace qvl::updater

// Where the cloud services live and how long their connected requests may
// take. Every function that talks to a service takes one of these, so tests
// can point it at a server on 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "http/http.h"

namespace qvl::auth {

struct CloudConfig {
    std::string cloud_base_url;     // the cloud project, no trailing slash
    std::string cloud_anon_key;     // sent as `apikey` on every cloud request
    std::string backend_base_url;   // the backend, no trailing slash
    uint16_t sign_in_port = 53682;  // loopback redirect port; 0 binds any free port

    // Connected logbook pages, uploads and reports: a request during whose
    // sending or answer no byte moves for `stall_limit` is abandoned; once it
    // is sent whole, the server has `answer_limit` to begin its answer; none
    // may run longer than `transfer_limit` in all.
    std::chrono::seconds stall_limit{60};
    std::chrono::seconds answer_limit{300};
    std::chrono::seconds transfer_limit{900};
};

// The compiled-in settings of this build.
CloudConfig default_cloud_config();

// Time limits of the three kinds of request.
http::Limits token_call_limits();                               // 15 s for the whole request
http::Limits quick_call_limits();                               // 8 s for the whole request
http::Limits connected_call_limits(const CloudConfig& config);  // 30 s to connect, then the above

}  // namespace qvl::auth

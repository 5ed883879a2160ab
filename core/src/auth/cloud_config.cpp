/*
 * Supplies the compiled-in service addresses and the time limits for token, quick and connected
 * requests.
 */
#include "auth/cloud_config.h"

#include "qvl_settings.h"

namespace qvl::auth {

using namespace std::chrono_literals;

CloudConfig default_cloud_config() {
    CloudConfig config;
    config.cloud_base_url = settings::kCloudBaseUrl;
    config.cloud_anon_key = settings::kCloudAnonKey;
    config.backend_base_url = settings::kBackendBaseUrl;
    return config;
}

http::Limits token_call_limits() {
    return {.connect = 0ms, .total = 15s, .stall = 0s};
}

http::Limits quick_call_limits() {
    return {.connect = 0ms, .total = 8s, .stall = 0s};
}

// Only the 30 s connect limit is fixed; the other limits come from the config, so tests can
// shorten them.
http::Limits connected_call_limits(const CloudConfig& config) {
    return {.connect = 30s,
            .total = config.transfer_limit,
            .stall = config.stall_limit,
            .answer = config.answer_limit};
}

}  // namespace qvl::auth

// libFuzzer target: any bytes as a release feed, a minisign public key and
// signature, and an update archive, as they arrive from the network.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/archive.h"
#include "updater/minisign.h"
#include "updater/release_feed.h"
#include "updater/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    using namespace qvl::updater;

    if (const auto version = parse_semver(bytes)) {
        // Precedence is a total order: a version is never newer than itself.
        if (is_newer(*version, *version)) __builtin_trap();
    }

    const auto feed = nlohmann::json::parse(bytes, nullptr, false);
    if (!feed.is_discarded()) {
        const auto release = newer_release(feed, *parse_semver("0.2.4"), "linux-x86_64");
        // An offered release is exactly the feed's entry for the platform.
        if (release && release->has_value() &&
            feed["platforms"]["linux-x86_64"]["url"] != (*release)->url) {
            __builtin_trap();
        }
    }

    if (const auto key = parse_public_key(bytes)) {
        (void)verify_signature(*key, bytes, bytes);
    }
    PublicKey any_key;
    (void)verify_signature(any_key, bytes, "data");

    (void)signed_file_name(bytes);
    // A small limit, so that a short input inflating far still stops soon.
    (void)extract_program(bytes, 1 << 20);
    return 0;
}

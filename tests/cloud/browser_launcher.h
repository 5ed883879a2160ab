// A launcher that plays the browser: each opened address is handed to a
// script on a thread of its own, which visits pages on 127.0.0.1 the way a
// browser would (the request target is sent exactly as given).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/launcher.h"

namespace qvl::fake {

struct Visit {
    std::string url;
    int status = 0;  // 0 when the request failed
    std::string body;
    std::string location;  // the Location header of a redirect
};

class BrowserLauncher final : public auth::Launcher {
public:
    using Script = std::function<void(const std::string& opened_url, BrowserLauncher& browser)>;

    // Follows the sign-in: the authorize address, then its redirect.
    static void follow_sign_in(const std::string& opened_url, BrowserLauncher& browser);

    explicit BrowserLauncher(Script script = follow_sign_in);
    ~BrowserLauncher() override;

    Result<void> open_url(const std::string& url) override;

    // Makes `open_url` fail, as when no browser is installed.
    void set_failing(bool failing) { failing_ = failing; }
    // Waits until every script has finished.
    void wait_idle();

    Visit get(const std::string& url);
    std::vector<std::string> opened() const;
    std::vector<Visit> visits() const;

    // "http://127.0.0.1:<port>/callback" from an authorize address.
    static std::string redirect_of(const std::string& authorize_url);
    // The value of a query parameter of an address, as written.
    static std::string param_of(const std::string& url, const std::string& name);

private:
    Script script_;
    bool failing_ = false;
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    std::vector<Visit> visits_;
    std::vector<std::thread> running_;
};

}  // namespace qvl::fake

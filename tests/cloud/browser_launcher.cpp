/*
 * Plays the browser for sign-in tests. Each address passed to open_url is recorded and handed to
 * the script on a new thread, and the script fetches pages through get. get splits an http address
 * into host, port and target, sends one plain GET and records the visit. One mutex guards the
 * opened addresses, the visits and the running threads, and wait_idle joins the scripts.
 */
#include "browser_launcher.h"

#include <httplib.h>

namespace qvl::fake {

// Only one redirect is followed: the page the Location header points to is fetched, but a Location
// on that page is not.
void BrowserLauncher::follow_sign_in(const std::string& opened_url, BrowserLauncher& browser) {
    const Visit authorize = browser.get(opened_url);
    if (!authorize.location.empty()) browser.get(authorize.location);
}

BrowserLauncher::BrowserLauncher(Script script) : script_(std::move(script)) {}

BrowserLauncher::~BrowserLauncher() {
    wait_idle();
}

Result<void> BrowserLauncher::open_url(const std::string& url) {
    // The failing flag is checked before anything is recorded, so a refused open leaves opened()
    // and the threads unchanged.
    if (failing_) return make_error("no browser");
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    // The thread is kept so that wait_idle or the destructor can join it; a joinable std::thread
    // that is destroyed would call std::terminate.
    running_.emplace_back([this, url] { script_(url, *this); });
    return {};
}

void BrowserLauncher::wait_idle() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // The swap happens under the lock and the joins happen outside it, because scripts call
        // get, which takes the same mutex; joining while holding the lock would deadlock.
        threads.swap(running_);
    }
    for (std::thread& thread : threads) thread.join();
}

Visit BrowserLauncher::get(const std::string& url) {
    Visit visit;
    visit.url = url;
    const std::string scheme = "http://";
    const size_t host_start = url.rfind(scheme, 0) == 0 ? scheme.size() : 0;
    const size_t path_start = url.find('/', host_start);
    const std::string authority = url.substr(host_start, path_start - host_start);
    const std::string target = path_start == std::string::npos ? "/" : url.substr(path_start);
    const size_t colon = authority.rfind(':');
    httplib::Client client(authority.substr(0, colon), std::stoi(authority.substr(colon + 1)));
    // Stops httplib from re-encoding the target, so the query reaches the server as written.
    client.set_url_encode(false);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(10, 0);
    if (httplib::Result result = client.Get(target)) {
        visit.status = result->status;
        visit.body = result->body;
        visit.location = result->get_header_value("Location");
    }
    // Only the record is locked; the request itself runs unlocked, so scripts on several threads
    // can fetch pages at the same time.
    std::lock_guard lock(mutex_);
    visits_.push_back(visit);
    return visit;
}

std::vector<std::string> BrowserLauncher::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::vector<Visit> BrowserLauncher::visits() const {
    std::lock_guard lock(mutex_);
    return visits_;
}

std::string BrowserLauncher::param_of(const std::string& url, const std::string& name) {
    const std::string key = name + "=";
    size_t at = url.find('?');
    while (at != std::string::npos) {
        const size_t start = at + 1;
        // Matching starts right after a '?' or '&', so with key "to=" the parameter "redirect_to="
        // is not taken for it; the value ends at the next '&' or at the end of the address.
        if (url.compare(start, key.size(), key) == 0) {
            const size_t end = url.find('&', start);
            return url.substr(start + key.size(), end == std::string::npos
                                                      ? std::string::npos
                                                      : end - start - key.size());
        }
        at = url.find('&', start);
    }
    return "";
}

std::string BrowserLauncher::redirect_of(const std::string& authorize_url) {
    return param_of(authorize_url, "redirect_to");
}

}  // namespace qvl::fake

/*
 * Drives the blocking browser sign-in against a fake cloud, an in-memory session store and a
 * scripted browser, then checks the session it returns, what it stores, which pages the browser
 * sees and the error messages it reports. The fixture's sign_in wraps sign_in_blocking with the
 * fake cloud's config and the shared store. Each BrowserLauncher runs its script on the authorize
 * URL it is asked to open, so the test decides how and when the loopback callback is reached.
 * Raw-socket helpers and SlowClients test the loopback listener with requests that no real browser
 * would send. Cancelling works by bumping SIGN_IN_GEN.
 */
#include "auth/sign_in.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "auth/loopback_listener.h"
#include "browser_launcher.h"
#include "fake_cloud.h"
#include "log/log.h"
#include "memory_store.h"

namespace qvl::auth {
namespace {

using namespace std::chrono_literals;
using fake::BrowserLauncher;
using fake::FakeCloud;
using fake::MemoryStore;
using fake::Recorded;
using fake::Reply;

// Default wait limit passed to sign_in_blocking; the tests read it as seconds, since a limit of 2
// takes at least 2s and a limit of 0 times out at once.
constexpr uint64_t kLimit = 20;

// A browser that does nothing with the page it is asked to open.
void idle_browser(const std::string&, BrowserLauncher&) {}

// A browser that lands on the loopback callback with its own query.
BrowserLauncher::Script callback_with(std::string query) {
    // The query is captured by value so the script stays valid after callback_with returns.
    return [query](const std::string& url, BrowserLauncher& browser) {
        // redirect_of gives the callback address ending in "/callback", so the query is appended
        // straight onto the path.
        browser.get(BrowserLauncher::redirect_of(url) + query);
    };
}

// Lets a test act only once the sign-in has reached the point of opening the browser.
void wait_until_opened(const BrowserLauncher& browser) {
    // Polls every 10ms for at most 500 rounds, about 5s, and stops early once a URL has been
    // opened; after 5s it returns anyway and the caller's checks then fail.
    for (int i = 0; i < 500 && browser.opened().empty(); ++i) std::this_thread::sleep_for(10ms);
}

// Recovers the loopback port from the redirect_to address inside an authorize URL.
uint16_t port_of(const std::string& authorize_url) {
    const std::string redirect = BrowserLauncher::redirect_of(authorize_url);
    // Uses the last colon so the one after "http" is skipped.
    const size_t colon = redirect.rfind(':');
    return static_cast<uint16_t>(std::stoi(redirect.substr(colon + 1)));
}

// A connection to 127.0.0.1:`port`, or -1.
int connect_to(uint16_t port) {
    // SOCK_CLOEXEC keeps the test's sockets out of any child process the launcher starts.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        // On a refused connection the socket is closed here, so callers only ever own descriptors
        // that are connected.
        return -1;
    }
    return fd;
}

// Sends `request` as it is and reads the reply until the server closes.
std::string raw_request(uint16_t port, const std::string& request) {
    // An empty reply tells the caller that the port could not be reached at all.
    const int fd = connect_to(port);
    if (fd < 0) return "";
    // A 10s receive timeout keeps a listener that never closes from hanging the test; recv then
    // fails and the read loop ends.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    // Reads until recv returns 0 (the server closed) or a negative value (timeout or error), so
    // the whole reply is collected only when the server closes the connection.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
    ::close(fd);
    return reply;
}

// Connections that send their request one byte every half second and never
// finish it, until they are stopped or a minute has passed.
class SlowClients {
public:
    // All connections are made before the drip thread starts, so fds_ never changes while that
    // thread reads it.
    SlowClients(uint16_t port, int count) {
        for (int i = 0; i < count; ++i) {
            if (const int fd = connect_to(port); fd >= 0) fds_.push_back(fd);
        }
        dripping_ = std::thread([this] {
            const std::string request = "GET /callback?code=slow HTTP/1.1\r\nX-Slow: ";
            // 120 bytes at one per half second is about a minute; after the real request text runs
            // out, the header value is padded with 'a', so the request never ends.
            for (size_t sent = 0; !stop_ && sent < 120; ++sent) {
                const char byte = sent < request.size() ? request[sent] : 'a';
                for (const int fd : fds_) ::send(fd, &byte, 1, MSG_NOSIGNAL);
                // The half-second pause is split into 100ms steps so a stop is seen within about
                // 100ms.
                for (int i = 0; i < 5 && !stop_; ++i) std::this_thread::sleep_for(100ms);
            }
        });
    }
    // The thread is joined before the sockets are closed, so it never sends on a closed or reused
    // descriptor.
    ~SlowClients() {
        stop_ = true;
        dripping_.join();
        for (const int fd : fds_) ::close(fd);
    }
    // Counts only the connections that succeeded, which can be fewer than the count asked for.
    size_t connected() const { return fds_.size(); }

private:
    std::vector<int> fds_;
    // Atomic because the destructor writes it while the drip thread reads it.
    std::atomic<bool> stop_{false};
    std::thread dripping_;
};

class SignInTest : public ::testing::Test {
protected:
    // Provider defaults to "google" and the limit to kLimit, so most tests pass only the browser.
    Result<StoredSession> sign_in(BrowserLauncher& browser, std::string_view provider = "google",
                                  uint64_t limit = kLimit) {
        return sign_in_blocking(cloud.config(), store, browser, provider, limit);
    }

    // Answers every code exchange with fresh tokens and remembers the codes.
    void accept_any_code() {
        // Replaces the fake cloud's token handler; "?" is recorded when the request has no
        // auth_code field.
        cloud.script("POST", "/auth/v1/token", [this](const Recorded& request) {
            exchanged_codes.push_back(request.json().value("auth_code", "?"));
            return Reply::json(cloud.token_reply());
        });
    }

    // Shared by every sign-in within a test, so recorded requests accumulate across loop
    // iterations.
    FakeCloud cloud;
    MemoryStore store;
    // Filled by accept_any_code in exchange order, so back() is the code from the latest sign-in.
    std::vector<std::string> exchanged_codes;
};

// The default BrowserLauncher follows the sign-in to its callback, so this is the full success
// path.
TEST_F(SignInTest, SignsInThroughTheBrowserAndStoresTheSession) {
    BrowserLauncher browser;
    const Result<StoredSession> session = sign_in(browser);
    ASSERT_TRUE(session.ok()) << session.message();
    // Waits for the browser's script to finish so that its visit list is complete before it is
    // read.
    browser.wait_idle();

    EXPECT_EQ(session->email, "diver@example.com");
    EXPECT_EQ(session->user_id, "user-1");
    EXPECT_EQ(session->full_name, "Dee Diver");
    EXPECT_EQ(session->avatar_url, "https://img/d.png");
    EXPECT_TRUE(cloud.token_is_valid(session->access_token));
    // The stored copy must equal the returned session field for field.
    EXPECT_EQ(stored_session(store), *session);

    const std::string url = browser.opened().at(0);
    // The redirect target is always the loopback address on the bound port with path "/callback".
    const std::string redirect = "http://127.0.0.1:" + std::to_string(port_of(url)) + "/callback";
    const std::string challenge = BrowserLauncher::param_of(url, "code_challenge");
    EXPECT_EQ(url, cloud.url() + "/auth/v1/authorize?provider=google&redirect_to=" + redirect +
                       "&code_challenge=" + challenge + "&code_challenge_method=s256");
    // 43 characters is the unpadded base64url length of a 32-byte SHA-256 digest, as S256 PKCE
    // produces.
    EXPECT_EQ(challenge.size(), 43u);

    const auto exchanges = cloud.requests("/auth/v1/token");
    ASSERT_EQ(exchanges.size(), 1u);
    // The grant type travels in the query string, not in the JSON body.
    EXPECT_EQ(exchanges[0].target, "/auth/v1/token?grant_type=pkce");
    EXPECT_EQ(exchanges[0].header("apikey"), FakeCloud::kAnonKey);
    const auto body = exchanges[0].json();
    // The body holds exactly auth_code and code_verifier and nothing else.
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body.begin().key(), "auth_code");
    EXPECT_EQ(body["auth_code"], "code-1");
    EXPECT_EQ(body["code_verifier"].get<std::string>().size(), 64u);

    const auto visits = browser.visits();
    // Two visits: the authorize page and then the loopback callback.
    ASSERT_EQ(visits.size(), 2u);
    EXPECT_EQ(visits[1].status, 200);
    EXPECT_NE(visits[1].body.find("<h1>You're signed in</h1>"), std::string::npos);

    // No token or verifier may appear anywhere in the log buffer.
    for (const std::string& secret : {session->access_token, session->refresh_token,
                                      body["code_verifier"].get<std::string>()}) {
        EXPECT_EQ(log::buffer().find(secret), std::string::npos);
    }
}

// Only the exact lowercase string "apple" selects Apple; case changes, empty input and trailing
// spaces all fall back to google.
TEST_F(SignInTest, ProviderIsAppleOnlyWhenExactlyApple) {
    const struct {
        const char* given;
        const char* used;
    } cases[] = {{"apple", "apple"},
                 {"Apple", "google"},
                 {"", "google"},
                 {"google", "google"},
                 {"apple ", "google"}};
    for (const auto& c : cases) {
        BrowserLauncher browser(idle_browser);
        // A limit of 0 makes each attempt time out right after the browser is opened, which is all
        // this test needs.
        EXPECT_EQ(sign_in(browser, c.given, 0).message(), "sign-in timed out");
        EXPECT_EQ(BrowserLauncher::param_of(browser.opened().at(0), "provider"), c.used) << c.given;
    }
}

TEST_F(SignInTest, OtherRequestsAreAnswered404WhileWaiting) {
    // Sends three near-miss requests before the real flow; each must be answered without ending
    // the wait.
    BrowserLauncher browser([](const std::string& url, BrowserLauncher& b) {
        const std::string base = BrowserLauncher::redirect_of(url);
        const std::string root = base.substr(0, base.size() - std::string("/callback").size());
        b.get(root + "/favicon.ico");
        // The bare callback path with no "?" counts as a non-callback and gets a 404.
        b.get(base);
        b.get(root + "/callbackx?code=1");
        BrowserLauncher::follow_sign_in(url, b);
    });
    const Result<StoredSession> session = sign_in(browser);
    ASSERT_TRUE(session.ok()) << session.message();
    browser.wait_idle();
    const auto visits = browser.visits();
    // Three near misses, then follow_sign_in's authorize page and callback.
    ASSERT_EQ(visits.size(), 5u);
    for (int i : {0, 1, 2}) {
        EXPECT_EQ(visits[i].status, 404) << visits[i].url;
        EXPECT_EQ(visits[i].body, "");
    }
    // Index 4 is the real callback; index 3 is the fake cloud's authorize page.
    EXPECT_EQ(visits[4].status, 200);
}

TEST_F(SignInTest, CallbackWithoutCodeShowsTheFailurePage) {
    // A previous session that must survive every failed attempt.
    store.put_session_text("previous");
    // An empty query, an error reply and a key that only starts with "code" all count as having no
    // code.
    for (const char* query : {"?", "?error=access_denied&error_description=no", "?codes=1&x"}) {
        BrowserLauncher browser(callback_with(query));
        const Result<StoredSession> session = sign_in(browser);
        browser.wait_idle();
        const std::string redirect =
            "http://127.0.0.1:" + std::to_string(port_of(browser.opened().at(0))) + "/callback";
        // The message names the exact redirect address, which the user has to allow in the auth
        // service's settings.
        EXPECT_EQ(session.message(), "no code in redirect — is " + redirect +
                                         " in Supabase's Redirect URLs allow-list?");
        const fake::Visit visit = browser.visits().at(0);
        // The failure page is still served with status 200; the failure shows only in its text.
        EXPECT_EQ(visit.status, 200);
        EXPECT_NE(visit.body.find("That didn't work"), std::string::npos);
        EXPECT_NE(visit.body.find("#f87171"), std::string::npos);
    }
    // Without a code no exchange is attempted at all.
    EXPECT_TRUE(cloud.requests("/auth/v1/token").empty());
    EXPECT_EQ(store.session_text(), "previous");
}

// The code is passed on exactly as it appears in the raw query: no percent-decoding and no '+' to
// space, and the first code parameter wins even when it is empty.
TEST_F(SignInTest, TheFirstCodeIsExchangedAsSent) {
    accept_any_code();
    const struct {
        const char* query;
        const char* code;
    } cases[] = {{"?code=a%2Bb&code=second", "a%2Bb"},
                 {"?state=s&code=q+r", "q+r"},
                 {"?x&code=&code=z", ""},
                 {"?code=k=v", "k=v"}};
    for (const auto& c : cases) {
        BrowserLauncher browser(callback_with(c.query));
        const Result<StoredSession> session = sign_in(browser);
        EXPECT_TRUE(session.ok()) << c.query << ": " << session.message();
        browser.wait_idle();
        EXPECT_NE(browser.visits().at(0).body.find("You're signed in"), std::string::npos);
        EXPECT_EQ(exchanged_codes.back(), c.code) << c.query;
    }
}

TEST_F(SignInTest, ExchangeAndStoreFailuresReachTheCaller) {
    const struct {
        Reply reply;
        bool store_available;
        std::string message;
    } cases[] = {
        {Reply::json({{"error", "invalid_grant"}}, 400), true, "PKCE token exchange failed"},
        {Reply::json({{"access_token", "a"}}), true, "no refresh_token in auth response"},
        {Reply::json({{"access_token", "a"}, {"refresh_token", "r"}}), false,
         "keychain unavailable"},
    };
    for (const auto& c : cases) {
        // The case is captured by reference; this is sound because each sign-in finishes before
        // the loop moves on.
        cloud.script("POST", "/auth/v1/token", [&](const Recorded&) { return c.reply; });
        store.set_available(c.store_available);
        BrowserLauncher browser;
        // A failed exchange waits out the limit for a better callback.
        EXPECT_EQ(sign_in(browser, "google", 2).message(), c.message);
        browser.wait_idle();
        // The browser's last page still says signed in even though the exchange or the store
        // failed.
        EXPECT_NE(browser.visits().back().body.find("You're signed in"), std::string::npos);
    }
    store.set_available(true);
    // None of the failures may have stored a session.
    EXPECT_FALSE(store.session_text().has_value());
}

TEST_F(SignInTest, NonJsonTokenReplyPassesTheReadersError) {
    cloud.script("POST", "/auth/v1/token", [](const Recorded&) {
        // An HTML body with status 200 makes the JSON reader fail, and its message is passed on.
        return Reply{200, "<html>", "text/html", {}};
    });
    BrowserLauncher browser;
    const std::string message = sign_in(browser).message();
    EXPECT_NE(message.find("parse error"), std::string::npos) << message;
}

TEST_F(SignInTest, ReadersErrorQuotesNoToken) {
    // Trailing junk after valid JSON and an unterminated string: both fail to parse, and neither
    // error message may echo token text.
    for (const char* body : {R"({"access_token":"A-SECRET","refresh_token":"R-SECRET"} x)",
                             R"({"access_token":"A-SECRET)"}) {
        cloud.script("POST", "/auth/v1/token", [body](const Recorded&) {
            return Reply{200, body, "application/json", {}};
        });
        BrowserLauncher browser;
        const std::string message = sign_in(browser).message();
        EXPECT_NE(message.find("parse error"), std::string::npos) << message;
        EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    }
}

TEST_F(SignInTest, UnreachableTokenEndpointFailsTheExchange) {
    BrowserLauncher browser(callback_with("?code=c"));
    CloudConfig config = cloud.config();
    // Port 1 on loopback has no listener, so the token request fails to connect.
    config.cloud_base_url = "http://127.0.0.1:1";
    // The limit of 2 bounds the wait for a further callback after the failed exchange.
    EXPECT_EQ(sign_in_blocking(config, store, browser, "google", 2).message(),
              "PKCE token exchange failed");
}

TEST_F(SignInTest, LauncherFailure) {
    BrowserLauncher browser;
    browser.set_failing(true);
    // A launcher error ends the sign-in at once with a fixed message.
    EXPECT_EQ(sign_in(browser).message(), "could not open system browser");
}

TEST_F(SignInTest, CancelDuringTheWait) {
    BrowserLauncher browser(idle_browser);
    // Runs on its own thread because sign_in blocks until the callback, the limit or a cancel.
    auto pending = std::async(std::launch::async, [&] { return sign_in(browser); });
    wait_until_opened(browser);
    const auto cancelled_at = std::chrono::steady_clock::now();
    // Any change to SIGN_IN_GEN cancels the pending sign-in.
    SIGN_IN_GEN.fetch_add(1);
    EXPECT_EQ(pending.get().message(), "sign-in cancelled");
    // The cancel has to be noticed within 5s, well before the 20s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s);
}

TEST_F(SignInTest, CancelDuringTheBindStillOpensTheBrowser) {
    // Holds a port so the sign-in's bind keeps failing and retrying.
    auto blocker = LoopbackListener::bind(0);
    ASSERT_TRUE(blocker.ok());
    CloudConfig config = cloud.config();
    config.sign_in_port = (*blocker)->port();
    BrowserLauncher browser(idle_browser);
    const uint64_t before = SIGN_IN_GEN.load();
    auto pending = std::async(std::launch::async, [&] {
        return sign_in_blocking(config, store, browser, "google", kLimit);
    });
    while (SIGN_IN_GEN.load() == before) std::this_thread::sleep_for(1ms);  // it has started
    // Gives the sign-in time to enter its bind retries before the cancel.
    std::this_thread::sleep_for(100ms);
    SIGN_IN_GEN.fetch_add(1);
    blocker->reset();  // the port frees up before the attempts run out
    EXPECT_EQ(pending.get().message(), "sign-in cancelled");
    // Once the port frees up the bind succeeds and the browser is still opened once before the
    // cancel is reported.
    EXPECT_EQ(browser.opened().size(), 1u);
}

TEST_F(SignInTest, PortTakenForAllSevenAttempts) {
    auto blocker = LoopbackListener::bind(0);
    ASSERT_TRUE(blocker.ok());
    CloudConfig config = cloud.config();
    config.sign_in_port = (*blocker)->port();
    BrowserLauncher browser;
    const std::string message =
        sign_in_blocking(config, store, browser, "google", kLimit).message();
    // The message carries the system's error text for the failed bind.
    EXPECT_EQ(message, "cannot bind 127.0.0.1:" + std::to_string(config.sign_in_port) +
                           ": Address already in use");
    // A sign-in that never binds never opens the browser.
    EXPECT_TRUE(browser.opened().empty());
}

TEST_F(SignInTest, ASecondSignInTakesOverThePort) {
    BrowserLauncher first_browser(idle_browser);
    auto first = std::async(std::launch::async, [&] { return sign_in(first_browser); });
    wait_until_opened(first_browser);
    ASSERT_EQ(first_browser.opened().size(), 1u);

    CloudConfig config = cloud.config();
    // The second sign-in is pointed at the port the first one holds.
    config.sign_in_port = port_of(first_browser.opened()[0]);
    BrowserLauncher second_browser;
    const Result<StoredSession> second =
        sign_in_blocking(config, store, second_browser, "google", kLimit);
    // Starting the second sign-in cancels the first, which frees the port for it.
    EXPECT_EQ(first.get().message(), "sign-in cancelled");
    ASSERT_TRUE(second.ok()) << second.message();
    EXPECT_EQ(port_of(second_browser.opened().at(0)), config.sign_in_port);
    EXPECT_EQ(stored_session(store), *second);
}

// Clients that hold their connections open must neither keep the browser's
// callback from being read nor hold the sign-in past its limit or a cancel.
TEST_F(SignInTest, SlowClientsDoNotHoldTheSignIn) {
    constexpr int kSlowClients = 32;
    std::unique_ptr<SlowClients> slow;
    BrowserLauncher browser([&](const std::string& url, BrowserLauncher& b) {
        // The slow connections are opened before the real callback, so they are already holding
        // the listener when the browser arrives.
        slow = std::make_unique<SlowClients>(port_of(url), kSlowClients);
        std::this_thread::sleep_for(1s);
        BrowserLauncher::follow_sign_in(url, b);
    });
    const Result<StoredSession> session = sign_in(browser);
    EXPECT_TRUE(session.ok()) << session.message();
    browser.wait_idle();
    // Read only after wait_idle, because the browser's thread assigns slow.
    EXPECT_EQ(slow->connected(), static_cast<size_t>(kSlowClients));
    slow.reset();

    // The slow clients keep going for a minute unless the sign-in lets go of them.
    const auto ends_within_seconds = [&](auto finish, uint64_t limit) {
        // Opens slow clients but never calls back, so only the limit or a cancel can end the
        // sign-in.
        BrowserLauncher idle([&](const std::string& url, BrowserLauncher&) {
            slow = std::make_unique<SlowClients>(port_of(url), kSlowClients);
        });
        const auto started = std::chrono::steady_clock::now();
        auto pending =
            std::async(std::launch::async, [&] { return sign_in(idle, "google", limit); });
        wait_until_opened(idle);
        finish();
        const std::string message = pending.get().message();
        const auto took = std::chrono::steady_clock::now() - started;
        // The script must have finished assigning slow before it is reset.
        idle.wait_idle();
        slow.reset();
        // The slow clients would run for about a minute, so ending well under 20s shows the
        // sign-in did not wait for them.
        EXPECT_LT(took, 20s) << message;
        return message;
    };
    // A limit of 2 must end in a timeout.
    EXPECT_EQ(ends_within_seconds([] {}, 2), "sign-in timed out");
    // With a limit of 60, only the cancel after 1s can end the sign-in in time.
    EXPECT_EQ(ends_within_seconds(
                  [] {
                      std::this_thread::sleep_for(1s);
                      SIGN_IN_GEN.fetch_add(1);
                  },
                  60),
              "sign-in cancelled");
}

// Whatever the request line looks like, a request for "/callback?..." is the
// callback: its target is read as sent, whatever the method or version.
TEST_F(SignInTest, UnusualRequestLinesReachTheSignIn) {
    // Every callback here must reach the token exchange, whose codes are then checked.
    accept_any_code();
    const struct {
        const char* request_line;
        const char* code;
    } cases[] = {{"GET /callback?code=a?b HTTP/1.1", "a?b"},
                 {"GET /callback?state=x?y&code=c HTTP/1.1", "c"},
                 {"BREW /callback?code=m HTTP/1.1", "m"},
                 {"GET /callback?code=v HTTP/1.7", "v"},
                 {"GET /callback?code=h9", "h9"}};
    for (const auto& c : cases) {
        std::string reply;
        BrowserLauncher raw([&](const std::string& url, BrowserLauncher&) {
            // raw_request returns only when the server closes, so the listener must close after
            // answering.
            reply = raw_request(port_of(url),
                                std::string(c.request_line) + "\r\nHost: 127.0.0.1\r\n\r\n");
        });
        const Result<StoredSession> session = sign_in(raw, "google", 10);
        raw.wait_idle();
        EXPECT_TRUE(session.ok()) << c.request_line << ": " << session.message();
        // The reply's status line is always HTTP/1.1 whatever version the client sent.
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << c.request_line << ": " << reply;
        EXPECT_NE(reply.find("You're signed in"), std::string::npos) << c.request_line;
        ASSERT_FALSE(exchanged_codes.empty());
        EXPECT_EQ(exchanged_codes.back(), c.code) << c.request_line;
    }
    // A request line that is not a callback is answered 404 and the wait goes on.
    for (const char* request_line : {"garbage", "OPTIONS * HTTP/1.1", "GET /callback HTTP/3"}) {
        std::string reply;
        BrowserLauncher browser([&](const std::string& url, BrowserLauncher& b) {
            reply = raw_request(port_of(url), std::string(request_line) + "\r\n\r\n");
            // After the 404 the real flow must still complete.
            BrowserLauncher::follow_sign_in(url, b);
        });
        const Result<StoredSession> session = sign_in(browser, "google", 10);
        EXPECT_TRUE(session.ok()) << request_line << ": " << session.message();
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 ")) << request_line << ": " << reply;
    }
}

// A callback that reaches the port before the browser's (another local
// program, a web page) cannot end the sign-in: its exchange fails, it is
// answered, and the real callback is still taken.
TEST_F(SignInTest, ACallbackWhoseExchangeFailsDoesNotEndTheSignIn) {
    // Two forged callbacks arrive before the browser's own.
    BrowserLauncher browser([](const std::string& url, BrowserLauncher& b) {
        const std::string callback = BrowserLauncher::redirect_of(url);
        b.get(callback + "?code=forged");
        b.get(callback + "?code=forged-again");
        BrowserLauncher::follow_sign_in(url, b);
    });
    const Result<StoredSession> session = sign_in(browser);
    ASSERT_TRUE(session.ok()) << session.message();
    browser.wait_idle();
    EXPECT_EQ(stored_session(store), *session);
    const auto visits = browser.visits();
    ASSERT_EQ(visits.size(), 4u);
    // Each forged callback and the real one get 200; index 2 is the authorize page.
    for (const int i : {0, 1, 3}) EXPECT_EQ(visits[i].status, 200) << visits[i].url;

    // Without a good callback the sign-in runs to its limit and reports the failed exchange.
    BrowserLauncher forger(callback_with("?code=forged"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sign_in(forger, "google", 2).message(), "PKCE token exchange failed");
    // A failed exchange does not end the wait early; the full 2s limit passes first.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(SignInTest, TimesOutWhenTheBrowserNeverComesBack) {
    BrowserLauncher browser(idle_browser);
    // With a 1s limit and no callback, the result is the timeout message.
    EXPECT_EQ(sign_in(browser, "google", 1).message(), "sign-in timed out");
}

TEST(AnswerPage, CarriesTheOutcomeAndNeedsNothingFromOutside) {
    const std::string good = answer_page(true);
    const std::string bad = answer_page(false);
    EXPECT_NE(good.find("<title>You're signed in · quorvale</title>"), std::string::npos);
    EXPECT_NE(good.find("Close this tab and go back to the connector — your dives are waiting."),
              std::string::npos);
    EXPECT_NE(good.find("#29B6D8}"), std::string::npos);
    EXPECT_NE(bad.find("<title>That didn't work · quorvale</title>"), std::string::npos);
    EXPECT_NE(bad.find("Something went wrong signing you in. Close this tab and try again from "
                       "the connector."),
              std::string::npos);
    for (const std::string& page : {good, bad}) {
        // rfind at position 0 checks that the page starts with the doctype.
        EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
        EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
        EXPECT_NE(page.find("quorvale connector</div>"), std::string::npos);
        // No "http" anywhere means the page loads no outside resources.
        EXPECT_EQ(page.find("http"), std::string::npos) << "no outside resources";
    }
}

}  // namespace
}  // namespace qvl::auth

namespace qvl::auth {
namespace {

TEST(GioLauncher, ReportsAnAddressNothingCanOpen) {
    GioLauncher launcher;
    // An address with an unknown scheme must fail with a non-empty message instead of succeeding
    // silently.
    const Result<void> opened = launcher.open_url("qvl-no-such-scheme:x");
    ASSERT_FALSE(opened.ok());
    EXPECT_FALSE(opened.message().empty());
}

}  // namespace
}  // namespace qvl::auth

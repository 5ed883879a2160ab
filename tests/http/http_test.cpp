// The time limits of http::perform against a loopback server that reads as
// much of the request as its script says, then answers when it says.
#include "http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace qvl::http {
namespace {

using namespace std::chrono_literals;

// How the scripted server behaves on its one connection: how many body bytes it reads, how long it
// holds a fully received request before answering, and whether it answers at all. With the
// defaults it reads the whole body and answers at once.
struct ServerScript {
    size_t read_limit = SIZE_MAX;       // body bytes read before the server stops reading
    std::chrono::milliseconds work{0};  // from the whole request to the answer
    // When false, the server never sends a response but still keeps the connection open until it
    // is destroyed.
    bool answers = true;
};

// One connection at a time; interim "100 Continue" when the client expects it.
class ScriptedServer {
public:
    // The address is zeroed, so the port is 0 and the kernel picks a free one, which getsockname
    // then reports. If any step fails, the test is marked failed, port_ stays 0 and no serving
    // thread starts.
    explicit ScriptedServer(ServerScript script) : script_(script) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 16 * 1024;  // so that a reader that stops holds up the sender
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Setting stopping_ under the mutex and notifying ends both waits in serve(). Shutting down
    // the listener wakes an accept that never got a client. The join comes before close so serve()
    // never uses a closed descriptor.
    ~ScriptedServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stop_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/chunk"; }

private:
    // Serves exactly one connection. It reads until the blank line that ends the headers,
    // optionally sends 100 Continue, reads the part of the body the script allows, and then may
    // answer.
    void serve() {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            head.append(buffer, static_cast<size_t>(got));
        }
        const size_t end = head.find("\r\n\r\n");
        // Bytes read past the blank line are already body. For example, a 150-byte read with the
        // blank line at offset 100 gives 150 - 100 - 4 = 46 body bytes.
        size_t body_read = end == std::string::npos ? 0 : head.size() - end - 4;
        size_t declared = 0;
        if (const size_t at = head.find("Content-Length: "); at != std::string::npos) {
            // The 16 skipped characters are the header name and its space, and stoul stops at the
            // following "\r". A request without this exact header, such as the GET case, counts as
            // declaring 0.
            declared = std::stoul(head.substr(at + 16));
        }
        if (head.find("Expect: 100-continue") != std::string::npos) {
            send_all(connection, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        // With a read_limit of 64 KiB and a 32 MiB body, the server stops reading. The small
        // receive buffer then fills and the client's sending stalls.
        const size_t wanted = std::min(declared, script_.read_limit);
        while (body_read < wanted) {
            const size_t ask = std::min(sizeof buffer, wanted - body_read);
            const ssize_t got = ::recv(connection, buffer, ask, 0);
            if (got <= 0) break;
            body_read += static_cast<size_t>(got);
        }
        // This is false when the server stopped reading early or the client closed first; in
        // either case no answer is sent.
        const bool whole = body_read >= declared;
        std::unique_lock lock(mutex_);
        if (whole && script_.answers) {
            // wait_for returns true only if stopping_ became true, so the answer goes out only
            // when the whole work time passed without a stop. Zero work answers at once.
            if (!stop_.wait_for(lock, script_.work, [this] { return stopping_; })) {
                send_all(connection,
                         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
            }
        }
        // The connection stays open until the destructor, so the client never sees end-of-file. A
        // failure can then only come from the client's own limits.
        stop_.wait(lock, [this] { return stopping_; });
        ::close(connection);
    }

    // Loops over partial sends. MSG_NOSIGNAL keeps a client that has already gone from raising
    // SIGPIPE, and any error simply ends the send.
    static void send_all(int connection, std::string_view text) {
        while (!text.empty()) {
            const ssize_t sent = ::send(connection, text.data(), text.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;
            text.remove_prefix(static_cast<size_t>(sent));
        }
    }

    ServerScript script_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
};

// Sending and the answer each have the no-progress limit; the server's work
// on a request it received whole has its own, within the total.
TEST(HttpLimits, StallWhileSendingAnswerLimitWhileTheServerWorks) {
    const Limits limits{.connect = 5s, .total = 30s, .stall = 1s, .answer = 3s};
    struct Case {
        const char* what;
        std::string method;
        size_t body_size;
        ServerScript script;
        Limits limits;
        std::string error;  // empty: the answer "ok" arrives
    };
    // Work of 2500 ms exceeds the 1 s stall limit but stays under the 3 s answer limit, so the
    // first three cases show that the stall limit does not apply once the request is in. The sizes
    // 2 << 20 and 32 << 20 are 2 MiB and 32 MiB.
    const Case cases[] = {
        {"a large chunk the server works on longer than the stall limit",
         "POST",
         2 << 20,
         {.work = 2500ms},
         limits,
         ""},
        {"a small one", "POST", 100, {.work = 2500ms}, limits, ""},
        {"a request without a body", "GET", 0, {.work = 2500ms}, limits, ""},
        {"a server that never answers",
         "POST",
         100,
         {.answers = false},
         limits,
         "the server did not answer within 3 s of receiving the request"},
        {"a server that stops reading the request",
         "POST",
         32 << 20,
         {.read_limit = 64 * 1024},
         limits,
         "no data moved for 1 s"},
        {"the total still bounds the wait",
         "POST",
         100,
         {.answers = false},
         Limits{.connect = 5s, .total = 2s, .stall = 1s, .answer = 10s},
         "Timeout was reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh server, destroyed at the end of the iteration, which releases its
        // held connection.
        const ScriptedServer server(c.script);
        Request request;
        request.method = c.method;
        request.url = server.url();
        request.body.assign(c.body_size, 'x');
        request.limits = c.limits;
        const Result<Response> response = perform(request);
        if (c.error.empty()) {
            ASSERT_TRUE(response.ok()) << response.message();
            EXPECT_EQ(response->status, 200);
            EXPECT_EQ(response->body, "ok");
        } else {
            ASSERT_FALSE(response.ok());
            // A prefix match, because the message may carry more detail after the expected text.
            EXPECT_TRUE(response.message().starts_with(c.error)) << response.message();
        }
    }
}

}  // namespace
}  // namespace qvl::http

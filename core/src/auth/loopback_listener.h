// A small HTTP listener on 127.0.0.1 whose requests are taken one at a time
// by the caller, which decides each answer. It has no threads of its own:
// next() accepts connections and reads their request heads, each connection
// with a time limit, so no client can hold the caller or keep others out.
// Any request line is taken; only its target is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace qvl::auth {

// A request taken from the listener, holding its connection. Answered once;
// one left unanswered is answered 404 when it goes away.
class IncomingRequest {
public:
    IncomingRequest(int connection, std::string target);
    ~IncomingRequest();
    IncomingRequest(IncomingRequest&& other) noexcept;
    IncomingRequest& operator=(IncomingRequest&&) = delete;

    // The request target (path and query) as the client sent it.
    const std::string& target() const { return target_; }
    // Sends the answer (with Content-Length and "Connection: close") and
    // closes the connection; a client that does not read it is dropped.
    void answer(int status, const std::string& content_type, const std::string& body);

private:
    int connection_ = -1;
    std::string target_;
};

class LoopbackListener {
public:
    // Binds 127.0.0.1:`port` (0 picks a free port); the error carries the
    // system's reason.
    static Result<std::unique_ptr<LoopbackListener>> bind(uint16_t port);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    uint16_t port() const { return port_; }

    // The next request, waiting at most `wait`; none when no request arrived
    // in that time. An error when the listening socket failed.
    Result<std::optional<IncomingRequest>> next(std::chrono::milliseconds wait);

private:
    using Clock = std::chrono::steady_clock;
    struct Connection {
        int fd = -1;
        Clock::time_point deadline;  // its request head must be complete by then
        std::string head;
    };

    explicit LoopbackListener(int listening_fd) : listening_(listening_fd) {}
    // Accepts what is waiting; an error when the listening socket failed.
    Result<void> accept_waiting();
    // Reads what `connection` has sent: a request once its head is complete.
    // A connection that ended, or whose head outgrew the limit, is closed.
    // Either way its fd is then -1.
    std::optional<IncomingRequest> read_from(Connection& connection);

    int listening_ = -1;
    uint16_t port_ = 0;
    std::vector<Connection> connections_;  // oldest first
};

}  // namespace qvl::auth

// A small HTTP listener on 127.0.0.1 whose requests are taken one at a time
// by the caller, which decides each answer. The server's own threads queue
// the requests and hold each connection until its answer is given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"

namespace httplib {
class Server;
}

namespace qvl::auth {

struct PendingExchange;

// A request taken from the listener. Answered once; one left unanswered is
// answered 404 when it goes away.
class IncomingRequest {
public:
    explicit IncomingRequest(std::shared_ptr<PendingExchange> exchange);
    ~IncomingRequest();
    IncomingRequest(IncomingRequest&&) noexcept = default;
    IncomingRequest& operator=(IncomingRequest&&) = delete;

    // The request target (path and query) as the client sent it.
    const std::string& target() const;
    void answer(int status, const std::string& content_type, const std::string& body);

private:
    std::shared_ptr<PendingExchange> exchange_;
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

    // The next request, waiting at most `wait`; none when nothing arrived.
    // An error when the listener stopped serving.
    Result<std::optional<IncomingRequest>> next(std::chrono::milliseconds wait);

private:
    LoopbackListener();
    void enqueue(const std::shared_ptr<PendingExchange>& exchange);
    bool serving_stopped();

    std::unique_ptr<httplib::Server> server_;
    uint16_t port_ = 0;
    std::thread serving_;

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::shared_ptr<PendingExchange>> queue_;
    bool closing_ = false;
    bool stopped_ = false;
};

}  // namespace qvl::auth

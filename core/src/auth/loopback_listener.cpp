#include "auth/loopback_listener.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace qvl::auth {

// One request waiting for its answer; shared by the server thread that holds
// the connection and the caller that decides the answer.
struct PendingExchange {
    std::string target;
    std::mutex mutex;
    std::condition_variable answered_cv;
    bool answered = false;
    int status = 404;
    std::string content_type;
    std::string body;

    void settle(int new_status, const std::string& new_content_type, const std::string& new_body) {
        std::lock_guard lock(mutex);
        if (answered) return;
        status = new_status;
        content_type = new_content_type;
        body = new_body;
        answered = true;
        answered_cv.notify_all();
    }
};

namespace {

constexpr time_t kReadTimeoutSeconds = 2;

void reuse_address_only(socket_t sock) {
    // No SO_REUSEPORT: a second listener must not share the port.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

IncomingRequest::IncomingRequest(std::shared_ptr<PendingExchange> exchange)
    : exchange_(std::move(exchange)) {}

IncomingRequest::~IncomingRequest() {
    if (exchange_) exchange_->settle(404, "", "");
}

const std::string& IncomingRequest::target() const {
    return exchange_->target;
}

void IncomingRequest::answer(int status, const std::string& content_type, const std::string& body) {
    exchange_->settle(status, content_type, body);
}

LoopbackListener::LoopbackListener() : server_(std::make_unique<httplib::Server>()) {}

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::bind(uint16_t port) {
    std::unique_ptr<LoopbackListener> listener(new LoopbackListener());
    httplib::Server& server = *listener->server_;
    server.set_socket_options(reuse_address_only);
    server.set_keep_alive_max_count(1);
    server.set_read_timeout(kReadTimeoutSeconds, 0);
    LoopbackListener* self = listener.get();
    server.set_pre_routing_handler(
        [self](const httplib::Request& request, httplib::Response& response) {
            auto exchange = std::make_shared<PendingExchange>();
            exchange->target = request.target;
            self->enqueue(exchange);
            std::unique_lock lock(exchange->mutex);
            exchange->answered_cv.wait(lock, [&] { return exchange->answered; });
            response.status = exchange->status;
            if (!exchange->content_type.empty()) {
                response.set_content(exchange->body, exchange->content_type.c_str());
            } else if (!exchange->body.empty()) {
                response.body = exchange->body;
            }
            return httplib::Server::HandlerResponse::Handled;
        });

    errno = 0;
    int bound = -1;
    if (port == 0) {
        bound = server.bind_to_any_port("127.0.0.1");
    } else if (server.bind_to_port("127.0.0.1", port)) {
        bound = port;
    }
    if (bound <= 0) {
        const int reason = errno;
        return make_error(reason != 0 ? std::strerror(reason) : "address not available");
    }
    listener->port_ = static_cast<uint16_t>(bound);
    listener->serving_ = std::thread([self] {
        self->server_->listen_after_bind();
        std::lock_guard lock(self->mutex_);
        self->stopped_ = true;
        self->arrived_.notify_all();
    });
    // stop() only stops a server that is running: wait for the accept loop.
    while (!server.is_running() && !listener->serving_stopped()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return listener;
}

LoopbackListener::~LoopbackListener() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        for (const auto& exchange : queue_) exchange->settle(404, "", "");
        queue_.clear();
    }
    server_->stop();
    if (serving_.joinable()) serving_.join();
}

bool LoopbackListener::serving_stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void LoopbackListener::enqueue(const std::shared_ptr<PendingExchange>& exchange) {
    std::lock_guard lock(mutex_);
    if (closing_) {
        exchange->settle(404, "", "");
        return;
    }
    queue_.push_back(exchange);
    arrived_.notify_all();
}

Result<std::optional<IncomingRequest>> LoopbackListener::next(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, wait, [this] { return !queue_.empty() || stopped_; });
    if (!queue_.empty()) {
        auto exchange = std::move(queue_.front());
        queue_.pop_front();
        return std::optional<IncomingRequest>(IncomingRequest(std::move(exchange)));
    }
    if (stopped_) return make_error("the listener stopped serving");
    return std::optional<IncomingRequest>();
}

}  // namespace qvl::auth

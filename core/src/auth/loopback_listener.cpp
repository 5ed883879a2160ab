#include "auth/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace qvl::auth {
namespace {

using namespace std::chrono_literals;

// How long a client may take to send its request head after connecting; a
// browser sends it at once.
constexpr auto kHeadTime = 10s;
// A head larger than this is not read further.
constexpr size_t kLargestHead = 64 * 1024;
// Connections reading their heads at once; past it the oldest is dropped.
constexpr size_t kMostConnections = 64;
// How long an answer may wait for a client that does not read it.
constexpr auto kAnswerTime = 2s;

Error system_error() {
    const int reason = errno;
    return make_error(reason != 0 ? std::strerror(reason) : "address not available");
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 404:
            return "Not Found";
        default:
            return "Status";
    }
}

// The request target: the second field of the request line ("GET /x HTTP/1.1"),
// whatever the method and the version. Empty lines before it are skipped.
std::string target_of(std::string_view head) {
    while (head.starts_with("\r\n") || head.starts_with("\n")) {
        head.remove_prefix(head.front() == '\r' ? 2 : 1);
    }
    std::string_view line = head.substr(0, head.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t method_end = line.find(' ');
    if (method_end == std::string_view::npos) return {};
    line.remove_prefix(method_end + 1);
    return std::string(line.substr(0, line.find(' ')));
}

// The head is complete at its blank line; leading empty lines do not count.
bool head_complete(std::string_view head) {
    const size_t start = head.find_first_not_of("\r\n");
    if (start == std::string_view::npos) return false;
    head.remove_prefix(start);
    return head.find("\r\n\r\n") != std::string_view::npos ||
           head.find("\n\n") != std::string_view::npos;
}

bool has_request_line(std::string_view head) {
    const size_t start = head.find_first_not_of("\r\n");
    return start != std::string_view::npos && head.find('\n', start) != std::string_view::npos;
}

// Writes `bytes` to a non-blocking socket, waiting at most kAnswerTime in all.
void send_within_limit(int fd, std::string_view bytes) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return;
        pollfd writable{fd, POLLOUT, 0};
        ::poll(&writable, 1, static_cast<int>(left.count()));
    }
}

// Closes after reading what the client still sent, so that the close does not
// reset the connection before the client has read the answer.
void close_connection(int fd) {
    ::shutdown(fd, SHUT_WR);
    char discard[4096];
    while (::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
}

}  // namespace

IncomingRequest::IncomingRequest(int connection, std::string target)
    : connection_(connection), target_(std::move(target)) {}

IncomingRequest::IncomingRequest(IncomingRequest&& other) noexcept
    : connection_(std::exchange(other.connection_, -1)), target_(std::move(other.target_)) {}

IncomingRequest::~IncomingRequest() {
    answer(404, "", "");
}

void IncomingRequest::answer(int status, const std::string& content_type, const std::string& body) {
    if (connection_ < 0) return;
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
    if (!content_type.empty()) reply += "Content-Type: " + content_type + "\r\n";
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    reply += body;
    send_within_limit(connection_, reply);
    close_connection(std::exchange(connection_, -1));
}

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::bind(uint16_t port) {
    errno = 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return system_error();
    std::unique_ptr<LoopbackListener> listener(new LoopbackListener(fd));
    // No SO_REUSEPORT: a second listener must not share the port.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return system_error();
    }
    listener->port_ = ntohs(address.sin_port);
    return listener;
}

LoopbackListener::~LoopbackListener() {
    for (const Connection& connection : connections_) {
        if (connection.fd >= 0) ::close(connection.fd);
    }
    ::close(listening_);
}

Result<void> LoopbackListener::accept_waiting() {
    while (true) {
        const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
            // Out of descriptors or memory passes; the listening socket itself is fine.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                return {};
            }
            return system_error();
        }
        if (connections_.size() >= kMostConnections) {
            ::close(connections_.front().fd);
            connections_.erase(connections_.begin());
        }
        connections_.push_back(Connection{fd, Clock::now() + kHeadTime, {}});
    }
}

std::optional<IncomingRequest> LoopbackListener::read_from(Connection& connection) {
    char buffer[4096];
    while (true) {
        const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
        if (n > 0) connection.head.append(buffer, static_cast<size_t>(n));
        const bool oversized = connection.head.size() > kLargestHead;
        if (n > 0 &&
            (head_complete(connection.head) || (oversized && has_request_line(connection.head)))) {
            return IncomingRequest(std::exchange(connection.fd, -1), target_of(connection.head));
        }
        if (n <= 0 || oversized) {
            ::close(std::exchange(connection.fd, -1));
            return std::nullopt;
        }
    }
}

Result<std::optional<IncomingRequest>> LoopbackListener::next(std::chrono::milliseconds wait) {
    const Clock::time_point until = Clock::now() + wait;
    while (true) {
        const Clock::time_point now = Clock::now();
        Clock::time_point wake = until;
        std::vector<pollfd> watched{{listening_, POLLIN, 0}};
        for (Connection& connection : connections_) {
            if (connection.fd >= 0 && connection.deadline <= now) {
                ::close(std::exchange(connection.fd, -1));
            }
            if (connection.fd < 0) continue;
            wake = std::min(wake, connection.deadline);
            watched.push_back({connection.fd, POLLIN, 0});
        }
        std::erase_if(connections_, [](const Connection& connection) { return connection.fd < 0; });

        const auto timeout =
            std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(wake - now));
        const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(timeout.count()));
        if (ready < 0 && errno != EINTR) return system_error();

        // Connections first: they were accepted before anything now waiting.
        // `watched` lists them in the order of `connections_`; one whose
        // request is taken or that closed is removed at the next turn.
        for (size_t i = 1; ready > 0 && i < watched.size(); ++i) {
            if (watched[i].revents == 0) continue;
            if (std::optional<IncomingRequest> request = read_from(connections_[i - 1])) {
                return request;
            }
        }
        if (ready > 0 && watched[0].revents != 0) {
            if ((watched[0].revents & (POLLERR | POLLNVAL)) != 0) {
                return make_error("the listening socket failed");
            }
            if (Result<void> accepted = accept_waiting(); !accepted) return accepted.error();
        }
        if (Clock::now() >= until) return std::optional<IncomingRequest>();
    }
}

}  // namespace qvl::auth

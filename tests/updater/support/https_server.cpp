/*
 * Runs an HTTPS server on the loopback address for tests, with a fresh self-signed certificate
 * made by the openssl tool. One handler answers every GET from the maps and sets that serve, stall
 * and serve_endless fill under a shared mutex, and it records each request's headers for
 * last_request. The accept loop runs on its own thread from construction on. The destructor wakes
 * stalled handlers before it stops the server and joins that thread.
 */
#include "updater/support/https_server.h"

#include <stdexcept>

#include "updater/support/scratch.h"

namespace qvl::testing {

TestHttpsServer::TestHttpsServer(const std::filesystem::path& folder,
                                 const std::string& subject_alt_name)
    : certificate_(folder / "server-cert.pem"), private_key_(folder / "server-key.pem") {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=qvl-test -addext " +
        shell_quote("subjectAltName=" + subject_alt_name) + " -keyout " +
        shell_quote(private_key_.string()) + " -out " + shell_quote(certificate_.string()) +
        " 2>/dev/null";
    if (run_command(command).exit_status != 0) throw std::runtime_error("openssl req failed");

    server_ = std::make_unique<httplib::SSLServer>(certificate_.c_str(), private_key_.c_str());
    if (!server_->is_valid()) throw std::runtime_error("the test HTTPS server cannot start");
    // The pattern ".*" matches every path, so paths with no reply set reach the 404 branch below.
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        std::unique_lock lock(mutex_);
        // The headers are recorded before any reply is chosen, so stalled and unknown paths show
        // up in last_request too; a later request for the same path overwrites them.
        requests_[request.path] = request.headers;
        if (stalled_.contains(request.path)) {
            // The wait releases the mutex while it sleeps, so other requests and the setters still
            // run; once the destructor sets stopping_, the handler returns with no response filled
            // in.
            stopped_.wait(lock, [this] { return stopping_; });
            return;
        }
        if (endless_.contains(request.path)) {
            response.set_chunked_content_provider(
                "application/octet-stream", [](size_t, httplib::DataSink& sink) {
                    // One shared 64 KiB chunk; returning the result of write keeps the stream
                    // going for as long as writing succeeds.
                    static const std::string chunk(64 * 1024, 'x');
                    return sink.write(chunk.data(), chunk.size());
                });
            return;
        }
        const auto found = replies_.find(request.path);
        if (found == replies_.end()) {
            response.status = 404;
            return;
        }
        response.status = found->second.status;
        response.set_content(found->second.body, "application/octet-stream");
    });
    // Binding to any port lets the system pick a free one, and the port is returned; a value of
    // zero or below means the bind failed.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test HTTPS server cannot bind");
    // The socket listens from the bind on, so requests wait for the accept loop.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

// stopping_ is set under the mutex before notify_all, so a handler between its check and its sleep
// cannot miss the wake-up; stop then ends listen_after_bind, so join returns.
TestHttpsServer::~TestHttpsServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    server_->stop();
    thread_.join();
}

void TestHttpsServer::serve(const std::string& path, std::string body, int status) {
    std::lock_guard lock(mutex_);
    replies_[path] = Reply{std::move(body), status};
}

void TestHttpsServer::stall(const std::string& path) {
    std::lock_guard lock(mutex_);
    stalled_.insert(path);
}

void TestHttpsServer::serve_endless(const std::string& path) {
    std::lock_guard lock(mutex_);
    endless_.insert(path);
}

std::string TestHttpsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::optional<httplib::Headers> TestHttpsServer::last_request(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = requests_.find(path);
    if (found == requests_.end()) return std::nullopt;
    return found->second;
}

}  // namespace qvl::testing

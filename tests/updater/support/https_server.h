// A local HTTPS server on 127.0.0.1 for tests: a certificate made with the
// openssl tool at start, and replies set per path while it runs.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace qvl::testing {

class TestHttpsServer {
public:
    // `subject_alt_name` names what the certificate is for ("IP:127.0.0.1" to match the
    // server's address); its files are written into `folder`.
    explicit TestHttpsServer(const std::filesystem::path& folder,
                             const std::string& subject_alt_name = "IP:127.0.0.1");
    ~TestHttpsServer();
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    void serve(const std::string& path, std::string body, int status = 200);
    // Requests for `path` get no answer until the server stops.
    void stall(const std::string& path);
    // Requests for `path` get a body that never ends, until the client goes.
    void serve_endless(const std::string& path);
    std::string url(const std::string& path) const;
    // The certificate, to be trusted by the client.
    const std::filesystem::path& ca_file() const { return certificate_; }
    // The headers of the last request for `path`, if any came.
    std::optional<httplib::Headers> last_request(const std::string& path) const;

private:
    struct Reply {
        std::string body;
        int status = 200;
    };

    std::filesystem::path certificate_;
    std::filesystem::path private_key_;
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    std::map<std::string, httplib::Headers> requests_;
    std::set<std::string> stalled_;
    std::set<std::string> endless_;
    bool stopping_ = false;
    std::condition_variable stopped_;
};

}  // namespace qvl::testing

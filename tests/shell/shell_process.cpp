#include "shell/shell_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qvl::testing {
namespace {

std::string read_line_from(int fd) {
    std::string text;
    char c;
    pollfd waiting{fd, POLLIN, 0};
    while (poll(&waiting, 1, 20000) > 0 && read(fd, &c, 1) == 1 && c != '\n') text += c;
    return text;
}

// Starts a server that writes one line (its display number or address) to the
// given descriptor; the server ends with the test program.
std::string start_server(const std::vector<std::string>& command_with_fd_placeholder) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        std::vector<std::string> words = command_with_fd_placeholder;
        for (std::string& word : words) {
            if (const size_t at = word.find("{fd}"); at != std::string::npos) {
                word.replace(at, 4, std::to_string(fds[1]));
            }
        }
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    const std::string line = read_line_from(fds[0]);
    close(fds[0]);
    if (line.empty()) throw std::runtime_error(command_with_fd_placeholder[0] + " did not start");
    static std::vector<pid_t> servers;
    if (servers.empty()) {
        std::atexit([] {
            for (const pid_t server : servers) kill(server, SIGTERM);
        });
    }
    servers.push_back(pid);
    return line;
}

}  // namespace

std::string test_display() {
    static const std::string display =
        ":" + start_server({"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1280x900x24",
                            "-nolisten", "tcp", "-noreset"});
    return display;
}

// A session bus without service activation, so that nothing (an accessibility
// bus, say) is started on the shell's behalf and outlives the test.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

std::string test_bus_address() {
    static const std::string address = [] {
        char pattern[] = "/tmp/qvl-test-bus-XXXXXX.conf";
        const int fd = mkstemps(pattern, 5);
        if (fd < 0) throw std::runtime_error("cannot write the bus configuration");
        (void)!write(fd, kBusConfig, std::strlen(kBusConfig));
        close(fd);
        const std::string config = pattern;
        const std::string line = start_server(
            {"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address={fd}"});
        unlink(config.c_str());
        return line;
    }();
    return address;
}

ShellProcess::ShellProcess(const std::filesystem::path& home,
                           const std::vector<std::string>& arguments, const std::string& program) {
    std::vector<std::string> words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string display = test_display();
    const std::string bus = test_bus_address();
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    const std::string stderr_path = (home / "stderr.txt").string();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, STDERR_FILENO);
        close(in[1]);
        close(out[0]);
        setenv("DISPLAY", display.c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("QVL_SKIP_BLE", "1", 1);
        unsetenv("XDG_CACHE_HOME");
        unsetenv("XDG_STATE_HOME");
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    signal(SIGPIPE, SIG_IGN);
}

ShellProcess::~ShellProcess() {
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (stdout_fd_ >= 0) close(stdout_fd_);
}

void ShellProcess::send(const std::string& line) {
    const std::string text = line + "\n";
    (void)!write(stdin_fd_, text.data(), text.size());
}

std::optional<std::string> ShellProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const size_t end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            lines_.push_back(line);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd waiting{stdout_fd_, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buffer[4096];
        const ssize_t got = read(stdout_fd_, buffer, sizeof buffer);
        if (got <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<size_t>(got));
    }
}

std::optional<std::string> ShellProcess::wait_for(const std::string& prefix,
                                                  std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        std::optional<std::string> line = read_line(left);
        if (!line) return std::nullopt;
        if (line->starts_with(prefix)) return line;
    }
}

std::optional<int> ShellProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status_;
}

bool ShellProcess::running() {
    return !wait_exit(std::chrono::milliseconds(0));
}

void ShellProcess::send_signal(int signal_number) {
    if (!status_) kill(pid_, signal_number);
}

}  // namespace qvl::testing

/*
 * Starts a program as a child with its standard input and output on pipes, its standard error in a
 * file under the given home, and an environment pointed at the test display and bus, then reads
 * its output line by line against deadlines. The constructor forks and execs; read_line splits
 * buffered bytes at newlines and records each line in lines_, and wait_for calls it until a line
 * with the prefix arrives. The exit status is cached in status_ once waitpid reports it, and the
 * destructor and send_signal check that cache, so the child is killed and reaped only while no
 * status was collected.
 */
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

ShellProcess::ShellProcess(const std::filesystem::path& home,
                           const std::vector<std::string>& arguments, const std::string& program) {
    std::vector<std::string> words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The addresses are fetched before fork, so the child only copies them into its environment.
    const std::string display = test_display();
    const std::string bus = test_bus_address();
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    const std::string stderr_path = (home / "stderr.txt").string();
    pid_ = fork();
    if (pid_ == 0) {
        // If the test process dies, the kernel kills the child, so no shell outlives the run.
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
        // execv takes the program path as given, without a PATH search; if it fails, the child
        // exits with 127.
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    // With SIGPIPE ignored, writing to a child that has exited fails with an error instead of
    // ending the test process, and send discards that error.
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
        // Lines already buffered are returned before any new read, so one read holding several
        // lines serves several calls.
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
        // A poll timeout or error returns nullopt, and so does a read of 0 bytes, which means the
        // child closed its standard output.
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
        // Lines without the prefix are not returned but stay recorded in lines_.
        if (line->starts_with(prefix)) return line;
    }
}

std::optional<int> ShellProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // A signalled exit maps to 128 plus the signal number, so SIGKILL (9) gives 137.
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
    // After the child is reaped its pid may be reused, so no signal is sent once a status is
    // known.
    if (!status_) kill(pid_, signal_number);
}

}  // namespace qvl::testing

// Runs the shell under test as a child process on a private X server and a
// private D-Bus session bus (both started once per test program), with a
// throwaway HOME. Reads its standard output line by line; writes control lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/test_servers.h"

namespace qvl::testing {

class ShellProcess {
public:
    // `home` holds the log folder; created by the caller.
    explicit ShellProcess(const std::filesystem::path& home,
                          const std::vector<std::string>& arguments = {},
                          const std::string& program = QVL_SHELL_UNDER_TEST);
    ~ShellProcess();
    ShellProcess(const ShellProcess&) = delete;
    ShellProcess& operator=(const ShellProcess&) = delete;

    void send(const std::string& line);
    // The first line starting with `prefix` (lines read meanwhile are kept in lines()).
    std::optional<std::string> wait_for(const std::string& prefix,
                                        std::chrono::milliseconds timeout);
    const std::vector<std::string>& lines() const { return lines_; }
    // The exit status once the process has ended within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();
    void send_signal(int signal_number);

private:
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    std::optional<int> status_;
};

}  // namespace qvl::testing

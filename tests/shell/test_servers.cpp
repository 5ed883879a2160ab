/*
 * Starts helper servers for tests, each at most once per program, and hands back the one line each
 * server prints at startup. A child is forked, the "{fd}" in its command is rewritten to the write
 * end of a pipe, and the parent reads the server's first line from the read end. That line is an X
 * display number for Xvfb and a bus address for dbus-daemon. Results are cached in function-local
 * statics, so later calls return the same value without starting anything. Children get SIGTERM
 * when the test program exits normally, through an atexit handler, and also when it dies.
 */
#include "shell/test_servers.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace qvl::testing {
namespace {

// Reads one byte at a time, stopping at a newline, end of file, a read error or 20 seconds of
// silence, and drops the newline. An empty result therefore means the server exited, failed to
// exec or said nothing, and start_server reports that as not started.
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
        // Runs only in the child: the kernel sends SIGTERM when the parent goes away, so a crashed
        // test program does not leave the server behind; the atexit handler covers only normal
        // exits.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        std::vector<std::string> words = command_with_fd_placeholder;
        for (std::string& word : words) {
            if (const size_t at = word.find("{fd}"); at != std::string::npos) {
                // Only the first "{fd}" in each word is replaced; with fds[1] == 5,
                // "--print-address={fd}" becomes "--print-address=5". The pipe has no
                // close-on-exec flag, so that descriptor stays open in the server.
                word.replace(at, 4, std::to_string(fds[1]));
            }
        }
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit skips the atexit handlers copied from the parent,
        // and the write end closes, so the parent reads an empty line.
        _exit(127);
    }
    // The parent must drop its own copy of the write end, or read would never see end of file if
    // the server died before writing.
    close(fds[1]);
    const std::string line = read_line_from(fds[0]);
    close(fds[0]);
    if (line.empty()) throw std::runtime_error(command_with_fd_placeholder[0] + " did not start");
    // Shared by all calls. The killer is registered once, on the first successful start, and walks
    // this vector at program exit.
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
    // Xvfb chooses a free display and writes its number to the descriptor; the leading ":" turns
    // "12" into ":12".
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
        // The suffix length 5 keeps ".conf" in place while the six X's are replaced with a unique
        // name.
        const int fd = mkstemps(pattern, 5);
        if (fd < 0) throw std::runtime_error("cannot write the bus configuration");
        (void)!write(fd, kBusConfig, std::strlen(kBusConfig));
        close(fd);
        const std::string config = pattern;
        const std::string line = start_server(
            {"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address={fd}"});
        // The file is removed once the daemon has printed its address, so no configuration file
        // outlives the call.
        unlink(config.c_str());
        return line;
    }();
    return address;
}

}  // namespace qvl::testing

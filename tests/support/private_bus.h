// Test helper: a private dbus-daemon for the life of the object, started with
// fork and an immediate exec (so it is safe from a process that already runs
// threads) and ended with the test process even if the test dies.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace qvl::testing {

// Construction blocks until the daemon has printed its address, so address() is usable at once;
// any failure on the way aborts the process instead of throwing.
class PrivateBus {
public:
    PrivateBus() {
        // mkstemps edits the writable array in place, keeping the five-character ".conf" suffix.
        // The resulting name is passed to the daemon and unlinked once the address has been read.
        char config_path[] = "/tmp/qvl-private-bus-XXXXXX.conf";
        const int config = ::mkstemps(config_path, 5);
        if (config < 0) std::abort();
        const char* text =
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        if (::write(config, text, std::strlen(text)) < 0) std::abort();
        ::close(config);
        int address_pipe[2];
        // Close-on-exec keeps both pipe ends out of the daemon except the write end, which the
        // child duplicates to fd 3 on purpose.
        if (::pipe2(address_pipe, O_CLOEXEC) != 0) std::abort();
        // Built before fork, so the child only uses c_str() between fork and exec.
        const std::string config_arg = std::string("--config-file=") + config_path;
        pid_ = ::fork();
        // In the child, PR_SET_PDEATHSIG makes the kernel kill the daemon when the parent dies.
        // The daemon's standard streams go to /dev/null, so fd 3 carries only the address.
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(address_pipe[1], 3);  // dup2 clears close-on-exec on fd 3
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork",
                     "--print-address=3", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(address_pipe[1]);
        char chunk[512];
        // A read may return only part of the line. End of file or an error stops the loop, for
        // example when exec failed and the child left with 127.
        while (address_.find('\n') == std::string::npos) {
            const ssize_t n = ::read(address_pipe[0], chunk, sizeof chunk);
            if (n <= 0) break;
            address_.append(chunk, static_cast<size_t>(n));
        }
        ::close(address_pipe[0]);
        ::unlink(config_path);
        // The printed address ends with a newline; the newline and anything after it are dropped.
        if (const size_t end = address_.find('\n'); end != std::string::npos) address_.resize(end);
        if (address_.empty()) std::abort();
    }
    // waitpid reaps the terminated daemon so that no zombie is left.
    ~PrivateBus() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

}  // namespace qvl::testing

/*
 * Serves a libdivecomputer serial driver over a pseudo-terminal. The constructor opens a raw pty,
 * registers the slave's device number in a process-wide line table, and starts a thread that reads
 * the master and passes each chunk to the protocol. The interposed ioctl answers modem-line
 * requests for registered terminals, keeping the host's bits and waking waiters; every other
 * request goes to the next ioctl. The destructor marks the terminal closing, wakes waiters and the
 * reader, joins the thread, and only then removes the table entries.
 */
#include "support/serial_cable.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdarg.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

#include "support/raw_pty.h"

namespace qvl::realdc {
namespace {

// The modem lines of the live cables' terminals, by device number.
struct LineTable {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<unsigned long, int> lines;
    // Set by the destructor so that wait_lines returns false at once instead of waiting out its
    // timeout.
    std::map<unsigned long, bool> closing;
};

// A function-local static is built on first use, so ioctl calls made at any point of the program
// find the table ready.
LineTable& line_table() {
    static LineTable table;
    return table;
}

using IoctlFn = int (*)(int, unsigned long, void*);

IoctlFn next_ioctl() {
    // RTLD_NEXT finds the ioctl that comes after this program's own in symbol lookup, and the
    // lookup is done only once.
    static const auto next = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return next;
}

bool is_modem_request(unsigned long request) {
    return request == TIOCMBIS || request == TIOCMBIC || request == TIOCMSET || request == TIOCMGET;
}

// Answers a modem-line request on a cable's terminal; false when `fd` is no
// such terminal.
bool answer_modem_request(int fd, unsigned long request, int* value) {
    struct stat st {};
    // Terminals are keyed by st_rdev, the device number the constructor stored for the slave, so
    // any descriptor the driver opens on that path matches.
    if (value == nullptr || ::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    LineTable& table = line_table();
    {
        const std::lock_guard lock(table.mutex);
        const auto found = table.lines.find(st.st_rdev);
        if (found == table.lines.end()) return false;
        int& lines = found->second;
        if (request == TIOCMBIS) lines |= *value;
        if (request == TIOCMBIC) lines &= ~*value;
        if (request == TIOCMSET) lines = *value;
        // The far end is a device that is always there and ready.
        if (request == TIOCMGET) *value = lines | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
    }
    // Every handled request, TIOCMGET included, makes wait_lines re-check its condition.
    table.changed.notify_all();
    return true;
}

}  // namespace
}  // namespace qvl::realdc

// Linked into the test program, this definition is the one libdivecomputer's
// serial code calls.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    // All four modem requests take an int pointer, so the one variadic argument is read as a
    // pointer and passed on unchanged.
    void* argument = va_arg(args, void*);
    va_end(args);
    if (qvl::realdc::is_modem_request(request) &&
        qvl::realdc::answer_modem_request(fd, request, static_cast<int*>(argument))) {
        return 0;
    }
    const qvl::realdc::IoctlFn next = qvl::realdc::next_ioctl();
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, request, argument);
}

namespace qvl::realdc {

SerialCable::SerialCable(CableProtocol& protocol) : protocol_(protocol) {
    testing::RawPty pty;
    const bool opened = testing::open_raw_pty(pty);
    master_ = pty.master;
    slave_ = pty.slave;
    struct stat st {};
    // On failure path_ stays empty and no thread starts, so the destructor only closes whatever
    // descriptors were opened.
    if (!opened || ::fstat(slave_, &st) != 0) return;
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return;
    terminal_ = st.st_rdev;
    {
        LineTable& table = line_table();
        const std::lock_guard lock(table.mutex);
        // The entry exists before path_ is set, so the driver's first modem request already finds
        // the terminal.
        table.lines[terminal_] = 0;
        table.closing[terminal_] = false;
    }
    path_ = pty.path;
    thread_ = std::thread([this] { serve(); });
}

SerialCable::~SerialCable() {
    if (thread_.joinable()) {
        LineTable& table = line_table();
        {
            const std::lock_guard lock(table.mutex);
            table.closing[terminal_] = true;
        }
        table.changed.notify_all();
        const std::uint64_t one = 1;
        // wake_ is handed to read_when_ready in serve, and this write lets that wait return so
        // join does not hang.
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
        thread_.join();
        // The entries are erased only after join, so the protocol can still call wait_lines and
        // host_lines during its last received call.
        const std::lock_guard lock(table.mutex);
        table.lines.erase(terminal_);
        table.closing.erase(terminal_);
    }
    for (const int fd : {master_, slave_, wake_}) {
        if (fd >= 0) ::close(fd);
    }
}

bool SerialCable::send(std::span<const std::uint8_t> bytes) {
    return testing::write_all(master_, bytes.data(), bytes.size(), wake_);
}

int SerialCable::host_lines() const {
    LineTable& table = line_table();
    const std::lock_guard lock(table.mutex);
    const auto found = table.lines.find(terminal_);
    return found == table.lines.end() ? 0 : found->second;
}

bool SerialCable::wait_lines(int mask, int want, std::chrono::milliseconds timeout) const {
    LineTable& table = line_table();
    std::unique_lock lock(table.mutex);
    return table.changed.wait_for(lock, timeout, [&] {
        return table.closing[terminal_] || (table.lines[terminal_] & mask) == want;
    }) && !table.closing[terminal_];
}

termios SerialCable::settings() const {
    termios tty{};
    if (slave_ >= 0) tcgetattr(slave_, &tty);
    return tty;
}

int SerialCable::host_descriptors() const {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) != 0) continue;
        if (S_ISCHR(st.st_mode) && st.st_rdev == terminal_) ++count;
    }
    ::closedir(dir);
    return count - 1;  // the cable's own descriptor
}

void SerialCable::serve() {
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = testing::read_when_ready(master_, buffer, sizeof buffer, wake_);
        // A negative result ends the thread, and an empty read is simply retried.
        if (n < 0) return;
        if (n == 0) continue;
        protocol_.received(std::span(buffer, static_cast<std::size_t>(n)), *this);
    }
}

}  // namespace qvl::realdc

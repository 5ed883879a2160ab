/*
 * Replaces an executable file on disk and re-executes the process, reading Linux /proc for the
 * process's own path and arguments. replace_program writes the new image to a hidden temporary
 * file in the target's folder, copies the target's permission bits, syncs it and renames it over
 * the target, so the name points at either the old file or the whole new one. restart_program then
 * hands the process's own argument list to execv.
 */
#include "updater/install.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/write_all.h"

namespace qvl::updater {
namespace {

Error system_error(const std::string& what) {
    return make_error(what + ": " + std::strerror(errno));
}

// The NUL-separated arguments of the running process.
std::vector<std::string> own_arguments() {
    // cmdline ends each argument with a NUL, so "app\0--x\0" splits into "app" and "--x". The
    // final NUL leaves start at the end and adds no empty argument. An unreadable file gives an
    // empty list.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    size_t start = 0;
    while (start < bytes.size()) {
        const size_t end = bytes.find('\0', start);
        arguments.push_back(bytes.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return arguments;
}

}  // namespace

std::optional<std::filesystem::path> running_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    return path;
}

Result<void> replace_program(const std::filesystem::path& target, std::string_view program) {
    // stat both proves that the target exists and supplies the mode copied onto the new file.
    struct stat target_status {};
    if (::stat(target.c_str(), &target_status) != 0) {
        return system_error("cannot read the installed program " + target.string());
    }
    // Kept in the target's own folder so the rename below stays within one file system and swaps
    // the name in one step.
    std::string temp_path =
        (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    // mkstemp rewrites the XXXXXX in place, so temp_path then holds the real name used by the
    // later unlink and rename.
    const int fd = ::mkstemp(temp_path.data());
    if (fd < 0) return system_error("cannot write beside " + target.string());

    const bool written = write_all(fd, program) &&
                         ::fchmod(fd, target_status.st_mode & 07777) == 0 && ::fsync(fd) == 0;
    // Saved because close can overwrite errno. When the write succeeded and only close failed,
    // close's own errno is the one reported.
    const int write_errno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        if (!written) errno = write_errno;
        const Error error = system_error("cannot write the new program " + temp_path);
        ::unlink(temp_path.c_str());
        return error;
    }
    if (::rename(temp_path.c_str(), target.c_str()) != 0) {
        const Error error =
            system_error("cannot put the new program in place of " + target.string());
        ::unlink(temp_path.c_str());
        return error;
    }
    // Make the rename itself durable; a failure here changes nothing already done.
    if (const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return {};
}

Error restart_program(const std::filesystem::path& program) {
    std::vector<std::string> arguments = own_arguments();
    // An empty list, as when cmdline could not be read, still gives the new program an argv[0].
    if (arguments.empty()) arguments.push_back(program.string());
    std::vector<char*> argv;
    // argv points into the strings held by arguments, which stay alive until execv.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Flushes every stdio stream, since a successful execv drops output still held in buffers.
    std::fflush(nullptr);
    // The new program starts afresh: no descriptor but the standard three
    // crosses the exec. Marked rather than closed, so a failed exec loses nothing.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(program.c_str(), argv.data());
    return system_error("cannot start the updated program " + program.string());
}

}  // namespace qvl::updater

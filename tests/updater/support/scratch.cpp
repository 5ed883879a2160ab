/*
 * Creates and removes a private temporary folder, runs shell commands through popen with their
 * standard output captured, and quotes text for the shell.
 */
#include "updater/support/scratch.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qvl::testing {

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvl-scratch-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the name of the folder
    // it created.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // Errors are swallowed so that the destructor cannot throw.
    std::filesystem::remove_all(path_, ignored);
}

CommandOutput run_command(const std::string& command) {
    CommandOutput result;
    FILE* pipe = ::popen(command.c_str(), "r");
    // When popen fails, the result keeps exit_status -1 and empty output.
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, count);
    const int status = ::pclose(pipe);
    // Only a normal exit sets exit_status; a command killed by a signal leaves -1.
    if (status != -1 && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return result;
}

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            // A quote cannot appear inside single quotes, so it closes the quoting, adds an
            // escaped quote and reopens: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace qvl::testing

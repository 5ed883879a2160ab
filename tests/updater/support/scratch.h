// Test helpers: a temporary folder (with support/files.h for whole files), and running
// a shell command with its standard output captured.
#pragma once

#include <filesystem>
#include <string>

#include "support/files.h"

namespace qvl::testing {

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct CommandOutput {
    int exit_status = -1;  // -1 when the command did not exit normally
    std::string output;    // standard output
};

// Runs `command` with /bin/sh; standard error passes through.
CommandOutput run_command(const std::string& command);

// `text` quoted for /bin/sh.
std::string shell_quote(const std::string& text);

}  // namespace qvl::testing

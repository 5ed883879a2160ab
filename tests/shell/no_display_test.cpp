// The connector started where no display can be opened.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "shell/startup.h"

namespace {

// Runs a shell command; answers its exit status and what it wrote.
std::pair<int, std::string> run(const std::string& command) {
    // The command runs through the shell, so the caller's quoting and trailing 2>&1 decide what
    // reaches this pipe.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, ""};
    std::string output;
    char buffer[512];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = ::pclose(pipe);
    // A child ended by a signal, or a failed pclose, answers -1, which can never pass the check
    // for status 1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(NoDisplay, TheConnectorSaysItNeedsAGraphicalSessionAndOfTheSelfTest) {
    const std::string connector = QVL_CONNECTOR;
    for (const char* display : {"-u DISPLAY", "DISPLAY=:98765"}) {
        // Both cases remove WAYLAND_DISPLAY, so only an X display can be tried: once with DISPLAY
        // unset, once naming a display no server serves. HOME points at a folder that does not
        // exist.
        const auto [status, output] = run("env -u WAYLAND_DISPLAY " + std::string(display) +
                                          " HOME=/nonexistent '" + connector + "' 2>&1");
        EXPECT_EQ(status, 1) << display;
        EXPECT_NE(output.find(qvl::shell::kNoDisplayText), std::string::npos) << output;
        // The exit must come with the connector's own message and without a GTK warning printed on
        // the way out.
        EXPECT_EQ(output.find("Gtk-WARNING"), std::string::npos) << output;
    }
}

}  // namespace

// The Quorvale connector's entry point.
#include "commands/shell_host.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
    qvl::shell::StartupHooks hooks;
    hooks.install_dispatcher = qvl::commands::install_commands;
    // The self-test is wired here once it exists: hooks.run_smoke_test = <self-test>;
    qvl::shell::run_connector(argc, argv, hooks);
}

// The Quorvale connector's entry point.
#include "commands/shell_host.h"
#include "shell/startup.h"
#include "smoke/smoke.h"

// Hands the startup the command installer and the smoke-test entry as hooks; run_connector does
// the rest.
int main(int argc, char** argv) {
    qvl::shell::StartupHooks hooks;
    hooks.install_dispatcher = qvl::commands::install_commands;
    hooks.run_smoke_test = qvl::smoke::smoke_main;
    qvl::shell::run_connector(argc, argv, hooks);
}

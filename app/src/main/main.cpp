// The Quorvale connector's entry point.
#include "shell/startup.h"

int main(int argc, char** argv) {
    qvl::shell::StartupHooks hooks;
    // The page command dispatcher is installed here once the command table
    // exists: hooks.install_dispatcher = <installer of the command table>;
    // The self-test is wired here once it exists: hooks.run_smoke_test = <self-test>;
    qvl::shell::run_connector(argc, argv, hooks);
}

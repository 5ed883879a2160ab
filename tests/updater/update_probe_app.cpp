// A stand-in for the installed application in the update tests: it reports its
// version and arguments, then runs `install_update` (or `check_update` with the
// argument "check") against the feed named by QVL_PROBE_FEED, trusting
// QVL_PROBE_CA and the public key QVL_PROBE_PUBKEY. Built once per version.
// It holds descriptor 42 open; a start that finds it open says "fd 42 inherited".
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/crash_markers.h"
#include "updater/updater.h"

namespace {

constexpr int kHeldDescriptor = 42;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
    std::string arguments;
    for (int i = 1; i < argc; ++i) arguments += std::string(" ") + argv[i];
    std::printf("started %s%s%s args:%s\n", QVL_PROBE_VERSION,
                qvl::log::crashed_last_run() ? " after a crash" : "",
                ::fcntl(kHeldDescriptor, F_GETFD) != -1 ? " fd 42 inherited" : "",
                arguments.c_str());
    qvl::log::mark_running();
    const int null_device = ::open("/dev/null", O_RDONLY);
    ::dup2(null_device, kHeldDescriptor);

    qvl::updater::Settings settings = qvl::updater::default_settings();
    settings.endpoints = {environment("QVL_PROBE_FEED")};
    settings.pubkey = environment("QVL_PROBE_PUBKEY");
    settings.ca_file = environment("QVL_PROBE_CA");
    settings.current_version = QVL_PROBE_VERSION;

    if (argc > 1 && std::string(argv[1]) == "check") {
        const auto answer = qvl::updater::check_update(settings);
        std::printf("check: %s\n", answer ? answer->dump().c_str() : answer.message().c_str());
    } else {
        const qvl::Error failure = qvl::updater::install_update(settings);
        std::printf("answer: %s\n", failure.message.c_str());
    }
    qvl::log::mark_clean_exit();
    return 0;
}

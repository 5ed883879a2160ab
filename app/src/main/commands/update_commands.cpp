// check_update and install_update: the self-updater's work, done in the task.
#include "commands/bodies.h"
#include "updater/updater.h"

namespace qvl::commands::bodies {

void check_update(Host& host, const nlohmann::json&, const AnswerPtr& answer) {
    Result<nlohmann::json> version = updater::check_update(host.update_settings());
    if (!version) return answer->fail(version.message());
    answer->ok(Json(*version));
}

void install_update(Host& host, const nlohmann::json&, const AnswerPtr& answer) {
    // Returns only when nothing was installed; on success the program restarts.
    const Error failure = updater::install_update(host.update_settings());
    answer->fail(failure.message);
}

}  // namespace qvl::commands::bodies

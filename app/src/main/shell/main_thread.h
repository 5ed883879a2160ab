// Running work on the main thread, which runs the GTK main loop.
#pragma once

#include <functional>

namespace qvl::shell {

// Queues `work` to run on the main loop's thread; callable from any thread.
// Never runs `work` before returning, even when called on the main thread.
void post_to_main(std::function<void()> work);

}  // namespace qvl::shell

// The system launcher: hands an address to the desktop's default handler
// (the browser for https, the mail client for mailto).
#pragma once

#include <string_view>

#include "common/result.h"

namespace qvl::shell {

Result<void> open_url(std::string_view url);

// Opens the website's home address in the default browser; failures are dropped.
void open_website();

}  // namespace qvl::shell

// Opens an address with the desktop's default handler (browser, mail client).
#pragma once

#include <string>

#include "common/result.h"

namespace qvl::auth {

class Launcher {
public:
    virtual ~Launcher() = default;
    virtual Result<void> open_url(const std::string& url) = 0;
};

// The desktop's default handler through GIO.
class GioLauncher final : public Launcher {
public:
    Result<void> open_url(const std::string& url) override;
};

}  // namespace qvl::auth

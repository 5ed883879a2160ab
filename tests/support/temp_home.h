// Test helper: points HOME at a fresh temporary folder for the life of the
// object, with XDG_STATE_HOME unset so that the state folder lies inside it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/scoped_env.h"

namespace qvl::testing {

class TempHome {
public:
    TempHome() = default;
    ~TempHome() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path log_folder() const { return path_ / ".local/state/quorvale"; }

private:
    static std::filesystem::path make_folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvl-home-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return pattern;
    }

    // Declared in this order: the folder exists before HOME names it.
    std::filesystem::path path_ = make_folder();
    ScopedEnv home_{"HOME", path_.c_str()};
    ScopedEnv state_home_{"XDG_STATE_HOME", nullptr};
};

}  // namespace qvl::testing

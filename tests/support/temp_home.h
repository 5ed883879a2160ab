// Test helper: points HOME at a fresh temporary folder for the life of the
// object, with XDG_STATE_HOME unset so that the state folder lies inside it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qvl::testing {

class TempHome {
public:
    TempHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvl-home-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
        if (const char* home = ::getenv("HOME")) saved_home_ = home;
        if (const char* state = ::getenv("XDG_STATE_HOME")) saved_state_home_ = state;
        ::setenv("HOME", path_.c_str(), 1);
        ::unsetenv("XDG_STATE_HOME");
    }
    ~TempHome() {
        restore("HOME", saved_home_);
        restore("XDG_STATE_HOME", saved_state_home_);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path log_folder() const { return path_ / ".local/state/quorvale"; }

private:
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    std::filesystem::path path_;
    std::optional<std::string> saved_home_;
    std::optional<std::string> saved_state_home_;
};

}  // namespace qvl::testing

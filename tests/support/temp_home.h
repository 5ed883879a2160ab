// Test helper: points HOME at a fresh temporary folder for the life of the object.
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
        ::setenv("HOME", path_.c_str(), 1);
    }
    ~TempHome() {
        if (saved_home_) {
            ::setenv("HOME", saved_home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path log_folder() const { return path_ / "Library/Logs/quorvale"; }

  private:
    std::filesystem::path path_;
    std::optional<std::string> saved_home_;
};

}  // namespace qvl::testing

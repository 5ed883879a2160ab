// Points HOME at a private folder for the whole test program, so that log
// lines and bookmarks never reach the real log folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class PrivateHome : public ::testing::Environment {
public:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "qvl-home-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) return;
        home_ = templ;
        ::setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        if (!home_.empty()) std::filesystem::remove_all(home_);
    }

private:
    std::string home_;
};

const auto* const kPrivateHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

}  // namespace

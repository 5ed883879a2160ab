// Test helper: points the stand-in's descriptor list at a table written to a
// temporary file for the lifetime of the object.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <qvl_standin/control.h>

namespace qvl::test {

class DescriptorTable {
public:
    // `rows`: the stand-in's table format, one row a line.
    explicit DescriptorTable(const std::string& rows) {
        std::string templ =
            (std::filesystem::temp_directory_path() / "qvl-descriptors-XXXXXX").string();
        const int fd = ::mkstemp(templ.data());
        if (fd >= 0) ::close(fd);
        path_ = templ;
        std::ofstream(path_, std::ios::binary) << rows;
        if (const char* old = std::getenv(qvl_standin::kDescriptorTableVariable)) old_ = old;
        ::setenv(qvl_standin::kDescriptorTableVariable, path_.c_str(), 1);
    }
    ~DescriptorTable() {
        if (old_) {
            ::setenv(qvl_standin::kDescriptorTableVariable, old_->c_str(), 1);
        } else {
            ::unsetenv(qvl_standin::kDescriptorTableVariable);
        }
        std::filesystem::remove(path_);
    }
    DescriptorTable(const DescriptorTable&) = delete;
    DescriptorTable& operator=(const DescriptorTable&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<std::string> old_;
};

}  // namespace qvl::test

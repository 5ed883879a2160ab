// Update archives: a .tar.gz holding the program as its one regular file.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace qvl::updater {

// The bytes of the archive's one regular file (directories are skipped).
Result<std::string> extract_program(std::string_view tar_gz);

}  // namespace qvl::updater

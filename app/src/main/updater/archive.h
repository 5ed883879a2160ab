// Update archives: a .tar.gz holding the program as its one regular file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qvl::updater {

// The bytes of the archive's one regular file (directories are skipped). A
// file that is empty or larger than `largest` bytes is refused.
Result<std::string> extract_program(std::string_view tar_gz, uint64_t largest);

}  // namespace qvl::updater

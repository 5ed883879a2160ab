// Putting a new program in place of the running one, and starting it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace qvl::updater {

// The path of the running executable (symbolic links resolved); none when the
// system cannot tell.
std::optional<std::filesystem::path> running_executable();

// Writes `program` beside `target` and renames it over `target` in one step,
// with the permission bits of `target`. On failure `target` is untouched and
// no temporary file is left.
Result<void> replace_program(const std::filesystem::path& target, std::string_view program);

// Executes `program` with the arguments of the running process (argv[0]
// included), the same environment and only the standard descriptors.
// Returns only when that failed.
Error restart_program(const std::filesystem::path& program);

}  // namespace qvl::updater

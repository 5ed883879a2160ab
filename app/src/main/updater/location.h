// Whether the program can replace itself where it lies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qvl::updater {

inline constexpr const char* kProbeFileName = ".qvl-update-probe";

// A message that explains why the running program cannot replace itself, or
// none (also when the running executable cannot be found).
std::optional<std::string> update_location_problem();

// The same checks for the program at `executable`: a path inside a
// translocated copy or below "/Volumes/" is refused by its text; otherwise the
// folder that holds the executable must take a probe file, which is removed again.
std::optional<std::string> update_location_problem_at(const std::filesystem::path& executable);

}  // namespace qvl::updater

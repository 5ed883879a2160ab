// Writing a small file of the log folder whole: the new content goes to a
// temporary file beside it ("<name>.XXXXXX"), is flushed to disk and renamed
// over the file in one step, so a crash leaves the old file or the new one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace qvl::log {

// Replaces the content of `path` with `bytes`, with the permission bits
// `mode`. False when that failed; `path` is then as it was and no temporary
// file is left. Removes stale temporary files of `path` first.
bool replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace qvl::log

/*
 * Tells whether the running executable could be replaced where it is, and gives a message for the
 * user when it cannot. Paths that are read-only by their location are refused by their text alone.
 * Any other path is tested by creating and removing a probe file in the executable's folder, the
 * same folder replace_program writes its temporary file into.
 */
#include "updater/location.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/utf8.h"
#include "updater/install.h"

namespace qvl::updater {
namespace {

constexpr const char* kTranslocationMessage =
    "macOS is running this app from a temporary read-only copy, so it can't replace itself. "
    "Drag Quorvale Connector into your Applications folder, open it from there, and update again.";
constexpr const char* kDiskImageMessage =
    "The app is running from the disk image it arrived in, which is read-only. Drag Quorvale "
    "Connector into your Applications folder, eject the disk image, then open it from "
    "Applications.";

std::string unwritable_folder_message(const std::string& folder) {
    return "The app can't update itself where it is (" + folder +
           "). Move Quorvale Connector into your Applications folder and open it from there.";
}

}  // namespace

std::optional<std::string> update_location_problem() {
    const auto executable = running_executable();
    if (!executable) return std::nullopt;
    return update_location_problem_at(*executable);
}

std::optional<std::string> update_location_problem_at(const std::filesystem::path& executable) {
    const std::string path_text = text::utf8_lossy(executable.native());
    // The checks run on lossy UTF-8 text of the path, so a path that is not valid UTF-8 still gets
    // them.
    if (path_text.find("/AppTranslocation/") != std::string::npos) return kTranslocationMessage;
    if (path_text.starts_with("/Volumes/")) return kDiskImageMessage;
    // A bare file name has no folder to probe, and it is reported as no problem.
    if (!executable.has_parent_path()) return std::nullopt;

    const std::filesystem::path folder = executable.parent_path();
    const std::filesystem::path probe = folder / kProbeFileName;
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Only a failed open counts as unwritable; on success the probe is closed and unlinked at once
    // so nothing stays behind.
    if (fd < 0) return unwritable_folder_message(text::utf8_lossy(folder.native()));
    ::close(fd);
    ::unlink(probe.c_str());
    return std::nullopt;
}

}  // namespace qvl::updater

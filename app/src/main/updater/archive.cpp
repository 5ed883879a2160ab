/*
 * Extracts the one regular file from a gzip-compressed tar held in memory, using libarchive's gzip
 * filter and its tar formats. Directory entries are skipped, and a second file or any other entry
 * kind fails the extraction. The size is checked twice: against the header's declared size when it
 * is set, and against the bytes actually read, so a header that understates the size cannot pass
 * the limit.
 */
#include "updater/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>

namespace qvl::updater {
namespace {

struct ArchiveReaderDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

Error archive_error(archive* reader) {
    const char* text = archive_error_string(reader);
    return make_error(std::string("the update archive cannot be read: ") +
                      (text ? text : "unknown error"));
}

}  // namespace

Result<std::string> extract_program(std::string_view tar_gz, uint64_t largest) {
    // Built once up front so that both size checks return the same message.
    const Error too_large = make_error("the update archive's program is larger than " +
                                       std::to_string(largest) + " bytes");
    std::unique_ptr<archive, ArchiveReaderDeleter> reader(archive_read_new());
    if (!reader) return make_error("the update archive cannot be read: out of memory");
    archive* in = reader.get();
    archive_read_support_filter_gzip(in);
    archive_read_support_format_tar(in);
    archive_read_support_format_gnutar(in);
    if (archive_read_open_memory(in, tar_gz.data(), tar_gz.size()) != ARCHIVE_OK) {
        return archive_error(in);
    }

    std::optional<std::string> program;
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    // The loop ends at ARCHIVE_EOF after the last entry; any other non-OK status, warnings
    // included, is reported as an unreadable archive.
    while ((status = archive_read_next_header(in, &entry)) == ARCHIVE_OK) {
        if (archive_entry_filetype(entry) == AE_IFDIR) continue;
        if (archive_entry_filetype(entry) != AE_IFREG || program) {
            return make_error("the update archive holds more than the program");
        }
        if (archive_entry_size_is_set(entry) != 0 &&
            static_cast<uint64_t>(archive_entry_size(entry)) > largest) {
            return too_large;
        }
        program.emplace();
        char buffer[64 * 1024];
        la_ssize_t count = 0;
        while ((count = archive_read_data(in, buffer, sizeof buffer)) > 0) {
            // The check runs before appending, so the string never exceeds largest; with largest
            // 10 and chunks of 6 and 6, the second chunk fails at 12.
            if (program->size() + static_cast<size_t>(count) > largest) return too_large;
            program->append(buffer, static_cast<size_t>(count));
        }
        // A count of zero ends the entry; a negative count is a read error.
        if (count < 0) return archive_error(in);
    }
    if (status != ARCHIVE_EOF) return archive_error(in);
    if (!program) return make_error("the update archive holds no program");
    if (program->empty()) return make_error("the update archive's program is empty");
    return std::move(*program);
}

}  // namespace qvl::updater

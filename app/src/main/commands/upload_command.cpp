// upload_selected: the chosen cached dives to the logbook, and the pending
// bookmark saved with them once every downloaded dive is accounted for.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/session.h"
#include "commands/args.h"
#include "commands/blocking.h"
#include "commands/bodies.h"
#include "commands/dive_cache.h"
#include "fingerprints/fingerprints.h"
#include "log/log.h"
#include "upload/upload.h"

namespace qvl::commands::bodies {
namespace {

// Logged only when the bookmark is saved after a successful upload.
constexpr const char* kCompleteLine = "import complete — the watch will skip these next time";

struct UploadJob {
    std::vector<DiveRecord> selected;
    upload::UploadOptions options;
    std::optional<shell::PendingBookmark> bookmark;
};

// Unicode White_Space code points.
bool is_white_space(char32_t c) {
    // The range 0x09 to 0x0D covers tab, line feed, vertical tab, form feed and carriage return.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// True when the UTF-8 text holds a character that is not white space.
bool has_visible_text(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte alone fixes the length: "\xC2\xA0" has lead 0xC2, below 0xE0, so 2 bytes;
        // the mask 0x7F >> 2 = 0x1F keeps 0x02, and (0x02 << 6) | (0xA0 & 0x3F) = 0xA0, which is
        // white space.
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        // The bound on `i + k` stops at the end of a text whose last character is cut short.
        for (size_t k = 1; k < length && i + k < text.size(); ++k) {
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if (!is_white_space(c)) return true;
        i += length;
    }
    return false;
}

std::string held_back_line(size_t uncovered) {
    return "bookmark NOT saved — " + std::to_string(uncovered) +
           " dive(s) neither imported nor accounted for; the next connect will re-read the watch "
           "so they can be offered again";
}

Result<upload::UploadSummary> upload_task(Host& host, const UploadJob& job) {
    Result<auth::StoredSession> session = auth::access_token(host.cloud(), host.credentials());
    // The "AUTH:" prefix sets sign-in failures apart from upload failures in the answer's message.
    if (!session) return make_error("AUTH:" + session.message());
    Result<upload::UploadSummary> summary =
        upload::upload_dives(host.cloud(), session->access_token, job.selected, job.options,
                             [&host](uint64_t sent, uint64_t total) {
                                 // Each progress step reaches every page as a [sent, total] pair.
                                 host.emit("upload-progress", Json::array({sent, total}));
                             });
    if (!summary) return summary.error();
    // The bookmark is saved only after upload_dives succeeded, so a failed upload leaves the watch
    // to be read again in full.
    if (job.bookmark) {
        fingerprints::set(job.bookmark->key, job.bookmark->fingerprint);
        log::write_line(kCompleteLine);
    }
    return summary;
}

}  // namespace

// Arguments are read in a fixed order, and the first that does not read answers the failure;
// nothing is uploaded then.
void upload_selected(Host& host, const nlohmann::json& args, const AnswerPtr& answer) {
    const Args read("upload_selected", args);
    Result<std::vector<uint64_t>> numbers = read.unsigned_list("numbers");
    if (!numbers) return answer->fail(numbers.message());
    Result<std::optional<double>> min_depth_m = read.optional_number("minDepthM");
    if (!min_depth_m) return answer->fail(min_depth_m.message());
    Result<std::optional<double>> min_duration_s = read.optional_number("minDurationS");
    if (!min_duration_s) return answer->fail(min_duration_s.message());
    Result<std::optional<std::string>> location = read.optional_text("location");
    if (!location) return answer->fail(location.message());
    Result<std::optional<std::vector<uint64_t>>> accounted =
        read.optional_unsigned_list("accounted");
    if (!accounted) return answer->fail(accounted.message());

    const std::set<uint64_t> chosen(numbers->begin(), numbers->end());
    // Dives the page accounted for without uploading count as covered as well as the chosen ones.
    std::set<uint64_t> covered = chosen;
    if (*accounted) covered.insert((*accounted)->begin(), (*accounted)->end());

    UploadJob job;
    size_t uncovered = 0;
    // The selection, the uncovered count and the bookmark come from one read_consistently call, so
    // all three describe the same cached download.
    read_consistently(host, [&] {
        shell::AppState& state = host.state();
        const std::vector<uint64_t> cached = cached_numbers(state);
        {
            // The inner scope releases the cache lock before pending_bookmark is read, so no two
            // slot locks are held at once.
            std::lock_guard lock(state.dive_cache->mutex);
            for (const DiveRecord& dive : state.dive_cache->value) {
                // Chosen numbers that are not in the cache are dropped without a word.
                if (chosen.contains(dive.number)) job.selected.push_back(dive);
            }
        }
        if (job.selected.empty()) return;
        // With dives 1, 2 and 3 cached, numbers [1] and accounted [2], dive 3 is uncovered: the
        // count is 1 and the bookmark is held back.
        uncovered = static_cast<size_t>(std::ranges::count_if(
            cached, [&](uint64_t number) { return !covered.contains(number); }));
        if (uncovered == 0) job.bookmark = pending_bookmark(state);
    });
    // Also reached when the cache is empty, or when none of the chosen numbers is in it.
    if (job.selected.empty()) return answer->fail("no dives selected");
    if (uncovered > 0) log::write_line(held_back_line(uncovered));

    job.options.min_depth_m = *min_depth_m;
    job.options.min_duration_s = *min_duration_s;
    // A location of only spaces, or only other white space, is not sent.
    if (*location && has_visible_text(**location)) job.options.location = **location;

    // The job is moved into the blocking task; `host` is captured by reference and must outlive
    // the upload.
    run_blocking<upload::UploadSummary>(
        host, answer, [&host, job = std::move(job)] { return upload_task(host, job); },
        [answer](Result<upload::UploadSummary> summary) {
            if (!summary) return answer->fail(summary.message());
            answer->ok(upload::summary_json(*summary));
        });
}

}  // namespace qvl::commands::bodies

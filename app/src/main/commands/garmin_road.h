// The Garmin road of download_dives: a "garmin:{bus}:{address}" watch read
// over PTP/MTP on the blocking pool, its FIT files parsed into dives.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "commands/answer.h"
#include "commands/host.h"

namespace qvl::commands {

// Bus and address of a Garmin device id; none when the id does not read.
std::optional<std::pair<uint8_t, uint8_t>> parse_garmin_id(std::string_view device_id);

// Reads the watch and answers the rows; `download_number` is the number the
// download took when it started.
void garmin_download(Host& host, uint64_t download_number, std::string_view device_id,
                     const AnswerPtr& answer);

}  // namespace qvl::commands

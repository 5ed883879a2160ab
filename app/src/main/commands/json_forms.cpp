/*
 * Turns engine, session and cached-dive records into the JSON objects the page receives, each
 * function inserting its keys in one fixed order. DiveRow::from_record flattens a DiveRecord, and
 * dive_rows_json applies it to every record in turn. Depths that are not finite and absent
 * optional fields become JSON null. Devices take the same form the device watcher uses, through
 * shell::device_json.
 */
#include "commands/json_forms.h"

#include <cmath>

#include "shell/device_watcher.h"

namespace qvl::commands {

DiveRow DiveRow::from_record(const DiveRecord& record,
                             const std::unordered_set<int64_t>& existing_starts) {
    DiveRow row;
    row.number = record.number;
    row.start_ts = record.start_ts;
    row.utc_offset_s = record.utc_offset_s;
    row.duration_s = record.duration_s;
    row.max_depth_m = record.max_depth_m;
    // Only the count of samples is kept, so a row stays small however long the dive was.
    row.samples = record.samples.size();
    row.discipline = record.discipline;
    // The match is on the exact start timestamp: with 1000 in `existing_starts`, a record starting
    // at 1000 is marked existing and one starting at 1001 is not.
    row.existing = existing_starts.contains(record.start_ts);
    return row;
}

AuthStatus AuthStatus::of(const auth::StoredSession& session) {
    // Always reports signed in; the page's "name" comes from the session's full_name.
    return {true, session.email, session.avatar_url, session.full_name};
}

Json supported_model_json(const engine::SupportedModel& model) {
    Json row = Json::object();
    row["vendor"] = model.vendor;
    row["product"] = model.product;
    row["transports"] = model.transports;
    row["route"] = model.route;
    // An absent note is written as null, so the key is present in every row.
    row["note"] = model.note ? Json(*model.note) : Json(nullptr);
    return row;
}

Json discovered_device_json(const engine::DiscoveredDevice& device) {
    // Delegates to the watcher's form, so its key order is id, label, vendor, product, transport.
    return shell::device_json(device);
}

Json dive_row_json(const DiveRow& row) {
    Json value = Json::object();
    value["number"] = row.number;
    value["start_ts"] = row.start_ts;
    value["utc_offset_s"] = row.utc_offset_s;
    value["duration_s"] = row.duration_s;
    // NaN or infinity has no JSON form, so such a depth is sent as null.
    value["max_depth_m"] = std::isfinite(row.max_depth_m) ? Json(row.max_depth_m) : Json(nullptr);
    value["samples"] = row.samples;
    value["discipline"] = row.discipline ? Json(*row.discipline) : Json(nullptr);
    value["existing"] = row.existing;
    return value;
}

Json import_progress_json(const engine::ImportProgress& progress) {
    Json value = Json::object();
    value["phase"] = progress.phase;
    value["current"] = progress.current;
    value["maximum"] = progress.maximum;
    value["dives"] = progress.dives;
    return value;
}

Json auth_status_json(const AuthStatus& status) {
    Json value = Json::object();
    value["signed_in"] = status.signed_in;
    value["email"] = status.email;
    value["avatar_url"] = status.avatar_url;
    value["name"] = status.name;
    return value;
}

Json dive_rows_json(const std::vector<DiveRecord>& records,
                    const std::unordered_set<int64_t>& existing_starts) {
    Json rows = Json::array();
    for (const DiveRecord& record : records) {
        rows.push_back(dive_row_json(DiveRow::from_record(record, existing_starts)));
    }
    return rows;
}

}  // namespace qvl::commands

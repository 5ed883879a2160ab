// The known dive-computer GATT services and the choice of service and
// characteristics on a connected peripheral.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "ble/central.h"
#include "ble/uuid.h"
#include "common/result.h"

namespace qvl::ble {

struct BleProfile {
    std::string_view name;
    Uuid service;
    bool supported;
};

// In order of preference: the first row a device offers is the one used.
extern const std::array<BleProfile, 12> BLE_PROFILES;

struct ChosenCharacteristics {
    Uuid service{};
    Characteristic notify;
    Characteristic write;
    WriteType write_type = WriteType::with_response;
};

// Picks the profile, the notify and the write characteristic from the
// peripheral's sorted characteristic list; `name` is the advertised name used
// in the message when no known service is offered.
Result<ChosenCharacteristics> choose_characteristics(const std::vector<Characteristic>& list,
                                                     std::string_view name);

}  // namespace qvl::ble

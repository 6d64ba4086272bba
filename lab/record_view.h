// Human- and machine-readable views of the driver's device state record, for
// the lab's output.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include <wdm.h>

namespace lab {

std::string powerStateName(DEVICE_POWER_STATE state);
// The same in short: "D0" to "D3", "unspecified", or the number.
std::string shortPowerStateName(DEVICE_POWER_STATE state);
std::string deviceFlagsText(ULONG flags);

// The FDO (or child) and its record, as a maintainer wants to see it.
nlohmann::json recordToJson(PDEVICE_OBJECT device);
std::string recordToText(PDEVICE_OBJECT device, const std::string& indent = "  ");

}  // namespace lab

// The child port device's Plug and Play answers, queried the way the system
// queries them, with the exact buffers the driver handed back.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "emu/machine.h"
#include "emu/pnp_manager.h"

namespace lab {

struct ChildAnswer {
  NTSTATUS status = STATUS_NOT_SUPPORTED;
  // The UTF-16LE bytes returned, terminating zeros included; empty on failure.
  std::optional<std::vector<uint8_t>> bytes;
  std::string text() const;  // entries joined by " | " for a MULTI_SZ
};

struct ChildAnswers {
  ChildAnswer deviceId, hardwareIds, compatibleIds, instanceId, description, location;
  std::optional<std::vector<uint8_t>> portName;  // the registry value's data
};

ChildAnswers queryChild(emu::Machine& machine, emu::PnpManager& pnp, emu::Devnode& child);

std::string hexBytes(const std::vector<uint8_t>& bytes);
nlohmann::ordered_json answerToJson(const ChildAnswer& answer);

}  // namespace lab

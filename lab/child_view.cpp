/*
 * Asks a child device node for its IDs and texts through the emulated PnP manager and turns the
 * replies into text, hex or JSON. queryChild sends one request per answer through ask, which
 * copies the reply out of the driver's buffer before that buffer is released. The PortName value
 * comes from the registry instead, so it has no status of its own.
 */
#include "child_view.h"

#include <cstdio>

namespace lab {

namespace {

// Length in bytes of a UTF-16 string with its terminating zero, or of a
// MULTI_SZ with both of its terminating zeros (the end is the first pair of
// zeros). The driver's identifiers are far shorter than the cap.
size_t answerLength(const WCHAR* text, bool multi) {
  constexpr size_t kCap = 4096;
  size_t i = 0;
  if (multi) {
    while (i + 1 < kCap && !(text[i] == 0 && text[i + 1] == 0)) ++i;
    // The index stops on the first zero of the pair, so both zeros are added: A 0 B 0 0 stops at 3
    // and gives 5 characters, 10 bytes.
    return (i + 2) * sizeof(WCHAR);
  }
  while (i < kCap && text[i] != 0) ++i;
  return (i + 1) * sizeof(WCHAR);
}

ChildAnswer ask(emu::Machine& machine, emu::PnpManager& pnp, emu::Devnode& child, UCHAR minor,
                int type, bool multi) {
  emu::PnpResult result = pnp.send(child, minor, [&](PIO_STACK_LOCATION stack) {
    if (minor == IRP_MN_QUERY_ID) {
      stack->Parameters.QueryId.IdType = static_cast<BUS_QUERY_ID_TYPE>(type);
    } else {
      stack->Parameters.QueryDeviceText.DeviceTextType = static_cast<DEVICE_TEXT_TYPE>(type);
      stack->Parameters.QueryDeviceText.LocaleId = 0x0409;
    }
  });
  ChildAnswer answer;
  answer.status = result.status;
  // A success without a buffer also leaves bytes unset, so callers must test bytes and not just
  // the status.
  if (NT_SUCCESS(result.status) && result.information != 0) {
    const auto* text = reinterpret_cast<const WCHAR*>(result.information);
    size_t length = answerLength(text, multi);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    answer.bytes = std::vector<uint8_t>(bytes, bytes + length);
  }
  // Must follow the copy above, as text points into this buffer; it runs whatever the status was.
  machine.pnp().releaseInformation(minor, result.information);
  return answer;
}

}  // namespace

std::string ChildAnswer::text() const {
  if (!bytes) return "(" + emu::statusName(status) + ")";
  std::string out;
  std::u16string entry;
  for (size_t i = 0; i + 1 < bytes->size(); i += 2) {
    // Low byte first: 41 00 becomes 0x0041.
    char16_t c = static_cast<char16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8));
    if (c != 0) {
      entry += c;
      continue;
    }
    // A zero with nothing collected before it is the second zero of a MULTI_SZ, or an empty
    // string. A single string ends when its bytes run out.
    if (entry.empty()) break;
    if (!out.empty()) out += " | ";
    out += emu::narrow(reinterpret_cast<const WCHAR*>(entry.data()), entry.size());
    entry.clear();
  }
  return out;
}

ChildAnswers queryChild(emu::Machine& machine, emu::PnpManager& pnp, emu::Devnode& child) {
  ChildAnswers answers;
  answers.deviceId = ask(machine, pnp, child, IRP_MN_QUERY_ID, BusQueryDeviceID, false);
  answers.hardwareIds = ask(machine, pnp, child, IRP_MN_QUERY_ID, BusQueryHardwareIDs, true);
  answers.compatibleIds = ask(machine, pnp, child, IRP_MN_QUERY_ID, BusQueryCompatibleIDs, true);
  answers.instanceId = ask(machine, pnp, child, IRP_MN_QUERY_ID, BusQueryInstanceID, false);
  answers.description =
      ask(machine, pnp, child, IRP_MN_QUERY_DEVICE_TEXT, DeviceTextDescription, false);
  answers.location =
      ask(machine, pnp, child, IRP_MN_QUERY_DEVICE_TEXT, DeviceTextLocationInformation, false);
  // With no instance key or no such value, portName stays unset.
  if (!child.instanceKey().empty()) {
    if (auto value = machine.registry().value(child.instanceKey() + "\\Device Parameters",
                                              "PortName")) {
      answers.portName = value->data;
    }
  }
  return answers;
}

std::string hexBytes(const std::vector<uint8_t>& bytes) {
  std::string hex;
  // Two hex digits and the terminating zero.
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

nlohmann::ordered_json answerToJson(const ChildAnswer& answer) {
  // Without bytes, hex is JSON null and not an empty string.
  return {{"status", emu::statusName(answer.status)},
          {"hex", answer.bytes ? nlohmann::ordered_json(hexBytes(*answer.bytes))
                               : nlohmann::ordered_json()}};
}

}  // namespace lab

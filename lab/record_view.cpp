/*
 * Renders a device object and its extension as JSON or as aligned text. Both forms read the same
 * header, core and printer parts, and small helpers turn power states, flag bits, pointers and
 * fixed-size names into strings. Nothing here changes the record or takes a lock, so the caller
 * must keep the device, its extension and the interface information alive and steady during a
 * call. The JSON has the same keys for every device, while the text ends early for one that is not
 * an FDO.
 */
#include "record_view.h"

#include <cstdio>
#include <sstream>

#include "cfk.h"
#include "emu/machine.h"

namespace lab {

std::string powerStateName(DEVICE_POWER_STATE state) {
  switch (state) {
    case PowerDeviceUnspecified: return "PowerDeviceUnspecified";
    case PowerDeviceD0: return "PowerDeviceD0";
    case PowerDeviceD1: return "PowerDeviceD1";
    case PowerDeviceD2: return "PowerDeviceD2";
    case PowerDeviceD3: return "PowerDeviceD3";
    // Keeps a corrupt or unexpected value visible: 7 gives "DEVICE_POWER_STATE(7)".
    default: return "DEVICE_POWER_STATE(" + std::to_string(static_cast<int>(state)) + ")";
  }
}

std::string shortPowerStateName(DEVICE_POWER_STATE state) {
  // PowerDeviceD0 has the value 1, so subtracting 1 gives the digit: PowerDeviceD3 is 4 and
  // becomes "D3". Values outside the range are shown as bare numbers, apart from "unspecified".
  if (state >= PowerDeviceD0 && state <= PowerDeviceD3) return "D" + std::to_string(state - 1);
  return state == PowerDeviceUnspecified ? "unspecified" : std::to_string(state);
}

// Names are joined by spaces in table order. Bits missing from the table are dropped, so "none"
// means that no listed bit is set, not that flags is zero.
std::string deviceFlagsText(ULONG flags) {
  static const struct {
    ULONG bit;
    const char* name;
  } kFlags[] = {
      {DO_BUFFERED_IO, "DO_BUFFERED_IO"},
      {DO_EXCLUSIVE, "DO_EXCLUSIVE"},
      {DO_DIRECT_IO, "DO_DIRECT_IO"},
      {DO_BUS_ENUMERATED_DEVICE, "DO_BUS_ENUMERATED_DEVICE"},
      {DO_POWER_PAGABLE, "DO_POWER_PAGABLE"},
      {DO_DEVICE_INITIALIZING, "DO_DEVICE_INITIALIZING"},
  };
  std::string text;
  for (const auto& flag : kFlags) {
    if ((flags & flag.bit) == 0) continue;
    if (!text.empty()) text += " ";
    text += flag.name;
  }
  return text.empty() ? "none" : text;
}

namespace {

std::string interfaceName(const CFK_HEADER& header) {
  // The name sits in a fixed array that may be full without a terminating zero, so the loop tests
  // the bound before it reads a character.
  size_t length = 0;
  while (length < CFK_TEXT_LENGTH && header.InterfaceName[length] != 0) ++length;
  return emu::narrow(header.InterfaceName, length);
}

std::string pointerText(const void* pointer) {
  // Null is handled apart because the text printed for it by %p differs between C libraries.
  if (pointer == nullptr) return "none";
  char text[32];
  std::snprintf(text, sizeof text, "%p", pointer);
  return text;
}

}  // namespace

nlohmann::json recordToJson(PDEVICE_OBJECT device) {
  auto* record = static_cast<PDEVICE_EXTENSION>(device->DeviceExtension);
  const CFK_CORE& core = record->Core;
  const PRINTER_PART& printer = record->Printer;
  // Created as an array so that a device without interface information yields [] and not null.
  nlohmann::json pipes = nlohmann::json::array();
  if (core.Interface != nullptr) {
    for (ULONG i = 0; i < core.Interface->NumberOfPipes; ++i) {
      // The open flags are a separate array with the same index as the pipes. It is checked for
      // null before use, and without it each pipe is reported as not open.
      const USBD_PIPE_INFORMATION& pipe = core.Interface->Pipes[i];
      pipes.push_back({{"endpoint", pipe.EndpointAddress},
                       {"type", static_cast<int>(pipe.PipeType)},
                       {"maximumPacketSize", pipe.MaximumPacketSize},
                       {"maximumTransferSize", pipe.MaximumTransferSize},
                       {"open", core.PipeOpenFlags != nullptr && core.PipeOpenFlags[i] != 0}});
    }
  }
  // The driver's BOOLEAN is an unsigned char, so comparing with 0 is what makes these members true
  // or false in JSON instead of numbers.
  return {
      {"isFdo", record->Header.IsFdo != 0},
      {"flags", deviceFlagsText(device->Flags)},
      {"stackSize", device->StackSize},
      {"interfaceName", interfaceName(record->Header)},
      {"deviceStarted", core.DeviceStarted != 0},
      {"deviceRemoved", core.DeviceRemoved != 0},
      {"removePending", core.RemovePending != 0},
      {"stopPending", core.StopPending != 0},
      {"waitWakeEnabled", core.WaitWakeEnabled != 0},
      {"selfPowerPending", core.SelfPowerPending != 0},
      {"pendingIoCount", core.PendingIoCount},
      {"openPipeCount", core.OpenPipeCount},
      {"powerDownLevel", powerStateName(core.PowerDownLevel)},
      {"devicePower", powerStateName(core.DevicePower)},
      {"maximumTransferSize", core.MaximumTransferSize},
      {"pipes", pipes},
      {"vendorFlags", printer.VendorFlags},
      {"idKey", printer.IdKey},
      {"hardwareId", printer.HardwareId},
      {"compatibleId", printer.CompatibleId},
      {"description", printer.Description},
  };
}

std::string recordToText(PDEVICE_OBJECT device, const std::string& indent) {
  auto* record = static_cast<PDEVICE_EXTENSION>(device->DeviceExtension);
  const CFK_CORE& core = record->Core;
  const PRINTER_PART& printer = record->Printer;
  std::ostringstream out;
  auto line = [&](const std::string& name, const std::string& value) {
    out << indent << name;
    // Pads the label to 20 columns: "IsFdo" gets 15 spaces. The longest fixed label,
    // "MaximumTransferSize", has 19 characters and still keeps one; a label of 20 or more would
    // touch its value.
    for (size_t i = name.size(); i < 20; ++i) out << ' ';
    out << value << "\n";
  };
  auto flag = [](BOOLEAN value) { return std::string(value ? "1" : "0"); };
  line("device object", pointerText(device));
  line("flags", deviceFlagsText(device->Flags));
  line("stack size", std::to_string(device->StackSize));
  line("IsFdo", flag(record->Header.IsFdo));
  if (record->Header.IsFdo) line("InterfaceName", interfaceName(record->Header));
  line("Peer", pointerText(record->Header.Peer));
  line("DeviceStarted", flag(core.DeviceStarted));
  line("StopPending", flag(core.StopPending));
  line("RemovePending", flag(core.RemovePending));
  line("DeviceRemoved", flag(core.DeviceRemoved));
  line("WaitWakeEnabled", flag(core.WaitWakeEnabled));
  line("SelfPowerPending", flag(core.SelfPowerPending));
  // For a device that is not an FDO the text stops after IdKey, leaving out the I/O counts, pipes
  // and remaining printer fields. recordToJson makes no such distinction.
  if (!record->Header.IsFdo) {
    line("IdKey", printer.IdKey);
    return out.str();
  }
  line("PendingIoCount", std::to_string(core.PendingIoCount));
  line("OpenPipeCount", std::to_string(core.OpenPipeCount));
  line("PowerDownLevel", powerStateName(core.PowerDownLevel));
  line("DevicePower", powerStateName(core.DevicePower));
  line("MaximumTransferSize", std::to_string(core.MaximumTransferSize));
  if (core.Interface != nullptr) {
    for (ULONG i = 0; i < core.Interface->NumberOfPipes; ++i) {
      const USBD_PIPE_INFORMATION& pipe = core.Interface->Pipes[i];
      char text[128];
      // The top bit of a USB endpoint address gives the direction: 0x81 is shown as IN and 0x02 as
      // OUT. The extra space after IN keeps the columns aligned.
      std::snprintf(text, sizeof text, "endpoint 0x%02X %s, packet %u, transfer %u%s",
                    pipe.EndpointAddress, (pipe.EndpointAddress & 0x80) ? "IN " : "OUT",
                    static_cast<unsigned>(pipe.MaximumPacketSize),
                    static_cast<unsigned>(pipe.MaximumTransferSize),
                    core.PipeOpenFlags != nullptr && core.PipeOpenFlags[i] ? ", open" : "");
      line("pipe " + std::to_string(i), text);
    }
  } else {
    line("pipes", "none (not configured)");
  }
  char vendor[16];
  std::snprintf(vendor, sizeof vendor, "0x%02X", static_cast<unsigned>(printer.VendorFlags));
  line("VendorFlags", vendor);
  line("IdKey", printer.IdKey);
  line("HardwareId", printer.HardwareId);
  line("CompatibleId", printer.CompatibleId);
  line("Description", printer.Description);
  return out.str();
}

}  // namespace lab

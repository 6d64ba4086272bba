#include "print_monitor.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "cfk.h"
#include "child_view.h"

namespace lab {

std::string timeoutMessage(const PrintResult& result, int64_t timeout) {
  if (!result.timedOut) return "";
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(timeout) / emu::kSecond);
  std::string message = std::string("printer took no data for ") + seconds + " s; ";
  return message + (result.writeCancelled ? "write cancelled" : "the write could not be cancelled");
}

std::string showBytes(const std::vector<uint8_t>& bytes) {
  std::string text = "\"";
  for (uint8_t byte : bytes) {
    switch (byte) {
      case '\r': text += "\\r"; break;
      case '\n': text += "\\n"; break;
      case '\t': text += "\\t"; break;
      case '"': text += "\\\""; break;
      case '\\': text += "\\\\"; break;
      default:
        if (byte < 0x20 || byte > 0x7E) return hexBytes(bytes);
        text += static_cast<char>(byte);
    }
  }
  return text + "\"";
}

emu::Devnode* printerFunction(emu::PnpManager& pnp, emu::Devnode& plugged) {
  auto ours = [&pnp](emu::Devnode& node) {
    PDEVICE_OBJECT fdo = node.fdo();
    return fdo != nullptr && fdo->DriverObject == pnp.driver();
  };
  if (ours(plugged)) return &plugged;
  for (emu::Devnode* function : plugged.children()) {
    if (ours(*function)) return function;
  }
  return nullptr;
}

std::string driverDeviceIds(PDEVICE_OBJECT fdo) {
  if (fdo == nullptr) return "";
  PUSB_DEVICE_DESCRIPTOR device = static_cast<PDEVICE_EXTENSION>(fdo->DeviceExtension)->Core.DeviceDescriptor;
  if (device == nullptr) return "";
  char ids[32];
  std::snprintf(ids, sizeof ids, "VID_%04X&PID_%04X", device->idVendor, device->idProduct);
  return ids;
}

std::string noPortReason(emu::Machine& machine, emu::PnpManager& pnp, emu::Devnode& plugged) {
  emu::Devnode* printer = printerFunction(pnp, plugged);
  if (printer == nullptr) {
    if (!plugged.children().empty() && plugged.fdo() == nullptr) {
      return "the printer is a composite device and none of its functions is a printer "
             "interface the driver is installed for";
    }
    return std::string("the driver is not running on the printer (") +
           devnodeStateName(plugged.state()) + ", " + emu::statusName(plugged.lastFailure()) + ")";
  }
  if (printer->state() != emu::DevnodeState::Started) {
    return std::string("the driver did not start the printer (") +
           devnodeStateName(printer->state()) + ", " + emu::statusName(printer->lastFailure()) +
           ")";
  }
  emu::Devnode* child = printer->child();
  if (child != nullptr && !child->instanceKey().empty() &&
      machine.registry().value(child->instanceKey() + "\\Device Parameters", "PortName")) {
    return "";
  }
  std::string state = child == nullptr ? "the driver reported no child port device"
                                       : "the child port device is " +
                                             std::string(devnodeStateName(child->state()));
  // The child's identifiers come from the printer's IEEE 1284 device ID:
  // see whether the printer answered GET_DEVICE_ID, and with what.
  std::optional<emu::UsbTransfer> deviceId;
  for (const emu::UsbTransfer& t : pnp.usbBus().transfers()) {
    if (t.setup && t.setup->requestType == 0xA1 && t.setup->request == 0) deviceId = t;
  }
  if (deviceId && !NT_SUCCESS(deviceId->status)) {
    PDEVICE_OBJECT fdo = printer->fdo();
    const auto* core = fdo != nullptr ? &static_cast<PDEVICE_EXTENSION>(fdo->DeviceExtension)->Core : nullptr;
    std::string why = "the printer refused GET_DEVICE_ID on interface " +
                      std::to_string(deviceId->setup->index >> 8) + " (" +
                      emu::statusName(deviceId->status) + ")";
    const int asked = deviceId->setup->index >> 8;
    if (core != nullptr && core->Interface != nullptr && core->Interface->Class == 7 &&
        core->Interface->InterfaceNumber != asked) {
      why += ": the driver sends its printer-class requests to interface " +
             std::to_string(asked) + ", but the printer interface it selected is interface " +
             std::to_string(core->Interface->InterfaceNumber);
    } else if (core != nullptr && core->Interface != nullptr && core->Interface->Class != 7) {
      char cls[64];
      std::snprintf(cls, sizeof cls, ", a vendor-specific interface (class %02X), not a printer one",
                    core->Interface->Class);
      why += cls;
    }
    return state + ": " + why + "; without a device ID the driver gives its child no identifiers";
  }
  PDEVICE_OBJECT fdo = printer->fdo();
  if (fdo != nullptr && static_cast<PDEVICE_EXTENSION>(fdo->DeviceExtension)->Printer.IdKey[0] == 0) {
    return state + ": the printer's IEEE 1284 device ID names no manufacturer and model "
                   "(MFG and MDL empty), so the driver gives its child no identifiers";
  }
  return state + (child != nullptr ? " (" + emu::statusName(child->lastFailure()) + ")" : "");
}

PrintMonitor::PrintMonitor(emu::Machine& machine, emu::Devnode& printer)
    : machine_(machine), printer_(printer) {}

PrintMonitor::~PrintMonitor() {
  // A destructor must not throw: an emulation that fails here has already
  // failed in the code that unwinds, which reports it.
  try {
    close();
  } catch (const std::exception&) {
  }
}

PrinterPipes pipesFromConfiguration(const std::vector<uint8_t>& descriptor) {
  PrinterPipes pipes;
  // Walk the descriptors as sent: each one's length, the first interface
  // descriptor with alternate setting 0, then its endpoints up to the next
  // interface descriptor.
  size_t offset = 0;
  int endpoint = -1;  // index among the chosen interface's endpoints; -1 before it
  while (offset + 2 <= descriptor.size()) {
    const uint8_t length = descriptor[offset];
    const uint8_t type = descriptor[offset + 1];
    if (length < 2 || offset + length > descriptor.size()) break;
    if (type == 4 && length >= 9) {
      if (endpoint >= 0) break;  // the chosen interface ends here
      if (descriptor[offset + 3] == 0) {
        pipes.interfaceNumber = descriptor[offset + 2];
        pipes.interfaceClass = descriptor[offset + 5];
        endpoint = 0;
      }
    } else if (type == 5 && length >= 7 && endpoint >= 0) {
      const uint8_t address = descriptor[offset + 2];
      const bool bulk = (descriptor[offset + 3] & 0x03) == 2;
      if (bulk && (address & 0x80) == 0 && pipes.bulkOut < 0) {
        pipes.bulkOut = endpoint;
        pipes.outEndpoint = address;
      }
      if (bulk && (address & 0x80) != 0 && pipes.bulkIn < 0) {
        pipes.bulkIn = endpoint;
        pipes.inEndpoint = address;
      }
      ++endpoint;
    }
    offset += length;
  }
  return pipes;
}

NTSTATUS readDriverConfiguration(emu::Machine& machine, const std::string& link,
                                 std::vector<uint8_t>& descriptor, emu::UserFile* keep) {
  descriptor.clear();
  emu::UserFile file;
  NTSTATUS status = machine.user().open(link + "\\PIPE00", file);
  if (status == STATUS_INVALID_PARAMETER) status = machine.user().open(link, file);
  if (!NT_SUCCESS(status)) return status;
  // wTotalLength is a 16-bit count: this always holds the whole configuration.
  std::vector<uint8_t> buffer(0xFFFF);
  emu::IoResult result = file.ioctl(IOCTL_VORLA_GET_CONFIG_DESCRIPTOR, nullptr, 0, buffer.data(),
                                    static_cast<ULONG>(buffer.size()));
  if (keep != nullptr) {
    *keep = std::move(file);
  } else {
    file.close();
  }
  if (!NT_SUCCESS(result.status)) return result.status;
  buffer.resize(std::min<size_t>(result.information, buffer.size()));
  descriptor = std::move(buffer);
  return STATUS_SUCCESS;
}

bool PrintMonitor::hasBackChannel() const {
  PDEVICE_OBJECT fdo = printer_.fdo();
  if (fdo == nullptr || printer_.usbDevice() == nullptr || link_.empty()) return false;
  if (pipes_.bulkIn < 0) return false;
  return static_cast<PDEVICE_EXTENSION>(fdo->DeviceExtension)->Printer.VendorFlags != 0;
}

BackChannelResult PrintMonitor::readBackChannel(int64_t bound) {
  BackChannelResult result;
  if (!hasBackChannel()) return result;
  char name[32];
  std::snprintf(name, sizeof name, "\\PIPE%02d", pipes_.bulkIn);
  emu::UserFile in;
  result.status = machine_.user().open(link_ + name, in);
  if (!NT_SUCCESS(result.status)) return result;

  // One read ends at each message's short packet; the printer's replies
  // are short, so a few reads take them all.
  std::vector<uint8_t> buffer(4096);
  for (int i = 0; i < 64; ++i) {
    std::shared_ptr<emu::PendingIo> read = in.readAsync(buffer.data(), 4096);
    ++result.reads;
    if (!read->wait(bound > 0 ? bound : -1)) {
      read->cancel();
      read->wait();
      result.cancelledByMonitor = true;
    }
    emu::IoResult got = read->result();
    result.status = got.status;
    size_t length = std::min<size_t>(got.information, buffer.size());
    if (!NT_SUCCESS(got.status) || length == 0) break;
    result.bytes.insert(result.bytes.end(), buffer.begin(), buffer.begin() + length);
  }
  in.close();
  return result;
}

NTSTATUS PrintMonitor::open() {
  // The monitor knows its printers by port name: the value the port device
  // wrote into its hardware key.
  emu::Devnode* port = printer_.child();
  if (port == nullptr || port->instanceKey().empty()) return STATUS_NO_SUCH_DEVICE;
  auto value = machine_.registry().value(port->instanceKey() + "\\Device Parameters", "PortName");
  if (!value) return STATUS_OBJECT_NAME_NOT_FOUND;
  portName_ = value->asString();

  // The port belongs to the function device below the child: open its
  // interface on the bulk OUT pipe.
  PDEVICE_OBJECT fdo = printer_.fdo();
  if (fdo == nullptr || printer_.usbDevice() == nullptr) return STATUS_NO_SUCH_DEVICE;
  const CFK_HEADER& header = static_cast<PDEVICE_EXTENSION>(fdo->DeviceExtension)->Header;
  size_t length = 0;
  while (length < CFK_TEXT_LENGTH && header.InterfaceName[length] != 0) ++length;
  std::string link = emu::narrow(header.InterfaceName, length);
  link_ = link;

  // As a print monitor does: ask the driver which configuration it read and
  // take the bulk OUT pipe of the interface it selected.
  std::vector<uint8_t> configuration;
  emu::UserFile asking;
  NTSTATUS status = readDriverConfiguration(machine_, link, configuration, &asking);
  if (!NT_SUCCESS(status)) return status;
  pipes_ = pipesFromConfiguration(configuration);
  int pipe = pipes_.bulkOut;
  if (pipe < 0) return STATUS_NO_SUCH_DEVICE;
  char name[32];
  std::snprintf(name, sizeof name, "\\PIPE%02d", pipe);
  path_ = link + name;
  return machine_.user().open(path_, port_);
}

// Bytes the printer has taken so far. One write can be long on a slow
// printer, so progress is watched on the wire, not only at write completions.
uint64_t PrintMonitor::bytesTaken() const {
  emu::UsbDevice* device = printer_.usbDevice();
  return device != nullptr ? device->printer().receivedByteCount() : 0;
}

bool PrintMonitor::awaitWrite(emu::PendingIo& write) {
  if (timeout_ <= 0) {
    write.wait(-1);
    return true;
  }
  emu::Clock& clock = machine_.clock();
  uint64_t taken = bytesTaken();
  int64_t lastMove = clock.now();
  for (;;) {
    int64_t left = lastMove + timeout_ - clock.now();
    if (left > 0 && write.wait(left)) return true;
    if (write.done()) return true;
    uint64_t now = bytesTaken();
    if (now != taken) {
      // It moved at some point of that wait: count the time from here.
      taken = now;
      lastMove = clock.now();
      continue;
    }
    if (clock.now() - lastMove >= timeout_) return false;
  }
}

bool PrintMonitor::writePiece(const uint8_t* data, ULONG length, emu::IoResult& written,
                              PrintResult& result) {
  std::shared_ptr<emu::PendingIo> write = port_.writeAsync(data, length);
  ++result.writes;
  if (awaitWrite(*write)) {
    written = write->result();
    return true;
  }
  // The printer takes nothing: give the write up. The cancel is answered
  // by whoever holds the request (the driver's queue, the bus); wait for
  // the write to come back before the job ends.
  result.timedOut = true;
  result.status = STATUS_IO_TIMEOUT;
  write->cancel();
  if (!write->wait(timeout_)) {
    outstanding_ = write;
    return false;
  }
  result.writeCancelled = true;
  written = write->result();
  result.cancelledStatus = written.status;
  // What went out before the cancel still counts.
  if (NT_SUCCESS(written.status)) result.sent += std::min<ULONG_PTR>(written.information, length);
  return false;
}

bool PrintMonitor::waitOutstanding(int64_t timeout) {
  if (!outstanding_) return true;
  if (!outstanding_->wait(timeout)) return false;
  outstanding_.reset();
  return true;
}

PrintResult PrintMonitor::print(const std::vector<uint8_t>& job,
                                const std::function<void(uint64_t)>& progress) {
  PrintResult result;
  size_t offset = 0;
  int stalled = 0;
  while (offset < job.size()) {
    ULONG piece = static_cast<ULONG>(std::min<size_t>(kPieceSize, job.size() - offset));
    emu::IoResult written;
    if (!writePiece(job.data() + offset, piece, written, result)) break;
    if (!NT_SUCCESS(written.status)) {
      result.status = written.status;
      break;
    }
    size_t moved = std::min<size_t>(written.information, piece);
    if (moved < piece) ++result.shortWrites;
    if (moved == 0) {
      if (++stalled >= kStalledWrites) {
        result.status = STATUS_IO_DEVICE_ERROR;
        break;
      }
      // Nothing was taken: the printer may have halted its pipe (a jam, say).
      // Clear the halt before sending the rest again.
      port_.ioctl(IOCTL_VORLA_RESET_PIPE, nullptr, 0, nullptr, 0);
      ++result.pipeResets;
      continue;
    }
    stalled = 0;
    offset += moved;
    result.sent += moved;
    if (progress) progress(result.sent);
  }
  return result;
}

void PrintMonitor::close() {
  if (port_.isOpen()) port_.close();
}

}  // namespace lab

#include "print_monitor.h"

#include <algorithm>
#include <cstdio>
#include <exception>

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

int PrintMonitor::bulkInPipe(const emu::PrinterDescription& description) {
  if (description.configuration.interfaces.empty()) return -1;
  const auto& endpoints = description.configuration.interfaces.front().endpoints;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    bool in = (endpoints[i].address & 0x80) != 0;
    bool bulk = (endpoints[i].attributes & 0x03) == 2;
    if (bulk && in) return static_cast<int>(i);
  }
  return -1;
}

bool PrintMonitor::hasBackChannel() const {
  PDEVICE_OBJECT fdo = printer_.fdo();
  if (fdo == nullptr || printer_.usbDevice() == nullptr || link_.empty()) return false;
  if (bulkInPipe(printer_.usbDevice()->printer().description()) < 0) return false;
  return static_cast<PDEVICE_EXTENSION>(fdo->DeviceExtension)->Printer.VendorFlags != 0;
}

BackChannelResult PrintMonitor::readBackChannel(int64_t bound) {
  BackChannelResult result;
  if (!hasBackChannel()) return result;
  char name[32];
  std::snprintf(name, sizeof name, "\\PIPE%02d",
                bulkInPipe(printer_.usbDevice()->printer().description()));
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

int PrintMonitor::bulkOutPipe(const emu::PrinterDescription& description) {
  if (description.configuration.interfaces.empty()) return -1;
  const auto& endpoints = description.configuration.interfaces.front().endpoints;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    bool in = (endpoints[i].address & 0x80) != 0;
    bool bulk = (endpoints[i].attributes & 0x03) == 2;
    if (bulk && !in) return static_cast<int>(i);
  }
  return -1;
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

  int pipe = bulkOutPipe(printer_.usbDevice()->printer().description());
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

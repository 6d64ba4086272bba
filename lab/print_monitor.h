// A small stand-in for the print monitor of the printing system: the least
// of it that the driver needs. It finds the printer's port through the
// "PortName" value of the child port device, opens the device interface of
// the function device on the printer's bulk OUT pipe and writes a job in
// pieces, sending the rest again after a short count. A printer that takes
// nothing for the time-out while a write is outstanding ends the job: the
// write is cancelled and waited for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/machine.h"
#include "emu/pnp_manager.h"

namespace lab {

struct PrintResult {
  NTSTATUS status = STATUS_SUCCESS;  // the failure that ended the job, if any
  uint64_t sent = 0;                 // bytes the driver reported written
  uint64_t writes = 0;
  uint64_t shortWrites = 0;
  uint64_t pipeResets = 0;  // resets after a write that moved nothing
  // The printer took nothing for the time-out while a write was outstanding;
  // status is then STATUS_IO_TIMEOUT.
  bool timedOut = false;
  // After a time-out: the write was cancelled and has ended, with this status.
  bool writeCancelled = false;
  NTSTATUS cancelledStatus = STATUS_PENDING;
};

// What the printer sent back on its bulk IN pipe after a job.
struct BackChannelResult {
  std::vector<uint8_t> bytes;
  uint64_t reads = 0;
  // How the last read ended: STATUS_CANCELLED when the driver's read time-out
  // (or the monitor's own bound) ended a read that got nothing.
  NTSTATUS status = STATUS_SUCCESS;
  // The monitor cancelled a read that outlived its bound (the driver has no
  // read time-out).
  bool cancelledByMonitor = false;
};

// The pipes a print monitor uses, found in the configuration descriptor the
// driver read from the device: the driver selects the first interface of the
// configuration in its first alternate setting and numbers its pipes in the
// order of that interface's endpoints.
struct PrinterPipes {
  int interfaceNumber = -1;  // -1: the descriptor names no interface
  int interfaceClass = -1;
  int bulkOut = -1;  // pipe numbers, -1 when there is none
  int bulkIn = -1;
  uint8_t outEndpoint = 0;
  uint8_t inEndpoint = 0;
};
PrinterPipes pipesFromConfiguration(const std::vector<uint8_t>& descriptor);

// Asks the driver for the configuration descriptor it read
// (IOCTL_VORLA_GET_CONFIG_DESCRIPTOR), on a handle opened on pipe 0 of the
// device interface `link` (one without a pipe when the interface has none).
// A handle without a pipe does not power the printer up, so the request would
// fail on a printer the driver has lowered while idle; one on a pipe does.
// With `keep` the handle stays open there, so that the printer is not lowered
// again before the caller opens the pipe it wants.
NTSTATUS readDriverConfiguration(emu::Machine& machine, const std::string& link,
                                 std::vector<uint8_t>& descriptor, emu::UserFile* keep = nullptr);

// The device node the printer driver runs on: the node plugged in, or for a
// composite printer the function of its generic parent that the driver was
// loaded for. nullptr when the driver runs on none.
emu::Devnode* printerFunction(emu::PnpManager& pnp, emu::Devnode& plugged);

// Why the driver's child port device gave no port (nothing, or the child's
// state and the first cause found: the driver not started, no GET_DEVICE_ID
// answer, a device ID without manufacturer and model ...). "" when a port
// name is there.
std::string noPortReason(emu::Machine& machine, emu::PnpManager& pnp, emu::Devnode& plugged);

// "VID_04B8&PID_0202", from the device descriptor the driver read; "" when
// it read none.
std::string driverDeviceIds(PDEVICE_OBJECT fdo);

// The driver's read time-out lives in the print monitor's registry key.
inline constexpr const char* kMonitorKey =
    "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Control\\Print\\Monitors\\DA RED Avid";
inline constexpr const char* kReadTimeoutValue = "ReadTimeout";

// The bytes as a quoted text with C escapes for CR, LF, tab, quote and
// backslash when every byte is printable, else in hex ("1b45...").
std::string showBytes(const std::vector<uint8_t>& bytes);

// What ended a job that timed out, "printer took no data for 5 s; write
// cancelled" and the like; "" when it did not time out.
std::string timeoutMessage(const PrintResult& result, int64_t timeout);

class PrintMonitor {
 public:
  // Largest piece handed to one write, as the driver takes at most this much.
  static constexpr uint32_t kPieceSize = 65536;
  // Writes in a row that move nothing before the job is given up.
  static constexpr int kStalledWrites = 3;
  // Emulated time the printer may take nothing before a write is given up.
  static constexpr int64_t kDefaultTimeout = 5 * emu::kSecond;

  PrintMonitor(emu::Machine& machine, emu::Devnode& printer);
  ~PrintMonitor();

  // Finds the port and opens it; the failure if any.
  NTSTATUS open();
  PrintResult print(const std::vector<uint8_t>& job,
                    const std::function<void(uint64_t)>& progress = {});
  void close();
  // Emulated time the printer may take nothing while a write is outstanding
  // (0: wait for ever). Cancelling a write that timed out is also given this
  // long to end it.
  void setTimeout(int64_t timeout) { timeout_ = timeout; }
  int64_t timeout() const { return timeout_; }
  // A write given up on whose cancel did not end it; it ends when the pipe
  // is aborted (the device stopped or removed). Until then it still reads
  // the job's buffer, which the caller keeps alive.
  bool writeOutstanding() const { return outstanding_ && !outstanding_->done(); }
  // Waits for that write to end; true when it has (or there is none).
  bool waitOutstanding(int64_t timeout = -1);
  bool isOpen() const { return port_.isOpen(); }

  // The port name found in the child's hardware key ("" when none).
  const std::string& portName() const { return portName_; }
  // The path opened: interface link and pipe name.
  const std::string& path() const { return path_; }

  // Whether the driver serves reads of the back channel: the printer has a
  // bulk IN pipe and the driver's VendorFlags is not 0.
  bool hasBackChannel() const;
  // Reads what the printer sends back, read after read, until a read ends
  // with nothing (the read time-out) or fails. A read still pending after
  // `bound` of emulated time (0: none) is cancelled.
  BackChannelResult readBackChannel(int64_t bound);

  // The pipes found in the driver's configuration descriptor by open().
  const PrinterPipes& pipes() const { return pipes_; }

 private:
  uint64_t bytesTaken() const;
  // Waits for the write while the printer keeps taking data; false when it
  // took nothing for the time-out.
  bool awaitWrite(emu::PendingIo& write);
  // Sends one piece; false when the job is to end (result says why).
  bool writePiece(const uint8_t* data, ULONG length, emu::IoResult& written,
                  PrintResult& result);

  emu::Machine& machine_;
  emu::Devnode& printer_;
  emu::UserFile port_;
  std::string portName_;
  std::string path_;
  std::string link_;
  PrinterPipes pipes_;
  int64_t timeout_ = kDefaultTimeout;
  std::shared_ptr<emu::PendingIo> outstanding_;
};

}  // namespace lab

// A small stand-in for the print monitor of the printing system: the least
// of it that the driver needs. It finds the printer's port through the
// "PortName" value of the child port device, opens the device interface of
// the function device on the printer's bulk OUT pipe and writes a job in
// pieces, sending the rest again after a short count.
#pragma once

#include <cstdint>
#include <functional>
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
};

class PrintMonitor {
 public:
  // Largest piece handed to one write, as the driver takes at most this much.
  static constexpr uint32_t kPieceSize = 65536;
  // Writes in a row that move nothing before the job is given up.
  static constexpr int kStalledWrites = 3;

  PrintMonitor(emu::Machine& machine, emu::Devnode& printer);
  ~PrintMonitor();

  // Finds the port and opens it; the failure if any.
  NTSTATUS open();
  PrintResult print(const std::vector<uint8_t>& job,
                    const std::function<void(uint64_t)>& progress = {});
  void close();
  bool isOpen() const { return port_.isOpen(); }

  // The port name found in the child's hardware key ("" when none).
  const std::string& portName() const { return portName_; }
  // The path opened: interface link and pipe name.
  const std::string& path() const { return path_; }

  // Index of the first bulk OUT pipe of the printer's first interface: the
  // driver numbers its pipes in the order of the configuration's endpoints.
  static int bulkOutPipe(const emu::PrinterDescription& description);

 private:
  emu::Machine& machine_;
  emu::Devnode& printer_;
  emu::UserFile port_;
  std::string portName_;
  std::string path_;
};

}  // namespace lab

// The whole stack for the benchmarks: a machine, the Plug and Play manager
// with the driver, printers plugged in and started, and the port opened on
// each printer's bulk OUT pipe, as the print monitor opens it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "emu/machine.h"
#include "emu/pnp_manager.h"
#include "emu/usb_bus.h"
#include "emu/user.h"

namespace bench {

emu::MachineOptions benchMachineOptions();

struct JobResult {
  bool ok = false;
  std::uint64_t bytes = 0;
  std::int64_t busTime = 0;  // emulated, from the first write to the last completion
};

// A job of `total` bytes written `writeSize` bytes at a time with
// `outstanding` writes in flight (1: one at a time, as the print monitor
// writes). The data repeats a buffer of writeSize * outstanding bytes, so a
// long job takes no more memory than a short one. When `hash` is given it
// receives the printer-model hash of the bytes sent.
JobResult writeJob(emu::UserFile &port, std::uint64_t total, ULONG writeSize, unsigned outstanding,
                   std::uint64_t *hash = nullptr);
// The buffer of such a job, for a caller that makes it before the job starts.
std::vector<std::uint8_t> jobBuffer(ULONG writeSize, unsigned outstanding);
// The same job from a buffer of jobBuffer(writeSize, outstanding).
JobResult writeJob(emu::UserFile &port, const std::vector<std::uint8_t> &data,
                   std::uint64_t total, ULONG writeSize, unsigned outstanding,
                   std::uint64_t *hash = nullptr);

class StackRig {
 public:
  StackRig(emu::UsbSpeed speed, emu::UsbBusOptions busOptions, unsigned printers = 1,
           bool keepReceived = false);
  ~StackRig();
  StackRig(const StackRig &) = delete;
  StackRig &operator=(const StackRig &) = delete;

  bool ready() const { return ready_; }
  emu::UserFile &port(unsigned i) { return ports_[i]; }
  emu::UsbDevice &device(unsigned i) { return *nodes_[i]->usbDevice(); }
  PDEVICE_OBJECT fdo(unsigned i) { return nodes_[i]->fdo(); }

 private:
  std::unique_ptr<emu::PnpManager> pnp_;
  std::vector<emu::Devnode *> nodes_;
  std::vector<emu::UserFile> ports_;
  bool ready_ = false;
};

}  // namespace bench

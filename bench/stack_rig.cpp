/*
 * Runs timed print jobs through the whole driver stack. StackRig plugs in its printers one after
 * another and opens a port on each; writeJob then keeps a queue of asynchronous writes going on
 * such a port and retires them oldest first. Both reach the emulation through
 * emu::Machine::current(), so a machine must exist first and outlive the rig. The constructor
 * returns early on failure, so ready() has to be checked before a port is used.
 */
#include "stack_rig.h"

#include <deque>

#include "cfk.h"
#include "emu/printer.h"
#include "urb_stream.h"

namespace bench {

emu::MachineOptions benchMachineOptions() {
  emu::MachineOptions options;
  options.clockScale = 0;  // emulated time moves when every thread waits
  options.tracing = false;
  options.threadName = "bench";
  return options;
}

std::vector<std::uint8_t> jobBuffer(ULONG writeSize, unsigned outstanding) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(writeSize) * outstanding);
  fillPattern(data, 13, 5);
  return data;
}

JobResult writeJob(emu::UserFile &port, std::uint64_t total, ULONG writeSize, unsigned outstanding,
                   std::uint64_t *hash) {
  return writeJob(port, jobBuffer(writeSize, outstanding), total, writeSize, outstanding, hash);
}

JobResult writeJob(emu::UserFile &port, const std::vector<std::uint8_t> &data,
                   std::uint64_t total, ULONG writeSize, unsigned outstanding,
                   std::uint64_t *hash) {
  JobResult result;
  // A buffer without a full slice for each write in flight gives the default result, with ok false
  // and *hash untouched.
  if (data.size() < static_cast<std::size_t>(writeSize) * outstanding) return result;
  std::uint64_t expected = emu::Printer::kHashStart;
  emu::Machine &machine = emu::Machine::current();
  const std::int64_t start = machine.clock().now();
  std::deque<std::pair<std::shared_ptr<emu::PendingIo>, ULONG>> pending;
  std::uint64_t sent = 0;
  unsigned slot = 0;
  bool ok = true;
  while (ok && (sent < total || !pending.empty())) {
    while (sent < total && pending.size() < outstanding) {
      // Only the last write can be short: 150000 bytes at 65536 a write go out as 65536, 65536 and
      // 18928.
      const ULONG length = total - sent < writeSize ? static_cast<ULONG>(total - sent) : writeSize;
      const std::uint8_t *piece = data.data() + static_cast<std::size_t>(slot) * writeSize;
      // The hash is chained piece by piece in sending order, with the previous value as the seed.
      if (hash != nullptr) expected = emu::Printer::receivedHashOf({piece, length}, expected);
      pending.emplace_back(port.writeAsync(piece, length), length);
      slot = (slot + 1) % outstanding;
      sent += length;
    }
    // The binding copies the pair, so its shared_ptr keeps the write alive after pop_front().
    auto [write, length] = pending.front();
    pending.pop_front();
    write->wait();
    const emu::IoResult r = write->result();
    if (r.status != STATUS_SUCCESS || r.information != length) ok = false;
    result.bytes += r.information;
  }
  // After a failure, writes may still be in flight; they are waited for before the caller can
  // release the data, but their bytes are not counted.
  for (auto &[write, length] : pending) write->wait();
  result.busTime = machine.clock().now() - start;
  result.ok = ok && result.bytes == total;
  if (hash != nullptr) *hash = expected;
  return result;
}

StackRig::StackRig(emu::UsbSpeed speed, emu::UsbBusOptions busOptions, unsigned printers,
                   bool keepReceived) {
  emu::PnpManagerOptions options;
  options.driverEntry = DriverEntry;
  options.usb = busOptions;
  pnp_ = std::make_unique<emu::PnpManager>(options);
  emu::Machine &machine = emu::Machine::current();
  ports_.resize(printers);
  for (unsigned i = 0; i < printers; ++i) {
    emu::PrinterDescription description = emu::defaultPrinterDescription(speed);
    description.keepReceived = keepReceived;
    emu::Devnode &node = pnp_->plug(description);
    nodes_.push_back(&node);
    PDEVICE_OBJECT fdo = node.fdo();
    // ready_ stays false on this return, and the node is already in nodes_, so the destructor
    // still removes it.
    if (node.state() != emu::DevnodeState::Started || fdo == nullptr) return;
    // The port's interface, as the driver registered it; pipe 0 is the
    // built-in printer's bulk OUT.
    const CFK_HEADER &header = static_cast<PDEVICE_EXTENSION>(fdo->DeviceExtension)->Header;
    size_t length = 0;
    while (length < CFK_TEXT_LENGTH && header.InterfaceName[length] != 0) ++length;
    const std::string link = emu::narrow(header.InterfaceName, length);
    if (!NT_SUCCESS(machine.user().open(link + "\\0", ports_[i]))) return;
  }
  ready_ = true;
}

StackRig::~StackRig() {
  // Ports close before their devices are removed, and the manager goes last because the nodes are
  // reached through it.
  for (emu::UserFile &port : ports_) {
    if (port.isOpen()) port.close();
  }
  for (emu::Devnode *node : nodes_) pnp_->remove(*node);
  pnp_.reset();
}

}  // namespace bench

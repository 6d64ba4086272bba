// What the emulated bus has ended, looked at the way the driver's suites ask:
// the lengths a pipe's bulk transfers asked for, and how many requests of a
// URB function or an internal control code went by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "emu/usb_bus.h"

namespace emu::testing {

// Lengths asked for by the bulk transfers of one endpoint, in order.
inline std::vector<ULONG> BulkLengths(const emu::UsbBus &bus, std::uint8_t endpoint) {
  std::vector<ULONG> lengths;
  for (const emu::UsbTransfer &t : bus.transfers()) {
    if (t.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && t.endpoint == endpoint) {
      lengths.push_back(t.requested);
    }
  }
  return lengths;
}

inline std::size_t CountFunction(const emu::UsbBus &bus, USHORT function) {
  std::size_t n = 0;
  for (const emu::UsbTransfer &t : bus.transfers()) n += t.function == function ? 1 : 0;
  return n;
}

inline std::size_t CountControlCode(const emu::UsbBus &bus, ULONG code) {
  std::size_t n = 0;
  for (const emu::UsbTransfer &t : bus.transfers()) n += t.ioControlCode == code ? 1 : 0;
  return n;
}

}  // namespace emu::testing

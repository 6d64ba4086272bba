// A stream of bulk OUT transfers sent straight to the emulated bus, with no
// driver in between: `window` URBs of `transferSize` bytes in flight, each
// resubmitted from its own completion routine until `total` bytes went out.
//
// With a window of one 8 KiB URB it is the simplest printer driver's write
// path (one transfer in flight, the next sent when it completes); with 16 of
// 4096 bytes it is the URB stream the driver makes of a job, which is the
// limit the whole stack's CPU cost is measured against.
//
//   emu::Machine machine(options);
//   bench::BareBus bus(emu::UsbSpeed::High, busOptions);   // plugged, started, configured
//   bench::StreamResult r = bus.stream(64 << 20, 8192, 1);
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <ntddk.h>
#include <usb.h>

#include "emu/machine.h"
#include "emu/usb_bus.h"

namespace bench {

// Fills a benchmark's data with byte i = i * step + start. The pattern
// repeats every 256 bytes, so it is written once and copied: filling a job's
// buffer stays out of the instruction counts.
inline void fillPattern(std::vector<std::uint8_t> &data, unsigned step, unsigned start) {
  const std::size_t period = data.size() < 256 ? data.size() : 256;
  for (std::size_t i = 0; i < period; ++i) data[i] = static_cast<std::uint8_t>(i * step + start);
  for (std::size_t done = period; done < data.size();) {
    const std::size_t n = done < data.size() - done ? done : data.size() - done;
    std::memcpy(data.data() + done, data.data(), n);
    done += n;
  }
}

struct StreamResult {
  bool ok = false;
  std::uint64_t bytes = 0;   // bytes the printer took
  std::int64_t busTime = 0;  // emulated, from the first submit to the last completion
};

class BareBus {
 public:
  BareBus(emu::UsbSpeed speed, emu::UsbBusOptions options, bool keepReceived = false);
  ~BareBus();
  BareBus(const BareBus &) = delete;
  BareBus &operator=(const BareBus &) = delete;

  bool ready() const { return out_ != nullptr; }
  emu::UsbDevice &device() { return *device_; }
  StreamResult stream(std::uint64_t total, ULONG transferSize, unsigned window);

 private:
  std::optional<emu::UsbBus> bus_;
  emu::UsbDevice *device_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  USBD_PIPE_HANDLE out_ = nullptr;
  std::vector<PIRP> irps_;          // one per slot of the largest window so far
  std::vector<std::uint8_t> data_;  // a slice of transferSize bytes per slot
};

}  // namespace bench

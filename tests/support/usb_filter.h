// A filter device of the test between a function driver and the emulated
// bus's PDO. It sees every internal USB request the driver sends, records it
// with what the bus holds pending at that moment, and can keep chosen
// requests back, so a test can end a transfer itself (with any status and
// byte count, at any moment) or let it go down later.
//
//   emu::UsbDevice &device = bus.plug();
//   UsbFilter filter(device);           // attach before the function driver
//   machine.pnp().addDevice(driver, device.pdo());   // the FDO goes above it
//   filter.keep(UsbFilter::bulkOut(0x01).skipping(1));  // the second chunk
//   ... a write goes down ...
//   filter.waitKept(1);
//   filter.end(0, STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING, 0);
//   for (const UsbFilter::Seen &s : filter.seen()) ...
//
// The filter is detached and deleted when it goes away (after the function
// driver's device is gone). Kept requests have no cancel routine: a test ends
// or passes every one it kept.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <usb.h>
#include <usbioctl.h>

#include "emu/threads.h"
#include "emu/usb_bus.h"
#include "script_driver.h"

namespace vodevuza::test {

class UsbFilter {
 public:
  // Which requests to keep: the first `skip` matches pass, the next one is
  // kept (each rule keeps one request).
  struct Match {
    ULONG ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    std::optional<USHORT> function;
    std::optional<std::uint8_t> endpoint;
    std::uint32_t skip = 0;
    // Instead of keeping it, fail the request at once inside the call that
    // sent it, at that caller's IRQL, as a lower driver may.
    std::optional<NTSTATUS> failAtOnce;
    // When set, the sending call is held in the filter until `go` is
    // signalled (after `reached` is), as a lower driver that blocks in its
    // dispatch routine; owned by the test.
    emu::Event *reached = nullptr;
    emu::Event *go = nullptr;
    Match skipping(std::uint32_t n) const {
      Match m = *this;
      m.skip = n;
      return m;
    }
    Match failingAtOnce(NTSTATUS status) const {
      Match m = *this;
      m.failAtOnce = status;
      return m;
    }
    Match holding(emu::Event &reachedEvent, emu::Event &goEvent) const {
      Match m = *this;
      m.reached = &reachedEvent;
      m.go = &goEvent;
      return m;
    }
  };
  static Match bulkOut(std::uint8_t endpoint) {
    Match m;
    m.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    m.endpoint = endpoint;
    return m;
  }
  static Match urb(USHORT function) {
    Match m;
    m.function = function;
    return m;
  }
  static Match controlCode(ULONG code) {
    Match m;
    m.ioControlCode = code;
    return m;
  }

  // One request passing the filter on its way down (Sent) or back up
  // (Completed). Pending counts are what the bus held then, plus what the
  // filter keeps.
  struct Seen {
    enum class Event : std::uint8_t { Sent, Completed } event = Event::Sent;
    ULONG ioControlCode = 0;
    USHORT function = 0;        // SUBMIT_URB only
    std::uint8_t endpoint = 0;  // of the pipe the URB names (0: default or none)
    ULONG length = 0;           // transfer length asked for (transfers)
    std::size_t pendingOnPipe = 0;
    std::size_t pendingOnDevice = 0;
    bool kept = false;
    NTSTATUS status = STATUS_SUCCESS;  // Completed only
  };

  explicit UsbFilter(emu::UsbDevice &device);
  ~UsbFilter();
  UsbFilter(const UsbFilter &) = delete;
  UsbFilter &operator=(const UsbFilter &) = delete;

  PDEVICE_OBJECT device() const { return filter_; }

  void keep(Match match);
  std::size_t keptCount() const;
  // Emulated wait until at least `count` requests have been kept in all.
  bool waitKept(std::size_t count, std::int64_t timeout = 100 * emu::kMillisecond);
  // Ends the i-th kept request here, as the bus would: the URB's status and
  // bytes moved, the request's status; at DISPATCH_LEVEL, or at the caller's
  // IRQL when `raise` is false.
  void end(std::size_t index, NTSTATUS status, USBD_STATUS usbdStatus, ULONG moved,
           bool raise = true);
  // Sends the i-th kept request on down to the bus now.
  void pass(std::size_t index);

  std::vector<Seen> seen() const;
  void clearSeen();

 private:
  NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp);
  static NTSTATUS NTAPI completed(PDEVICE_OBJECT device, PIRP irp, PVOID context);
  Seen describe(PIRP irp) const;
  void note(Seen seen);
  std::size_t pendingOn(std::uint8_t endpoint) const;
  std::uint8_t endpointOf(USBD_PIPE_HANDLE handle) const;
  // The i-th kept request, marked done; null when it was ended or passed on.
  PIRP take(std::size_t index);

  struct Kept {
    PIRP irp;
    std::uint8_t endpoint;
    bool done;
  };
  struct Rule {
    Match match;
    std::uint32_t seen;
    bool used;
  };

  emu::UsbDevice &usb_;
  emu::testing::ScriptDriver script_;
  PDEVICE_OBJECT filter_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<Kept> kept_;
  std::vector<Seen> seen_;
  std::size_t keptPending_ = 0;
  std::unique_ptr<emu::Event> keptEvent_;
};

}  // namespace vodevuza::test

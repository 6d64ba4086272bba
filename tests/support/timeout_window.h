// A lower device for tests of waits that time out: it holds every request it
// receives, cancellable (its cancel routine completes the request with
// STATUS_CANCELLED), and can have another thread complete the held request in
// the window between the next timed wait's time-out and the wait's return,
// the moment at which a request completed by another processor is hardest to
// handle for a driver that cancels after a time-out.
//
//   emu::testing::HoldingDevice lower;
//   lower.completeInNextTimeoutWindow(STATUS_UNSUCCESSFUL);
//   ... send a request to lower.device(); it stays pending ...
//   KeWaitForSingleObject(&event, ..., &oneSecond);  // STATUS_TIMEOUT, and
//                                                    // the request completed
#pragma once

#include <ntddk.h>

#include "script_driver.h"

namespace emu::testing {

class HoldingDevice {
 public:
  HoldingDevice();
  HoldingDevice(const HoldingDevice &) = delete;
  HoldingDevice &operator=(const HoldingDevice &) = delete;

  PDEVICE_OBJECT device() const { return device_; }
  // The last request received (it may since have been completed).
  PIRP held() const { return held_; }
  int received() const { return received_; }

  // The next timed wait that times out sees, before it returns,
  // another thread (at DISPATCH_LEVEL) complete the request held by then
  // with Status, unless it is being cancelled.
  void completeInNextTimeoutWindow(NTSTATUS status);

 private:
  ScriptDriver script_;
  PDEVICE_OBJECT device_ = nullptr;
  PIRP held_ = nullptr;
  int received_ = 0;
};

}  // namespace emu::testing

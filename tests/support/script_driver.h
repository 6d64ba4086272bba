// Test devices whose dispatch routine is a function given by the test: for
// tests of the kernel's own semantics (completion walk, pending propagation,
// cancel, threaded requests) without a real driver.
//
//   emu::testing::ScriptDriver script;     // loads driver "script"
//   PDEVICE_OBJECT lower = script.add([](PDEVICE_OBJECT, PIRP irp) {
//     irp->IoStatus.Status = STATUS_SUCCESS;
//     IoCompleteRequest(irp, IO_NO_INCREMENT);
//     return STATUS_SUCCESS;
//   });
//   PDEVICE_OBJECT upper = script.add(passDown, lower);  // attached above
//
// The devices are detached and deleted when the ScriptDriver goes away.
#pragma once

#include <functional>
#include <vector>

#include <ntddk.h>

namespace emu::testing {

using Dispatch = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

class ScriptDriver {
 public:
  ScriptDriver();
  ~ScriptDriver();
  // Creates a device (with 'extensionSize' bytes of extension after the
  // script's own) and attaches it above 'below' when given.
  PDEVICE_OBJECT add(Dispatch dispatch, PDEVICE_OBJECT below = nullptr);
  // The device below 'device' (what IoAttachDeviceToDeviceStack returned).
  PDEVICE_OBJECT lower(PDEVICE_OBJECT device) const;
  void setDispatch(PDEVICE_OBJECT device, Dispatch dispatch);
  PDRIVER_OBJECT driver() const { return driver_; }

  // A dispatch routine that passes every IRP down unchanged.
  Dispatch passDown() const;

 private:
  PDRIVER_OBJECT driver_ = nullptr;
  std::vector<PDEVICE_OBJECT> devices_;
};

}  // namespace emu::testing

// The generic parent of a composite device on the emulated bus: the hub's
// PDO of the device is the parent's, and the parent gives each function a
// PDO of its own (emu/usb_composite.h says what a function sees). As on the
// oldest platform the driver supports, the generic parent lives in the hub:
// the device's PDO answers its bus relations with the function PDOs, and no
// other driver is loaded on it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <wdm.h>

#include "emu/pnp.h"
#include "emu/usb_composite.h"

namespace emu::usb {

struct Port;

// The parent of one composite device.
class CompositeParent {
 public:
  struct Function {
    CompositeParent* parent = nullptr;
    UsbFunction function;
    PDEVICE_OBJECT pdo = nullptr;
    DEVICE_POWER_STATE power = PowerDeviceD0;  // as its driver last set it
  };

  CompositeParent(Port* port, PdoDescription hub) : port_(port), hub_(std::move(hub)) {}

  // IRP_MN_QUERY_DEVICE_RELATIONS (BusRelations) to the device's PDO: the
  // function PDOs, made at the first query after a start; none once the
  // device is unplugged. PASSIVE_LEVEL, bus lock not held.
  NTSTATUS busRelations(PDRIVER_OBJECT functionDriver, PIRP irp);
  // After the device's own removal: the function PDOs no driver sits on any
  // more are deleted (the functions were removed before their parent).
  void deleteFunctions();
  // A request that reached one of the function PDOs.
  NTSTATUS functionRequest(Function& function, PIRP irp);
  // A power request to a function PDO. The parent owns the device's power:
  // the device follows the shallowest state of the functions a driver runs
  // on, and a function's wait-wake arms the device's.
  // What the parent leaves alone goes to `bus`'s default answers.
  NTSTATUS functionPower(Function& function, PIRP irp, BusDriver& bus);
  Function* functionFor(PDEVICE_OBJECT pdo);

 private:
  static NTSTATUS NTAPI configurationDone(PDEVICE_OBJECT device, PIRP irp, PVOID context);

  Port* port_;
  PdoDescription hub_;  // the device's own identity, for the functions' texts
  std::mutex mutex_;
  std::vector<std::unique_ptr<Function>> functions_;
};

// The driver of the function PDOs of every composite device on the bus.
class CompositeBus final : public BusDriver {
 public:
  void add(std::shared_ptr<CompositeParent> parent);
  NTSTATUS dispatchInternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp) override;
  NTSTATUS dispatchPower(PDEVICE_OBJECT pdo, PIRP irp) override;

 private:
  CompositeParent::Function* functionFor(PDEVICE_OBJECT pdo);
  std::mutex mutex_;
  std::vector<std::shared_ptr<CompositeParent>> parents_;
};

}  // namespace emu::usb

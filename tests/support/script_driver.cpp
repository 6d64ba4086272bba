/*
 * Routes every IRP sent to a scripted device into a std::function reached through that device's
 * extension. ScriptEntry points the whole MajorFunction table at ScriptDispatch, which finds the
 * function by device, so the devices of one driver can behave differently. Stacks are built from
 * the bottom up with add(), and the destructor relies on that order when it walks devices_
 * backwards.
 */
#include "script_driver.h"

#include <memory>
#include <stdexcept>

#include "emu/machine.h"

namespace emu::testing {

namespace {

struct ScriptExtension {
  // A pointer, because the extension is raw memory in which no constructor or destructor runs:
  // add() allocates the function and ~ScriptDriver deletes it.
  Dispatch *dispatch;
  PDEVICE_OBJECT lower;
};

ScriptExtension *extensionOf(PDEVICE_OBJECT device) {
  return static_cast<ScriptExtension *>(device->DeviceExtension);
}

NTSTATUS NTAPI ScriptDispatch(PDEVICE_OBJECT device, PIRP irp) {
  return (*extensionOf(device)->dispatch)(device, irp);
}

NTSTATUS NTAPI ScriptEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  UNREFERENCED_PARAMETER(path);
  for (PDRIVER_DISPATCH &entry : driver->MajorFunction) entry = ScriptDispatch;
  return STATUS_SUCCESS;
}

}  // namespace

ScriptDriver::ScriptDriver() {
  driver_ = Machine::current().pnp().loadDriver("script", ScriptEntry);
  if (driver_ == nullptr) throw std::runtime_error("cannot load the script driver");
}

ScriptDriver::~ScriptDriver() {
  // Upper devices first: each one is detached from the one below it.
  for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
    PDEVICE_OBJECT device = *it;
    ScriptExtension *e = extensionOf(device);
    if (e->lower) IoDetachDevice(e->lower);
    delete e->dispatch;
    IoDeleteDevice(device);
  }
  Machine::current().pnp().unloadDriver(driver_);
}

PDEVICE_OBJECT ScriptDriver::add(Dispatch dispatch, PDEVICE_OBJECT below) {
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver_, sizeof(ScriptExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                   0, FALSE, &device);
  if (!NT_SUCCESS(status)) throw std::runtime_error("IoCreateDevice failed");
  ScriptExtension *e = extensionOf(device);
  e->dispatch = new Dispatch(std::move(dispatch));
  // The result is the device that was on top of the stack, which is not 'below' itself if
  // something was already attached there.
  e->lower = below ? IoAttachDeviceToDeviceStack(device, below) : nullptr;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  devices_.push_back(device);
  return device;
}

PDEVICE_OBJECT ScriptDriver::lower(PDEVICE_OBJECT device) const { return extensionOf(device)->lower; }

void ScriptDriver::setDispatch(PDEVICE_OBJECT device, Dispatch dispatch) {
  *extensionOf(device)->dispatch = std::move(dispatch);
}

Dispatch ScriptDriver::passDown() const {
  return [](PDEVICE_OBJECT device, PIRP irp) {
    // The lower driver gets this same stack location, so no completion routine can be set here.
    // The device must have one below it.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(extensionOf(device)->lower, irp);
  };
}

}  // namespace emu::testing

// Plug and Play and power requests of the bus's PDOs.
#include "bus_core.h"
#include "composite.h"
#include "emu/machine.h"
#include "kernel_hooks.h"

namespace emu::usb {

NTSTATUS BusCore::pnp(PDEVICE_OBJECT pdo, PIRP irp) {
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) collectGone();
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  std::vector<Completion> done;
  {
    std::lock_guard lock(mutex);
    Port* port = portFor(pdo);
    if (port != nullptr) {
      switch (minor) {
        case IRP_MN_START_DEVICE:
          port->started = true;
          port->removed = false;
          port->power = PowerDeviceD0;  // a started device is powered
          break;
        case IRP_MN_STOP_DEVICE: port->started = false; break;
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE:
          // What the function driver left behind ends here; a removed PDO
          // takes no more transfers until it is started again.
          port->started = false;
          if (minor == IRP_MN_REMOVE_DEVICE) port->removed = true;
          for (Pipe* pipe : port->allPipes())
            endAll(*port, *pipe, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, done);
          if (minor == IRP_MN_REMOVE_DEVICE) {
            // The next function driver finds the device unconfigured.
            for (auto& [endpoint, pipe] : port->pipes) completeAborts(*port, pipe, true, done);
            port->pipes.clear();
            port->configuration = nullptr;
            port->configurationValue = 0;
            port->printer->setConfigurationValue(0);
          }
          if (PIRP wake = port->waitWake) {
            port->waitWake = nullptr;
            if (IoSetCancelRoutine(wake, nullptr) != nullptr)
              done.push_back(Completion{wake, STATUS_NO_SUCH_DEVICE, true});
          }
          break;
        default: break;
      }
    }
  }
  complete(done);
  std::shared_ptr<CompositeParent> parent;
  {
    std::lock_guard lock(mutex);
    if (Port* port = portFor(pdo)) parent = port->parent;
  }
  if (parent) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // The generic parent on a composite device: its functions are the
    // device's bus relations, and go with the device's removal.
    if (minor == IRP_MN_QUERY_DEVICE_RELATIONS &&
        stack->Parameters.QueryDeviceRelations.Type == BusRelations)
      return parent->busRelations(compositeDriver, irp);
    if (minor == IRP_MN_REMOVE_DEVICE) {
      NTSTATUS status = adapter->defaultPnp(pdo, irp);
      parent->deleteFunctions();
      return status;
    }
  }
  // The answers themselves (IDs, texts, capabilities, relations, success
  // for the state changes) come from the PDO's description.
  return adapter->defaultPnp(pdo, irp);
}

VOID NTAPI BusCore::cancelWaitWake(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto* core = static_cast<BusCore*>(irp->Tail.Overlay.DriverContext[0]);
  auto* port = static_cast<Port*>(irp->Tail.Overlay.DriverContext[1]);
  {
    std::lock_guard lock(core->mutex);
    if (port->waitWake == irp) port->waitWake = nullptr;
  }
  port->printer->control(SetupPacket{0x00, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_REMOTE_WAKEUP,
                                     0, 0},
                         {});
  std::vector<Completion> done{Completion{irp, STATUS_CANCELLED, true}};
  core->complete(done);
}

NTSTATUS BusCore::power(PDEVICE_OBJECT pdo, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  Port* port = nullptr;
  {
    std::lock_guard lock(mutex);
    port = portFor(pdo);
  }
  auto finishPower = [irp](NTSTATUS status) {
    PoStartNextPowerIrp(irp);
    return BusDriver::complete(irp, status);
  };
  if (port == nullptr) return finishPower(STATUS_NO_SUCH_DEVICE);

  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
      if (stack->Parameters.Power.Type == DevicePowerState) {
        const DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
        PIRP wake = nullptr;
        {
          std::lock_guard lock(mutex);
          port->power = state;
          if (state == PowerDeviceD0) {
            // Back at full power: what waited in the queues goes on.
            for (Pipe* pipe : port->allPipes()) {
              if (!pipe->queue.empty()) schedulePump(*port, *pipe);
            }
          }
          // A device turned off cannot signal a wake: its wait-wake ends.
          if (state == PowerDeviceD3 && port->waitWake != nullptr) {
            wake = port->waitWake;
            port->waitWake = nullptr;
            if (IoSetCancelRoutine(wake, nullptr) == nullptr) wake = nullptr;  // being cancelled
          }
        }
        if (wake != nullptr) {
          port->printer->control(
              SetupPacket{0x00, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_REMOTE_WAKEUP, 0, 0}, {});
          std::vector<Completion> done{Completion{wake, STATUS_POWER_STATE_INVALID, true}};
          complete(done);
        }
        PoSetPowerState(pdo, DevicePowerState, stack->Parameters.Power.State);
        if (Machine::current().trace().enabled()) {
          TraceEvent event;
          event.kind = TraceKind::Power;
          event.device = pdo;
          event.irp = irp;
          event.text = "usb port " + std::to_string(port->number) + " D" +
                       std::to_string(static_cast<int>(state) - 1);
          Machine::current().trace().record(std::move(event));
        }
      }
      return finishPower(STATUS_SUCCESS);
    case IRP_MN_QUERY_POWER: return finishPower(STATUS_SUCCESS);
    case IRP_MN_WAIT_WAKE: {
      const PrinterDescription d = port->printer->description();
      const auto systemWake = static_cast<SYSTEM_POWER_STATE>(d.power.systemWake);
      const auto deviceWake = static_cast<DEVICE_POWER_STATE>(d.power.deviceWake);
      // Only a device that can signal a wake takes the request, and only for
      // system states it can wake the machine from.
      if (!d.remoteWake || systemWake == PowerSystemUnspecified || deviceWake == PowerDeviceUnspecified)
        return finishPower(STATUS_NOT_SUPPORTED);
      if (stack->Parameters.WaitWake.PowerState > systemWake)
        return finishPower(STATUS_INVALID_DEVICE_STATE);
      std::unique_lock lock(mutex);
      // Nor from a device state deeper than the one it can signal from.
      if (port->power > deviceWake && port->power < PowerDeviceMaximum) {
        lock.unlock();
        return finishPower(STATUS_INVALID_DEVICE_STATE);
      }
      if (!port->connected || port->removed) {
        lock.unlock();
        return finishPower(STATUS_NO_SUCH_DEVICE);
      }
      if (port->waitWake != nullptr) {
        lock.unlock();
        return finishPower(STATUS_DEVICE_BUSY);
      }
      irp->Tail.Overlay.DriverContext[0] = this;
      irp->Tail.Overlay.DriverContext[1] = port;
      port->waitWake = irp;
      IoMarkIrpPending(irp);
      detail::waitWakeHeld(irp);
      IoSetCancelRoutine(irp, cancelWaitWake);
      if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        port->waitWake = nullptr;
        lock.unlock();
        std::vector<Completion> done{Completion{irp, STATUS_CANCELLED, true}};
        complete(done);
        return STATUS_PENDING;
      }
      // The hub arms the device's remote wakeup.
      port->printer->control(
          SetupPacket{0x00, USB_REQUEST_SET_FEATURE, USB_FEATURE_REMOTE_WAKEUP, 0, 0}, {});
      lock.unlock();
      detail::waitWakeHeldNotify();
      return STATUS_PENDING;
    }
    default: return finishPower(irp->IoStatus.Status);
  }
}

}  // namespace emu::usb

// The power manager's routines.
#include "pnp_state.h"

using namespace emu;
using namespace emu::detail;

NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return callDriver(DeviceObject, Irp, true);
}

VOID NTAPI PoStartNextPowerIrp(PIRP Irp) {
  requireIrql("PoStartNextPowerIrp", DISPATCH_LEVEL);
  std::shared_ptr<IrpRecord> record = M().irps.find(Irp);
  if (!record) {
    violation(Rule::IrpInvalid, "PoStartNextPowerIrp of an unknown or freed IRP", Irp);
    return;
  }
  // The power manager finds the device whose next power IRP may start through
  // the current stack location, so it must still be the caller's own: after
  // IoSkipCurrentIrpStackLocation it is the location above (none at the top
  // of the stack), and another device's queue would be released.
  if (Irp->CurrentLocation < 1 || Irp->CurrentLocation > Irp->StackCount) {
    violation(Rule::PowerStartNextOffLocation,
              "PoStartNextPowerIrp with no current stack location of the IRP (called after "
              "IoSkipCurrentIrpStackLocation at the top of the stack?)",
              Irp);
  } else if (ThreadRecord *me = selfOrNull()) {
    bool inRoutine = false;
    for (const RoutineFrame &routine : me->routines) inRoutine = inRoutine || routine.irp == Irp;
    for (auto frame = me->frames.rbegin(); frame != me->frames.rend(); ++frame) {
      if (frame->irp != Irp) continue;
      if (!frame->passedDown && !inRoutine && frame->location != Irp->CurrentLocation) {
        violation(Rule::PowerStartNextOffLocation,
                  "PoStartNextPowerIrp in the dispatch routine of " + describeDevice(frame->device) +
                      " while the current stack location is another driver's (called after "
                      "IoSkipCurrentIrpStackLocation?)",
                  Irp);
      }
      break;
    }
  }
  std::lock_guard<std::mutex> lock(record->mutex);
  record->startNextCalls++;
}

NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                 POWER_STATE PowerState, PREQUEST_POWER_COMPLETE CompletionFunction,
                                 PVOID Context, PIRP *Irp) {
  Site site = captureSite(__builtin_return_address(0));
  requireIrql("PoRequestPowerIrp", DISPATCH_LEVEL);
  auto &m = M();
  if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
      MinorFunction != IRP_MN_WAIT_WAKE) {
    return STATUS_INVALID_PARAMETER_2;
  }
  {
    std::lock_guard<std::mutex> lock(m.objects.mutex);
    if (m.objects.device(DeviceObject) == nullptr) {
      violation(Rule::DeviceInvalid, "PoRequestPowerIrp for an unknown or deleted device");
      return STATUS_INVALID_PARAMETER_1;
    }
  }
  if (m.faults.shouldFailAt("PoRequestPowerIrp", 0, site)) return STATUS_INSUFFICIENT_RESOURCES;
  PDEVICE_OBJECT top = topOfStack(DeviceObject);
  PIRP irp = allocateSystemIrp(top->StackSize, IrpKind::System,
                               [DeviceObject, MinorFunction, PowerState, CompletionFunction,
                                Context](PIRP done) {
                                 IO_STATUS_BLOCK status = done->IoStatus;
                                 tracePower("requested power IRP done: " + statusName(status.Status),
                                            DeviceObject);
                                 freeSystemIrp(done);
                                 if (CompletionFunction) {
                                   CompletionFunction(DeviceObject, MinorFunction, PowerState,
                                                      Context, &status);
                                 }
                               });
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = MinorFunction;
  if (MinorFunction == IRP_MN_WAIT_WAKE) {
    next->Parameters.WaitWake.PowerState = PowerState.SystemState;
  } else {
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State = PowerState;
    next->Parameters.Power.ShutdownType = PowerActionNone;
  }
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->RequestorMode = KernelMode;
  if (Irp) *Irp = irp;
  tracePower("PoRequestPowerIrp minor " + std::to_string(MinorFunction) + " state " +
                 std::to_string(PowerState.DeviceState),
             DeviceObject);
  // A pageable stack takes power IRPs at PASSIVE_LEVEL only: from a raised
  // level the power manager sends the IRP from its own thread.
  if (currentIrql() == PASSIVE_LEVEL) {
    PoCallDriver(top, irp);
  } else {
    static_cast<PnpState &>(*m.pnp).postPower([top, irp] { PoCallDriver(top, irp); });
  }
  return STATUS_PENDING;
}

POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                  POWER_STATE State) {
  requireIrql("PoSetPowerState", DISPATCH_LEVEL);
  auto &m = M();
  POWER_STATE previous{};
  {
    std::lock_guard<std::mutex> lock(m.objects.mutex);
    DeviceRecord *record = m.objects.device(DeviceObject);
    if (record == nullptr) {
      violation(Rule::DeviceInvalid, "PoSetPowerState for an unknown or deleted device");
      return previous;
    }
    previous = record->poState;
    record->poState = State;
  }
  tracePower(std::string("PoSetPowerState ") + (Type == DevicePowerState ? "D" : "S") +
                 std::to_string(Type == DevicePowerState ? State.DeviceState - 1 : State.SystemState - 1),
             DeviceObject);
  return previous;
}

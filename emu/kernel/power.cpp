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

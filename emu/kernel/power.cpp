// The power manager's routines.
#include "pnp_state.h"

using namespace emu;
using namespace emu::detail;

// ---------------------------------------------------------------------------
// The power IRP queues of each device object
// ---------------------------------------------------------------------------
// On the oldest supported platform the power manager lets one system and one
// device power IRP (query or set) be active per device object: PoCallDriver
// holds the next of the same kind until the driver of that device calls
// PoStartNextPowerIrp for the active one. Wait-wake and power-sequence
// requests are outside these queues.
namespace {

constexpr int kSystemQueue = 0;
constexpr int kDeviceQueue = 1;

// The queue a power IRP about to reach a device belongs to, or -1.
int queueOf(PIO_STACK_LOCATION next) {
  if (next->MinorFunction != IRP_MN_SET_POWER && next->MinorFunction != IRP_MN_QUERY_POWER) return -1;
  return next->Parameters.Power.Type == SystemPowerState ? kSystemQueue : kDeviceQueue;
}

const char *queueName(int queue) { return queue == kSystemQueue ? "system" : "device"; }

bool ended(const std::shared_ptr<IrpRecord> &record) {
  if (!record) return true;
  std::lock_guard lock(record->mutex);
  return record->finished || record->freed;
}

std::string irpName(const std::shared_ptr<IrpRecord> &record) {
  return record ? "IRP #" + std::to_string(record->serial) : std::string("an IRP");
}

// What a caller sees of a request the power manager holds: PoCallDriver
// returns STATUS_PENDING as if the device below had marked it pending, so
// the caller's own location is marked pending for the completion to come.
void holdForCaller(PIRP irp) {
  ThreadRecord &me = self();
  for (auto frame = me.frames.rbegin(); frame != me.frames.rend(); ++frame) {
    if (frame->irp != irp) continue;
    frame->passedDown = true;
    frame->downStatus = STATUS_PENDING;
    break;
  }
  if (irp->CurrentLocation >= 1 && irp->CurrentLocation <= irp->StackCount) IoMarkIrpPending(irp);
}

// Starts the next held IRP of a device's queue on the power manager's thread.
void startHeld(PDEVICE_OBJECT device, PIRP irp) {
  tracePower("held power IRP released", device);
  static_cast<PnpState &>(*M().pnp).postPower([device, irp] { callDriver(device, irp, true); });
}

}  // namespace

NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  auto &m = M();
  std::shared_ptr<IrpRecord> record = m.irps.find(Irp);
  // Anything the I/O manager itself refuses it reports on its own.
  if (!record || Irp->CurrentLocation <= 1) return callDriver(DeviceObject, Irp, true);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  if (next->MajorFunction != IRP_MJ_POWER) return callDriver(DeviceObject, Irp, true);
  int queue = queueOf(next);
  tracePowerIrp("PoCallDriver", DeviceObject, Irp, next);
  {
    std::lock_guard lock(record->mutex);
    record->powerUnqueued = queue < 0;
    if (record->dispatches == 0 && record->kind != IrpKind::System) {
      violation(Rule::PowerIrpDriverAllocated,
                "PoCallDriver of a power IRP allocated by " + describeSite(record->site) +
                    ": power IRPs come from PoRequestPowerIrp",
                Irp);
    }
  }
  if (queue < 0) return callDriver(DeviceObject, Irp, true);
  std::shared_ptr<IrpRecord> blocker;
  {
    std::lock_guard lock(m.objects.mutex);
    DeviceRecord *target = m.objects.device(DeviceObject);
    if (target == nullptr) {
      // callDriver reports the device.
    } else if (DeviceRecord::PowerQueue &q = target->powerQueues[queue]; q.active == nullptr || q.activeRecord == record) {
      q.active = Irp;
      q.activeRecord = record;
    } else {
      q.held.push_back(Irp);
      blocker = q.activeRecord;
    }
  }
  if (!blocker) return callDriver(DeviceObject, Irp, true);
  {
    std::lock_guard lock(record->mutex);
    record->sent = true;
    record->outstanding = true;
  }
  tracePower(std::string("power IRP held: a ") + queueName(queue) + " power IRP is active", DeviceObject);
  if (ended(blocker)) {
    violation(Rule::PowerQueueBlocked,
              std::string("a ") + queueName(queue) + " power IRP for " + describeDevice(DeviceObject) +
                  " is held for good: " + irpName(blocker) +
                  " ended there without PoStartNextPowerIrp from that device's driver",
              Irp);
  }
  holdForCaller(Irp);
  return STATUS_PENDING;
}

namespace emu::detail {

std::string describePowerRequest(PIO_STACK_LOCATION location) {
  switch (location->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
      return "IRP_MN_WAIT_WAKE from S" + std::to_string(location->Parameters.WaitWake.PowerState - 1);
    case IRP_MN_POWER_SEQUENCE: return "IRP_MN_POWER_SEQUENCE";
    case IRP_MN_SET_POWER:
    case IRP_MN_QUERY_POWER: {
      std::string text = location->MinorFunction == IRP_MN_SET_POWER ? "IRP_MN_SET_POWER" : "IRP_MN_QUERY_POWER";
      if (location->Parameters.Power.Type == SystemPowerState) {
        return text + " system S" + std::to_string(location->Parameters.Power.State.SystemState - 1);
      }
      return text + " device D" + std::to_string(location->Parameters.Power.State.DeviceState - 1);
    }
    default: return "power minor " + std::to_string(location->MinorFunction);
  }
}

void tracePowerIrp(const std::string &what, PDEVICE_OBJECT device, PIRP irp, PIO_STACK_LOCATION location) {
  auto &trace = M().trace;
  if (!trace.enabled()) return;
  TraceEvent e;
  e.kind = TraceKind::Power;
  e.device = device;
  if (device) e.deviceName = describeDevice(device);
  e.irp = irp;
  e.major = location->MajorFunction;
  e.minor = location->MinorFunction;
  e.status = irp->IoStatus.Status;
  e.text = what + " " + describePowerRequest(location);
  trace.record(std::move(e));
}

void waitWakeHeld(PIRP irp) {
  if (Machine::currentOrNull() && M().pnp) static_cast<PnpState &>(*M().pnp).waitWakeHeld(irp);
}

void waitWakeReleased(PIRP irp) {
  if (Machine::currentOrNull() && M().pnp) static_cast<PnpState &>(*M().pnp).waitWakeReleased(irp);
}

void waitWakeHeldNotify() {
  if (Machine::currentOrNull() && M().pnp) static_cast<PnpState &>(*M().pnp).waitWakeNotify();
}

void PnpState::settlePower() {
  Worker *worker;
  {
    std::lock_guard lock(mutex_);
    worker = powerWorker_.get();
  }
  if (worker) worker->drain();
  // A wait-wake is settled once its dispatch has returned or the bus holds
  // it: a driver may keep the sending thread until the wake.
  harnessWait(&waitWakeSends_, "the power manager's wait-wake requests to reach their bus",
              [this] { return waitWakesSettled(); }, -1);
}

POWER_STATE PnpState::recordedPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type) const {
  auto &m = M();
  std::lock_guard lock(m.objects.mutex);
  const DeviceRecord *record = m.objects.device(device);
  return record ? record->poState[type == SystemPowerState ? 0 : 1] : POWER_STATE{};
}

// Power IRPs still held when the machine ends: the queue they wait in never
// moved again. The power manager drops its own.
void powerTeardownChecks() {
  auto &m = M();
  std::vector<std::pair<PDEVICE_OBJECT, PIRP>> dropped;
  // What each held IRP waits behind is asked outside the objects' lock: an
  // IRP's record lock is taken before the objects' lock elsewhere.
  struct Held {
    PIRP irp;
    std::string text;
    std::shared_ptr<IrpRecord> behind;
  };
  std::vector<Held> held;
  {
    std::lock_guard lock(m.objects.mutex);
    for (auto &[device, record] : m.objects.devices) {
      for (int queue : {kSystemQueue, kDeviceQueue}) {
        DeviceRecord::PowerQueue &q = record->powerQueues[queue];
        for (PIRP irp : q.held) {
          held.push_back({irp,
                          std::string("a ") + queueName(queue) + " power IRP for " + record->label +
                              " was still held at the end behind " + irpName(q.activeRecord),
                          q.activeRecord});
          dropped.emplace_back(device, irp);
        }
        q.held.clear();
        q.active = nullptr;
        q.activeRecord.reset();
      }
    }
  }
  for (const Held &h : held) {
    violation(Rule::PowerQueueBlocked,
              h.text + (ended(h.behind) ? ", which ended there without PoStartNextPowerIrp"
                                        : ", which never finished"),
              h.irp);
  }
  for (auto &[device, irp] : dropped) {
    std::shared_ptr<IrpRecord> record = m.irps.find(irp);
    if (record && record->kind == IrpKind::System) freeSystemIrp(irp);
  }
}

}  // namespace emu::detail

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
  {
    std::lock_guard lock(record->mutex);
    record->startNextCalls++;
  }
  if (Irp->CurrentLocation < 1 || Irp->CurrentLocation > Irp->StackCount) return;
  // The driver of the device at the current location is ready for the next
  // power IRP of the kind that is active there.
  PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
  PIRP started = nullptr;
  {
    auto &m = M();
    std::lock_guard lock(m.objects.mutex);
    DeviceRecord *target = device ? m.objects.device(device) : nullptr;
    if (target == nullptr) return;
    for (DeviceRecord::PowerQueue &q : target->powerQueues) {
      if (q.active != Irp || q.activeRecord != record) continue;
      q.active = nullptr;
      q.activeRecord.reset();
      if (q.held.empty()) continue;
      q.active = q.held.front();
      q.activeRecord = m.irps.find(q.active);
      q.held.pop_front();
      started = q.active;
    }
  }
  if (started) startHeld(device, started);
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
    std::lock_guard lock(m.objects.mutex);
    if (m.objects.device(DeviceObject) == nullptr) {
      violation(Rule::DeviceInvalid, "PoRequestPowerIrp for an unknown or deleted device");
      return STATUS_INVALID_PARAMETER_1;
    }
  }
  if (m.faults.shouldFailAt("PoRequestPowerIrp", 0, site)) return STATUS_INSUFFICIENT_RESOURCES;
  PDEVICE_OBJECT top = topOfStack(DeviceObject);
  auto what = std::make_shared<std::string>();
  PIRP irp = allocateSystemIrp(top->StackSize, IrpKind::System,
                               [DeviceObject, MinorFunction, PowerState, CompletionFunction,
                                Context, what](PIRP done) {
                                 tracePower("requested " + *what + " done: " + statusName(done->IoStatus.Status),
                                            DeviceObject);
                                 // The IRP is freed only once the requester has seen it.
                                 if (CompletionFunction) {
                                   CompletionFunction(DeviceObject, MinorFunction, PowerState,
                                                      Context, &done->IoStatus);
                                 }
                                 if (MinorFunction == IRP_MN_WAIT_WAKE) {
                                   static_cast<PnpState &>(*M().pnp).waitWakeCompleted(done);
                                 }
                                 freeSystemIrp(done);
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
  *what = describePowerRequest(next);
  tracePower("PoRequestPowerIrp " + *what + " for " + describeDevice(DeviceObject),
             DeviceObject);
  // The power manager sends the request from its own thread at
  // PASSIVE_LEVEL (the stacks are power-pageable), never inside the
  // caller's call: the caller may hold locks, run at a raised level, or be
  // a dispatch routine of the same stack. The completion function follows
  // once the last driver has completed the request.
  auto &pnp = static_cast<PnpState &>(*m.pnp);
  if (MinorFunction == IRP_MN_WAIT_WAKE) {
    pnp.postWaitWake(top, irp);
  } else {
    pnp.postPower([top, irp] { PoCallDriver(top, irp); });
  }
  return STATUS_PENDING;
}

POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                  POWER_STATE State) {
  requireIrql("PoSetPowerState", DISPATCH_LEVEL);
  auto &m = M();
  POWER_STATE previous{};
  {
    std::lock_guard lock(m.objects.mutex);
    DeviceRecord *record = m.objects.device(DeviceObject);
    if (record == nullptr) {
      violation(Rule::DeviceInvalid, "PoSetPowerState for an unknown or deleted device");
      return previous;
    }
    const int type = Type == SystemPowerState ? 0 : 1;
    previous = record->poState[type];
    record->poState[type] = State;
  }
  tracePower(std::string("PoSetPowerState ") + (Type == DevicePowerState ? "D" : "S") +
                 std::to_string(Type == DevicePowerState ? State.DeviceState - 1 : State.SystemState - 1),
             DeviceObject);
  return previous;
}

// System power transitions of the Plug and Play manager: sleep to S1..S5
// and wake back to S0 over every started device node, the remote wake of a
// printer, and the power states each node's drivers recorded.
#include <algorithm>

#include "emu/machine.h"
#include "pnp_manager_internal.h"

namespace emu {

namespace {

// The enum counts PowerSystemWorking as 1, so the S number is the value less one:
// PowerSystemSleeping3 is 4 and gives "S3", PowerSystemHibernate is 5 and gives "S4". Values
// outside the real states give "S?".
std::string systemStateName(SYSTEM_POWER_STATE state) {
  if (state <= PowerSystemUnspecified || state >= PowerSystemMaximum) return "S?";
  return "S" + std::to_string(static_cast<int>(state) - 1);
}

const char *powerMinorName(UCHAR minor) {
  return minor == IRP_MN_QUERY_POWER ? "IRP_MN_QUERY_POWER" : "IRP_MN_SET_POWER";
}

// What the power manager tells the drivers it is about to do.
POWER_ACTION actionFor(SYSTEM_POWER_STATE state) {
  // A return to PowerSystemWorking falls to the default, so wake and cancel requests carry
  // PowerActionNone.
  switch (state) {
    case PowerSystemSleeping1:
    case PowerSystemSleeping2:
    case PowerSystemSleeping3: return PowerActionSleep;
    case PowerSystemHibernate: return PowerActionHibernate;
    case PowerSystemShutdown: return PowerActionShutdown;
    default: return PowerActionNone;
  }
}

}  // namespace

std::string PowerRequestRecord::describe() const {
  return devnode + " " + powerMinorName(minor) + " " + systemStateName(state) + " -> " +
         (completed ? statusName(status) : std::string("(not completed)"));
}

namespace detail {

// Only nodes in state Started are listed; disabled, stopped or query-pending ones get no power
// requests. Their children are still walked and judged by their own state.
std::vector<Devnode *> PnpManagerState::startedChildrenFirst() {
  std::vector<Devnode *> roots;
  {
    // The roots are copied out under the lock because childrenFirst and stateOf take the same
    // non-recursive mutex themselves; calling them inside this block would deadlock.
    std::lock_guard lock(mutex);
    for (const auto &node : nodes) {
      if (node->parent() == nullptr && node->state_->pdo != nullptr) roots.push_back(node.get());
    }
  }
  std::vector<Devnode *> order;
  for (Devnode *root : roots) {
    for (Devnode *node : childrenFirst(*root)) {
      if (stateOf(*node) == DevnodeState::Started) order.push_back(node);
    }
  }
  return order;
}

// The result tells whether the request ended, not whether it succeeded: a refusal or a missing PDO
// returns true with the reason in *status. On false, *status is left untouched.
bool PnpManagerState::systemPowerRequest(Devnode &node, UCHAR minor, SYSTEM_POWER_STATE state,
                                         NTSTATUS *status) {
  PDEVICE_OBJECT pdo = pdoOf(node);
  if (pdo == nullptr) {
    *status = STATUS_NO_SUCH_DEVICE;
    return true;
  }
  size_t index;
  {
    std::lock_guard lock(mutex);
    PowerRequestRecord record;
    record.sequence = ++sequence;
    record.devnode = node.name();
    record.minor = minor;
    record.state = state;
    // The entry is logged before the send, so a request that hangs still shows up. It is found
    // again by index because the vector may reallocate while the mutex is released.
    index = powerLog.size();
    powerLog.push_back(record);
  }
  struct Outcome {
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
  };
  // Shared with the completion callback, which may run after a timed-out wait has returned; a
  // plain local would be gone by then. Its address is also the key that links harnessNotify to
  // harnessWait.
  auto outcome = std::make_shared<Outcome>();
  PDEVICE_OBJECT top = topOfStack(pdo);
  PIRP irp = allocateSystemIrp(top->StackSize, IrpKind::System, [outcome](PIRP done) {
    {
      std::lock_guard lock(M().scheduler.mutex);
      outcome->status = done->IoStatus.Status;
      outcome->done = true;
    }
    tracePower("system power IRP done: " + statusName(done->IoStatus.Status));
    // Once PoCallDriver has been called, the IRP may already have been freed here, so the sender
    // takes the result from outcome and not from the IRP.
    freeSystemIrp(done);
    harnessNotify(outcome.get());
  });
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minor;
  next->Parameters.Power.SystemContext = 0;
  next->Parameters.Power.Type = SystemPowerState;
  next->Parameters.Power.State.SystemState = state;
  next->Parameters.Power.ShutdownType = actionFor(state);
  // A stack that completes the request without setting a status leaves this value, which counts as
  // a refusal of a query and as a failure of a set.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  irp->RequestorMode = KernelMode;
  irp->Tail.Overlay.Thread = &self().object->thread;
  const std::string what = node.name() + " " + powerMinorName(minor) + " " + systemStateName(state);
  tracePower("system transition: send " + what, pdo);
  PoCallDriver(top, irp);  // through the power manager's queues
  Outcome *o = outcome.get();
  const bool ended = harnessWait(o, "the system power request " + what + " to complete",
                                 [o] { return o->done; }, options.powerTimeout);
  {
    std::lock_guard lock(mutex);
    powerLog[index].completed = ended;
    if (ended) powerLog[index].status = outcome->status;
  }
  if (!ended) {
    // powerTimeout is in units of 100 ns, so dividing by 10000 gives milliseconds: 50000000 is
    // reported as 5000 ms.
    violation(Rule::PowerTransitionStuck,
              what + " to " + describeDevice(top) + " did not complete within " +
                  std::to_string(options.powerTimeout / 10000) +
                  " ms of emulated time: the device holds the system power transition up",
              irp);
    return false;
  }
  *status = outcome->status;
  tracePower("system transition: " + what + " -> " + statusName(*status), pdo);
  // A query may be refused; the system state is not the drivers' to refuse.
  if (minor == IRP_MN_SET_POWER && !NT_SUCCESS(*status)) {
    violation(Rule::PowerSystemSetFailed,
              what + " to " + describeDevice(top) + " completed with " + statusName(*status) +
                  ": no driver may fail a system set-power request");
  }
  return true;
}

// Works in two rounds over one snapshot of the started nodes: all are queried first, and only when
// none refuses or times out does the set-power round begin. Both rounds go children first, so a
// parent keeps its power until its children have been asked.
NTSTATUS PnpManagerState::sleepTo(SYSTEM_POWER_STATE state) {
  if (state < PowerSystemSleeping1 || state > PowerSystemShutdown) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard lock(mutex);
    if (systemState != PowerSystemWorking) return STATUS_INVALID_DEVICE_STATE;
  }
  tracePower("system transition to " + systemStateName(state));
  const std::vector<Devnode *> order = startedChildrenFirst();
  std::vector<Devnode *> queried;
  NTSTATUS refusal = STATUS_SUCCESS;
  for (Devnode *node : order) {
    NTSTATUS status = STATUS_SUCCESS;
    if (!systemPowerRequest(*node, IRP_MN_QUERY_POWER, state, &status)) {
      refusal = STATUS_IO_TIMEOUT;
      break;
    }
    // Added before the status check, so a refusing node is also told of the return to S0, while
    // one that timed out is not. With A, B, C in order and B refusing, B and then A get S0 and C
    // hears nothing; if B times out, only A does.
    queried.push_back(node);
    if (!NT_SUCCESS(status)) {
      refusal = status;
      break;
    }
  }
  if (!NT_SUCCESS(refusal)) {
    // The query failed: the nodes asked are told the system stays in S0.
    tracePower("system transition to " + systemStateName(state) + " cancelled: " +
               statusName(refusal));
    // The order was children first; reversed, parents are back in S0 before their children.
    std::reverse(queried.begin(), queried.end());
    for (Devnode *node : queried) {
      NTSTATUS status = STATUS_SUCCESS;
      systemPowerRequest(*node, IRP_MN_SET_POWER, PowerSystemWorking, &status);
    }
    return refusal;
  }
  {
    std::lock_guard lock(mutex);
    // Recorded before the set requests go out, so a timeout in the loop below leaves the system
    // marked as asleep, and a later wakeUp still sends S0 to the started nodes.
    systemState = state;
  }
  for (Devnode *node : order) {
    NTSTATUS status = STATUS_SUCCESS;
    if (!systemPowerRequest(*node, IRP_MN_SET_POWER, state, &status)) return STATUS_IO_TIMEOUT;
  }
  tracePower("system in " + systemStateName(state));
  return STATUS_SUCCESS;
}

// Waking a working system does nothing and succeeds. Otherwise the list of started nodes is built
// afresh, not taken from the sleep, and is walked parents first.
NTSTATUS PnpManagerState::wakeUp() {
  {
    std::lock_guard lock(mutex);
    if (systemState == PowerSystemWorking) return STATUS_SUCCESS;
    systemState = PowerSystemWorking;
  }
  tracePower("system transition to S0");
  std::vector<Devnode *> order = startedChildrenFirst();
  std::reverse(order.begin(), order.end());
  NTSTATUS result = STATUS_SUCCESS;
  for (Devnode *node : order) {
    NTSTATUS status = STATUS_SUCCESS;
    if (!systemPowerRequest(*node, IRP_MN_SET_POWER, PowerSystemWorking, &status)) {
      // Unlike the sleep, a timeout does not end the round: the remaining nodes still get their
      // S0, and the caller learns of the timeout at the end.
      result = STATUS_IO_TIMEOUT;
    }
  }
  tracePower("system in S0");
  return result;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The public side
// ---------------------------------------------------------------------------
NTSTATUS PnpManager::sleep(SYSTEM_POWER_STATE state) {
  return impl_->run([this, state] { return impl_->sleepTo(state); });
}

NTSTATUS PnpManager::wake() {
  return impl_->run([this] { return impl_->wakeUp(); });
}

SYSTEM_POWER_STATE PnpManager::systemState() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->systemState;
}

// True means that the device gave its wake signal, even when the system was already awake or the
// wake timed out. The mutex taken by systemState() is free again before wake() starts, which needs
// it for wakeUp.
bool PnpManager::remoteWake(Devnode &node) {
  UsbDevice *usb = node.usbDevice();
  if (usb == nullptr || !usb->signalWake()) return false;
  // The wake signal of an armed device wakes a sleeping machine.
  if (systemState() != PowerSystemWorking) wake();
  return true;
}

std::vector<PowerRequestRecord> PnpManager::powerRequests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->powerLog;
}

// Walks from the PDO up through the attached devices, so the first record is the PDO's and the
// last the top of the stack's. A node without a PDO gives an empty list, and the limit of 64 ends
// the walk on a looped chain.
std::vector<Devnode::PowerRecord> Devnode::powerStates() const {
  std::vector<PowerRecord> records;
  PDEVICE_OBJECT device = pdo();
  Pnp &pnp = Machine::current().pnp();
  auto &objects = detail::M().objects;
  while (device != nullptr && records.size() < 64) {
    PowerRecord record;
    record.device = device;
    record.system = pnp.recordedPowerState(device, SystemPowerState).SystemState;
    record.devicePower = pnp.recordedPowerState(device, DevicePowerState).DeviceState;
    records.push_back(record);
    std::lock_guard lock(objects.mutex);
    // The device is looked up under the object lock before AttachedDevice is read, so a device
    // deleted during the walk ends it instead of being dereferenced.
    device = objects.device(device) != nullptr ? device->AttachedDevice : nullptr;
  }
  return records;
}

// The USB device takes precedence over the PDO. Functions of a composite device are made with
// their parent's USB device, so each reports the power state of that whole device.
DEVICE_POWER_STATE Devnode::busPowerState() const {
  if (usb_ != nullptr) return usb_->powerState();
  PDEVICE_OBJECT device = pdo();
  return device != nullptr ? BusDriver::powerState(device) : PowerDeviceUnspecified;
}

}  // namespace emu

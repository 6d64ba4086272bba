// The PDO's internal device control: URB submission, the pipe queues with
// their completion modes, cancel, abort and reset, port status and reset.
#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "bus_core.h"
#include "emu/machine.h"
#include "kernel_hooks.h"

namespace emu::usb {

namespace {

bool isControlTransfer(USHORT function) {
  switch (function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: return true;
    default: return false;
  }
}

// The Length a URB of the function must carry; 0 for the variable-length
// select-configuration request, which is checked as it is walked.
std::optional<std::size_t> expectedLength(USHORT function) {
  switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return 0;
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL: return sizeof(struct _URB_PIPE_REQUEST);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      return sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      return sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
      return sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
      return sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    default: return std::nullopt;
  }
}

// The fields every transfer URB has at the same place.
struct TransferFields {
  ULONG* length;
  PVOID buffer;
  PMDL mdl;
  ULONG flags;
};

TransferFields transferFields(PURB urb) {
  if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
    auto& t = urb->UrbBulkOrInterruptTransfer;
    return {&t.TransferBufferLength, t.TransferBuffer, t.TransferBufferMDL, t.TransferFlags};
  }
  auto& c = urb->UrbControlVendorClassRequest;
  return {&c.TransferBufferLength, c.TransferBuffer, c.TransferBufferMDL, c.TransferFlags};
}

// A transfer must name memory for its data, and an MDL must describe at least
// as many bytes as the transfer asks for.
bool bufferUsable(const TransferFields& t) {
  if (*t.length == 0) return true;
  if (t.mdl != nullptr) return MmGetMdlByteCount(t.mdl) >= *t.length;
  return t.buffer != nullptr;
}

}  // namespace

NTSTATUS BusCore::internalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  Port* port = nullptr;
  {
    std::lock_guard lock(mutex);
    port = portFor(pdo);
  }
  if (port == nullptr) return BusDriver::complete(irp, STATUS_NO_SUCH_DEVICE);
  const std::int64_t submitted = Machine::current().clock().now();

  if (code == IOCTL_INTERNAL_USB_SUBMIT_URB) {
    auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    if (urb == nullptr) {
      std::lock_guard lock(mutex);
      record(*port, code, 0, 0, false, std::nullopt, 0, 0, STATUS_INVALID_PARAMETER,
             USBD_STATUS_INVALID_PARAMETER, irp, submitted);
    }
    if (urb == nullptr) return BusDriver::complete(irp, STATUS_INVALID_PARAMETER);
    return submitUrb(*port, irp, urb);
  }

  if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
    detail::requireIrql("IOCTL_INTERNAL_USB_GET_PORT_STATUS", PASSIVE_LEVEL);
    auto* out = static_cast<PULONG>(stack->Parameters.Others.Argument1);
    NTSTATUS status = STATUS_SUCCESS;
    {
      std::lock_guard lock(mutex);
      if (Fault* fault = matchFault(*port, code, std::nullopt, std::nullopt, false)) {
        status = fault->rule.ntStatus;
      } else if (out == nullptr) {
        status = STATUS_INVALID_PARAMETER;
      } else {
        *out = portStatus(*port);
      }
      record(*port, code, 0, 0, false, std::nullopt, 0, 0, status, USBD_STATUS_SUCCESS, irp,
             submitted);
    }
    return BusDriver::complete(irp, status);
  }

  if (code == IOCTL_INTERNAL_USB_RESET_PORT) {
    detail::requireIrql("IOCTL_INTERNAL_USB_RESET_PORT", PASSIVE_LEVEL);
    NTSTATUS status = STATUS_SUCCESS;
    bool resetting = false;
    {
      std::lock_guard lock(mutex);
      if (Fault* fault = matchFault(*port, code, std::nullopt, std::nullopt, false)) {
        status = fault->rule.ntStatus;
      } else if (!port->connected || port->removed) {
        status = STATUS_DEVICE_NOT_CONNECTED;
      } else {
        // A driver cancels its transfers and lets them complete before it
        // resets the port.
        std::size_t pending = 0;
        for (Pipe* pipe : port->allPipes()) pending += pipe->queue.size();
        if (pending != 0)
          detail::violation(Rule::UsbResetWithPending,
                            "IOCTL_INTERNAL_USB_RESET_PORT with " + std::to_string(pending) +
                                " transfer(s) pending on the device",
                            irp);
        port->resetting = true;
        resetting = true;
      }
    }
    if (resetting) runHook(BusHook::DuringReset, *port, irp);
    std::vector<Completion> done;
    {
      std::lock_guard lock(mutex);
      if (resetting) {
        // The hub resets the port and puts the device back in the
        // configuration it had; transfers in flight do not survive it.
        port->resetting = false;
        port->enabled = port->connected;
        ++port->portResets;
        for (Pipe* pipe : port->allPipes()) {
          endAll(*port, *pipe, STATUS_CANCELLED, USBD_STATUS_CANCELED, done);
          pipe->halted = false;
        }
        port->printer->portReset();
        port->printer->setConfigurationValue(port->configurationValue);
      }
      record(*port, code, 0, 0, false, std::nullopt, 0, 0, status, USBD_STATUS_SUCCESS, irp,
             submitted);
    }
    complete(done);
    return BusDriver::complete(irp, status);
  }

  {
    std::lock_guard lock(mutex);
    record(*port, code, 0, 0, false, std::nullopt, 0, 0, STATUS_NOT_SUPPORTED,
           USBD_STATUS_NOT_SUPPORTED, irp, submitted);
  }
  return BusDriver::complete(irp, STATUS_NOT_SUPPORTED);
}

NTSTATUS BusCore::failUrb(Port& port, PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS usbd) {
  urb->UrbHeader.Status = usbd;
  const USHORT function = urb->UrbHeader.Function;
  // Beyond the header only a URB of the right length may be read or written.
  const std::optional<std::size_t> expected = expectedLength(function);
  const bool transfer =
      (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER || isControlTransfer(function)) &&
      expected && urb->UrbHeader.Length == *expected;
  ULONG requested = 0;
  std::uint8_t endpoint = 0;
  if (transfer) requested = *transferFields(urb).length;
  {
    std::lock_guard lock(mutex);
    if (transfer && function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
      if (Pipe* pipe = port.pipeByHandle(urb->UrbBulkOrInterruptTransfer.PipeHandle))
        endpoint = pipe->endpoint;
    }
    record(port, IOCTL_INTERNAL_USB_SUBMIT_URB, function, endpoint, false,
           transfer ? setupPacketFor(*urb) : std::nullopt, requested, 0, status, usbd, irp,
           Machine::current().clock().now());
  }
  if (transfer) *transferFields(urb).length = 0;
  return BusDriver::complete(irp, status);
}

// The host controller reads the URB and moves the data at DISPATCH_LEVEL:
// neither may live in paged pool. A buffer described by an MDL is the MDL's
// business (locked pages).
void BusCore::checkResident(PIRP irp, PURB urb) {
  const USHORT function = urb->UrbHeader.Function;
  if (detail::inPagedPool(urb))
    detail::violation(Rule::UsbBufferPaged,
                      urbFunctionName(function) + ": the URB is in paged pool", irp);
  const std::optional<std::size_t> expected = expectedLength(function);
  const bool transfer =
      (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER || isControlTransfer(function)) &&
      expected && urb->UrbHeader.Length == *expected;
  if (!transfer) return;
  const TransferFields t = transferFields(urb);
  if (t.mdl == nullptr && *t.length != 0 && detail::inPagedPool(t.buffer))
    detail::violation(Rule::UsbBufferPaged,
                      urbFunctionName(function) + ": the TransferBuffer is in paged pool", irp);
}

USBD_STATUS BusCore::checkBulkTransfer(Port& port, PURB urb, Pipe*& pipe) {
  auto& t = urb->UrbBulkOrInterruptTransfer;
  pipe = port.pipeByHandle(t.PipeHandle);
  if (pipe == nullptr || pipe == &port.defaultPipe) return USBD_STATUS_INVALID_PIPE_HANDLE;
  if (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt)
    return USBD_STATUS_INVALID_PARAMETER;
  // The direction asked for must be the endpoint's: reading an OUT pipe (or
  // writing an IN one) is refused, not guessed at.
  if (((t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) !=
      ((pipe->endpoint & USB_ENDPOINT_DIRECTION_MASK) != 0))
    return USBD_STATUS_INVALID_PARAMETER;
  if (t.TransferBufferLength > pipe->maxTransferSize) return USBD_STATUS_INVALID_PARAMETER;
  if (!bufferUsable(transferFields(urb))) return USBD_STATUS_INVALID_PARAMETER;
  return USBD_STATUS_SUCCESS;
}

NTSTATUS BusCore::submitUrb(Port& port, PIRP irp, PURB urb) {
  const USHORT function = urb->UrbHeader.Function;
  const std::optional<std::size_t> expected = expectedLength(function);
  checkResident(irp, urb);
  if (!expected)
    return failUrb(port, irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION);
  if (*expected != 0 && urb->UrbHeader.Length != *expected)
    return failUrb(port, irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);

  // What the checks below look at, read at once: a driver's submissions
  // and the bus's thread take turns at the lock.
  bool gone = false;
  bool ready = false;
  bool asleep = false;
  Pipe* bulkPipe = nullptr;
  USBD_STATUS bulkProblem = USBD_STATUS_SUCCESS;
  {
    std::lock_guard lock(mutex);
    gone = !port.connected || port.removed;
    ready = port.started;
    asleep = suspendedLocked(port);
    if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
      bulkProblem = checkBulkTransfer(port, urb, bulkPipe);
  }
  // Aborting a pipe always works: a driver cleans up after a surprise
  // removal with it.
  if (function == URB_FUNCTION_ABORT_PIPE) return abortPipe(port, irp, urb);
  if (gone)
    return failUrb(port, irp, urb, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
  // The hub talks to the device only while its PDO is started.
  if (!ready)
    return failUrb(port, irp, urb, STATUS_DEVICE_NOT_READY, USBD_STATUS_DEV_NOT_RESPONDING);
  // A suspended device (any state but D0) takes no transfers: the hub
  // fails them at once.
  if ((function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER || isControlTransfer(function)) &&
      asleep)
    return failUrb(port, irp, urb, STATUS_DEVICE_POWERED_OFF, USBD_STATUS_DEV_NOT_RESPONDING);

  switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: {
      detail::requireIrql("URB_FUNCTION_SELECT_CONFIGURATION", PASSIVE_LEVEL);
      NTSTATUS status = STATUS_SUCCESS;
      USBD_STATUS usbd = USBD_STATUS_SUCCESS;
      std::vector<Completion> done;
      {
        std::lock_guard lock(mutex);
        if (Fault* fault = matchFault(port, IOCTL_INTERNAL_USB_SUBMIT_URB, function,
                                      std::nullopt, false)) {
          status = fault->rule.ntStatus;
          usbd = fault->rule.usbdStatus;
        } else {
          selectConfiguration(port, urb, status, usbd, done);
        }
        urb->UrbHeader.Status = usbd;
        record(port, IOCTL_INTERNAL_USB_SUBMIT_URB, function, 0, false, std::nullopt, 0, 0,
               status, usbd, irp, Machine::current().clock().now());
      }
      complete(done);
      return BusDriver::complete(irp, status);
    }
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
      detail::requireIrql("URB_FUNCTION_RESET_PIPE", PASSIVE_LEVEL);
      return resetPipe(port, irp, urb);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
      if (bulkProblem != USBD_STATUS_SUCCESS)
        return failUrb(port, irp, urb, ntStatusForUsbd(bulkProblem), bulkProblem);
      runHook(BusHook::BeforeQueue, port, irp);
      return queueTransfer(port, *bulkPipe, irp, urb);
    }
    default: {
      // Control transfers on the default pipe.
      TransferFields t = transferFields(urb);
      if (*t.length > 0xFFFF || !bufferUsable(t))
        return failUrb(port, irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      runHook(BusHook::BeforeQueue, port, irp);
      return queueTransfer(port, port.defaultPipe, irp, urb);
    }
  }
}

// The pipe an abort or reset names, or null with the status it fails with: a
// fault set for the request, or a handle that is no bulk or interrupt pipe of
// the configuration.
Pipe* BusCore::pipeRequestTarget(Port& port, PURB urb, NTSTATUS& status, USBD_STATUS& usbd) {
  Pipe* pipe = port.pipeByHandle(urb->UrbPipeRequest.PipeHandle);
  if (Fault* fault = matchFault(port, IOCTL_INTERNAL_USB_SUBMIT_URB, urb->UrbHeader.Function,
                                pipe ? std::optional(pipe->endpoint) : std::nullopt, false)) {
    status = fault->rule.ntStatus;
    usbd = fault->rule.usbdStatus;
    return nullptr;
  }
  if (pipe == nullptr || pipe == &port.defaultPipe) {
    usbd = USBD_STATUS_INVALID_PIPE_HANDLE;
    status = ntStatusForUsbd(usbd);
    return nullptr;
  }
  return pipe;
}

// Every transfer on the pipe is cancelled; the abort completes once the
// last of them has. One whose cancel routine is already running completes
// from there, so the abort may have to wait for it.
NTSTATUS BusCore::abortPipe(Port& port, PIRP irp, PURB urb) {
  const USHORT function = urb->UrbHeader.Function;
  NTSTATUS status = STATUS_SUCCESS;
  USBD_STATUS usbd = USBD_STATUS_SUCCESS;
  std::uint8_t endpoint = 0;
  const std::int64_t submitted = Machine::current().clock().now();
  std::vector<Completion> done;
  {
    std::unique_lock lock(mutex);
    if (Pipe* pipe = pipeRequestTarget(port, urb, status, usbd)) {
      endpoint = pipe->endpoint;
      if (observer) observeSubmitted(port, irp, function, endpoint, submitted);
      endAll(port, *pipe, STATUS_CANCELLED, USBD_STATUS_CANCELED, done);
      if (!pipe->queue.empty() && options.abortWaitsForCancelled) {
        // Only transfers being cancelled are left.
        urb->UrbHeader.Status = USBD_STATUS_PENDING;
        IoMarkIrpPending(irp);
        pipe->aborts.push_back(PendingAbort{irp, urb, submitted, pipe->queue});
        lock.unlock();
        complete(done);
        return STATUS_PENDING;
      }
    }
    urb->UrbHeader.Status = usbd;
    record(port, IOCTL_INTERNAL_USB_SUBMIT_URB, function, endpoint, false, std::nullopt, 0, 0,
           status, usbd, irp, submitted);
  }
  complete(done);
  return BusDriver::complete(irp, status);
}

void BusCore::completeAborts(Port& port, Pipe& pipe, bool all, std::vector<Completion>& done) {
  auto queued = [&pipe](const std::shared_ptr<PendingUrb>& entry) {
    return std::find(pipe.queue.begin(), pipe.queue.end(), entry) != pipe.queue.end();
  };
  for (auto it = pipe.aborts.begin(); it != pipe.aborts.end();) {
    if (!all && std::any_of(it->waitingFor.begin(), it->waitingFor.end(), queued)) {
      ++it;
      continue;
    }
    it->urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    record(port, IOCTL_INTERNAL_USB_SUBMIT_URB, URB_FUNCTION_ABORT_PIPE, pipe.endpoint, false,
           std::nullopt, 0, 0, STATUS_SUCCESS, USBD_STATUS_SUCCESS, it->irp, it->submitted);
    done.push_back(Completion{it->irp, STATUS_SUCCESS, false});
    it = pipe.aborts.erase(it);
  }
}

// The host side of the pipe, and (CLEAR_FEATURE ENDPOINT_HALT) the device's
// endpoint. A driver aborts the pipe and lets its transfers complete first,
// and sends none until the reset is over.
NTSTATUS BusCore::resetPipe(Port& port, PIRP irp, PURB urb) {
  const USHORT function = urb->UrbHeader.Function;
  const USBD_PIPE_HANDLE handle = urb->UrbPipeRequest.PipeHandle;
  NTSTATUS status = STATUS_SUCCESS;
  USBD_STATUS usbd = USBD_STATUS_SUCCESS;
  std::uint8_t endpoint = 0;
  bool resetting = false;
  {
    std::lock_guard lock(mutex);
    if (Pipe* pipe = pipeRequestTarget(port, urb, status, usbd)) {
      endpoint = pipe->endpoint;
      if (!pipe->queue.empty()) {
        char text[32];
        std::snprintf(text, sizeof text, " of endpoint 0x%02x", endpoint);
        detail::violation(Rule::UsbResetWithPending,
                          urbFunctionName(function) + text + " with " +
                              std::to_string(pipe->queue.size()) + " transfer(s) pending on it",
                          irp);
      }
      pipe->resetting = true;
      resetting = true;
    }
  }
  if (resetting) runHook(BusHook::DuringReset, port, irp);
  {
    std::lock_guard lock(mutex);
    if (Pipe* pipe = port.pipeByHandle(handle); resetting && pipe != nullptr) {
      pipe->resetting = false;
      if (function != URB_FUNCTION_SYNC_CLEAR_STALL) pipe->halted = false;
      if (function != URB_FUNCTION_SYNC_RESET_PIPE) port.printer->setHalted(pipe->endpoint, false);
      if (!pipe->queue.empty()) schedulePump(port, *pipe);
    }
    urb->UrbHeader.Status = usbd;
    record(port, IOCTL_INTERNAL_USB_SUBMIT_URB, function, endpoint, false, std::nullopt, 0, 0,
           status, usbd, irp, Machine::current().clock().now());
  }
  return BusDriver::complete(irp, status);
}

NTSTATUS BusCore::queueTransfer(Port& port, Pipe& pipe, PIRP irp, PURB urb) {
  auto entry = std::allocate_shared<PendingUrb>(CachedAllocator<PendingUrb>());
  entry->irp = irp;
  entry->urb = urb;
  entry->submitted = Machine::current().clock().now();
  entry->endpoint = pipe.endpoint;
  entry->setup = setupPacketFor(*urb);
  entry->in = entry->setup ? (entry->setup->requestType & 0x80) != 0
                           : (pipe.endpoint & USB_ENDPOINT_DIRECTION_MASK) != 0;
  entry->requested = *transferFields(urb).length;
  // The bus owns the IRP while it is queued; its cancel routine finds the
  // bus through the driver context.
  irp->Tail.Overlay.DriverContext[0] = this;
  irp->Tail.Overlay.DriverContext[1] = &port;
  urb->UrbHeader.Status = USBD_STATUS_PENDING;

  std::vector<Completion> done;
  std::unique_lock lock(mutex);
  // The device may have gone, or its PDO stopped, since the submission was
  // checked: nothing reaches a device that is no longer there.
  if (!port.connected || port.removed || !port.started) {
    const bool gone = !port.connected || port.removed;
    lock.unlock();
    return gone ? failUrb(port, irp, urb, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE)
                : failUrb(port, irp, urb, STATUS_DEVICE_NOT_READY, USBD_STATUS_DEV_NOT_RESPONDING);
  }
  if (suspendedLocked(port)) {
    lock.unlock();
    return failUrb(port, irp, urb, STATUS_DEVICE_POWERED_OFF, USBD_STATUS_DEV_NOT_RESPONDING);
  }
  if (port.resetting || pipe.resetting) {
    // Nothing goes to a pipe (or a device) while it is being reset; the
    // transfer is refused without reaching the device.
    detail::violation(Rule::UsbResetWithPending,
                      urbFunctionName(urb->UrbHeader.Function) + " sent while " +
                          (port.resetting ? "the port" : "its pipe") + " is being reset",
                      irp);
    lock.unlock();
    return failUrb(port, irp, urb, STATUS_DEVICE_BUSY, USBD_STATUS_ERROR_BUSY);
  }
  entry->serial = nextSerial_++;
  const CompletionMode mode = modeFor(port, pipe);
  pipe.queue.push_back(entry);
  if (observer) observeQueued(port, pipe, *entry);
  changed->set();
  if (mode == CompletionMode::Inline && pipe.queue.size() == 1) {
    // The device answers while the caller is still in IoCallDriver.
    while (step(port, pipe, done)) {
      if (std::find(pipe.queue.begin(), pipe.queue.end(), entry) == pipe.queue.end()) break;
    }
    if (std::find(pipe.queue.begin(), pipe.queue.end(), entry) == pipe.queue.end()) {
      lock.unlock();
      const NTSTATUS status = done.empty() ? STATUS_SUCCESS : done.back().status;
      complete(done);
      return status;
    }
  }
  IoMarkIrpPending(irp);
  if (!entry->cancelArmed && !entry->onWire && !entry->completing) {
    IoSetCancelRoutine(irp, cancelRoutine);
    entry->cancelArmed = true;
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
      entry->cancelArmed = false;
      finish(port, pipe, entry, STATUS_CANCELLED, USBD_STATUS_CANCELED, 0, done);
    }
  }
  if (mode != CompletionMode::Held) schedulePump(port, pipe);
  lock.unlock();
  complete(done);
  return STATUS_PENDING;
}

bool BusCore::suspendedLocked(const Port& port) {
  return port.power > PowerDeviceD0 && port.power < PowerDeviceMaximum;
}

void BusCore::runHook(BusHook point, Port& port, PIRP irp) {
  if (hookCount.load(std::memory_order_acquire) == 0) return;
  std::function<void(UsbDevice&, PIRP)> hook;
  {
    std::lock_guard lock(mutex);
    auto it = hooks.find(point);
    if (it != hooks.end()) hook = it->second;
  }
  if (hook) hook(*port.handle, irp);
}

void BusCore::schedulePump(Port& port, Pipe& pipe) {
  if (shuttingDown_ || !worker) return;
  // One queued pump sees everything queued before it starts.
  if (pipe.pumpPosted) return;
  pipe.pumpPosted = true;
  Port* target = &port;
  USBD_PIPE_HANDLE handle = pipe.handle;
  worker->post([this, target, handle] { pump(target, handle); });
}

void BusCore::armTimer(Port& port, Pipe& pipe, std::int64_t at) {
  if (shuttingDown_ || !worker) return;
  if (pipe.timerPosted && pipe.timerAt <= at) return;
  pipe.timerPosted = true;
  pipe.timerAt = at;
  Port* target = &port;
  USBD_PIPE_HANDLE handle = pipe.handle;
  worker->postAt(at, [this, target, handle, at] {
    {
      std::lock_guard lock(mutex);
      Pipe* pipe = target->pipeByHandle(handle);
      if (pipe && pipe->timerAt == at) pipe->timerPosted = false;
    }
    pump(target, handle);
  });
}

void BusCore::pump(Port* port, USBD_PIPE_HANDLE handle) {
  for (bool started = false;;) {
    std::vector<Completion> done;
    bool progress = false;
    // The memory the printer keeps the next transfers in is made ready
    // before the lock is taken: a submission need not wait for page faults.
    constexpr std::size_t kAhead = 64 * 1024;
    port->printer->prepareToReceive(kAhead);
    {
      std::lock_guard lock(mutex);
      Pipe* pipe = port->pipeByHandle(handle);
      if (pipe == nullptr) return;
      // What is queued from now on asks for a pump of its own.
      if (!started) pipe->pumpPosted = false;
      started = true;
      progress = step(*port, *pipe, done);
    }
    complete(done);
    if (!progress) return;
  }
}

bool BusCore::own(PendingUrb& entry) {
  if (!entry.cancelArmed) return true;
  entry.cancelArmed = false;
  return IoSetCancelRoutine(entry.irp, nullptr) != nullptr;
}

bool BusCore::rearm(Port& port, Pipe& pipe, const std::shared_ptr<PendingUrb>& entry,
                    std::vector<Completion>& done) {
  if (entry->delayed) armTimer(port, pipe, entry->readyAt);
  if (entry->onWire) return false;  // stays uncancellable
  IoSetCancelRoutine(entry->irp, cancelRoutine);
  entry->cancelArmed = true;
  if (entry->irp->Cancel && IoSetCancelRoutine(entry->irp, nullptr) != nullptr) {
    entry->cancelArmed = false;
    finish(port, pipe, entry, STATUS_CANCELLED, USBD_STATUS_CANCELED, 0, done);
    return true;
  }
  return false;
}

void BusCore::examine(Port& port, Pipe& pipe, PendingUrb& entry) {
  entry.examined = true;
  if (pipe.halted) {
    // A halted endpoint refuses every transfer until its pipe is reset.
    entry.plan = PendingUrb::Plan::Fail;
    entry.failUsbd = pipe.haltStatus;
    entry.failStatus = ntStatusForUsbd(pipe.haltStatus);
    return;
  }
  std::int64_t delay = 0;
  if (Fault* fault = matchFault(port, IOCTL_INTERNAL_USB_SUBMIT_URB, entry.urb->UrbHeader.Function,
                                pipe.endpoint, true)) {
    switch (fault->rule.kind) {
      case UsbFault::Kind::Stall: entry.plan = PendingUrb::Plan::Stall; break;
      case UsbFault::Kind::Nak: entry.nakForever = true; break;
      case UsbFault::Kind::Status:
        entry.plan = PendingUrb::Plan::Fail;
        entry.failStatus = fault->rule.ntStatus;
        entry.failUsbd = fault->rule.usbdStatus;
        break;
      case UsbFault::Kind::Delay: delay += fault->rule.delay; break;
    }
  }
  if (entry.plan == PendingUrb::Plan::Perform && !entry.nakForever) {
    const Reply reply = replyFor(port, pipe, entry);
    if (reply.mode == ReplyMode::Stall) entry.plan = PendingUrb::Plan::Stall;
    if (reply.mode == ReplyMode::Silence) entry.nakForever = true;
    delay += reply.delay;
  }
  if (delay > 0) {
    entry.delayed = true;
    entry.readyAt = Machine::current().clock().now() + delay;
  }
}

bool BusCore::step(Port& port, Pipe& pipe, std::vector<Completion>& done) {
  if (pipe.queue.empty()) return false;
  const std::int64_t now = Machine::current().clock().now();
  // Transfers on the wire complete in order, each once its time has come.
  if (const std::shared_ptr<PendingUrb> front = pipe.queue.front(); front->completing) {
    if (now >= front->completeAt) {
      finish(port, pipe, front, front->doneStatus, front->doneUsbd, front->doneBytes, done);
      return true;
    }
    armTimer(port, pipe, front->completeAt);
  }
  // The first transfer not yet on the wire; every one before it is.
  auto next = std::find_if(pipe.queue.begin(), pipe.queue.end(),
                           [](const auto& e) { return !e->onSchedule && !e->completing; });
  if (next == pipe.queue.end()) return false;
  const std::shared_ptr<PendingUrb> entry = *next;
  const CompletionMode mode = modeFor(port, pipe);
  if (entry->onWire && !entry->released) return false;
  if (mode == CompletionMode::Held && !entry->released) return false;
  if (entry->nakForever) return false;
  if (entry->delayed) {
    if (now < entry->readyAt) {
      armTimer(port, pipe, entry->readyAt);
      return false;
    }
    entry->delayed = false;  // the delay is over
  }
  if (entry->cancelling) return false;  // its cancel routine takes it off the queue
  // What was queued before the device was suspended waits for D0.
  if (suspendedLocked(port)) return false;
  if (!own(*entry)) {
    // IoCancelIrp got there first; its cancel routine completes the IRP.
    entry->cancelling = true;
    return false;
  }
  if (!entry->examined) {
    examine(port, pipe, *entry);
    if (entry->nakForever || (entry->delayed && now < entry->readyAt))
      return rearm(port, pipe, entry, done);
  }
  NTSTATUS status = STATUS_SUCCESS;
  USBD_STATUS usbd = USBD_STATUS_SUCCESS;
  ULONG transferred = 0;
  bool performed = false;
  switch (entry->plan) {
    case PendingUrb::Plan::Fail:
      // A transaction error the host controller reports halts a bulk or
      // interrupt endpoint on the host side as a stall does: what is queued
      // behind fails too until the pipe is reset.
      if (pipe.endpoint != 0 && !pipe.halted && haltsEndpoint(entry->failUsbd)) {
        pipe.halted = true;
        pipe.haltStatus = entry->failUsbd;
      }
      status = entry->failStatus;
      usbd = entry->failUsbd;
      break;
    case PendingUrb::Plan::Stall:
      if (pipe.endpoint != 0) {
        pipe.halted = true;
        pipe.haltStatus = USBD_STATUS_STALL_PID;
        port.printer->setHalted(pipe.endpoint, true);
      }
      status = ntStatusForUsbd(USBD_STATUS_STALL_PID);
      usbd = USBD_STATUS_STALL_PID;
      break;
    case PendingUrb::Plan::Perform:
      if (perform(port, pipe, *entry, status, usbd, transferred) == Outcome::Wait) {
        entry->waitingForData = true;
        return rearm(port, pipe, entry, done);
      }
      performed = true;
      break;
  }
  entry->waitingForData = false;
  entry->doneStatus = status;
  entry->doneUsbd = usbd;
  entry->doneBytes = transferred;
  const std::uint32_t packets =
      entry->plan == PendingUrb::Plan::Fail
          ? 0
          : packetsFor(pipe, *entry, performed, status, usbd, transferred);
  if (packets != 0) {
    schedule(port, pipe, entry, packets);
    return true;
  }
  // Nothing went on the wire: it ends now, or (in order) with the transfer
  // before it on the pipe.
  if (next == pipe.queue.begin()) {
    finish(port, pipe, entry, status, usbd, transferred, done);
    return true;
  }
  const std::shared_ptr<PendingUrb>& before = *std::prev(next);
  if (before->completing) {
    entry->completing = true;
    entry->completeAt = before->completeAt;
  } else {
    entry->onSchedule = true;
    entry->packetsLeft = 0;
  }
  return true;
}

void BusCore::finish(Port& port, Pipe& pipe, std::shared_ptr<PendingUrb> entry,
                     NTSTATUS status, USBD_STATUS usbd, ULONG transferred,
                     std::vector<Completion>& done) {
  // One taken off the wire before its last packet: the frames it shared are
  // decided first, and the others' times follow without it.
  const bool onWire = entry->onSchedule && !entry->completing;
  Schedule& frames = scheduleFor(port);
  if (onWire) advanceSchedule(frames, Machine::current().clock().now());
  auto it = std::find(pipe.queue.begin(), pipe.queue.end(), entry);
  if (it != pipe.queue.end()) pipe.queue.erase(it);
  if (onWire) advanceSchedule(frames, Machine::current().clock().now());
  changed->set();
  entry->urb->UrbHeader.Status = usbd;
  *transferFields(entry->urb).length = transferred;
  record(port, IOCTL_INTERNAL_USB_SUBMIT_URB, entry->urb->UrbHeader.Function, entry->endpoint,
         entry->in, entry->setup, entry->requested, transferred, status, usbd, entry->irp,
         entry->submitted);
  done.push_back(Completion{entry->irp, status, false});
}

void BusCore::endAll(Port& port, Pipe& pipe, NTSTATUS status, USBD_STATUS usbd,
                     std::vector<Completion>& done) {
  const auto entries = pipe.queue;
  for (const auto& entry : entries) {
    if (entry->cancelling || !own(*entry)) {
      // Being cancelled: its cancel routine completes it, and takes it off
      // the queue then.
      entry->cancelling = true;
      continue;
    }
    finish(port, pipe, entry, status, usbd,
           entry->completing || entry->onSchedule ? entry->doneBytes : 0, done);
  }
  changed->set();
}

VOID NTAPI BusCore::cancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto* core = static_cast<BusCore*>(irp->Tail.Overlay.DriverContext[0]);
  core->runHook(BusHook::InCancel, *static_cast<Port*>(irp->Tail.Overlay.DriverContext[1]), irp);
  core->cancelled(irp);
}

void BusCore::cancelled(PIRP irp) {
  auto* port = static_cast<Port*>(irp->Tail.Overlay.DriverContext[1]);
  std::vector<Completion> done;
  {
    std::lock_guard lock(mutex);
    bool found = false;
    for (Pipe* pipe : port->allPipes()) {
      for (const auto& queued : pipe->queue) {
        if (queued->irp != irp) continue;
        // finish() takes the entry off the queue; keep it alive meanwhile.
        std::shared_ptr<PendingUrb> entry = queued;
        found = true;
        entry->cancelArmed = false;
        finish(*port, *pipe, entry, STATUS_CANCELLED, USBD_STATUS_CANCELED, 0, done);
        // An abort that waited for it may be over; the rest of the queue
        // may go on.
        completeAborts(*port, *pipe, false, done);
        if (!pipe->queue.empty()) schedulePump(*port, *pipe);
        break;
      }
      if (found) break;
    }
    if (!found) {
      // The bus had already taken it off its queue when it saw the cancel.
      auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
      urb->UrbHeader.Status = USBD_STATUS_CANCELED;
      *transferFields(urb).length = 0;
      record(*port, IOCTL_INTERNAL_USB_SUBMIT_URB, urb->UrbHeader.Function, 0, false,
             setupPacketFor(*urb), 0, 0, STATUS_CANCELLED, USBD_STATUS_CANCELED, irp,
             Machine::current().clock().now());
      done.push_back(Completion{irp, STATUS_CANCELLED, false});
    }
  }
  complete(done);
}

}  // namespace emu::usb

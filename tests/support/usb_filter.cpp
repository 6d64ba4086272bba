/*
 * Intercepts IRPs on their way to the emulated bus. An internal USB request is described, checked
 * against rules_ and recorded in seen_; dispatch() then fails it, keeps it in kept_ or sends it
 * down with completed() as its completion routine. A kept request is settled later, by index,
 * through end() or pass(). mutex_ guards the three lists and is not recursive, so it is released
 * before helpers that lock it, before waits and before calls into other drivers.
 */
#include "usb_filter.h"

#include <algorithm>

namespace vodevuza::test {

namespace {

// Endpoints a printer of the tests may have, the default pipe first.
constexpr std::uint8_t kEndpoints[] = {0x00, 0x01, 0x82, 0x02, 0x81};

// Argument1 is a URB only under IOCTL_INTERNAL_USB_SUBMIT_URB, so callers check the control code
// before they dereference it.
PURB UrbOf(PIRP irp) {
  return static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
}

ULONG ControlCodeOf(PIRP irp) {
  return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
}

}  // namespace

UsbFilter::UsbFilter(emu::UsbDevice &device)
    : usb_(device), keptEvent_(std::make_unique<emu::Event>(SynchronizationEvent, false)) {
  filter_ = script_.add([this](PDEVICE_OBJECT d, PIRP irp) { return dispatch(d, irp); },
                        device.pdo());
  // Like the function driver above it, and as the platform wants of a filter.
  filter_->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
}

UsbFilter::~UsbFilter() = default;

// Works backwards by asking the bus for the handle of each known endpoint. A null or unknown
// handle gives 0, the same value as the default pipe.
std::uint8_t UsbFilter::endpointOf(USBD_PIPE_HANDLE handle) const {
  for (std::uint8_t endpoint : kEndpoints) {
    if (endpoint != 0 && handle != nullptr && usb_.pipeHandle(endpoint) == handle) return endpoint;
  }
  return 0;
}

std::size_t UsbFilter::pendingOn(std::uint8_t endpoint) const {
  std::size_t n = usb_.queued(endpoint);
  std::lock_guard lock(mutex_);
  // Entries stay in kept_ after they are settled, so the done ones have to be left out of the
  // count.
  for (const Kept &k : kept_) {
    if (!k.done && k.endpoint == endpoint) n++;
  }
  return n;
}

UsbFilter::Seen UsbFilter::describe(PIRP irp) const {
  Seen s;
  s.ioControlCode = ControlCodeOf(irp);
  if (s.ioControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB && UrbOf(irp) != nullptr) {
    PURB urb = UrbOf(irp);
    s.function = urb->UrbHeader.Function;
    switch (s.function) {
      case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        s.endpoint = endpointOf(urb->UrbBulkOrInterruptTransfer.PipeHandle);
        s.length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        break;
      case URB_FUNCTION_ABORT_PIPE:
      case URB_FUNCTION_RESET_PIPE:
        s.endpoint = endpointOf(urb->UrbPipeRequest.PipeHandle);
        break;
      default: break;
    }
  }
  return s;
}

void UsbFilter::note(Seen s) {
  // Both counts are taken before the lock below because pendingOn() locks mutex_ itself. Endpoint
  // 0 also stands for "no pipe", hence no pipe count for it.
  s.pendingOnPipe = s.endpoint != 0 ? pendingOn(s.endpoint) : 0;
  for (std::uint8_t endpoint : kEndpoints) s.pendingOnDevice += pendingOn(endpoint);
  std::lock_guard lock(mutex_);
  seen_.push_back(s);
}

void UsbFilter::keep(Match match) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{match, 0, false});
}

std::size_t UsbFilter::keptCount() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

// keptEvent_ resets itself and several signals may merge into one, so the count decides and not
// the number of wake-ups. The timeout applies to each wait separately. After a time-out the count
// is read once more, in case a request was kept at the last moment.
bool UsbFilter::waitKept(std::size_t count, std::int64_t timeout) {
  for (;;) {
    if (keptCount() >= count) return true;
    if (!keptEvent_->wait(timeout)) return keptCount() >= count;
  }
}

NTSTATUS UsbFilter::dispatch(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PDEVICE_OBJECT lower = script_.lower(device);

  if (stack->MajorFunction == IRP_MJ_POWER) {
    // Has to come before the skip, while the current stack location is still the filter's own.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lower, irp);
  }
  if (stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
  }

  Seen s = describe(irp);
  bool keepIt = false;
  std::optional<NTSTATUS> failure;
  emu::Event *reached = nullptr;
  emu::Event *go = nullptr;
  {
    std::lock_guard lock(mutex_);
    for (Rule &rule : rules_) {
      // The first rule that takes the request ends the search, so later rules do not count it. A
      // rule still skipping does count it and lets the next rule try.
      if (rule.used || rule.match.ioControlCode != s.ioControlCode) continue;
      if (rule.match.function && *rule.match.function != s.function) continue;
      if (rule.match.endpoint && *rule.match.endpoint != s.endpoint) continue;
      // With skip = 1 the first match compares 0 < 1 and moves on; the second compares 1 < 1 and
      // is taken.
      if (rule.seen++ < rule.match.skip) continue;
      rule.used = true;
      keepIt = !rule.match.failAtOnce;
      failure = rule.match.failAtOnce;
      reached = rule.match.reached;
      go = rule.match.go;
      break;
    }
  }
  // The lock is already released here, so other requests and the test's own calls can go on while
  // this one blocks. holding() sets both pointers together.
  if (go != nullptr) {
    reached->set();
    go->wait();
  }
  s.kept = keepIt;
  // Recorded before the request is kept or sent down, so the pending counts do not include the
  // request itself.
  note(s);
  if (failure) {
    PURB urb = UrbOf(irp);
    if (s.ioControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB && urb != nullptr) {
      urb->UrbHeader.Status = USBD_STATUS_DEV_NOT_RESPONDING;
      if (s.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
      }
    }
    // note() took its argument by value, so the pending counts in s are still zero and are worked
    // out afresh for this entry.
    Seen done = s;
    done.event = Seen::Event::Completed;
    done.status = *failure;
    note(done);
    irp->IoStatus.Status = *failure;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return *failure;
  }
  if (keepIt) {
    IoMarkIrpPending(irp);
    {
      std::lock_guard lock(mutex_);
      // Only a kept transfer counts as pending on its pipe.
      const std::uint8_t endpoint =
          s.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ? s.endpoint : 0xFF;
      // The value 0xFF is not in kEndpoints, so a kept request that is no transfer adds nothing to
      // any pending count.
      kept_.push_back(Kept{irp, endpoint, false});
    }
    keptEvent_->set();
    return STATUS_PENDING;
  }
  // A copy and not a skip: the filter needs a stack location of its own for the completion
  // routine, and completed() reads the URB from it again.
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, completed, this, TRUE, TRUE, TRUE);
  return IoCallDriver(lower, irp);
}

NTSTATUS NTAPI UsbFilter::completed(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  (void)device;
  auto *filter = static_cast<UsbFilter *>(context);
  Seen s = filter->describe(irp);
  s.event = Seen::Event::Completed;
  s.status = irp->IoStatus.Status;
  filter->note(s);
  // With a completion routine set, the I/O manager leaves it to that routine to carry the pending
  // mark up to the driver above.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

PIRP UsbFilter::take(std::size_t index) {
  std::lock_guard lock(mutex_);
  Kept &k = kept_.at(index);
  if (k.done) return nullptr;
  // The entry is marked, not erased, so the indexes of the other kept requests stay valid. Marking
  // it under the lock lets only one end() or pass() have the IRP.
  k.done = true;
  return k.irp;
}

void UsbFilter::end(std::size_t index, NTSTATUS status, USBD_STATUS usbdStatus, ULONG moved,
                    bool raise) {
  PIRP irp = take(index);
  if (irp == nullptr) return;
  // Described before the URB is changed, so length is still what the sender asked for and not the
  // bytes moved. The IRP must not be touched after IoCompleteRequest.
  Seen s = describe(irp);
  s.event = Seen::Event::Completed;
  s.status = status;
  s.kept = true;
  PURB urb = UrbOf(irp);
  if (ControlCodeOf(irp) == IOCTL_INTERNAL_USB_SUBMIT_URB && urb != nullptr) {
    urb->UrbHeader.Status = usbdStatus;
    if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
      urb->UrbBulkOrInterruptTransfer.TransferBufferLength = moved;
    }
  }
  note(s);
  // The bus completes its requests at DISPATCH_LEVEL.
  KIRQL old = PASSIVE_LEVEL;
  if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  if (raise) KeLowerIrql(old);
}

void UsbFilter::pass(std::size_t index) {
  PIRP irp = take(index);
  if (irp == nullptr) return;
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, completed, this, TRUE, TRUE, TRUE);
  // The result is not needed: dispatch() has already marked the IRP pending and returned
  // STATUS_PENDING for it.
  IoCallDriver(script_.lower(filter_), irp);
}

std::vector<UsbFilter::Seen> UsbFilter::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void UsbFilter::clearSeen() {
  std::lock_guard lock(mutex_);
  seen_.clear();
}

}  // namespace vodevuza::test

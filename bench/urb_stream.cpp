/*
 * Streams bulk OUT data to an emulated printer with hand-built URBs and IRPs. The BareBus
 * constructor starts the device and selects its configuration through blocking requests, then
 * keeps the first bulk OUT pipe it finds. stream() launches a window of slots, and from then on
 * each completion claims another piece from a shared byte count and resubmits its own IRP. When
 * the count runs out or a transfer fails, slots retire, and the last one sets the event stream()
 * waits on. That wait also keeps the shared state alive while completions use it.
 */
#include "urb_stream.h"

#include <atomic>
#include <cstring>
#include <memory>

#include <usbdlib.h>
#include <usbioctl.h>

namespace bench {

namespace {

// One internal request in an IRP of our own, waited for.
NTSTATUS NTAPI signalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  // Stops the I/O manager's completion work here, because submitAndWait still reads the IRP's
  // status and frees it itself.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS submitAndWait(PDEVICE_OBJECT pdo, PURB urb) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  // Asks for the routine on success, error and cancellation alike; an outcome left out would leave
  // the wait below without its signal.
  IoSetCompletionRoutine(irp, signalDone, &done, TRUE, TRUE, TRUE);
  IoCallDriver(pdo, irp);
  // The wait covers both immediate and pending completion, so the final status comes from the IRP
  // and not from IoCallDriver.
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

// The transfers in flight and what is left to send.
struct Stream {
  PDEVICE_OBJECT pdo = nullptr;
  USBD_PIPE_HANDLE pipe = nullptr;
  const std::uint8_t *data = nullptr;  // transferSize * window bytes, one slice per slot
  ULONG transferSize = 0;
  std::atomic<std::uint64_t> left{0};  // bytes not yet handed to a transfer
  // Slots not yet retired; whichever thread brings this to zero sets done.
  std::atomic<unsigned> active{0};
  // Once set, no slot claims another piece, though transfers already in flight run to their end.
  std::atomic<bool> failed{false};
  std::atomic<std::int64_t> lastCompletion{0};
  KEVENT done;
};

// One lane of the window, carrying one transfer at a time. Its address must not change during a
// stream, since the IRP points at its URB and the completion context is the slot itself.
struct Slot {
  Stream *stream = nullptr;
  PIRP irp = nullptr;
  URB urb;
  const std::uint8_t *data = nullptr;
};

NTSTATUS NTAPI slotCompleted(PDEVICE_OBJECT, PIRP irp, PVOID context);

// Takes the next piece of the job; false when nothing is left.
bool sendNext(Slot &slot) {
  Stream &s = *slot.stream;
  std::uint64_t left = s.left.load();
  ULONG length = 0;
  // Claims a piece without a lock. A failed exchange reloads left, so the length is worked out
  // again: 10000 bytes at 4096 are claimed as 4096, 4096 and 1808, whichever slots get them.
  do {
    if (left == 0 || s.failed) return false;
    length = left < s.transferSize ? static_cast<ULONG>(left) : s.transferSize;
  } while (!s.left.compare_exchange_weak(left, left - length));
  std::memset(&slot.urb, 0, sizeof slot.urb);
  UsbBuildInterruptOrBulkTransferRequest(&slot.urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                         s.pipe, const_cast<std::uint8_t *>(slot.data), nullptr,
                                         length, USBD_TRANSFER_DIRECTION_OUT, nullptr);
  // Resets the IRP for another trip, which is why the stack location and completion routine are
  // set up again each time.
  IoReuseIrp(slot.irp, STATUS_SUCCESS);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(slot.irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = &slot.urb;
  IoSetCompletionRoutine(slot.irp, slotCompleted, &slot, TRUE, TRUE, TRUE);
  // The completion routine may run before this call returns and start the slot's next transfer, so
  // the slot is not touched afterwards. Failures are picked up there too.
  IoCallDriver(s.pdo, slot.irp);
  return true;
}

NTSTATUS NTAPI slotCompleted(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto &slot = *static_cast<Slot *>(context);
  Stream &s = *slot.stream;
  if (!NT_SUCCESS(irp->IoStatus.Status)) s.failed = true;
  // Stamped before the slot can retire, so the final time is in place when stream() wakes.
  s.lastCompletion = emu::Machine::current().clock().now();
  // A slot is counted out only if it could not send again. Setting the event is the last use of
  // the stream, because stream() may then return and destroy it.
  if (!sendNext(slot) && --s.active == 0) KeSetEvent(&s.done, IO_NO_INCREMENT, FALSE);
  // The IRP belongs to irps_ and may already be in flight again, so the I/O manager must not go on
  // with it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

BareBus::BareBus(emu::UsbSpeed speed, emu::UsbBusOptions options, bool keepReceived) {
  bus_.emplace(options);
  emu::PrinterDescription description = emu::defaultPrinterDescription(speed);
  description.keepReceived = keepReceived;
  device_ = &bus_->plug(description);
  pdo_ = device_->pdo();
  auto start = emu::Machine::current().pnp().sendPnp(pdo_, IRP_MN_START_DEVICE,
                                                     [](PIO_STACK_LOCATION s) {
                                                       s->Parameters.Others.Argument1 = nullptr;
                                                       s->Parameters.Others.Argument2 = nullptr;
                                                       s->Parameters.Others.Argument3 = nullptr;
                                                       s->Parameters.Others.Argument4 = nullptr;
                                                     });
  // Each early return leaves out_ null, which is how ready() reports the failure.
  if (!NT_SUCCESS(start.status)) return;

  // A configuration's total length is a 16-bit field, so this size holds any configuration in one
  // request.
  std::vector<std::uint8_t> descriptor(0xFFFF);
  URB get;
  std::memset(&get, 0, sizeof get);
  UsbBuildGetDescriptorRequest(&get, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                               USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, descriptor.data(), nullptr,
                               static_cast<ULONG>(descriptor.size()), nullptr);
  if (!NT_SUCCESS(submitAndWait(pdo_, &get))) return;
  USHORT size = 0;
  PURB select = USBD_CreateConfigurationRequest(
      reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor.data()), &size);
  if (select == nullptr) return;
  auto &interface = select->UrbSelectConfiguration.Interface;
  // The limits are input to the select request, so they are written before it is submitted.
  for (ULONG i = 0; i < interface.NumberOfPipes; ++i) {
    (interface.Pipes + i)->MaximumTransferSize = 64 * 1024;
  }
  if (NT_SUCCESS(submitAndWait(pdo_, select))) {
    for (ULONG i = 0; i < interface.NumberOfPipes; ++i) {
      const USBD_PIPE_INFORMATION &pipe = *(interface.Pipes + i);
      // Bit 7 of the endpoint address gives the direction: 0x01 is OUT, 0x81 is IN.
      if (pipe.PipeType == UsbdPipeTypeBulk && (pipe.EndpointAddress & 0x80) == 0) {
        out_ = pipe.PipeHandle;
        break;
      }
    }
  }
  ExFreePool(select);
}

BareBus::~BareBus() {
  for (PIRP irp : irps_) IoFreeIrp(irp);
  bus_.reset();
}

StreamResult BareBus::stream(std::uint64_t total, ULONG transferSize, unsigned window) {
  StreamResult result;
  if (out_ == nullptr || window == 0 || transferSize == 0) return result;
  // The IRPs and the data are kept for the next stream, so that what a
  // stream costs is its transfers'.
  const std::size_t bytes = static_cast<std::size_t>(transferSize) * window;
  // The pattern ignores slice boundaries, so 16 slices of 4096 bytes and 8 of 8192 can share the
  // same buffer.
  if (data_.size() != bytes) {
    data_.assign(bytes, 0);
    fillPattern(data_, 7, 1);
  }
  // The pool only grows; a smaller window uses the first IRPs, and those allocated before a
  // failure stay for the next call.
  while (irps_.size() < window) {
    PIRP irp = IoAllocateIrp(pdo_->StackSize, FALSE);
    if (irp == nullptr) return result;
    irps_.push_back(irp);
  }

  auto stream = std::make_unique<Stream>();
  stream->pdo = pdo_;
  stream->pipe = out_;
  stream->data = data_.data();
  stream->transferSize = transferSize;
  stream->left = total;
  KeInitializeEvent(&stream->done, NotificationEvent, FALSE);
  std::vector<Slot> slots(window);
  for (unsigned i = 0; i < window; ++i) {
    slots[i].stream = stream.get();
    slots[i].irp = irps_[i];
    slots[i].data = data_.data() + static_cast<std::size_t>(i) * transferSize;
  }
  const std::uint64_t before = device_->printer().receivedByteCount();
  const std::int64_t start = emu::Machine::current().clock().now();
  // Set to the full window before the first submit. Counting slots as they start could reach zero
  // early if a transfer completed at once.
  stream->active = window;
  for (Slot &slot : slots) {
    // Slots that find nothing to send retire here: 10000 bytes at 4096 with a window of 16 occupy
    // at most three.
    if (!sendNext(slot) && --stream->active == 0) KeSetEvent(&stream->done, IO_NO_INCREMENT, FALSE);
  }
  KeWaitForSingleObject(&stream->done, Executive, KernelMode, FALSE, nullptr);
  // The printer's counter runs on across streams, hence the difference; success needs its count to
  // match the total as well as no failed transfer.
  result.bytes = device_->printer().receivedByteCount() - before;
  result.busTime = stream->lastCompletion - start;
  result.ok = !stream->failed && result.bytes == total;
  return result;
}

}  // namespace bench

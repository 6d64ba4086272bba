/*
 * Sends URBs and a port reset to a USB PDO and waits for each to finish. The bulk and descriptor
 * routines pass a build step to sendFromPools, which allocates, zeroes, sends and frees;
 * UsbPipeRequest does the same for a URB without a buffer, and UsbRecover strings such requests
 * together. Everything ends in sendInternal, which returns only when the request is over, and that
 * is what lets callers free the URB and buffer straight afterwards. No state is kept between
 * calls.
 */
#include "faulty_usb.h"

#include <usbdlib.h>
#include <usbioctl.h>

namespace emu::testing {

namespace {

// Allocations and frees in this file must use the same tag, since ExFreePoolWithTag checks it.
constexpr ULONG kTag = 0x62737546;  // "Fusb"

// An internal control request to the PDO, built by the I/O manager and
// waited for.
NTSTATUS sendInternal(PDEVICE_OBJECT pdo, ULONG code, PVOID argument) {
  // The event and status block are on this stack and are written at completion, so the routine
  // must not return while the request is pending.
  KEVENT event;
  IO_STATUS_BLOCK iosb;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  // TRUE makes this an internal device control. The I/O manager owns the IRP and frees it at
  // completion, so there is no IoFreeIrp here.
  PIRP irp = IoBuildDeviceIoControlRequest(code, pdo, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The bus driver takes its argument from its own stack location, which is the next one from
  // here: the URB for a submit, null for a port reset.
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument;
  NTSTATUS status = IoCallDriver(pdo, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    // STATUS_PENDING is not a result; the final status is in iosb once the event is set.
    status = iosb.Status;
  }
  return status;
}

// A URB of `urbSize` bytes from `urbPool` over a buffer of `bufferLength`
// bytes from `bufferPool`, both zeroed, filled in by `build` and sent.
template <typename Build>
NTSTATUS sendFromPools(PDEVICE_OBJECT pdo, POOL_TYPE urbPool, ULONG urbSize, POOL_TYPE bufferPool,
                       ULONG bufferLength, Build build) {
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(urbPool, urbSize, kTag));
  // Both allocations are tried before either is checked, so each is freed on its own below if the
  // other one failed.
  PVOID buffer = ExAllocatePoolWithTag(bufferPool, bufferLength, kTag);
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (urb != nullptr && buffer != nullptr) {
    RtlZeroMemory(urb, urbSize);
    RtlZeroMemory(buffer, bufferLength);
    build(urb, buffer);
    status = sendInternal(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
  }
  if (buffer != nullptr) ExFreePoolWithTag(buffer, kTag);
  if (urb != nullptr) ExFreePoolWithTag(urb, kTag);
  return status;
}

}  // namespace

NTSTATUS UsbBulkFromPool(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, POOL_TYPE urbPool,
                         POOL_TYPE bufferPool, ULONG length, ULONG flags) {
  const ULONG size = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
  // A zero-length transfer still gets a 1-byte buffer, so the pool is never asked for 0 bytes,
  // while the URB carries the true length 0.
  return sendFromPools(pdo, urbPool, size, bufferPool, length ? length : 1,
                       [&](PURB urb, PVOID buffer) {
                         UsbBuildInterruptOrBulkTransferRequest(urb, size, pipe, buffer, nullptr,
                                                                length, flags, nullptr);
                       });
}

NTSTATUS UsbDescriptorFromPool(PDEVICE_OBJECT pdo, POOL_TYPE urbPool, POOL_TYPE bufferPool) {
  const ULONG size = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
  return sendFromPools(pdo, urbPool, size, bufferPool, sizeof(USB_DEVICE_DESCRIPTOR),
                       [&](PURB urb, PVOID buffer) {
                         UsbBuildGetDescriptorRequest(urb, size, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                                      buffer, nullptr,
                                                      sizeof(USB_DEVICE_DESCRIPTOR), nullptr);
                       });
}

NTSTATUS UsbPipeRequest(PDEVICE_OBJECT pdo, USHORT function, USBD_PIPE_HANDLE pipe) {
  const ULONG size = sizeof(struct _URB_PIPE_REQUEST);
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kTag));
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(urb, size);
  // No build macro is used here, so the header is filled by hand; the length is that of the pipe
  // request structure, not of the whole URB union.
  urb->UrbHeader.Length = static_cast<USHORT>(size);
  urb->UrbHeader.Function = function;
  urb->UrbPipeRequest.PipeHandle = pipe;
  const NTSTATUS status = sendInternal(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
  ExFreePoolWithTag(urb, kTag);
  return status;
}

// Stops at the first failure. For pipes A and B, AbortThenResetPipe sends abort A, abort B, reset
// A, reset B. With an empty list the pipe forms send nothing and return STATUS_SUCCESS, but the
// port forms still reset the port.
NTSTATUS UsbRecover(PDEVICE_OBJECT pdo, const std::vector<USBD_PIPE_HANDLE>& pipes,
                    UsbRecovery how) {
  NTSTATUS status = STATUS_SUCCESS;
  const bool abortFirst =
      how == UsbRecovery::AbortThenResetPipe || how == UsbRecovery::AbortThenResetPort;
  if (abortFirst) {
    for (USBD_PIPE_HANDLE pipe : pipes) {
      status = UsbPipeRequest(pdo, URB_FUNCTION_ABORT_PIPE, pipe);
      if (!NT_SUCCESS(status)) return status;
    }
  }
  if (how == UsbRecovery::AbortThenResetPort || how == UsbRecovery::ResetPortOnly)
    return sendInternal(pdo, IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
  for (USBD_PIPE_HANDLE pipe : pipes) {
    status = UsbPipeRequest(pdo, URB_FUNCTION_RESET_PIPE, pipe);
    if (!NT_SUCCESS(status)) return status;
  }
  return status;
}

}  // namespace emu::testing

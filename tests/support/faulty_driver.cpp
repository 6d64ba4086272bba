// The deliberately faulty test driver (see faulty_driver.h). Written as a
// small WDM driver would be, with the faults in plain sight.
#include "faulty_driver.h"

namespace emu::testing {

namespace {

// Per-device state. IoCreateDevice hands the extension over zeroed, so both power flags start
// FALSE. FaultyControl sets them, FaultyPower reads them, and nothing clears them, so a chosen
// power fault lasts as long as the device.
struct FaultyExtension {
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT lower;
  UNICODE_STRING link;
  KSPIN_LOCK lockA;
  KSPIN_LOCK lockB;
  // A notification event set in FaultyAddDevice and never reset, so waits on it end at once and
  // only the conditions around the wait matter.
  KEVENT signalled;
  BOOLEAN skipStartNextPower;
  BOOLEAN powerWithIoCallDriver;
};

FaultyExtension *ext(PDEVICE_OBJECT device) {
  return static_cast<FaultyExtension *>(device->DeviceExtension);
}

// Returns its own argument rather than reading irp->IoStatus back, because the IRP may already be
// freed once IoCompleteRequest returns.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The event lives on this thread's stack and its address goes nowhere else, so nothing can signal
// it and the wait has no end.
VOID NTAPI NeverEndingThread(PVOID context) {
  UNREFERENCED_PARAMETER(context);
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS NTAPI FaultyCreateClose(PDEVICE_OBJECT device, PIRP irp) {
  UNREFERENCED_PARAMETER(device);
  return complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS NTAPI FaultyControl(PDEVICE_OBJECT device, PIRP irp) {
  FaultyExtension *e = ext(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  // Reverses IOCTL_FAULTY: function code 0x801 gives 1, DoubleCompletion. Codes outside the enum,
  // including those below 0x800 that wrap around, reach the default case.
  auto action = (FaultyAction)(IoGetFunctionCodeFromCtlCode(code) - 0x800);
  // The smaller of 4 and the caller's buffer: 2 bytes of room give 2, no room gives 0. The zero
  // case must skip the fill, since SystemBuffer can be null when there is neither input nor
  // output.
  ULONG_PTR answer = outLength < 4 ? outLength : 4;
  if (answer) RtlFillMemory(irp->AssociatedIrp.SystemBuffer, answer, 0x5A);
  KIRQL old;
  switch (action) {
    case FaultyAction::Correct:
      return complete(irp, STATUS_SUCCESS, answer);
    case FaultyAction::DoubleCompletion:
      complete(irp, STATUS_SUCCESS, answer);
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_SUCCESS;
    case FaultyAction::PendingNotMarked:
      complete(irp, STATUS_SUCCESS, answer);
      return STATUS_PENDING;
    // A routine that marks the IRP pending has to return STATUS_PENDING; this case returns the
    // completion status instead.
    case FaultyAction::MarkedPendingReturnsStatus:
      IoMarkIrpPending(irp);
      return complete(irp, STATUS_SUCCESS, answer);
    case FaultyAction::StatusMismatch:
      complete(irp, STATUS_SUCCESS, answer);
      return STATUS_UNSUCCESSFUL;
    case FaultyAction::InformationTooLarge:
      // With a 16-byte output buffer this reports 17.
      return complete(irp, STATUS_SUCCESS, outLength + 1);
    case FaultyAction::WaitAtDispatch:
      // The event is already set, so the thread does not hang here; the breach is the untimed wait
      // at raised IRQL. The level is lowered again before the common completion below.
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      KeWaitForSingleObject(&e->signalled, Executive, KernelMode, FALSE, nullptr);
      KeLowerIrql(old);
      break;
    case FaultyAction::ReleaseNotHeld:
      KeReleaseSpinLock(&e->lockA, PASSIVE_LEVEL);
      break;
    case FaultyAction::RecursiveAcquire: {
      // The second acquire stores DISPATCH_LEVEL in its own variable, so old still holds the
      // caller's level and the last release can restore it.
      KIRQL inner;
      KeAcquireSpinLock(&e->lockA, &old);
      KeAcquireSpinLock(&e->lockA, &inner);
      KeReleaseSpinLock(&e->lockA, inner);
      KeReleaseSpinLock(&e->lockA, old);
      break;
    }
    case FaultyAction::WaitHoldingLock: {
      LARGE_INTEGER timeout;
      // Negative means relative, in units of 100 ns: 10000 of them make 1 ms.
      timeout.QuadPart = -10000;
      KeAcquireSpinLock(&e->lockA, &old);
      KeWaitForSingleObject(&e->signalled, Executive, KernelMode, FALSE, &timeout);
      KeReleaseSpinLock(&e->lockA, old);
      break;
    }
    case FaultyAction::LockOrderCycle:
      // Both orders run one after the other on one thread, so this pass cannot deadlock by itself;
      // it only shows A before B and then B before A. The inner calls use the DPC-level forms
      // because the outer acquire has already raised the IRQL.
      KeAcquireSpinLock(&e->lockA, &old);
      KeAcquireSpinLockAtDpcLevel(&e->lockB);
      KeReleaseSpinLockFromDpcLevel(&e->lockB);
      KeReleaseSpinLock(&e->lockA, old);
      KeAcquireSpinLock(&e->lockB, &old);
      KeAcquireSpinLockAtDpcLevel(&e->lockA);
      KeReleaseSpinLockFromDpcLevel(&e->lockA);
      KeReleaseSpinLock(&e->lockB, old);
      break;
    case FaultyAction::OwnIrpReachesFinal: {
      // The lower device's StackSize is enough, as this driver keeps no stack location for itself
      // in the new IRP. The caller's request is separate and is still completed after the switch.
      PIRP own = IoAllocateIrp(e->lower->StackSize, FALSE);
      if (own == nullptr) return complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
      IoGetNextIrpStackLocation(own)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
      IoCallDriver(e->lower, own);  // no completion routine stops it
      break;
    }
    case FaultyAction::LeakPool:
      ExAllocatePoolWithTag(NonPagedPool, 24, kLeakTag);
      break;
    case FaultyAction::LeakIrp:
      IoAllocateIrp(1, FALSE);
      break;
    case FaultyAction::LeakMdl:
      // The MDL describes the extension but is tied to no IRP, so no IRP completion will free it.
      IoAllocateMdl(e, sizeof *e, FALSE, FALSE, nullptr);
      break;
    case FaultyAction::LeakDevice: {
      PDEVICE_OBJECT extra = nullptr;
      IoCreateDevice(device->DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &extra);
      break;
    }
    case FaultyAction::LeakThread: {
      HANDLE thread = nullptr;
      if (NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                          NeverEndingThread, nullptr))) {
        // Closing the handle gives up only the handle; the thread goes on running.
        ZwClose(thread);
      }
      break;
    }
    case FaultyAction::SkipStartNextPowerIrp:
      // This request itself completes normally; the fault shows at the next power IRP that
      // FaultyPower handles.
      e->skipStartNextPower = TRUE;
      break;
    case FaultyAction::PowerWithIoCallDriver:
      e->powerWithIoCallDriver = TRUE;
      break;
    default:
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  return complete(irp, STATUS_SUCCESS, answer);
}

NTSTATUS NTAPI FaultyPnp(PDEVICE_OBJECT device, PIRP irp) {
  FaultyExtension *e = ext(device);
  // Read before the skip below, after which the current stack location is no longer this driver's.
  UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  IoSkipCurrentIrpStackLocation(irp);
  PDEVICE_OBJECT lower = e->lower;
  if (minor != IRP_MN_REMOVE_DEVICE) return IoCallDriver(lower, irp);
  // The link is still needed to disable the interface, so its buffer is freed only afterwards.
  IoSetDeviceInterfaceState(&e->link, FALSE);
  RtlFreeUnicodeString(&e->link);
  irp->IoStatus.Status = STATUS_SUCCESS;
  // The remove goes down while this device is still attached; then it detaches and deletes itself.
  // The extension goes with the device, so e must not be used past IoDeleteDevice.
  NTSTATUS status = IoCallDriver(lower, irp);
  IoDetachDevice(lower);
  IoDeleteDevice(device);
  return status;
}

NTSTATUS NTAPI FaultyPower(PDEVICE_OBJECT device, PIRP irp) {
  FaultyExtension *e = ext(device);
  // Has to come before the skip, because PoStartNextPowerIrp needs the current stack location to
  // be this driver's.
  if (!e->skipStartNextPower) PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  if (e->powerWithIoCallDriver) return IoCallDriver(e->lower, irp);
  return PoCallDriver(e->lower, irp);
}

// Builds the state the other routines rely on: locks, the signalled event, the interface link and
// the lower device. If registration fails, the device is deleted again before anything is
// attached.
NTSTATUS NTAPI FaultyAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(FaultyExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  FaultyExtension *e = ext(device);
  e->self = device;
  KeInitializeSpinLock(&e->lockA);
  KeInitializeSpinLock(&e->lockB);
  KeInitializeEvent(&e->signalled, NotificationEvent, TRUE);
  status = IoRegisterDeviceInterface(pdo, &GUID_FAULTY_INTERFACE, nullptr, &e->link);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    return status;
  }
  IoSetDeviceInterfaceState(&e->link, TRUE);
  e->lower = IoAttachDeviceToDeviceStack(device, pdo);
  device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
  // Cleared last, once the device can take requests; the I/O manager does not do this for devices
  // created in AddDevice.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NTAPI FaultyDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  UNREFERENCED_PARAMETER(registryPath);
  driver->DriverExtension->AddDevice = FaultyAddDevice;
  driver->MajorFunction[IRP_MJ_CREATE] = FaultyCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = FaultyCreateClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = FaultyControl;
  driver->MajorFunction[IRP_MJ_PNP] = FaultyPnp;
  driver->MajorFunction[IRP_MJ_POWER] = FaultyPower;
  return STATUS_SUCCESS;
}

}  // namespace emu::testing

// Framework core: access to the device state record, pool, request accounting
// with the gate for further work, and the synchronous calls to the USB stack below
// the function device.
#include "cfk.h"

//
// Record access. Both device objects carry one DEVICE_EXTENSION.
//

PCFK_HEADER CfkGetHeader(PDEVICE_OBJECT DeviceObject)
{
    return &((PDEVICE_EXTENSION)DeviceObject->DeviceExtension)->Header;
}

PCFK_CORE CfkGetCore(PDEVICE_OBJECT DeviceObject)
{
    return &((PDEVICE_EXTENSION)DeviceObject->DeviceExtension)->Core;
}

PPRINTER_PART CfkGetPrinterPart(PDEVICE_OBJECT DeviceObject)
{
    return &((PDEVICE_EXTENSION)DeviceObject->DeviceExtension)->Printer;
}

PDEVICE_OBJECT CfkGetLowerDevice(PDEVICE_OBJECT DeviceObject)
{
    return CfkGetCore(DeviceObject)->LowerDevice;
}

//
// Pool. Every block of the driver carries the tag "Wdm ".
//

PVOID CfkAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, CFK_POOL_TAG);
}

VOID CfkFreePool(PVOID Block)
{
    ExFreePool(Block);
}

//
// Request accounting. The count is changed under IoCountLock so that the
// events are signalled in the same step as the change that causes them.
//

NTSTATUS CfkCompleteRequest(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Information = 0;
    return CfkCompleteRequestWithInformation(Irp, Status);
}

NTSTATUS CfkCompleteRequestWithInformation(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

VOID CfkIncrementIoCount(PDEVICE_OBJECT DeviceObject)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    KIRQL oldIrql;

    KeAcquireSpinLock(&core->IoCountLock, &oldIrql);
    InterlockedIncrement(&core->PendingIoCount);
    KeReleaseSpinLock(&core->IoCountLock, oldIrql);
}

LONG CfkDecrementIoCount(PDEVICE_OBJECT DeviceObject)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    KIRQL oldIrql;
    LONG count;

    KeAcquireSpinLock(&core->IoCountLock, &oldIrql);
    count = InterlockedDecrement(&core->PendingIoCount);
    if (count == 1) {
        KeSetEvent(&core->NoPendingIoEvent, 1, FALSE);
    }
    KeReleaseSpinLock(&core->IoCountLock, oldIrql);

    // The last reference is gone: the remove handler may delete the device,
    // and the lock with it, as soon as RemoveEvent is set. So the event is
    // set once the lock is released, and nothing of the record is touched
    // after it.
    if (count == 0) {
        KeSetEvent(&core->RemoveEvent, 1, FALSE);
    }
    return count;
}

// The flags are read without a lock: a request that slips through just before
// a flag changes still holds its reference, and removal waits for it.
BOOLEAN CfkCanAcceptIoRequests(PDEVICE_OBJECT DeviceObject)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);

    if (core->DeviceRemoved) {
        return FALSE;
    }
    if (!core->DeviceStarted) {
        return FALSE;
    }
    if (core->RemovePending) {
        return FALSE;
    }
    if (core->StopPending) {
        return FALSE;
    }
    return TRUE;
}

//
// Calls to the lower USB stack.
//

// Builds an internal device-control request for the lower device with one
// argument, sends it and waits for it. The system frees the request after it
// has filled the status block.
static NTSTATUS CfkSendInternalRequest(PDEVICE_OBJECT DeviceObject, ULONG IoControlCode,
                                       PVOID Argument1)
{
    PDEVICE_OBJECT lowerDevice = CfkGetLowerDevice(DeviceObject);
    IO_STATUS_BLOCK ioStatus;
    KEVENT event;
    PIRP irp;
    NTSTATUS status;

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    ioStatus.Status = STATUS_SUCCESS;
    ioStatus.Information = 0;

    irp = IoBuildDeviceIoControlRequest(IoControlCode, lowerDevice, NULL, 0, NULL, 0,
                                        TRUE, &event, &ioStatus);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Argument1;

    status = IoCallDriver(lowerDevice, irp);
    if (status != STATUS_PENDING) {
        return status;
    }
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    return ioStatus.Status;
}

// Sends a request the driver allocated itself and waits until its completion
// routine has stopped it on the way back; the caller frees it. With a time-out
// the request is cancelled once the time is up, and still waited for: it is
// ours until it is back, so the cancel meets a live request and at most finds
// nothing left to cancel.
NTSTATUS CfkSendOwnRequest(PDEVICE_OBJECT TargetDevice, PIRP Irp, PLARGE_INTEGER Timeout)
{
    KEVENT event;
    NTSTATUS status;

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoSetCompletionRoutine(Irp, CfkIrpCompletionRoutine, &event, TRUE, TRUE, TRUE);

    status = IoCallDriver(TargetDevice, Irp);
    if (status != STATUS_PENDING) {
        return status;
    }
    if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, Timeout) == STATUS_TIMEOUT) {
        IoCancelIrp(Irp);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    }
    return Irp->IoStatus.Status;
}

// The timed call cancels its request after one second, so the request must
// still exist then. A request built for the thread would be freed by the
// system as soon as the lower driver completes it, which may happen just as
// the wait times out (its last step then runs on the way out of the wait).
// This request is the driver's own: allocated here, stopped by the
// completion routine and freed only after the last wait.
static NTSTATUS CfkSendTimedRequest(PDEVICE_OBJECT DeviceObject, ULONG IoControlCode,
                                    PVOID Argument1)
{
    PDEVICE_OBJECT lowerDevice = CfkGetLowerDevice(DeviceObject);
    PIO_STACK_LOCATION next;
    LARGE_INTEGER timeout;
    PIRP irp;
    NTSTATUS status;

    irp = IoAllocateIrp(lowerDevice->StackSize, FALSE);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;

    next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->MinorFunction = 0;
    next->Parameters.DeviceIoControl.OutputBufferLength = 0;
    next->Parameters.DeviceIoControl.InputBufferLength = 0;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.Type3InputBuffer = NULL;
    next->Parameters.Others.Argument1 = Argument1;

    timeout.QuadPart = -10000000; // one second, relative
    status = CfkSendOwnRequest(lowerDevice, irp, &timeout);
    IoFreeIrp(irp);
    return status;
}

NTSTATUS CfkCallUsbd(PDEVICE_OBJECT DeviceObject, PURB Urb)
{
    return CfkSendInternalRequest(DeviceObject, IOCTL_INTERNAL_USB_SUBMIT_URB, Urb);
}

NTSTATUS CfkCallUsbdTimed(PDEVICE_OBJECT DeviceObject, PURB Urb)
{
    return CfkSendTimedRequest(DeviceObject, IOCTL_INTERNAL_USB_SUBMIT_URB, Urb);
}

// The request comes back uncompleted: the caller owns it again.
NTSTATUS CfkForwardAndWait(PDEVICE_OBJECT TargetDevice, PIRP Irp, BOOLEAN CopyStackLocation)
{
    KEVENT event;
    NTSTATUS status;

    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    if (CopyStackLocation) {
        IoCopyCurrentIrpStackLocationToNext(Irp);
    }
    IoSetCompletionRoutine(Irp, CfkSyncCompletionRoutine, &event, TRUE, TRUE, TRUE);

    status = IoCallDriver(TargetDevice, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = Irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS NTAPI CfkSyncCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);

    KeSetEvent((PKEVENT)Context, 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS NTAPI CfkIrpCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);

    KeSetEvent((PKEVENT)Context, 1, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// One pipe request (abort or reset) for a pipe, waited for.
static NTSTATUS CfkSendPipeRequest(PDEVICE_OBJECT DeviceObject, PURB Urb,
                                   USBD_PIPE_HANDLE PipeHandle, USHORT Function)
{
    RtlZeroMemory(Urb, sizeof(struct _URB_PIPE_REQUEST));
    Urb->UrbHeader.Length = (USHORT)sizeof(struct _URB_PIPE_REQUEST);
    Urb->UrbHeader.Function = Function;
    Urb->UrbPipeRequest.PipeHandle = PipeHandle;
    return CfkCallUsbd(DeviceObject, Urb);
}

// A pipe is reset only with nothing pending on it: its transfers are aborted
// first (the abort completes once they have all completed), and the write
// path sends no further transfer until the reset has completed. An abort
// that fails leaves the pipe as it is.
NTSTATUS CfkResetPipe(PDEVICE_OBJECT DeviceObject, PUSBD_PIPE_INFORMATION Pipe)
{
    PURB urb;
    NTSTATUS status;

    urb = (PURB)CfkAllocatePool(NonPagedPool, sizeof(struct _URB_PIPE_REQUEST));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    CfkBeginReset(DeviceObject);
    status = CfkSendPipeRequest(DeviceObject, urb, Pipe->PipeHandle, URB_FUNCTION_ABORT_PIPE);
    if (NT_SUCCESS(status)) {
        status = CfkSendPipeRequest(DeviceObject, urb, Pipe->PipeHandle, URB_FUNCTION_RESET_PIPE);
    }
    CfkEndReset(DeviceObject);

    CfkFreePool(urb);
    return status;
}

// The port status stays 0 unless the hub driver writes it.
NTSTATUS CfkGetPortStatus(PDEVICE_OBJECT DeviceObject, PULONG PortStatus)
{
    *PortStatus = 0;
    return CfkSendInternalRequest(DeviceObject, IOCTL_INTERNAL_USB_GET_PORT_STATUS, PortStatus);
}

// Aborts every pipe a handle holds open, keeping the handles' bookkeeping:
// the pipes are used again after the port reset. The first failure ends it.
static NTSTATUS CfkAbortOpenPipes(PDEVICE_OBJECT DeviceObject)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    PUSBD_INTERFACE_INFORMATION interfaceInfo;
    PUCHAR openFlags;
    NTSTATUS status = STATUS_SUCCESS;
    PURB urb;
    KIRQL oldIrql;
    ULONG i;

    // The pair is replaced together by a later start and the tables it
    // replaces stay until removal, so one look under the lock will do.
    KeAcquireSpinLock(&core->PipeLock, &oldIrql);
    interfaceInfo = core->Interface;
    openFlags = core->PipeOpenFlags;
    KeReleaseSpinLock(&core->PipeLock, oldIrql);
    if (interfaceInfo == NULL || openFlags == NULL) {
        return STATUS_SUCCESS;
    }

    urb = (PURB)CfkAllocatePool(NonPagedPool, sizeof(struct _URB_PIPE_REQUEST));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (i = 0; i < interfaceInfo->NumberOfPipes && NT_SUCCESS(status); i++) {
        if (openFlags[i] != 0) {
            status = CfkSendPipeRequest(DeviceObject, urb, interfaceInfo->Pipes[i].PipeHandle,
                                        URB_FUNCTION_ABORT_PIPE);
        }
    }
    CfkFreePool(urb);
    return status;
}

// The port is reset only with nothing pending on the device: the open pipes
// are aborted first, and the write path sends no further transfer until the
// reset has completed.
NTSTATUS CfkResetParentPort(PDEVICE_OBJECT DeviceObject)
{
    NTSTATUS status;

    CfkBeginReset(DeviceObject);
    status = CfkAbortOpenPipes(DeviceObject);
    if (NT_SUCCESS(status)) {
        status = CfkSendInternalRequest(DeviceObject, IOCTL_INTERNAL_USB_RESET_PORT, NULL);
    }
    CfkEndReset(DeviceObject);
    return status;
}

// With a request (the port-reset control code) the request ends with the
// result: completed here on success, left to the device-control dispatch
// routine on failure, so it is completed exactly once either way.
NTSTATUS CfkResetIfPortDisabled(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ULONG portStatus;
    NTSTATUS status;

    if (Irp != NULL) {
        Irp->IoStatus.Status = STATUS_SUCCESS;
        Irp->IoStatus.Information = 0;
    }

    status = CfkGetPortStatus(DeviceObject, &portStatus);
    if (NT_SUCCESS(status) && (portStatus & USBD_PORT_CONNECTED) &&
        !(portStatus & USBD_PORT_ENABLED)) {
        status = CfkResetParentPort(DeviceObject);
    }

    if (Irp != NULL) {
        Irp->IoStatus.Status = status;
        if (NT_SUCCESS(status)) {
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
        }
    }
    return status;
}

//
// Passing requests down. Nothing may touch the request after these return.
//

NTSTATUS CfkCallLower(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN CopyStackLocation)
{
    if (CopyStackLocation) {
        IoCopyCurrentIrpStackLocationToNext(Irp);
    }
    return IoCallDriver(CfkGetLowerDevice(DeviceObject), Irp);
}

NTSTATUS CfkPassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    return CfkCallLower(DeviceObject, Irp, FALSE);
}

NTSTATUS CfkPassPowerDown(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN CopyStackLocation)
{
    if (CopyStackLocation) {
        IoCopyCurrentIrpStackLocationToNext(Irp);
    }
    PoStartNextPowerIrp(Irp);
    return PoCallDriver(CfkGetLowerDevice(DeviceObject), Irp);
}

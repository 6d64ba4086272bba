// Read path of the printer family: data the printer sends back on its bulk IN
// pipe, one packet at a time straight into the caller's buffer, with a
// watchdog thread per pending read that cancels it after "ReadTimeout".
//
// Lifetimes. A read in flight holds a request reference from the moment it is
// counted until its completion routine has let go of the record, so removal
// cannot delete the device under it. Its context is shared with its watchdog
// (References) and freed by the last of the two. The watchdog cancels only
// through that context, under ReadLock, while the read is still counted; a
// read that ends while a canceller is inside IoCancelIrp leaves completing
// the request to that canceller, so no completed request is ever cancelled.
// Every watchdog thread's object is referenced: the next read lets go of the
// threads that have ended, removal waits for all of them, so no watchdog runs
// driver code once the device is gone.
#include "cfk.h"

#define VRL_MAX_READ_LENGTH 65536
#define VRL_MAX_KEY_CHARACTERS 255

static const CHAR VRLMonitorKey[] =
    "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Control\\Print\\Monitors\\DA RED Avid";
static const CHAR VRLReadTimeoutName[] = "ReadTimeout";

// Widens a NUL-terminated ASCII text that fits, with its NUL.
static VOID VRLWiden(const CHAR *Text, PWCHAR Wide)
{
    ULONG i = 0;

    do {
        Wide[i] = (WCHAR)(UCHAR)Text[i];
    } while (Text[i++] != 0);
}

// Drops one reference of a read context; the last frees it.
static VOID VRLDropRead(PPRINTER_PART Printer, PVRL_READ_CONTEXT Read)
{
    KIRQL oldIrql;
    BOOLEAN last;

    KeAcquireSpinLock(&Printer->ReadLock, &oldIrql);
    last = --Read->References == 0;
    KeReleaseSpinLock(&Printer->ReadLock, oldIrql);
    if (last) {
        CfkFreePool(Read);
    }
}

// Frees what a read holds besides its context.
static VOID VRLFreeTransfer(PVRL_READ_CONTEXT Read)
{
    if (Read->Urb != NULL) {
        CfkFreePool(Read->Urb);
        Read->Urb = NULL;
    }
    if (Read->Mdl != NULL) {
        IoFreeMdl(Read->Mdl);
        Read->Mdl = NULL;
    }
}

// The next stack location asks the USB stack for the context's packet.
static VOID VRLSetNextPacket(PIRP Irp, PVRL_READ_CONTEXT Read)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);

    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->MinorFunction = 0;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Read->Urb;
    IoSetCompletionRoutine(Irp, VRLReadCompletion, Read, TRUE, TRUE, TRUE);
}

// Cancels a read that is still counted. The caller holds a reference on the
// context. PASSIVE_LEVEL or DISPATCH_LEVEL, no lock held.
static VOID VRLCancelRead(PPRINTER_PART Printer, PVRL_READ_CONTEXT Read)
{
    KIRQL oldIrql;
    PIRP irp;
    BOOLEAN complete;

    KeAcquireSpinLock(&Printer->ReadLock, &oldIrql);
    if (Read->Finished) {
        KeReleaseSpinLock(&Printer->ReadLock, oldIrql);
        return;
    }
    Read->Cancellers++;
    irp = Read->Irp;
    KeReleaseSpinLock(&Printer->ReadLock, oldIrql);

    IoCancelIrp(irp);

    KeAcquireSpinLock(&Printer->ReadLock, &oldIrql);
    Read->Cancellers--;
    complete = Read->Cancellers == 0 && Read->CompleteLater;
    if (complete) {
        Read->CompleteLater = FALSE;
    }
    KeReleaseSpinLock(&Printer->ReadLock, oldIrql);

    // The read ended while we were inside IoCancelIrp; its completion
    // routine has set the request's status and left the rest to us.
    if (complete) {
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

// Lets go of the watchdog threads that have ended. PASSIVE_LEVEL.
static VOID VRLReleaseEndedWatchdogs(PPRINTER_PART Printer)
{
    PVRL_WATCHDOG_THREAD list;
    PVRL_WATCHDOG_THREAD kept = NULL;
    PVRL_WATCHDOG_THREAD keptTail = NULL;
    LARGE_INTEGER now;
    KIRQL oldIrql;

    KeAcquireSpinLock(&Printer->ReadLock, &oldIrql);
    list = Printer->WatchdogThreads;
    Printer->WatchdogThreads = NULL;
    KeReleaseSpinLock(&Printer->ReadLock, oldIrql);

    now.QuadPart = 0;
    while (list != NULL) {
        PVRL_WATCHDOG_THREAD entry = list;

        list = entry->Next;
        if (KeWaitForSingleObject(entry->Thread, Executive, KernelMode, FALSE, &now) ==
            STATUS_SUCCESS) {
            ObDereferenceObject(entry->Thread);
            CfkFreePool(entry);
            continue;
        }
        entry->Next = kept;
        kept = entry;
        if (keptTail == NULL) {
            keptTail = entry;
        }
    }

    if (kept != NULL) {
        KeAcquireSpinLock(&Printer->ReadLock, &oldIrql);
        keptTail->Next = Printer->WatchdogThreads;
        Printer->WatchdogThreads = kept;
        KeReleaseSpinLock(&Printer->ReadLock, oldIrql);
    }
}

// Starts the watchdog of a pending read and hands it the caller's reference
// on the read's context. Without pool or a thread the read goes on without a
// time-out.
static VOID VRLStartWatchdog(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVRL_READ_CONTEXT Read)
{
    PPRINTER_PART printer = CfkGetPrinterPart(DeviceObject);
    PVRL_WATCHDOG_CONTEXT watchdog;
    PVRL_WATCHDOG_THREAD entry;
    HANDLE handle;
    PVOID thread = NULL;
    KIRQL oldIrql;
    NTSTATUS status;

    watchdog = (PVRL_WATCHDOG_CONTEXT)CfkAllocatePool(NonPagedPool, sizeof(VRL_WATCHDOG_CONTEXT));
    entry = (PVRL_WATCHDOG_THREAD)CfkAllocatePool(NonPagedPool, sizeof(VRL_WATCHDOG_THREAD));
    if (watchdog == NULL || entry == NULL) {
        if (watchdog != NULL) {
            CfkFreePool(watchdog);
        }
        if (entry != NULL) {
            CfkFreePool(entry);
        }
        VRLDropRead(printer, Read);
        return;
    }
    watchdog->DeviceObject = DeviceObject;
    watchdog->Irp = Irp;
    watchdog->Read = Read;

    status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, VRLReadWatchdog,
                                  watchdog);
    if (!NT_SUCCESS(status)) {
        CfkFreePool(watchdog);
        CfkFreePool(entry);
        VRLDropRead(printer, Read);
        return;
    }

    // From here the thread owns the context. A handle the kernel has just
    // returned to us names a thread, so this does not fail; if it ever did,
    // the thread could not be waited for, and the entry would be useless.
    status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread,
                                       NULL);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) {
        CfkFreePool(entry);
        return;
    }

    entry->Thread = thread;
    KeAcquireSpinLock(&printer->ReadLock, &oldIrql);
    entry->Next = printer->WatchdogThreads;
    printer->WatchdogThreads = entry;
    KeReleaseSpinLock(&printer->ReadLock, oldIrql);
}

NTSTATUS VRLRead(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PPRINTER_PART printer = CfkGetPrinterPart(DeviceObject);
    PVRL_READ_CONTEXT read;
    BOOLEAN busy;
    KIRQL oldIrql;
    NTSTATUS status;

    // A handle of an earlier start is told so, that its owner reopens.
    if (CfkPipeIsStale(DeviceObject, Irp)) {
        return CfkCompleteRequest(Irp, STATUS_INVALID_HANDLE);
    }

    VRLReleaseEndedWatchdogs(printer);

    // Reads are served one after another.
    KeAcquireSpinLock(&printer->ReadLock, &oldIrql);
    busy = printer->PendingReads != 0;
    KeReleaseSpinLock(&printer->ReadLock, oldIrql);
    if (busy) {
        KeWaitForSingleObject(&printer->ReadIdleEvent, Executive, KernelMode, FALSE, NULL);
    }

    // A printer without a back channel answers nothing.
    if (printer->VendorFlags == 0) {
        return CfkCompleteRequest(Irp, STATUS_SUCCESS);
    }

    status = VRLStartRead(DeviceObject, Irp, &read);
    if (status == STATUS_PENDING) {
        VRLStartWatchdog(DeviceObject, Irp, read);
    }
    return status;
}

NTSTATUS VRLStartRead(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVRL_READ_CONTEXT *Read)
{
    PPRINTER_PART printer = CfkGetPrinterPart(DeviceObject);
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    USHORT urbSize = (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    PUSBD_PIPE_INFORMATION pipe;
    PVRL_READ_CONTEXT read;
    PUCHAR base;
    ULONG length;
    ULONG first;
    BOOLEAN ending;
    KIRQL oldIrql;
    NTSTATUS status;

    *Read = NULL;
    if (fileObject == NULL || fileObject->FsContext == NULL) {
        return CfkCompleteRequest(Irp, STATUS_INVALID_HANDLE);
    }
    pipe = (PUSBD_PIPE_INFORMATION)fileObject->FsContext;
    // A pipe without a packet size would ask for empty packets for ever.
    if (pipe->PipeType != UsbdPipeTypeBulk || pipe->MaximumPacketSize == 0) {
        return CfkCompleteRequest(Irp, STATUS_INVALID_HANDLE);
    }

    read = (PVRL_READ_CONTEXT)CfkAllocatePool(NonPagedPool, sizeof(VRL_READ_CONTEXT));
    if (read == NULL) {
        return CfkCompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    RtlZeroMemory(read, sizeof(VRL_READ_CONTEXT));

    length = Irp->MdlAddress != NULL ? MmGetMdlByteCount(Irp->MdlAddress) : 0;
    if (length > VRL_MAX_READ_LENGTH) {
        CfkFreePool(read);
        return CfkCompleteRequest(Irp, STATUS_INVALID_PARAMETER);
    }
    if (length == 0) {
        CfkFreePool(read);
        return CfkCompleteRequest(Irp, STATUS_SUCCESS);
    }

    first = pipe->MaximumPacketSize < length ? pipe->MaximumPacketSize : length;
    base = (PUCHAR)MmGetMdlVirtualAddress(Irp->MdlAddress);

    // Sized for the whole buffer, so a slice at any place fits.
    read->Mdl = IoAllocateMdl(base, length, FALSE, FALSE, NULL);
    if (read->Mdl == NULL) {
        CfkFreePool(read);
        return CfkCompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    IoBuildPartialMdl(Irp->MdlAddress, read->Mdl, base, first);

    read->Urb = (PURB)CfkAllocatePool(NonPagedPool, urbSize);
    if (read->Urb == NULL) {
        VRLFreeTransfer(read);
        CfkFreePool(read);
        return CfkCompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    RtlZeroMemory(read->Urb, urbSize);
    UsbBuildInterruptOrBulkTransferRequest(read->Urb, urbSize, pipe->PipeHandle, NULL, read->Mdl,
                                           first,
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                           NULL);

    read->Remaining = length - first;
    read->Transferred = 0;
    read->PacketSize = pipe->MaximumPacketSize;
    read->NextVa = base + first;
    read->DeviceObject = DeviceObject;
    read->Irp = Irp;
    read->Asked = first;
    // The read's own reference and the caller's.
    read->References = 2;

    VRLSetNextPacket(Irp, read);

    // Counted, unless the device is going away: then no read starts.
    KeAcquireSpinLock(&printer->ReadLock, &oldIrql);
    ending = printer->ReadsEnding;
    if (!ending) {
        if (printer->PendingReads == 0) {
            KeClearEvent(&printer->ReadIdleEvent);
        }
        printer->PendingReads++;
        read->Next = printer->ReadsInFlight;
        printer->ReadsInFlight = read;
    }
    KeReleaseSpinLock(&printer->ReadLock, oldIrql);
    if (ending) {
        VRLFreeTransfer(read);
        CfkFreePool(read);
        return CfkCompleteRequest(Irp, STATUS_DELETE_PENDING);
    }

    // Dropped by the completion routine once it is done with the record.
    CfkIncrementIoCount(DeviceObject);
    IoMarkIrpPending(Irp);
    // Never into a pipe or port reset: a reset under way is waited for, and
    // one that begins now waits until the transfer is with the bus.
    CfkBeginReadSend(DeviceObject);
    status = IoCallDriver(CfkGetLowerDevice(DeviceObject), Irp);
    CfkEndReadSend(DeviceObject);

    // The completion routine ends the read with the lower driver's status;
    // here only the pipe is put right.
    if (!NT_SUCCESS(status) && status != STATUS_CANCELLED &&
        status != STATUS_DEVICE_NOT_CONNECTED && !CfkGetCore(DeviceObject)->DeviceRemoved) {
        if (!NT_SUCCESS(CfkResetPipe(DeviceObject, pipe))) {
            CfkResetIfPortDisabled(DeviceObject, NULL);
        }
    }

    *Read = read;
    return STATUS_PENDING;
}

NTSTATUS NTAPI VRLReadCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PVRL_READ_CONTEXT read = (PVRL_READ_CONTEXT)Context;
    PDEVICE_OBJECT fdo = read->DeviceObject;
    PPRINTER_PART printer = CfkGetPrinterPart(fdo);
    NTSTATUS status = Irp->IoStatus.Status;
    PVRL_READ_CONTEXT *link;
    BOOLEAN going;
    BOOLEAN later;
    KIRQL oldIrql;

    UNREFERENCED_PARAMETER(DeviceObject);

    if (NT_SUCCESS(status)) {
        ULONG bytes = read->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;

        // Never more than was asked for, whatever the stack below says.
        if (bytes > read->Asked) {
            bytes = read->Asked;
        }
        read->Transferred += bytes;

        if (read->Remaining != 0 && bytes == read->PacketSize) {
            // No further packet once the read is cancelled or the device is
            // going: the read ends with what has arrived.
            KeAcquireSpinLock(&printer->ReadLock, &oldIrql);
            going = !printer->ReadsEnding && !Irp->Cancel;
            KeReleaseSpinLock(&printer->ReadLock, oldIrql);
            // Nor while a pipe or port reset is under way: the read ends
            // with what has arrived, as for a cancel.
            if (going && CfkTryBeginReadSend(fdo)) {
                ULONG next = read->Remaining < read->PacketSize ? read->Remaining
                                                                : read->PacketSize;

                MmPrepareMdlForReuse(read->Mdl);
                IoBuildPartialMdl(Irp->MdlAddress, read->Mdl, read->NextVa, next);
                read->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = next;
                read->Asked = next;
                read->NextVa += next;
                read->Remaining -= next;
                VRLSetNextPacket(Irp, read);
                // The read's own reference may go with the packet's
                // completion; this one keeps the device until the send is
                // counted out.
                CfkIncrementIoCount(fdo);
                IoCallDriver(CfkGetLowerDevice(fdo), Irp);
                CfkEndReadSend(fdo);
                CfkDecrementIoCount(fdo);
                return STATUS_MORE_PROCESSING_REQUIRED;
            }
        }
        Irp->IoStatus.Information = read->Transferred;
    } else if (status == STATUS_CANCELLED) {
        // A cancelled read keeps what arrived before the cancel.
        Irp->IoStatus.Information = read->Transferred;
        if (read->Transferred > 0) {
            status = STATUS_SUCCESS;
            Irp->IoStatus.Status = status;
        }
    }

    KeAcquireSpinLock(&printer->ReadLock, &oldIrql);
    for (link = &printer->ReadsInFlight; *link != NULL; link = &(*link)->Next) {
        if (*link == read) {
            *link = read->Next;
            break;
        }
    }
    read->Finished = TRUE;
    later = read->Cancellers > 0;
    read->CompleteLater = later;
    if (--printer->PendingReads == 0) {
        KeSetEvent(&printer->ReadIdleEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&printer->ReadLock, oldIrql);

    VRLFreeTransfer(read);
    VRLDropRead(printer, read);
    // The last touch of the record.
    CfkDecrementIoCount(fdo);

    if (later) {
        // A canceller is inside IoCancelIrp on this request: it completes it.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return status;
}

VOID NTAPI VRLReadWatchdog(PVOID Context)
{
    PVRL_WATCHDOG_CONTEXT watchdog = (PVRL_WATCHDOG_CONTEXT)Context;
    PPRINTER_PART printer = CfkGetPrinterPart(watchdog->DeviceObject);
    WCHAR keyPath[sizeof(VRLMonitorKey)];
    WCHAR valueName[sizeof(VRLReadTimeoutName)];
    ULONG timeout = 0;
    LARGE_INTEGER due;
    NTSTATUS status;

    VRLWiden(VRLMonitorKey, keyPath);
    VRLWiden(VRLReadTimeoutName, valueName);
    VRLQueryRegistryDword(keyPath, valueName, &timeout);
    if (timeout != 0) {
        due.QuadPart = -(LONGLONG)((ULONGLONG)timeout * 10000);
        status = KeWaitForSingleObject(&printer->ReadIdleEvent, Executive, KernelMode, FALSE, &due);
        if (status == STATUS_TIMEOUT) {
            VRLCancelRead(printer, watchdog->Read);
            KeWaitForSingleObject(&printer->ReadIdleEvent, Executive, KernelMode, FALSE, NULL);
        }
    }

    VRLDropRead(printer, watchdog->Read);
    CfkFreePool(watchdog);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Stores only a REG_DWORD of exactly four bytes; anything else fails the
// query and leaves the variable alone.
static NTSTATUS NTAPI VRLStoreDword(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                    ULONG ValueLength, PVOID Context, PVOID EntryContext)
{
    UNREFERENCED_PARAMETER(ValueName);
    UNREFERENCED_PARAMETER(Context);

    if (ValueType != REG_DWORD || ValueLength != sizeof(ULONG) || ValueData == NULL) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    RtlCopyMemory(EntryContext, ValueData, sizeof(ULONG));
    return STATUS_SUCCESS;
}

BOOLEAN VRLQueryRegistryDword(PCWSTR KeyPath, PCWSTR ValueName, PULONG Value)
{
    RTL_QUERY_REGISTRY_TABLE table[2];
    ULONG value = *Value;
    ULONG characters = 0;
    NTSTATUS status;

    if (KeyPath == NULL || ValueName == NULL) {
        return FALSE;
    }
    while (KeyPath[characters] != 0) {
        if (++characters > VRL_MAX_KEY_CHARACTERS) {
            return FALSE;
        }
    }

    RtlZeroMemory(table, sizeof(table));
    table[0].QueryRoutine = VRLStoreDword;
    table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND;
    table[0].Name = (PWSTR)ValueName;
    table[0].EntryContext = &value;

    status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, KeyPath, table,
                                    NULL, NULL);
    if (!NT_SUCCESS(status)) {
        return FALSE;
    }
    *Value = value;
    return TRUE;
}

VOID VRLStopReads(PDEVICE_OBJECT DeviceObject)
{
    PPRINTER_PART printer = CfkGetPrinterPart(DeviceObject);
    KIRQL oldIrql;

    KeAcquireSpinLock(&printer->ReadLock, &oldIrql);
    printer->ReadsEnding = TRUE;
    KeReleaseSpinLock(&printer->ReadLock, oldIrql);
}

VOID VRLEndReads(PDEVICE_OBJECT DeviceObject)
{
    PPRINTER_PART printer = CfkGetPrinterPart(DeviceObject);
    PVRL_READ_CONTEXT read;
    BOOLEAN wait;
    KIRQL oldIrql;

    KeAcquireSpinLock(&printer->ReadLock, &oldIrql);
    printer->ReadsEnding = TRUE;
    for (;;) {
        for (read = printer->ReadsInFlight; read != NULL; read = read->Next) {
            if (!read->CancelledByRemoval) {
                break;
            }
        }
        if (read == NULL) {
            break;
        }
        read->CancelledByRemoval = TRUE;
        read->References++;
        KeReleaseSpinLock(&printer->ReadLock, oldIrql);

        VRLCancelRead(printer, read);
        VRLDropRead(printer, read);

        KeAcquireSpinLock(&printer->ReadLock, &oldIrql);
    }
    wait = printer->PendingReads != 0;
    KeReleaseSpinLock(&printer->ReadLock, oldIrql);

    if (wait) {
        KeWaitForSingleObject(&printer->ReadIdleEvent, Executive, KernelMode, FALSE, NULL);
    }
}

VOID VRLWaitForWatchdogs(PDEVICE_OBJECT DeviceObject)
{
    PPRINTER_PART printer = CfkGetPrinterPart(DeviceObject);
    PVRL_WATCHDOG_THREAD list;
    KIRQL oldIrql;

    KeAcquireSpinLock(&printer->ReadLock, &oldIrql);
    list = printer->WatchdogThreads;
    printer->WatchdogThreads = NULL;
    KeReleaseSpinLock(&printer->ReadLock, oldIrql);

    while (list != NULL) {
        PVRL_WATCHDOG_THREAD entry = list;

        list = entry->Next;
        KeWaitForSingleObject(entry->Thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(entry->Thread);
        CfkFreePool(entry);
    }
}

// Open and close of handles, the write path, and the control codes that copy
// the USB descriptors, read the USB status, reset a pipe and keep the user
// values.
#include "cfk.h"

//
// Completing requests, and what a request says about its handle.
//

NTSTATUS CfkControlSuccess(PIRP Irp, ULONG_PTR Information)
{
    Irp->IoStatus.Information = Information;
    return CfkCompleteRequestWithInformation(Irp, STATUS_SUCCESS);
}

NTSTATUS CfkControlFailure(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    return Status;
}

// The pipe a handle is bound to, or NULL.
static PUSBD_PIPE_INFORMATION CfkPipeOfRequest(PIRP Irp)
{
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;

    if (fileObject == NULL) {
        return NULL;
    }
    return (PUSBD_PIPE_INFORMATION)fileObject->FsContext;
}

static ULONG CfkRequestLength(PIRP Irp)
{
    return Irp->MdlAddress != NULL ? MmGetMdlByteCount(Irp->MdlAddress) : 0;
}

static VOID CfkSetSubmitUrb(PIRP Irp, PURB Urb)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);

    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->MinorFunction = 0;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
}

//
// Pipe open tables. A pipe's flag is set while at least one handle is bound
// to it, PipeHandleCounts says how many, and OpenPipeCount is their sum. Every
// change is made under PipeLock, so open, close and the pipe abort never leave
// a flag and the count disagreeing. The counts belong to the flag table that
// PipeCountsTable names; a table installed by a later start begins with none.
//

static VOID CfkSyncPipeCounts(PCFK_CORE Core)
{
    ULONG index;

    if (Core->PipeCountsTable == Core->PipeOpenFlags) {
        return;
    }
    for (index = 0; index < CFK_COUNTED_PIPES; index++) {
        Core->PipeHandleCounts[index] = 0;
    }
    Core->PipeCountsTable = Core->PipeOpenFlags;
    if (Core->PipeOpenFlags == NULL || Core->Interface == NULL) {
        return;
    }
    for (index = 0; index < Core->Interface->NumberOfPipes && index < CFK_COUNTED_PIPES;
         index++) {
        Core->PipeHandleCounts[index] = Core->PipeOpenFlags[index] != 0 ? 1 : 0;
    }
}

// Handles bound to a pipe whose flag is set. Called under PipeLock.
static ULONG CfkPipeHandles(PCFK_CORE Core, ULONG PipeIndex)
{
    CfkSyncPipeCounts(Core);
    if (Core->PipeOpenFlags[PipeIndex] == 0) {
        return 0;
    }
    if (PipeIndex >= CFK_COUNTED_PIPES || Core->PipeHandleCounts[PipeIndex] == 0) {
        return 1;
    }
    return Core->PipeHandleCounts[PipeIndex];
}

static BOOLEAN CfkPipeInTable(PCFK_CORE Core, ULONG PipeIndex)
{
    return Core->PipeOpenFlags != NULL && Core->Interface != NULL &&
           PipeIndex < Core->Interface->NumberOfPipes;
}

// Whether a handle's pipe is entry N of the installed interface copy, N being
// the number its name gives. A start retires the copy it replaces without
// freeing it (handles still point into it), so no later copy can take its
// place in memory: pointing into the installed copy means being bound under
// the current configuration. The handle's pipe is only compared, never read.
// Called under PipeLock.
static BOOLEAN CfkBoundToInstalledTable(PCFK_CORE Core, PFILE_OBJECT FileObject)
{
    ULONG pipe = CfkPipeNumberFromName(&FileObject->FileName);

    return CfkPipeInTable(Core, pipe) && FileObject->FsContext == &Core->Interface->Pipes[pipe];
}

BOOLEAN CfkPipeIsStale(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    BOOLEAN current;
    KIRQL oldIrql;

    if (fileObject == NULL || fileObject->FsContext == NULL) {
        return FALSE;
    }
    KeAcquireSpinLock(&core->PipeLock, &oldIrql);
    current = CfkBoundToInstalledTable(core, fileObject);
    KeReleaseSpinLock(&core->PipeLock, oldIrql);
    return !current;
}

// The pipe abort's half of the bookkeeping: an aborted pipe is used by no
// handle any more, however many were bound to it.
BOOLEAN CfkClearPipeOpen(PDEVICE_OBJECT DeviceObject, ULONG PipeIndex)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    BOOLEAN cleared = FALSE;
    KIRQL oldIrql;

    KeAcquireSpinLock(&core->PipeLock, &oldIrql);
    if (CfkPipeInTable(core, PipeIndex) && core->PipeOpenFlags[PipeIndex] != 0) {
        core->OpenPipeCount -= CfkPipeHandles(core, PipeIndex);
        if (PipeIndex < CFK_COUNTED_PIPES) {
            core->PipeHandleCounts[PipeIndex] = 0;
        }
        core->PipeOpenFlags[PipeIndex] = 0;
        cleared = TRUE;
    }
    KeReleaseSpinLock(&core->PipeLock, oldIrql);
    return cleared;
}

// Binds one more handle to a pipe. Called under PipeLock.
static VOID CfkCountPipeOpen(PCFK_CORE Core, ULONG PipeIndex)
{
    ULONG handles = CfkPipeHandles(Core, PipeIndex);

    Core->PipeOpenFlags[PipeIndex] = 1;
    if (PipeIndex < CFK_COUNTED_PIPES) {
        Core->PipeHandleCounts[PipeIndex] = handles + 1;
    }
    Core->OpenPipeCount++;
}

// Releases one handle of a pipe; a flag already cleared by a pipe abort means
// the handle no longer counts. Called under PipeLock.
static VOID CfkCountPipeClose(PCFK_CORE Core, ULONG PipeIndex)
{
    ULONG handles = CfkPipeHandles(Core, PipeIndex);

    if (handles == 0) {
        return;
    }
    Core->OpenPipeCount--;
    handles--;
    if (PipeIndex < CFK_COUNTED_PIPES) {
        Core->PipeHandleCounts[PipeIndex] = handles;
    }
    if (handles == 0) {
        Core->PipeOpenFlags[PipeIndex] = 0;
    }
}

//
// Open and close.
//

NTSTATUS CfkOpen(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;

    // A handle opened without a pipe name serves the control codes only.
    if (fileObject == NULL || fileObject->FileName.Length == 0) {
        return STATUS_SUCCESS;
    }
    if (core->PipeOpenFlags == NULL || core->Interface == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return CfkOpenPipe(DeviceObject, Irp, CfkPipeNumberFromName(&fileObject->FileName));
}

static BOOLEAN CfkIsDigit(WCHAR Character)
{
    return Character >= 0x0030 && Character <= 0x0039;
}

// The last run of decimal digits after the first character names the pipe.
ULONG CfkPipeNumberFromName(PUNICODE_STRING FileName)
{
    ULONG length;
    ULONG index;
    ULONG number = 0;
    ULONG worth = 1;

    if (FileName == NULL || FileName->Buffer == NULL) {
        return 0;
    }
    length = FileName->Length / sizeof(WCHAR);
    if (length == 0) {
        return 0;
    }
    index = length - 1;
    while (!CfkIsDigit(FileName->Buffer[index]) && index != 0) {
        index--;
    }
    while (index != 0 && CfkIsDigit(FileName->Buffer[index])) {
        number += (ULONG)(FileName->Buffer[index] - 0x0030) * worth;
        worth *= 10;
        index--;
    }
    return number;
}

NTSTATUS CfkOpenPipe(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG PipeNumber)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    KIRQL oldIrql;

    // The interface copy and the flag table are replaced together under
    // PipeLock, so both are taken from one look under it.
    fileObject->FsContext = NULL;
    KeAcquireSpinLock(&core->PipeLock, &oldIrql);
    if (!CfkPipeInTable(core, PipeNumber)) {
        KeReleaseSpinLock(&core->PipeLock, oldIrql);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    fileObject->FsContext = &core->Interface->Pipes[PipeNumber];
    CfkCountPipeOpen(core, PipeNumber);
    KeReleaseSpinLock(&core->PipeLock, oldIrql);

    // A failing power-up does not fail the open.
    CfkSelfSuspendOrActivate(DeviceObject, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS CfkClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    KIRQL oldIrql;

    CfkIncrementIoCount(DeviceObject);
    if (fileObject != NULL && fileObject->FsContext != NULL) {
        // A handle bound under a table that a later start replaced counts in
        // none of the current ones.
        KeAcquireSpinLock(&core->PipeLock, &oldIrql);
        if (CfkBoundToInstalledTable(core, fileObject)) {
            CfkCountPipeClose(core, CfkPipeNumberFromName(&fileObject->FileName));
        }
        KeReleaseSpinLock(&core->PipeLock, oldIrql);
    }
    CfkDecrementIoCount(DeviceObject);

    CfkCompleteRequest(Irp, STATUS_SUCCESS);

    // Lowering the device is asked for after the close is complete and is
    // not waited for.
    CfkSelfSuspendOrActivate(DeviceObject, TRUE);
    return STATUS_SUCCESS;
}

//
// The write queue. One write owns the data path at a time; the others wait,
// oldest first, with a cancel routine, and the queue is guarded by StagedLock.
//

static PIRP CfkQueuedNext(PIRP Irp)
{
    return (PIRP)Irp->Tail.Overlay.DriverContext[0];
}

static VOID CfkSetQueuedNext(PIRP Irp, PIRP Next)
{
    Irp->Tail.Overlay.DriverContext[0] = Next;
}

static VOID CfkQueueAppend(PCFK_CORE Core, PIRP Irp)
{
    CfkSetQueuedNext(Irp, NULL);
    if (Core->WriteQueueTail != NULL) {
        CfkSetQueuedNext(Core->WriteQueueTail, Irp);
    } else {
        Core->WriteQueueHead = Irp;
    }
    Core->WriteQueueTail = Irp;
}

static VOID CfkQueueRemove(PCFK_CORE Core, PIRP Irp)
{
    PIRP previous = NULL;
    PIRP entry = Core->WriteQueueHead;

    while (entry != NULL && entry != Irp) {
        previous = entry;
        entry = CfkQueuedNext(entry);
    }
    if (entry == NULL) {
        return;
    }
    if (previous != NULL) {
        CfkSetQueuedNext(previous, CfkQueuedNext(entry));
    } else {
        Core->WriteQueueHead = CfkQueuedNext(entry);
    }
    if (Core->WriteQueueTail == entry) {
        Core->WriteQueueTail = previous;
    }
}

// The oldest queued write that is still ours. A write whose cancel routine
// is already running is left to that routine, which completes it.
static PIRP CfkQueueTakeOldest(PCFK_CORE Core)
{
    while (Core->WriteQueueHead != NULL) {
        PIRP irp = Core->WriteQueueHead;

        Core->WriteQueueHead = CfkQueuedNext(irp);
        if (Core->WriteQueueHead == NULL) {
            Core->WriteQueueTail = NULL;
        }
        if (IoSetCancelRoutine(irp, NULL) != NULL) {
            return irp;
        }
    }
    return NULL;
}

// A queued write holds a request reference of its own, so the device cannot
// be removed (and its record freed) while a cancel routine or the end of the
// queue still works on it; it is dropped once the write has left the queue.
static VOID NTAPI CfkCancelQueuedWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    KIRQL oldIrql;

    IoReleaseCancelSpinLock(Irp->CancelIrql);

    KeAcquireSpinLock(&core->StagedLock, &oldIrql);
    CfkQueueRemove(core, Irp);
    KeReleaseSpinLock(&core->StagedLock, oldIrql);

    CfkCompleteRequest(Irp, STATUS_CANCELLED);
    CfkDecrementIoCount(DeviceObject);
}

// Ends every queued write with Status; none of them has sent anything.
static VOID CfkEndQueuedWrites(PDEVICE_OBJECT DeviceObject, NTSTATUS Status)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    PIRP list = NULL;
    PIRP last = NULL;
    PIRP irp;
    KIRQL oldIrql;

    // Every write is taken from its cancel routine while the lock is held: a
    // cancel routine completes its write only after it has had the lock, so
    // no write of the queue can go away during this walk. Writes whose cancel
    // routine already runs are left to it; the others are ours alone.
    KeAcquireSpinLock(&core->StagedLock, &oldIrql);
    while ((irp = CfkQueueTakeOldest(core)) != NULL) {
        CfkSetQueuedNext(irp, NULL);
        if (last != NULL) {
            CfkSetQueuedNext(last, irp);
        } else {
            list = irp;
        }
        last = irp;
    }
    KeReleaseSpinLock(&core->StagedLock, oldIrql);

    while (list != NULL) {
        irp = list;
        list = CfkQueuedNext(irp);
        CfkCompleteRequest(irp, Status);
        CfkDecrementIoCount(DeviceObject);
    }
}

static NTSTATUS CfkStartWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Read,
                              PBOOLEAN Finished);

// Starts queued writes while the data path is free; called, and returns,
// with StagedLock held (OldIrql is the caller's). The queue stays put while
// the gate is closed: a query-stop or query-remove that is cancelled later
// must find its writes still there (CfkRestartWrites), and a stop or removal
// ends them itself. Nothing starts while a reset is under way (CfkEndReset
// starts the queue again). Whoever is already starting writes (further up
// this stack, or in another thread) goes on with the next one itself, so
// writes that complete inline never nest one start inside another.
static VOID CfkRunWriteQueue(PDEVICE_OBJECT DeviceObject, PKIRQL OldIrql)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);

    if (core->WriteStarting) {
        return;
    }
    core->WriteStarting = TRUE;
    while (!core->WriteActive && core->ResetsUnderWay == 0 &&
           CfkCanAcceptIoRequests(DeviceObject)) {
        PIRP next = CfkQueueTakeOldest(core);
        BOOLEAN finished;

        if (next == NULL) {
            break;
        }
        core->WriteActive = TRUE;
        core->WritesSending++;
        KeReleaseSpinLock(&core->StagedLock, *OldIrql);

        CfkStartWrite(DeviceObject, next,
                      IoGetCurrentIrpStackLocation(next)->MajorFunction == IRP_MJ_READ,
                      &finished);
        // The write has left the queue; what it sent holds references of its
        // own, and the caller still holds one, so this never drops the last.
        CfkDecrementIoCount(DeviceObject);

        KeAcquireSpinLock(&core->StagedLock, OldIrql);
        if (finished) {
            core->WriteActive = FALSE;
        }
    }
    core->WriteStarting = FALSE;
}

// The write that owned the data path has been completed: hand the path to the
// oldest queued write.
static VOID CfkWriteFinished(PDEVICE_OBJECT DeviceObject)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    KIRQL oldIrql;

    KeAcquireSpinLock(&core->StagedLock, &oldIrql);
    core->WriteActive = FALSE;
    CfkRunWriteQueue(DeviceObject, &oldIrql);
    KeReleaseSpinLock(&core->StagedLock, oldIrql);
}

// The completion routines hand the data path on at DISPATCH_LEVEL, whatever
// IRQL the lower driver completed at: a completion may run inside the sending
// of a write (an answer at once), so the write started here must not wait
// for a reset, which waits for that sending to end.
static VOID CfkWriteFinishedFromCompletion(PDEVICE_OBJECT DeviceObject)
{
    KIRQL oldIrql;

    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    CfkWriteFinished(DeviceObject);
    KeLowerIrql(oldIrql);
}

VOID CfkRestartWrites(PDEVICE_OBJECT DeviceObject)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    KIRQL oldIrql;

    KeAcquireSpinLock(&core->StagedLock, &oldIrql);
    CfkRunWriteQueue(DeviceObject, &oldIrql);
    KeReleaseSpinLock(&core->StagedLock, oldIrql);
}

// A write that took the data path is being sent until it has handed its
// transfers to the bus; a reset waits for that (CfkBeginReset).
static VOID CfkSendingDone(PDEVICE_OBJECT DeviceObject)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    KIRQL oldIrql;

    KeAcquireSpinLock(&core->StagedLock, &oldIrql);
    core->WritesSending--;
    if (core->WritesSending == 0) {
        KeSetEvent(&core->SendIdleEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&core->StagedLock, oldIrql);
}

// Waits until no write is being sent. With BeginReset it first counts a reset
// as under way; otherwise the caller has closed the gate. Either way no write
// starts after the count has been looked at. PASSIVE_LEVEL.
static VOID CfkWaitForSendingIdle(PDEVICE_OBJECT DeviceObject, BOOLEAN BeginReset)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    BOOLEAN wait;
    KIRQL oldIrql;

    KeAcquireSpinLock(&core->StagedLock, &oldIrql);
    if (BeginReset && core->ResetsUnderWay++ == 0) {
        KeClearEvent(&core->ResetIdleEvent);
    }
    wait = core->WritesSending != 0;
    if (wait) {
        KeClearEvent(&core->SendIdleEvent);
    }
    KeReleaseSpinLock(&core->StagedLock, oldIrql);

    if (wait) {
        KeWaitForSingleObject(&core->SendIdleEvent, Executive, KernelMode, FALSE, NULL);
    }
}

// A pipe or the port is reset only with nothing pending on it, and no
// transfer may be sent before the reset has completed: from here on the write
// path starts no write, and once the writes being sent have handed their
// transfers to the bus the caller aborts them.
VOID CfkBeginReset(PDEVICE_OBJECT DeviceObject)
{
    CfkWaitForSendingIdle(DeviceObject, TRUE);
}

VOID CfkEndReset(PDEVICE_OBJECT DeviceObject)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    KIRQL oldIrql;

    KeAcquireSpinLock(&core->StagedLock, &oldIrql);
    core->ResetsUnderWay--;
    if (core->ResetsUnderWay == 0) {
        KeSetEvent(&core->ResetIdleEvent, IO_NO_INCREMENT, FALSE);
        CfkRunWriteQueue(DeviceObject, &oldIrql);
    }
    KeReleaseSpinLock(&core->StagedLock, oldIrql);
}

BOOLEAN CfkTryBeginReadSend(PDEVICE_OBJECT DeviceObject)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    BOOLEAN counted;
    KIRQL oldIrql;

    KeAcquireSpinLock(&core->StagedLock, &oldIrql);
    counted = core->ResetsUnderWay == 0;
    if (counted) {
        core->WritesSending++;
    }
    KeReleaseSpinLock(&core->StagedLock, oldIrql);
    return counted;
}

VOID CfkBeginReadSend(PDEVICE_OBJECT DeviceObject)
{
    while (!CfkTryBeginReadSend(DeviceObject)) {
        KeWaitForSingleObject(&CfkGetCore(DeviceObject)->ResetIdleEvent, Executive, KernelMode,
                              FALSE, NULL);
    }
}

VOID CfkEndReadSend(PDEVICE_OBJECT DeviceObject)
{
    CfkSendingDone(DeviceObject);
}

//
// The write path.
//

NTSTATUS CfkReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Read)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    KIRQL oldIrql;
    NTSTATUS status;
    BOOLEAN finished;

    Irp->IoStatus.Information = 0;
    if (!CfkCanAcceptIoRequests(DeviceObject)) {
        return CfkCompleteRequest(Irp, STATUS_DELETE_PENDING);
    }
    // Requests that can never be sent fail at once instead of waiting
    // their turn.
    if (CfkPipeOfRequest(Irp) == NULL) {
        return CfkCompleteRequest(Irp, STATUS_INVALID_HANDLE);
    }
    if (CfkPipeIsStale(DeviceObject, Irp)) {
        return CfkCompleteRequest(Irp, STATUS_INVALID_HANDLE);
    }
    if (CfkRequestLength(Irp) > CFK_MAX_WRITE_LENGTH) {
        return CfkCompleteRequest(Irp, STATUS_INVALID_PARAMETER);
    }

    // The gate is asked again under the lock: the handlers that stop or
    // remove the device close it before they end the queued writes, so no
    // write can be queued after that and be left behind.
    KeAcquireSpinLock(&core->StagedLock, &oldIrql);
    if (!CfkCanAcceptIoRequests(DeviceObject)) {
        KeReleaseSpinLock(&core->StagedLock, oldIrql);
        return CfkCompleteRequest(Irp, STATUS_DELETE_PENDING);
    }
    if (!core->WriteActive && !core->WriteStarting && core->ResetsUnderWay == 0 &&
        core->WriteQueueHead == NULL) {
        core->WriteActive = TRUE;
        core->WritesSending++;
        KeReleaseSpinLock(&core->StagedLock, oldIrql);

        status = CfkStartWrite(DeviceObject, Irp, Read, &finished);
        if (finished) {
            CfkWriteFinished(DeviceObject);
        }
        return status;
    }

    IoMarkIrpPending(Irp);
    CfkIncrementIoCount(DeviceObject);
    CfkQueueAppend(core, Irp);
    (VOID)IoSetCancelRoutine(Irp, CfkCancelQueuedWrite);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        CfkQueueRemove(core, Irp);
        KeReleaseSpinLock(&core->StagedLock, oldIrql);
        CfkCompleteRequest(Irp, STATUS_CANCELLED);
        CfkDecrementIoCount(DeviceObject);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&core->StagedLock, oldIrql);
    return STATUS_PENDING;
}

//
// Cancelling the chunks of a staged write.
//

// A chunk request that a cancelling walk is about to cancel. Its completion
// may run at any time (inside IoCancelIrp, too) and would free the request
// under the walk: while pinned it is left to the walk, and the last walk to
// let go of it frees it. Two walks may pin the same request: the write's own
// cancel routine and CfkCancelStagedChunks.
typedef struct _CFK_CHUNK_PIN {
    struct _CFK_CHUNK_PIN *Next;
    PIRP Irp;
    BOOLEAN Completed;
} CFK_CHUNK_PIN, *PCFK_CHUNK_PIN;

// Called under StagedLock by the chunk's completion: FALSE when a walk holds
// the request, which then frees it.
static BOOLEAN CfkChunkCompletedUnpinned(PCFK_CORE Core, PIRP Irp)
{
    PCFK_CHUNK_PIN pin;
    BOOLEAN unpinned = TRUE;

    for (pin = Core->ChunkPins; pin != NULL; pin = pin->Next) {
        if (pin->Irp == Irp) {
            pin->Completed = TRUE;
            unpinned = FALSE;
        }
    }
    return unpinned;
}

// Called under StagedLock: takes the walk's pin off; TRUE when the request
// completed meanwhile and no other walk still holds it, so the caller frees it.
static BOOLEAN CfkUnpinChunk(PCFK_CORE Core, PCFK_CHUNK_PIN Pin)
{
    PCFK_CHUNK_PIN *link = &Core->ChunkPins;
    PCFK_CHUNK_PIN other;

    while (*link != NULL && *link != Pin) {
        link = &(*link)->Next;
    }
    if (*link == Pin) {
        *link = Pin->Next;
    }
    if (!Pin->Completed) {
        return FALSE;
    }
    for (other = Core->ChunkPins; other != NULL; other = other->Next) {
        if (other->Irp == Pin->Irp) {
            return FALSE;
        }
    }
    return TRUE;
}

// Cancels the chunk requests of the staged write of the given generation. The
// caller has set StagedCancelling, so these are all the chunks the write will
// ever send. The walk goes from the last chunk back to the first: the bus
// keeps sending from the front of the pipe meanwhile, so what still reaches
// the printer is the start of the write. Nothing here waits. Returns FALSE
// when a chunk could not be cancelled (the lower driver cannot let go of it
// now); *Cancelled tells whether any was.
static BOOLEAN CfkCancelChunks(PDEVICE_OBJECT DeviceObject, ULONG Generation, PBOOLEAN Cancelled)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    ULONG count = 0;
    ULONG index;
    KIRQL oldIrql;

    *Cancelled = FALSE;
    KeAcquireSpinLock(&core->StagedLock, &oldIrql);
    if (core->StagedChunks != NULL && core->StagedGeneration == Generation) {
        while (core->StagedChunks[count].DeviceObject != NULL) {
            count++;
        }
    }
    KeReleaseSpinLock(&core->StagedLock, oldIrql);

    for (index = count; index > 0; index--) {
        CFK_CHUNK_PIN pin;
        BOOLEAN accepted;
        BOOLEAN release;

        KeAcquireSpinLock(&core->StagedLock, &oldIrql);
        if (core->StagedChunks == NULL || core->StagedGeneration != Generation) {
            KeReleaseSpinLock(&core->StagedLock, oldIrql);
            break;
        }
        pin.Irp = core->StagedChunks[index - 1].Irp;
        pin.Completed = FALSE;
        if (pin.Irp != NULL) {
            pin.Next = core->ChunkPins;
            core->ChunkPins = &pin;
        }
        KeReleaseSpinLock(&core->StagedLock, oldIrql);
        if (pin.Irp == NULL) {
            continue;
        }

        accepted = IoCancelIrp(pin.Irp);

        KeAcquireSpinLock(&core->StagedLock, &oldIrql);
        release = CfkUnpinChunk(core, &pin);
        KeReleaseSpinLock(&core->StagedLock, oldIrql);
        if (release) {
            IoFreeIrp(pin.Irp);
        }
        if (accepted) {
            *Cancelled = TRUE;
        } else if (!pin.Completed) {
            return FALSE;
        }
    }
    return TRUE;
}

// Completes a staged write that ended while its cancel routine was running,
// and hands the data path on. The reference taken when it was handed over
// kept the device until here. A cancel routine must not wait, whatever IRQL
// its caller left it at: at DISPATCH_LEVEL the next write starts as it does
// from a completion routine, without the recovery that waits.
static VOID CfkFinishHandedWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    KIRQL oldIrql;

    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    CfkCompleteRequestWithInformation(Irp, Irp->IoStatus.Status);
    KeSetEvent(&core->StagedDoneEvent, 1, FALSE);
    CfkWriteFinished(DeviceObject);
    CfkDecrementIoCount(DeviceObject);
    KeLowerIrql(oldIrql);
}

// The cancel of a staged write, from its cancel routine or from the dispatch
// that found the write cancelled as it left it pending: cancels the chunks
// still in flight, and completes the write if it ended meanwhile. It never
// waits: the last chunk's completion ends the write.
static VOID CfkCancelStagedWriteChunks(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    BOOLEAN cancelled;
    BOOLEAN handed;
    ULONG generation;
    KIRQL oldIrql;

    KeAcquireSpinLock(&core->StagedLock, &oldIrql);
    if (core->StagedFinishedIrp != Irp) {
        // Still in flight: its chunks hold references, so the device stays.
        core->StagedCancelState = CFK_CANCEL_RUNNING;
        core->StagedCancelling = TRUE;
        generation = core->StagedGeneration;
        KeReleaseSpinLock(&core->StagedLock, oldIrql);

        (VOID)CfkCancelChunks(DeviceObject, generation, &cancelled);

        KeAcquireSpinLock(&core->StagedLock, &oldIrql);
    }
    core->StagedCancelState = CFK_CANCEL_RETURNED;
    handed = core->StagedFinishedIrp == Irp;
    if (handed) {
        core->StagedFinishedIrp = NULL;
    }
    KeReleaseSpinLock(&core->StagedLock, oldIrql);

    if (handed) {
        CfkFinishHandedWrite(DeviceObject, Irp);
    }
}

// Runs at DISPATCH_LEVEL with the cancel spin lock, which it gives back
// first. The request stays alive until this routine has done with it: a
// write that ends meanwhile is handed over and completed here.
static VOID NTAPI CfkCancelStagedWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    CfkCancelStagedWriteChunks(DeviceObject, Irp);
}

// Ends the staged write after its last chunk in flight has completed; called
// under StagedLock. The request is completed inside the lock so that the
// sender's final check (CfkStageWrite) sees it either still running or done;
// if its cancel routine is running it is handed to that routine instead
// (*Handed), with a reference that keeps the device until then.
static NTSTATUS CfkEndStagedWrite(PDEVICE_OBJECT DeviceObject, PBOOLEAN Handed)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    PIRP irp = core->StagedIrp;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG reported = core->StagedLength;

    // Only bytes the printer has in order count: the writer goes on from the
    // count, so it must not leap a chunk that moved less than its length.
    if (core->StagedShortChunk < core->StagedChunkCount) {
        reported = core->StagedShortChunk * CFK_CHUNK_SIZE + core->StagedShortBytes;
    }
    // Bus errors do not fail a write (the writer sees a short count). A write
    // that went out in no part ends with its own cancel, or with the failure
    // that broke its sending off.
    if (reported == 0 && irp->Cancel) {
        status = STATUS_CANCELLED;
    } else if (reported == 0 && !NT_SUCCESS(core->StagedSendStatus)) {
        status = core->StagedSendStatus;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = NT_SUCCESS(status) ? reported : 0;

    CfkFreePool(core->StagedChunks);
    core->StagedChunks = NULL;
    core->StagedIrp = NULL;
    core->StagedOutstanding = 0;
    core->StagedEndStatus = status;
    core->StagedGeneration++;

    // A cancel routine that has been called, or is about to be, may still
    // look at the request: it completes the request itself.
    if (core->StagedCancelArmed && IoSetCancelRoutine(irp, NULL) == NULL &&
        core->StagedCancelState != CFK_CANCEL_RETURNED) {
        core->StagedFinishedIrp = irp;
        CfkIncrementIoCount(DeviceObject);
        *Handed = TRUE;
        return status;
    }
    *Handed = FALSE;
    CfkCompleteRequestWithInformation(irp, status);
    KeSetEvent(&core->StagedDoneEvent, 1, FALSE);
    return status;
}

// Builds and sends one chunk; returns FALSE (nothing sent, nothing left
// allocated) when an allocation fails or cancelling has begun.
static BOOLEAN CfkSendChunk(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                            PUSBD_PIPE_INFORMATION Pipe, BOOLEAN Read,
                            PCFK_STAGED_CHUNK Record, ULONG Offset, ULONG ChunkLength,
                            PNTSTATUS Status)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    PDEVICE_OBJECT lowerDevice = core->LowerDevice;
    PUCHAR base = (PUCHAR)MmGetMdlVirtualAddress(Irp->MdlAddress);
    PIRP chunkIrp;
    PMDL mdl = NULL;
    PURB urb = NULL;
    KIRQL oldIrql;

    chunkIrp = IoAllocateIrp((CCHAR)(lowerDevice->StackSize + 1), FALSE);
    if (chunkIrp != NULL) {
        mdl = IoAllocateMdl(base, CfkRequestLength(Irp), FALSE, FALSE, NULL);
    }
    if (mdl != NULL) {
        IoBuildPartialMdl(Irp->MdlAddress, mdl, base + Offset, ChunkLength);
        chunkIrp->MdlAddress = mdl;
        urb = CfkBuildTransferUrb(chunkIrp, Pipe, Read);
    }
    if (urb == NULL) {
        if (mdl != NULL) {
            chunkIrp->MdlAddress = NULL;
            IoFreeMdl(mdl);
        }
        if (chunkIrp != NULL) {
            IoFreeIrp(chunkIrp);
        }
        *Status = STATUS_INSUFFICIENT_RESOURCES;
        return FALSE;
    }

    KeAcquireSpinLock(&core->StagedLock, &oldIrql);
    if (core->StagedCancelling) {
        KeReleaseSpinLock(&core->StagedLock, oldIrql);
        chunkIrp->MdlAddress = NULL;
        IoFreeMdl(mdl);
        IoFreeIrp(chunkIrp);
        CfkFreePool(urb);
        *Status = STATUS_DELETE_PENDING;
        return FALSE;
    }
    Record->Urb = urb;
    Record->DeviceObject = DeviceObject;
    Record->Irp = chunkIrp;
    Record->Mdl = mdl;
    KeReleaseSpinLock(&core->StagedLock, oldIrql);

    CfkSetSubmitUrb(chunkIrp, urb);
    IoSetCompletionRoutine(chunkIrp, CfkAsyncReadWrite_Complete, Record, TRUE, TRUE, TRUE);
    CfkIncrementIoCount(DeviceObject);
    *Status = IoCallDriver(lowerDevice, chunkIrp);
    return TRUE;
}

// A write longer than one transfer: its chunks all go down at once, each
// describing its part of the caller's buffer through a partial MDL. The
// caller counted the write as being sent (WritesSending); that ends here
// once its chunks are with the bus, before any recovery.
static NTSTATUS CfkStageWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Read,
                              ULONG Length, PBOOLEAN Finished)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    PUSBD_PIPE_INFORMATION pipe = CfkPipeOfRequest(Irp);
    PCFK_STAGED_CHUNK table;
    ULONG count;
    ULONG sent = 0;
    ULONG offset;
    ULONG generation;
    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN handed;
    BOOLEAN cancelNow;
    KIRQL oldIrql;

    *Finished = TRUE;
    if (pipe == NULL) {
        CfkSendingDone(DeviceObject);
        return CfkCompleteRequest(Irp, STATUS_INVALID_HANDLE);
    }
    if (Length > CFK_MAX_WRITE_LENGTH) {
        CfkSendingDone(DeviceObject);
        return CfkCompleteRequest(Irp, STATUS_INVALID_PARAMETER);
    }
    count = Length / CFK_CHUNK_SIZE + ((Length % CFK_CHUNK_SIZE) != 0 ? 1 : 0);
    table = (PCFK_STAGED_CHUNK)CfkAllocatePool(NonPagedPool,
                                               (count + 1) * sizeof(CFK_STAGED_CHUNK));
    if (table == NULL) {
        CfkSendingDone(DeviceObject);
        return CfkCompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    RtlZeroMemory(table, (count + 1) * sizeof(CFK_STAGED_CHUNK));

    KeAcquireSpinLock(&core->StagedLock, &oldIrql);
    core->StagedChunks = table;
    core->StagedIrp = Irp;
    core->StagedTransferred = 0;
    core->StagedOutstanding = (LONG)count;
    core->StagedSendStatus = STATUS_SUCCESS;
    core->StagedCancelling = FALSE;
    core->StagedCancelArmed = FALSE;
    core->StagedCancelState = CFK_CANCEL_NONE;
    core->StagedLength = Length;
    core->StagedChunkCount = count;
    core->StagedShortChunk = count;
    core->StagedShortBytes = 0;
    core->StagedDispatchActive = TRUE;
    generation = core->StagedGeneration;
    KeClearEvent(&core->StagedDoneEvent);
    KeReleaseSpinLock(&core->StagedLock, oldIrql);

    for (offset = 0; offset < Length; offset += CFK_CHUNK_SIZE) {
        ULONG chunkLength = Length - offset < CFK_CHUNK_SIZE ? Length - offset : CFK_CHUNK_SIZE;

        if (!CfkCanAcceptIoRequests(DeviceObject)) {
            status = STATUS_DELETE_PENDING;
            break;
        }
        if (!CfkSendChunk(DeviceObject, Irp, pipe, Read, &table[sent], offset, chunkLength,
                          &status)) {
            break;
        }
        sent++;
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    CfkSendingDone(DeviceObject);

    // Recovery waits for the USB stack, which needs PASSIVE_LEVEL: a write
    // started from the completion of the one before it goes without. The
    // reset aborts the chunks this write still has on the pipe first.
    if (!NT_SUCCESS(status) && CfkCanAcceptIoRequests(DeviceObject) &&
        KeGetCurrentIrql() == PASSIVE_LEVEL) {
        if (!NT_SUCCESS(CfkResetPipe(DeviceObject, pipe))) {
            CfkResetIfPortDisabled(DeviceObject, NULL);
        }
    }

    KeAcquireSpinLock(&core->StagedLock, &oldIrql);
    core->StagedDispatchActive = FALSE;
    if (sent == 0) {
        core->StagedChunks = NULL;
        core->StagedIrp = NULL;
        core->StagedOutstanding = 0;
        core->StagedGeneration++;
        KeSetEvent(&core->StagedDoneEvent, 1, FALSE);
        KeReleaseSpinLock(&core->StagedLock, oldIrql);
        CfkFreePool(table);
        return CfkCompleteRequest(Irp, status);
    }
    if (sent < count) {
        // Only the chunks that went out will complete: count the rest off.
        // The first chunk not sent moved nothing.
        core->StagedOutstanding -= (LONG)(count - sent);
        core->StagedSendStatus = status;
        if (sent < core->StagedShortChunk) {
            core->StagedShortChunk = sent;
            core->StagedShortBytes = 0;
        }
        if (core->StagedOutstanding == 0) {
            status = CfkEndStagedWrite(DeviceObject, &handed);
            KeReleaseSpinLock(&core->StagedLock, oldIrql);
            return status;
        }
    } else if (core->StagedGeneration != generation) {
        // Every chunk went out, and the last completion has already finished
        // the request; the data path is still this write's, so the end
        // status is its own, and the caller hands the path on.
        status = core->StagedEndStatus;
        KeReleaseSpinLock(&core->StagedLock, oldIrql);
        return status;
    }

    // Chunks are still in flight: the write is left pending, and can be
    // cancelled from now on.
    *Finished = FALSE;
    IoMarkIrpPending(Irp);
    core->StagedCancelArmed = TRUE;
    (VOID)IoSetCancelRoutine(Irp, CfkCancelStagedWrite);
    cancelNow = Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL;
    KeReleaseSpinLock(&core->StagedLock, oldIrql);
    if (cancelNow) {
        CfkCancelStagedWriteChunks(DeviceObject, Irp);
    }
    return STATUS_PENDING;
}

// Starts a write that owns the data path and is counted as being sent.
// *Finished tells whether the request was completed here, so that the caller
// hands the data path on; otherwise its completion routine does.
static NTSTATUS CfkStartWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Read,
                              PBOOLEAN Finished)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    ULONG length;
    NTSTATUS status;

    Irp->IoStatus.Information = 0;
    length = CfkRequestLength(Irp);
    if (length <= core->MaximumTransferSize) {
        status = CfkSimpleReadWrite(DeviceObject, Irp, Read);
        CfkSendingDone(DeviceObject);
        *Finished = status != STATUS_PENDING;
        return status;
    }
    return CfkStageWrite(DeviceObject, Irp, Read, length, Finished);
}

NTSTATUS CfkSimpleReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Read)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    PUSBD_PIPE_INFORMATION pipe = CfkPipeOfRequest(Irp);
    PURB urb;

    Irp->IoStatus.Information = 0;
    if (pipe == NULL) {
        return CfkCompleteRequest(Irp, STATUS_INVALID_HANDLE);
    }
    urb = CfkBuildTransferUrb(Irp, pipe, Read);
    if (urb == NULL) {
        return CfkCompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    core->SimpleUrb = urb;

    CfkSetSubmitUrb(Irp, urb);
    IoSetCompletionRoutine(Irp, CfkSimpleReadWrite_Complete, DeviceObject, TRUE, TRUE, TRUE);
    CfkIncrementIoCount(DeviceObject);

    // The completion routine finishes the request with the bytes that reached
    // the printer whatever the lower driver answers, so from here on the
    // request is pending and no other status may be reported for it.
    IoMarkIrpPending(Irp);
    IoCallDriver(core->LowerDevice, Irp);
    return STATUS_PENDING;
}

PURB CfkBuildTransferUrb(PIRP Irp, PUSBD_PIPE_INFORMATION Pipe, BOOLEAN Read)
{
    USHORT size = (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    PURB urb = (PURB)CfkAllocatePool(NonPagedPool, size);
    struct _URB_BULK_OR_INTERRUPT_TRANSFER *transfer;

    if (urb == NULL) {
        return NULL;
    }
    RtlZeroMemory(urb, size);
    urb->UrbHeader.Length = size;
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    transfer = &urb->UrbBulkOrInterruptTransfer;
    transfer->PipeHandle = Pipe->PipeHandle;
    transfer->TransferFlags = USBD_SHORT_TRANSFER_OK;
    if (Read) {
        transfer->TransferFlags |= USBD_TRANSFER_DIRECTION_IN;
    }
    transfer->TransferBufferLength = CfkRequestLength(Irp);
    transfer->TransferBufferMDL = Irp->MdlAddress;
    transfer->TransferBuffer = NULL;
    transfer->UrbLink = NULL;
    return urb;
}

NTSTATUS NTAPI CfkSimpleReadWrite_Complete(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                           PVOID Context)
{
    PDEVICE_OBJECT fdo = (PDEVICE_OBJECT)Context;
    PCFK_CORE core = CfkGetCore(fdo);
    PURB urb = core->SimpleUrb;
    ULONG transferred = 0;

    UNREFERENCED_PARAMETER(DeviceObject);

    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    if (urb != NULL) {
        transferred = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        if (transferred > CfkRequestLength(Irp)) {
            transferred = CfkRequestLength(Irp);
        }
    }
    core->SimpleUrb = NULL;

    // Bus errors do not fail a write: the writer learns from the count how
    // much reached the printer.
    Irp->IoStatus.Information = transferred;
    CfkCompleteRequestWithInformation(Irp, STATUS_SUCCESS);

    if (urb != NULL) {
        CfkFreePool(urb);
    }
    CfkWriteFinishedFromCompletion(fdo);
    // Last: once the reference is gone a removal may delete the device.
    CfkDecrementIoCount(fdo);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS NTAPI CfkAsyncReadWrite_Complete(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                          PVOID Context)
{
    PCFK_STAGED_CHUNK record = (PCFK_STAGED_CHUNK)Context;
    PDEVICE_OBJECT fdo = record->DeviceObject;
    PCFK_CORE core = CfkGetCore(fdo);
    PURB urb;
    PMDL mdl;
    ULONG length;
    ULONG transferred;
    ULONG index;
    BOOLEAN handed = FALSE;
    BOOLEAN writeDone = FALSE;
    BOOLEAN freeIrp;
    KIRQL oldIrql;

    UNREFERENCED_PARAMETER(DeviceObject);

    KeAcquireSpinLock(&core->StagedLock, &oldIrql);
    urb = record->Urb;
    mdl = record->Mdl;
    length = MmGetMdlByteCount(mdl);
    transferred = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (transferred > length) {
        transferred = length;
    }
    core->StagedOutstanding--;
    core->StagedTransferred += transferred;
    index = (ULONG)(record - core->StagedChunks);
    if (transferred < length && index < core->StagedShortChunk) {
        core->StagedShortChunk = index;
        core->StagedShortBytes = transferred;
    }

    record->Irp = NULL;
    record->Mdl = NULL;
    record->Urb = NULL;
    Irp->MdlAddress = NULL;
    // With the record cleared nothing else finds the request or its MDL;
    // they are freed once the lock is let go.
    freeIrp = CfkChunkCompletedUnpinned(core, Irp);

    if (core->StagedOutstanding == 0) {
        CfkEndStagedWrite(fdo, &handed);
        writeDone = !handed && !core->StagedDispatchActive;
    }
    KeReleaseSpinLock(&core->StagedLock, oldIrql);

    IoFreeMdl(mdl);
    if (freeIrp) {
        IoFreeIrp(Irp);
    }
    CfkFreePool(urb);
    if (writeDone) {
        CfkWriteFinishedFromCompletion(fdo);
    }
    // Last: once the reference is gone a removal may delete the device.
    CfkDecrementIoCount(fdo);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Called at stop, surprise removal and removal with the gate closed. Ends the
// queued writes, lets a write that is being sent hand its transfers to the
// bus (with the gate closed it sends no further chunk, and nothing new
// starts), then cancels the chunks of the staged write in flight and waits
// until that write has been completed. So no transfer goes down after the
// caller has aborted the pipes and passed its request on.
NTSTATUS CfkCancelStagedChunks(PDEVICE_OBJECT DeviceObject)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    ULONG generation;
    BOOLEAN cancelled;
    KIRQL oldIrql;

    CfkEndQueuedWrites(DeviceObject, STATUS_DELETE_PENDING);
    CfkWaitForSendingIdle(DeviceObject, FALSE);

    KeAcquireSpinLock(&core->StagedLock, &oldIrql);
    if (core->StagedChunks == NULL) {
        KeReleaseSpinLock(&core->StagedLock, oldIrql);
        return STATUS_SUCCESS;
    }
    core->StagedCancelling = TRUE;
    generation = core->StagedGeneration;
    KeReleaseSpinLock(&core->StagedLock, oldIrql);

    // A chunk the lower driver cannot let go of now is not waited for; removal
    // still waits for its reference.
    if (CfkCancelChunks(DeviceObject, generation, &cancelled) && cancelled) {
        KeWaitForSingleObject(&core->StagedDoneEvent, Executive, KernelMode, FALSE, NULL);
    }
    return STATUS_SUCCESS;
}

//
// Control codes served here.
//

NTSTATUS CfkIoctlGetDeviceDescriptor(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    PUCHAR descriptor;
    ULONG count;
    NTSTATUS status;

    status = CfkGetDeviceDescriptor(DeviceObject);
    if (!NT_SUCCESS(status)) {
        return CfkControlFailure(Irp, status);
    }
    descriptor = (PUCHAR)core->DeviceDescriptor;
    if (descriptor == NULL) {
        return CfkControlFailure(Irp, STATUS_UNSUCCESSFUL);
    }
    // The cache holds one device descriptor, whatever bLength claims.
    count = descriptor[0];
    if (count > sizeof(USB_DEVICE_DESCRIPTOR)) {
        count = sizeof(USB_DEVICE_DESCRIPTOR);
    }
    if (irpSp->Parameters.DeviceIoControl.OutputBufferLength < count) {
        return CfkControlFailure(Irp, STATUS_BUFFER_TOO_SMALL);
    }
    if (count != 0) {
        RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, descriptor, count);
    }
    return CfkControlSuccess(Irp, count);
}

// The bytes of the cached configuration descriptor that its wTotalLength
// covers, never more than the buffer holds; 0 when there is none. The caller
// holds the configuration lock.
static ULONG CfkConfigTotalLength(PCFK_CORE Core)
{
    PUCHAR descriptor = (PUCHAR)Core->ConfigDescriptor;
    ULONG count;

    if (descriptor == NULL || Core->ConfigDescriptorLength < 4) {
        return 0;
    }
    count = (ULONG)descriptor[2] | ((ULONG)descriptor[3] << 8);
    return count < Core->ConfigDescriptorLength ? count : Core->ConfigDescriptorLength;
}

NTSTATUS CfkIoctlGetConfigDescriptor(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    PUCHAR descriptor;
    ULONG count = 0;
    NTSTATUS status;

    // The buffer is replaced by every fetch: hold the configuration lock from
    // the fetch to the end of the copy.
    CfkAcquireConfigLock(DeviceObject);
    // An output that cannot hold the configuration the device was last read
    // with is refused before anything is sent. The total is checked again
    // after the fetch, since the device may now report another.
    status = STATUS_SUCCESS;
    if (CfkConfigTotalLength(core) > irpSp->Parameters.DeviceIoControl.OutputBufferLength) {
        status = STATUS_BUFFER_TOO_SMALL;
    }
    if (NT_SUCCESS(status)) {
        status = CfkGetConfigurationDescriptor(DeviceObject);
    }
    if (NT_SUCCESS(status)) {
        descriptor = (PUCHAR)core->ConfigDescriptor;
        if (descriptor == NULL || core->ConfigDescriptorLength < 4) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            count = CfkConfigTotalLength(core);
            if (irpSp->Parameters.DeviceIoControl.OutputBufferLength < count) {
                status = STATUS_BUFFER_TOO_SMALL;
            } else if (count != 0) {
                RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, descriptor, count);
            }
        }
    }
    CfkReleaseConfigLock(DeviceObject);

    if (!NT_SUCCESS(status)) {
        return CfkControlFailure(Irp, status);
    }
    return CfkControlSuccess(Irp, count);
}

NTSTATUS CfkIoctlResetPipe(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PUSBD_PIPE_INFORMATION pipe = CfkPipeOfRequest(Irp);

    if (pipe == NULL) {
        return CfkControlFailure(Irp, STATUS_INVALID_PARAMETER);
    }
    if (CfkPipeIsStale(DeviceObject, Irp)) {
        return CfkControlFailure(Irp, STATUS_INVALID_HANDLE);
    }
    // The outcome of the reset is the USB stack's; the request succeeds,
    // unless the reset could not even be asked for.
    if (CfkResetPipe(DeviceObject, pipe) == STATUS_INSUFFICIENT_RESOURCES) {
        return CfkControlFailure(Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    return CfkControlSuccess(Irp, 0);
}

// The recipient of GET_STATUS: the device, the driver's interface, or the
// endpoint of the handle's pipe (the default endpoint for a handle without).
static USHORT CfkStatusIndex(PDEVICE_OBJECT DeviceObject, PIRP Irp, USHORT UrbFunction)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    PUSBD_PIPE_INFORMATION pipe;

    if (UrbFunction == URB_FUNCTION_GET_STATUS_FROM_INTERFACE) {
        return core->Interface != NULL ? core->Interface->InterfaceNumber : 0;
    }
    if (UrbFunction == URB_FUNCTION_GET_STATUS_FROM_ENDPOINT) {
        pipe = CfkPipeOfRequest(Irp);
        return pipe != NULL ? pipe->EndpointAddress : 0;
    }
    return 0;
}

NTSTATUS CfkIoctlGetStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, USHORT UrbFunction)
{
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    USHORT size = (USHORT)sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);
    struct _URB_CONTROL_GET_STATUS_REQUEST *request;
    PURB urb;
    PUCHAR word;
    NTSTATUS status;

    if (irpSp->Parameters.DeviceIoControl.OutputBufferLength < 2) {
        return CfkControlFailure(Irp, STATUS_BUFFER_TOO_SMALL);
    }
    // The endpoint of a pipe of an earlier configuration is not this one's.
    if (UrbFunction == URB_FUNCTION_GET_STATUS_FROM_ENDPOINT && CfkPipeIsStale(DeviceObject, Irp)) {
        return CfkControlFailure(Irp, STATUS_INVALID_HANDLE);
    }
    urb = (PURB)CfkAllocatePool(NonPagedPool, size);
    word = (PUCHAR)CfkAllocatePool(NonPagedPool, 2);
    if (urb == NULL || word == NULL) {
        if (urb != NULL) {
            CfkFreePool(urb);
        }
        if (word != NULL) {
            CfkFreePool(word);
        }
        return CfkControlFailure(Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    RtlZeroMemory(urb, size);
    word[0] = 0;
    word[1] = 0;

    urb->UrbHeader.Length = size;
    urb->UrbHeader.Function = UrbFunction;
    request = &urb->UrbControlGetStatusRequest;
    request->TransferBufferLength = 2;
    request->TransferBuffer = word;
    request->TransferBufferMDL = NULL;
    request->UrbLink = NULL;
    request->Index = CfkStatusIndex(DeviceObject, Irp, UrbFunction);

    if (CfkBeginPoweredCall(DeviceObject)) {
        status = CfkCallUsbd(DeviceObject, urb);
        CfkEndPoweredCall(DeviceObject);
    } else {
        status = STATUS_DEVICE_POWERED_OFF;
    }
    if (NT_SUCCESS(status)) {
        RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, word, 2);
    }
    CfkFreePool(urb);
    CfkFreePool(word);

    if (!NT_SUCCESS(status)) {
        return CfkControlFailure(Irp, status);
    }
    return CfkControlSuccess(Irp, 2);
}

NTSTATUS CfkIoctlSetUserParams(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PPRINTER_PART printer = CfkGetPrinterPart(DeviceObject);
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    ULONG inputLength = irpSp->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = irpSp->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;

    if (inputLength < sizeof(printer->UserParams)) {
        return CfkControlFailure(Irp, STATUS_INVALID_PARAMETER);
    }
    if (outputLength != 0 && outputLength < sizeof(printer->UserParams)) {
        return CfkControlFailure(Irp, STATUS_BUFFER_TOO_SMALL);
    }
    RtlCopyMemory(&printer->UserParams[0], buffer, sizeof(ULONG));
    RtlCopyMemory(&printer->UserParams[1], buffer + sizeof(ULONG), sizeof(ULONG));

    // The system buffer still holds the eight bytes: they go back as they came.
    return CfkControlSuccess(Irp, outputLength != 0 ? sizeof(printer->UserParams) : 0);
}

// Framework Plug and Play: the USB configuration of the function device, the
// handlers of its Plug and Play requests, and the child port device.
#include "cfk.h"

// The first configuration descriptor request asks for this many bytes; a
// longer descriptor is read again with its full length.
#define CFK_CONFIG_FIRST_SIZE 521

// Port name that the print monitor looks for; also the child's location text.
#define CFK_PORT_NAME "DIRAV001"

// The child does not claim a unique instance ID, so the system puts a
// prefix of its parent in front of it, and then refuses the device unless
// device ID and instance ID together stay under 172 characters
// (MAX_DEVICE_ID_LEN less the 28 it keeps for the prefix). The instance ID
// is the driver name, so the device ID keeps at most this many characters
// and a printer with long manufacturer and model names still gets its
// child; its hardware IDs carry the checksum of the whole key and so stay
// apart.
#define CFK_MAX_DEVICE_ID_LEN 200
#define CFK_PARENT_PREFIX_RESERVE 28
#define CFK_DEVICE_ID_CHARACTERS \
    (CFK_MAX_DEVICE_ID_LEN - CFK_PARENT_PREFIX_RESERVE - 1 - (sizeof(CFK_DRIVER_NAME) - 1))

//
// Configuration lock. A synchronization event wakes one waiter and resets, so
// waiting on it takes the lock and signalling it lets the next one in.
//

VOID CfkAcquireConfigLock(PDEVICE_OBJECT DeviceObject)
{
    KeWaitForSingleObject(&CfkGetCore(DeviceObject)->ConfigLock, Executive, KernelMode, FALSE,
                          NULL);
}

VOID CfkReleaseConfigLock(PDEVICE_OBJECT DeviceObject)
{
    KeSetEvent(&CfkGetCore(DeviceObject)->ConfigLock, IO_NO_INCREMENT, FALSE);
}

//
// Pipe tables. The interface copy and the open-flag table are allocated with a
// small header in front, so that a table replaced by a later start can be kept
// on the record's list without any further allocation.
//

typedef struct _CFK_TABLE_HEADER {
    struct _CFK_TABLE_HEADER *Next;
    PVOID Reserved; // keeps the table behind the header pointer-aligned
} CFK_TABLE_HEADER, *PCFK_TABLE_HEADER;

static PVOID CfkAllocateTable(SIZE_T NumberOfBytes)
{
    SIZE_T size = sizeof(CFK_TABLE_HEADER) + NumberOfBytes;
    PCFK_TABLE_HEADER header = (PCFK_TABLE_HEADER)CfkAllocatePool(NonPagedPool, size);

    if (header == NULL) {
        return NULL;
    }
    RtlZeroMemory(header, size);
    return header + 1;
}

static VOID CfkFreeTable(PVOID Table)
{
    if (Table != NULL) {
        CfkFreePool((PCFK_TABLE_HEADER)Table - 1);
    }
}

static VOID CfkRetireTable(PCFK_CORE Core, PVOID Table)
{
    PCFK_TABLE_HEADER header;

    if (Table == NULL) {
        return;
    }
    header = (PCFK_TABLE_HEADER)Table - 1;
    header->Next = Core->RetiredTables;
    Core->RetiredTables = header;
}

// Handles opened under the earlier tables still point into them: they are
// retired, not freed. Their pipes belong to the earlier configuration, which
// the later one replaces, so no pipe of the installed tables is open yet.
static VOID CfkInstallPipeTables(PCFK_CORE Core, PUSBD_INTERFACE_INFORMATION Interface,
                                 PUCHAR PipeOpenFlags)
{
    KIRQL oldIrql;

    KeAcquireSpinLock(&Core->PipeLock, &oldIrql);
    CfkRetireTable(Core, Core->Interface);
    CfkRetireTable(Core, Core->PipeOpenFlags);
    Core->Interface = Interface;
    Core->PipeOpenFlags = PipeOpenFlags;
    Core->OpenPipeCount = 0;
    KeReleaseSpinLock(&Core->PipeLock, oldIrql);
}

//
// Device configuration.
//

NTSTATUS CfkGetDeviceDescriptor(PDEVICE_OBJECT DeviceObject)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    PUSB_DEVICE_DESCRIPTOR buffer;
    PURB urb;
    NTSTATUS status;

    if (core->DeviceDescriptor != NULL) {
        return STATUS_SUCCESS;
    }

    urb = (PURB)CfkAllocatePool(NonPagedPool, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    buffer = (PUSB_DEVICE_DESCRIPTOR)CfkAllocatePool(NonPagedPool, sizeof(USB_DEVICE_DESCRIPTOR));
    if (buffer == NULL) {
        CfkFreePool(urb);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    RtlZeroMemory(buffer, sizeof(USB_DEVICE_DESCRIPTOR));

    UsbBuildGetDescriptorRequest(urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, NULL,
                                 sizeof(USB_DEVICE_DESCRIPTOR), NULL);
    status = CfkCallUsbd(DeviceObject, urb);

    // Two control requests may fetch at once; the first to finish is cached
    // and never replaced, so readers of the cached copy need no lock.
    if (!NT_SUCCESS(status) ||
        InterlockedCompareExchangePointer((PVOID *)&core->DeviceDescriptor, buffer, NULL) !=
            NULL) {
        CfkFreePool(buffer);
    }
    CfkFreePool(urb);
    return status;
}

static VOID CfkDropConfigDescriptor(PCFK_CORE Core)
{
    if (Core->ConfigDescriptor != NULL) {
        CfkFreePool(Core->ConfigDescriptor);
        Core->ConfigDescriptor = NULL;
    }
    Core->ConfigDescriptorLength = 0;
}

// The caller holds the configuration lock. The buffer grows to the total
// length the device reports, so the loop ends.
NTSTATUS CfkGetConfigurationDescriptor(PDEVICE_OBJECT DeviceObject)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    PUSB_CONFIGURATION_DESCRIPTOR buffer;
    ULONG size = CFK_CONFIG_FIRST_SIZE;
    PURB urb;
    NTSTATUS status;

    urb = (PURB)CfkAllocatePool(NonPagedPool, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    for (;;) {
        CfkDropConfigDescriptor(core);
        buffer = (PUSB_CONFIGURATION_DESCRIPTOR)CfkAllocatePool(NonPagedPool, size);
        if (buffer == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        // Bytes the device does not send read as zero, never as old pool.
        RtlZeroMemory(buffer, size);
        core->ConfigDescriptor = buffer;
        core->ConfigDescriptorLength = size;

        RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
        UsbBuildGetDescriptorRequest(urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, buffer, NULL, size,
                                     NULL);
        status = CfkCallUsbd(DeviceObject, urb);

        if (urb->UrbControlDescriptorRequest.TransferBufferLength == 0 ||
            buffer->wTotalLength <= size) {
            break;
        }
        size = buffer->wTotalLength;
    }

    CfkFreePool(urb);
    return status;
}

NTSTATUS CfkConfigureDevice(PDEVICE_OBJECT DeviceObject)
{
    NTSTATUS status;

    CfkAcquireConfigLock(DeviceObject);
    status = CfkGetConfigurationDescriptor(DeviceObject);
    if (NT_SUCCESS(status)) {
        status = CfkSelectInterface(DeviceObject, CfkGetCore(DeviceObject)->ConfigDescriptor);
    }
    CfkReleaseConfigLock(DeviceObject);
    return status;
}

// Size of an interface information with its pipe array.
static ULONG CfkInterfaceInformationSize(ULONG NumberOfPipes)
{
    return FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) +
           NumberOfPipes * sizeof(USBD_PIPE_INFORMATION);
}

// Keeps a copy of the interface information as the USB stack completed it.
// The flag table and the copy go into the record together, so they always
// describe the same pipes; a failed selection leaves the earlier pair alone.
NTSTATUS CfkSelectInterface(PDEVICE_OBJECT DeviceObject,
                            PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    PUSBD_INTERFACE_INFORMATION interfaceInfo;
    PUSBD_INTERFACE_INFORMATION copy;
    PUCHAR openFlags;
    USHORT urbSize = 0;
    ULONG pipes;
    ULONG i;
    PURB urb;
    NTSTATUS status;

    urb = USBD_CreateConfigurationRequest(ConfigurationDescriptor, &urbSize);
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor, -1,
                                            -1, -1, -1, -1) == NULL) {
        ExFreePool(urb);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    interfaceInfo = &urb->UrbSelectConfiguration.Interface;
    pipes = interfaceInfo->NumberOfPipes;

    openFlags = (PUCHAR)CfkAllocateTable(pipes);
    if (openFlags == NULL) {
        ExFreePool(urb);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    for (i = 0; i < pipes; i++) {
        interfaceInfo->Pipes[i].MaximumTransferSize = core->MaximumTransferSize;
    }
    UsbBuildSelectConfigurationRequest(urb, urbSize, ConfigurationDescriptor);

    status = CfkCallUsbd(DeviceObject, urb);
    if (NT_SUCCESS(status)) {
        // The pipe array must fit both the reported length and the request.
        ULONG length = interfaceInfo->Length;
        ULONG available = urbSize - (ULONG)((PUCHAR)interfaceInfo - (PUCHAR)urb);

        if (length < CfkInterfaceInformationSize(pipes) || length > available) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            copy = (PUSBD_INTERFACE_INFORMATION)CfkAllocateTable(length);
            if (copy == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                RtlCopyMemory(copy, interfaceInfo, length);
                core->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
                CfkInstallPipeTables(core, copy, openFlags);
                openFlags = NULL;
            }
        }
    }

    CfkFreeTable(openFlags);
    ExFreePool(urb);
    return status;
}

// Aborts the pipes that handles hold open. A failure stops the walk and
// leaves that pipe and all later ones flagged open.
NTSTATUS CfkAbortPipes(PDEVICE_OBJECT DeviceObject)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    PUSBD_INTERFACE_INFORMATION interfaceInfo = core->Interface;
    PUCHAR openFlags = core->PipeOpenFlags;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG i;

    if (openFlags == NULL || interfaceInfo == NULL) {
        return STATUS_SUCCESS;
    }

    for (i = 0; i < interfaceInfo->NumberOfPipes; i++) {
        PURB urb;

        if (!openFlags[i]) {
            continue;
        }
        urb = (PURB)CfkAllocatePool(NonPagedPool, sizeof(struct _URB_PIPE_REQUEST));
        if (urb == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(urb, sizeof(struct _URB_PIPE_REQUEST));
        urb->UrbHeader.Length = (USHORT)sizeof(struct _URB_PIPE_REQUEST);
        urb->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
        urb->UrbPipeRequest.PipeHandle = interfaceInfo->Pipes[i].PipeHandle;

        status = CfkCallUsbd(DeviceObject, urb);
        CfkFreePool(urb);
        if (!NT_SUCCESS(status)) {
            return status;
        }

        // The flag and every handle counted on it go in one step; a close
        // that cleared it meanwhile is not counted twice.
        CfkClearPipeOpen(DeviceObject, i);
    }
    return status;
}

// Selects no configuration. The descriptors and pipe tables stay for the
// next start.
NTSTATUS CfkUnconfigureDevice(PDEVICE_OBJECT DeviceObject)
{
    PURB urb;
    NTSTATUS status;

    urb = (PURB)CfkAllocatePool(NonPagedPool, sizeof(struct _URB_SELECT_CONFIGURATION));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, sizeof(struct _URB_SELECT_CONFIGURATION));
    UsbBuildSelectConfigurationRequest(urb, (USHORT)sizeof(struct _URB_SELECT_CONFIGURATION),
                                       NULL);

    status = CfkCallUsbd(DeviceObject, urb);

    CfkFreePool(urb);
    return status;
}

// Disables the device interface and releases every buffer of the record.
// Safe to call again: a second call finds nothing left to release.
NTSTATUS CfkReleaseDevice(PDEVICE_OBJECT DeviceObject)
{
    PCFK_HEADER header = CfkGetHeader(DeviceObject);
    PCFK_CORE core = CfkGetCore(DeviceObject);
    UNICODE_STRING interfaceName;
    USHORT characters = 0;
    NTSTATUS status;

    while (characters < CFK_TEXT_LENGTH - 1 && header->InterfaceName[characters] != 0) {
        characters++;
    }
    interfaceName.Buffer = header->InterfaceName;
    interfaceName.Length = (USHORT)(characters * sizeof(WCHAR));
    interfaceName.MaximumLength = (USHORT)sizeof(header->InterfaceName);
    status = IoSetDeviceInterfaceState(&interfaceName, FALSE);

    if (core->DeviceDescriptor != NULL) {
        CfkFreePool(core->DeviceDescriptor);
        core->DeviceDescriptor = NULL;
    }
    CfkFreeTable(core->PipeOpenFlags);
    core->PipeOpenFlags = NULL;
    CfkFreeTable(core->Interface);
    core->Interface = NULL;

    CfkAcquireConfigLock(DeviceObject);
    CfkDropConfigDescriptor(core);
    CfkReleaseConfigLock(DeviceObject);

    if (core->StagedChunks != NULL) {
        CfkFreePool(core->StagedChunks);
        core->StagedChunks = NULL;
    }
    while (core->RetiredTables != NULL) {
        PCFK_TABLE_HEADER retired = core->RetiredTables;

        core->RetiredTables = retired->Next;
        CfkFreePool(retired);
    }
    return status;
}

//
// Plug and Play of the function device.
//

// Forwards the start to the USB stack and, once the stack has started,
// configures the printer. The request is completed here.
NTSTATUS CfkStartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    KEVENT event;
    NTSTATUS status;

    // The last close before a stop may have asked for a power-down that has
    // not reached the device yet: it must land before the stack starts
    // again, not while the start talks to the printer.
    CfkWaitForSelfPowerDown(DeviceObject);

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, CfkIrpCompletionRoutine, &event, TRUE, TRUE, TRUE);

    status = IoCallDriver(core->LowerDevice, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = Irp->IoStatus.Status;
    }

    if (NT_SUCCESS(status)) {
        status = CfkGetDeviceDescriptor(DeviceObject);
    }
    if (NT_SUCCESS(status)) {
        status = CfkConfigureDevice(DeviceObject);
    }
    if (NT_SUCCESS(status)) {
        core->DeviceStarted = TRUE;
    }

    return CfkCompleteRequestWithInformation(Irp, status);
}

// The requests below that are passed down return the lower driver's status:
// once a request is passed on, that is the only status the caller may see.

NTSTATUS CfkQueryRemoveDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);

    if (!core->DeviceStarted) {
        return CfkPassDown(DeviceObject, Irp);
    }

    // Close the gate first, then wait, so no further request slips in.
    core->RemovePending = TRUE;
    KeWaitForSingleObject(&core->NoPendingIoEvent, Executive, KernelMode, FALSE, NULL);

    Irp->IoStatus.Status = STATUS_SUCCESS;
    return CfkCallLower(DeviceObject, Irp, TRUE);
}

NTSTATUS CfkCancelRemoveDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    NTSTATUS status;

    if (!core->DeviceStarted) {
        return CfkPassDown(DeviceObject, Irp);
    }

    core->RemovePending = FALSE;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    status = CfkCallLower(DeviceObject, Irp, TRUE);

    // The writes that waited in the queue through the query go on.
    CfkRestartWrites(DeviceObject);
    return status;
}

// A stop would unconfigure the device under the chunks of a staged write.
// Writes waiting in the queue do not refuse it: they wait through the query,
// go on if it is cancelled and end with the stop.
NTSTATUS CfkQueryStopDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    BOOLEAN staged;
    KIRQL oldIrql;

    if (!core->DeviceStarted) {
        return CfkPassDown(DeviceObject, Irp);
    }
    // Asked and answered under StagedLock, where a write asks the gate and
    // stages its chunks: a write either has its chunks counted before the
    // look, or finds the gate closed.
    KeAcquireSpinLock(&core->StagedLock, &oldIrql);
    staged = core->StagedOutstanding != 0;
    if (!staged) {
        core->StopPending = TRUE;
    }
    KeReleaseSpinLock(&core->StagedLock, oldIrql);
    if (staged) {
        return CfkCompleteRequestWithInformation(Irp, STATUS_UNSUCCESSFUL);
    }
    return CfkPassDown(DeviceObject, Irp);
}

NTSTATUS CfkCancelStopDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    NTSTATUS status;

    if (!core->DeviceStarted) {
        return CfkPassDown(DeviceObject, Irp);
    }

    core->StopPending = FALSE;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    status = CfkPassDown(DeviceObject, Irp);

    // The writes that waited in the queue through the query go on.
    CfkRestartWrites(DeviceObject);
    return status;
}

// The stop keeps descriptors and pipe tables; the next start configures the
// device again.
NTSTATUS CfkStopDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    NTSTATUS status;

    CfkCancelStagedChunks(DeviceObject);

    status = CfkUnconfigureDevice(DeviceObject);
    if (NT_SUCCESS(status)) {
        core->DeviceStarted = FALSE;
        // Handled here: the stack below learns that the stop succeeded.
        Irp->IoStatus.Status = STATUS_SUCCESS;
        status = CfkCallLower(DeviceObject, Irp, TRUE);
    } else {
        CfkCompleteRequestWithInformation(Irp, status);
    }

    core->StopPending = FALSE;
    return status;
}

// Nothing is released here; that waits for the remove request.
NTSTATUS CfkSurpriseRemoval(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    CfkGetCore(DeviceObject)->DeviceRemoved = TRUE;
    VRLStopReads(DeviceObject);
    CfkCancelStagedChunks(DeviceObject);
    CfkAbortPipes(DeviceObject);
    VRLEndReads(DeviceObject);

    Irp->IoStatus.Status = STATUS_SUCCESS;
    return CfkCallLower(DeviceObject, Irp, TRUE);
}

static VOID CfkDeleteChildren(PDEVICE_OBJECT Fdo);

// Drops the dispatch routine's reference and the initial one, waits until
// every counted request has finished, then releases and deletes the FDO.
NTSTATUS CfkRemoveDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    NTSTATUS status;

    CfkDecrementIoCount(DeviceObject);

    // Closes the gate before anything is cancelled, so nothing further starts.
    core->DeviceRemoved = TRUE;
    VRLStopReads(DeviceObject);
    CfkCancelStagedChunks(DeviceObject);
    CfkAbortPipes(DeviceObject);
    VRLEndReads(DeviceObject);

    // A remove cannot fail: the stack below sees it handled.
    Irp->IoStatus.Status = STATUS_SUCCESS;
    status = CfkCallLower(DeviceObject, Irp, TRUE);

    CfkDecrementIoCount(DeviceObject);
    KeWaitForSingleObject(&core->RemoveEvent, Executive, KernelMode, FALSE, NULL);
    // No read is left to start one: the watchdog threads are the last to go.
    VRLWaitForWatchdogs(DeviceObject);

    CfkReleaseDevice(DeviceObject);
    IoDetachDevice(core->LowerDevice);
    // No child may outlive the FDO its Peer names.
    CfkDeleteChildren(DeviceObject);
    IoDeleteDevice(DeviceObject);
    return status;
}

// The USB stack's capabilities, plus surprise removal being fine for a
// printer. A failure below is not passed on: the request is completed with
// success, and the caller sees what the request was completed with.
NTSTATUS CfkPnpQueryCapabilities(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_CAPABILITIES capabilities;

    CfkForwardAndWait(CfkGetLowerDevice(DeviceObject), Irp, TRUE);

    capabilities = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    if (capabilities != NULL) {
        capabilities->SurpriseRemovalOK = TRUE;
    }
    return CfkCompleteRequestWithInformation(Irp, STATUS_SUCCESS);
}

// Drops the references of a relations list and frees it.
static VOID CfkReleaseRelations(PDEVICE_RELATIONS Relations)
{
    ULONG i;

    if (Relations == NULL) {
        return;
    }
    for (i = 0; i < Relations->Count; i++) {
        ObDereferenceObject(Relations->Objects[i]);
    }
    CfkFreePool(Relations);
}

// The child port device is the FDO's only bus relation.
NTSTATUS CfkQueryBusRelations(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_OBJECT child = CfkGetHeader(DeviceObject)->Peer;
    PDEVICE_RELATIONS earlier = (PDEVICE_RELATIONS)Irp->IoStatus.Information;
    PDEVICE_RELATIONS relations;

    if (child == NULL) {
        CfkReleaseRelations(earlier);
        Irp->IoStatus.Information = 0;
        return CfkCompleteRequestWithInformation(Irp, STATUS_SUCCESS);
    }

    relations = (PDEVICE_RELATIONS)CfkAllocatePool(PagedPool, sizeof(DEVICE_RELATIONS));
    if (relations == NULL) {
        return CfkCompleteRequestWithInformation(Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    relations->Count = 1;
    relations->Objects[0] = child;
    ObReferenceObject(child);

    CfkReleaseRelations(earlier);
    Irp->IoStatus.Information = (ULONG_PTR)relations;
    return CfkCompleteRequestWithInformation(Irp, STATUS_SUCCESS);
}

//
// The child port device: a bus-enumerated device with nothing below it,
// whose identifiers make the system install a printer on it.
//

NTSTATUS CfkCreateChildDevice(PDEVICE_OBJECT Fdo, PDEVICE_OBJECT *Child)
{
    PCFK_CORE fdoCore = CfkGetCore(Fdo);
    PDEVICE_OBJECT child;
    PCFK_HEADER childHeader;
    NTSTATUS status;

    status = IoCreateDevice(fdoCore->DriverObject, sizeof(DEVICE_EXTENSION), NULL,
                            FILE_DEVICE_PARALLEL_PORT, FILE_AUTOGENERATED_DEVICE_NAME, FALSE,
                            &child);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    CfkGetHeader(Fdo)->Peer = child;
    childHeader = CfkGetHeader(child);
    childHeader->Self = child;
    childHeader->Peer = Fdo;
    childHeader->IsFdo = FALSE;

    // Every child stays on the FDO's list until it is deleted.
    CfkGetCore(child)->NextChild = fdoCore->NextChild;
    fdoCore->NextChild = child;

    child->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_EXCLUSIVE | DO_POWER_PAGABLE;
    child->Flags &= ~DO_DEVICE_INITIALIZING;

    *Child = child;
    return STATUS_SUCCESS;
}

static VOID CfkDeleteChildDevice(PDEVICE_OBJECT Fdo, PDEVICE_OBJECT Child)
{
    PDEVICE_OBJECT *link = &CfkGetCore(Fdo)->NextChild;

    while (*link != NULL) {
        if (*link == Child) {
            *link = CfkGetCore(Child)->NextChild;
            break;
        }
        link = &CfkGetCore(*link)->NextChild;
    }
    if (CfkGetHeader(Fdo)->Peer == Child) {
        CfkGetHeader(Fdo)->Peer = NULL;
    }
    IoDeleteDevice(Child);
}

static VOID CfkDeleteChildren(PDEVICE_OBJECT Fdo)
{
    PCFK_CORE core = CfkGetCore(Fdo);

    while (core->NextChild != NULL) {
        CfkDeleteChildDevice(Fdo, core->NextChild);
    }
}

static NTSTATUS CfkChildStart(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    CfkGetCore(DeviceObject)->DeviceStarted = TRUE;
    return CfkCompleteRequestWithInformation(Irp, STATUS_SUCCESS);
}

static NTSTATUS CfkChildStop(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    CfkGetCore(DeviceObject)->DeviceStarted = FALSE;
    return CfkCompleteRequestWithInformation(Irp, STATUS_SUCCESS);
}

// A child the FDO still reports stays, so Plug and Play can start it again;
// one the FDO no longer reports (replaced by a newer child, or its FDO going
// away) is gone for good and is deleted once its request is complete.
static NTSTATUS CfkChildRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_OBJECT fdo = CfkGetHeader(DeviceObject)->Peer;
    BOOLEAN stillReported;
    NTSTATUS status;

    CfkGetCore(DeviceObject)->DeviceRemoved = TRUE;
    stillReported = fdo != NULL && CfkGetHeader(fdo)->Peer == DeviceObject &&
                    !CfkGetCore(fdo)->DeviceRemoved;

    status = CfkCompleteRequestWithInformation(Irp, STATUS_SUCCESS);
    if (fdo != NULL && !stillReported) {
        CfkDeleteChildDevice(fdo, DeviceObject);
    }
    return status;
}

// Nothing is offered: the request ends as Plug and Play sent it.
static NTSTATUS CfkChildKeepStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    return CfkCompleteRequestWithInformation(Irp, Irp->IoStatus.Status);
}

// Every physical device names itself as its target relation, with a
// reference that the caller drops. The child has no other relations.
static NTSTATUS CfkChildQueryRelations(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_RELATIONS relations;

    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryDeviceRelations.Type !=
        TargetDeviceRelation) {
        return CfkChildKeepStatus(DeviceObject, Irp);
    }
    relations = (PDEVICE_RELATIONS)CfkAllocatePool(PagedPool, sizeof(DEVICE_RELATIONS));
    if (relations == NULL) {
        return CfkCompleteRequestWithInformation(Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    relations->Count = 1;
    relations->Objects[0] = DeviceObject;
    ObReferenceObject(DeviceObject);
    Irp->IoStatus.Information = (ULONG_PTR)relations;
    return CfkCompleteRequestWithInformation(Irp, STATUS_SUCCESS);
}

static NTSTATUS CfkChildSucceed(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    return CfkCompleteRequestWithInformation(Irp, STATUS_SUCCESS);
}

// The child runs without a function driver of its own, and a printer may be
// unplugged at any time.
static NTSTATUS CfkChildQueryCapabilities(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_CAPABILITIES capabilities =
        IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;

    UNREFERENCED_PARAMETER(DeviceObject);
    if (capabilities != NULL) {
        capabilities->RawDeviceOK = TRUE;
        capabilities->SurpriseRemovalOK = TRUE;
    }
    return CfkCompleteRequestWithInformation(Irp, STATUS_SUCCESS);
}

// Appends at most the first 255 characters of Text to the zero-terminated
// text in Buffer, never writing past BufferSize bytes.
static VOID CfkAppendText(PCHAR Buffer, ULONG BufferSize, const CHAR *Text)
{
    ULONG end = 0;
    ULONG i;

    while (end < BufferSize && Buffer[end] != 0) {
        end++;
    }
    for (i = 0; i < CFK_TEXT_LENGTH - 1 && Text[i] != 0 && end + 1 < BufferSize; i++) {
        Buffer[end++] = Text[i];
    }
    if (end < BufferSize) {
        Buffer[end] = 0;
    }
}

// Converts Text to a UTF-16 string from pool and hands it to Plug and Play in
// Information. For a one-entry list the last character, a blank put there for
// the purpose, becomes the list's second terminating zero.
static NTSTATUS CfkAnswerText(PIRP Irp, PCHAR Text, BOOLEAN OneEntryList)
{
    ANSI_STRING ansiText;
    UNICODE_STRING answer;
    NTSTATUS status;

    RtlInitAnsiString(&ansiText, Text);
    status = RtlAnsiStringToUnicodeString(&answer, &ansiText, TRUE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (OneEntryList && answer.Length >= sizeof(WCHAR)) {
        answer.Buffer[answer.Length / sizeof(WCHAR) - 1] = 0;
    }
    Irp->IoStatus.Information = (ULONG_PTR)answer.Buffer;
    return STATUS_SUCCESS;
}

// Widens an ASCII text, terminating zero included, into Characters WCHARs.
static VOID CfkWidenText(const CHAR *Text, PWCHAR Wide, ULONG Characters)
{
    ULONG i;

    for (i = 0; i < Characters; i++) {
        Wide[i] = (WCHAR)(UCHAR)Text[i];
        if (Text[i] == 0) {
            break;
        }
    }
}

// The print monitor finds the printer's port through this value. A failure
// here does not hold up the identifiers; the next query tries again.
static VOID CfkWritePortName(PDEVICE_OBJECT DeviceObject)
{
    WCHAR portName[sizeof(CFK_PORT_NAME)];
    ANSI_STRING ansiName;
    UNICODE_STRING valueName;
    HANDLE key;

    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(DeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS,
                                            &key))) {
        return;
    }
    RtlInitAnsiString(&ansiName, "PortName");
    if (NT_SUCCESS(RtlAnsiStringToUnicodeString(&valueName, &ansiName, TRUE))) {
        CfkWidenText(CFK_PORT_NAME, portName, sizeof(CFK_PORT_NAME));
        ZwSetValueKey(key, &valueName, 0, REG_SZ, portName, sizeof(portName));
        RtlFreeUnicodeString(&valueName);
    }
    ZwClose(key);
}

static NTSTATUS CfkChildQueryId(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PPRINTER_PART printer = CfkGetPrinterPart(DeviceObject);
    // Room for the longest text: the driver name, a backslash, a full key.
    CHAR text[sizeof(CFK_DRIVER_NAME) + CFK_TEXT_LENGTH];
    NTSTATUS status;

    if (printer->IdKey[0] == 0) {
        return CfkCompleteRequestWithInformation(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    RtlZeroMemory(text, sizeof(text));

    switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
        CfkAppendText(text, sizeof(text), CFK_DRIVER_NAME "\\");
        CfkAppendText(text, sizeof(text), printer->IdKey);
        text[CFK_DEVICE_ID_CHARACTERS] = 0;
        CfkSanitizeId(text);
        status = CfkAnswerText(Irp, text, FALSE);
        break;
    case BusQueryHardwareIDs:
        CfkWritePortName(DeviceObject);
        CfkAppendText(text, sizeof(text), printer->HardwareId);
        CfkAppendText(text, sizeof(text), " ");
        CfkSanitizeId(text);
        status = CfkAnswerText(Irp, text, TRUE);
        break;
    case BusQueryCompatibleIDs:
        CfkAppendText(text, sizeof(text), printer->CompatibleId);
        CfkAppendText(text, sizeof(text), " ");
        CfkSanitizeId(text);
        status = CfkAnswerText(Irp, text, TRUE);
        break;
    case BusQueryInstanceID:
        CfkAppendText(text, sizeof(text), CFK_DRIVER_NAME);
        status = CfkAnswerText(Irp, text, FALSE);
        break;
    default:
        status = Irp->IoStatus.Status;
        break;
    }
    return CfkCompleteRequestWithInformation(Irp, status);
}

static NTSTATUS CfkChildQueryDeviceText(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    CHAR text[CFK_TEXT_LENGTH];
    NTSTATUS status;

    RtlZeroMemory(text, sizeof(text));
    switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryDeviceText.DeviceTextType) {
    case DeviceTextDescription:
        CfkAppendText(text, sizeof(text), CfkGetPrinterPart(DeviceObject)->Description);
        status = CfkAnswerText(Irp, text, FALSE);
        break;
    case DeviceTextLocationInformation:
        CfkAppendText(text, sizeof(text), CFK_PORT_NAME);
        status = CfkAnswerText(Irp, text, FALSE);
        break;
    default:
        status = Irp->IoStatus.Status;
        break;
    }
    return CfkCompleteRequestWithInformation(Irp, status);
}

typedef NTSTATUS (*CFK_CHILD_PNP_HANDLER)(PDEVICE_OBJECT DeviceObject, PIRP Irp);

typedef struct _CFK_CHILD_PNP_ROUTE {
    UCHAR MinorFunction;
    CFK_CHILD_PNP_HANDLER Handler;
} CFK_CHILD_PNP_ROUTE;

// Every minor code not listed succeeds without doing anything.
static const CFK_CHILD_PNP_ROUTE CfkChildPnpRoutes[] = {
    {IRP_MN_START_DEVICE, CfkChildStart},
    {IRP_MN_REMOVE_DEVICE, CfkChildRemove},
    {IRP_MN_STOP_DEVICE, CfkChildStop},
    {IRP_MN_QUERY_DEVICE_RELATIONS, CfkChildQueryRelations},
    {IRP_MN_QUERY_INTERFACE, CfkChildKeepStatus},
    {IRP_MN_QUERY_CAPABILITIES, CfkChildQueryCapabilities},
    {IRP_MN_QUERY_DEVICE_TEXT, CfkChildQueryDeviceText},
    {IRP_MN_QUERY_ID, CfkChildQueryId},
};

// Completes every request itself and returns the status it completed it with.
NTSTATUS CfkProcessChildPnpIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UCHAR minorFunction = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    ULONG i;

    for (i = 0; i < sizeof(CfkChildPnpRoutes) / sizeof(CfkChildPnpRoutes[0]); i++) {
        if (CfkChildPnpRoutes[i].MinorFunction == minorFunction) {
            return CfkChildPnpRoutes[i].Handler(DeviceObject, Irp);
        }
    }
    return CfkChildSucceed(DeviceObject, Irp);
}

// VODEVUZA: driver entry, creation of the function device, and the dispatch
// routines through which every request enters the driver.

// This file holds the one definition of the driver's interface class GUID.
#define INITGUID

#include "cfk.h"

//
// Driver entry and unload.
//

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject,
                                      PUNICODE_STRING RegistryPath)
{
    DriverObject->DriverUnload = CfkUnload;
    DriverObject->DriverExtension->AddDevice = CfkAddDevice;

    // Every other major function keeps the system's default entry, which
    // fails the request with STATUS_INVALID_DEVICE_REQUEST.
    DriverObject->MajorFunction[IRP_MJ_CREATE] = CfkDispatchCreate;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = CfkDispatchClose;
    DriverObject->MajorFunction[IRP_MJ_READ] = CfkDispatchRead;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = CfkDispatchWrite;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = CfkDispatchDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = CfkDispatchDefault;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = CfkDispatchDefault;
    DriverObject->MajorFunction[IRP_MJ_PNP] = CfkDispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = CfkDispatchPower;

    CfkDriverInitHook(DriverObject, RegistryPath);
    return STATUS_SUCCESS;
}

// Nothing to release: every device's state goes with its removal.
VOID NTAPI CfkUnload(PDRIVER_OBJECT DriverObject)
{
    CfkDriverUnloadHook(DriverObject);
}

// No registry value is read at load time.
VOID CfkDriverInitHook(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(DriverObject);
    UNREFERENCED_PARAMETER(RegistryPath);
}

VOID CfkDriverUnloadHook(PDRIVER_OBJECT DriverObject)
{
    UNREFERENCED_PARAMETER(DriverObject);
}

//
// Creation of the function device.
//

// Self-suspend lowers the device to the state of the deepest sleeping state
// that still keeps it above D3; the last qualifying entry wins, unspecified
// included, so a device that reports nothing is never lowered.
static DEVICE_POWER_STATE CfkPowerDownLevelFromCapabilities(PDEVICE_CAPABILITIES Capabilities)
{
    static const SYSTEM_POWER_STATE sleepingStates[] = {
        PowerSystemSleeping1, PowerSystemSleeping2, PowerSystemSleeping3};
    DEVICE_POWER_STATE level = PowerDeviceUnspecified;
    ULONG i;

    for (i = 0; i < sizeof(sleepingStates) / sizeof(sleepingStates[0]); i++) {
        DEVICE_POWER_STATE state = Capabilities->DeviceState[sleepingStates[i]];

        if (state < PowerDeviceD3) {
            level = state;
        }
    }
    return level;
}

NTSTATUS NTAPI CfkAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PDEVICE_OBJECT fdo;
    PCFK_CORE core;
    NTSTATUS status;

    status = CfkCreateFdo(DriverObject, PhysicalDeviceObject, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    core = CfkGetCore(fdo);
    core->PhysicalDevice = PhysicalDeviceObject;

    core->LowerDevice = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    if (core->LowerDevice == NULL) {
        // Nothing below to send to: undo the enabled interface and go.
        CfkReleaseDevice(fdo);
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }

    fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;

    // A failed query leaves every device state unspecified, which only
    // disables self-suspend; the device is usable all the same.
    CfkQueryCapabilities(core->LowerDevice, &core->Capabilities);
    core->PowerDownLevel = CfkPowerDownLevelFromCapabilities(&core->Capabilities);

    // The initial reference, dropped by the remove handler.
    CfkIncrementIoCount(fdo);

    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}

// On failure nothing is left behind and *DeviceObject is NULL.
NTSTATUS CfkCreateFdo(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                      PDEVICE_OBJECT *DeviceObject)
{
    PDEVICE_OBJECT fdo;
    PPRINTER_PART printer;
    NTSTATUS status;

    *DeviceObject = NULL;

    status = CfkCreateDeviceObject(DriverObject, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    printer = CfkGetPrinterPart(fdo);
    KeInitializeEvent(&printer->ReadIdleEvent, NotificationEvent, FALSE);
    KeInitializeSpinLock(&printer->ReadLock);
    printer->PendingReads = 0;

    status = CfkRegisterDeviceInterface(PhysicalDeviceObject, fdo, NULL);
    if (!NT_SUCCESS(status)) {
        // Nothing is attached yet, so the object can go at once.
        IoDeleteDevice(fdo);
        return status;
    }

    *DeviceObject = fdo;
    return status;
}

NTSTATUS CfkCreateDeviceObject(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT *DeviceObject)
{
    PCFK_CORE core;
    NTSTATUS status;

    // The system zero-fills the extension: every field not set below starts
    // as no pointer, FALSE, 0 or PowerDeviceUnspecified.
    status = IoCreateDevice(DriverObject, sizeof(DEVICE_EXTENSION), NULL, FILE_DEVICE_UNKNOWN,
                            FILE_AUTOGENERATED_DEVICE_NAME, FALSE, DeviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    core = CfkGetCore(*DeviceObject);
    core->DriverObject = DriverObject;
    core->MaximumTransferSize = CFK_CHUNK_SIZE;

    KeInitializeEvent(&core->RemoveEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&core->SelfPowerEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&core->StagedDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&core->NoPendingIoEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&core->SendIdleEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&core->ResetIdleEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&core->PowerCallsIdleEvent, NotificationEvent, TRUE);
    KeInitializeSpinLock(&core->PowerCallLock);
    KeInitializeSpinLock(&core->IoCountLock);
    KeInitializeSpinLock(&core->StagedLock);

    // Signalled: the configuration lock starts free.
    KeInitializeEvent(&core->ConfigLock, SynchronizationEvent, TRUE);
    KeInitializeSpinLock(&core->PipeLock);
    return status;
}

NTSTATUS CfkRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                    PDEVICE_OBJECT DeviceObject,
                                    PUNICODE_STRING ReferenceString)
{
    PCFK_HEADER header = CfkGetHeader(DeviceObject);
    UNICODE_STRING linkName;
    PUNICODE_STRING reference = NULL;
    ULONG characters;
    ULONG i;
    NTSTATUS status;

    if (PhysicalDeviceObject == NULL) {
        CfkReleaseDevice(DeviceObject);
        return STATUS_INVALID_PARAMETER;
    }
    if (ReferenceString != NULL && ReferenceString->Length != 0) {
        reference = ReferenceString;
    }

    RtlZeroMemory(&linkName, sizeof(linkName));
    status = IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_CLASS_VODEVUZA, reference,
                                       &linkName);
    if (!NT_SUCCESS(status)) {
        CfkReleaseDevice(DeviceObject);
        return status;
    }

    status = IoSetDeviceInterfaceState(&linkName, TRUE);

    // Keep the name whatever the outcome; the buffer always ends in a zero.
    characters = linkName.Length / sizeof(WCHAR);
    if (characters > CFK_TEXT_LENGTH - 1) {
        characters = CFK_TEXT_LENGTH - 1;
    }
    for (i = 0; i < characters; i++) {
        header->InterfaceName[i] = linkName.Buffer[i];
    }
    header->InterfaceName[characters] = 0;
    header->Self = DeviceObject;
    header->IsFdo = TRUE;

    RtlFreeUnicodeString(&linkName);
    return status;
}

//
// Dispatch routines. Requests other than Plug and Play and power that reach
// the child port device are refused before anything touches its record: it
// has no lower device, no pipes and no request count.
//

static BOOLEAN CfkIsFdo(PDEVICE_OBJECT DeviceObject)
{
    return CfkGetHeader(DeviceObject)->IsFdo;
}

NTSTATUS NTAPI CfkDispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    NTSTATUS status;

    if (!CfkIsFdo(DeviceObject)) {
        return CfkCompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }

    CfkIncrementIoCount(DeviceObject);
    if (CfkCanAcceptIoRequests(DeviceObject)) {
        status = CfkOpen(DeviceObject, Irp);
    } else {
        status = STATUS_DELETE_PENDING;
    }
    CfkCompleteRequest(Irp, status);
    CfkDecrementIoCount(DeviceObject);
    return status;
}

typedef NTSTATUS (*CFK_REQUEST_HANDLER)(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Runs a handler on the FDO with a request reference held for its time; the
// handler completes the request, passes it down or leaves it pending.
static NTSTATUS CfkCallCounted(PDEVICE_OBJECT DeviceObject, PIRP Irp, CFK_REQUEST_HANDLER Handler)
{
    NTSTATUS status;

    if (!CfkIsFdo(DeviceObject)) {
        return CfkCompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }

    CfkIncrementIoCount(DeviceObject);
    status = Handler(DeviceObject, Irp);
    CfkDecrementIoCount(DeviceObject);
    return status;
}

// Close is never refused: a handle must be closable in every device state.
NTSTATUS NTAPI CfkDispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return CfkCallCounted(DeviceObject, Irp, CfkClose);
}

NTSTATUS NTAPI CfkDispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return CfkCallCounted(DeviceObject, Irp, VRLRead);
}

static NTSTATUS CfkWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return CfkReadWrite(DeviceObject, Irp, FALSE);
}

NTSTATUS NTAPI CfkDispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return CfkCallCounted(DeviceObject, Irp, CfkWrite);
}

// A failing control handler stores its status and leaves the request to be
// completed here, so every control request is completed exactly once.
NTSTATUS NTAPI CfkDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    NTSTATUS status;

    if (!CfkIsFdo(DeviceObject)) {
        return CfkCompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }

    CfkIncrementIoCount(DeviceObject);
    if (CfkCanAcceptIoRequests(DeviceObject)) {
        status = CfkProcessIoctl(DeviceObject, Irp);
        if (!NT_SUCCESS(status)) {
            CfkCompleteRequest(Irp, status);
        }
    } else {
        status = CfkCompleteRequest(Irp, STATUS_DELETE_PENDING);
    }
    CfkDecrementIoCount(DeviceObject);
    return status;
}

NTSTATUS NTAPI CfkDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // Read both before the handler runs: after a remove the FDO is gone.
    BOOLEAN isFdo = CfkIsFdo(DeviceObject);
    UCHAR minorFunction = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    NTSTATUS status;

    if (isFdo) {
        CfkIncrementIoCount(DeviceObject);
    }
    status = CfkProcessPnpIrp(DeviceObject, Irp);
    if (isFdo && minorFunction != IRP_MN_REMOVE_DEVICE) {
        // The remove handler has dropped this reference itself.
        CfkDecrementIoCount(DeviceObject);
    }
    return status;
}

NTSTATUS NTAPI CfkDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    BOOLEAN isFdo = CfkIsFdo(DeviceObject);
    NTSTATUS status;

    if (isFdo) {
        CfkIncrementIoCount(DeviceObject);
    }
    status = CfkProcessPowerIrp(DeviceObject, Irp);
    if (isFdo) {
        CfkDecrementIoCount(DeviceObject);
    }
    return status;
}

// Flush and system-control requests belong to the lower driver.
NTSTATUS NTAPI CfkDispatchDefault(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return CfkCallCounted(DeviceObject, Irp, CfkPassDown);
}

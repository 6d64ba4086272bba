// VODEVUZA: routing of Plug and Play requests, and what a start of the
// function device does once the start request is complete.
#include "cfk.h"

// Reads the vendor flag byte with a device-control request built for the FDO
// itself and handed straight to its handler. Returns the byte, or 0 when it
// could not be read.
static ULONG CfkReadVendorFlagsAtStart(PDEVICE_OBJECT Fdo)
{
    IO_STATUS_BLOCK ioStatus;
    KEVENT event;
    ULONG flags = 0;
    PIRP irp;
    NTSTATUS status;

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp = IoBuildDeviceIoControlRequest(IOCTL_VORLA_GET_VENDOR_FLAGS, Fdo, NULL, 0, &flags, 1,
                                        FALSE, &event, &ioStatus);
    if (irp == NULL) {
        return 0;
    }

    // The request is not sent through the I/O manager: make the location
    // built for the FDO current, as sending it would have done.
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = Fdo;

    status = VRLReadVendorFlags(Fdo, irp);
    if (status == STATUS_SUCCESS) {
        // The handler has completed the request.
        return flags & 0xFF;
    }

    CfkCompleteRequest(irp, status);
    return 0;
}

// The printer part goes to the child for its identifiers. Its event and lock
// serve reads on the FDO only and are not set up on the child.
static VOID CfkCopyPrinterPart(PPRINTER_PART Child, PPRINTER_PART Fdo)
{
    Child->UserParams[0] = Fdo->UserParams[0];
    Child->UserParams[1] = Fdo->UserParams[1];
    Child->VendorFlags = Fdo->VendorFlags;
    Child->PendingReads = Fdo->PendingReads;
    RtlCopyMemory(Child->IdKey, Fdo->IdKey, sizeof(Child->IdKey));
    RtlCopyMemory(Child->HardwareId, Fdo->HardwareId, sizeof(Child->HardwareId));
    RtlCopyMemory(Child->CompatibleId, Fdo->CompatibleId, sizeof(Child->CompatibleId));
    RtlCopyMemory(Child->Description, Fdo->Description, sizeof(Child->Description));
}

// Runs after a successful start has been completed: nothing here can fail the
// start. Without a child the bus relations stay as they were.
static VOID CfkFinishStart(PDEVICE_OBJECT Fdo)
{
    PPRINTER_PART printer = CfkGetPrinterPart(Fdo);
    PDEVICE_OBJECT child = NULL;

    if (!NT_SUCCESS(CfkCreateChildDevice(Fdo, &child))) {
        child = NULL;
    }

    // After a failure the strings keep what an earlier start built.
    CfkBuildIdStrings(Fdo, printer->IdKey, printer->HardwareId, printer->CompatibleId,
                      printer->Description);

    // Before Plug and Play can learn of the child through bus relations.
    if (child != NULL) {
        CfkCopyPrinterPart(CfkGetPrinterPart(child), printer);
    }

    printer->VendorFlags = CfkReadVendorFlagsAtStart(Fdo);
}

static NTSTATUS CfkFdoStart(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    NTSTATUS status = CfkStartDevice(DeviceObject, Irp);

    if (!NT_SUCCESS(status)) {
        return status;
    }
    CfkFinishStart(DeviceObject);
    // The status the start request was completed with.
    return status;
}

// Only bus relations are answered here; the USB stack answers the others.
static NTSTATUS CfkFdoQueryRelations(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryDeviceRelations.Type ==
        BusRelations) {
        return CfkQueryBusRelations(DeviceObject, Irp);
    }
    return CfkCallLower(DeviceObject, Irp, TRUE);
}

typedef NTSTATUS (*CFK_PNP_HANDLER)(PDEVICE_OBJECT DeviceObject, PIRP Irp);

typedef struct _CFK_PNP_ROUTE {
    UCHAR MinorFunction;
    CFK_PNP_HANDLER Handler;
} CFK_PNP_ROUTE;

// Minor codes of the function device; every other one is passed down with
// its stack location copied.
static const CFK_PNP_ROUTE CfkFdoPnpRoutes[] = {
    {IRP_MN_START_DEVICE, CfkFdoStart},
    {IRP_MN_QUERY_REMOVE_DEVICE, CfkQueryRemoveDevice},
    {IRP_MN_REMOVE_DEVICE, CfkRemoveDevice},
    {IRP_MN_CANCEL_REMOVE_DEVICE, CfkCancelRemoveDevice},
    {IRP_MN_STOP_DEVICE, CfkStopDevice},
    {IRP_MN_QUERY_STOP_DEVICE, CfkQueryStopDevice},
    {IRP_MN_CANCEL_STOP_DEVICE, CfkCancelStopDevice},
    {IRP_MN_QUERY_DEVICE_RELATIONS, CfkFdoQueryRelations},
    {IRP_MN_QUERY_CAPABILITIES, CfkPnpQueryCapabilities},
    {IRP_MN_SURPRISE_REMOVAL, CfkSurpriseRemoval},
};

NTSTATUS CfkProcessPnpIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UCHAR minorFunction;
    ULONG i;

    if (!CfkGetHeader(DeviceObject)->IsFdo) {
        return CfkProcessChildPnpIrp(DeviceObject, Irp);
    }

    minorFunction = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    for (i = 0; i < sizeof(CfkFdoPnpRoutes) / sizeof(CfkFdoPnpRoutes[0]); i++) {
        if (CfkFdoPnpRoutes[i].MinorFunction == minorFunction) {
            return CfkFdoPnpRoutes[i].Handler(DeviceObject, Irp);
        }
    }
    return CfkCallLower(DeviceObject, Irp, TRUE);
}

// Framework power: the capabilities query of add-device, the power requests
// of both device objects, and self-suspend.
#include "cfk.h"

// Asks the stack below for its capabilities with a request of our own, which
// comes back to us uncompleted and is freed here.
NTSTATUS CfkQueryCapabilities(PDEVICE_OBJECT TargetDevice, PDEVICE_CAPABILITIES Capabilities)
{
    PIO_STACK_LOCATION nextStack;
    PIRP irp;
    NTSTATUS status;

    irp = IoAllocateIrp(TargetDevice->StackSize, FALSE);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    RtlZeroMemory(Capabilities, sizeof(DEVICE_CAPABILITIES));
    Capabilities->Size = sizeof(DEVICE_CAPABILITIES);
    Capabilities->Version = 1;
    Capabilities->Address = 0xFFFFFFFF;
    Capabilities->UINumber = 0xFFFFFFFF;

    nextStack = IoGetNextIrpStackLocation(irp);
    nextStack->MajorFunction = IRP_MJ_PNP;
    nextStack->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    nextStack->Parameters.DeviceCapabilities.Capabilities = Capabilities;

    // Every Plug and Play request starts out as not supported.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;

    status = CfkSendOwnRequest(TargetDevice, irp, NULL);
    IoFreeIrp(irp);
    return status;
}

// Power requests, until the power management of both device objects is in
// place: the FDO passes every request down unchanged; the child, which has
// nothing below it, ends each one with the status it carries.
NTSTATUS CfkProcessPowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // Copied, not skipped: PoStartNextPowerIrp must find the FDO's own stack
    // location current, which a skip would already have given up.
    if (CfkGetHeader(DeviceObject)->IsFdo) {
        return CfkPassPowerDown(DeviceObject, Irp, TRUE);
    }

    PoStartNextPowerIrp(Irp);
    return CfkCompleteRequestWithInformation(Irp, Irp->IoStatus.Status);
}

// Self-suspend is not in place yet: the device stays as it is.
NTSTATUS CfkSelfSuspendOrActivate(PDEVICE_OBJECT DeviceObject, BOOLEAN Suspend)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Suspend);
    return STATUS_SUCCESS;
}

// VODEVUZA: routing of power requests, and the power of the child port
// device, which has no hardware of its own and carries system power changes
// over to the function device.
#include "cfk.h"

NTSTATUS CfkProcessPowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack;

    if (!CfkGetHeader(DeviceObject)->IsFdo) {
        return CfkProcessChildPowerIrp(DeviceObject, Irp);
    }

    stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        return CfkWaitWake(DeviceObject, Irp);
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == SystemPowerState) {
            return CfkSetSystemPower(DeviceObject, Irp);
        }
        if (stack->Parameters.Power.Type == DevicePowerState) {
            return CfkSetDevicePower(DeviceObject, Irp);
        }
        break;
    case IRP_MN_QUERY_POWER:
        return CfkQueryPower(DeviceObject, Irp);
    default:
        break;
    }
    // Copied, not skipped: PoStartNextPowerIrp must find the FDO's own stack
    // location current, which a skip would already have given up.
    return CfkPassPowerDown(DeviceObject, Irp, TRUE);
}

// The child's system request ends once the FDO's device request is done.
// A system set-power request may not fail: when the device request did, it
// still succeeds, with the printer left where the device request left it.
VOID NTAPI CfkChildPowerIrp_Complete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                     POWER_STATE PowerState, PVOID Context,
                                     PIO_STATUS_BLOCK IoStatus)
{
    PIRP systemIrp = (PIRP)Context;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(systemIrp);

    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    UNREFERENCED_PARAMETER(IoStatus);

    PoSetPowerState(DeviceObject, SystemPowerState, stack->Parameters.Power.State);
    systemIrp->IoStatus.Status = STATUS_SUCCESS;
    PoStartNextPowerIrp(systemIrp);
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
}

// Nothing is below the child: every request ends here.
static NTSTATUS CfkChildPowerDone(PIRP Irp, NTSTATUS Status)
{
    PoStartNextPowerIrp(Irp);
    return CfkCompleteRequestWithInformation(Irp, Status);
}

static NTSTATUS CfkChildSetSystemPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_OBJECT fdo = CfkGetHeader(DeviceObject)->Peer;
    SYSTEM_POWER_STATE systemState =
        IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.SystemState;
    POWER_STATE target;
    NTSTATUS status;

    if (fdo == NULL) {
        return CfkChildPowerDone(Irp, STATUS_NO_SUCH_DEVICE);
    }
    target.DeviceState = systemState == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;

    // Marked pending first: the completion function may end the request
    // before PoRequestPowerIrp has returned.
    IoMarkIrpPending(Irp);
    status = PoRequestPowerIrp(fdo, IRP_MN_SET_POWER, target, CfkChildPowerIrp_Complete, Irp,
                               NULL);
    if (status != STATUS_PENDING) {
        // Refused: a system set-power request may not fail, so it succeeds
        // with the printer left where it is. It is marked pending, so the
        // dispatch can only report STATUS_PENDING.
        CfkChildPowerDone(Irp, STATUS_SUCCESS);
    }
    return STATUS_PENDING;
}

NTSTATUS CfkProcessChildPowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PDEVICE_OBJECT fdo;
    KIRQL irql = KeGetCurrentIrql();

    // The child is power-pageable: its power requests come at PASSIVE_LEVEL.
    if (irql > APC_LEVEL) {
        DbgPrint("EX: Pageable code called at IRQL %d\n", irql);
        RtlAssert((PVOID) "KeGetCurrentIrql() <= APC_LEVEL", (PVOID)__FILE__, __LINE__, NULL);
    }

    switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == SystemPowerState) {
            return CfkChildSetSystemPower(DeviceObject, Irp);
        }
        if (stack->Parameters.Power.Type == DevicePowerState) {
            // Recorded for the FDO, the device that has the hardware.
            fdo = CfkGetHeader(DeviceObject)->Peer;
            if (fdo != NULL) {
                PoSetPowerState(fdo, DevicePowerState, stack->Parameters.Power.State);
            }
            return CfkChildPowerDone(Irp, STATUS_SUCCESS);
        }
        return CfkChildPowerDone(Irp, STATUS_NOT_IMPLEMENTED);
    case IRP_MN_QUERY_POWER:
        return CfkChildPowerDone(Irp, STATUS_SUCCESS);
    default:
        return CfkChildPowerDone(Irp, STATUS_NOT_SUPPORTED);
    }
}

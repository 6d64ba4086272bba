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

//
// Power requests of the function device. The FDO owns the stack's power
// policy: a system power change becomes a device power request asked of the
// power manager, and the device power requests that pass keep DevicePower
// current.
//

static BOOLEAN CfkIsLowerState(DEVICE_POWER_STATE State)
{
    return State >= PowerDeviceD1 && State <= PowerDeviceD3;
}

// DevicePower is written under PowerCallLock, at up to DISPATCH_LEVEL by the
// completion of a D0 request; the power paths read it under the same lock.
static DEVICE_POWER_STATE CfkCurrentDevicePower(PCFK_CORE Core)
{
    DEVICE_POWER_STATE state;
    KIRQL oldIrql;

    KeAcquireSpinLock(&Core->PowerCallLock, &oldIrql);
    state = Core->DevicePower;
    KeReleaseSpinLock(&Core->PowerCallLock, oldIrql);
    return state;
}

static VOID CfkRecordDevicePower(PCFK_CORE Core, DEVICE_POWER_STATE State)
{
    KIRQL oldIrql;

    KeAcquireSpinLock(&Core->PowerCallLock, &oldIrql);
    Core->DevicePower = State;
    KeReleaseSpinLock(&Core->PowerCallLock, oldIrql);
}

// The device state a system state takes the printer to. While a wait-wake
// request is outstanding below, the bus's own mapping keeps the device able
// to signal the wake; otherwise every sleeping state is D3.
static DEVICE_POWER_STATE CfkDeviceStateForSystem(PCFK_CORE Core, SYSTEM_POWER_STATE SystemState)
{
    if (SystemState == PowerSystemWorking) {
        return PowerDeviceD0;
    }
    if (SystemState < PowerSystemSleeping1 || SystemState > PowerSystemShutdown) {
        // Not a state the table knows: leave the device where it is.
        return CfkCurrentDevicePower(Core);
    }
    if (!Core->WaitWakeEnabled) {
        return PowerDeviceD3;
    }
    return Core->Capabilities.DeviceState[SystemState];
}

// Passes the system request down once its device request is done, whatever
// that request's outcome.
VOID NTAPI CfkDevicePowerRequest_Complete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                          POWER_STATE PowerState, PVOID Context,
                                          PIO_STATUS_BLOCK IoStatus)
{
    PDEVICE_OBJECT fdo = (PDEVICE_OBJECT)Context;
    PCFK_CORE core = CfkGetCore(fdo);
    PIRP systemIrp;

    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    UNREFERENCED_PARAMETER(IoStatus);

    // The slot is free again before the request goes on: once it is passed
    // down, the next system request may arrive at any time.
    systemIrp = core->PendingSystemIrp;
    core->PendingSystemIrp = NULL;
    if (systemIrp != NULL) {
        CfkPassPowerDown(fdo, systemIrp, TRUE);
    }
    CfkDecrementIoCount(fdo);
}

NTSTATUS CfkSetSystemPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    SYSTEM_POWER_STATE systemState =
        IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.SystemState;
    POWER_STATE target;
    NTSTATUS status;

    target.DeviceState = CfkDeviceStateForSystem(core, systemState);
    if (target.DeviceState == CfkCurrentDevicePower(core)) {
        return CfkPassPowerDown(DeviceObject, Irp, TRUE);
    }

    // The system request waits here until the device request has been
    // through the whole stack, this FDO included.
    core->PendingSystemIrp = Irp;
    CfkIncrementIoCount(DeviceObject);
    IoMarkIrpPending(Irp);
    status = PoRequestPowerIrp(core->PhysicalDevice, IRP_MN_SET_POWER, target,
                               CfkDevicePowerRequest_Complete, DeviceObject, NULL);
    if (status != STATUS_PENDING) {
        // No device request will ever come back for it: the system request
        // goes down now, as the completion function would have sent it.
        core->PendingSystemIrp = NULL;
        CfkPassPowerDown(DeviceObject, Irp, TRUE);
        CfkDecrementIoCount(DeviceObject);
    }
    return STATUS_PENDING;
}

// Records a lower-power state as the request passes down; TRUE for D0,
// which is recorded only when it has come back up. The lower state is
// recorded under PowerCallLock, so that a control transfer either is
// counted before it or sees it and is not sent.
BOOLEAN CfkUpdateDevicePower(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State)
{
    if (CfkIsLowerState(State)) {
        CfkRecordDevicePower(CfkGetCore(DeviceObject), State);
    }
    return State == PowerDeviceD0;
}

BOOLEAN CfkBeginPoweredCall(PDEVICE_OBJECT DeviceObject)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    BOOLEAN allowed;
    KIRQL oldIrql;

    KeAcquireSpinLock(&core->PowerCallLock, &oldIrql);
    allowed = !CfkIsLowerState(core->DevicePower);
    if (allowed && core->PowerCalls++ == 0) {
        KeClearEvent(&core->PowerCallsIdleEvent);
    }
    KeReleaseSpinLock(&core->PowerCallLock, oldIrql);
    return allowed;
}

VOID CfkEndPoweredCall(PDEVICE_OBJECT DeviceObject)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    KIRQL oldIrql;

    KeAcquireSpinLock(&core->PowerCallLock, &oldIrql);
    if (--core->PowerCalls == 0) {
        KeSetEvent(&core->PowerCallsIdleEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&core->PowerCallLock, oldIrql);
}

// A suspended device takes no transfers: one still on its way when the
// device goes down would wait for the next D0, and its caller with it (for
// good when the device lowered itself and nothing raises it). So a
// power-down lets the control transfers under way finish first. The wait is
// bounded, a little beyond the second of the timed requests and their
// cancel, so that a device that never answers cannot hold the power change
// for ever; what is still out then waits for D0, as it would without us.
#define CFK_POWER_DOWN_DRAIN_TIMEOUT (-5LL * 10 * 1000 * 1000)

static VOID CfkDrainPoweredCalls(PDEVICE_OBJECT DeviceObject)
{
    LARGE_INTEGER timeout;

    timeout.QuadPart = CFK_POWER_DOWN_DRAIN_TIMEOUT;
    KeWaitForSingleObject(&CfkGetCore(DeviceObject)->PowerCallsIdleEvent, Executive, KernelMode,
                          FALSE, &timeout);
}

// A D0 request back from below: the device is working again whatever the
// lower drivers said, and the requester sees success.
NTSTATUS NTAPI CfkPowerIrp_Complete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PDEVICE_OBJECT fdo = (PDEVICE_OBJECT)Context;

    UNREFERENCED_PARAMETER(DeviceObject);

    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    CfkRecordDevicePower(CfkGetCore(fdo), PowerDeviceD0);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    CfkDecrementIoCount(fdo);
    return STATUS_SUCCESS;
}

NTSTATUS CfkSetDevicePower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DEVICE_POWER_STATE state =
        IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.DeviceState;
    BOOLEAN powerUp;
    NTSTATUS status;

    CfkIncrementIoCount(DeviceObject);
    powerUp = CfkUpdateDevicePower(DeviceObject, state);
    if (CfkIsLowerState(state)) {
        CfkDrainPoweredCalls(DeviceObject);
    }
    IoCopyCurrentIrpStackLocationToNext(Irp);
    if (powerUp) {
        IoSetCompletionRoutine(Irp, CfkPowerIrp_Complete, DeviceObject, TRUE, TRUE, TRUE);
    }
    status = CfkPassPowerDown(DeviceObject, Irp, FALSE);
    if (!powerUp) {
        CfkDecrementIoCount(DeviceObject);
        return status;
    }
    // A D0 request that came back at once has been completed with success
    // by CfkPowerIrp_Complete, whatever the lower drivers returned.
    return status == STATUS_PENDING ? STATUS_PENDING : STATUS_SUCCESS;
}

// The FDO never refuses a query: it is passed down.
NTSTATUS CfkQueryPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return CfkPassPowerDown(DeviceObject, Irp, TRUE);
}

// A wait-wake request is taken only while the device is at DeviceWake or
// deeper; the dispatching thread then stays with it until the bus completes
// it, by a wake or a cancel.
NTSTATUS CfkWaitWake(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    DEVICE_POWER_STATE current;
    KEVENT event;
    NTSTATUS status;

    core->PowerDownLevel = core->Capabilities.DeviceWake;
    current = CfkCurrentDevicePower(core);
    if (current == PowerDeviceD0 || current < core->Capabilities.DeviceWake) {
        PoStartNextPowerIrp(Irp);
        return CfkCompleteRequest(Irp, STATUS_INVALID_DEVICE_STATE);
    }

    core->WaitWakeEnabled = TRUE;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, CfkIrpCompletionRoutine, &event, TRUE, TRUE, TRUE);
    status = CfkPassPowerDown(DeviceObject, Irp, FALSE);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    }

    // Awake (or no longer waiting): an open pipe wants the device working.
    CfkSelfSuspendOrActivate(DeviceObject, FALSE);
    core->WaitWakeEnabled = FALSE;
    return CfkCompleteRequestWithInformation(Irp, Irp->IoStatus.Status);
}

//
// Self-suspend: the device is lowered to PowerDownLevel while no pipe is
// open and raised to D0 when one is opened, through device power requests
// of its own that reach the FDO like any other.
//

// What SelfPowerPending holds while a change of our own is under way.
#define CFK_SELF_POWER_UP 1
#define CFK_SELF_POWER_DOWN 2

VOID NTAPI CfkSelfPowerIrp_Complete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                    POWER_STATE PowerState, PVOID Context,
                                    PIO_STATUS_BLOCK IoStatus)
{
    PDEVICE_OBJECT fdo = (PDEVICE_OBJECT)Context;
    PCFK_CORE core = CfkGetCore(fdo);

    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(IoStatus);

    // A D0 request is the power-up an opener waits for, even when a
    // wait-wake has moved PowerDownLevel meanwhile; its requester clears the
    // flag. A power-down was not waited for by its requester, but an open
    // that came while it was under way waits for its end. The event is set
    // before the flag is cleared: an opener that sees the flag clear goes on
    // to a power-up of its own, clearing the event first, and must not then
    // be released by this power-down's signal.
    KeSetEvent(&core->SelfPowerEvent, IO_NO_INCREMENT, FALSE);
    if (PowerState.DeviceState != PowerDeviceD0) {
        core->SelfPowerPending = 0;
    }
    CfkDecrementIoCount(fdo);
}

NTSTATUS CfkSelfRequestPower(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE Target)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);
    BOOLEAN powerUp = Target == PowerDeviceD0;
    POWER_STATE state;
    NTSTATUS status;

    if (CfkCurrentDevicePower(core) == Target) {
        return STATUS_SUCCESS;
    }

    CfkIncrementIoCount(DeviceObject);
    core->SelfPowerPending = powerUp ? CFK_SELF_POWER_UP : CFK_SELF_POWER_DOWN;
    KeClearEvent(&core->SelfPowerEvent);

    state.DeviceState = Target;
    status = PoRequestPowerIrp(core->PhysicalDevice, IRP_MN_SET_POWER, state,
                               CfkSelfPowerIrp_Complete, DeviceObject, NULL);
    if (status != STATUS_PENDING) {
        core->SelfPowerPending = 0;
        CfkDecrementIoCount(DeviceObject);
        return status;
    }

    // The opener waits for the power-up. A power-down is not waited for:
    // its completion clears the flag, perhaps before PoRequestPowerIrp has
    // even returned, so it is not touched here.
    if (powerUp) {
        KeWaitForSingleObject(&core->SelfPowerEvent, Executive, KernelMode, FALSE, NULL);
        core->SelfPowerPending = 0;
    }
    return STATUS_SUCCESS;
}

VOID CfkWaitForSelfPowerDown(PDEVICE_OBJECT DeviceObject)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);

    if (core->SelfPowerPending == CFK_SELF_POWER_DOWN) {
        KeWaitForSingleObject(&core->SelfPowerEvent, Executive, KernelMode, FALSE, NULL);
    }
}

NTSTATUS CfkSelfSuspendOrActivate(PDEVICE_OBJECT DeviceObject, BOOLEAN Suspend)
{
    PCFK_CORE core = CfkGetCore(DeviceObject);

    for (;;) {
        if (!CfkCanAcceptIoRequests(DeviceObject)) {
            return STATUS_DELETE_PENDING;
        }
        // A system power change is under way: it decides.
        if (core->PendingSystemIrp != NULL) {
            return STATUS_SUCCESS;
        }
        if (Suspend && core->OpenPipeCount != 0) {
            return STATUS_SUCCESS;
        }
        if (!Suspend && core->OpenPipeCount == 0) {
            return STATUS_SUCCESS;
        }
        // Self-suspend is enabled only with a lower state to go to.
        if (!CfkIsLowerState(core->PowerDownLevel)) {
            return STATUS_SUCCESS;
        }
        if (core->SelfPowerPending == 0) {
            break;
        }
        // Another change of our own is under way. Only a power-down that an
        // open would otherwise overtake is waited for: once it has passed,
        // the device is raised again. Anything else is left to that change.
        if (Suspend || core->SelfPowerPending != CFK_SELF_POWER_DOWN) {
            return STATUS_SUCCESS;
        }
        KeWaitForSingleObject(&core->SelfPowerEvent, Executive, KernelMode, FALSE, NULL);
    }
    return CfkSelfRequestPower(DeviceObject, Suspend ? core->PowerDownLevel : PowerDeviceD0);
}

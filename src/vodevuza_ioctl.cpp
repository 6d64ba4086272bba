// The control-code table, and the printer-class and vendor requests of this
// printer family: the IEEE 1284 device ID, the port status byte, the soft
// reset, the vendor flag byte and the vendor value.
#include "cfk.h"

// Printer-class requests (bRequest) of the USB printer class.
#define CFK_CLASS_GET_DEVICE_ID 0
#define CFK_CLASS_GET_PORT_STATUS 1
#define CFK_CLASS_SOFT_RESET 2

// Vendor requests of this printer family.
#define VRL_VENDOR_GET_VALUE 0x00
#define VRL_VENDOR_GET_FLAGS 0xFF

// Length field in front of the IEEE 1284 ID text.
#define CFK_ID_LENGTH_FIELD 2

// The most a control transfer carries (its wLength is 16 bits); the length
// field of a device ID cannot name a longer one either.
#define CFK_MAX_CONTROL_TRANSFER 0xFFFF

NTSTATUS CfkClassOrVendorRequest(PDEVICE_OBJECT DeviceObject, USHORT UrbFunction,
                                 ULONG TransferFlags, UCHAR Request, PVOID Buffer,
                                 PULONG Length, BOOLEAN Timed)
{
    USHORT size = (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *request;
    PURB urb;
    NTSTATUS status;

    urb = (PURB)CfkAllocatePool(NonPagedPool, size);
    if (urb == NULL) {
        *Length = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, size);
    urb->UrbHeader.Length = size;
    urb->UrbHeader.Function = UrbFunction;
    request = &urb->UrbControlVendorClassRequest;
    request->TransferFlags = TransferFlags;
    request->TransferBufferLength = *Length;
    request->TransferBuffer = *Length != 0 ? Buffer : NULL;
    request->TransferBufferMDL = NULL;
    request->UrbLink = NULL;
    request->RequestTypeReservedBits = 0;
    request->Request = Request;
    request->Value = 0;
    request->Index = 0;

    if (CfkBeginPoweredCall(DeviceObject)) {
        status = Timed ? CfkCallUsbdTimed(DeviceObject, urb) : CfkCallUsbd(DeviceObject, urb);
        CfkEndPoweredCall(DeviceObject);
    } else {
        // A suspended device takes no transfers; the hub would refuse it so.
        request->TransferBufferLength = 0;
        status = STATUS_DEVICE_POWERED_OFF;
    }

    // The USB stack leaves the bytes it moved in the URB; never more than asked.
    if (request->TransferBufferLength < *Length) {
        *Length = request->TransferBufferLength;
    }
    CfkFreePool(urb);
    return status;
}

static ULONG CfkOutputLength(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

// Reads the device ID into a zeroed pool block, so bytes the printer did not
// send reach the requester as zeros.
static NTSTATUS CfkReadDeviceId(PDEVICE_OBJECT DeviceObject, ULONG Length, BOOLEAN Timed,
                                PUCHAR *Reply)
{
    PUCHAR reply;
    ULONG transferred = Length;
    NTSTATUS status;

    *Reply = NULL;
    reply = (PUCHAR)CfkAllocatePool(NonPagedPool, Length != 0 ? Length : 1);
    if (reply == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(reply, Length != 0 ? Length : 1);
    status = CfkClassOrVendorRequest(DeviceObject, URB_FUNCTION_CLASS_INTERFACE,
                                     USBD_TRANSFER_DIRECTION_IN, CFK_CLASS_GET_DEVICE_ID,
                                     reply, &transferred, Timed);
    if (!NT_SUCCESS(status)) {
        CfkFreePool(reply);
        return status;
    }
    *Reply = reply;
    return STATUS_SUCCESS;
}

// The requester's buffer may be larger than any device ID: the transfer asks
// for at most what one control transfer carries, and the output past the
// reply is zeroed.
static ULONG CfkDeviceIdTransferLength(ULONG Wanted)
{
    return Wanted < CFK_MAX_CONTROL_TRANSFER ? Wanted : CFK_MAX_CONTROL_TRANSFER;
}

// Fills the requester's Length bytes with Count bytes of the reply, then zeros.
static VOID CfkCopyDeviceId(PIRP Irp, ULONG Length, PUCHAR Reply, ULONG Count)
{
    if (Length == 0) {
        return;
    }
    if (Count > Length) {
        Count = Length;
    }
    RtlZeroMemory((PUCHAR)Irp->AssociatedIrp.SystemBuffer + Count, Length - Count);
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, Reply, Count);
}

NTSTATUS CfkGetDeviceId(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ULONG length = CfkOutputLength(Irp);
    ULONG transfer = CfkDeviceIdTransferLength(length);
    PUCHAR reply;
    NTSTATUS status;

    status = CfkReadDeviceId(DeviceObject, transfer, FALSE, &reply);
    if (!NT_SUCCESS(status)) {
        return CfkControlFailure(Irp, status);
    }
    CfkCopyDeviceId(Irp, length, reply, transfer);
    CfkFreePool(reply);
    return CfkControlSuccess(Irp, length);
}

NTSTATUS VRLQueryDeviceId(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ULONG length = CfkOutputLength(Irp);
    ULONG transfer;
    PUCHAR reply;
    NTSTATUS status;

    // The length field comes on top of the text the requester wants.
    if (length > CFK_MAX_CONTROL_TRANSFER - CFK_ID_LENGTH_FIELD) {
        transfer = CFK_MAX_CONTROL_TRANSFER;
    } else {
        transfer = length + CFK_ID_LENGTH_FIELD;
    }
    status = CfkReadDeviceId(DeviceObject, transfer, TRUE, &reply);
    if (!NT_SUCCESS(status)) {
        return CfkControlFailure(Irp, status);
    }
    // The caller gets the text without its length field.
    CfkCopyDeviceId(Irp, length, reply + CFK_ID_LENGTH_FIELD, transfer - CFK_ID_LENGTH_FIELD);
    CfkFreePool(reply);
    return CfkControlSuccess(Irp, length);
}

NTSTATUS CfkGetPrinterStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UCHAR portStatus = 0;
    ULONG length = sizeof(portStatus);
    NTSTATUS status;

    if (CfkOutputLength(Irp) < sizeof(portStatus)) {
        return CfkControlFailure(Irp, STATUS_BUFFER_TOO_SMALL);
    }
    status = CfkClassOrVendorRequest(DeviceObject, URB_FUNCTION_CLASS_INTERFACE,
                                     USBD_TRANSFER_DIRECTION_IN, CFK_CLASS_GET_PORT_STATUS,
                                     &portStatus, &length, FALSE);
    if (!NT_SUCCESS(status)) {
        return CfkControlFailure(Irp, status);
    }
    *(PUCHAR)Irp->AssociatedIrp.SystemBuffer = portStatus;
    return CfkControlSuccess(Irp, sizeof(portStatus));
}

NTSTATUS CfkSoftReset(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ULONG length = 0;
    NTSTATUS status;

    status = CfkClassOrVendorRequest(DeviceObject, URB_FUNCTION_CLASS_INTERFACE, 0,
                                     CFK_CLASS_SOFT_RESET, NULL, &length, FALSE);
    if (!NT_SUCCESS(status)) {
        return CfkControlFailure(Irp, status);
    }
    return CfkControlSuccess(Irp, 0);
}

// Whether the requester's own output address (METHOD_NEITHER) takes Length
// bytes: present and, for a user-mode requester, writable user memory.
static BOOLEAN CfkCanWriteRequesterAddress(PIRP Irp, ULONG Length)
{
    return Irp->UserBuffer != NULL &&
           NT_SUCCESS(CfkGuardedCopyToUser(Irp->UserBuffer, NULL, Length, Irp->RequestorMode));
}

NTSTATUS VRLGetVendorValue(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PPRINTER_PART printer = CfkGetPrinterPart(DeviceObject);
    UCHAR value[4] = {0, 0, 0, 0};
    UCHAR reversed[4];
    ULONG length = sizeof(value);
    NTSTATUS status;

    // Only printers that set bit 0 of their flag byte know this request.
    if ((printer->VendorFlags & 1) == 0) {
        return CfkControlFailure(Irp, STATUS_NOT_SUPPORTED);
    }
    if (CfkOutputLength(Irp) < sizeof(value)) {
        return CfkControlFailure(Irp, STATUS_BUFFER_TOO_SMALL);
    }
    // A bad address is refused before the printer is asked; the copy below
    // is guarded again, as the address may go bad meanwhile.
    if (!CfkCanWriteRequesterAddress(Irp, sizeof(value))) {
        return CfkControlFailure(Irp, STATUS_ACCESS_DENIED);
    }
    status = CfkClassOrVendorRequest(DeviceObject, URB_FUNCTION_VENDOR_INTERFACE,
                                     USBD_TRANSFER_DIRECTION_IN, VRL_VENDOR_GET_VALUE,
                                     value, &length, TRUE);
    if (!NT_SUCCESS(status)) {
        return CfkControlFailure(Irp, status);
    }

    // The device sends a big-endian number; the requester reads a
    // little-endian one.
    reversed[0] = value[3];
    reversed[1] = value[2];
    reversed[2] = value[1];
    reversed[3] = value[0];
    if (Irp->UserBuffer == NULL ||
        !NT_SUCCESS(CfkGuardedCopyToUser(Irp->UserBuffer, reversed, sizeof(reversed),
                                         Irp->RequestorMode))) {
        return CfkControlFailure(Irp, STATUS_ACCESS_DENIED);
    }
    return CfkControlSuccess(Irp, sizeof(reversed));
}

NTSTATUS VRLReadVendorFlags(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PPRINTER_PART printer = CfkGetPrinterPart(DeviceObject);
    ULONG outputLength = CfkOutputLength(Irp);
    UCHAR flags = 0;
    UCHAR value[4];
    ULONG length = sizeof(flags);
    NTSTATUS status;

    if (outputLength < sizeof(flags)) {
        return CfkControlFailure(Irp, STATUS_BUFFER_TOO_SMALL);
    }
    status = CfkClassOrVendorRequest(DeviceObject, URB_FUNCTION_VENDOR_INTERFACE,
                                     USBD_TRANSFER_DIRECTION_IN, VRL_VENDOR_GET_FLAGS,
                                     &flags, &length, TRUE);
    if (!NT_SUCCESS(status)) {
        return CfkControlFailure(Irp, status);
    }

    // The byte, zero-extended to 32 bits (little-endian); only as many bytes
    // as the output holds, the caller's 32-bit variable being preset to 0.
    value[0] = flags;
    value[1] = 0;
    value[2] = 0;
    value[3] = 0;
    if (Irp->UserBuffer == NULL ||
        !NT_SUCCESS(CfkGuardedCopyToUser(Irp->UserBuffer, value,
                                         outputLength >= sizeof(value) ? sizeof(value) : 1,
                                         Irp->RequestorMode))) {
        return CfkControlFailure(Irp, STATUS_ACCESS_DENIED);
    }
    printer->VendorFlags = flags;
    return CfkControlSuccess(Irp, sizeof(flags));
}

// IOCTL_VORLA_GET_VENDOR_FLAGS: the whole 32-bit value at the requester's
// address.
static NTSTATUS CfkReturnVendorFlags(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ULONG value = CfkGetPrinterPart(DeviceObject)->VendorFlags;
    NTSTATUS status;

    if (CfkOutputLength(Irp) < sizeof(value)) {
        return CfkControlFailure(Irp, STATUS_BUFFER_TOO_SMALL);
    }
    if (Irp->UserBuffer == NULL) {
        return CfkControlFailure(Irp, STATUS_ACCESS_VIOLATION);
    }
    status = CfkGuardedCopyToUser(Irp->UserBuffer, &value, sizeof(value), Irp->RequestorMode);
    if (!NT_SUCCESS(status)) {
        return CfkControlFailure(Irp, status);
    }
    return CfkControlSuccess(Irp, sizeof(value));
}

// The control-code table. Only the function device gets here: the dispatch
// routine refuses control requests on the child.
NTSTATUS CfkProcessIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;

    switch (code) {
    case IOCTL_PAR_QUERY_DEVICE_ID:         return VRLQueryDeviceId(DeviceObject, Irp);
    case IOCTL_VORLA_GET_DEVICE_ID:         return CfkGetDeviceId(DeviceObject, Irp);
    case IOCTL_VORLA_GET_PORT_STATUS:       return CfkGetPrinterStatus(DeviceObject, Irp);
    case IOCTL_VORLA_SOFT_RESET:            return CfkSoftReset(DeviceObject, Irp);
    case IOCTL_VORLA_GET_DEVICE_DESCRIPTOR: return CfkIoctlGetDeviceDescriptor(DeviceObject, Irp);
    case IOCTL_VORLA_GET_CONFIG_DESCRIPTOR: return CfkIoctlGetConfigDescriptor(DeviceObject, Irp);
    case IOCTL_VORLA_RESET_PIPE:            return CfkIoctlResetPipe(DeviceObject, Irp);
    case IOCTL_VORLA_RESET_PORT:            return CfkResetIfPortDisabled(DeviceObject, Irp);
    case IOCTL_VORLA_GET_DEVICE_STATUS:
        return CfkIoctlGetStatus(DeviceObject, Irp, URB_FUNCTION_GET_STATUS_FROM_DEVICE);
    case IOCTL_VORLA_GET_INTERFACE_STATUS:
        return CfkIoctlGetStatus(DeviceObject, Irp, URB_FUNCTION_GET_STATUS_FROM_INTERFACE);
    case IOCTL_VORLA_GET_ENDPOINT_STATUS:
        return CfkIoctlGetStatus(DeviceObject, Irp, URB_FUNCTION_GET_STATUS_FROM_ENDPOINT);
    case IOCTL_VORLA_SET_USER_PARAMS:       return CfkIoctlSetUserParams(DeviceObject, Irp);
    case IOCTL_VORLA_GET_VENDOR_FLAGS:      return CfkReturnVendorFlags(DeviceObject, Irp);
    case IOCTL_VORLA_GET_VENDOR_VALUE:      return VRLGetVendorValue(DeviceObject, Irp);
    default:
        return CfkControlFailure(Irp, STATUS_INVALID_PARAMETER);
    }
}

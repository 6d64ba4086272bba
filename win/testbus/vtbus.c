/*
 * vtbus.sys: the test bus driver of the Wine harness. Test harness only; it
 * never ships with VODEVUZA.sys.
 *
 * It is the function driver of a root-enumerated device (hardware ID
 * VTBUS_ROOT_HARDWARE_ID). When that device starts, the bus plugs in one child
 * PDO, a virtual USB printer on hub port 1, whose descriptors, replies and
 * identifiers come from vtprinter_tables.h, generated at build time from the
 * emulation's built-in printer description. The function driver the platform
 * loads above the child (VODEVUZA.sys) talks to it with the internal USB
 * requests a hub port answers; a control device (VTBUS_DEVICE_NAME) lets the
 * test program look at what the printer saw and send requests the platform
 * never sends by itself (vtbus_ioctl.h).
 *
 * The printer answers as the emulated bus and printer answer the same URBs:
 * the same checks of URB lengths and pipe handles, the same setup packets, the
 * same stalls, short-packet rules and halts.
 *
 * One child at a time. All state of the bus lives in one structure, guarded by
 * one spin lock; IRPs are completed outside the lock.
 */
#include <ntddk.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include "vtbus_ioctl.h"
#include "vtprinter_tables.h"

/* Tag on the pool blocks the bus allocates. Blocks the bus frees itself go back through
   ExFreePoolWithTag with the same tag, so a new allocation here has to use it too. */
#define VT_TAG 0x73754256u /* "VBus" */
/* Number of records in the URB log ring. Record n sits in slot n % 4096, so after 5000 URBs the
   ring holds records 904 to 4999 and the first 904 are overwritten. */
#define VT_LOG_SIZE 4096u
/* Capacity of the queue of IN messages. VtPlug stops copying the printer's own messages at this
   count, and IOCTL_VTBUS_QUEUE_IN answers STATUS_DEVICE_BUSY once the queue is full. */
#define VT_MAX_IN_MESSAGES 64u
/* Number of opens that can hold a substituted name at one time. With no slot free, VtWrappedCreate
   passes the open on with its empty name and keeps the pending name for a later one. */
#define VT_MAX_NAMED_FILES 32u

/* Kinds of device object of this driver. */
#define VT_KIND_CONTROL 1u
#define VT_KIND_FDO 2u
#define VT_KIND_PDO 3u

/* Device extension shared by the control device, the bus FDO and the child PDO. VtDispatch reads
   Kind before anything else to decide who handles an IRP, so Kind must be set before
   DO_DEVICE_INITIALIZING is cleared and requests can arrive. */
typedef struct _VT_EXTENSION {
    ULONG Kind;
    PDEVICE_OBJECT Lower; /* FDO: the root PDO below it */
} VT_EXTENSION, *PVT_EXTENSION;

/* One endpoint of the printer as both sides of the cable see it. The two halts are separate: a
   transfer that finds DeviceHalted set ends with a stall and sets HostHalted as well, so clearing
   only one of them is not enough to get transfers moving again. VtPlug fills in address, type and
   packet size; a configuration adds the handle and the transfer limit. */
typedef struct _VT_PIPE {
    UCHAR Address;
    UCHAR Type;
    USHORT PacketSize;
    /* Upper bound for one transfer, taken from the select-configuration URB (or the USBD default
       when that field was 0). VtBulk refuses a longer transfer as an invalid parameter. */
    ULONG MaxTransferSize;
    /* NULL while the device is unconfigured. Each accepted configuration writes a new value that
       contains the generation, so a handle kept from an earlier configuration does not match. */
    USBD_PIPE_HANDLE Handle;
    BOOLEAN HostHalted;   /* refuses transfers until its pipe is reset */
    /* The status that set HostHalted. Later transfers on the pipe end with this same status until
       a pipe reset, a port reset or a new configuration clears the halt. */
    USBD_STATUS HaltStatus;
    BOOLEAN DeviceHalted; /* the endpoint's halt feature */
} VT_PIPE;

/* One message waiting on the IN endpoint. Bytes is a pool block the queue owns; Sent counts what
   has gone out so far and never passes Length. Reaching Length does not by itself end the message:
   only a packet shorter than the packet size does, which for an exact multiple is an extra empty
   one. */
typedef struct _VT_IN_MESSAGE {
    PUCHAR Bytes;
    ULONG Length;
    ULONG Sent;
} VT_IN_MESSAGE;

/* A file object VODEVUZA's device was opened with, and the name it was given. */
typedef struct _VT_NAMED_FILE {
    /* NULL marks a free slot, which is why VtNamedSlot(NULL) finds room for a new entry. */
    PFILE_OBJECT FileObject;
    /* The file object's name as it was before the substitution. It is put back before Buffer is
       freed, so the file object is not left pointing at freed pool. */
    UNICODE_STRING Original;
    PWCHAR Buffer;
} VT_NAMED_FILE;

/* The one instance, VtBus, holds all of the bus's state. Most fields change under Lock, but a few
   counters in State (PoRequestCount, PartialMdlCount, PowerIrpCount) are raised with interlocked
   operations because their callers do not take the lock. */
typedef struct _VT_BUS {
    KSPIN_LOCK Lock;
    PDRIVER_OBJECT Driver;
    PDEVICE_OBJECT Control;
    PDEVICE_OBJECT Fdo;
    BOOLEAN LinkCreated;

    /* The child. Pdo stays set from its creation to its deletion; Present
     * says whether it is in the bus relations. */
    PDEVICE_OBJECT Pdo;
    /* Cleared by an unplug while Pdo is still set. The platform then sees empty bus relations and
       removes the child, and it is that remove request which deletes the PDO. */
    BOOLEAN Present;
    BOOLEAN Started;
    /* Set by IRP_MN_REMOVE_DEVICE and cleared by the next start or plug. A printer that was
       removed but is still plugged in can therefore be started again on the same PDO. */
    BOOLEAN RemovedFlag;
    ULONG Generation; /* of pipe handles: a new configuration makes new ones */
    /* 0 means unconfigured. Pipe handle lookups, class and vendor requests, and interface status
       requests all fail in that state. */
    UCHAR ConfigurationValue;
    VT_PIPE Pipes[VT_ENDPOINT_COUNT];
    LIST_ENTRY HeldIn; /* bulk IN IRPs waiting for data */
    VT_IN_MESSAGE In[VT_MAX_IN_MESSAGES];
    /* Messages in use, oldest at In[0]. A finished message is freed and the rest move down one
       place, so entries 0 to InCount - 1 own a pool block each and those above own nothing. */
    ULONG InCount;

    /* Copied out as a whole by IOCTL_VTBUS_GET_STATE and zeroed by VtPlug, so its counters cover
       the time since the printer was last plugged in. */
    VTBUS_STATE State;

    PUCHAR Capture;
    ULONG CaptureLength;
    /* Bytes allocated for Capture, never less than CaptureLength. Clearing the capture resets only
       the length; the block is kept for reuse and freed in VtUnload. */
    ULONG CaptureSize;

    VTBUS_URB_RECORD *Log; /* ring of VT_LOG_SIZE */
    ULONG LogCount;        /* records since the last clear (may exceed the ring) */

    /* Harness stand-ins (see below). */
    LONG Patching;
    PDRIVER_OBJECT FunctionDriver;
    /* The function driver's own create entry, saved before VtWrappedCreate takes its place. The
       wrapper calls through it, so it must be set before the wrapper becomes reachable.
       FunctionClose works the same way. */
    PDRIVER_DISPATCH FunctionCreate;
    PDRIVER_DISPATCH FunctionClose;
    /* Name for one later create, up to 64 characters (128 bytes) with no terminator stored.
       VtWrappedCreate adds the terminating NUL in the copy it hands to the file object. */
    WCHAR CreateName[64];
    USHORT CreateNameLength; /* bytes; 0: none */
    VT_NAMED_FILE Named[VT_MAX_NAMED_FILES];
} VT_BUS;

static VT_BUS VtBus;

static PVT_EXTENSION VtExt(PDEVICE_OBJECT Device)
{
    return (PVT_EXTENSION)Device->DeviceExtension;
}

/* Ends an IRP and hands back the status, so that a dispatch routine can finish with one return.
   The IRP may be gone once this returns, and the upper drivers' completion routines run inside the
   call; for both reasons callers leave VtBus.Lock first and do not look at the IRP afterwards. */
static NTSTATUS VtComplete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

/* The status a USBD status ends an IRP with, as the emulated bus maps it. */
static NTSTATUS VtNtStatus(USBD_STATUS Usbd)
{
    switch (Usbd) {
    case USBD_STATUS_SUCCESS: return STATUS_SUCCESS;
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE: return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_INSUFFICIENT_RESOURCES: return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_TIMEOUT: return STATUS_IO_TIMEOUT;
    case USBD_STATUS_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_BUFFER_TOO_SMALL: return STATUS_BUFFER_TOO_SMALL;
    case USBD_STATUS_ERROR_BUSY: return STATUS_DEVICE_BUSY;
    /* Codes without a line of their own keep only success or failure. A stall, an overrun or an
       underrun reaches the caller as STATUS_UNSUCCESSFUL, and the exact reason has to be read from
       the URB's own status. */
    default: return USBD_SUCCESS(Usbd) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
}

/* ------------------------------------------------------------------------
 * URB log and capture
 * ------------------------------------------------------------------------ */

/* Called under the lock. */
static void VtLogLocked(USHORT Function, UCHAR Endpoint, const UCHAR *Setup, ULONG Length,
                        ULONG Transferred, USBD_STATUS Usbd)
{
    VTBUS_URB_RECORD *record;

    /* Counted before the test for a log buffer, so UrbCount stays right when the allocation in
       DriverEntry failed and no records are kept. */
    VtBus.State.UrbCount++;
    if (VtBus.Log == NULL) {
        return;
    }
    /* LogCount keeps rising and only its remainder picks the slot: count 4096 gives slot 0 again
       and replaces the oldest record. The record is zeroed first, so a URB without a setup packet
       shows eight zero bytes and not those of the record it replaced. */
    record = &VtBus.Log[VtBus.LogCount % VT_LOG_SIZE];
    RtlZeroMemory(record, sizeof(*record));
    record->Function = Function;
    record->EndpointAddress = Endpoint;
    if (Setup != NULL) {
        RtlCopyMemory(record->Setup, Setup, 8);
    }
    record->Length = Length;
    record->Transferred = Transferred;
    record->UsbdStatus = (LONG)Usbd;
    VtBus.LogCount++;
}

/* Called under the lock (non-paged pool at raised IRQL). */
static BOOLEAN VtCaptureLocked(const UCHAR *Data, ULONG Length)
{
    /* Compares with the space left and does not add the two lengths, since a sum could wrap
       around. Example: with 60000 of 65536 bytes used, 5536 are left; a transfer of 10000 doubles
       the size once to 131072, which leaves 71072. */
    if (Length > VtBus.CaptureSize - VtBus.CaptureLength) {
        ULONG size = VtBus.CaptureSize ? VtBus.CaptureSize : 65536;
        PUCHAR bigger;

        while (size - VtBus.CaptureLength < Length) {
            /* Stops the doubling before it can overflow 32 bits: 0x40000000 may still double to
               0x80000000, but nothing larger is tried. The transfer then fails and the capture so
               far is unchanged. */
            if (size > 0x40000000u) {
                return FALSE;
            }
            size *= 2;
        }
        bigger = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, size, VT_TAG);
        if (bigger == NULL) {
            return FALSE;
        }
        /* The old block is copied and freed only after the larger one exists, so a failed
           allocation loses no captured data. */
        if (VtBus.Capture != NULL) {
            RtlCopyMemory(bigger, VtBus.Capture, VtBus.CaptureLength);
            ExFreePoolWithTag(VtBus.Capture, VT_TAG);
        }
        VtBus.Capture = bigger;
        VtBus.CaptureSize = size;
    }
    RtlCopyMemory(VtBus.Capture + VtBus.CaptureLength, Data, Length);
    VtBus.CaptureLength += Length;
    /* Kept in step with CaptureLength here and by IOCTL_VTBUS_CLEAR_CAPTURE. VtPlug zeroes it with
       the rest of State but keeps the captured bytes. */
    VtBus.State.OutBytes += Length;
    return TRUE;
}

/* ------------------------------------------------------------------------
 * The printer: control requests
 * ------------------------------------------------------------------------ */

typedef struct _VT_SETUP {
    UCHAR RequestType;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Length;
} VT_SETUP;

/* Writes the eight setup bytes in wire order, low byte first for the 16-bit fields. A Value of
   0x0302 becomes the bytes 02 03. The log stores this form, while VtControlLocked works on the
   structure. */
static void VtSetupBytes(const VT_SETUP *Setup, UCHAR Bytes[8])
{
    Bytes[0] = Setup->RequestType;
    Bytes[1] = Setup->Request;
    Bytes[2] = (UCHAR)(Setup->Value & 0xFF);
    Bytes[3] = (UCHAR)(Setup->Value >> 8);
    Bytes[4] = (UCHAR)(Setup->Index & 0xFF);
    Bytes[5] = (UCHAR)(Setup->Index >> 8);
    Bytes[6] = (UCHAR)(Setup->Length & 0xFF);
    Bytes[7] = (UCHAR)(Setup->Length >> 8);
}

/* Finds a pipe by endpoint address, direction bit included. Addresses are set by VtPlug, so this
   works before the device is configured too; callers that need a configuration test
   ConfigurationValue themselves. */
static VT_PIPE *VtPipeByAddressLocked(UCHAR Address)
{
    ULONG i;

    for (i = 0; i < VT_ENDPOINT_COUNT; ++i) {
        if (VtBus.Pipes[i].Address == Address) {
            return &VtBus.Pipes[i];
        }
    }
    return NULL;
}

static VT_PIPE *VtPipeByHandleLocked(USBD_PIPE_HANDLE Handle)
{
    ULONG i;

    /* A NULL handle is refused outright because the pipes of an unconfigured device hold NULL
       handles, and the search below would match the first of them. */
    if (Handle == NULL || VtBus.ConfigurationValue == 0) {
        return NULL;
    }
    for (i = 0; i < VT_ENDPOINT_COUNT; ++i) {
        if (VtBus.Pipes[i].Handle == Handle) {
            return &VtBus.Pipes[i];
        }
    }
    return NULL;
}

/* True only for an interface of class 7, the USB printer class. VtKnownInterface accepts an
   interface of any class and serves the standard GET_STATUS request. */
static BOOLEAN VtPrinterInterface(USHORT Number)
{
    ULONG i;

    for (i = 0; i < VT_INTERFACE_COUNT; ++i) {
        if (VtInterfaceNumbers[i] == Number && VtInterfaceClasses[i] == 7) {
            return TRUE;
        }
    }
    return FALSE;
}

static BOOLEAN VtKnownInterface(USHORT Number)
{
    ULONG i;

    for (i = 0; i < VT_INTERFACE_COUNT; ++i) {
        if (VtInterfaceNumbers[i] == Number) {
            return TRUE;
        }
    }
    return FALSE;
}

/* Answers a setup packet as the emulated printer does. IN data goes to Out
 * (at most Setup->Length bytes, Room bytes available); returns FALSE for a
 * stall. Called under the lock. */
static BOOLEAN VtControlLocked(const VT_SETUP *Setup, PUCHAR Out, ULONG Room, ULONG *Moved)
{
    /* Splits the request type byte: bit 7 is the direction, bits 5 and 6 the type, bits 0 to 4 the
       recipient. For example 0xA1 is an IN request (0x80) of class type (0x20) to an interface
       (1). */
    const BOOLEAN in = (Setup->RequestType & 0x80) != 0;
    const UCHAR type = Setup->RequestType & 0x60;
    const UCHAR recipient = Setup->RequestType & 0x1F;
    const UCHAR *data = NULL;
    /* Holds the one- and two-byte answers that are put together here. It is declared for the whole
       function because data may still point into it when the copy at the end runs. */
    UCHAR small[4];
    ULONG length = 0;
    ULONG take;

    *Moved = 0;
    if (type == 0x00) {
        switch (Setup->Request) {
        case USB_REQUEST_GET_DESCRIPTOR: {
            const UCHAR index = (UCHAR)(Setup->Value & 0xFF);
            if (!in || recipient != 0) {
                return FALSE;
            }
            switch (Setup->Value >> 8) {
            case USB_DEVICE_DESCRIPTOR_TYPE:
                data = VtDeviceDescriptor;
                length = VtDeviceDescriptorLength;
                break;
            case USB_CONFIGURATION_DESCRIPTOR_TYPE:
                /* The printer has a single configuration, so only index 0 exists. A device
                   descriptor request ignores the index. */
                if (index != 0) {
                    return FALSE;
                }
                data = VtConfigurationDescriptor;
                length = VtConfigurationDescriptorLength;
                break;
            case USB_STRING_DESCRIPTOR_TYPE:
                /* The index is compared with the table size before the table is read. A string
                   whose descriptor is empty stalls in the same way as one that does not exist. */
                if (index >= VT_STRING_COUNT || VtStringLengths[index] == 0) {
                    return FALSE;
                }
                data = VtStrings[index];
                length = VtStringLengths[index];
                break;
            default:
                return FALSE;
            }
            break;
        }
        case USB_REQUEST_GET_STATUS: {
            USHORT word;
            /* Only the exact standard form is accepted: IN, value 0 and a length of 2. Anything
               else stalls. */
            if (!in || Setup->Value != 0 || Setup->Length != 2) {
                return FALSE;
            }
            if (recipient == 0) {
                word = VT_DEVICE_STATUS;
            } else if (recipient == 1) {
                if (!VtKnownInterface(Setup->Index) || VtBus.ConfigurationValue == 0) {
                    return FALSE;
                }
                word = VT_INTERFACE_STATUS;
            } else if (recipient == 2) {
                const UCHAR address = (UCHAR)(Setup->Index & 0xFF);
                VT_PIPE *pipe = VtPipeByAddressLocked(address);
                /* Endpoint 0, in either direction, answers even while unconfigured and needs no
                   entry in Pipes. Another address must belong to a pipe of a configured device. */
                if ((address & 0x7F) != 0 && (pipe == NULL || VtBus.ConfigurationValue == 0)) {
                    return FALSE;
                }
                /* Bit 0 of an endpoint's status word is its halt feature, so the pipe's state at
                   this moment is added to the fixed value from the tables. HostHalted does not
                   show here, because the device knows nothing of it. */
                word = (USHORT)(VT_ENDPOINT_STATUS | ((pipe != NULL && pipe->DeviceHalted) ? 1 : 0));
            } else {
                return FALSE;
            }
            small[0] = (UCHAR)(word & 0xFF);
            small[1] = (UCHAR)(word >> 8);
            data = small;
            length = 2;
            break;
        }
        default:
            return FALSE;
        }
    } else if (type == 0x20) {
        /* Printer-class requests, to the printer iface, configured. */
        if (recipient != 1 || VtBus.ConfigurationValue == 0) {
            return FALSE;
        }
        switch (Setup->Request) {
        case 0: /* GET_DEVICE_ID: iface in the high byte of wIndex */
            if (!in || !VtPrinterInterface(Setup->Index >> 8)) {
                return FALSE;
            }
            data = VtDeviceIdReply;
            length = VtDeviceIdReplyLength;
            break;
        case 1: /* GET_PORT_STATUS */
            if (!in || !VtPrinterInterface(Setup->Index & 0xFF)) {
                return FALSE;
            }
            small[0] = VT_PORT_STATUS;
            data = small;
            length = 1;
            break;
        case 2: { /* SOFT_RESET: flushes the IN data and clears the halts */
            ULONG i;
            if (in || !VtPrinterInterface(Setup->Index & 0xFF)) {
                return FALSE;
            }
            /* Each queued message owns its block, so the blocks are freed before the count drops
               to 0. Messages sent in part go as well. */
            for (i = 0; i < VtBus.InCount; ++i) {
                ExFreePoolWithTag(VtBus.In[i].Bytes, VT_TAG);
            }
            VtBus.InCount = 0;
            /* Only the printer's side of the halts is cleared. A pipe halted on the host side
               still refuses transfers until the driver resets it. */
            for (i = 0; i < VT_ENDPOINT_COUNT; ++i) {
                VtBus.Pipes[i].DeviceHalted = FALSE;
            }
            return TRUE;
        }
        default:
            return FALSE;
        }
    } else if (type == 0x40) {
        if (recipient != 1 || VtBus.ConfigurationValue == 0 || !in) {
            return FALSE;
        }
        switch (Setup->Request) {
        case 0xFF:
            small[0] = VT_VENDOR_FLAGS;
            data = small;
            length = 1;
            break;
        case 0:
            data = VtVendorValue;
            length = VtVendorValueLength;
            break;
        default:
            return FALSE;
        }
    } else {
        return FALSE;
    }
    if (!in) {
        return TRUE;
    }
    /* The answer is cut to the shortest of the data, the requested length and the room. For an
       18-byte reply, a request for 255 bytes moves 18 and a request for 8 moves the first 8;
       neither is an error. */
    take = length < Setup->Length ? length : Setup->Length;
    if (take > Room) {
        take = Room;
    }
    if (take != 0) {
        RtlCopyMemory(Out, data, take);
    }
    *Moved = take;
    return TRUE;
}

/* ------------------------------------------------------------------------
 * The printer: bulk IN
 * ------------------------------------------------------------------------ */

typedef enum _VT_IN_OUTCOME { VtInDone, VtInNoData, VtInOverrun } VT_IN_OUTCOME;

/* Moves IN data into Buffer packet by packet: a short packet (maybe a
 * zero-length one) ends a message, a full buffer ends the transfer. Called
 * under the lock. */
static VT_IN_OUTCOME VtBulkInLocked(PUCHAR Buffer, ULONG Length, USHORT PacketSize, ULONG *Moved,
                                    BOOLEAN *ShortPacket)
{
    /* A packet size of 0 is taken as 1. With 0 no packet would ever count as short and none would
       carry data, so the loop below could run forever. */
    const ULONG packetSize = PacketSize ? PacketSize : 1;
    VT_IN_MESSAGE *message;
    ULONG moved = 0;

    *Moved = 0;
    *ShortPacket = FALSE;
    if (VtBus.InCount == 0) {
        return VtInNoData;
    }
    message = &VtBus.In[0];
    for (;;) {
        /* With 64-byte packets and a large buffer, a message of 100 bytes goes out as 64 and 36,
           and the short second packet ends it. A message of 128 bytes goes out as 64, 64 and 0:
           after the second packet left is 0, and the empty packet marks the end. */
        const ULONG left = message->Length - message->Sent;
        const ULONG packet = left < packetSize ? left : packetSize;
        const ULONG room = Length - moved;
        BOOLEAN ends;

        /* The printer sends whole packets whatever room the host has. With a 100-byte buffer and
           64-byte packets, the second packet finds room for 36: those are copied, Sent still grows
           by 64, and the other 28 bytes are lost with an overrun. */
        if (packet > room) {
            /* The whole packet is sent; what does not fit is lost. */
            RtlCopyMemory(Buffer + moved, message->Bytes + message->Sent, room);
            moved += room;
            message->Sent += packet;
            /* Only a short packet finishes the message. If the lost packet was a full one, the
               message stays queued and still owes at least its closing packet. */
            ends = message->Sent == message->Length && packet < packetSize;
            if (ends) {
                ExFreePoolWithTag(message->Bytes, VT_TAG);
                VtBus.InCount--;
                RtlMoveMemory(&VtBus.In[0], &VtBus.In[1], VtBus.InCount * sizeof(VT_IN_MESSAGE));
            }
            *Moved = moved;
            return VtInOverrun;
        }
        RtlCopyMemory(Buffer + moved, message->Bytes + message->Sent, packet);
        moved += packet;
        message->Sent += packet;
        /* A packet below the packet size is the end-of-message mark on USB, so the message leaves
           the queue here and the transfer ends even with room left in the buffer. */
        if (packet < packetSize) {
            ExFreePoolWithTag(message->Bytes, VT_TAG);
            VtBus.InCount--;
            RtlMoveMemory(&VtBus.In[0], &VtBus.In[1], VtBus.InCount * sizeof(VT_IN_MESSAGE));
            *ShortPacket = TRUE;
            break;
        }
        /* A full buffer ends the transfer but not the message. If 128 bytes were asked for and the
           message had exactly 128, it stays at the head of the queue with nothing left, and the
           next transfer receives its zero-length packet and completes with 0 bytes. */
        if (moved == Length) {
            break;
        }
    }
    *Moved = moved;
    return VtInDone;
}

/* The transfer buffer: through the MDL when there is one. Wine 8.0 cannot map
 * an MDL that is not mapped yet (its MmMapLockedPagesSpecifyCache is a stub
 * returning NULL); its MDLs describe memory of the hosting process, so the
 * MDL's virtual address stands in for the mapping then (harness only). */
static PVOID VtTransferBuffer(PVOID Buffer, PMDL Mdl)
{
    if (Mdl != NULL) {
        PVOID system = MmGetSystemAddressForMdlSafe(Mdl, NormalPagePriority);
        return system != NULL ? system : MmGetMdlVirtualAddress(Mdl);
    }
    return Buffer;
}

/* Finishes a bulk IN transfer with what the printer has; FALSE when there is
 * nothing to send yet (the URB is left as it was). Called under the lock. */
static BOOLEAN VtServeInLocked(PURB Urb, VT_PIPE *Pipe, NTSTATUS *Status)
{
    struct _URB_BULK_OR_INTERRUPT_TRANSFER *t = &Urb->UrbBulkOrInterruptTransfer;
    /* Saved at the start because TransferBufferLength is both input and output: it is overwritten
       with the bytes moved below, while the log needs the length that was asked for. */
    const ULONG length = t->TransferBufferLength;
    PUCHAR buffer = length ? (PUCHAR)VtTransferBuffer(t->TransferBuffer, t->TransferBufferMDL) : NULL;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    ULONG moved = 0;
    BOOLEAN shortPacket = FALSE;
    VT_IN_OUTCOME outcome;

    /* The order of the tests decides what the caller sees. A pipe halted on the host side fails
       before the printer is involved and takes no data; a stall at the endpoint comes next and
       halts the host side too; only then is queued data used up. */
    if (Pipe->HostHalted) {
        usbd = Pipe->HaltStatus;
    } else if (length != 0 && buffer == NULL) {
        usbd = USBD_STATUS_INSUFFICIENT_RESOURCES;
    } else if (Pipe->DeviceHalted) {
        usbd = USBD_STATUS_STALL_PID;
        Pipe->HostHalted = TRUE;
        Pipe->HaltStatus = usbd;
    } else {
        outcome = VtBulkInLocked(buffer, length, Pipe->PacketSize, &moved, &shortPacket);
        if (outcome == VtInNoData) {
            /* Nothing in the URB has been written yet at this point, which lets the caller hold
               the IRP and run this function on it again later. */
            return FALSE;
        }
        if (outcome == VtInOverrun) {
            usbd = USBD_STATUS_DATA_OVERRUN;
        } else if (moved < length && (t->TransferFlags & USBD_SHORT_TRANSFER_OK) == 0 &&
                   !VT_HIGH_SPEED) {
            /* A full-speed host controller fails a short transfer unless the
             * driver allows it; the endpoint halts on the host side. */
            usbd = USBD_STATUS_DATA_UNDERRUN;
        }
        /* An overrun or an underrun halts the pipe on the host side, and HaltStatus repeats the
           reason. Example: at full speed, 512 bytes asked for, 100 received and no
           USBD_SHORT_TRANSFER_OK gives a length of 100 with USBD_STATUS_DATA_UNDERRUN, and the
           next transfer fails until the pipe is reset. */
        if (usbd != USBD_STATUS_SUCCESS) {
            Pipe->HostHalted = TRUE;
            Pipe->HaltStatus = usbd;
        }
    }
    (void)shortPacket;
    t->TransferBufferLength = moved;
    Urb->UrbHeader.Status = usbd;
    *Status = VtNtStatus(usbd);
    VtLogLocked(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, Pipe->Address, NULL, length, moved, usbd);
    return TRUE;
}

/* ------------------------------------------------------------------------
 * Held bulk IN IRPs (cancel-safe)
 * ------------------------------------------------------------------------ */

static PURB VtUrbOf(PIRP Irp)
{
    /* The URB travels in the first argument of the bus's own stack location. That location is
       valid only until the IRP is completed, so the URB must be fetched before then. */
    return (PURB)IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument1;
}

/* Runs when someone cancels a bulk IN IRP that is being held. The side that takes the cancel
   routine away from an IRP owns its completion; here the I/O manager has done so, and the
   functions that walk HeldIn therefore leave this IRP on the list for this routine to unlink. */
static VOID NTAPI VtCancelHeld(PDEVICE_OBJECT Device, PIRP Irp)
{
    KIRQL irql;
    PURB urb = VtUrbOf(Irp);
    VT_PIPE *pipe;

    UNREFERENCED_PARAMETER(Device);
    /* The system-wide cancel lock is held on entry. It is given up before the bus lock is taken,
       so the two are not nested here and other drivers' cancellations do not wait for the bus. */
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    KeAcquireSpinLock(&VtBus.Lock, &irql);
    /* The IRP is certain to be on HeldIn by now. VtBulk sets this routine and inserts the IRP
       under one hold of the bus lock, so a cancel that arrives between the two steps waits above
       until the insertion is done. */
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    InitializeListHead(&Irp->Tail.Overlay.ListEntry);
    VtBus.State.PendingUrbs--;
    /* The pipe can be NULL when the configuration was dropped while the cancel was under way. The
       record then carries endpoint address 0. */
    pipe = VtPipeByHandleLocked(urb->UrbBulkOrInterruptTransfer.PipeHandle);
    urb->UrbHeader.Status = USBD_STATUS_CANCELED;
    VtLogLocked(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, pipe ? pipe->Address : 0, NULL,
                urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 0, USBD_STATUS_CANCELED);
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    KeReleaseSpinLock(&VtBus.Lock, irql);
    DbgPrint("vtbus: held IN transfer %p cancelled\n", Irp);
    VtComplete(Irp, STATUS_CANCELLED, 0);
}

/* Takes held IRPs off the list into Done, those that match: all of them
 * (Pipe NULL) or those of one pipe. An IRP whose cancel routine is on its way
 * stays for that routine. Called under the lock. */
static void VtTakeHeldLocked(VT_PIPE *Pipe, PLIST_ENTRY Done, USBD_STATUS Usbd)
{
    PLIST_ENTRY entry = VtBus.HeldIn.Flink;

    while (entry != &VtBus.HeldIn) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        PURB urb = VtUrbOf(irp);
        /* The next entry is read before the IRP moves, because InsertTailList rewrites the entry's
           links and the walk would otherwise continue in the Done list. */
        PLIST_ENTRY next = entry->Flink;
        VT_PIPE *pipe = VtPipeByHandleLocked(urb->UrbBulkOrInterruptTransfer.PipeHandle);

        /* IoSetCancelRoutine exchanges the routine in one step and returns the old one. NULL means
           the cancel routine has already been claimed and will complete the IRP itself; taking it
           here as well would complete it twice. */
        if ((Pipe == NULL || pipe == Pipe) && IoSetCancelRoutine(irp, NULL) != NULL) {
            RemoveEntryList(entry);
            VtBus.State.PendingUrbs--;
            urb->UrbHeader.Status = Usbd;
            VtLogLocked(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, pipe ? pipe->Address : 0, NULL,
                        urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 0, Usbd);
            urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
            /* Only the status is set here. The IRP is completed by VtCompleteList after the caller
               has released the lock. */
            irp->IoStatus.Status = VtNtStatus(Usbd);
            InsertTailList(Done, entry);
        }
        entry = next;
    }
}

/* Serves held IRPs from the queued IN data, oldest first. One whose cancel
 * routine is on its way stays for that routine. Called under the lock. */
static void VtServeHeldLocked(PLIST_ENTRY Done)
{
    PLIST_ENTRY entry = VtBus.HeldIn.Flink;

    /* Stops when the data runs out. One message can serve several IRPs: with 64-byte packets and
       64-byte buffers, a message of 128 bytes fills the first two held IRPs and completes a third
       with its zero-length packet. */
    while (entry != &VtBus.HeldIn && VtBus.InCount != 0) {
        PLIST_ENTRY next = entry->Flink;
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        PURB urb = VtUrbOf(irp);
        VT_PIPE *pipe = VtPipeByHandleLocked(urb->UrbBulkOrInterruptTransfer.PipeHandle);
        NTSTATUS status = STATUS_SUCCESS;

        /* The cancel routine is taken off before the URB is touched, so a cancel cannot complete
           the IRP while data is being copied into it. It is put back if the IRP has to stay on the
           list. */
        if (IoSetCancelRoutine(irp, NULL) == NULL) {
            entry = next;
            continue;
        }
        if (pipe == NULL) {
            urb->UrbHeader.Status = USBD_STATUS_INVALID_PIPE_HANDLE;
            urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
            status = STATUS_INVALID_PARAMETER;
        } else if (!VtServeInLocked(urb, pipe, &status)) {
            /* Cannot happen with data queued; keep it held. */
            IoSetCancelRoutine(irp, VtCancelHeld);
            entry = next;
            continue;
        }
        RemoveEntryList(entry);
        VtBus.State.PendingUrbs--;
        irp->IoStatus.Status = status;
        InsertTailList(Done, entry);
        entry = next;
    }
}

/* Completes the IRPs gathered under the lock, and must itself be called without it. Their status
   is already set by the function that gathered them; Information is 0 because the byte count of a
   transfer is reported in the URB. */
static void VtCompleteList(PLIST_ENTRY Done)
{
    while (!IsListEmpty(Done)) {
        PLIST_ENTRY entry = RemoveHeadList(Done);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

/* ------------------------------------------------------------------------
 * URBs
 * ------------------------------------------------------------------------ */

static BOOLEAN VtIsControl(USHORT Function)
{
    /* The functions that become a setup packet. VtSetupFor and VtExpectedLength have cases for the
       same set, so a function added here needs one in each; without a case in VtSetupFor the setup
       packet would be all zeros. */
    switch (Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
        return TRUE;
    default:
        return FALSE;
    }
}

/* The Length a URB of the function must carry; 0 for select configuration
 * (checked as it is walked); (ULONG)-1 for a function the hub does not know. */
static ULONG VtExpectedLength(USHORT Function)
{
    switch (Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return 0;
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL: return sizeof(struct _URB_PIPE_REQUEST);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER: return sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: return sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    default: return (ULONG)-1;
    }
}

/* The setup packet of a control URB, as the hub builds it. */
static void VtSetupFor(PURB Urb, VT_SETUP *Setup)
{
    const USHORT function = Urb->UrbHeader.Function;
    UCHAR type = 0;
    UCHAR recipient = 0;

    /* Fields that a case does not set stay 0. GET_STATUS relies on this for its value field, which
       VtControlLocked requires to be 0. */
    RtlZeroMemory(Setup, sizeof(*Setup));
    switch (function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        struct _URB_CONTROL_DESCRIPTOR_REQUEST *r = &Urb->UrbControlDescriptorRequest;
        Setup->RequestType = 0x80;
        Setup->Request = USB_REQUEST_GET_DESCRIPTOR;
        /* The descriptor type goes in the high byte and the index in the low byte: string
           descriptor 2 (type 3) gives 0x0302. VtControlLocked takes the two apart again. */
        Setup->Value = (USHORT)((r->DescriptorType << 8) | r->Index);
        Setup->Index = r->LanguageId;
        Setup->Length = (USHORT)r->TransferBufferLength;
        return;
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER: {
        struct _URB_CONTROL_GET_STATUS_REQUEST *r = &Urb->UrbControlGetStatusRequest;
        recipient = function == URB_FUNCTION_GET_STATUS_FROM_DEVICE      ? 0
                    : function == URB_FUNCTION_GET_STATUS_FROM_INTERFACE ? 1
                    : function == URB_FUNCTION_GET_STATUS_FROM_ENDPOINT  ? 2
                                                                         : 3;
        /* Bit 7 makes it an IN request and the low bits name the recipient, so the endpoint form
           gives 0x82. The form for other recipients gives 0x83, which VtControlLocked stalls. */
        Setup->RequestType = (UCHAR)(0x80 | recipient);
        Setup->Request = USB_REQUEST_GET_STATUS;
        Setup->Index = r->Index;
        Setup->Length = (USHORT)r->TransferBufferLength;
        return;
    }
    case URB_FUNCTION_VENDOR_DEVICE: type = 0x40; recipient = 0; break;
    case URB_FUNCTION_VENDOR_INTERFACE: type = 0x40; recipient = 1; break;
    case URB_FUNCTION_VENDOR_ENDPOINT: type = 0x40; recipient = 2; break;
    case URB_FUNCTION_VENDOR_OTHER: type = 0x40; recipient = 3; break;
    case URB_FUNCTION_CLASS_DEVICE: type = 0x20; recipient = 0; break;
    case URB_FUNCTION_CLASS_INTERFACE: type = 0x20; recipient = 1; break;
    case URB_FUNCTION_CLASS_ENDPOINT: type = 0x20; recipient = 2; break;
    case URB_FUNCTION_CLASS_OTHER: type = 0x20; recipient = 3; break;
    default: return;
    }
    {
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *r = &Urb->UrbControlVendorClassRequest;
        const BOOLEAN in = (r->TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        /* The direction comes from the caller's transfer flags, and type and recipient from the
           URB function. A class request to an interface with the IN flag gives 0x80 | 0x20 | 1 =
           0xA1. The caller's reserved bits are added unchanged and can alter the result. */
        Setup->RequestType = (UCHAR)((in ? 0x80 : 0) | type | recipient | r->RequestTypeReservedBits);
        Setup->Request = r->Request;
        Setup->Value = r->Value;
        Setup->Index = r->Index;
        /* The setup packet has only 16 bits for the length. VtControl has turned away anything
           above 0xFFFF before it calls this, so nothing is cut there; for a URB being refused, the
           log's Length field still has the full number. */
        Setup->Length = (USHORT)r->TransferBufferLength;
    }
}

/* A URB refused before it reaches the printer. */
static NTSTATUS VtFailUrb(PIRP Irp, PURB Urb, NTSTATUS Status, USBD_STATUS Usbd)
{
    /* Logs and completes a URB that fails a check. It takes the bus lock itself, so callers must
       have released it, and it completes the IRP, so callers return its result at once. */
    const USHORT function = Urb->UrbHeader.Function;
    /* The transfer fields are read and written only if the URB has the exact length of its kind. A
       URB that was refused for a wrong length may not contain them, so it is logged by function
       and status alone. */
    const BOOLEAN transfer =
        (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER || VtIsControl(function)) &&
        Urb->UrbHeader.Length == VtExpectedLength(function);
    UCHAR setup[8];
    ULONG requested = 0;
    UCHAR endpoint = 0;
    KIRQL irql;

    Urb->UrbHeader.Status = Usbd;
    KeAcquireSpinLock(&VtBus.Lock, &irql);
    if (transfer && function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        VT_PIPE *pipe = VtPipeByHandleLocked(Urb->UrbBulkOrInterruptTransfer.PipeHandle);
        endpoint = pipe ? pipe->Address : 0;
        requested = Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        /* A refused transfer moved nothing, and the caller reads the number of bytes moved from
           this field. The requested length was saved for the log one line earlier. */
        Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    }
    if (transfer && VtIsControl(function)) {
        VT_SETUP s;
        VtSetupFor(Urb, &s);
        VtSetupBytes(&s, setup);
        /* The vendor/class view serves each control URB here, because TransferBufferLength has the
           same offset in the descriptor, status and vendor/class structures. */
        requested = Urb->UrbControlVendorClassRequest.TransferBufferLength;
        Urb->UrbControlVendorClassRequest.TransferBufferLength = 0;
    }
    /* The setup bytes are filled in only for a well-formed control URB, so the same condition
       decides whether they are passed to the log. */
    VtLogLocked(function, endpoint, (transfer && VtIsControl(function)) ? setup : NULL, requested, 0,
                Usbd);
    KeReleaseSpinLock(&VtBus.Lock, irql);
    return VtComplete(Irp, Status, 0);
}

/* Returns the device to the unconfigured state: held transfers are cancelled, handles and halts
   are cleared. The IRPs end up in Done, and the caller must pass that list to VtCompleteList after
   releasing the lock. */
static void VtDropConfigurationLocked(PLIST_ENTRY Done)
{
    ULONG i;

    /* Held transfers come off first, while their handles still lead to a pipe. After the loop
       below the lookup would return NULL and the log would show endpoint 0 for each of them. */
    VtTakeHeldLocked(NULL, Done, USBD_STATUS_CANCELED);
    for (i = 0; i < VT_ENDPOINT_COUNT; ++i) {
        VtBus.Pipes[i].Handle = NULL;
        VtBus.Pipes[i].HostHalted = FALSE;
        VtBus.Pipes[i].DeviceHalted = FALSE;
    }
    VtBus.ConfigurationValue = 0;
    VtBus.State.Configured = 0;
}

/* Finds iface (Number, Alternate) in a configuration descriptor, bounded
 * by its wTotalLength; the endpoints follow it. */
static PUSB_INTERFACE_DESCRIPTOR VtFindInterface(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                                 UCHAR Number, UCHAR Alternate)
{
    PUCHAR base = (PUCHAR)Configuration;
    ULONG total = Configuration->wTotalLength;
    ULONG offset = 0;

    /* Two bytes, length and type, must be left before a descriptor is looked at. In a 32-byte
       configuration with one interface and two 7-byte endpoints, offset takes the values 0, 9, 18
       and 25 and the loop ends at 32. */
    while (offset + 2 <= total) {
        const UCHAR length = base[offset];
        /* A length below 2 would stop the walk from moving on, and one that reaches past the total
           would lead outside the descriptor. Either one ends the search with no interface found. */
        if (length < 2 || offset + length > total) {
            return NULL;
        }
        if (base[offset + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= 9) {
            PUSB_INTERFACE_DESCRIPTOR d = (PUSB_INTERFACE_DESCRIPTOR)(base + offset);
            if (d->bInterfaceNumber == Number && d->bAlternateSetting == Alternate) {
                return d;
            }
        }
        offset += length;
    }
    return NULL;
}

/* Walks the interface records of a select-configuration URB against the
 * configuration descriptor it carries. Without Fill it only checks them; with
 * Fill it fills in the interface and pipe information and sets up the pipes.
 * Called under the lock. */
static USBD_STATUS VtWalkSelection(PURB Urb, BOOLEAN Fill)
{
    struct _URB_SELECT_CONFIGURATION *select = &Urb->UrbSelectConfiguration;
    const ULONG header = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
    const ULONG fixed = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
    PUSB_CONFIGURATION_DESCRIPTOR configuration = select->ConfigurationDescriptor;
    PUCHAR end = (PUCHAR)configuration + configuration->wTotalLength;
    PUCHAR cursor = (PUCHAR)&select->Interface;
    /* What is left for the interface records after the fixed part. The caller must have checked
       that Length is at least header, since a smaller value would wrap around to a huge unsigned
       number. */
    ULONG left = Urb->UrbHeader.Length - header;
    ULONG pipeIndex = 0;

    /* A URB that ends at the fixed part names no interface at all, and is refused. */
    if (left == 0) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    while (left > 0) {
        PUSBD_INTERFACE_INFORMATION information = (PUSBD_INTERFACE_INFORMATION)cursor;
        PUSB_INTERFACE_DESCRIPTOR iface;
        PUCHAR walk;
        ULONG count = 0;

        /* Each record states its own length. It must cover the fixed fields and stay inside the
           URB; the lower bound also makes sure that each pass reduces left, so the loop ends. */
        if (left < fixed || information->Length < fixed || information->Length > left) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        iface = VtFindInterface(configuration, information->InterfaceNumber,
                                information->AlternateSetting);
        if (iface == NULL) {
            return USBD_STATUS_INTERFACE_NOT_FOUND;
        }
        /* The caller must have reserved a pipe entry for each endpoint the interface has. This is
           tested in the first pass, so the second can write Pipes[count] without going past the
           record. */
        if (information->Length < GET_USBD_INTERFACE_SIZE(iface->bNumEndpoints)) {
            return USBD_STATUS_BUFFER_TOO_SMALL;
        }
        if (Fill) {
            information->Class = iface->bInterfaceClass;
            information->SubClass = iface->bInterfaceSubClass;
            information->Protocol = iface->bInterfaceProtocol;
            /* The handle is made from the generation and the interface number. Generation 3 and
               interface 0 give 0x20000300. It is a number for the driver to hand back, not an
               address. */
            information->InterfaceHandle = (USBD_INTERFACE_HANDLE)(ULONG_PTR)(
                0x20000000u | (VtBus.Generation << 8) | information->InterfaceNumber);
        }
        /* The endpoint descriptors follow their interface. The walk stops at the next interface
           descriptor or at the end of the configuration, and steps over descriptors of other
           types, such as class-specific ones, without counting them. */
        walk = (PUCHAR)iface + iface->bLength;
        while (count < iface->bNumEndpoints && walk + 2 <= end && walk[0] >= 2 && walk + walk[0] <= end) {
            if (walk[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
                break;
            }
            if (walk[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && walk[0] >= 7) {
                PUSB_ENDPOINT_DESCRIPTOR e = (PUSB_ENDPOINT_DESCRIPTOR)walk;
                /* Endpoint number 0 is the default control endpoint and cannot belong to an
                   interface. */
                if ((e->bEndpointAddress & USB_ENDPOINT_ADDRESS_MASK) == 0) {
                    return USBD_STATUS_BAD_ENDPOINT_ADDRESS;
                }
                if (Fill) {
                    USBD_PIPE_INFORMATION *info = &information->Pipes[count];
                    VT_PIPE *pipe = VtPipeByAddressLocked(e->bEndpointAddress);

                    /* The low 11 bits of wMaxPacketSize are the size; the bits above them have
                       other uses at high speed. A value of 0x0200 gives 512. */
                    info->MaximumPacketSize = (USHORT)(e->wMaxPacketSize & 0x07FF);
                    info->EndpointAddress = e->bEndpointAddress;
                    info->Interval = e->bInterval;
                    info->PipeType = (USBD_PIPE_TYPE)(e->bmAttributes & USB_ENDPOINT_TYPE_MASK);
                    /* Built from the generation, the place of the interface record in the URB and
                       the place of the endpoint in its interface. In generation 2, the second
                       endpoint of the first record gets 0x10000201. */
                    info->PipeHandle = (USBD_PIPE_HANDLE)(ULONG_PTR)(
                        0x10000000u | (VtBus.Generation << 8) | (pipeIndex << 4) | count);
                    /* 0 asks for the default. */
                    if (info->MaximumTransferSize == 0) {
                        info->MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
                    }
                    /* A descriptor supplied by the caller may list an endpoint the printer does
                       not have. It still gets a handle, but no pipe stores it, so a transfer on it
                       is refused as an invalid pipe handle. */
                    if (pipe != NULL) {
                        pipe->Type = (UCHAR)info->PipeType;
                        pipe->PacketSize = info->MaximumPacketSize;
                        pipe->MaxTransferSize = info->MaximumTransferSize;
                        pipe->Handle = info->PipeHandle;
                        pipe->HostHalted = FALSE;
                        pipe->DeviceHalted = FALSE;
                    }
                }
                count++;
            }
            walk += walk[0];
        }
        /* The descriptors ended, or the next interface began, before the promised number of
           endpoints was found. */
        if (count != iface->bNumEndpoints) {
            return USBD_STATUS_BAD_NUMBER_OF_ENDPOINTS;
        }
        if (Fill) {
            information->NumberOfPipes = count;
        }
        pipeIndex++;
        /* Moves on by the length the caller wrote in the record, not by a computed size, so
           records with spare room at the end are accepted. */
        cursor += information->Length;
        left -= information->Length;
    }
    return USBD_STATUS_SUCCESS;
}

/* Handles both directions of a configuration change. A URB without a descriptor unconfigures the
   device; one with a descriptor is checked in a first walk and applied in a second, all under one
   hold of the lock, so no other request sees a half-made configuration. */
static NTSTATUS VtSelectConfiguration(PIRP Irp, PURB Urb)
{
    struct _URB_SELECT_CONFIGURATION *select = &Urb->UrbSelectConfiguration;
    const ULONG header = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    LIST_ENTRY done;
    KIRQL irql;

    InitializeListHead(&done);
    KeAcquireSpinLock(&VtBus.Lock, &irql);
    /* Length is tested before ConfigurationDescriptor is read, because a shorter URB may not
       contain that field. */
    if (Urb->UrbHeader.Length < header) {
        usbd = USBD_STATUS_INVALID_PARAMETER;
    } else if (select->ConfigurationDescriptor == NULL) {
        /* Back to the unconfigured state. */
        VtDropConfigurationLocked(&done);
        select->ConfigurationHandle = NULL;
        DbgPrint("vtbus: unconfigured\n");
    } else {
        PUSB_CONFIGURATION_DESCRIPTOR configuration = select->ConfigurationDescriptor;

        /* Everything is checked before anything changes: a refused request
         * leaves the configuration the device had. */
        if (configuration->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
            configuration->bLength < 9 || configuration->wTotalLength < 9) {
            usbd = USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
        } else {
            usbd = VtWalkSelection(Urb, FALSE);
        }
        /* The device takes only its own configuration value. */
        if (usbd == USBD_STATUS_SUCCESS && configuration->bConfigurationValue != VT_CONFIGURATION_VALUE) {
            usbd = USBD_STATUS_SET_CONFIG_FAILED;
        }
        if (usbd == USBD_STATUS_SUCCESS) {
            /* The pipes of an earlier configuration end here. */
            VtDropConfigurationLocked(&done);
            /* Raised before the second walk because the new handles contain it. Handles from the
               earlier configuration then no longer match, even for the same interface and
               endpoint. */
            VtBus.Generation++;
            VtWalkSelection(Urb, TRUE);
            VtBus.ConfigurationValue = configuration->bConfigurationValue;
            VtBus.State.Configured = 1;
            /* Same scheme as the other handles: generation 2 with configuration value 1 gives
               0x30000201. */
            select->ConfigurationHandle = (USBD_CONFIGURATION_HANDLE)(ULONG_PTR)(
                0x30000000u | (VtBus.Generation << 8) | VtBus.ConfigurationValue);
        }
        DbgPrint("vtbus: select configuration %u: usbd %08lx\n", configuration->bConfigurationValue,
                 (ULONG)usbd);
    }
    Urb->UrbHeader.Status = usbd;
    VtLogLocked(URB_FUNCTION_SELECT_CONFIGURATION, 0, NULL, 0, 0, usbd);
    KeReleaseSpinLock(&VtBus.Lock, irql);
    /* Transfers cancelled by the change are completed before the select request itself, and both
       only after the lock is released. */
    VtCompleteList(&done);
    return VtComplete(Irp, VtNtStatus(usbd), 0);
}

/* Aborts or resets one pipe. An abort completes the transfers held on it and leaves the halts
   alone; the resets clear halts and leave held transfers alone. */
static NTSTATUS VtPipeRequest(PIRP Irp, PURB Urb)
{
    const USHORT function = Urb->UrbHeader.Function;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    UCHAR endpoint = 0;
    LIST_ENTRY done;
    VT_PIPE *pipe;
    KIRQL irql;

    InitializeListHead(&done);
    KeAcquireSpinLock(&VtBus.Lock, &irql);
    pipe = VtPipeByHandleLocked(Urb->UrbPipeRequest.PipeHandle);
    if (pipe == NULL) {
        usbd = USBD_STATUS_INVALID_PIPE_HANDLE;
    } else {
        endpoint = pipe->Address;
        if (function == URB_FUNCTION_ABORT_PIPE) {
            VtTakeHeldLocked(pipe, &done, USBD_STATUS_CANCELED);
            VtBus.State.AbortPipeCount++;
        } else {
            /* SYNC_RESET_PIPE clears only the host's halt, SYNC_CLEAR_STALL only the device's, and
               SYNC_RESET_PIPE_AND_CLEAR_STALL passes both tests and clears both. All three raise
               the same counter. */
            if (function != URB_FUNCTION_SYNC_CLEAR_STALL) {
                pipe->HostHalted = FALSE;
            }
            if (function != URB_FUNCTION_SYNC_RESET_PIPE) {
                pipe->DeviceHalted = FALSE;
            }
            VtBus.State.ResetPipeCount++;
        }
    }
    Urb->UrbHeader.Status = usbd;
    VtLogLocked(function, endpoint, NULL, 0, 0, usbd);
    KeReleaseSpinLock(&VtBus.Lock, irql);
    VtCompleteList(&done);
    DbgPrint("vtbus: pipe request %04x on endpoint %02x: usbd %08lx\n", function, endpoint,
             (ULONG)usbd);
    return VtComplete(Irp, VtNtStatus(usbd), 0);
}

/* Serves a bulk or interrupt transfer. Malformed requests are turned away first; an OUT transfer
   is then captured and completed at once, while an IN transfer is either served from queued data
   or held until data, a cancel or an abort arrives. */
static NTSTATUS VtBulk(PIRP Irp, PURB Urb)
{
    struct _URB_BULK_OR_INTERRUPT_TRANSFER *t = &Urb->UrbBulkOrInterruptTransfer;
    USBD_STATUS problem = USBD_STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    VT_PIPE *pipe;
    KIRQL irql;

    KeAcquireSpinLock(&VtBus.Lock, &irql);
    pipe = VtPipeByHandleLocked(t->PipeHandle);
    if (pipe == NULL) {
        problem = USBD_STATUS_INVALID_PIPE_HANDLE;
    } else if (pipe->Type != UsbdPipeTypeBulk && pipe->Type != UsbdPipeTypeInterrupt) {
        /* Only bulk and interrupt pipes are served here. The tests that follow compare the
           direction flag with bit 7 of the endpoint address and the length with the pipe's limit;
           a failure of any of them leaves the pipe's halt state as it was. */
        problem = USBD_STATUS_INVALID_PARAMETER;
    } else if (((t->TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) !=
               ((pipe->Address & USB_ENDPOINT_DIRECTION_MASK) != 0)) {
        problem = USBD_STATUS_INVALID_PARAMETER;
    } else if (t->TransferBufferLength > pipe->MaxTransferSize) {
        problem = USBD_STATUS_INVALID_PARAMETER;
    } else if (t->TransferBufferLength != 0 &&
               (t->TransferBufferMDL != NULL ? MmGetMdlByteCount(t->TransferBufferMDL) < t->TransferBufferLength
                                             : t->TransferBuffer == NULL)) {
        /* With an MDL, the MDL must describe at least the bytes asked for; without one, the buffer
           pointer must be set. A transfer of zero bytes needs neither. */
        problem = USBD_STATUS_INVALID_PARAMETER;
    }
    /* The lock is given up here because VtFailUrb takes it itself, and a spin lock cannot be taken
       twice by its owner. */
    KeReleaseSpinLock(&VtBus.Lock, irql);
    if (problem != USBD_STATUS_SUCCESS) {
        return VtFailUrb(Irp, Urb, VtNtStatus(problem), problem);
    }

    KeAcquireSpinLock(&VtBus.Lock, &irql);
    /* Looked up again because the configuration may have changed while the lock was free, in which
       case the handle no longer belongs to a pipe. */
    pipe = VtPipeByHandleLocked(t->PipeHandle);
    if (pipe == NULL) {
        KeReleaseSpinLock(&VtBus.Lock, irql);
        return VtFailUrb(Irp, Urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    if ((pipe->Address & 0x80) == 0) {
        const ULONG length = t->TransferBufferLength;
        PUCHAR buffer = length ? (PUCHAR)VtTransferBuffer(t->TransferBuffer, t->TransferBufferMDL) : NULL;
        USBD_STATUS usbd = USBD_STATUS_SUCCESS;
        ULONG moved = 0;

        /* Same order of tests as for IN. Running out of memory for the capture fails this one
           transfer and does not halt the pipe; a zero-length transfer succeeds and captures
           nothing. */
        if (pipe->HostHalted) {
            usbd = pipe->HaltStatus;
        } else if (length != 0 && buffer == NULL) {
            usbd = USBD_STATUS_INSUFFICIENT_RESOURCES;
        } else if (pipe->DeviceHalted) {
            usbd = USBD_STATUS_STALL_PID;
            pipe->HostHalted = TRUE;
            pipe->HaltStatus = usbd;
        } else if (length != 0 && !VtCaptureLocked(buffer, length)) {
            usbd = USBD_STATUS_INSUFFICIENT_RESOURCES;
        } else {
            moved = length;
        }
        t->TransferBufferLength = moved;
        Urb->UrbHeader.Status = usbd;
        VtLogLocked(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, pipe->Address, NULL, length, moved, usbd);
        KeReleaseSpinLock(&VtBus.Lock, irql);
        return VtComplete(Irp, VtNtStatus(usbd), 0);
    }

    if (VtServeInLocked(Urb, pipe, &status)) {
        KeReleaseSpinLock(&VtBus.Lock, irql);
        return VtComplete(Irp, status, 0);
    }
    /* Nothing to send: the transfer waits (NAK) until data comes or it is
     * cancelled or aborted. */
    Urb->UrbHeader.Status = USBD_STATUS_PENDING;
    /* The IRP is marked pending while the lock is held and before it goes on the list. Once it is
       there and the lock is free, another thread may complete it at any moment, so this routine
       must not touch it again. */
    IoMarkIrpPending(Irp);
    IoSetCancelRoutine(Irp, VtCancelHeld);
    /* Covers a cancel that came before the routine was set, which nobody would act on otherwise.
       If the routine can still be taken back, the IRP is completed here. If not, the cancel
       routine is already running and waiting for the bus lock, so the IRP goes on the list below,
       where that routine expects it. */
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        Urb->UrbHeader.Status = USBD_STATUS_CANCELED;
        VtLogLocked(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, pipe->Address, NULL,
                    t->TransferBufferLength, 0, USBD_STATUS_CANCELED);
        t->TransferBufferLength = 0;
        KeReleaseSpinLock(&VtBus.Lock, irql);
        VtComplete(Irp, STATUS_CANCELLED, 0);
        /* The IRP was marked pending above, so STATUS_PENDING must be returned even though it is
           already complete. */
        return STATUS_PENDING;
    }
    InsertTailList(&VtBus.HeldIn, &Irp->Tail.Overlay.ListEntry);
    VtBus.State.PendingUrbs++;
    KeReleaseSpinLock(&VtBus.Lock, irql);
    return STATUS_PENDING;
}

static NTSTATUS VtControl(PIRP Irp, PURB Urb)
{
    /* The vendor/class view is used for descriptor and status URBs too, because the length, buffer
       and MDL fields are at the same offsets in all of them. */
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *c = &Urb->UrbControlVendorClassRequest;
    const ULONG length = c->TransferBufferLength;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    PUCHAR buffer = NULL;
    VT_SETUP setup;
    UCHAR bytes[8];
    ULONG moved = 0;
    KIRQL irql;

    /* A control transfer has a 16-bit length on the wire, so a longer one cannot be sent. The
       buffer rule is the same as in VtBulk. */
    if (length > 0xFFFF ||
        (length != 0 && (c->TransferBufferMDL != NULL ? MmGetMdlByteCount(c->TransferBufferMDL) < length
                                                      : c->TransferBuffer == NULL))) {
        return VtFailUrb(Irp, Urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    VtSetupFor(Urb, &setup);
    VtSetupBytes(&setup, bytes);
    if (length != 0) {
        buffer = (PUCHAR)VtTransferBuffer(c->TransferBuffer, c->TransferBufferMDL);
    }
    KeAcquireSpinLock(&VtBus.Lock, &irql);
    if (length != 0 && buffer == NULL) {
        usbd = USBD_STATUS_INSUFFICIENT_RESOURCES;
    } else if (!VtControlLocked(&setup, buffer, length, &moved)) {
        /* A stalled control request fails alone. */
        usbd = USBD_STATUS_STALL_PID;
        moved = 0;
    } else if ((setup.RequestType & 0x80) == 0) {
        /* An accepted OUT request counts as moved in full. For an IN request, VtControlLocked has
           already reported how much it copied, which may be less than was asked for. */
        moved = length;
    }
    c->TransferBufferLength = moved;
    Urb->UrbHeader.Status = usbd;
    VtLogLocked(Urb->UrbHeader.Function, 0, bytes, length, moved, usbd);
    KeReleaseSpinLock(&VtBus.Lock, irql);
    return VtComplete(Irp, VtNtStatus(usbd), 0);
}

/* Entry for each URB from the function driver. It checks the form of the URB, then the state of
   the device, and only then passes it to a handler. Each way out completes the IRP, except for a
   bulk IN transfer that is held. */
static NTSTATUS VtSubmitUrb(PIRP Irp, PURB Urb)
{
    const USHORT function = Urb->UrbHeader.Function;
    const ULONG expected = VtExpectedLength(function);
    BOOLEAN gone;
    BOOLEAN ready;
    BOOLEAN suspended;
    KIRQL irql;

    if (expected == (ULONG)-1) {
        /* As the emulated hub answers a function it does not know. */
        return VtFailUrb(Irp, Urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION);
    }
    /* An expected length of 0 stands for select configuration, whose size depends on its
       interfaces; VtSelectConfiguration and VtWalkSelection check it. */
    if (expected != 0 && Urb->UrbHeader.Length != expected) {
        return VtFailUrb(Irp, Urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    /* The three conditions are read together under the lock. They are a snapshot: the handlers
       take the lock again and look up pipes afresh, because the state can change in between. */
    KeAcquireSpinLock(&VtBus.Lock, &irql);
    gone = !VtBus.Present || VtBus.RemovedFlag;
    ready = VtBus.Started;
    /* D1 to D3 count as suspended; PowerDeviceUnspecified lies below D0 and does not. */
    suspended = VtBus.State.DevicePowerState > PowerDeviceD0 &&
                VtBus.State.DevicePowerState < PowerDeviceMaximum;
    KeReleaseSpinLock(&VtBus.Lock, irql);

    /* Aborting a pipe always works: a driver cleans up after a surprise
     * removal with it. */
    if (function == URB_FUNCTION_ABORT_PIPE) {
        return VtPipeRequest(Irp, Urb);
    }
    /* Tested before ready, because a surprise removal after an unplug also clears Started and the
       caller should then hear that the device is gone, not that it is not ready. */
    if (gone) {
        return VtFailUrb(Irp, Urb, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    }
    if (!ready) {
        return VtFailUrb(Irp, Urb, STATUS_DEVICE_NOT_READY, USBD_STATUS_DEV_NOT_RESPONDING);
    }
    /* Only traffic that would reach the printer needs full power. Selecting a configuration and
       resetting a pipe are still accepted in a low-power state. */
    if ((function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER || VtIsControl(function)) && suspended) {
        return VtFailUrb(Irp, Urb, STATUS_DEVICE_POWERED_OFF, USBD_STATUS_DEV_NOT_RESPONDING);
    }
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return VtSelectConfiguration(Irp, Urb);
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        return VtPipeRequest(Irp, Urb);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return VtBulk(Irp, Urb);
    /* What arrives here is a control function: VtExpectedLength has turned away unknown functions,
       and the cases above cover the others it knows. */
    default:
        return VtControl(Irp, Urb);
    }
}

/* ------------------------------------------------------------------------
 * HARNESS STAND-INS. Test harness only, because Wine 8.0 lacks what they
 * stand in for; nothing here is part of the driver under test.
 *
 * - IoBuildPartialMdl and PoRequestPowerIrp are not implemented by Wine 8.0's
 *   ntoskrnl.exe (a call ends the process). When the function driver first
 *   appears above the child PDO, the bus replaces those two entries of its
 *   import address table with the stand-ins below, written from the routines'
 *   documented behaviour.
 * - Wine hands IRP_MJ_CREATE an empty file name, so the name after the device
 *   path never reaches the driver. The bus wraps the driver's create entry:
 *   a name the test program set with IOCTL_VTBUS_SET_CREATE_NAME is given to
 *   the next create whose file name is empty, and it stays the file object's
 *   name (the driver reads it again on each request of the handle) until the
 *   driver's close has returned; then the original, empty name is put back.
 * ------------------------------------------------------------------------ */

typedef struct _VT_POWER_REQUEST {
    /* Carries one requested power IRP from VtPoRequestPowerIrp through the worker to
       VtPowerRequestDone. It owns the IRP and a reference on Top, and the completion routine
       releases both and then frees it; the work item belongs to the worker. */
    PDEVICE_OBJECT Target;
    PDEVICE_OBJECT Top;
    UCHAR Minor;
    POWER_STATE State;
    PREQUEST_POWER_COMPLETE Callback;
    PVOID Context;
    PIRP Irp;
    PIO_WORKITEM Work;
} VT_POWER_REQUEST;

static NTSTATUS NTAPI VtPowerRequestDone(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context)
{
    VT_POWER_REQUEST *request = (VT_POWER_REQUEST *)Context;
    /* The callback receives this copy of the result, not the IRP's own block. */
    IO_STATUS_BLOCK status = Irp->IoStatus;

    UNREFERENCED_PARAMETER(Device);
    DbgPrint("vtbus: requested power irp %p (minor %u, state %lu) ended %08lx\n", Irp,
             request->Minor, (ULONG)request->State.DeviceState, (ULONG)status.Status);
    if (request->Callback != NULL) {
        request->Callback(request->Target, request->Minor, request->State, request->Context,
                          &status);
    }
    IoFreeIrp(Irp);
    ObDereferenceObject(request->Top);
    ExFreePoolWithTag(request, VT_TAG);
    /* The IRP was freed above, so this status is required: it stops the I/O manager from going on
       with the completion of an IRP that no longer exists. */
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Sends the power IRP from a worker thread, so that no lock of the caller is
 * held while the driver's power dispatch runs. */
static VOID NTAPI VtPowerRequestWork(PDEVICE_OBJECT Device, PVOID Context)
{
    VT_POWER_REQUEST *request = (VT_POWER_REQUEST *)Context;
    /* Read before the IRP is sent. PoCallDriver may run the completion routine before it returns,
       and that routine frees request, so the work item could not be fetched from it afterwards. */
    PIO_WORKITEM work = request->Work;

    UNREFERENCED_PARAMETER(Device);
    PoCallDriver(request->Top, request->Irp);
    IoFreeWorkItem(work);
}

static NTSTATUS NTAPI VtPoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                          POWER_STATE PowerState,
                                          PREQUEST_POWER_COMPLETE CompletionFunction,
                                          PVOID Context, PIRP *Irp)
{
    VT_POWER_REQUEST *request;
    PIO_STACK_LOCATION stack;
    PDEVICE_OBJECT top;
    PIRP irp;

    /* Counts each call, including those refused just below. It is raised without the bus lock,
       hence the interlocked form. */
    InterlockedIncrement((PLONG)&VtBus.State.PoRequestCount);
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
        MinorFunction != IRP_MN_WAIT_WAKE) {
        return STATUS_INVALID_PARAMETER_2;
    }
    request = (VT_POWER_REQUEST *)ExAllocatePoolWithTag(NonPagedPool, sizeof(*request), VT_TAG);
    if (request == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    /* The IRP enters at the top of the device stack, so each driver attached above the target sees
       it. The reference keeps that device object in place until the IRP has ended. */
    top = IoGetAttachedDeviceReference(DeviceObject);
    irp = IoAllocateIrp(top->StackSize, FALSE);
    request->Work = VtBus.Control ? IoAllocateWorkItem(VtBus.Control) : NULL;
    /* Both allocations are attempted before either is tested, so this one branch has to undo
       whichever succeeded, along with the reference and the request block. */
    if (irp == NULL || request->Work == NULL) {
        if (irp != NULL) {
            IoFreeIrp(irp);
        }
        if (request->Work != NULL) {
            IoFreeWorkItem(request->Work);
        }
        ObDereferenceObject(top);
        ExFreePoolWithTag(request, VT_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    request->Target = DeviceObject;
    request->Top = top;
    request->Minor = MinorFunction;
    request->State = PowerState;
    request->Callback = CompletionFunction;
    request->Context = Context;
    request->Irp = irp;
    /* A power IRP starts out as STATUS_NOT_SUPPORTED, so that it ends that way if no driver
       handles it. */
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = MinorFunction;
    stack->DeviceObject = top;
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        /* A wait-wake request carries a system power state in its own parameter block. The query
           and set requests below are sent as device power requests, which leaves no system state
           to translate. */
        stack->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        stack->Parameters.Power.SystemContext = 0;
        stack->Parameters.Power.Type = DevicePowerState;
        stack->Parameters.Power.State = PowerState;
        stack->Parameters.Power.ShutdownType = PowerActionNone;
    }
    IoSetCompletionRoutine(irp, VtPowerRequestDone, request, TRUE, TRUE, TRUE);
    /* Stored before the work item is queued, so the caller's variable holds the pointer before the
       IRP can have completed. */
    if (Irp != NULL) {
        *Irp = irp;
    }
    DbgPrint("vtbus: PoRequestPowerIrp stand-in: minor %u state %lu to %p\n", MinorFunction,
             (ULONG)PowerState.DeviceState, top);
    /* Queuing comes last. From here on the worker and the completion routine may run and free
       request at any time, so nothing below may use it. */
    IoQueueWorkItem(request->Work, VtPowerRequestWork, DelayedWorkQueue, request);
    return STATUS_PENDING;
}

static VOID NTAPI VtIoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress,
                                      ULONG Length)
{
    PUCHAR sourceVa = (PUCHAR)MmGetMdlVirtualAddress(SourceMdl);
    /* Distance of the sub-range from the start of the source. It serves for the default length,
       and for the system address, which lies at the same distance into the source's mapping. */
    ULONG offset = (ULONG)((PUCHAR)VirtualAddress - sourceVa);
    ULONG pages;
    ULONG room;
    ULONG first;

    /* The first few calls are logged, not the thousands of a long job. */
    if (InterlockedIncrement((PLONG)&VtBus.State.PartialMdlCount) <= 4) {
        DbgPrint("vtbus: IoBuildPartialMdl stand-in: source %p (flags %04x, va %p, %u bytes, "
                 "system %p), target %p, va %p, %u bytes\n", SourceMdl,
                 (unsigned)SourceMdl->MdlFlags, sourceVa, (unsigned)MmGetMdlByteCount(SourceMdl),
                 SourceMdl->MappedSystemVa, TargetMdl, VirtualAddress, (unsigned)Length);
    }
    /* A length of 0 asks for the rest of the source: with 1000 bytes in the source and an offset
       of 200 it becomes 800. */
    if (Length == 0) {
        Length = MmGetMdlByteCount(SourceMdl) - offset;
    }
    /* As documented: when the source is mapped in system space (or lies in
     * non-paged pool) the partial MDL shares that mapping, at the offset of
     * its sub-range; when it is not, neither is the partial MDL, and a caller
     * that needs a system address maps it with MmGetSystemAddressForMdlSafe.
     * (Wine 8.0 maps the MDLs it builds for requests, so the first case is the
     * one seen there.) */
    TargetMdl->StartVa = PAGE_ALIGN(VirtualAddress);
    TargetMdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    TargetMdl->ByteCount = Length;
    TargetMdl->Process = SourceMdl->Process;
    /* The flags that say how the target MDL itself was allocated must survive, since they are
       needed when it is freed. What it described before is wiped and replaced with the source's
       properties. */
    TargetMdl->MdlFlags &= (MDL_ALLOCATED_FIXED_SIZE | MDL_ALLOCATED_MUST_SUCCEED);
    TargetMdl->MdlFlags |= MDL_PARTIAL;
    TargetMdl->MdlFlags |= SourceMdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA |
                                                  MDL_IO_SPACE | MDL_WRITE_OPERATION);
    /* The parent-mapped flag records that the system address is borrowed from the source. The
       target did not create that mapping, so it must not be the one to undo it. */
    if (SourceMdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
        if (SourceMdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
            TargetMdl->MdlFlags |= MDL_PARENT_MAPPED_SYSTEM_VA;
        }
        TargetMdl->MappedSystemVa = (PUCHAR)SourceMdl->MappedSystemVa + offset;
    } else {
        TargetMdl->MappedSystemVa = NULL;
    }
    /* The page frames of the sub-range, as far as the target has room. */
    pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(VirtualAddress, Length);
    /* The page frame array follows the MDL header, so the rest of Size tells how many entries fit.
       On 32-bit x86, with a 28-byte header and 4-byte entries, a Size of 40 gives (40 - 28) / 4 =
       3. */
    room = TargetMdl->Size > (CSHORT)sizeof(MDL) ? (ULONG)(TargetMdl->Size - sizeof(MDL)) / sizeof(PFN_NUMBER) : 0;
    /* Index of the sub-range's first page in the source's array. With 4 KB pages, a source at
       0x10F00 and an address of 0x12100 give (0x12000 - 0x10000) >> 12 = 2. */
    first = (ULONG)(((ULONG_PTR)PAGE_ALIGN(VirtualAddress) - (ULONG_PTR)PAGE_ALIGN(sourceVa)) >> PAGE_SHIFT);
    if (pages > room) {
        pages = room;
    }
    if (SourceMdl->Size > (CSHORT)sizeof(MDL) && pages != 0) {
        const ULONG sourcePages = (ULONG)(SourceMdl->Size - sizeof(MDL)) / sizeof(PFN_NUMBER);
        /* The frames are copied only if the whole run lies inside the source's array, so the copy
           does not read past its end. */
        if (first + pages <= sourcePages) {
            RtlCopyMemory(MmGetMdlPfnArray(TargetMdl), MmGetMdlPfnArray(SourceMdl) + first,
                          pages * sizeof(PFN_NUMBER));
        }
    }
}

/* Finds the slot of a file object, or a free slot when called with NULL. The table is shared by
   opens and closes, so callers hold the bus lock. */
static VT_NAMED_FILE *VtNamedSlot(PFILE_OBJECT FileObject)
{
    ULONG i;

    for (i = 0; i < VT_MAX_NAMED_FILES; ++i) {
        if (VtBus.Named[i].FileObject == FileObject) {
            return &VtBus.Named[i];
        }
    }
    return NULL;
}

static NTSTATUS NTAPI VtWrappedCreate(PDEVICE_OBJECT Device, PIRP Irp)
{
    /* Taken before the IRP goes to the driver. Afterwards the IRP may be complete and its stack
       location no longer valid. */
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    VT_NAMED_FILE *slot = NULL;
    PWCHAR buffer = NULL;
    UNICODE_STRING original;
    NTSTATUS status;
    KIRQL irql;

    RtlZeroMemory(&original, sizeof(original));
    KeAcquireSpinLock(&VtBus.Lock, &irql);
    /* A name is given only to an open that has none of its own. If no slot or no memory is
       available, CreateNameLength is left as it is, and the name waits for the next such open. */
    if (file != NULL && file->FileName.Length == 0 && VtBus.CreateNameLength != 0) {
        slot = VtNamedSlot(NULL);
        buffer = slot ? (PWCHAR)ExAllocatePoolWithTag(NonPagedPool, VtBus.CreateNameLength + sizeof(WCHAR), VT_TAG)
                      : NULL;
        if (buffer != NULL) {
            RtlCopyMemory(buffer, VtBus.CreateName, VtBus.CreateNameLength);
            buffer[VtBus.CreateNameLength / sizeof(WCHAR)] = 0;
            original = file->FileName;
            slot->FileObject = file;
            slot->Original = original;
            slot->Buffer = buffer;
            file->FileName.Buffer = buffer;
            file->FileName.Length = VtBus.CreateNameLength;
            file->FileName.MaximumLength = (USHORT)(VtBus.CreateNameLength + sizeof(WCHAR));
            VtBus.CreateNameLength = 0; /* once */
        } else {
            slot = NULL;
        }
    }
    KeReleaseSpinLock(&VtBus.Lock, irql);
    if (slot != NULL) {
        DbgPrint("vtbus: create %p gets a name of %u characters\n", file,
                 (unsigned)(file->FileName.Length / sizeof(WCHAR)));
    }
    /* Called without the lock. The driver may send requests to the printer from inside its create
       routine, and the bus needs the lock to answer them. */
    status = VtBus.FunctionCreate(Device, Irp);
    /* A failed open has no close: its name goes back now. The IRP is no
     * longer ours to look at, but the file object and slot are. */
    if (slot != NULL && status != STATUS_PENDING && !NT_SUCCESS(status)) {
        KeAcquireSpinLock(&VtBus.Lock, &irql);
        file->FileName = slot->Original;
        slot->FileObject = NULL;
        KeReleaseSpinLock(&VtBus.Lock, irql);
        ExFreePoolWithTag(buffer, VT_TAG);
    }
    return status;
}

static NTSTATUS NTAPI VtWrappedClose(PDEVICE_OBJECT Device, PIRP Irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    /* The driver's close runs first, because it may still read the name. The file pointer was
       fetched before the call for the same reason as in VtWrappedCreate. */
    NTSTATUS status = VtBus.FunctionClose(Device, Irp);
    VT_NAMED_FILE *slot;
    PWCHAR buffer = NULL;
    KIRQL irql;

    if (file == NULL) {
        return status;
    }
    KeAcquireSpinLock(&VtBus.Lock, &irql);
    slot = VtNamedSlot(file);
    if (slot != NULL) {
        /* The original name is put back and the slot freed in one hold of the lock; the buffer is
           released afterwards, when nothing refers to it. A file that never got a name has no
           slot, and nothing happens. */
        file->FileName = slot->Original;
        buffer = slot->Buffer;
        slot->FileObject = NULL;
        slot->Buffer = NULL;
    }
    KeReleaseSpinLock(&VtBus.Lock, irql);
    if (buffer != NULL) {
        ExFreePoolWithTag(buffer, VT_TAG);
    }
    return status;
}

/* Minimal PE layout: the DOS header's e_lfanew, the import directory of a
 * 32-bit optional header, and the import descriptors. */
typedef struct _VT_IMPORT_DESCRIPTOR {
    /* One entry for each imported module. The fields are offsets from the image base:
       OriginalFirstThunk leads to the names, FirstThunk to the slots that hold the addresses the
       code calls through, and both arrays run in the same order. */
    ULONG OriginalFirstThunk;
    ULONG TimeDateStamp;
    ULONG ForwarderChain;
    ULONG Name;
    ULONG FirstThunk;
} VT_IMPORT_DESCRIPTOR;

/* Compares two ASCII strings without regard to case, since a module name may be stored in either.
   The last comparison is true only when both strings end together, so a prefix does not match. */
static BOOLEAN VtSameAscii(const char *A, const char *B)
{
    while (*A != 0 && *B != 0) {
        char a = *A, b = *B;
        if (a >= 'A' && a <= 'Z') a = (char)(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = (char)(b - 'A' + 'a');
        if (a != b) {
            return FALSE;
        }
        ++A;
        ++B;
    }
    return *A == *B;
}

/* The image base of a loaded driver: DriverStart when the platform set it,
 * else the MZ header found page by page below its entry point. */
static PUCHAR VtImageBase(PDRIVER_OBJECT Driver)
{
    PUCHAR page;
    ULONG i;

    if (Driver->DriverStart != NULL) {
        return (PUCHAR)Driver->DriverStart;
    }
    /* Starts from the page of a routine known to lie in the image and goes down a page at a time,
       because an image begins on a page boundary. At most 4096 pages are tried, which is 16 MB
       with 4 KB pages. */
    page = (PUCHAR)PAGE_ALIGN(Driver->DriverInit ? (PVOID)Driver->DriverInit
                                                 : (PVOID)Driver->MajorFunction[IRP_MJ_CREATE]);
    for (i = 0; i < 4096 && page != NULL; ++i, page -= PAGE_SIZE) {
        if (page[0] == 'M' && page[1] == 'Z') {
            return page;
        }
    }
    return NULL;
}

/* Replaces the two import slots in a loaded image and returns how many it changed. A base that
   does not lead to a 32-bit PE image gives 0 and changes nothing. */
static ULONG VtPatchImports(PUCHAR Base)
{
    ULONG nt;
    ULONG directory;
    ULONG patched = 0;
    VT_IMPORT_DESCRIPTOR *descriptor;

    if (Base == NULL || Base[0] != 'M' || Base[1] != 'Z') {
        return 0;
    }
    nt = *(ULONG *)(Base + 0x3C);
    /* 0x00004550 is the signature "PE" with two zero bytes, and 0x10B marks a 32-bit optional
       header. The offsets used below hold only for that kind. */
    if (*(ULONG *)(Base + nt) != 0x00004550 || *(USHORT *)(Base + nt + 24) != 0x10B) {
        return 0;
    }
    /* PE signature (4) + file header (20) + data directory 1 at 104 of the
     * optional header. */
    directory = *(ULONG *)(Base + nt + 24 + 104);
    if (directory == 0) {
        return 0;
    }
    for (descriptor = (VT_IMPORT_DESCRIPTOR *)(Base + directory); descriptor->Name != 0; ++descriptor) {
        ULONG *names;
        ULONG *slots;

        if (!VtSameAscii((const char *)(Base + descriptor->Name), "ntoskrnl.exe")) {
            continue;
        }
        /* The names have to come from OriginalFirstThunk, because the loader has overwritten the
           FirstThunk slots with the addresses of the routines. The two pointers then advance
           together, so slots is the entry that belongs to the name. */
        names = (ULONG *)(Base + (descriptor->OriginalFirstThunk ? descriptor->OriginalFirstThunk
                                                                 : descriptor->FirstThunk));
        slots = (ULONG *)(Base + descriptor->FirstThunk);
        for (; *names != 0; ++names, ++slots) {
            const char *name;
            if (*names & 0x80000000u) {
                continue; /* by ordinal */
            }
            /* An import name is preceded by a 2-byte hint, which is skipped here. */
            name = (const char *)(Base + *names + 2);
            if (VtSameAscii(name, "IoBuildPartialMdl")) {
                /* The slot is replaced in a single write, so a thread calling through it meanwhile
                   gets either the old routine or the new one. */
                InterlockedExchange((PLONG)slots, (LONG)(ULONG_PTR)VtIoBuildPartialMdl);
                patched++;
            } else if (VtSameAscii(name, "PoRequestPowerIrp")) {
                InterlockedExchange((PLONG)slots, (LONG)(ULONG_PTR)VtPoRequestPowerIrp);
                patched++;
            }
        }
    }
    return patched;
}

/* Called by each request the child PDO gets: the first time a device is
 * attached above it, the stand-ins go in. */
static void VtInstallStandIns(PDEVICE_OBJECT Pdo)
{
    PDEVICE_OBJECT above = Pdo->AttachedDevice;
    PDRIVER_OBJECT driver;
    ULONG patched;

    if (above == NULL) {
        return;
    }
    /* Set on each request that finds a device attached, not only the first, because the child's
       remove request sets it back to 0. */
    VtBus.State.FunctionAttached = 1;
    /* Lets one caller through for each plug: the first changes 0 to 1 and the rest return. VtPlug
       sets it back to 0 for the next child. */
    if (InterlockedCompareExchange(&VtBus.Patching, 1, 0) != 0) {
        return;
    }
    driver = above->DriverObject;
    VtBus.FunctionDriver = driver;
    patched = VtPatchImports(VtImageBase(driver));
    /* After a replug the function driver may still be loaded with the wrapper in its table. Saving
       that entry as the original would make the wrapper call itself without end, so it is left
       alone. The original is stored before the wrapper goes in. */
    if (driver->MajorFunction[IRP_MJ_CREATE] != VtWrappedCreate) {
        VtBus.FunctionCreate = driver->MajorFunction[IRP_MJ_CREATE];
        driver->MajorFunction[IRP_MJ_CREATE] = VtWrappedCreate;
    }
    if (driver->MajorFunction[IRP_MJ_CLOSE] != VtWrappedClose) {
        VtBus.FunctionClose = driver->MajorFunction[IRP_MJ_CLOSE];
        driver->MajorFunction[IRP_MJ_CLOSE] = VtWrappedClose;
    }
    VtBus.State.ImportsPatched = patched;
    DbgPrint("vtbus: function driver %p above the printer: %u import entries replaced\n", driver,
             (unsigned)patched);
}

/* ------------------------------------------------------------------------
 * The child PDO: Plug and Play, power, internal device control
 * ------------------------------------------------------------------------ */

static NTSTATUS VtCopyString(PIRP Irp, const WCHAR *Text, ULONG Bytes)
{
    /* Answers an ID or text query with a copy in paged pool, passed on in Information. Whoever
       receives it frees it, which is why the static table itself cannot be returned. Bytes is the
       size of the whole array and so includes the closing NULs. */
    PWCHAR copy = (PWCHAR)ExAllocatePoolWithTag(PagedPool, Bytes, VT_TAG);

    if (copy == NULL) {
        return VtComplete(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    RtlCopyMemory(copy, Text, Bytes);
    return VtComplete(Irp, STATUS_SUCCESS, (ULONG_PTR)copy);
}

/* Completes the held IN transfers with the given status and leaves the configuration alone. One
   whose cancel is under way is left to its cancel routine. */
static void VtEndAllTransfers(USBD_STATUS Usbd)
{
    LIST_ENTRY done;
    KIRQL irql;

    InitializeListHead(&done);
    KeAcquireSpinLock(&VtBus.Lock, &irql);
    VtTakeHeldLocked(NULL, &done, Usbd);
    KeReleaseSpinLock(&VtBus.Lock, irql);
    VtCompleteList(&done);
}

/* Answers Plug and Play requests as the lowest driver of the printer's stack, so each IRP is
   completed here and none is passed down. */
static NTSTATUS VtPdoPnp(PDEVICE_OBJECT Pdo, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = Irp->IoStatus.Status;
    KIRQL irql;

    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        KeAcquireSpinLock(&VtBus.Lock, &irql);
        VtBus.Started = TRUE;
        /* A start undoes an earlier remove. Without this, a new function driver on the same PDO
           would have its URBs refused as if the device had gone. */
        VtBus.RemovedFlag = FALSE;
        VtBus.State.StartCount++;
        VtBus.State.DevicePowerState = PowerDeviceD0;
        KeReleaseSpinLock(&VtBus.Lock, irql);
        DbgPrint("vtbus: printer started\n");
        return VtComplete(Irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        DbgPrint("vtbus: printer pnp minor %u\n", stack->MinorFunction);
        return VtComplete(Irp, STATUS_SUCCESS, 0);
    case IRP_MN_STOP_DEVICE:
        KeAcquireSpinLock(&VtBus.Lock, &irql);
        /* Only new URBs are refused after a stop. IN transfers already held stay on the list. */
        VtBus.Started = FALSE;
        KeReleaseSpinLock(&VtBus.Lock, irql);
        DbgPrint("vtbus: printer stopped\n");
        return VtComplete(Irp, STATUS_SUCCESS, 0);
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE: {
        /* Both requests stop the device and end held transfers as gone. Only the final remove
           drops the configuration and can delete the PDO; a surprise removal leaves that to the
           remove that follows it. */
        const BOOLEAN remove = stack->MinorFunction == IRP_MN_REMOVE_DEVICE;
        BOOLEAN destroy = FALSE;
        LIST_ENTRY done;

        InitializeListHead(&done);
        KeAcquireSpinLock(&VtBus.Lock, &irql);
        VtBus.Started = FALSE;
        VtTakeHeldLocked(NULL, &done, USBD_STATUS_DEVICE_GONE);
        if (remove) {
            VtBus.State.Removed++;
            VtBus.RemovedFlag = TRUE;
            /* The next function driver finds the device unconfigured. */
            VtDropConfigurationLocked(&done);
            VtBus.State.FunctionAttached = 0;
            /* The PDO is deleted only if the printer was unplugged before. While it is still
               plugged in, the platform may load a driver for it again, so the object stays and
               VtBus.Pdo keeps it. */
            if (!VtBus.Present) {
                destroy = TRUE;
                VtBus.Pdo = NULL;
            }
        } else {
            VtBus.State.SurpriseRemoved++;
        }
        KeReleaseSpinLock(&VtBus.Lock, irql);
        VtCompleteList(&done);
        DbgPrint("vtbus: printer %s%s\n", remove ? "removed" : "surprise-removed",
                 destroy ? " and deleted" : "");
        /* The IRP is completed before the device object is deleted. The return value is a constant
           because the IRP can no longer be read. */
        VtComplete(Irp, STATUS_SUCCESS, 0);
        if (destroy) {
            IoDeleteDevice(Pdo);
        }
        return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_ID:
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            return VtCopyString(Irp, VtDeviceIdText, sizeof(VtDeviceIdText));
        case BusQueryHardwareIDs:
            return VtCopyString(Irp, VtHardwareIdsText, sizeof(VtHardwareIdsText));
        case BusQueryCompatibleIDs:
            return VtCopyString(Irp, VtCompatibleIdsText, sizeof(VtCompatibleIdsText));
        case BusQueryInstanceID:
            return VtCopyString(Irp, VtInstanceIdText, sizeof(VtInstanceIdText));
        default:
            break;
        }
        break;
    case IRP_MN_QUERY_DEVICE_TEXT:
        if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
            return VtCopyString(Irp, VtDescriptionText, sizeof(VtDescriptionText));
        }
        if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextLocationInformation) {
            return VtCopyString(Irp, VtLocationText, sizeof(VtLocationText));
        }
        break;
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES c = stack->Parameters.DeviceCapabilities.Capabilities;
        ULONG s;

        /* A Size of 0 is accepted as not filled in. Any other value below the full structure means
           that the caller's block may be too short for the fields written below. */
        if (c == NULL || (c->Size != 0 && c->Size < sizeof(DEVICE_CAPABILITIES))) {
            return VtComplete(Irp, STATUS_UNSUCCESSFUL, 0);
        }
        /* Copies at most 7 entries, the size of the generated table, which holds the device state
           for each system state. */
        for (s = 0; s < POWER_SYSTEM_MAXIMUM && s < 7; ++s) {
            c->DeviceState[s] = (DEVICE_POWER_STATE)VtDeviceStates[s];
        }
        c->DeviceD1 = VT_DEVICE_D1;
        c->DeviceD2 = VT_DEVICE_D2;
        c->WakeFromD0 = VT_WAKE_FROM_D0;
        c->WakeFromD1 = VT_WAKE_FROM_D1;
        c->WakeFromD2 = VT_WAKE_FROM_D2;
        c->WakeFromD3 = VT_WAKE_FROM_D3;
        c->SystemWake = (SYSTEM_POWER_STATE)VT_SYSTEM_WAKE;
        c->DeviceWake = (DEVICE_POWER_STATE)VT_DEVICE_WAKE;
        c->Removable = 1;
        c->SurpriseRemovalOK = 0;
        c->UniqueID = VT_UNIQUE_ID;
        c->Address = VT_PORT_NUMBER;
        c->UINumber = VT_PORT_NUMBER;
        return VtComplete(Irp, STATUS_SUCCESS, 0);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            PDEVICE_RELATIONS relations =
                (PDEVICE_RELATIONS)ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), VT_TAG);
            if (relations == NULL) {
                return VtComplete(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
            }
            relations->Count = 1;
            relations->Objects[0] = Pdo;
            /* The receiver of a target relation drops this reference when it is finished, so it
               has to be taken here. */
            ObReferenceObject(Pdo);
            return VtComplete(Irp, STATUS_SUCCESS, (ULONG_PTR)relations);
        }
        break;
    case IRP_MN_QUERY_RESOURCES:
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
        /* No resources. */
        return VtComplete(Irp, STATUS_SUCCESS, 0);
    default:
        break;
    }
    /* Requests without an answer here are completed with the status they arrived with. Plug and
       Play relies on that to tell an unhandled request from a failed one. */
    status = Irp->IoStatus.Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

static NTSTATUS VtPdoPower(PDEVICE_OBJECT Pdo, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;

    UNREFERENCED_PARAMETER(Pdo);
    InterlockedIncrement((PLONG)&VtBus.State.PowerIrpCount);
    switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == DevicePowerState) {
            KeAcquireSpinLock(&VtBus.Lock, &irql);
            /* VtSubmitUrb compares this with D0 and refuses transfers in a lower state. A change
               of system power is answered with success but recorded nowhere. */
            VtBus.State.DevicePowerState = stack->Parameters.Power.State.DeviceState;
            KeReleaseSpinLock(&VtBus.Lock, irql);
            /* The enumeration counts D0 as 1, so one is subtracted to print the usual name. */
            DbgPrint("vtbus: printer to D%d\n", (int)stack->Parameters.Power.State.DeviceState - 1);
        }
        break;
    case IRP_MN_QUERY_POWER:
        break;
    default:
        /* No wait-wake here: the hub would arm the device's remote wakeup;
         * the harness has no way to signal one. */
        status = stack->MinorFunction == IRP_MN_WAIT_WAKE ? STATUS_NOT_SUPPORTED : Irp->IoStatus.Status;
        break;
    }
    /* The power manager is told that the next power IRP may start while this one is still valid,
       that is, before it is completed. */
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

/* Serves the three internal requests a hub port knows: submitting a URB, reading the port's state
   and resetting the port. For the first two the first argument is a pointer from the caller, and
   NULL is refused. */
static NTSTATUS VtPdoInternal(PDEVICE_OBJECT Pdo, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    KIRQL irql;

    UNREFERENCED_PARAMETER(Pdo);
    if (code == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        PURB urb = (PURB)stack->Parameters.Others.Argument1;
        if (urb == NULL) {
            /* A request without a URB still leaves a record, with function 0, so the test program
               can see that it happened. */
            KeAcquireSpinLock(&VtBus.Lock, &irql);
            VtLogLocked(0, 0, NULL, 0, 0, USBD_STATUS_INVALID_PARAMETER);
            KeReleaseSpinLock(&VtBus.Lock, irql);
            return VtComplete(Irp, STATUS_INVALID_PARAMETER, 0);
        }
        return VtSubmitUrb(Irp, urb);
    }
    if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
        PULONG out = (PULONG)stack->Parameters.Others.Argument1;
        if (out == NULL) {
            return VtComplete(Irp, STATUS_INVALID_PARAMETER, 0);
        }
        KeAcquireSpinLock(&VtBus.Lock, &irql);
        *out = (VtBus.Present && !VtBus.RemovedFlag) ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
        KeReleaseSpinLock(&VtBus.Lock, irql);
        return VtComplete(Irp, STATUS_SUCCESS, 0);
    }
    if (code == IOCTL_INTERNAL_USB_RESET_PORT) {
        LIST_ENTRY done;
        NTSTATUS status = STATUS_SUCCESS;
        ULONG i;

        InitializeListHead(&done);
        KeAcquireSpinLock(&VtBus.Lock, &irql);
        if (!VtBus.Present || VtBus.RemovedFlag) {
            status = STATUS_DEVICE_NOT_CONNECTED;
        } else {
            /* The hub resets the port and puts the device back in the
             * configuration it had; transfers in flight do not survive. */
            VtTakeHeldLocked(NULL, &done, USBD_STATUS_CANCELED);
            /* Only the halts are cleared. Handles and configuration value are kept, so the driver
               can go on with the pipes it has. */
            for (i = 0; i < VT_ENDPOINT_COUNT; ++i) {
                VtBus.Pipes[i].HostHalted = FALSE;
                VtBus.Pipes[i].DeviceHalted = FALSE;
            }
            VtBus.State.ResetPortCount++;
        }
        KeReleaseSpinLock(&VtBus.Lock, irql);
        VtCompleteList(&done);
        DbgPrint("vtbus: port reset: %08lx\n", (ULONG)status);
        return VtComplete(Irp, status, 0);
    }
    return VtComplete(Irp, STATUS_NOT_SUPPORTED, 0);
}

/* ------------------------------------------------------------------------
 * The bus FDO
 * ------------------------------------------------------------------------ */

static NTSTATUS VtPlug(void)
{
    PDEVICE_OBJECT pdo;
    NTSTATUS status;
    KIRQL irql;
    ULONG i;

    KeAcquireSpinLock(&VtBus.Lock, &irql);
    /* Also refuses while an unplugged child waits for its remove request, since Pdo stays set
       until then. The lock is released before the device object is created and taken again to
       publish it. */
    if (VtBus.Pdo != NULL) {
        KeReleaseSpinLock(&VtBus.Lock, irql);
        return STATUS_DEVICE_BUSY;
    }
    KeReleaseSpinLock(&VtBus.Lock, irql);

    status = IoCreateDevice(VtBus.Driver, sizeof(VT_EXTENSION), NULL, FILE_DEVICE_UNKNOWN,
                            FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &pdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    /* The kind is set before DO_DEVICE_INITIALIZING is cleared and before the lock publishes the
       PDO, so a request never meets a device whose kind is still unset. */
    VtExt(pdo)->Kind = VT_KIND_PDO;
    VtExt(pdo)->Lower = NULL;
    pdo->Flags |= DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;

    KeAcquireSpinLock(&VtBus.Lock, &irql);
    VtBus.Pdo = pdo;
    VtBus.Present = TRUE;
    VtBus.Started = FALSE;
    VtBus.RemovedFlag = FALSE;
    VtBus.ConfigurationValue = 0;
    for (i = 0; i < VT_ENDPOINT_COUNT; ++i) {
        /* Zeroing leaves the handle NULL and both halts clear. Type and packet size come from the
           tables for now, and the configuration overwrites them later. */
        RtlZeroMemory(&VtBus.Pipes[i], sizeof(VT_PIPE));
        VtBus.Pipes[i].Address = VtEndpointAddresses[i];
        VtBus.Pipes[i].Type = (UCHAR)(VtEndpointAttributes[i] & 3);
        VtBus.Pipes[i].PacketSize = VtEndpointPacketSizes[i];
    }
    for (i = 0; i < VtBus.InCount; ++i) {
        ExFreePoolWithTag(VtBus.In[i].Bytes, VT_TAG);
    }
    VtBus.InCount = 0;
    for (i = 0; i + 1 <= VT_IN_MESSAGE_COUNT && i < VT_MAX_IN_MESSAGES; ++i) {
        /* One byte more than the message, so that an empty message still asks for a block of its
           own. A message that gets no memory is left out, and the ones after it close up. */
        PUCHAR copy = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, VtInMessageLengths[i] + 1, VT_TAG);
        if (copy != NULL) {
            RtlCopyMemory(copy, VtInMessages[i], VtInMessageLengths[i]);
            VtBus.In[VtBus.InCount].Bytes = copy;
            VtBus.In[VtBus.InCount].Length = VtInMessageLengths[i];
            VtBus.In[VtBus.InCount].Sent = 0;
            VtBus.InCount++;
        }
    }
    /* The counters restart with each child. The fields that are not 0 at the start must be set
       after this line. */
    RtlZeroMemory(&VtBus.State, sizeof(VtBus.State));
    VtBus.State.ChildPresent = 1;
    VtBus.State.DevicePowerState = PowerDeviceD0;
    VtBus.LogCount = 0;
    /* Allows VtInstallStandIns to run once more, since the new child may get a function driver
       that was loaded afresh. */
    VtBus.Patching = 0;
    VtBus.FunctionDriver = NULL;
    KeReleaseSpinLock(&VtBus.Lock, irql);
    DbgPrint("vtbus: printer plugged in as %p\n", pdo);
    return STATUS_SUCCESS;
}

/* Completion routine of an IRP the bus waits for: it stays the bus's. */
static NTSTATUS NTAPI VtSignal(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Irp);
    /* The context is the event of the waiting function. It is set for success, failure and cancel
       alike, because the callers register this routine for all three. */
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Passes the IRP down and waits until the lower driver has completed it; the
 * IRP is ours again afterwards, to be completed by the caller. */
static NTSTATUS VtForwardAndWait(PDEVICE_OBJECT Lower, PIRP Irp)
{
    /* The event may live on the stack because the function does not return before it is finished
       with: on STATUS_PENDING it waits, and otherwise the completion routine has already run. */
    KEVENT event;

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, VtSignal, &event, TRUE, TRUE, TRUE);
    if (IoCallDriver(Lower, Irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    }
    return Irp->IoStatus.Status;
}

static NTSTATUS VtFdoPnp(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PDEVICE_OBJECT lower = VtExt(Fdo)->Lower;
    KIRQL irql;

    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        /* The root device starts first; then the printer is plugged in. */
        NTSTATUS status = VtForwardAndWait(lower, Irp);
        DbgPrint("vtbus: bus started (%08lx below)\n", (ULONG)status);
        /* A failure to plug in the printer does not fail the bus's own start, and the test program
           can plug it in later. Invalidating the relations makes the platform ask for the
           children, which the next case answers. */
        if (NT_SUCCESS(status) && NT_SUCCESS(VtPlug())) {
            IoInvalidateDeviceRelations(lower, BusRelations);
        }
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
            PDEVICE_RELATIONS relations =
                (PDEVICE_RELATIONS)ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), VT_TAG);
            if (relations == NULL) {
                return VtComplete(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
            }
            /* After an unplug the list is empty, and the missing child tells the platform to
               remove it. A listed PDO gets a reference, which the receiver drops. */
            KeAcquireSpinLock(&VtBus.Lock, &irql);
            relations->Count = 0;
            if (VtBus.Pdo != NULL && VtBus.Present) {
                relations->Objects[0] = VtBus.Pdo;
                ObReferenceObject(VtBus.Pdo);
                relations->Count = 1;
            }
            KeReleaseSpinLock(&VtBus.Lock, irql);
            DbgPrint("vtbus: bus relations: %lu child\n", relations->Count);
            /* The bus's answer is put in the IRP, which then continues to the lower driver; it is
               not completed here. */
            Irp->IoStatus.Status = STATUS_SUCCESS;
            Irp->IoStatus.Information = (ULONG_PTR)relations;
        }
        break;
    case IRP_MN_REMOVE_DEVICE: {
        NTSTATUS status;
        PDEVICE_OBJECT pdo;

        KeAcquireSpinLock(&VtBus.Lock, &irql);
        /* The pointer is taken out under the lock, so only one path can delete the PDO. The
           child's own remove clears it only after an unplug; one that was removed while still
           plugged in is deleted here. */
        pdo = VtBus.Pdo;
        VtBus.Pdo = NULL;
        VtBus.Present = FALSE;
        VtBus.Fdo = NULL;
        KeReleaseSpinLock(&VtBus.Lock, irql);
        VtEndAllTransfers(USBD_STATUS_DEVICE_GONE);
        if (pdo != NULL) {
            IoDeleteDevice(pdo);
        }
        Irp->IoStatus.Status = STATUS_SUCCESS;
        /* The remove goes to the lower driver while the bus is still attached. Detaching and
           deleting follow, and the status is kept in a local variable because the IRP may be gone. */
        IoSkipCurrentIrpStackLocation(Irp);
        status = IoCallDriver(lower, Irp);
        IoDetachDevice(lower);
        IoDeleteDevice(Fdo);
        return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        /* These requests need no work from the bus, but a function driver that agrees must set
           success before it passes them down. */
        Irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(lower, Irp);
}

/* ------------------------------------------------------------------------
 * Requests sent by the bus to the printer's device stack
 * ------------------------------------------------------------------------ */

/* The top of the child's stack, referenced; NULL when there is no child. */
static PDEVICE_OBJECT VtChildTop(void)
{
    PDEVICE_OBJECT pdo;
    KIRQL irql;

    KeAcquireSpinLock(&VtBus.Lock, &irql);
    pdo = VtBus.Pdo;
    /* The reference is taken under the lock. Without it the PDO could be deleted between the
       release of the lock and the search for the top of its stack. It is dropped once the top has
       a reference of its own, which the caller has to release. */
    if (pdo != NULL) {
        ObReferenceObject(pdo);
    }
    KeReleaseSpinLock(&VtBus.Lock, irql);
    if (pdo == NULL) {
        return NULL;
    }
    {
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
        ObDereferenceObject(pdo);
        return top;
    }
}

/* Sends a prepared IRP (its next location filled in) and waits; returns the
 * status and information it ended with, then frees it. */
static NTSTATUS VtSendAndWait(PDEVICE_OBJECT Target, PIRP Irp, ULONG_PTR *Information, BOOLEAN Power)
{
    KEVENT event;
    NTSTATUS status;

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoSetCompletionRoutine(Irp, VtSignal, &event, TRUE, TRUE, TRUE);
    if (Power) {
        PoCallDriver(Target, Irp);
    } else {
        IoCallDriver(Target, Irp);
    }
    /* Waits whatever the call returned, since VtSignal sets the event in each case. The IRP is
       then back in the bus's hands, and its result is read before it is freed. */
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    status = Irp->IoStatus.Status;
    if (Information != NULL) {
        *Information = Irp->IoStatus.Information;
    }
    IoFreeIrp(Irp);
    return status;
}

static NTSTATUS VtSendPnp(PDEVICE_OBJECT Target, UCHAR Minor, PIO_STACK_LOCATION Template,
                          ULONG_PTR *Information)
{
    PIRP irp = IoAllocateIrp(Target->StackSize, FALSE);
    PIO_STACK_LOCATION next;

    if (Information != NULL) {
        *Information = 0;
    }
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    /* Plug and Play requires this starting status; a driver that does not know the request leaves
       it as it is. */
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    next = IoGetNextIrpStackLocation(irp);
    /* Only the parameters are taken from the template. The function codes and the device object
       are filled in afterwards, so the caller need not set them. */
    if (Template != NULL) {
        next->Parameters = Template->Parameters;
    }
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = Minor;
    next->DeviceObject = Target;
    return VtSendAndWait(Target, irp, Information, FALSE);
}

/* Copies a (multi-)string the driver returned into Out (Chars WCHARs) and
 * frees it. */
static void VtTakeString(PWCHAR Returned, PWCHAR Out, ULONG Chars, BOOLEAN Multi)
{
    ULONG i = 0;

    RtlZeroMemory(Out, Chars * sizeof(WCHAR));
    if (Returned == NULL) {
        return;
    }
    /* Stops two places before the end, and the buffer was zeroed first, so two NULs always remain
       and a shortened multi-string is still closed. With 64 places, at most 62 characters are
       copied. */
    while (i + 2 < Chars) {
        Out[i] = Returned[i];
        /* A single string ends at its first NUL. A multi-string ends where two NULs meet: for "A",
           NUL, "B", NUL, NUL the first NUL is followed by "B" and copying goes on, while the
           second is followed by a NUL and stops it. */
        if (Returned[i] == 0 && (!Multi || i == 0 || Returned[i - 1] == 0)) {
            break;
        }
        if (Returned[i] == 0 && Multi && Returned[i + 1] == 0) {
            break;
        }
        ++i;
    }
    ExFreePool(Returned);
}

/* Asks the printer's function driver for its children as the platform would, then reads the IDs
   and texts of the first one. The return value tells only whether the query could be made; what
   the driver answered is in Ids->Status. */
static NTSTATUS VtQueryPort(VTBUS_CHILD_IDS *Ids)
{
    IO_STACK_LOCATION params;
    PDEVICE_RELATIONS relations = NULL;
    PDEVICE_OBJECT top = VtChildTop();
    ULONG_PTR information = 0;
    NTSTATUS status;
    NTSTATUS first = STATUS_SUCCESS;
    ULONG i;

    RtlZeroMemory(Ids, sizeof(*Ids));
    if (top == NULL) {
        return STATUS_NO_SUCH_DEVICE;
    }
    RtlZeroMemory(&params, sizeof(params));
    params.Parameters.QueryDeviceRelations.Type = BusRelations;
    status = VtSendPnp(top, IRP_MN_QUERY_DEVICE_RELATIONS, &params, &information);
    ObDereferenceObject(top);
    relations = (PDEVICE_RELATIONS)information;
    DbgPrint("vtbus: port query: bus relations %08lx, %lu\n", (ULONG)status,
             relations ? relations->Count : 0);
    /* Success is returned on purpose here: the control request copies its buffer out only on
       success, and the driver's failure has to reach the test program in Ids->Status. */
    if (!NT_SUCCESS(status)) {
        Ids->Status = status;
        return STATUS_SUCCESS;
    }
    if (relations == NULL) {
        Ids->Status = STATUS_SUCCESS;
        return STATUS_SUCCESS;
    }
    Ids->PortCount = relations->Count;
    if (relations->Count != 0) {
        PDEVICE_OBJECT child = IoGetAttachedDeviceReference(relations->Objects[0]);
        /* Each row gives a query, where its answer goes and how many characters fit there. The
           sizes have to agree with the arrays in VTBUS_CHILD_IDS, because VtTakeString zeroes that
           many characters. */
        static const struct {
            BUS_QUERY_ID_TYPE Type;
            ULONG Offset;
            ULONG Chars;
            BOOLEAN Multi;
        } queries[4] = {
            { BusQueryDeviceID, FIELD_OFFSET(VTBUS_CHILD_IDS, DeviceId), 256, FALSE },
            { BusQueryHardwareIDs, FIELD_OFFSET(VTBUS_CHILD_IDS, HardwareIds), 512, TRUE },
            { BusQueryCompatibleIDs, FIELD_OFFSET(VTBUS_CHILD_IDS, CompatibleIds), 512, TRUE },
            { BusQueryInstanceID, FIELD_OFFSET(VTBUS_CHILD_IDS, InstanceId), 64, FALSE },
        };
        for (i = 0; i < 4; ++i) {
            RtlZeroMemory(&params, sizeof(params));
            params.Parameters.QueryId.IdType = queries[i].Type;
            status = VtSendPnp(child, IRP_MN_QUERY_ID, &params, &information);
            /* The first failure is remembered and the other queries still run, so the caller gets
               as many strings as the driver supplies. A string whose query failed comes out empty. */
            if (!NT_SUCCESS(status) && NT_SUCCESS(first)) {
                first = status;
            }
            VtTakeString(NT_SUCCESS(status) ? (PWCHAR)information : NULL,
                         (PWCHAR)((PUCHAR)Ids + queries[i].Offset), queries[i].Chars, queries[i].Multi);
        }
        for (i = 0; i < 2; ++i) {
            RtlZeroMemory(&params, sizeof(params));
            params.Parameters.QueryDeviceText.DeviceTextType =
                i == 0 ? DeviceTextDescription : DeviceTextLocationInformation;
            params.Parameters.QueryDeviceText.LocaleId = 0x409;
            status = VtSendPnp(child, IRP_MN_QUERY_DEVICE_TEXT, &params, &information);
            if (!NT_SUCCESS(status) && NT_SUCCESS(first)) {
                first = status;
            }
            VtTakeString(NT_SUCCESS(status) ? (PWCHAR)information : NULL,
                         i == 0 ? Ids->Description : Ids->Location, 256, FALSE);
        }
        ObDereferenceObject(child);
    }
    /* Whoever asks for bus relations owns a reference on each listed object and the list itself.
       All of them are released, not only the child that was queried. */
    for (i = 0; i < relations->Count; ++i) {
        ObDereferenceObject(relations->Objects[i]);
    }
    ExFreePool(relations);
    Ids->Status = first;
    return STATUS_SUCCESS;
}

static NTSTATUS VtSendPower(const VTBUS_POWER_REQUEST *Request, LONG *Result)
{
    PDEVICE_OBJECT top;
    PIO_STACK_LOCATION next;
    PIRP irp;

    /* Only set and query are sent, with type 0 for a system state and 1 for a device state. The
       return value covers the sending; the status the IRP ended with goes to Result. */
    if ((Request->MinorFunction != IRP_MN_SET_POWER && Request->MinorFunction != IRP_MN_QUERY_POWER) ||
        Request->Type > 1) {
        return STATUS_INVALID_PARAMETER;
    }
    top = VtChildTop();
    if (top == NULL) {
        return STATUS_NO_SUCH_DEVICE;
    }
    irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == NULL) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = (UCHAR)Request->MinorFunction;
    next->DeviceObject = top;
    if (Request->Type == 0) {
        next->Parameters.Power.Type = SystemPowerState;
        next->Parameters.Power.State.SystemState = (SYSTEM_POWER_STATE)Request->State;
        /* The power action follows from the target state: none for the working state, shutdown
           from PowerSystemShutdown upwards, and sleep for those in between. */
        next->Parameters.Power.ShutdownType =
            Request->State == PowerSystemWorking ? PowerActionNone
            : Request->State >= PowerSystemShutdown ? PowerActionShutdown
                                                    : PowerActionSleep;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State.DeviceState = (DEVICE_POWER_STATE)Request->State;
        next->Parameters.Power.ShutdownType = PowerActionNone;
    }
    DbgPrint("vtbus: sending power minor %lu type %lu state %lu\n", Request->MinorFunction,
             Request->Type, Request->State);
    *Result = VtSendAndWait(top, irp, NULL, TRUE);
    ObDereferenceObject(top);
    DbgPrint("vtbus: power request ended %08lx\n", (ULONG)*Result);
    return STATUS_SUCCESS;
}

static NTSTATUS VtKernelIoctl(const VTBUS_KERNEL_IOCTL *Request, VTBUS_KERNEL_IOCTL_RESULT *Result)
{
    /* The low two bits of a control code are its transfer method, which decides below where the
       output address is placed in the IRP. */
    const ULONG method = Request->IoControlCode & 3;
    PDEVICE_OBJECT top;
    PIO_STACK_LOCATION next;
    PUCHAR buffer = NULL;
    PVOID address;
    ULONG_PTR information = 0;
    PIRP irp;

    RtlZeroMemory(Result, sizeof(*Result));
    if (Request->Address > VTBUS_ADDRESS_INVALID || Request->OutputLength > 0x100000) {
        return STATUS_INVALID_PARAMETER;
    }
    top = VtChildTop();
    if (top == NULL) {
        return STATUS_NO_SUCH_DEVICE;
    }
    /* A buffer is allocated only for the valid-address case with a length above 0. With a length
       of 0 the valid case sends a NULL address as well. Zeroing means that bytes the driver did
       not write come back as 0. */
    if (Request->Address == VTBUS_ADDRESS_VALID && Request->OutputLength != 0) {
        buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, Request->OutputLength, VT_TAG);
        if (buffer == NULL) {
            ObDereferenceObject(top);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(buffer, Request->OutputLength);
    }
    /* The first page is never mapped. */
    address = Request->Address == VTBUS_ADDRESS_VALID ? (PVOID)buffer
              : Request->Address == VTBUS_ADDRESS_NULL ? NULL
                                                       : (PVOID)(ULONG_PTR)0x1000;
    irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == NULL) {
        if (buffer != NULL) {
            ExFreePoolWithTag(buffer, VT_TAG);
        }
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->RequestorMode = KernelMode;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    /* A buffered request carries its output address in SystemBuffer. For the other methods it goes
       in UserBuffer, where a METHOD_NEITHER handler looks for it. */
    if (method == METHOD_BUFFERED) {
        irp->AssociatedIrp.SystemBuffer = address;
    } else {
        irp->UserBuffer = address;
    }
    next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->DeviceObject = top;
    next->Parameters.DeviceIoControl.IoControlCode = Request->IoControlCode;
    next->Parameters.DeviceIoControl.OutputBufferLength = Request->OutputLength;
    next->Parameters.DeviceIoControl.InputBufferLength = 0;
    next->Parameters.DeviceIoControl.Type3InputBuffer = NULL;
    DbgPrint("vtbus: kernel ioctl %08lx, output %p (%lu bytes)\n", Request->IoControlCode, address,
             Request->OutputLength);
    Result->Status = VtSendAndWait(top, irp, &information, FALSE);
    Result->Information = (ULONG)information;
    ObDereferenceObject(top);
    DbgPrint("vtbus: kernel ioctl ended %08lx, %lu bytes\n", (ULONG)Result->Status, Result->Information);
    if (buffer != NULL) {
        /* Copies by the requested length, cut to the size of the result field, and not by the
           count the driver reported. Result->Information gives that count separately. */
        ULONG copy = Request->OutputLength < sizeof(Result->Output) ? Request->OutputLength
                                                                   : sizeof(Result->Output);
        RtlCopyMemory(Result->Output, buffer, copy);
        ExFreePoolWithTag(buffer, VT_TAG);
    }
    return STATUS_SUCCESS;
}

/* ------------------------------------------------------------------------
 * The control device
 * ------------------------------------------------------------------------ */

static NTSTATUS VtControlIoctl(PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    /* Input and output share this one buffer. A request that needs its input after it starts to
       write the answer has to copy it out first, as the power and kernel requests below do. */
    PVOID system = Irp->AssociatedIrp.SystemBuffer;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    LIST_ENTRY done;
    KIRQL irql;

    InitializeListHead(&done);
    switch (code) {
    case IOCTL_VTBUS_PLUG: {
        BOOLEAN plugged = FALSE;
        KeAcquireSpinLock(&VtBus.Lock, &irql);
        if (VtBus.Fdo == NULL) {
            status = STATUS_NO_SUCH_DEVICE;
        }
        KeReleaseSpinLock(&VtBus.Lock, irql);
        if (NT_SUCCESS(status)) {
            /* VtPlug takes the lock itself, so the check for a bus device above had to release it
               first. */
            status = VtPlug();
            plugged = NT_SUCCESS(status);
        }
        if (plugged) {
            IoInvalidateDeviceRelations(VtExt(VtBus.Fdo)->Lower, BusRelations);
        }
        break;
    }
    case IOCTL_VTBUS_UNPLUG: {
        BOOLEAN was;
        KeAcquireSpinLock(&VtBus.Lock, &irql);
        was = VtBus.Pdo != NULL && VtBus.Present;
        /* Unplugging only hides the child: new URBs fail as gone and the bus relations become
           empty. The PDO is deleted later, when the platform sends its remove request. A second
           unplug finds Present already clear and reports that there is no such device. */
        VtBus.Present = FALSE;
        VtBus.State.ChildPresent = 0;
        /* Transfers in flight end as the device goes. */
        if (was) {
            VtTakeHeldLocked(NULL, &done, USBD_STATUS_DEVICE_GONE);
        }
        KeReleaseSpinLock(&VtBus.Lock, irql);
        VtCompleteList(&done);
        if (!was) {
            status = STATUS_NO_SUCH_DEVICE;
        } else {
            DbgPrint("vtbus: printer unplugged\n");
            IoInvalidateDeviceRelations(VtExt(VtBus.Fdo)->Lower, BusRelations);
        }
        break;
    }
    case IOCTL_VTBUS_GET_STATE:
        if (outLength < sizeof(VTBUS_STATE)) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        KeAcquireSpinLock(&VtBus.Lock, &irql);
        RtlCopyMemory(system, &VtBus.State, sizeof(VTBUS_STATE));
        KeReleaseSpinLock(&VtBus.Lock, irql);
        information = sizeof(VTBUS_STATE);
        break;
    case IOCTL_VTBUS_GET_URB_LOG: {
        ULONG fit = outLength / sizeof(VTBUS_URB_RECORD);
        ULONG kept, first, i;
        KeAcquireSpinLock(&VtBus.Lock, &irql);
        kept = VtBus.LogCount < VT_LOG_SIZE ? VtBus.LogCount : VT_LOG_SIZE;
        /* Number of the oldest record still in the ring. With LogCount 5000, kept is 4096 and
           first is 904. Records are returned oldest first, so a buffer too small for all of them
           gets the oldest ones. */
        first = VtBus.LogCount - kept;
        if (fit > kept) {
            fit = kept;
        }
        for (i = 0; i < fit && VtBus.Log != NULL; ++i) {
            ((VTBUS_URB_RECORD *)system)[i] = VtBus.Log[(first + i) % VT_LOG_SIZE];
        }
        KeReleaseSpinLock(&VtBus.Lock, irql);
        information = fit * sizeof(VTBUS_URB_RECORD);
        break;
    }
    case IOCTL_VTBUS_CLEAR_URB_LOG:
        KeAcquireSpinLock(&VtBus.Lock, &irql);
        /* Only the ring restarts; State.UrbCount goes on counting. */
        VtBus.LogCount = 0;
        KeReleaseSpinLock(&VtBus.Lock, irql);
        break;
    case IOCTL_VTBUS_READ_CAPTURE: {
        ULONG offset, take;
        if (inLength < sizeof(ULONG)) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        /* The offset is read before the captured data overwrites the same buffer. An offset at or
           past the end gives 0 bytes and success, which lets a reader go on until nothing comes
           back. */
        offset = *(PULONG)system;
        KeAcquireSpinLock(&VtBus.Lock, &irql);
        take = offset < VtBus.CaptureLength ? VtBus.CaptureLength - offset : 0;
        if (take > outLength) {
            take = outLength;
        }
        if (take != 0) {
            RtlCopyMemory(system, VtBus.Capture + offset, take);
        }
        KeReleaseSpinLock(&VtBus.Lock, irql);
        information = take;
        break;
    }
    case IOCTL_VTBUS_CLEAR_CAPTURE:
        KeAcquireSpinLock(&VtBus.Lock, &irql);
        VtBus.CaptureLength = 0;
        VtBus.State.OutBytes = 0;
        KeReleaseSpinLock(&VtBus.Lock, irql);
        break;
    case IOCTL_VTBUS_SET_CREATE_NAME:
        /* The length is in bytes and must be even, since the name consists of 16-bit characters. A
           length of 0 withdraws a name that has not been used yet. */
        if (inLength > sizeof(VtBus.CreateName) || (inLength & 1) != 0) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        KeAcquireSpinLock(&VtBus.Lock, &irql);
        if (inLength != 0) {
            RtlCopyMemory(VtBus.CreateName, system, inLength);
        }
        VtBus.CreateNameLength = (USHORT)inLength;
        KeReleaseSpinLock(&VtBus.Lock, irql);
        break;
    case IOCTL_VTBUS_QUEUE_IN: {
        /* Allocated before the lock is taken, with one byte more so that an empty message also
           gets a block. An empty message is valid: it completes one IN transfer with 0 bytes. */
        PUCHAR copy = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, inLength + 1, VT_TAG);
        if (copy == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        if (inLength != 0) {
            RtlCopyMemory(copy, system, inLength);
        }
        KeAcquireSpinLock(&VtBus.Lock, &irql);
        if (VtBus.InCount >= VT_MAX_IN_MESSAGES) {
            status = STATUS_DEVICE_BUSY;
        } else {
            VtBus.In[VtBus.InCount].Bytes = copy;
            VtBus.In[VtBus.InCount].Length = inLength;
            VtBus.In[VtBus.InCount].Sent = 0;
            VtBus.InCount++;
            /* The queue owns the block now, so the pointer is cleared to keep it from being freed
               below. Held IRPs are then served under the same hold of the lock and completed after
               it is released. */
            copy = NULL;
            VtServeHeldLocked(&done);
        }
        KeReleaseSpinLock(&VtBus.Lock, irql);
        if (copy != NULL) {
            ExFreePoolWithTag(copy, VT_TAG);
        }
        VtCompleteList(&done);
        break;
    }
    case IOCTL_VTBUS_SEND_PNP: {
        PDEVICE_OBJECT top;
        if (inLength < sizeof(VTBUS_PNP_REQUEST) || outLength < sizeof(LONG)) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        top = VtChildTop();
        if (top == NULL) {
            status = STATUS_NO_SUCH_DEVICE;
            break;
        }
        {
            /* The request is sent with zeroed parameters, so it suits minor functions that need
               none. The status it ended with is returned as data, and the control request itself
               succeeds. */
            const UCHAR minor = (UCHAR)((VTBUS_PNP_REQUEST *)system)->MinorFunction;
            IO_STACK_LOCATION params;
            ULONG_PTR result = 0;
            LONG ended;
            RtlZeroMemory(&params, sizeof(params));
            DbgPrint("vtbus: sending pnp minor %u\n", minor);
            ended = VtSendPnp(top, minor, &params, &result);
            DbgPrint("vtbus: pnp minor %u ended %08lx\n", minor, (ULONG)ended);
            *(LONG *)system = ended;
            information = sizeof(LONG);
        }
        ObDereferenceObject(top);
        break;
    }
    case IOCTL_VTBUS_QUERY_PORT:
        if (outLength < sizeof(VTBUS_CHILD_IDS)) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        status = VtQueryPort((VTBUS_CHILD_IDS *)system);
        if (NT_SUCCESS(status)) {
            information = sizeof(VTBUS_CHILD_IDS);
        }
        break;
    case IOCTL_VTBUS_SEND_POWER: {
        VTBUS_POWER_REQUEST request;
        LONG result = 0;
        if (inLength < sizeof(VTBUS_POWER_REQUEST) || outLength < sizeof(LONG)) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        /* Copied to a local variable because the result is later written over the same buffer. */
        request = *(VTBUS_POWER_REQUEST *)system;
        status = VtSendPower(&request, &result);
        if (NT_SUCCESS(status)) {
            *(LONG *)system = result;
            information = sizeof(LONG);
        }
        break;
    }
    case IOCTL_VTBUS_KERNEL_IOCTL: {
        VTBUS_KERNEL_IOCTL request;
        VTBUS_KERNEL_IOCTL_RESULT result;
        if (inLength < sizeof(VTBUS_KERNEL_IOCTL) || outLength < sizeof(VTBUS_KERNEL_IOCTL_RESULT)) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        request = *(VTBUS_KERNEL_IOCTL *)system;
        status = VtKernelIoctl(&request, &result);
        if (NT_SUCCESS(status)) {
            RtlCopyMemory(system, &result, sizeof(result));
            information = sizeof(result);
        }
        break;
    }
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    return VtComplete(Irp, status, information);
}

/* ------------------------------------------------------------------------
 * Dispatch
 * ------------------------------------------------------------------------ */

static NTSTATUS NTAPI VtDispatch(PDEVICE_OBJECT Device, PIRP Irp)
{
    /* One dispatch routine serves all three kinds of device. The PDO ends its requests here, the
       FDO handles Plug and Play and passes the rest down, and whatever remains belongs to the
       control device. */
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG kind = VtExt(Device)->Kind;

    if (kind == VT_KIND_PDO) {
        /* Tried on each request to the printer, because the bus is not told when a driver attaches
           above the PDO. The first request after that is the earliest chance. */
        VtInstallStandIns(Device);
        switch (stack->MajorFunction) {
        case IRP_MJ_PNP: return VtPdoPnp(Device, Irp);
        case IRP_MJ_POWER: return VtPdoPower(Device, Irp);
        case IRP_MJ_INTERNAL_DEVICE_CONTROL: return VtPdoInternal(Device, Irp);
        default: {
            NTSTATUS status = Irp->IoStatus.Status;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            return status;
        }
        }
    }
    if (kind == VT_KIND_FDO) {
        switch (stack->MajorFunction) {
        case IRP_MJ_PNP: return VtFdoPnp(Device, Irp);
        case IRP_MJ_POWER:
            /* Called before the IRP moves on, while the current stack location is still the bus's
               own. */
            PoStartNextPowerIrp(Irp);
            IoSkipCurrentIrpStackLocation(Irp);
            return PoCallDriver(VtExt(Device)->Lower, Irp);
        default:
            IoSkipCurrentIrpStackLocation(Irp);
            return IoCallDriver(VtExt(Device)->Lower, Irp);
        }
    }
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return VtComplete(Irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL:
        return VtControlIoctl(Irp);
    default:
        return VtComplete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

static NTSTATUS NTAPI VtAddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT RootPdo)
{
    UNICODE_STRING name;
    UNICODE_STRING link;
    PDEVICE_OBJECT fdo;
    NTSTATUS status;

    if (VtBus.Fdo != NULL) {
        return STATUS_DEVICE_BUSY; /* one bus */
    }
    status = IoCreateDevice(Driver, sizeof(VT_EXTENSION), NULL, FILE_DEVICE_BUS_EXTENDER,
                            FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    VtExt(fdo)->Kind = VT_KIND_FDO;
    /* The device returned is the one the FDO passes its requests to. NULL means that attaching
       failed, and the FDO is then deleted because nothing else refers to it. */
    VtExt(fdo)->Lower = IoAttachDeviceToDeviceStack(fdo, RootPdo);
    if (VtExt(fdo)->Lower == NULL) {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    VtBus.Fdo = fdo;

    /* The control device is created once and outlives the bus device: removing the bus leaves it
       in place, and VtUnload deletes it. If creating it fails, that is only logged, and the bus
       still starts. */
    if (VtBus.Control == NULL) {
        PDEVICE_OBJECT control;
        RtlInitUnicodeString(&name, VTBUS_DEVICE_NAME);
        status = IoCreateDevice(Driver, sizeof(VT_EXTENSION), &name, FILE_DEVICE_UNKNOWN,
                                FILE_DEVICE_SECURE_OPEN, FALSE, &control);
        if (NT_SUCCESS(status)) {
            VtExt(control)->Kind = VT_KIND_CONTROL;
            control->Flags |= DO_BUFFERED_IO;
            control->Flags &= ~DO_DEVICE_INITIALIZING;
            VtBus.Control = control;
            RtlInitUnicodeString(&link, VTBUS_LINK_NAME);
            /* Remembered so that VtUnload deletes the link only if it was made here. */
            VtBus.LinkCreated = NT_SUCCESS(IoCreateSymbolicLink(&link, &name));
        }
        DbgPrint("vtbus: control device %08lx\n", (ULONG)status);
    }
    DbgPrint("vtbus: bus device %p above %p\n", fdo, RootPdo);
    return STATUS_SUCCESS;
}

static VOID NTAPI VtUnload(PDRIVER_OBJECT Driver)
{
    UNICODE_STRING link;
    ULONG i;

    UNREFERENCED_PARAMETER(Driver);
    /* The link goes before the device it names. The blocks freed below are those the bus keeps
       across children: queued messages, the capture and the log. */
    if (VtBus.LinkCreated) {
        RtlInitUnicodeString(&link, VTBUS_LINK_NAME);
        IoDeleteSymbolicLink(&link);
        VtBus.LinkCreated = FALSE;
    }
    if (VtBus.Control != NULL) {
        IoDeleteDevice(VtBus.Control);
        VtBus.Control = NULL;
    }
    for (i = 0; i < VtBus.InCount; ++i) {
        ExFreePoolWithTag(VtBus.In[i].Bytes, VT_TAG);
    }
    VtBus.InCount = 0;
    if (VtBus.Capture != NULL) {
        ExFreePoolWithTag(VtBus.Capture, VT_TAG);
        VtBus.Capture = NULL;
    }
    if (VtBus.Log != NULL) {
        ExFreePoolWithTag(VtBus.Log, VT_TAG);
        VtBus.Log = NULL;
    }
    DbgPrint("vtbus: unloaded\n");
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
    ULONG i;

    UNREFERENCED_PARAMETER(RegistryPath);
    /* The zeroed structure is the idle state: no child, no configuration and empty queues. The
       lock and the list head need a real initialization, and both must be ready before AddDevice
       can be called. */
    RtlZeroMemory(&VtBus, sizeof(VtBus));
    KeInitializeSpinLock(&VtBus.Lock);
    InitializeListHead(&VtBus.HeldIn);
    VtBus.Driver = Driver;
    /* Allocated once, because records are written under the spin lock. A failure here is not
       fatal: VtLogLocked then only counts the URBs. */
    VtBus.Log = (VTBUS_URB_RECORD *)ExAllocatePoolWithTag(NonPagedPool,
                                                          VT_LOG_SIZE * sizeof(VTBUS_URB_RECORD), VT_TAG);
    /* Each major function goes to VtDispatch, including those the bus has no answer for, so that
       requests for the FDO can be passed down and those for the PDO completed with their status
       unchanged. */
    for (i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) {
        Driver->MajorFunction[i] = VtDispatch;
    }
    Driver->DriverExtension->AddDevice = VtAddDevice;
    Driver->DriverUnload = VtUnload;
    DbgPrint("vtbus: loaded\n");
    return STATUS_SUCCESS;
}

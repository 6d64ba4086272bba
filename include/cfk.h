// VODEVUZA: the device state record shared by both device objects of the
// driver, and the prototypes of every routine of the driver.
//
// Driver code includes only this header (and the platform headers it pulls in).
#ifndef CFK_H
#define CFK_H

#include <ntddk.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include "cfk_ioctl.h"
#include "cfk_guard.h"

// The kernel's own bounded formatter (an ntoskrnl export). The Windows kernel
// headers of the cross build do not declare it. Like the kernel's, it writes
// at most Count bytes and leaves out the terminating NUL when the text fills
// them.
#if defined(_WIN32) && !defined(CFK_SNPRINTF_DECLARED)
#define CFK_SNPRINTF_DECLARED
extern "C" int __cdecl _snprintf(char *Buffer, size_t Count, const char *Format, ...);
#endif

// Pool tag "Wdm ": the bytes W, d, m and a blank.
#define CFK_POOL_TAG 0x206D6457

// Base name of the driver; also the child's instance ID and ID prefix.
#define CFK_DRIVER_NAME "VODEVUZA"

// Longest write accepted, and the chunk size of a staged write.
#define CFK_MAX_WRITE_LENGTH 65536
#define CFK_CHUNK_SIZE 4096

#define CFK_TEXT_LENGTH 256

// Pipes whose handles are counted one by one (more than any USB interface has).
#define CFK_COUNTED_PIPES 32

//
// Device interface class through which the printing system opens the printer:
// {60026A3F-BC7C-4CFA-A65A-9D2A59AD26A2}
//
DEFINE_GUID(GUID_CLASS_VODEVUZA, 0x60026A3F, 0xBC7C, 0x4CFA, 0xA6, 0x5A, 0x9D,
            0x2A, 0x59, 0xAD, 0x26, 0xA2);

struct _CFK_STAGED_CHUNK;

typedef struct _CFK_HEADER {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Peer;
    BOOLEAN IsFdo;
    WCHAR InterfaceName[CFK_TEXT_LENGTH];
} CFK_HEADER, *PCFK_HEADER;

typedef struct _CFK_CORE {
    PDEVICE_OBJECT LowerDevice;
    PDEVICE_OBJECT PhysicalDevice;
    DEVICE_POWER_STATE DevicePower;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigDescriptor;
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
    DEVICE_CAPABILITIES Capabilities;
    PIRP PendingSystemIrp;
    PIRP StagedIrp;
    PURB SimpleUrb;
    LONG StagedOutstanding;
    ULONG StagedTransferred;
    KEVENT RemoveEvent;
    KEVENT StagedDoneEvent;
    KEVENT NoPendingIoEvent;
    KEVENT SelfPowerEvent;
    KSPIN_LOCK IoCountLock;
    LONG PendingIoCount;
    ULONG OpenPipeCount;
    PUCHAR PipeOpenFlags;
    struct _CFK_STAGED_CHUNK *StagedChunks;
    BOOLEAN DeviceRemoved;
    BOOLEAN RemovePending;
    BOOLEAN StopPending;
    BOOLEAN DeviceStarted;
    BOOLEAN WaitWakeEnabled;
    BOOLEAN SelfPowerPending;
    DEVICE_POWER_STATE PowerDownLevel;
    ULONG MaximumTransferSize;
    KSPIN_LOCK StagedLock;
    PDRIVER_OBJECT DriverObject;

    // The fields below come after the fixed layout above.

    // Keeps fetches of the configuration descriptor apart from each other and
    // from every reader of ConfigDescriptor: a synchronization event used as a
    // lock, signalled while free (CfkAcquireConfigLock, CfkReleaseConfigLock).
    KEVENT ConfigLock;
    // Bytes allocated for ConfigDescriptor, 0 while none is held; readers never
    // copy past it, whatever the descriptor's wTotalLength says.
    ULONG ConfigDescriptorLength;
    // Makes a change of a PipeOpenFlags entry together with its change of
    // OpenPipeCount one step, and guards the replacement of the pipe tables.
    KSPIN_LOCK PipeLock;
    // Interface copies and flag tables replaced by a later start. Handles opened
    // before may still point into them, so they live until CfkReleaseDevice.
    struct _CFK_TABLE_HEADER *RetiredTables;
    // FDO: the first of its child port devices that still exist; child: the next
    // child of the same FDO. Removal of the FDO deletes whatever is left here.
    PDEVICE_OBJECT NextChild;

    // Handles bound to each pipe of the current PipeOpenFlags table (the one
    // PipeCountsTable names; a newly installed table starts with none), under
    // PipeLock. OpenPipeCount is their sum, so it is 0 exactly when no handle
    // uses a pipe. A USB interface has at most 30 endpoints; a pipe beyond the
    // array counts one handle per flag.
    ULONG PipeHandleCounts[CFK_COUNTED_PIPES];
    PUCHAR PipeCountsTable;

    // Write serialisation, guarded by StagedLock. Writes that arrive while
    // another is in flight wait here, oldest first, linked through
    // Tail.Overlay.DriverContext[0], so the bytes of two writes never mix.
    PIRP WriteQueueHead;
    PIRP WriteQueueTail;
    BOOLEAN WriteActive;        // a write owns the data path
    BOOLEAN WriteStarting;      // a routine is starting queued writes
    // How the sending of the current staged write ended: a failure when it
    // stopped before every chunk went out.
    NTSTATUS StagedSendStatus;
    // Raised each time a staged write ends.
    ULONG StagedGeneration;
    // Chunk requests that a cancelling walk is cancelling right now; a
    // completion that finds its request pinned leaves freeing it to the walk.
    struct _CFK_CHUNK_PIN *ChunkPins;
    // Set when a cancelling walk starts: no further chunk is sent, so none
    // can slip past it. Cleared when the next staged write begins.
    BOOLEAN StagedCancelling;

    // The staged write's own cancel routine, under StagedLock. It is set once
    // the dispatch leaves the write pending (StagedCancelArmed); a write that
    // ends while its cancel routine runs is handed to it (StagedFinishedIrp)
    // to be completed there.
    BOOLEAN StagedCancelArmed;
    UCHAR StagedCancelState;    // CFK_CANCEL_*
    PIRP StagedFinishedIrp;
    NTSTATUS StagedEndStatus;   // what the last staged write was completed with
    // Set while the dispatch that sends the staged write has not reached its
    // last step (its recovery included): a completion that ends the write
    // meanwhile leaves the data path to that dispatch, so no other write can
    // start, end or be aborted by the recovery before it has finished.
    BOOLEAN StagedDispatchActive;
    // The byte count of the staged write is a prefix of what arrived: it ends
    // at the first chunk that moved less than its length (StagedShortChunk,
    // StagedChunkCount when none did), with the bytes that chunk moved.
    ULONG StagedLength;
    ULONG StagedChunkCount;
    ULONG StagedShortChunk;
    ULONG StagedShortBytes;

    // Pipe and port resets, under StagedLock: while one is under way the
    // write and read paths send nothing new, and a reset begins only once
    // no write or read is being sent (SendIdleEvent, signalled while
    // WritesSending is 0). ResetIdleEvent is signalled while no reset is
    // under way; a read waits on it.
    LONG ResetsUnderWay;
    LONG WritesSending;
    KEVENT SendIdleEvent;
    KEVENT ResetIdleEvent;

    // Control transfers of the control interface on their way to the
    // device, under PowerCallLock. A power-down records the lower state
    // under the same lock and then waits for them (PowerCallsIdleEvent,
    // signalled while PowerCalls is 0) before it goes down; none starts
    // while the device is in a lower state.
    KSPIN_LOCK PowerCallLock;
    LONG PowerCalls;
    KEVENT PowerCallsIdleEvent;
} CFK_CORE, *PCFK_CORE;

// Where the cancel routine of the staged write is.
#define CFK_CANCEL_NONE 0       // not called (or about to be)
#define CFK_CANCEL_RUNNING 1    // cancelling the chunks
#define CFK_CANCEL_RETURNED 2   // done with the write

struct _VRL_READ_CONTEXT;
struct _VRL_WATCHDOG_THREAD;

typedef struct _PRINTER_PART {
    ULONG UserParams[2];
    ULONG VendorFlags;
    KEVENT ReadIdleEvent;
    LONG PendingReads;
    KSPIN_LOCK ReadLock;
    CHAR IdKey[CFK_TEXT_LENGTH];
    CHAR HardwareId[CFK_TEXT_LENGTH];
    CHAR CompatibleId[CFK_TEXT_LENGTH];
    CHAR Description[CFK_TEXT_LENGTH];

    // The fields below come after the fixed layout above; FDO only.

    // Reads in flight, linked through their Next field, under ReadLock: the
    // removal ends them.
    struct _VRL_READ_CONTEXT *ReadsInFlight;
    // One entry per watchdog thread started, each holding a reference on its
    // thread object, under ReadLock. Finished ones are let go by the next
    // read; removal waits for the rest.
    struct _VRL_WATCHDOG_THREAD *WatchdogThreads;
    // Set by surprise removal and removal, under ReadLock: no read starts any
    // more and no further packet is asked for.
    BOOLEAN ReadsEnding;
} PRINTER_PART, *PPRINTER_PART;

typedef struct _DEVICE_EXTENSION {
    CFK_HEADER Header;
    CFK_CORE Core;
    PRINTER_PART Printer;
} DEVICE_EXTENSION, *PDEVICE_EXTENSION;

// One record per chunk of a staged write, followed by an all-zero end mark.
typedef struct _CFK_STAGED_CHUNK {
    PURB Urb;
    PDEVICE_OBJECT DeviceObject;
    PIRP Irp;
    PMDL Mdl;
} CFK_STAGED_CHUNK, *PCFK_STAGED_CHUNK;

//
// Record access and pool (c_wdm.cpp).
//
PCFK_HEADER CfkGetHeader(PDEVICE_OBJECT DeviceObject);
PCFK_CORE CfkGetCore(PDEVICE_OBJECT DeviceObject);
PPRINTER_PART CfkGetPrinterPart(PDEVICE_OBJECT DeviceObject);
PDEVICE_OBJECT CfkGetLowerDevice(PDEVICE_OBJECT DeviceObject);
PVOID CfkAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
VOID CfkFreePool(PVOID Block);

//
// Completing a request (c_wdm.cpp), always with IO_NO_INCREMENT; both return
// Status. The first sets Information to 0, the second keeps what the handler
// put there.
//
NTSTATUS CfkCompleteRequest(PIRP Irp, NTSTATUS Status);
NTSTATUS CfkCompleteRequestWithInformation(PIRP Irp, NTSTATUS Status);

//
// Request accounting and the gate (c_wdm.cpp).
//
VOID CfkIncrementIoCount(PDEVICE_OBJECT DeviceObject);
LONG CfkDecrementIoCount(PDEVICE_OBJECT DeviceObject);
BOOLEAN CfkCanAcceptIoRequests(PDEVICE_OBJECT DeviceObject);

//
// Driver entry, device creation and dispatch (vodevuza.cpp).
//
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject,
                                      PUNICODE_STRING RegistryPath);
VOID NTAPI CfkUnload(PDRIVER_OBJECT DriverObject);
VOID CfkDriverInitHook(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
VOID CfkDriverUnloadHook(PDRIVER_OBJECT DriverObject);
NTSTATUS NTAPI CfkAddDevice(PDRIVER_OBJECT DriverObject,
                            PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS CfkCreateFdo(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                      PDEVICE_OBJECT *DeviceObject);
NTSTATUS CfkCreateDeviceObject(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT *DeviceObject);
NTSTATUS CfkRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                    PDEVICE_OBJECT DeviceObject,
                                    PUNICODE_STRING ReferenceString);
NTSTATUS CfkQueryCapabilities(PDEVICE_OBJECT TargetDevice,
                              PDEVICE_CAPABILITIES Capabilities);

NTSTATUS NTAPI CfkDispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI CfkDispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI CfkDispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI CfkDispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI CfkDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI CfkDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI CfkDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI CfkDispatchDefault(PDEVICE_OBJECT DeviceObject, PIRP Irp);

//
// Calls to the lower USB stack (c_wdm.cpp).
//
NTSTATUS CfkCallUsbd(PDEVICE_OBJECT DeviceObject, PURB Urb);
NTSTATUS CfkCallUsbdTimed(PDEVICE_OBJECT DeviceObject, PURB Urb);
NTSTATUS CfkForwardAndWait(PDEVICE_OBJECT TargetDevice, PIRP Irp,
                           BOOLEAN CopyStackLocation);
NTSTATUS CfkSendOwnRequest(PDEVICE_OBJECT TargetDevice, PIRP Irp, PLARGE_INTEGER Timeout);
NTSTATUS NTAPI CfkSyncCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                        PVOID Context);
NTSTATUS NTAPI CfkIrpCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                       PVOID Context);
NTSTATUS CfkResetPipe(PDEVICE_OBJECT DeviceObject, PUSBD_PIPE_INFORMATION Pipe);
NTSTATUS CfkGetPortStatus(PDEVICE_OBJECT DeviceObject, PULONG PortStatus);
NTSTATUS CfkResetParentPort(PDEVICE_OBJECT DeviceObject);
NTSTATUS CfkResetIfPortDisabled(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CfkCallLower(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN CopyStackLocation);
NTSTATUS CfkPassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CfkPassPowerDown(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                          BOOLEAN CopyStackLocation);

//
// Device configuration (c_pnp.cpp).
//
NTSTATUS CfkGetDeviceDescriptor(PDEVICE_OBJECT DeviceObject);
NTSTATUS CfkGetConfigurationDescriptor(PDEVICE_OBJECT DeviceObject);
NTSTATUS CfkConfigureDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS CfkSelectInterface(PDEVICE_OBJECT DeviceObject,
                            PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor);
NTSTATUS CfkAbortPipes(PDEVICE_OBJECT DeviceObject);
NTSTATUS CfkUnconfigureDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS CfkReleaseDevice(PDEVICE_OBJECT DeviceObject);

// CfkGetConfigurationDescriptor replaces ConfigDescriptor: its callers hold the
// configuration lock around the fetch and around every use of the buffer.
// PASSIVE_LEVEL only; not recursive.
VOID CfkAcquireConfigLock(PDEVICE_OBJECT DeviceObject);
VOID CfkReleaseConfigLock(PDEVICE_OBJECT DeviceObject);

//
// Plug and Play of the function device (vodevuza_pnp.cpp, c_pnp.cpp).
//
NTSTATUS CfkProcessPnpIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CfkStartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CfkQueryRemoveDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CfkCancelRemoveDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CfkQueryStopDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CfkCancelStopDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CfkStopDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CfkSurpriseRemoval(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CfkRemoveDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CfkPnpQueryCapabilities(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CfkQueryBusRelations(PDEVICE_OBJECT DeviceObject, PIRP Irp);

//
// The child port device (c_pnp.cpp).
//
NTSTATUS CfkCreateChildDevice(PDEVICE_OBJECT Fdo, PDEVICE_OBJECT *Child);
NTSTATUS CfkProcessChildPnpIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);

//
// Open, close and the write path (c_ocrw.cpp).
//
NTSTATUS CfkOpen(PDEVICE_OBJECT DeviceObject, PIRP Irp);
ULONG CfkPipeNumberFromName(PUNICODE_STRING FileName);
NTSTATUS CfkOpenPipe(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG PipeNumber);
NTSTATUS CfkClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CfkReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Read);
NTSTATUS CfkSimpleReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Read);
PURB CfkBuildTransferUrb(PIRP Irp, PUSBD_PIPE_INFORMATION Pipe, BOOLEAN Read);
NTSTATUS NTAPI CfkSimpleReadWrite_Complete(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                           PVOID Context);
NTSTATUS NTAPI CfkAsyncReadWrite_Complete(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                          PVOID Context);
NTSTATUS CfkCancelStagedChunks(PDEVICE_OBJECT DeviceObject);

// TRUE when the request's handle is bound to a pipe of the configuration of an
// earlier start, which a restart replaced: reads, writes and pipe control codes
// refuse such a handle with STATUS_INVALID_HANDLE, so that its owner reopens.
// FALSE for a handle bound to no pipe (c_ocrw.cpp).
BOOLEAN CfkPipeIsStale(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Queued writes wait while the gate is closed by a query-stop or
// query-remove; the cancel of the query starts them again (c_ocrw.cpp).
VOID CfkRestartWrites(PDEVICE_OBJECT DeviceObject);

// A pipe or port reset is bracketed by these: the first waits until no write
// is being sent and keeps the write path from sending anything new, the
// second lets it go on. PASSIVE_LEVEL (c_ocrw.cpp).
VOID CfkBeginReset(PDEVICE_OBJECT DeviceObject);
VOID CfkEndReset(PDEVICE_OBJECT DeviceObject);

// A transfer of the read path is counted as being sent from before it is
// passed down until the call returns, so that a reset waits for it and
// aborts it. CfkBeginReadSend waits for a reset under way to end
// (PASSIVE_LEVEL); CfkTryBeginReadSend counts nothing and returns FALSE
// while one is (up to DISPATCH_LEVEL). CfkEndReadSend ends either.
VOID CfkBeginReadSend(PDEVICE_OBJECT DeviceObject);
BOOLEAN CfkTryBeginReadSend(PDEVICE_OBJECT DeviceObject);
VOID CfkEndReadSend(PDEVICE_OBJECT DeviceObject);

// The pipe abort's update of the open table: clears the pipe's flag and takes
// all of its handles off OpenPipeCount in one step under PipeLock; FALSE when
// the flag was already clear (c_ocrw.cpp).
BOOLEAN CfkClearPipeOpen(PDEVICE_OBJECT DeviceObject, ULONG PipeIndex);

//
// Read path (vrlread.cpp).
//
// One per read, from non-paged pool. The last of the read's and its
// watchdog's references frees it.
typedef struct _VRL_READ_CONTEXT {
    PURB Urb;
    PDEVICE_OBJECT DeviceObject;
    PIRP Irp;
    PMDL Mdl;
    ULONG Remaining;
    ULONG Transferred;
    PUCHAR NextVa;
    ULONG PacketSize;

    // The fields below come after the fixed layout above.
    ULONG Asked;                        // length of the packet in flight
    // Under ReadLock:
    struct _VRL_READ_CONTEXT *Next;     // PRINTER_PART.ReadsInFlight
    LONG References;
    // Routines inside IoCancelIrp for this read. While there is one, the
    // completion routine that ends the read leaves completing the request to
    // the last of them, so the request they cancel is never completed.
    LONG Cancellers;
    BOOLEAN Finished;                   // counted off PendingReads
    BOOLEAN CompleteLater;              // ended while a canceller was inside
    BOOLEAN CancelledByRemoval;
} VRL_READ_CONTEXT, *PVRL_READ_CONTEXT;

// One per pending read, from non-paged pool, freed by the watchdog thread.
typedef struct _VRL_WATCHDOG_CONTEXT {
    PDEVICE_OBJECT DeviceObject;
    PIRP Irp;
    // The read it watches, with a reference: the watchdog cancels through it,
    // never through the bare request.
    PVRL_READ_CONTEXT Read;
} VRL_WATCHDOG_CONTEXT, *PVRL_WATCHDOG_CONTEXT;

typedef struct _VRL_WATCHDOG_THREAD {
    struct _VRL_WATCHDOG_THREAD *Next;
    PVOID Thread;   // referenced thread object
} VRL_WATCHDOG_THREAD, *PVRL_WATCHDOG_THREAD;

NTSTATUS VRLRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Starts the first packet; on STATUS_PENDING *Read is the read's context with
// a reference for the caller (NULL otherwise).
NTSTATUS VRLStartRead(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVRL_READ_CONTEXT *Read);
NTSTATUS NTAPI VRLReadCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
VOID NTAPI VRLReadWatchdog(PVOID Context);
BOOLEAN VRLQueryRegistryDword(PCWSTR KeyPath, PCWSTR ValueName, PULONG Value);
// Surprise removal and removal, before the pipes are aborted: no read starts
// any more, so none can reach an aborted pipe.
VOID VRLStopReads(PDEVICE_OBJECT DeviceObject);
// Then, after the abort: the reads still in flight are cancelled and waited
// for (PASSIVE_LEVEL).
VOID VRLEndReads(PDEVICE_OBJECT DeviceObject);
// Removal, once no counted request is left: waits until every watchdog
// thread has ended, and lets go of them (PASSIVE_LEVEL).
VOID VRLWaitForWatchdogs(PDEVICE_OBJECT DeviceObject);

//
// Printer-class and vendor requests (vodevuza_ioctl.cpp).
//
NTSTATUS CfkGetDeviceId(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VRLQueryDeviceId(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CfkGetPrinterStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CfkSoftReset(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VRLGetVendorValue(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS VRLReadVendorFlags(PDEVICE_OBJECT DeviceObject, PIRP Irp);

//
// Identity strings (vodevuza_ids.cpp).
//
NTSTATUS CfkBuildIdStrings(PDEVICE_OBJECT DeviceObject, PCHAR IdKey, PCHAR HardwareId,
                           PCHAR CompatibleId, PCHAR Description);
VOID CfkParseDeviceId(PCHAR *Manufacturer, PCHAR *Model, PCHAR Text);
PCHAR CfkFindChar(PCHAR Text, CHAR Character);
VOID CfkIdChecksum(PCHAR Text, USHORT Length, PUSHORT Checksum);
VOID CfkSanitizeId(PCHAR Text);

//
// Device control (vodevuza_ioctl.cpp, c_ocrw.cpp).
//
NTSTATUS CfkProcessIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CfkIoctlGetDeviceDescriptor(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CfkIoctlGetConfigDescriptor(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CfkIoctlResetPipe(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CfkIoctlGetStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, USHORT UrbFunction);
NTSTATUS CfkIoctlSetUserParams(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// The completion rule of every control handler: on success complete with the
// output size; on failure store the status, leave completion to the dispatch
// routine (c_ocrw.cpp).
NTSTATUS CfkControlSuccess(PIRP Irp, ULONG_PTR Information);
NTSTATUS CfkControlFailure(PIRP Irp, NTSTATUS Status);

// One class or vendor control transfer on interface 0 (value and index 0),
// synchronous, timed when asked; *Length is the transfer length on entry and
// the bytes moved on return (vodevuza_ioctl.cpp).
NTSTATUS CfkClassOrVendorRequest(PDEVICE_OBJECT DeviceObject, USHORT UrbFunction,
                                 ULONG TransferFlags, UCHAR Request, PVOID Buffer,
                                 PULONG Length, BOOLEAN Timed);

// Builds the four identity texts from a NUL-terminated IEEE 1284 ID text,
// which the parse cuts into items (vodevuza_ids.cpp).
NTSTATUS CfkFormatIdStrings(PCHAR IdText, PCHAR IdKey, PCHAR HardwareId,
                            PCHAR CompatibleId, PCHAR Description);

//
// Power (c_pwr.cpp, vodevuza_pwr.cpp).
//
NTSTATUS CfkProcessPowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CfkSetSystemPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID NTAPI CfkDevicePowerRequest_Complete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                          POWER_STATE PowerState, PVOID Context,
                                          PIO_STATUS_BLOCK IoStatus);
NTSTATUS CfkSetDevicePower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
BOOLEAN CfkUpdateDevicePower(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State);
NTSTATUS NTAPI CfkPowerIrp_Complete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS CfkWaitWake(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CfkQueryPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Around a control transfer that needs the device working: FALSE when the
// device is in a lower state (nothing may be sent then); after TRUE the
// transfer is sent and CfkEndPoweredCall follows once it has come back.
// Up to DISPATCH_LEVEL (c_pwr.cpp).
BOOLEAN CfkBeginPoweredCall(PDEVICE_OBJECT DeviceObject);
VOID CfkEndPoweredCall(PDEVICE_OBJECT DeviceObject);

// Self-suspend (c_pwr.cpp): open, close and the end of a wait-wake call the
// first, at PASSIVE_LEVEL; a power-up is waited for, a power-down is not.
NTSTATUS CfkSelfSuspendOrActivate(PDEVICE_OBJECT DeviceObject, BOOLEAN Suspend);
NTSTATUS CfkSelfRequestPower(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE Target);
// Waits until a power-down of our own that is on its way has completed.
// PASSIVE_LEVEL (c_pwr.cpp).
VOID CfkWaitForSelfPowerDown(PDEVICE_OBJECT DeviceObject);
VOID NTAPI CfkSelfPowerIrp_Complete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                    POWER_STATE PowerState, PVOID Context,
                                    PIO_STATUS_BLOCK IoStatus);

// The child port device (vodevuza_pwr.cpp).
NTSTATUS CfkProcessChildPowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID NTAPI CfkChildPowerIrp_Complete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                     POWER_STATE PowerState, PVOID Context,
                                     PIO_STATUS_BLOCK IoStatus);

#endif // CFK_H

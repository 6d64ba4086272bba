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

// Pool tag "Wdm ": the bytes W, d, m and a blank.
#define CFK_POOL_TAG 0x206D6457

// Base name of the driver; also the child's instance ID and ID prefix.
#define CFK_DRIVER_NAME "VODEVUZA"

// Longest write accepted, and the chunk size of a staged write.
#define CFK_MAX_WRITE_LENGTH 65536
#define CFK_CHUNK_SIZE 4096

#define CFK_TEXT_LENGTH 256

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
} CFK_CORE, *PCFK_CORE;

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

//
// Power (c_pwr.cpp, _pwr.cpp).
//
NTSTATUS CfkProcessPowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CfkSelfSuspendOrActivate(PDEVICE_OBJECT DeviceObject, BOOLEAN Suspend);

#endif // CFK_H

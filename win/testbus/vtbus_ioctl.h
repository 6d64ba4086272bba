/*
 * The test bus driver's control interface, shared by the bus driver (vtbus.sys)
 * and the test program (vttest.exe). Test harness only: it never ships with
 * VODEVUZA.sys.
 *
 * The bus driver is the function driver of a root-enumerated device. It
 * creates one child PDO at a time, a virtual USB printer (compatible IDs
 * USB\Class_07&SubClass_01&Prot_02, USB\Class_07&SubClass_01, USB\Class_07),
 * answers the URBs VODEVUZA.sys sends it, and offers the requests below on a
 * named control device so that the test program can look at what the printer
 * saw and send the driver what the platform under test never sends by itself.
 *
 * Every request is METHOD_BUFFERED and completes before it returns. A request
 * that needs the child (or VODEVUZA's device above it) when there is none ends
 * with STATUS_NO_SUCH_DEVICE.
 */
#ifndef VTBUS_IOCTL_H
#define VTBUS_IOCTL_H

/* Names of the control device. */
#define VTBUS_DEVICE_NAME L"\\Device\\VodevuzaTestBus"
#define VTBUS_LINK_NAME   L"\\DosDevices\\VodevuzaTestBus"
#define VTBUS_USER_PATH   "\\\\.\\VodevuzaTestBus"
/* Hardware ID of the root device the test program creates. */
#define VTBUS_ROOT_HARDWARE_ID "Root\\VodevuzaTestBus"

#define VTBUS_CODE(n) CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA00 + (n), METHOD_BUFFERED, FILE_ANY_ACCESS)

/* Plugs in a new child printer (the bus relations are invalidated). Fails with
 * STATUS_DEVICE_BUSY while a child is present. No input, no output. */
#define IOCTL_VTBUS_PLUG            VTBUS_CODE(0)
/* Takes the child out of the bus relations (the bus relations are
 * invalidated): the platform then sends surprise removal and removal. */
#define IOCTL_VTBUS_UNPLUG          VTBUS_CODE(1)
/* Output: VTBUS_STATE. */
#define IOCTL_VTBUS_GET_STATE       VTBUS_CODE(2)
/* Output: as many VTBUS_URB_RECORD as fit, oldest first, from the log kept
 * since the child was plugged in or the log was last cleared. */
#define IOCTL_VTBUS_GET_URB_LOG     VTBUS_CODE(3)
#define IOCTL_VTBUS_CLEAR_URB_LOG   VTBUS_CODE(4)
/* Input: ULONG offset. Output: the bytes the printer received on its bulk OUT
 * endpoint from that offset on, as many as fit. */
#define IOCTL_VTBUS_READ_CAPTURE    VTBUS_CODE(5)
#define IOCTL_VTBUS_CLEAR_CAPTURE   VTBUS_CODE(6)
/* Input: a UTF-16 file name without terminator (empty: none). The next create
 * request that reaches VODEVUZA's device with an empty file name gets this
 * name instead, once. See the harness notes in vtbus.c. */
#define IOCTL_VTBUS_SET_CREATE_NAME VTBUS_CODE(7)
/* Input: one message the printer sends back on its bulk IN endpoint (queued
 * after the ones before; ends in a short packet). */
#define IOCTL_VTBUS_QUEUE_IN        VTBUS_CODE(8)
/* Input: VTBUS_PNP_REQUEST. Output: LONG, the status the request ended with.
 * Sent from the bus driver to the top of the child's device stack. */
#define IOCTL_VTBUS_SEND_PNP        VTBUS_CODE(9)
/* Output: VTBUS_CHILD_IDS of VODEVUZA's child port device, from a bus
 * relations query sent to the top of the printer's stack and the identity
 * queries sent to the child it reports. */
#define IOCTL_VTBUS_QUERY_PORT      VTBUS_CODE(10)
/* Input: VTBUS_POWER_REQUEST. Output: LONG, the status it ended with. */
#define IOCTL_VTBUS_SEND_POWER      VTBUS_CODE(11)
/* Input: VTBUS_KERNEL_IOCTL. Output: VTBUS_KERNEL_IOCTL_RESULT. A
 * device-control request built in kernel mode and sent to VODEVUZA's device. */
#define IOCTL_VTBUS_KERNEL_IOCTL    VTBUS_CODE(12)

/* IOCTL_VTBUS_SEND_PNP: the minor function (IRP_MN_QUERY_STOP_DEVICE,
 * IRP_MN_CANCEL_STOP_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE,
 * ...). */
typedef struct _VTBUS_PNP_REQUEST {
    ULONG MinorFunction;
} VTBUS_PNP_REQUEST;

/* IOCTL_VTBUS_SEND_POWER. */
typedef struct _VTBUS_POWER_REQUEST {
    ULONG MinorFunction; /* IRP_MN_SET_POWER or IRP_MN_QUERY_POWER */
    ULONG Type;          /* 0 SystemPowerState, 1 DevicePowerState */
    ULONG State;         /* SYSTEM_POWER_STATE or DEVICE_POWER_STATE number */
} VTBUS_POWER_REQUEST;

/* IOCTL_VTBUS_KERNEL_IOCTL: the output address the request carries. */
#define VTBUS_ADDRESS_VALID   0 /* a buffer of the bus driver's, OutputLength bytes */
#define VTBUS_ADDRESS_NULL    1
#define VTBUS_ADDRESS_INVALID 2 /* an address no page is mapped at */
typedef struct _VTBUS_KERNEL_IOCTL {
    ULONG IoControlCode;
    ULONG OutputLength;
    ULONG Address;
} VTBUS_KERNEL_IOCTL;
typedef struct _VTBUS_KERNEL_IOCTL_RESULT {
    LONG Status;
    ULONG Information;
    UCHAR Output[64]; /* the first bytes of the valid buffer */
} VTBUS_KERNEL_IOCTL_RESULT;

typedef struct _VTBUS_STATE {
    ULONG ChildPresent;      /* in the bus relations */
    ULONG FunctionAttached;  /* a device is attached above the child PDO */
    ULONG ImportsPatched;    /* the harness stand-ins are in place (see vtbus.c) */
    ULONG StartCount;        /* IRP_MN_START_DEVICE seen by the child PDO */
    ULONG SurpriseRemoved;   /* IRP_MN_SURPRISE_REMOVAL seen by the child PDO */
    ULONG Removed;           /* IRP_MN_REMOVE_DEVICE seen by the child PDO */
    ULONG Configured;        /* a configuration is selected */
    ULONG UrbCount;          /* URBs since plug-in */
    ULONG OutBytes;          /* bulk OUT bytes received in all */
    ULONG PendingUrbs;       /* URBs held (bulk IN waiting for data) */
    ULONG AbortPipeCount;
    ULONG ResetPipeCount;
    ULONG ResetPortCount;
    ULONG DevicePowerState;  /* last device power state set on the child PDO */
    ULONG PowerIrpCount;     /* power requests seen by the child PDO */
    ULONG PoRequestCount;    /* calls of the PoRequestPowerIrp stand-in */
    ULONG PartialMdlCount;   /* calls of the IoBuildPartialMdl stand-in */
} VTBUS_STATE;

/* One URB as the printer saw it. */
typedef struct _VTBUS_URB_RECORD {
    USHORT Function;         /* URB_FUNCTION_... */
    UCHAR EndpointAddress;   /* bulk transfers: the endpoint; 0 otherwise */
    UCHAR Setup[8];          /* control transfers: the setup packet */
    ULONG Length;            /* transfer length asked for */
    ULONG Transferred;       /* bytes moved */
    LONG UsbdStatus;         /* USBD_STATUS it ended with */
} VTBUS_URB_RECORD;

/* IOCTL_VTBUS_QUERY_PORT: each string UTF-16, NUL-terminated; the multi-string
 * ones end in two NULs. Status is the first failure of the queries, or
 * STATUS_SUCCESS; PortCount is how many children the bus relations listed. */
typedef struct _VTBUS_CHILD_IDS {
    LONG Status;
    ULONG PortCount;
    WCHAR DeviceId[256];
    WCHAR HardwareIds[512];
    WCHAR CompatibleIds[512];
    WCHAR InstanceId[64];
    WCHAR Description[256];
    WCHAR Location[256];
} VTBUS_CHILD_IDS;

#endif /* VTBUS_IOCTL_H */

/*
 * vttest.exe: installs the test bus driver and VODEVUZA.sys, then drives the
 * real image through the bus driver's virtual printer and checks what it does.
 * Test harness only; it never ships with VODEVUZA.sys.
 *
 * One line per check on stdout: "ok - NAME" or "FAIL - NAME: what was expected
 * and what happened", then "N passed, N failed"; the exit status is 0 only
 * when nothing failed. Lines starting with "id " and "ioctl " are data for the
 * runner (scripts/wine-test), which compares them with the emulation's
 * answers for the same printer; lines starting with "#" are notes.
 *
 * Every wait has a time-out: a request that does not end in time is a failed
 * check, and a watchdog thread ends the whole program when a step (setup
 * calls included) takes longer than its allowance.
 */
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>
#include <setupapi.h>
#include <tlhelp32.h>
#include <newdev.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "vtbus_ioctl.h"
#include "cfk_ioctl.h"
#include "vtprinter_tables.h"

#ifndef STATUS_PENDING
/* Its top bit is clear, so NT_SUCCESS accepts it. vt_io therefore tests for pending before it
   tests for success, and callers look at timed_out as well as at the status. */
#define STATUS_PENDING ((LONG)0x00000103L)
#endif
/* Cast to LONG because VT_IO keeps its status as a LONG: an error such as 0xC0000022 is then a
   negative number on both sides of a comparison. */
#define VT_STATUS_SUCCESS ((LONG)0x00000000L)
#define VT_STATUS_ACCESS_VIOLATION ((LONG)0xC0000005L)
#define VT_STATUS_ACCESS_DENIED ((LONG)0xC0000022L)
#define VT_STATUS_CANCELLED ((LONG)0xC0000120L)
#define VT_STATUS_INVALID_HANDLE ((LONG)0xC0000008L)

/* Minor functions of the Plug and Play and power requests the harness sends. */
#define VT_IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define VT_IRP_MN_REMOVE_DEVICE 0x02
#define VT_IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define VT_IRP_MN_QUERY_STOP_DEVICE 0x05
#define VT_IRP_MN_CANCEL_STOP_DEVICE 0x06
/* The same number as VT_IRP_MN_REMOVE_DEVICE above: minor codes count separately for each major
   function. This one is meant for vt_bus_power, the remove code for vt_bus_pnp; swapping the
   helpers would send a different request without any compile error. */
#define VT_IRP_MN_SET_POWER 0x02
/* SYSTEM_POWER_STATE numbering starts with 0 for "unspecified", so S0 is 1 and S3 is 4. */
#define VT_POWER_SYSTEM_WORKING 1
#define VT_POWER_SYSTEM_SLEEPING3 4
/* Device states are shifted by one in the same way: D0 is 1 and D3 is 4. Messages that print a D
   number therefore subtract 1 from the stored value. */
#define VT_POWER_DEVICE_D0 1
#define VT_POWER_DEVICE_D3 4

/* URB function codes as the bus driver logs them. */
#define VT_URB_SELECT_CONFIGURATION 0x0000
#define VT_URB_ABORT_PIPE 0x0002
#define VT_URB_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define VT_URB_GET_DESCRIPTOR_FROM_DEVICE 0x000B
/* The table in vt_control_codes derives the two neighbouring functions from this one: plus 1
   (0x0014) for an interface, plus 2 (0x0015) for an endpoint. */
#define VT_URB_GET_STATUS_FROM_DEVICE 0x0013
#define VT_URB_VENDOR_INTERFACE 0x0018
#define VT_URB_CLASS_INTERFACE 0x001B

/* The driver's device interface. */
static const GUID VtPrinterInterface = {
    0x60026A3F, 0xBC7C, 0x4CFA, {0xA6, 0x5A, 0x9D, 0x2A, 0x59, 0xAD, 0x26, 0xA2}};

/* Under HKEY_LOCAL_MACHINE. vt_set_read_timeout writes the "ReadTimeout" value here, which the
   back channel checks expect the driver to honour. */
#define VT_MONITOR_KEY "System\\CurrentControlSet\\Control\\Print\\Monitors\\DA RED Avid"

/* Time-outs in milliseconds. */
#define VT_IO_TIMEOUT 10000
/* Bounds the polling for the bus control device and for a started printer. The vt_step allowances
   around those loops are set above this value, so that the loop reports its own failure before the
   watchdog ends the run. */
#define VT_START_TIMEOUT 60000

/*
 * Results.
 */
static volatile LONG g_passed;
/* Decides the exit status. Like g_passed it is changed with an interlocked increment, because the
   watchdog thread can record a failure while the main thread is recording a result. */
static volatile LONG g_failed;
/* Keeps each output line whole when two threads print, and also guards g_step_name together with
   g_step_deadline. It has to be initialised before the first call of any function that prints or
   starts a step, which is why main does that first. */
static CRITICAL_SECTION g_print_lock;

/* Does not return: ExitProcess ends the other threads too, so it can be called from the main
   thread when later steps have nothing to work on, and from the watchdog while the main thread is
   stuck in a call. */
static void vt_summary_and_exit(void)
{
    EnterCriticalSection(&g_print_lock);
    printf("%ld passed, %ld failed\n", (long)g_passed, (long)g_failed);
    fflush(stdout);
    LeaveCriticalSection(&g_print_lock);
    ExitProcess(g_failed == 0 ? 0 : 1);
}

/* Takes the lock for prefix, text and newline together, so a line from another thread cannot land
   in the middle. Notes change neither counter. */
static void vt_note(const char *format, ...)
{
    va_list args;

    EnterCriticalSection(&g_print_lock);
    printf("# ");
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
    fflush(stdout);
    LeaveCriticalSection(&g_print_lock);
}

/* Prints the data line as given (the runner reads it). */
static void vt_data(const char *format, ...)
{
    va_list args;

    /* No "# " prefix here: the runner recognises a data line by its first word, so the format
       string has to begin with that word. */
    EnterCriticalSection(&g_print_lock);
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
    fflush(stdout);
    LeaveCriticalSection(&g_print_lock);
}

/* One check. The reason is printed only when it failed. */
static BOOL vt_check(BOOL passed, const char *name, const char *format, ...)
{
    va_list args;

    EnterCriticalSection(&g_print_lock);
    /* The result is handed back unchanged, so a caller can write "if (!vt_check(...)) return". The
       format arguments are evaluated by the caller even when the check passes; they must be valid
       in both cases, which is why some callers guard array elements with a count test. */
    if (passed) {
        InterlockedIncrement(&g_passed);
        printf("ok - %s\n", name);
    } else {
        InterlockedIncrement(&g_failed);
        printf("FAIL - %s: ", name);
        va_start(args, format);
        vprintf(format, args);
        va_end(args);
        printf("\n");
    }
    fflush(stdout);
    LeaveCriticalSection(&g_print_lock);
    return passed;
}

/* The empty format is not printed, since the reason is used only on the failing branch. */
#define VT_PASS(name) vt_check(TRUE, name, "")

/*
 * The watchdog: a step that outlives its allowance ends the program as
 * failed (a setup call or a request that never returns must not hang the run).
 */
static volatile DWORD g_step_deadline; /* GetTickCount value; 0: none */
/* A copy, not a pointer, so the watchdog can still read the name after the caller's string is
   gone. Longer names are cut to 127 characters. */
static char g_step_name[128];

/* Starts a step by replacing the one before; there is no matching end call. An allowance therefore
   has to cover everything that runs up to the next vt_step, not just the call that follows it.
   Name and deadline change under one lock, so the watchdog does not copy a half-written name. */
static void vt_step(const char *name, DWORD allowance)
{
    EnterCriticalSection(&g_print_lock);
    lstrcpynA(g_step_name, name, sizeof(g_step_name));
    g_step_deadline = GetTickCount() + allowance;
    /* 0 is reserved for "no deadline". When the tick count plus the allowance wraps to exactly 0
       the deadline moves one millisecond later instead of switching the watchdog off. */
    if (g_step_deadline == 0) {
        g_step_deadline = 1;
    }
    LeaveCriticalSection(&g_print_lock);
}

/* Polls about five times a second instead of waiting on an event, so starting a step costs no more
   than a store. An expired step is noticed a few hundred milliseconds late at worst, which is
   small against allowances of 30 seconds and more. */
static DWORD WINAPI vt_watchdog(LPVOID unused)
{
    (void)unused;
    for (;;) {
        /* Read before the sleep and compared again after it: if a new step began in between, the
           old copy no longer matches and is dropped, so a step that ended just in time is not
           reported. */
        DWORD deadline = g_step_deadline;

        Sleep(200);
        /* The signed difference survives the wrap of the tick count. With a deadline of 0xFFFFFF00
           and a current count of 0x00000010 the subtraction gives 0x110, that is 272 ms past the
           deadline, where a plain comparison would say it is far ahead. */
        if (deadline != 0 && (LONG)(GetTickCount() - deadline) > 0 && deadline == g_step_deadline) {
            char name[160];

            /* The name is copied under the lock because vt_step may be rewriting it at this
               moment; the copy is then used without holding the lock. */
            EnterCriticalSection(&g_print_lock);
            _snprintf(name, sizeof(name), "%s (step)", g_step_name);
            name[sizeof(name) - 1] = 0;
            LeaveCriticalSection(&g_print_lock);
            vt_check(FALSE, name, "did not end within its time-out; the run stops here");
            vt_summary_and_exit();
        }
    }
    return 0;
}

/*
 * I/O through the native calls, so that every request ends with its exact
 * status and Information, and no request waits longer than asked.
 */
typedef NTSTATUS(NTAPI *VT_NT_IOCTL)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, ULONG, PVOID,
                                     ULONG, PVOID, ULONG);
/* Read and write take the same parameters, so one type serves both pointers. */
typedef NTSTATUS(NTAPI *VT_NT_RW)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                                  PLARGE_INTEGER, PULONG);
typedef NTSTATUS(NTAPI *VT_NT_CANCEL)(HANDLE, PIO_STATUS_BLOCK);

/* These four pointers are filled in by main before the first request, and main ends the run when
   one is missing. vt_io calls them without a test. */
static VT_NT_IOCTL pNtDeviceIoControlFile;
static VT_NT_RW pNtReadFile;
static VT_NT_RW pNtWriteFile;
static VT_NT_CANCEL pNtCancelIoFile;

/* How one request ended. A caller that expects success has to look at timed_out too, because the
   status of a request that was never finished is STATUS_PENDING, which counts as a success code. */
typedef struct {
    LONG status;
    ULONG information;
    /* TRUE in two cases: the request ended only after vt_io cancelled it (status is then its real
       final status), or it did not end even then (status stays STATUS_PENDING). */
    BOOL timed_out;
} VT_IO;

/* Selects the native call in vt_io; its default branch is the write. */
enum { VT_OP_IOCTL, VT_OP_READ, VT_OP_WRITE };

/* Sends one request and waits for it, at most timeout plus two seconds for the cancel: with
   VT_IO_TIMEOUT that is about 12 seconds. Reads use out, writes use in, and a device control
   request may use both; code matters only for the latter. */
static VT_IO vt_io(HANDLE handle, int op, DWORD code, const void *in, DWORD in_length, void *out,
                   DWORD out_length, DWORD timeout)
{
    /* Left behind when the request never ends: the I/O may still write it. */
    IO_STATUS_BLOCK *iosb = (IO_STATUS_BLOCK *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY,
                                                         sizeof(*iosb) + sizeof(LONG_PTR));
    /* Manual reset: once the request has ended the event stays signalled, so the second wait below
       also sees an end that came just after the first wait gave up. */
    HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
    LARGE_INTEGER offset;
    VT_IO result;
    NTSTATUS status;

    result.status = 0;
    result.information = 0;
    result.timed_out = FALSE;
    /* Nothing has been sent yet, so the shortage is reported as if the request itself had ended
       with this status and callers need no separate path for it. */
    if (iosb == NULL || event == NULL) {
        result.status = (LONG)0xC000009A; /* STATUS_INSUFFICIENT_RESOURCES */
        return result;
    }
    iosb->Status = STATUS_PENDING;
    iosb->Information = 0;
    /* A handle opened for overlapped I/O has no current file position, so the native read and
       write calls need an explicit offset. The printer has no positions, hence 0. */
    offset.QuadPart = 0;
    switch (op) {
    case VT_OP_IOCTL:
        status = pNtDeviceIoControlFile(handle, event, NULL, NULL, iosb, code, (PVOID)in,
                                        in_length, out, out_length);
        break;
    case VT_OP_READ:
        status = pNtReadFile(handle, event, NULL, NULL, iosb, out, out_length, &offset, NULL);
        break;
    default:
        status = pNtWriteFile(handle, event, NULL, NULL, iosb, (PVOID)in, in_length, &offset,
                              NULL);
        break;
    }
    /* Three outcomes: pending, where the final status arrives in the status block; ended at once
       with a success or warning code, where the block holds the byte count; and refused with an
       error code, where the block is not relied on and information stays 0. */
    if (status == STATUS_PENDING) {
        if (WaitForSingleObject(event, timeout) != WAIT_OBJECT_0) {
            IO_STATUS_BLOCK cancel;

            /* Asks for the cancel and then waits again, because a cancelled request still has to
               be completed by the driver. Freeing the status block before that would let the
               completion write into released memory. */
            pNtCancelIoFile(handle, &cancel);
            if (WaitForSingleObject(event, 2000) != WAIT_OBJECT_0) {
                result.timed_out = TRUE;
                result.status = STATUS_PENDING;
                return result; /* the block and the event are left to the request */
            }
            /* The request did end, but only after the time-out. The real status is still fetched
               below, so a caller can check that a cancelled read ends with STATUS_CANCELLED. */
            result.timed_out = TRUE;
        }
        status = iosb->Status;
        /* Warning codes such as 0x80000005 lie below 0xC0000000 and can come with valid output, so
           their byte count is kept as well. */
        result.information = (ULONG)iosb->Information;
    } else if (NT_SUCCESS(status) || (ULONG)status < 0xC0000000u) {
        result.information = (ULONG)iosb->Information;
    }
    result.status = (LONG)status;
    CloseHandle(event);
    HeapFree(GetProcessHeap(), 0, iosb);
    return result;
}

static VT_IO vt_ioctl(HANDLE handle, DWORD code, const void *in, DWORD in_length, void *out,
                      DWORD out_length)
{
    /* The usual way to send a control request, to the bus driver and to the printer alike, with
       the common 10 second limit. */
    return vt_io(handle, VT_OP_IOCTL, code, in, in_length, out, out_length, VT_IO_TIMEOUT);
}

static HANDLE vt_open(const char *path)
{
    /* FILE_FLAG_OVERLAPPED is what makes the time-outs work: on a synchronous handle the native
       call would wait inside itself until the request ended, and vt_io would not get to its own
       wait. Both share modes are given so that several handles can be open on the device at the
       same time. */
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
}

/* Hex of bytes into text (at most max bytes shown, "..." after). */
static void vt_hex(char *text, size_t size, const void *data, size_t length, size_t max)
{
    /* Safe to call with a NULL pointer when length is 0: the loop does not run and the text stays
       empty. The table in vt_control_codes relies on this for requests without input. */
    const UCHAR *bytes = (const UCHAR *)data;
    size_t i;
    size_t at = 0;

    text[0] = 0;
    /* Each round needs room for two digits and the terminator. Whichever limit is reached first,
       the length, max or the text buffer, ends the loop with a terminated string. */
    for (i = 0; i < length && i < max && at + 3 < size; i++) {
        at += (size_t)_snprintf(text + at, size - at, "%02x", bytes[i]);
    }
    /* Reached with bytes left over. With a length of 20, a max of 16 and an 80-byte buffer, 32
       digits are followed by the three dots; when the dots do not fit they are left out. */
    if (i < length && at + 4 < size) {
        strcpy(text + at, "...");
    }
}

/*
 * The bus driver's control device.
 */
static HANDLE g_bus = INVALID_HANDLE_VALUE;

/* Reads all counters in one request. The structure is cleared first, so after a failed call the
   caller sees zeros instead of old values, and polling loops and failure messages can use it
   without a further test. */
static BOOL vt_bus_state(VTBUS_STATE *state)
{
    VT_IO io;

    memset(state, 0, sizeof(*state));
    io = vt_ioctl(g_bus, IOCTL_VTBUS_GET_STATE, NULL, 0, state, sizeof(*state));
    return NT_SUCCESS(io.status) && io.information >= sizeof(*state);
}

/* For the control codes that carry neither input nor output: plug, unplug and the two clears. */
static LONG vt_bus_simple(DWORD code)
{
    return vt_ioctl(g_bus, code, NULL, 0, NULL, 0).status;
}

/* The length is in bytes and leaves the terminator out: "\PIPE01" has 7 characters and is sent as
   14 bytes. The name is used up by the next create request with an empty name, so the open has to
   follow directly. */
static LONG vt_bus_create_name(const WCHAR *name)
{
    return vt_ioctl(g_bus, IOCTL_VTBUS_SET_CREATE_NAME, name,
                    (DWORD)(lstrlenW(name) * sizeof(WCHAR)), NULL, 0)
        .status;
}

/* The request's own status, or the control request's failure. */
static LONG vt_bus_pnp(ULONG minor)
{
    VTBUS_PNP_REQUEST request;
    /* A marker that is no success code. If the control request succeeds without delivering a
       status, the caller sees 0xDEADBEEF and its check fails instead of passing on a leftover
       zero. */
    LONG answer = (LONG)0xDEADBEEF;
    VT_IO io;

    request.MinorFunction = minor;
    io = vt_ioctl(g_bus, IOCTL_VTBUS_SEND_PNP, &request, sizeof(request), &answer,
                  sizeof(answer));
    /* Two statuses are folded into one: the inner request's when it could be sent, otherwise the
       reason why the bus driver could not send it (for example STATUS_NO_SUCH_DEVICE without a
       child). */
    return NT_SUCCESS(io.status) ? answer : io.status;
}

/* Works like vt_bus_pnp, marker value included. A type of 0 sends a system state and 1 a device
   state, and state has to be a number from the matching enumeration. */
static LONG vt_bus_power(ULONG minor, ULONG type, ULONG state)
{
    VTBUS_POWER_REQUEST request;
    LONG answer = (LONG)0xDEADBEEF;
    VT_IO io;

    request.MinorFunction = minor;
    request.Type = type;
    request.State = state;
    io = vt_ioctl(g_bus, IOCTL_VTBUS_SEND_POWER, &request, sizeof(request), &answer,
                  sizeof(answer));
    return NT_SUCCESS(io.status) ? answer : io.status;
}

/* The bulk OUT bytes captured since the last clear, up to length. */
static ULONG vt_bus_capture(UCHAR *buffer, ULONG length)
{
    ULONG have = 0;

    /* Each request carries the offset reached so far, and an empty answer marks the end of the
       capture. A 1 MiB job read with 16 extra bytes takes 16 full pieces of 65536 bytes and then a
       request for 16 bytes, which returns nothing when no surplus arrived. */
    while (have < length) {
        ULONG offset = have;
        ULONG piece = length - have > 65536 ? 65536 : length - have;
        VT_IO io = vt_ioctl(g_bus, IOCTL_VTBUS_READ_CAPTURE, &offset, sizeof(offset),
                            buffer + have, piece);

        if (!NT_SUCCESS(io.status) || io.information == 0) {
            break;
        }
        have += io.information;
    }
    return have;
}

/* Oldest first; returns how many records were read. */
static ULONG vt_bus_urbs(VTBUS_URB_RECORD *records, ULONG count)
{
    /* The buffer size decides how many records are returned, so a log longer than count is cut at
       its newest end. A failed request gives 0, the same as an empty log. */
    VT_IO io = vt_ioctl(g_bus, IOCTL_VTBUS_GET_URB_LOG, NULL, 0, records,
                        count * (ULONG)sizeof(VTBUS_URB_RECORD));

    if (!NT_SUCCESS(io.status)) {
        return 0;
    }
    return io.information / (ULONG)sizeof(VTBUS_URB_RECORD);
}

/* Declared ahead because vt_wait_for_services needs it before the definition further down. */
static DWORD vt_service_state(const char *service);

/*
 * Step 1: install.
 */
static char g_dir[MAX_PATH];
/* The device set and its element are created in vt_install and used again in vt_unload, where
   DIF_REMOVE needs the same pair. The set therefore stays open for the whole run. */
static HDEVINFO g_root_set = INVALID_HANDLE_VALUE;
static SP_DEVINFO_DATA g_root_device;

/* Builds the path of a file that lies next to the program. The buffer must hold MAX_PATH
   characters, and the last one is set by hand because _snprintf leaves a cut string without a
   terminator. */
static void vt_path(char *path, const char *file)
{
    _snprintf(path, MAX_PATH, "%s\\%s", g_dir, file);
    path[MAX_PATH - 1] = 0;
}

static BOOL vt_copy_inf(const char *file)
{
    char path[MAX_PATH];
    char name[96];
    char dest[MAX_PATH];
    BOOL ok;

    vt_path(path, file);
    dest[0] = 0;
    /* Puts the INF into the system's INF directory, where Plug and Play searches when a new device
       appears. The printer does not exist yet at this point; its driver is found later through
       this copy. */
    ok = SetupCopyOEMInfA(path, NULL, SPOST_PATH, 0, dest, sizeof(dest), NULL, NULL);
    _snprintf(name, sizeof(name), "install: SetupCopyOEMInf %s", file);
    name[sizeof(name) - 1] = 0;
    if (ok) {
        vt_note("%s copied to %s", file, dest);
    }
    return vt_check(ok, name, "failed with error %lu", GetLastError());
}

/*
 * Wine starts its services when the session starts, that is with this
 * program; an install that runs meanwhile may find the service manager busy
 * (it once failed to open the service it had just created). Waits until no
 * service has been starting for a second and the Plug and Play service runs.
 */
static void vt_wait_for_services(void)
{
    DWORD start = GetTickCount();
    /* Counts quiet polls in a row. Five polls 200 ms apart make the one second of rest, and a
       single poll that finds a service starting or stopping sets it back to 0. */
    ULONG quiet = 0;
    static BYTE buffer[65536];

    /* Longer than the 60 second limit of the loop, so a session that does not settle leads to a
       note and an attempt to install, not to the end of the run. */
    vt_step("install: services settle", 90000);
    while (GetTickCount() - start < 60000 && quiet < 5) {
        SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ENUMERATE_SERVICE);
        ENUM_SERVICE_STATUSA *entries = (ENUM_SERVICE_STATUSA *)buffer;
        DWORD needed = 0;
        DWORD count = 0;
        DWORD resume = 0;
        /* Assumes the worst: if the service manager cannot be opened, or the list does not fit the
           buffer and the enumeration fails, the poll counts as not quiet. */
        BOOL pending = TRUE;
        DWORD i;

        if (manager != NULL) {
            if (EnumServicesStatusA(manager, SERVICE_WIN32 | SERVICE_DRIVER, SERVICE_STATE_ALL,
                                    entries, sizeof(buffer), &needed, &count, &resume)) {
                pending = FALSE;
                for (i = 0; i < count; i++) {
                    DWORD state = entries[i].ServiceStatus.dwCurrentState;

                    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
                        pending = TRUE;
                    }
                }
            }
            CloseServiceHandle(manager);
        }
        /* Being quiet is not enough: before the session has started its services nothing is
           pending either, so the Plug and Play service must be running as well. */
        if (!pending && vt_service_state("PlugPlay") == SERVICE_RUNNING) {
            quiet++;
        } else {
            quiet = 0;
        }
        Sleep(200);
    }
    vt_note("services settled after %lu ms%s", GetTickCount() - start,
            quiet < 5 ? " (not quiet: going on)" : "");
}

static BOOL vt_install(void)
{
    /* The hardware ID property is a multi-string and needs two terminators. The explicit "\0" is
       the first and the literal's own terminator the second, so sizeof gives 20 characters plus 2,
       22 bytes in all. */
    static const char hardware_id[] = VTBUS_ROOT_HARDWARE_ID "\0";
    char inf[MAX_PATH];
    char class_name[64];
    GUID class_guid;
    BOOL reboot = FALSE;
    BOOL ok;

    vt_wait_for_services();
    vt_step("install", 120000);
    /* A single "|" on purpose of effect: unlike "||" it evaluates both sides, so the second INF is
       copied and reported even when the first one failed. */
    if (!vt_copy_inf("vtbus.inf") | !vt_copy_inf("VODEVUZA.inf")) {
        return FALSE;
    }
    vt_path(inf, "vtbus.inf");
    /* The class comes from the INF itself, and the same GUID is used for the device set and for
       the device created in it, as SetupDi requires the two to match. */
    if (!vt_check(SetupDiGetINFClassA(inf, &class_guid, class_name, sizeof(class_name), NULL),
                  "install: class of vtbus.inf", "SetupDiGetINFClass failed with error %lu",
                  GetLastError())) {
        return FALSE;
    }
    g_root_set = SetupDiCreateDeviceInfoList(&class_guid, NULL);
    if (!vt_check(g_root_set != INVALID_HANDLE_VALUE, "install: SetupDiCreateDeviceInfoList",
                  "failed with error %lu", GetLastError())) {
        return FALSE;
    }
    g_root_device.cbSize = sizeof(g_root_device);
    /* With DICD_GENERATE_ID the name is only the base of the instance ID; the system adds a unique
       number. A root device left from an earlier run therefore does not make this call fail. */
    ok = SetupDiCreateDeviceInfoA(g_root_set, "VodevuzaTestBus", &class_guid, NULL, NULL,
                                  DICD_GENERATE_ID, &g_root_device);
    if (!vt_check(ok, "install: SetupDiCreateDeviceInfo (root device)", "failed with error %lu",
                  GetLastError())) {
        return FALSE;
    }
    /* Has to come before the registration and the driver update: UpdateDriverForPlugAndPlayDevices
       looks for present devices by exactly this ID and would find none. */
    ok = SetupDiSetDeviceRegistryPropertyA(g_root_set, &g_root_device, SPDRP_HARDWAREID,
                                           (const BYTE *)hardware_id, sizeof(hardware_id));
    if (!vt_check(ok, "install: hardware ID " VTBUS_ROOT_HARDWARE_ID, "failed with error %lu",
                  GetLastError())) {
        return FALSE;
    }
    /* Up to here the device exists only as an element of the set. This call registers it with Plug
       and Play, so that a driver can be installed on it. */
    ok = SetupDiCallClassInstaller(DIF_REGISTERDEVICE, g_root_set, &g_root_device);
    if (!vt_check(ok, "install: DIF_REGISTERDEVICE", "failed with error %lu", GetLastError())) {
        return FALSE;
    }
    /* INSTALLFLAG_FORCE installs the given INF even if the device already has a driver that ranks
       better. The reboot answer is received but does not change the result. */
    ok = UpdateDriverForPlugAndPlayDevicesA(NULL, VTBUS_ROOT_HARDWARE_ID, inf, INSTALLFLAG_FORCE,
                                            &reboot);
    return vt_check(ok, "install: UpdateDriverForPlugAndPlayDevices", "failed with error %lu",
                    GetLastError());
}

/*
 * Polls until the bus control device opens. When it has not appeared after
 * 15 s the driver install is run once more (see vt_wait_for_services); the
 * note says so.
 */
static BOOL vt_open_bus(void)
{
    DWORD start = GetTickCount();
    BOOL retried = FALSE;

    /* The extra 60 seconds are for the repeated install inside the loop, which can itself take
       long while the polling time goes on. */
    vt_step("install: bus control device", VT_START_TIMEOUT + 60000);
    while (GetTickCount() - start < VT_START_TIMEOUT) {
        /* The name appears when the bus driver has created its control device, so a successful
           open is also the sign that the driver was loaded and started. The handle stays open in
           g_bus until vt_unload. */
        g_bus = vt_open(VTBUS_USER_PATH);
        if (g_bus != INVALID_HANDLE_VALUE) {
            break;
        }
        /* The flag limits the repetition to one. Without it the install would run again on each
           pass after the 15 seconds, disturbing a driver that is just starting. */
        if (!retried && GetTickCount() - start > 15000) {
            char inf[MAX_PATH];
            BOOL reboot = FALSE;
            BOOL ok;

            retried = TRUE;
            vt_path(inf, "vtbus.inf");
            ok = UpdateDriverForPlugAndPlayDevicesA(NULL, VTBUS_ROOT_HARDWARE_ID, inf,
                                                    INSTALLFLAG_FORCE, &reboot);
            vt_note("no bus after 15 s: UpdateDriverForPlugAndPlayDevices again: %s (error %lu)",
                    ok ? "done" : "failed", ok ? 0 : GetLastError());
        }
        Sleep(100);
    }
    return vt_check(g_bus != INVALID_HANDLE_VALUE, "install: bus control device opens",
                    "%s did not open within %d ms (error %lu)", VTBUS_USER_PATH,
                    VT_START_TIMEOUT, GetLastError());
}

/*
 * Waits until the printer's stack is attached and started and the start's
 * last request (the vendor flags) has reached the printer.
 */
static BOOL vt_wait_started(const char *name, VTBUS_STATE *state)
{
    DWORD start = GetTickCount();
    /* The log is read without clearing it, since vt_check_start_urbs compares the same records
       afterwards. A clear between the plug and this wait would remove the very request being
       waited for. */
    VTBUS_URB_RECORD records[64];
    BOOL flags_seen = FALSE;
    BOOL have = FALSE;

    /* Replaces the caller's step, so a caller that does more work afterwards within a time limit
       has to start a new step itself. */
    vt_step(name, VT_START_TIMEOUT + 5000);
    while (GetTickCount() - start < VT_START_TIMEOUT) {
        have = vt_bus_state(state);
        /* The counters are tested first and the log is read only when they fit, because a selected
           configuration does not yet mean that the start is over: the device ID and vendor flag
           requests come after it. */
        if (have && state->ChildPresent && state->FunctionAttached && state->StartCount != 0 &&
            state->Configured) {
            ULONG count = vt_bus_urbs(records, 64);
            ULONG i;

            for (i = 0; i < count; i++) {
                /* Byte 1 of a setup packet is the request number. It tells the flags request
                   (0xFF) from the vendor value request, which goes out with the same URB function
                   and request number 0x00. */
                if (records[i].Function == VT_URB_VENDOR_INTERFACE &&
                    records[i].Setup[1] == 0xFF) {
                    flags_seen = TRUE;
                }
            }
            if (flags_seen) {
                break;
            }
        }
        Sleep(100);
    }
    /* The state of the last poll is left with the caller; main goes on to check StartCount and
       ImportsPatched in it. */
    return vt_check(flags_seen, name,
                    "within %d ms: state %s, child %lu, attached %lu, starts %lu, configured "
                    "%lu, vendor flags request %s",
                    VT_START_TIMEOUT, have ? "read" : "not readable",
                    (unsigned long)state->ChildPresent, (unsigned long)state->FunctionAttached,
                    (unsigned long)state->StartCount, (unsigned long)state->Configured,
                    flags_seen ? "seen" : "not seen");
}

/*
 * Step 2: the start's requests to the printer, as the function driver's start
 * sends them for the built-in printer: the device descriptor; the
 * configuration descriptor into a 521-byte buffer (the printer's 32 bytes fit,
 * so there is no second fetch); the configuration selected; the 1284 device ID
 * (two-byte length and up to 1024 bytes of text) for the child's identifiers;
 * the vendor flag byte.
 */
typedef struct {
    /* One expected entry of the printer's log, in the order of the start. */
    const char *what;
    USHORT function;
    /* FALSE for a URB without a setup packet, such as select configuration: setup bytes and
       lengths are then not compared, just the function and the final status. */
    BOOL control;
    UCHAR setup[8];
    ULONG length;
    ULONG transferred;
} VT_EXPECTED_URB;

static void vt_check_start_urbs(void)
{
    /* The last two setup bytes repeat the length, low byte first: 0x09, 0x02 is 0x0209 or 521, and
       0x02, 0x04 is 0x0402 or 1026. When one of them changes, the length column has to change with
       it. The transferred column comes from the printer tables, since the printer answers with
       less than was asked for. */
    const VT_EXPECTED_URB expected[] = {
        {"device descriptor", VT_URB_GET_DESCRIPTOR_FROM_DEVICE, TRUE,
         {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}, 18, VtDeviceDescriptorLength},
        {"configuration descriptor", VT_URB_GET_DESCRIPTOR_FROM_DEVICE, TRUE,
         {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0x09, 0x02}, 521, VtConfigurationDescriptorLength},
        {"select configuration", VT_URB_SELECT_CONFIGURATION, FALSE, {0}, 0, 0},
        {"class GET_DEVICE_ID", VT_URB_CLASS_INTERFACE, TRUE,
         {0xA1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x04}, 1026, VtDeviceIdReplyLength},
        {"vendor flags", VT_URB_VENDOR_INTERFACE, TRUE,
         {0xC1, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, 1, 1},
    };
    const ULONG want = sizeof(expected) / sizeof(expected[0]);
    VTBUS_URB_RECORD records[64];
    ULONG count = vt_bus_urbs(records, 64);
    ULONG i;
    char got[64];
    char name[96];

    /* The log is printed in full before anything is compared, so that a request too many or in the
       wrong place can be recognised from the notes. */
    for (i = 0; i < count; i++) {
        vt_hex(got, sizeof(got), records[i].Setup, 8, 8);
        vt_note("start URB %lu: function 0x%04x endpoint 0x%02x setup %s length %lu moved %lu "
                "usbd 0x%08lx",
                (unsigned long)i, records[i].Function, records[i].EndpointAddress, got,
                (unsigned long)records[i].Length, (unsigned long)records[i].Transferred,
                (unsigned long)records[i].UsbdStatus);
    }
    /* An exact match: an additional request at the end would not show in the comparison below,
       which looks only at the expected positions. */
    vt_check(count == want, "start: URB count", "expected %lu URBs, the printer saw %lu",
             (unsigned long)want, (unsigned long)count);
    for (i = 0; i < want; i++) {
        const VT_EXPECTED_URB *e = &expected[i];
        const VTBUS_URB_RECORD *r = i < count ? &records[i] : NULL;

        _snprintf(name, sizeof(name), "start: URB %lu is the %s", (unsigned long)i + 1, e->what);
        name[sizeof(name) - 1] = 0;
        if (r == NULL) {
            vt_check(FALSE, name, "missing");
            continue;
        }
        vt_hex(got, sizeof(got), r->Setup, 8, 8);
        /* The tests go from the kind of request to its details and stop at the first difference,
           so each expected URB gives one result line that names the most basic mismatch. */
        if (r->Function != e->function) {
            vt_check(FALSE, name, "expected function 0x%04x, got 0x%04x (setup %s)", e->function,
                     r->Function, got);
        } else if (e->control && memcmp(r->Setup, e->setup, 8) != 0) {
            char want_hex[24];

            vt_hex(want_hex, sizeof(want_hex), e->setup, 8, 8);
            vt_check(FALSE, name, "expected setup %s, got %s", want_hex, got);
        } else if (e->control && (r->Length != e->length || r->Transferred != e->transferred)) {
            vt_check(FALSE, name, "expected length %lu moving %lu, got %lu moving %lu",
                     (unsigned long)e->length, (unsigned long)e->transferred,
                     (unsigned long)r->Length, (unsigned long)r->Transferred);
        } else if (r->UsbdStatus != 0) {
            vt_check(FALSE, name, "ended with USBD status 0x%08lx", (unsigned long)r->UsbdStatus);
        } else {
            VT_PASS(name);
        }
    }
}

/* The driver's service as the service manager sees it; 0 when unknown. */
static DWORD vt_service_state(const char *service)
{
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    SC_HANDLE handle;
    SERVICE_STATUS status;
    /* 0 is free to mean "unknown", because the service states start at 1 (SERVICE_STOPPED). It is
       returned alike for a missing service and for a service manager that cannot be reached. */
    DWORD state = 0;

    if (manager == NULL) {
        return 0;
    }
    handle = OpenServiceA(manager, service, SERVICE_QUERY_STATUS);
    if (handle != NULL) {
        if (QueryServiceStatus(handle, &status)) {
            state = status.dwCurrentState;
        }
        CloseServiceHandle(handle);
    }
    CloseServiceHandle(manager);
    return state;
}

/* The service's state once it has stopped, or the last one seen when it has
 * not within `ms` milliseconds. */
static DWORD vt_wait_service_stopped(const char *service, DWORD ms)
{
    DWORD start = GetTickCount();
    DWORD state;

    for (;;) {
        state = vt_service_state(service);
        /* The state is read before the time is looked at, so there is at least one query even for
           ms of 0. An unknown state (0) is not taken for stopped; the loop then waits out its
           time. */
        if (state == SERVICE_STOPPED || GetTickCount() - start >= ms) {
            return state;
        }
        Sleep(100);
    }
}

/*
 * Step 3: the device interface.
 */

/* The first present interface's path, or FALSE. */
static BOOL vt_find_interface(char *path, size_t size)
{
    /* DIGCF_PRESENT restricts the set to interfaces that are active now. That is what lets the
       unplug step use this function to show that the interface has gone, although its registration
       may remain in the registry. */
    HDEVINFO set = SetupDiGetClassDevsA(&VtPrinterInterface, NULL, NULL,
                                        DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    SP_DEVICE_INTERFACE_DATA data;
    /* The detail structure ends in a path of variable length. The union reserves the space behind
       it and gives the whole the alignment of the structure. */
    union {
        SP_DEVICE_INTERFACE_DETAIL_DATA_A detail;
        char bytes[sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) + MAX_PATH * 2];
    } detail;
    BOOL found = FALSE;

    if (set == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    data.cbSize = sizeof(data);
    if (SetupDiEnumDeviceInterfaces(set, NULL, &VtPrinterInterface, 0, &data)) {
        /* cbSize is the size of the fixed structure alone; setupapi uses it to tell the versions
           apart and refuses other values. The real buffer size goes into the call as a separate
           argument. */
        detail.detail.cbSize = sizeof(detail.detail);
        if (SetupDiGetDeviceInterfaceDetailA(set, &data, &detail.detail, sizeof(detail), NULL,
                                             NULL)) {
            lstrcpynA(path, detail.detail.DevicePath, (int)size);
            found = TRUE;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

/* A handle on the driver's device; the pipe name goes through the bus driver. */
static HANDLE vt_open_printer(const char *path, const WCHAR *pipe, const char *name)
{
    HANDLE handle;
    LONG status = VT_STATUS_SUCCESS;

    /* NULL opens the device without a pipe. Otherwise the name is handed to the bus driver
       immediately before CreateFile, since it goes to the next create that arrives with an empty
       name; another open in between would take it. */
    if (pipe != NULL) {
        status = vt_bus_create_name(pipe);
        if (!NT_SUCCESS(status)) {
            vt_check(FALSE, name, "IOCTL_VTBUS_SET_CREATE_NAME failed with 0x%08lx",
                     (unsigned long)status);
            return INVALID_HANDLE_VALUE;
        }
    }
    handle = vt_open(path);
    /* Records the result itself, so callers need only test the handle and should not report the
       failure again. */
    vt_check(handle != INVALID_HANDLE_VALUE, name, "CreateFile of %s failed with error %lu", path,
             GetLastError());
    return handle;
}

/*
 * Step 4: the control codes.
 */
typedef struct {
    /* One control request with its expected answer. The first mismatch decides the result, in the
       order status and byte count, output bytes, URB at the printer. */
    const char *name;
    DWORD code;
    const UCHAR *in;
    DWORD in_length;
    DWORD out_length;
    LONG status;
    const UCHAR *out; /* NULL: nothing compared but Information */
    /* Compared exactly and also used as the number of output bytes to compare, so it must not be
       larger than out_length. */
    ULONG information;
    USHORT urb_function; /* the last URB the request sends; 0xFFFF none looked at */
    UCHAR setup[8];      /* its setup packet */
} VT_CONTROL_CASE;

/* Both device ID buffers are filled at the start of vt_control_codes. The table there holds only
   pointers to them, so it can be built before the contents are in place. */
static UCHAR g_device_id_text[1024];    /* the ID text, zero-padded */
static UCHAR g_device_id_reply[1024];   /* the reply with its length field, zero-padded */
static const UCHAR g_port_status[1] = {VT_PORT_STATUS};
/* The flag byte comes first and three zero bytes follow: the one byte the printer sends is
   expected back as a four-byte little-endian number. */
static const UCHAR g_vendor_flags[4] = {VT_VENDOR_FLAGS, 0, 0, 0};
/* The printer sends a big-endian number; the driver answers little-endian. */
static UCHAR g_vendor_value[4];
/* USB status words travel low byte first, so the 16-bit constant is split into its low and then
   its high byte. The interface and endpoint words below follow the same order. */
static const UCHAR g_device_status[2] = {VT_DEVICE_STATUS & 0xFF, VT_DEVICE_STATUS >> 8};
static const UCHAR g_interface_status[2] = {VT_INTERFACE_STATUS & 0xFF,
                                            VT_INTERFACE_STATUS >> 8};
static const UCHAR g_endpoint_status[2] = {VT_ENDPOINT_STATUS & 0xFF, VT_ENDPOINT_STATUS >> 8};
/* Serves as input and as expected output of the same request, which has to give back the eight
   bytes it was sent. */
static const UCHAR g_user_params[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

static void vt_control_codes(HANDLE handle)
{
    /* The two device ID requests differ by the length field. The first asks the printer for 1026
       bytes (0x0402) and returns the text without its two length bytes; the second asks for 1024
       (0x0400) and returns the reply as it came. Both are expected to report 1024 bytes whatever
       the length of the text. An entry with 0xFFFF has its URBs left out of the comparison; those
       of the pipe reset are looked at in vt_reset_codes. */
    const VT_CONTROL_CASE cases[] = {
        {"IOCTL_PAR_QUERY_DEVICE_ID", IOCTL_PAR_QUERY_DEVICE_ID, NULL, 0, 1024, 0,
         g_device_id_text, 1024, VT_URB_CLASS_INTERFACE, {0xA1, 0x00, 0, 0, 0, 0, 0x02, 0x04}},
        {"IOCTL_VORLA_GET_DEVICE_ID", IOCTL_VORLA_GET_DEVICE_ID, NULL, 0, 1024, 0,
         g_device_id_reply, 1024, VT_URB_CLASS_INTERFACE, {0xA1, 0x00, 0, 0, 0, 0, 0x00, 0x04}},
        {"IOCTL_VORLA_GET_PORT_STATUS", IOCTL_VORLA_GET_PORT_STATUS, NULL, 0, 1, 0,
         g_port_status, 1, VT_URB_CLASS_INTERFACE, {0xA1, 0x01, 0, 0, 0, 0, 0x01, 0x00}},
        {"IOCTL_VORLA_SOFT_RESET", IOCTL_VORLA_SOFT_RESET, NULL, 0, 0, 0, NULL, 0,
         VT_URB_CLASS_INTERFACE, {0x21, 0x02, 0, 0, 0, 0, 0x00, 0x00}},
        {"IOCTL_VORLA_GET_DEVICE_DESCRIPTOR", IOCTL_VORLA_GET_DEVICE_DESCRIPTOR, NULL, 0, 18, 0,
         VtDeviceDescriptor, VtDeviceDescriptorLength, 0xFFFF, {0}},
        {"IOCTL_VORLA_GET_CONFIG_DESCRIPTOR", IOCTL_VORLA_GET_CONFIG_DESCRIPTOR, NULL, 0, 4096, 0,
         VtConfigurationDescriptor, VtConfigurationDescriptorLength,
         VT_URB_GET_DESCRIPTOR_FROM_DEVICE, {0x80, 0x06, 0x00, 0x02, 0, 0, 0x09, 0x02}},
        {"IOCTL_VORLA_RESET_PIPE", IOCTL_VORLA_RESET_PIPE, NULL, 0, 0, 0, NULL, 0, 0xFFFF, {0}},
        {"IOCTL_VORLA_RESET_PORT", IOCTL_VORLA_RESET_PORT, NULL, 0, 0, 0, NULL, 0, 0xFFFF, {0}},
        {"IOCTL_VORLA_GET_DEVICE_STATUS", IOCTL_VORLA_GET_DEVICE_STATUS, NULL, 0, 2, 0,
         g_device_status, 2, VT_URB_GET_STATUS_FROM_DEVICE, {0x80, 0x00, 0, 0, 0, 0, 0x02, 0x00}},
        {"IOCTL_VORLA_GET_INTERFACE_STATUS", IOCTL_VORLA_GET_INTERFACE_STATUS, NULL, 0, 2, 0,
         g_interface_status, 2, VT_URB_GET_STATUS_FROM_DEVICE + 1, {0x81, 0x00, 0, 0, 0, 0, 0x02, 0x00}},
        {"IOCTL_VORLA_GET_ENDPOINT_STATUS", IOCTL_VORLA_GET_ENDPOINT_STATUS, NULL, 0, 2, 0,
         g_endpoint_status, 2, VT_URB_GET_STATUS_FROM_DEVICE + 2, {0x82, 0x00, 0, 0, 0x01, 0, 0x02, 0x00}},
        {"IOCTL_VORLA_SET_USER_PARAMS", IOCTL_VORLA_SET_USER_PARAMS, g_user_params, 8, 8, 0,
         g_user_params, 8, 0xFFFF, {0}},
        {"IOCTL_VORLA_GET_VENDOR_FLAGS", IOCTL_VORLA_GET_VENDOR_FLAGS, NULL, 0, 4, 0,
         g_vendor_flags, 4, 0xFFFF, {0}},
        {"IOCTL_VORLA_GET_VENDOR_VALUE", IOCTL_VORLA_GET_VENDOR_VALUE, NULL, 0, 4, 0,
         g_vendor_value, 4, VT_URB_VENDOR_INTERFACE, {0xC1, 0x00, 0, 0, 0, 0, 0x04, 0x00}},
    };
    static UCHAR output[4096];
    ULONG i;
    /* The reply starts with a two-byte length that is not part of the text. */
    ULONG text_length = VtDeviceIdReplyLength - 2;

    /* Cleared because 1024 bytes are compared, far beyond the text: the zeros are the expected
       padding. */
    memset(g_device_id_text, 0, sizeof(g_device_id_text));
    memset(g_device_id_reply, 0, sizeof(g_device_id_reply));
    memcpy(g_device_id_text, VtDeviceIdReply + 2, text_length);
    memcpy(g_device_id_reply, VtDeviceIdReply, VtDeviceIdReplyLength);

    vt_step("control codes", 120000);
    for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const VT_CONTROL_CASE *c = &cases[i];
        VTBUS_URB_RECORD records[64];
        char name[96];
        char in_hex[64];
        char *out_hex;
        ULONG count;
        VT_IO io;

        /* Makes the last record in the log belong to this request and not to the one before. */
        vt_bus_simple(IOCTL_VTBUS_CLEAR_URB_LOG);
        /* A fill that differs from the expected zero padding. If the padding were not delivered,
           the 0xA5 bytes would remain and the comparison would find them; a zeroed buffer would
           hide that. */
        memset(output, 0xA5, sizeof(output));
        io = vt_ioctl(handle, c->code, c->in, c->in_length, c->out_length != 0 ? output : NULL,
                      c->out_length);

        /* For the runner: the same request, compared with the emulation's answer. */
        out_hex = (char *)HeapAlloc(GetProcessHeap(), 0, 2 * 4096 + 8);
        /* Two digits for each of up to 4096 bytes, plus room for the terminator and the margin
           vt_hex keeps. Without memory only the runner's line is missing; the checks below still
           run. */
        if (out_hex != NULL) {
            vt_hex(in_hex, sizeof(in_hex), c->in, c->in_length, c->in_length);
            /* The byte count reported by the driver is limited to the buffer that was passed, so a
               wrong count cannot make the dump run past it. */
            vt_hex(out_hex, 2 * 4096 + 8, output,
                   io.information < c->out_length ? io.information : c->out_length, 4096);
            /* Fields in order: name, input in hex, output length, status, byte count, output in
               hex. An empty field is printed as "-" so that the number of fields stays the same
               for the runner. The line comes before the checks and is therefore printed for
               failing requests too. */
            vt_data("ioctl %s %s %lu 0x%08lx %lu %s", c->name, c->in_length ? in_hex : "-",
                    (unsigned long)c->out_length, (unsigned long)io.status,
                    (unsigned long)io.information, out_hex[0] ? out_hex : "-");
            HeapFree(GetProcessHeap(), 0, out_hex);
        }

        _snprintf(name, sizeof(name), "ioctl: %s", c->name);
        name[sizeof(name) - 1] = 0;
        if (io.timed_out) {
            vt_check(FALSE, name, "did not end within %d ms", VT_IO_TIMEOUT);
            continue;
        }
        if (io.status != c->status || io.information != c->information) {
            vt_check(FALSE, name, "expected status 0x%08lx with %lu bytes, got 0x%08lx with %lu",
                     (unsigned long)c->status, (unsigned long)c->information,
                     (unsigned long)io.status, (unsigned long)io.information);
            continue;
        }
        if (c->out != NULL && memcmp(output, c->out, c->information) != 0) {
            char want_hex[80];
            char got_hex[80];
            ULONG at = 0;

            /* Needs no bound: memcmp has just found a difference within the compared bytes, so the
               loop stops there at the latest. */
            while (output[at] == c->out[at]) {
                at++;
            }
            vt_hex(want_hex, sizeof(want_hex), c->out + at, c->information - at, 16);
            vt_hex(got_hex, sizeof(got_hex), output + at, c->information - at, 16);
            vt_check(FALSE, name, "output differs from byte %lu: expected %s, got %s",
                     (unsigned long)at, want_hex, got_hex);
            continue;
        }
        if (c->urb_function != 0xFFFF) {
            char want_setup[24];
            char got_setup[24];

            /* Only the last record is compared, which lets a request send others before it. The
               whole count appears in the failure message. */
            count = vt_bus_urbs(records, 64);
            vt_hex(want_setup, sizeof(want_setup), c->setup, 8, 8);
            if (count != 0) {
                vt_hex(got_setup, sizeof(got_setup), records[count - 1].Setup, 8, 8);
            } else {
                strcpy(got_setup, "none");
            }
            if (count == 0 || records[count - 1].Function != c->urb_function ||
                memcmp(records[count - 1].Setup, c->setup, 8) != 0) {
                vt_check(FALSE, name,
                         "expected the printer to see URB function 0x%04x with setup %s; it saw "
                         "%lu URBs, the last function 0x%04x with setup %s",
                         c->urb_function, want_setup, (unsigned long)count,
                         count ? records[count - 1].Function : 0, got_setup);
                continue;
            }
        }
        VT_PASS(name);
    }
}

/* What the two reset codes do at the printer. */
static void vt_reset_codes(HANDLE handle)
{
    VTBUS_URB_RECORD records[16];
    VTBUS_STATE before;
    VTBUS_STATE after;
    ULONG count;
    VT_IO io;

    vt_bus_simple(IOCTL_VTBUS_CLEAR_URB_LOG);
    vt_bus_state(&before);
    /* The request goes through the OUT pipe handle from main, and the driver is expected to act on
       the pipe of that handle. Hence endpoint 0x01 in the check. */
    io = vt_ioctl(handle, IOCTL_VORLA_RESET_PIPE, NULL, 0, NULL, 0);
    count = vt_bus_urbs(records, 16);
    vt_bus_state(&after);
    /* Order matters as well as count: the abort must be first and the reset (0x001E) second. The
       count test stands before the array accesses, and the message arguments repeat it, because
       they are evaluated even when the log came back empty. */
    vt_check(NT_SUCCESS(io.status) && count == 2 && records[0].Function == VT_URB_ABORT_PIPE &&
                 records[0].EndpointAddress == 0x01 && records[1].Function == 0x001E &&
                 records[1].EndpointAddress == 0x01 &&
                 after.ResetPipeCount == before.ResetPipeCount + 1,
             "ioctl: IOCTL_VORLA_RESET_PIPE aborts and resets the handle's pipe (endpoint 0x01)",
             "status 0x%08lx, %lu URBs (first 0x%04x on 0x%02x, second 0x%04x on 0x%02x), "
             "resets %lu -> %lu",
             (unsigned long)io.status, (unsigned long)count, count > 0 ? records[0].Function : 0,
             count > 0 ? records[0].EndpointAddress : 0, count > 1 ? records[1].Function : 0,
             count > 1 ? records[1].EndpointAddress : 0, (unsigned long)before.ResetPipeCount,
             (unsigned long)after.ResetPipeCount);

    vt_bus_state(&before);
    io = vt_ioctl(handle, IOCTL_VORLA_RESET_PORT, NULL, 0, NULL, 0);
    vt_bus_state(&after);
    /* Success alone would not show the difference between doing nothing and resetting, so the
       printer's own reset counter has to be unchanged. */
    vt_check(NT_SUCCESS(io.status) && after.ResetPortCount == before.ResetPortCount,
             "ioctl: IOCTL_VORLA_RESET_PORT leaves a connected, enabled port alone",
             "status 0x%08lx, port resets %lu -> %lu", (unsigned long)io.status,
             (unsigned long)before.ResetPortCount, (unsigned long)after.ResetPortCount);
}

/*
 * Step 5: writes.
 */
static UCHAR *g_pattern;     /* 1 MiB of a pattern */
/* The slack holds the extra bytes vt_write_job asks for behind a full 1 MiB job. */
static UCHAR *g_capture;     /* 1 MiB + slack */
#define VT_MIB (1024 * 1024)

/* The same seed gives the same bytes again, and each job uses a seed of its own, so data left from
   an earlier job would not match. The arithmetic wraps at 32 bits, which is defined for unsigned
   numbers. */
static void vt_fill_pattern(ULONG seed)
{
    ULONG x = seed * 2654435761u + 1;
    ULONG i;

    for (i = 0; i < VT_MIB; i++) {
        x = x * 1103515245u + 12345u;
        /* Takes bits 16 to 23, since the low bits of such a generator repeat after very few steps
           and would hide blocks that arrive in the wrong order. */
        g_pattern[i] = (UCHAR)(x >> 16);
    }
}

/* Writes total bytes of the pattern in pieces of piece bytes; checks each. */
static void vt_write_job(HANDLE handle, const char *name, ULONG total, ULONG piece, ULONG seed)
{
    ULONG done = 0;
    ULONG captured;

    /* total must not exceed VT_MIB, the size of the pattern buffer. The capture is cleared before
       the first write, so what is read back belongs to this job. */
    vt_step(name, 120000);
    vt_fill_pattern(seed);
    vt_bus_simple(IOCTL_VTBUS_CLEAR_CAPTURE);
    while (done < total) {
        /* The last piece takes what is left. The 1 MiB job in pieces of 65536 makes 16 equal
           writes. */
        ULONG length = total - done < piece ? total - done : piece;
        VT_IO io = vt_io(handle, VT_OP_WRITE, 0, g_pattern + done, length, NULL, 0,
                         VT_IO_TIMEOUT);

        /* A short write counts as a failure, even with a success status: the driver is expected to
           take each piece whole. */
        if (io.timed_out || !NT_SUCCESS(io.status) || io.information != length) {
            vt_check(FALSE, name,
                     "write at offset %lu of %lu bytes: status 0x%08lx, %lu bytes written%s",
                     (unsigned long)done, (unsigned long)length, (unsigned long)io.status,
                     (unsigned long)io.information, io.timed_out ? " (timed out)" : "");
            return;
        }
        done += length;
    }
    /* Asks for 16 bytes more than were sent. If the printer got surplus data the captured length
       comes out larger than total and the check fails; with a request for exactly total bytes it
       would go unnoticed. */
    memset(g_capture, 0, total + 16);
    captured = vt_bus_capture(g_capture, total + 16);
    if (captured != total) {
        vt_check(FALSE, name, "the printer received %lu bytes, expected %lu",
                 (unsigned long)captured, (unsigned long)total);
        return;
    }
    if (memcmp(g_capture, g_pattern, total) != 0) {
        ULONG at = 0;

        /* Ends at the difference memcmp has found, so it needs no limit of its own. */
        while (g_capture[at] == g_pattern[at]) {
            at++;
        }
        vt_check(FALSE, name, "the bytes differ from offset %lu (sent 0x%02x, received 0x%02x)",
                 (unsigned long)at, g_pattern[at], g_capture[at]);
        return;
    }
    VT_PASS(name);
}

/* One write longer than the driver takes is refused before anything is sent. */
static void vt_write_too_long(HANDLE handle)
{
    VTBUS_STATE before;
    VTBUS_STATE after;
    VT_IO io;

    vt_step("write: too long", 30000);
    vt_bus_state(&before);
    /* One byte more than the 65536 that vt_write_job has written successfully just before, so the
       two checks together fix the limit exactly. */
    io = vt_io(handle, VT_OP_WRITE, 0, g_pattern, 65537, NULL, 0, VT_IO_TIMEOUT);
    vt_bus_state(&after);
    /* The unchanged OutBytes counter shows that the write was refused as a whole and not cut to
       the permitted length. */
    vt_check(!io.timed_out && io.status == (LONG)0xC000000D && io.information == 0 &&
                 after.OutBytes == before.OutBytes,
             "write: one write of 65537 bytes is refused (STATUS_INVALID_PARAMETER)",
             "status 0x%08lx, %lu bytes, %lu bytes reached the printer",
             (unsigned long)io.status, (unsigned long)io.information,
             (unsigned long)(after.OutBytes - before.OutBytes));
}

/*
 * Step 8: the child port device's identifiers, for the runner.
 */
static ULONG vt_wide_length(const WCHAR *text, ULONG max, BOOL multi)
{
    ULONG n = 0;

    /* The result counts the terminator: "AB" gives 3. Text that fills its field without a
       terminator gives max, so the caller does not read beyond the field. */
    if (!multi) {
        while (n < max && text[n] != 0) {
            n++;
        }
        return n < max ? n + 1 : max;
    }
    /* Looks for two NULs side by side and keeps n + 1 inside the field. For "A", NUL, "B", NUL,
       NUL it stops at index 3 and the result is 5, the strings with all their terminators. */
    while (n + 1 < max && !(text[n] == 0 && text[n + 1] == 0)) {
        n++;
    }
    /* An empty multi-string is two NULs as well. */
    return n + 1 < max ? n + 2 : max;
}

static void vt_print_id(const char *name, const WCHAR *text, ULONG max, BOOL multi)
{
    ULONG chars = vt_wide_length(text, max, multi);
    /* Four digits per character for the longest field of 512, plus what vt_hex needs at the end.
       With a larger field in VTBUS_CHILD_IDS this has to grow, or the line for the runner would be
       cut. */
    char hex[4 * 512 + 8];

    /* Bytes are printed as they lie in memory, low byte first: "U" appears as 5500. Passing the
       full length as the maximum keeps the dots out of the data. */
    vt_hex(hex, sizeof(hex), text, chars * sizeof(WCHAR), chars * sizeof(WCHAR));
    vt_data("id %s %s", name, hex);
}

static void vt_port_ids(void)
{
    static VTBUS_CHILD_IDS ids;
    VT_IO io;

    vt_step("port device", 30000);
    memset(&ids, 0, sizeof(ids));
    io = vt_ioctl(g_bus, IOCTL_VTBUS_QUERY_PORT, NULL, 0, &ids, sizeof(ids));
    if (!vt_check(NT_SUCCESS(io.status) && io.information >= sizeof(ids),
                  "port: IOCTL_VTBUS_QUERY_PORT", "status 0x%08lx, %lu bytes",
                  (unsigned long)io.status, (unsigned long)io.information)) {
        return;
    }
    /* This check and the next do not stop the function: the identifiers are printed in any case,
       so the runner has something to compare even after a failed query. */
    vt_check(ids.PortCount == 1, "port: the bus relations list one child",
             "they list %lu", (unsigned long)ids.PortCount);
    vt_check(ids.Status == VT_STATUS_SUCCESS, "port: every identity query succeeded",
             "the first failure was 0x%08lx", (unsigned long)ids.Status);
    vt_print_id("DeviceID", ids.DeviceId, 256, FALSE);
    vt_print_id("HardwareIDs", ids.HardwareIds, 512, TRUE);
    vt_print_id("CompatibleIDs", ids.CompatibleIds, 512, TRUE);
    vt_print_id("InstanceID", ids.InstanceId, 64, FALSE);
    vt_print_id("Description", ids.Description, 256, FALSE);
    vt_print_id("Location", ids.Location, 256, FALSE);
}

/*
 * Step 7: the guard, through requests built in kernel mode.
 */
static void vt_guard_case(const char *name, DWORD code, ULONG address, LONG want_status,
                          ULONG want_information, const UCHAR *want_output)
{
    /* Two levels can fail here. io tells whether the bus driver could build and send the request,
       result.Status how the driver answered it; only the second is what the case is about. */
    VTBUS_KERNEL_IOCTL request;
    VTBUS_KERNEL_IOCTL_RESULT result;
    VT_IO io;

    request.IoControlCode = code;
    /* Both codes used with this function, vendor value and vendor flags, answer with four bytes. */
    request.OutputLength = 4;
    request.Address = address;
    memset(&result, 0, sizeof(result));
    result.Status = (LONG)0xDEADBEEF;
    io = vt_ioctl(g_bus, IOCTL_VTBUS_KERNEL_IOCTL, &request, sizeof(request), &result,
                  sizeof(result));
    if (!NT_SUCCESS(io.status)) {
        vt_check(FALSE, name, "IOCTL_VTBUS_KERNEL_IOCTL failed with 0x%08lx",
                 (unsigned long)io.status);
        return;
    }
    /* The byte count is compared only where success is expected. For a refused request it has no
       agreed meaning and appears just in the message. */
    if (result.Status != want_status ||
        (NT_SUCCESS(want_status) && result.Information != want_information)) {
        vt_check(FALSE, name, "expected status 0x%08lx (%lu bytes), got 0x%08lx (%lu bytes)",
                 (unsigned long)want_status, (unsigned long)want_information,
                 (unsigned long)result.Status, (unsigned long)result.Information);
        return;
    }
    if (want_output != NULL && memcmp(result.Output, want_output, want_information) != 0) {
        char got[32];
        char want[32];

        vt_hex(got, sizeof(got), result.Output, want_information, 8);
        vt_hex(want, sizeof(want), want_output, want_information, 8);
        vt_check(FALSE, name, "expected output %s, got %s", want, got);
        return;
    }
    VT_PASS(name);
}

static void vt_guard(HANDLE handle)
{
    UCHAR status_byte = 0;
    VT_IO io;

    vt_step("guard", 30000);
    vt_guard_case("guard: vendor value to an unmapped kernel address is refused "
                  "(STATUS_ACCESS_DENIED)",
                  IOCTL_VORLA_GET_VENDOR_VALUE, VTBUS_ADDRESS_INVALID, VT_STATUS_ACCESS_DENIED, 0,
                  NULL);
    /* Follows directly on the request with the unmapped address and goes to the printer and back,
       so it shows that the fault left the driver able to serve an ordinary request. */
    io = vt_ioctl(handle, IOCTL_VORLA_GET_PORT_STATUS, NULL, 0, &status_byte, 1);
    vt_check(io.status == VT_STATUS_SUCCESS && io.information == 1 &&
                 status_byte == VT_PORT_STATUS,
             "guard: the driver goes on (port status after the fault)",
             "status 0x%08lx, %lu bytes, value 0x%02x", (unsigned long)io.status,
             (unsigned long)io.information, status_byte);
    vt_guard_case("guard: vendor value to a NULL address is refused (STATUS_ACCESS_DENIED)",
                  IOCTL_VORLA_GET_VENDOR_VALUE, VTBUS_ADDRESS_NULL, VT_STATUS_ACCESS_DENIED, 0,
                  NULL);
    vt_guard_case("guard: vendor value to a valid kernel buffer", IOCTL_VORLA_GET_VENDOR_VALUE,
                  VTBUS_ADDRESS_VALID, VT_STATUS_SUCCESS, 4, g_vendor_value);
    /* The same bad address is expected to end differently here: the vendor value request is
       refused with STATUS_ACCESS_DENIED, while this one returns the fault's own status. */
    vt_guard_case("guard: vendor flags to an unmapped kernel address end with the fault "
                  "(STATUS_ACCESS_VIOLATION)",
                  IOCTL_VORLA_GET_VENDOR_FLAGS, VTBUS_ADDRESS_INVALID,
                  VT_STATUS_ACCESS_VIOLATION, 0, NULL);
    vt_guard_case("guard: vendor flags to a valid kernel buffer", IOCTL_VORLA_GET_VENDOR_FLAGS,
                  VTBUS_ADDRESS_VALID, VT_STATUS_SUCCESS, 4, g_vendor_flags);
}

/*
 * Step 6: the back channel.
 */
static void vt_set_read_timeout(DWORD milliseconds)
{
    HKEY key;

    /* Creates the key when it is missing. The value outlives the program, so whoever sets a
       time-out has to set it back to 0 afterwards. */
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, VT_MONITOR_KEY, 0, NULL, 0, KEY_SET_VALUE, NULL, &key,
                        NULL) == ERROR_SUCCESS) {
        RegSetValueExA(key, "ReadTimeout", 0, REG_DWORD, (const BYTE *)&milliseconds,
                       sizeof(milliseconds));
        RegCloseKey(key);
    }
}

/* Queues Length bytes (none when Message is NULL) on the printer's IN endpoint,
 * reads with a buffer of Size bytes and compares with Want. */
static void vt_read_case(HANDLE handle, const char *name, const UCHAR *message, ULONG length,
                         ULONG size, const UCHAR *want, ULONG want_length)
{
    /* Limits the reads of this function: size must not be above 256. */
    UCHAR buffer[256];
    LONG status;
    VT_IO io;

    /* Without a message the read is served from what an earlier, shorter read left over, so such a
       case depends on the one before it. */
    if (message != NULL) {
        status = vt_ioctl(g_bus, IOCTL_VTBUS_QUEUE_IN, message, length, NULL, 0).status;
        if (!NT_SUCCESS(status)) {
            vt_check(FALSE, name, "IOCTL_VTBUS_QUEUE_IN failed with 0x%08lx",
                     (unsigned long)status);
            return;
        }
    }
    memset(buffer, 0, sizeof(buffer));
    /* The message is queued before the read starts, so the data is already there and the time-out
       is needed only when something goes wrong. */
    io = vt_io(handle, VT_OP_READ, 0, NULL, 0, buffer, size, VT_IO_TIMEOUT);
    if (io.timed_out) {
        vt_check(FALSE, name, "the read did not end within %d ms", VT_IO_TIMEOUT);
    } else if (io.status != VT_STATUS_SUCCESS || io.information != want_length) {
        vt_check(FALSE, name, "expected %lu bytes, got status 0x%08lx with %lu bytes",
                 (unsigned long)want_length, (unsigned long)io.status,
                 (unsigned long)io.information);
    } else {
        vt_check(memcmp(buffer, want, want_length) == 0, name,
                 "the bytes differ from what the printer sent");
    }
}

static void vt_read_back_channel(const char *path)
{
    static const WCHAR pipe_in[] = L"\\PIPE01";
    UCHAR message[128];
    UCHAR buffer[256];
    HANDLE handle;
    DWORD started;
    DWORD elapsed;
    ULONG i;
    VT_IO io;

    vt_step("read", 60000);
    handle = vt_open_printer(path, pipe_in, "read: open on the bulk IN pipe");
    if (handle == INVALID_HANDLE_VALUE) {
        return;
    }
    /* Steps of 7 give 128 different byte values (0x40, 0x47, 0x4E and so on). The cases start at
       message, message + 1 and message + 2, so bytes left from the case before would not match. */
    for (i = 0; i < sizeof(message); i++) {
        message[i] = (UCHAR)(0x40 + i * 7);
    }
    /* A message of two packets; one of a full packet (then a zero-length
     * one); one longer than the read, which takes what fits and leaves the
     * rest for the next read. */
    vt_read_case(handle, "read: a 100-byte message (two packets) arrives", message, 100, 256,
                 message, 100);
    vt_read_case(handle, "read: a 64-byte message (a full packet, then a zero-length one) arrives",
                 message + 1, 64, 256, message + 1, 64);
    /* With packets of 64 bytes the 100-byte message arrives as 64 and 36. This read takes the
       first part and the next case has to find the other 36, so the two must stay together and in
       this order. */
    vt_read_case(handle, "read: a 64-byte read of a 100-byte message takes the first packet",
                 message + 2, 100, 64, message + 2, 64);
    vt_read_case(handle, "read: the next read takes the rest of that message", NULL, 0, 256,
                 message + 2 + 64, 36);

    /* The large capture buffer is borrowed so that the length alone is the reason for the refusal;
       65537 bytes really fit into it. */
    io = vt_io(handle, VT_OP_READ, 0, NULL, 0, g_capture, 65537, VT_IO_TIMEOUT);
    vt_check(!io.timed_out && io.status == (LONG)0xC000000D && io.information == 0,
             "read: one read of 65537 bytes is refused (STATUS_INVALID_PARAMETER)",
             "status 0x%08lx, %lu bytes%s", (unsigned long)io.status,
             (unsigned long)io.information, io.timed_out ? " (timed out)" : "");

    /* No data: the watchdog of the read ends it after "ReadTimeout". */
    vt_set_read_timeout(300);
    started = GetTickCount();
    io = vt_io(handle, VT_OP_READ, 0, NULL, 0, buffer, sizeof(buffer), 5000);
    elapsed = GetTickCount() - started;
    if (io.timed_out) {
        vt_check(FALSE, "read: with no data it ends at ReadTimeout (300 ms)",
                 "it was still pending after 5000 ms");
    } else {
        /* From 250 ms, because the tick count moves in coarse steps and may show a little less
           than 300. The 5000 ms limit of vt_io lies above the 4000 allowed here, so a cancel by
           this program is not mistaken for the driver's own. */
        vt_check(io.status == VT_STATUS_CANCELLED && io.information == 0 && elapsed >= 250 &&
                     elapsed < 4000,
                 "read: with no data it ends at ReadTimeout (300 ms)",
                 "expected STATUS_CANCELLED with 0 bytes after about 300 ms, got 0x%08lx with %lu "
                 "bytes after %lu ms",
                 (unsigned long)io.status, (unsigned long)io.information, elapsed);
    }
    /* Back to no time-out. The next check depends on it, and so does the read that waits during
       the unplug. */
    vt_set_read_timeout(0);

    /* Without a time-out the read waits until its requester cancels it. */
    started = GetTickCount();
    io = vt_io(handle, VT_OP_READ, 0, NULL, 0, buffer, sizeof(buffer), 500);
    elapsed = GetTickCount() - started;
    /* Both reads end with STATUS_CANCELLED; timed_out tells them apart. Here it must be TRUE,
       because vt_io has to be the one that cancelled after 500 ms. */
    vt_check(io.timed_out && io.status == VT_STATUS_CANCELLED && io.information == 0,
             "read: without ReadTimeout a read waits and ends when its requester cancels it",
             "%s, status 0x%08lx with %lu bytes after %lu ms",
             io.timed_out ? "cancelled after 500 ms" : "it ended by itself",
             (unsigned long)io.status, (unsigned long)io.information, elapsed);
    vt_check(CloseHandle(handle), "read: close of the IN handle", "error %lu", GetLastError());
}

/*
 * Steps 9 and 10: Plug and Play and power sent by the harness, unplug and plug.
 */
static void vt_short_job(HANDLE handle, const char *name)
{
    /* Sent as plain data and not used as a format, so the percent signs are harmless. The hex
       escape ends before the "%", which is not a hex digit. */
    static const char job[] = "\x1b%-12345X@PJL\r\nhello from the harness\r\n\x1b%-12345X";
    /* Without the literal's terminator: 48 bytes. */
    ULONG length = sizeof(job) - 1;
    UCHAR got[128];
    ULONG captured;
    VT_IO io;

    vt_bus_simple(IOCTL_VTBUS_CLEAR_CAPTURE);
    io = vt_io(handle, VT_OP_WRITE, 0, job, length, NULL, 0, VT_IO_TIMEOUT);
    if (io.timed_out || io.status != VT_STATUS_SUCCESS || io.information != length) {
        vt_check(FALSE, name, "write: status 0x%08lx, %lu of %lu bytes%s",
                 (unsigned long)io.status, (unsigned long)io.information, (unsigned long)length,
                 io.timed_out ? " (timed out)" : "");
        return;
    }
    /* The buffer is larger than the job, so surplus bytes would make the count differ. This
       function is the quick test that data still gets through after a change of state. */
    captured = vt_bus_capture(got, sizeof(got));
    vt_check(captured == length && memcmp(got, job, length) == 0, name,
             "the printer received %lu bytes%s", (unsigned long)captured,
             captured == length ? " that differ" : "");
}

static void vt_pnp_and_power(HANDLE out)
{
    VTBUS_STATE before;
    VTBUS_STATE state;
    LONG status;

    vt_step("harness Plug and Play", 60000);
    /* The query and its cancel form a pair: after the query the device waits for a decision, and
       the cancel returns it to normal work. The short job after each pair shows that writes go
       through again on the handle that stayed open. */
    status = vt_bus_pnp(VT_IRP_MN_QUERY_STOP_DEVICE);
    vt_check(status == VT_STATUS_SUCCESS, "pnp: query-stop succeeds", "0x%08lx",
             (unsigned long)status);
    status = vt_bus_pnp(VT_IRP_MN_CANCEL_STOP_DEVICE);
    vt_check(status == VT_STATUS_SUCCESS, "pnp: cancel-stop succeeds", "0x%08lx",
             (unsigned long)status);
    vt_short_job(out, "pnp: a write works after cancel-stop");
    status = vt_bus_pnp(VT_IRP_MN_QUERY_REMOVE_DEVICE);
    vt_check(status == VT_STATUS_SUCCESS, "pnp: query-remove succeeds", "0x%08lx",
             (unsigned long)status);
    status = vt_bus_pnp(VT_IRP_MN_CANCEL_REMOVE_DEVICE);
    vt_check(status == VT_STATUS_SUCCESS, "pnp: cancel-remove succeeds", "0x%08lx",
             (unsigned long)status);
    vt_short_job(out, "pnp: a write works after cancel-remove");

    /* No wait-wake is outstanding: the function device takes the printer to
     * D3 for any sleeping state, and back to D0 for S0. */
    vt_step("harness power", 60000);
    /* The counters only grow, so what a request caused is seen from the difference to this
       reading. */
    vt_bus_state(&before);
    status = vt_bus_power(VT_IRP_MN_SET_POWER, 0, VT_POWER_SYSTEM_SLEEPING3);
    vt_check(status == VT_STATUS_SUCCESS, "power: set-power S3 succeeds", "0x%08lx",
             (unsigned long)status);
    /* Read once and not polled: when the system request has ended, the device state is expected to
       have reached the bus already. */
    vt_bus_state(&state);
    /* The driver is sent only a system state. The change of the printer's own state has to come
       from a second request that the driver asks for, and this counter shows it. */
    vt_check(state.PoRequestCount > before.PoRequestCount,
             "power: the driver asked for the device request (PoRequestPowerIrp)",
             "no call of the stand-in (%lu before, %lu after)",
             (unsigned long)before.PoRequestCount, (unsigned long)state.PoRequestCount);
    vt_check(state.DevicePowerState == VT_POWER_DEVICE_D3, "power: S3 takes the printer to D3",
             "the bus saw D%lu", (unsigned long)state.DevicePowerState - 1);
    /* Brings the printer back to D0, which the short job at the end of this function needs. */
    status = vt_bus_power(VT_IRP_MN_SET_POWER, 0, VT_POWER_SYSTEM_WORKING);
    vt_check(status == VT_STATUS_SUCCESS, "power: set-power S0 succeeds", "0x%08lx",
             (unsigned long)status);
    vt_bus_state(&state);
    vt_check(state.DevicePowerState == VT_POWER_DEVICE_D0, "power: S0 takes the printer to D0",
             "the bus saw D%lu", (unsigned long)state.DevicePowerState - 1);
    vt_note("power: %lu power requests at the printer, %lu PoRequestPowerIrp calls",
            (unsigned long)state.PowerIrpCount, (unsigned long)state.PoRequestCount);
    vt_short_job(out, "power: a write works after waking");
}

/* Polls until cond holds for the state, or the time-out. */
#define VT_POLL(state, cond, ms)                                                                 \
    do {                                                                                         \
        DWORD poll_start_ = GetTickCount();                                                      \
        while (!(vt_bus_state(&(state)) && (cond)) && GetTickCount() - poll_start_ < (ms)) {    \
            Sleep(50);                                                                           \
        }                                                                                        \
    } while (0)

/* The device state the driver lowers an idle printer to, from the
 * capabilities the bus reports: the state of the last of S1..S3 that maps
 * above D3 (an unspecified one counts, and disables it); D0 when there is no
 * such level. */
static ULONG vt_power_down_level(void)
{
    /* An example: with D1 for S1, D2 for S2 and D3 for S3 (values 2, 3, 4) the level becomes 2,
       then 3, and the 4 is skipped, so the result is 3, D2. If S3 were unspecified (0), it would
       replace the 3 and the final test would turn it into D0. */
    ULONG level = 0;
    int system;

    /* Indexes are SYSTEM_POWER_STATE numbers: 2 is S1 and 4 is S3. */
    for (system = 2; system <= 4; system++) {
        if (VtDeviceStates[system] < VT_POWER_DEVICE_D3) {
            level = VtDeviceStates[system];
        }
    }
    return level > VT_POWER_DEVICE_D0 && level <= VT_POWER_DEVICE_D3 ? level
                                                                      : VT_POWER_DEVICE_D0;
}

/* A read on its own thread, so that the unplug can happen under it. */
typedef struct {
    /* Shared by the main thread and the reading thread. The main thread fills in the handle before
       the thread starts and reads io after the thread has ended; in between the structure belongs
       to the reader. */
    HANDLE handle;
    UCHAR buffer[64];
    VT_IO io;
} VT_PENDING_READ;

static DWORD WINAPI vt_pending_read(LPVOID context)
{
    VT_PENDING_READ *read = (VT_PENDING_READ *)context;

    /* Has to end within the 25 seconds for which vt_unplug_and_plug waits for the thread: 20
       seconds plus at most 2 for the cancel. */
    read->io = vt_io(read->handle, VT_OP_READ, 0, NULL, 0, read->buffer, sizeof(read->buffer),
                     20000);
    return 0;
}

static void vt_unplug_and_plug(HANDLE *out, const char *path)
{
    /* Static, so the thread's buffer and result stay valid even if the thread is still running
       when this function returns. */
    static VT_PENDING_READ pending;
    HANDLE reader;
    ULONG while_open;
    ULONG low;
    static const WCHAR pipe_out[] = L"\\PIPE00";
    VTBUS_STATE before;
    VTBUS_STATE state;
    char again[MAX_PATH];
    LONG status;
    VT_IO io;
    BOOL closed;

    vt_step("unplug", 60000);
    /* A read waits on the bulk IN pipe (no ReadTimeout) while the printer goes. */
    memset(&pending, 0, sizeof(pending));
    pending.handle = vt_open_printer(path, L"\\PIPE01", "unplug: open on the bulk IN pipe");
    reader = NULL;
    if (pending.handle != INVALID_HANDLE_VALUE) {
        VTBUS_STATE held;

        reader = CreateThread(NULL, 0, vt_pending_read, &pending, 0, NULL);
        /* Without this wait the unplug could come before the read has reached the printer, and the
           check of a read interrupted by the removal would test something else. */
        VT_POLL(held, held.PendingUrbs != 0, 5000);
        vt_check(held.PendingUrbs != 0, "unplug: a read is waiting at the printer",
                 "no bulk IN transfer held within 5 s");
    }
    vt_bus_state(&before);
    status = vt_bus_simple(IOCTL_VTBUS_UNPLUG);
    vt_check(status == VT_STATUS_SUCCESS, "unplug: IOCTL_VTBUS_UNPLUG", "0x%08lx",
             (unsigned long)status);
    /* Waits for the removal, the later of the two requests, so one poll is enough for both checks
       below. */
    VT_POLL(state, state.Removed != 0, 15000);
    vt_check(state.SurpriseRemoved != 0, "unplug: the printer saw surprise removal",
             "not within 15 s");
    vt_check(state.Removed != 0, "unplug: the printer saw removal", "not within 15 s");
    vt_check(state.AbortPipeCount > before.AbortPipeCount, "unplug: the pipes were aborted",
             "abort count %lu before, %lu after", (unsigned long)before.AbortPipeCount,
             (unsigned long)state.AbortPipeCount);
    if (reader != NULL) {
        /* Longer than the reader can take by itself, so a thread that is still running after it is
           really stuck. */
        BOOL ended = WaitForSingleObject(reader, 25000) == WAIT_OBJECT_0;

        vt_check(ended && !pending.io.timed_out && !NT_SUCCESS(pending.io.status) &&
                     pending.io.information == 0,
                 "unplug: the waiting read ends with a failure",
                 "%s, status 0x%08lx with %lu bytes",
                 !ended ? "its thread did not end"
                        : pending.io.timed_out ? "it was still pending after 20 s" : "it ended",
                 (unsigned long)pending.io.status, (unsigned long)pending.io.information);
        /* The handles are closed only when the thread is done; until then it may still be using
           the pipe handle. */
        if (ended) {
            vt_note("unplug: the waiting read ended with 0x%08lx",
                    (unsigned long)pending.io.status);
            CloseHandle(reader);
            vt_check(CloseHandle(pending.handle), "unplug: close of the IN handle succeeds",
                     "error %lu", GetLastError());
        }
    }
    /* The handle was opened before the unplug. Its device is gone, and the write has to fail
       promptly instead of waiting for a printer that cannot answer. */
    io = vt_io(*out, VT_OP_WRITE, 0, "x", 1, NULL, 0, VT_IO_TIMEOUT);
    vt_note("unplug: the write on the old handle ended with 0x%08lx", (unsigned long)io.status);
    vt_check(!io.timed_out && !NT_SUCCESS(io.status), "unplug: a write on the old handle fails",
             "status 0x%08lx, %lu bytes%s", (unsigned long)io.status,
             (unsigned long)io.information, io.timed_out ? " (timed out)" : "");
    /* The caller's variable is reset after the close, so neither this function's later exits nor
       main can use the old handle value again. */
    closed = CloseHandle(*out);
    *out = INVALID_HANDLE_VALUE;
    vt_check(closed, "unplug: close of the old handle succeeds", "error %lu", GetLastError());
    vt_check(!vt_find_interface(again, sizeof(again)), "unplug: the interface is gone",
             "%s is still present", again);

    vt_step("plug", VT_START_TIMEOUT + 30000);
    status = vt_bus_simple(IOCTL_VTBUS_PLUG);
    vt_check(status == VT_STATUS_SUCCESS, "plug: IOCTL_VTBUS_PLUG", "0x%08lx",
             (unsigned long)status);
    /* The log starts anew with each plugged-in child, so the vendor flags request found there
       belongs to the second printer. When it does not start, the remaining checks are skipped, and
       main still goes on to the unload. */
    if (!vt_wait_started("plug: a second printer starts", &state)) {
        return;
    }
    {
        DWORD start = GetTickCount();
        BOOL found;

        /* Polled separately, because the requests seen at the printer do not prove that the
           interface can already be found. The path is read again and may differ from the first
           printer's. */
        while (!(found = vt_find_interface(again, sizeof(again))) && GetTickCount() - start < 10000) {
            Sleep(100);
        }
        if (!vt_check(found, "plug: the interface is back", "not within 10 s")) {
            return;
        }
    }
    *out = vt_open_printer(again, pipe_out, "plug: open on the bulk OUT pipe");
    if (*out == INVALID_HANDLE_VALUE) {
        return;
    }
    vt_short_job(*out, "plug: a short job reaches the second printer");
    /* Taken with the handle still open, for comparison with the state after the close. */
    vt_bus_state(&state);
    while_open = state.DevicePowerState;
    closed = CloseHandle(*out);
    *out = INVALID_HANDLE_VALUE;
    vt_check(closed, "plug: close", "error %lu", GetLastError());

    /* With no pipe open the driver lowers the printer to the shallowest
     * sleeping state its capabilities keep above D3 (self-suspend). */
    low = vt_power_down_level();
    /* The lowering happens some time after the close, so it is waited for. When the expected level
       is D0 the condition can hold at once. */
    VT_POLL(state, state.DevicePowerState == low, 5000);
    /* Both numbers are raw DEVICE_POWER_STATE values, one higher than the D numbers in the message
       below. */
    vt_data("power %lu %lu", (unsigned long)while_open, (unsigned long)state.DevicePowerState);
    vt_check(while_open == VT_POWER_DEVICE_D0 && state.DevicePowerState == low,
             "plug: the printer works while the handle is open and is lowered after the close",
             "expected D0 then D%lu, the bus saw D%ld then D%ld", (unsigned long)low - 1,
             (long)while_open - 1, (long)state.DevicePowerState - 1);

    vt_step("harness removal", 60000);
    /* This time the query is followed by the real removal and not by a cancel. No handle is open
       any more, since the pipe handle was closed above. */
    status = vt_bus_pnp(VT_IRP_MN_QUERY_REMOVE_DEVICE);
    vt_check(status == VT_STATUS_SUCCESS, "plug: query-remove succeeds", "0x%08lx",
             (unsigned long)status);
    status = vt_bus_pnp(VT_IRP_MN_REMOVE_DEVICE);
    vt_check(status == VT_STATUS_SUCCESS, "plug: remove succeeds", "0x%08lx",
             (unsigned long)status);
    VT_POLL(state, state.Removed != 0, 5000);
    /* Removal must not only pass through to the printer: the driver also has to take its own
       device off the stack, which the bus sees as nothing attached above the child. */
    vt_check(state.Removed != 0 && !state.FunctionAttached,
             "plug: the printer saw removal and the driver detached",
             "removed %lu, attached %lu", (unsigned long)state.Removed,
             (unsigned long)state.FunctionAttached);
}

/*
 * Step 11: unload.
 */

/* Whether the process has the module (by file name) loaded. */
static BOOL vt_process_has_module(DWORD pid, const char *module)
{
    /* A snapshot that cannot be taken, for example for a process that may not be opened, counts as
       "not loaded", and the caller goes on to the next service. */
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
    MODULEENTRY32 entry;
    BOOL found = FALSE;

    if (snapshot == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    /* Has to be set before Module32First, which fails on a wrong size. */
    entry.dwSize = sizeof(entry);
    if (Module32First(snapshot, &entry)) {
        do {
            if (lstrcmpiA(entry.szModule, module) == 0) {
                found = TRUE;
            }
        } while (!found && Module32Next(snapshot, &entry));
    }
    CloseHandle(snapshot);
    return found;
}

/* Stops the winedevice.exe service ("Winedevice1", ...) whose process has
 * the image loaded; on failure what says why. */
static BOOL vt_stop_host_group(const char *image, char *what, size_t size)
{
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    SERVICE_STATUS_PROCESS status;
    DWORD needed;
    SC_HANDLE handle;
    int i;

    /* The message for "nothing found" is prepared first and stays if no service matches; the match
       below replaces it with the result of the stop. */
    _snprintf(what, size, "no winedevice.exe service's process has %s loaded", image);
    what[size - 1] = 0;
    if (manager == NULL) {
        return FALSE;
    }
    /* Numbers may have gaps, so a service that cannot be opened is skipped and does not end the
       search. */
    for (i = 1; i <= 16; i++) {
        char name[32];
        SERVICE_STATUS stop;
        BOOL stopped;

        _snprintf(name, sizeof(name), "Winedevice%d", i);
        handle = OpenServiceA(manager, name, SERVICE_QUERY_STATUS | SERVICE_STOP);
        if (handle == NULL) {
            continue;
        }
        /* Process 0 means that the service is not running. It has to be sorted out before the
           module search, because a snapshot for process 0 would show this program's own modules. */
        if (!QueryServiceStatusEx(handle, SC_STATUS_PROCESS_INFO, (BYTE *)&status, sizeof(status),
                                  &needed) ||
            status.dwProcessId == 0 || !vt_process_has_module(status.dwProcessId, image)) {
            CloseServiceHandle(handle);
            continue;
        }
        vt_note("unload: stopping %s (process %lu, which has %s loaded)", name,
                status.dwProcessId, image);
        /* Success means only that the stop was accepted. vt_unload then waits until the VODEVUZA
           service itself is reported as stopped. */
        stopped = ControlService(handle, SERVICE_CONTROL_STOP, &stop);
        _snprintf(what, size, "ControlService(%s, SERVICE_CONTROL_STOP) failed with error %lu",
                  name, stopped ? 0 : GetLastError());
        what[size - 1] = 0;
        CloseServiceHandle(handle);
        CloseServiceHandle(manager);
        return stopped;
    }
    CloseServiceHandle(manager);
    return FALSE;
}

static void vt_unload(void)
{
    DWORD state;
    BOOL ok;

    vt_step("unload", 60000);
    /* Closed before the removal, so that this program does not itself hold the bus driver's
       control device open. No bus request can be sent after this. */
    if (g_bus != INVALID_HANDLE_VALUE) {
        CloseHandle(g_bus);
        g_bus = INVALID_HANDLE_VALUE;
    }
    /* Uses the set and element that vt_install kept. Removing the root device takes the bus and
       with it what is left of the printers below it. */
    ok = SetupDiCallClassInstaller(DIF_REMOVE, g_root_set, &g_root_device);
    vt_check(ok, "unload: DIF_REMOVE of the root device", "failed with error %lu",
             GetLastError());
    /* Five seconds for a platform that unloads the driver by itself; only when that does not
       happen is the hosting service stopped. */
    state = vt_wait_service_stopped("VODEVUZA", 5000);
    if (state == SERVICE_STOPPED) {
        vt_note("unload: the VODEVUZA service stopped with the removal of its devices");
    } else {
        /* Wine keeps a driver loaded once its devices are gone, and a driver
         * that Plug and Play loaded takes no control of its own (the stop
         * ends with ERROR_SERVICE_CANNOT_ACCEPT_CTRL, and the service
         * manager names no process for it). Stopping the winedevice.exe
         * service whose process has the image loaded unloads every driver in
         * that process, calling their unload routines. */
        char group[64];

        vt_note("unload: the VODEVUZA service still runs (state %lu) 5 s after the removal",
                state);
        ok = vt_stop_host_group("VODEVUZA.sys", group, sizeof(group));
        vt_check(ok, "unload: stop of the winedevice.exe service hosting VODEVUZA",
                 "%s", group);
        state = vt_wait_service_stopped("VODEVUZA", 15000);
    }
    vt_check(state == SERVICE_STOPPED, "unload: the VODEVUZA service stopped",
             "its state is %lu", state);
}

int main(void)
{
    /* ntdll.dll is loaded in each Windows process, so a handle without a reference of its own is
       enough. */
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    VTBUS_STATE state;
    char path[MAX_PATH];
    HANDLE control = INVALID_HANDLE_VALUE;
    HANDLE out = INVALID_HANDLE_VALUE;
    char *slash;
    DWORD service;

    /* First of all, because the output functions and vt_step enter this lock. */
    InitializeCriticalSection(&g_print_lock);
    setvbuf(stdout, NULL, _IONBF, 0);
    pNtDeviceIoControlFile = (VT_NT_IOCTL)(void *)GetProcAddress(ntdll, "NtDeviceIoControlFile");
    pNtReadFile = (VT_NT_RW)(void *)GetProcAddress(ntdll, "NtReadFile");
    pNtWriteFile = (VT_NT_RW)(void *)GetProcAddress(ntdll, "NtWriteFile");
    pNtCancelIoFile = (VT_NT_CANCEL)(void *)GetProcAddress(ntdll, "NtCancelIoFile");
    if (pNtDeviceIoControlFile == NULL || pNtReadFile == NULL || pNtWriteFile == NULL ||
        pNtCancelIoFile == NULL) {
        vt_check(FALSE, "setup: native I/O calls", "not found in ntdll.dll");
        vt_summary_and_exit();
    }
    g_pattern = (UCHAR *)HeapAlloc(GetProcessHeap(), 0, VT_MIB);
    /* 64 bytes more than the pattern, of which vt_write_job uses 16 to detect surplus data. */
    g_capture = (UCHAR *)HeapAlloc(GetProcessHeap(), 0, VT_MIB + 64);
    if (g_pattern == NULL || g_capture == NULL) {
        vt_check(FALSE, "setup: buffers", "out of memory");
        vt_summary_and_exit();
    }
    /* Turns the printer's big-endian number round: 01 02 03 04 in the table becomes 04 03 02 01,
       the form the driver is expected to return. Done before the control code and guard steps,
       which both compare with it. */
    g_vendor_value[0] = VtVendorValue[3];
    g_vendor_value[1] = VtVendorValue[2];
    g_vendor_value[2] = VtVendorValue[1];
    g_vendor_value[3] = VtVendorValue[0];
    GetModuleFileNameA(NULL, g_dir, sizeof(g_dir));
    /* Cuts the program's own name off, leaving the directory without a trailing backslash; vt_path
       adds one. */
    slash = strrchr(g_dir, '\\');
    if (slash != NULL) {
        *slash = 0;
    }
    /* Closing the handle does not end the thread. It idles until the first vt_step, since the
       deadline is still 0. */
    CloseHandle(CreateThread(NULL, 0, vt_watchdog, NULL, 0, NULL));

    /* 1. Install, and wait for the printer's stack to start. */
    if (!vt_install() || !vt_open_bus()) {
        vt_summary_and_exit();
    }
    /* A plug request fails with STATUS_DEVICE_BUSY while a child is present, so it is sent only
       when the bus driver has not created one by itself. */
    if (vt_bus_state(&state) && !state.ChildPresent) {
        vt_note("no child after the bus started: plugging one in");
        vt_bus_simple(IOCTL_VTBUS_PLUG);
    }
    if (!vt_wait_started("start: the printer's stack is attached and started", &state)) {
        vt_summary_and_exit();
    }

    /* 2. The image loaded, DriverEntry succeeded, the start's requests. */
    service = vt_service_state("VODEVUZA");
    vt_check(service == SERVICE_RUNNING, "start: the VODEVUZA service runs",
             "its state is %lu", service);
    /* Uses the state left by vt_wait_started. More than one start would also disturb the
       comparison of the start's URBs that follows. */
    vt_check(state.StartCount == 1, "start: one start request reached the printer",
             "%lu did", (unsigned long)state.StartCount);
    vt_check(state.ImportsPatched != 0, "start: the harness stand-ins are in place",
             "the bus driver reports none");
    /* Has to run before the control codes, which clear the log for each request. */
    vt_check_start_urbs();

    /* 3. The interface, a handle without a pipe and one on the bulk OUT pipe. */
    vt_step("interface", 30000);
    if (!vt_check(vt_find_interface(path, sizeof(path)), "interface: found through SetupDi",
                  "no present interface of the driver's class")) {
        vt_summary_and_exit();
    }
    vt_note("interface %s", path);
    control = vt_open_printer(path, NULL, "interface: open without a pipe");
    if (control != INVALID_HANDLE_VALUE) {
        /* The open without a pipe must succeed, yet the handle has no endpoint to send to; the
           write is expected to fail for that reason and not because of its length. */
        VT_IO io = vt_io(control, VT_OP_WRITE, 0, "x", 1, NULL, 0, VT_IO_TIMEOUT);

        vt_check(io.status == VT_STATUS_INVALID_HANDLE,
                 "interface: a write on the handle without a pipe is refused",
                 "expected STATUS_INVALID_HANDLE, got 0x%08lx", (unsigned long)io.status);
        vt_check(CloseHandle(control), "interface: close of the handle without a pipe",
                 "error %lu", GetLastError());
    }
    /* This handle serves the steps up to the unplug, which closes it and replaces it through the
       pointer it is given. */
    out = vt_open_printer(path, L"\\PIPE00", "interface: open on the bulk OUT pipe");
    if (out == INVALID_HANDLE_VALUE) {
        vt_summary_and_exit();
    }

    /* 4. The control codes. */
    vt_control_codes(out);
    vt_reset_codes(out);

    /* 5. Writes. */
    vt_write_job(out, "write: 1 byte", 1, 1, 1);
    vt_write_job(out, "write: 4096 bytes", 4096, 4096, 2);
    vt_write_job(out, "write: 4097 bytes", 4097, 4097, 3);
    vt_write_job(out, "write: 65536 bytes", 65536, 65536, 4);
    vt_write_job(out, "write: 1 MiB job in 64 KiB writes", VT_MIB, 65536, 5);
    vt_write_too_long(out);

    /* 6. The back channel. */
    vt_read_back_channel(path);

    /* 7. The guard. */
    vt_guard(out);

    /* 8. The child port device. */
    vt_port_ids();

    /* 9. Plug and Play and power sent by the harness. */
    vt_pnp_and_power(out);

    /* 10. Unplug with a handle open, then a second printer. */
    vt_unplug_and_plug(&out, path);

    /* 11. Unload. */
    vt_unload();

    /* Switches the watchdog off, so that it cannot add a failure while the summary is printed. */
    g_step_deadline = 0;
    vt_summary_and_exit();
    return 0;
}

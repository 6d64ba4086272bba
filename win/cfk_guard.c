/*
 * The driver's structured exception guard for writes to a requester's
 * address, Windows side.
 *
 * The guard needs frame-based __try/__except, which the mingw-w64 compiler
 * does not offer; clang targeting i686-pc-windows-msvc does, against the
 * kernel's own _except_handler3. That compiler does not digest the mingw-w64
 * kernel headers, so this file declares the few names it needs itself and
 * includes nothing. The prototype must stay the one of include/cfk_guard.h:
 * extern "C", stdcall, four 32-bit argument slots (_CfkGuardedCopyToUser@16).
 */

typedef long NTSTATUS;
typedef unsigned long ULONG;
typedef unsigned long SIZE_T;
typedef char KPROCESSOR_MODE;
typedef unsigned char UCHAR;
typedef void *PVOID;

#define NTAPI __stdcall
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define CFK_USER_MODE ((KPROCESSOR_MODE)1)

/* Exported by ntoskrnl.exe; raises STATUS_ACCESS_VIOLATION or
 * STATUS_DATATYPE_MISALIGNMENT when the range is not writable user memory. */
__declspec(dllimport) void NTAPI ProbeForWrite(PVOID Address, SIZE_T Length, ULONG Alignment);

NTSTATUS NTAPI CfkGuardedCopyToUser(PVOID UserAddress, const void *Source, ULONG Length,
                                    KPROCESSOR_MODE Mode);

/*
 * The bytes are stored by a routine of their own, called from inside the
 * __try. The compiler models exceptions only at calls: a store written
 * inline in the guarded block could be moved out of the guarded range,
 * while a call keeps the guarded state of the frame for as long as it runs.
 * The volatile target keeps the loop a plain byte loop (no library call).
 */
static __declspec(noinline) void CfkStoreBytes(volatile UCHAR *Target, const UCHAR *Source,
                                               ULONG Length)
{
    ULONG index;

    for (index = 0; index < Length; ++index) {
        Target[index] = Source[index];
    }
}

NTSTATUS NTAPI CfkGuardedCopyToUser(PVOID UserAddress, const void *Source, ULONG Length,
                                    KPROCESSOR_MODE Mode)
{
    NTSTATUS status = STATUS_SUCCESS;

    __try {
        if (Mode == CFK_USER_MODE) {
            ProbeForWrite(UserAddress, Length, 1);
        }
        if (Source != 0) {
            CfkStoreBytes((volatile UCHAR *)UserAddress, (const UCHAR *)Source, Length);
        }
    } __except (1 /* EXCEPTION_EXECUTE_HANDLER */) {
        status = (NTSTATUS)_exception_code();
    }
    return status;
}

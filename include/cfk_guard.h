// The driver's guarded copy to a caller's buffer. The platform side provides
// it: on Windows a small structured-exception-handling helper, in the
// emulation a routine that catches what ProbeForWrite raises. A user-mode
// destination is probed for writing (alignment 1) before the copy; a kernel
// destination is copied to as is. With no source only the probe is made, so
// a caller can refuse a bad address before it does any work.
#pragma once

#include <wdm.h>

// C linkage: on Windows the routine is compiled as C by the compiler that
// provides structured exception handling, so both sides must agree on the
// plain stdcall name (_CfkGuardedCopyToUser@16).
EXTERN_C NTSTATUS NTAPI CfkGuardedCopyToUser(PVOID UserAddress, const VOID *Source, ULONG Length,
                                             KPROCESSOR_MODE Mode);

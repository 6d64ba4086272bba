// The driver's structured exception guard around writes to a requester's
// address. On Windows it is a small compiler-guarded helper; in the
// emulation it catches what the emulated probe raises.
#ifndef CFK_GUARD_H
#define CFK_GUARD_H

// Probes (for a user-mode requester) and copies Length bytes from Source to
// UserAddress. Returns STATUS_SUCCESS, or the code of the exception raised
// by the probe or the copy (STATUS_ACCESS_VIOLATION, STATUS_DATATYPE_MISALIGNMENT).
extern "C" NTSTATUS NTAPI CfkGuardedCopyToUser(PVOID UserAddress, const VOID *Source,
                                               ULONG Length, KPROCESSOR_MODE Mode);

#endif // CFK_GUARD_H

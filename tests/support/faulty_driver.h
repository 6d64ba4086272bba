// A small function driver that breaks the platform's rules on request, to
// show that the emulation's verifier sees each one. It attaches above a PDO,
// registers an interface of class GUID_FAULTY_INTERFACE, and behaves
// correctly unless a device-control code (or a power flag) asks for a fault.
//
//   PDRIVER_OBJECT d = machine.pnp().loadDriver("faulty", FaultyDriverEntry);
//   machine.pnp().addDevice(d, pdo);
//   file.ioctl(IOCTL_FAULTY(FaultyAction::DoubleCompletion), ...);
#pragma once

#include <ntddk.h>

namespace emu::testing {

// {5E0BD2A6-7C1A-4E5B-9B3F-2F8A6C4D1E90}
inline constexpr GUID GUID_FAULTY_INTERFACE = {
    0x5e0bd2a6, 0x7c1a, 0x4e5b, {0x9b, 0x3f, 0x2f, 0x8a, 0x6c, 0x4d, 0x1e, 0x90}};

enum class FaultyAction : ULONG {
  Correct,                     // completes with 4 bytes of output
  DoubleCompletion,            // completes the request twice
  PendingNotMarked,            // completes, then returns STATUS_PENDING unmarked
  MarkedPendingReturnsStatus,  // marks pending, completes, returns the status
  StatusMismatch,              // completes with success, returns a failure
  InformationTooLarge,         // Information one byte beyond the output buffer
  WaitAtDispatch,              // waits without time-out at DISPATCH_LEVEL
  ReleaseNotHeld,              // releases a spin lock it never acquired
  RecursiveAcquire,            // acquires its spin lock twice
  WaitHoldingLock,             // waits while holding its spin lock
  LockOrderCycle,              // takes two locks in both orders
  OwnIrpReachesFinal,          // its own IRP without a completion routine
  LeakPool,                    // allocation with tag "kaeL" never freed
  LeakIrp,
  LeakMdl,
  LeakDevice,                  // a second device object never deleted
  LeakThread,                  // a system thread that never ends
  SkipStartNextPowerIrp,       // later power IRPs lack PoStartNextPowerIrp
  PowerWithIoCallDriver,       // later power IRPs go down with IoCallDriver
};

constexpr ULONG IOCTL_FAULTY(FaultyAction action) {
  return CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800 + (ULONG)action, METHOD_BUFFERED, FILE_ANY_ACCESS);
}

constexpr ULONG kLeakTag = 0x4C65616B;  // "kaeL" as it prints: 'k','a','e','L' reversed

NTSTATUS NTAPI FaultyDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace emu::testing

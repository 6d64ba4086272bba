// The emulation's driver verifier: every rule a driver can break, and the
// record of what was broken.
//
// Usage:
//   emu::Machine machine;                    // verifier is on by default
//   ... run driver code ...
//   EXPECT_TRUE(machine.verifier().errors().empty()) << machine.verifier().report();
//   // a test that breaks a rule on purpose says which one and acknowledges it:
//   EXPECT_EQ(machine.verifier().expect(emu::Rule::IrpDoubleCompletion), 1u);
//
// Each violation carries the rule, a message, the emulated thread, the IRP
// (when there is one) and the emulated time. Acknowledged violations stay in
// all() but leave errors().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

enum class Rule {
  // execution levels
  IrqlTooHigh,             // a routine called above the highest level it allows
  IrqlWaitAtDispatch,      // a wait with a non-zero time-out at DISPATCH_LEVEL or above
  IrqlBadRaise,            // KeRaiseIrql to a lower level
  IrqlBadLower,            // KeLowerIrql to a higher level
  IrqlNotRestored,         // a dispatch, completion, cancel routine or APC returned at another level
  // spin locks
  SpinLockNotHeld,         // release of a lock the thread does not hold
  SpinLockRecursive,       // acquire of a lock the thread already holds
  SpinLockHeldInWait,      // a blocking wait while holding a spin lock
  SpinLockOrderCycle,      // two locks taken in both orders
  SpinLockWrongLevel,      // the *AtDpcLevel forms called below DISPATCH_LEVEL
  SpinLockIrqlLowered,     // IRQL lowered below DISPATCH_LEVEL while a spin lock is held
  // IRPs
  IrpDoubleCompletion,
  IrpCompletedOwnedByLower,  // completed by a driver that passed it down and has not got it back
  IrpCompletedWithPending,   // IoCompleteRequest with STATUS_PENDING
  IrpCompletedWithCancelRoutine,
  IrpFreedInUse,
  IrpPendingNotMarked,       // dispatch returned STATUS_PENDING without IoMarkIrpPending
  IrpMarkedPendingNotReturned,  // marked pending, dispatch returned another status
  IrpStatusMismatch,         // dispatch returned a status other than the one it completed with
  IrpNotCompleted,           // dispatch returned a status but the IRP was neither completed nor pending
  IrpPendingNotPropagated,   // completion routine did not mark pending after PendingReturned
  IrpInformationTooLarge,    // Information beyond the caller's buffer
  IrpDriverAllocatedReachedFinal,
  IrpNoMoreStackLocations,
  IrpRoutineReusedWithoutStop,  // a completion routine sent or completed the IRP again but let the walk go on
  IrpCancelLockNotReleased,     // a cancel routine returned holding the cancel spin lock
  IrpInvalid,                   // an unknown, freed or never-sent IRP passed to the I/O manager
  IrpSystemOwnedFreed,          // IoFreeIrp of an IRP the I/O manager owns
  IrpCallWithCancelRoutine,     // IoCallDriver of an IRP that still has a cancel routine set
  IrpPassedOwnedByLower,        // IoCallDriver of an IRP a lower driver still owns
  IrpCancelRoutineBelow,        // IoSetCancelRoutine on an IRP the caller has passed down
  IrpStatusInvalid,             // completed with a status of -1 (or another reserved value)
  IrpEventAlreadySignalled,     // a threaded IRP pended while its event was already signalled
  IrpReinitializeWrongKind,     // IoInitializeIrp / IoReuseIrp on an IRP of another kind
  PnpIrpStatusNotInitialized,   // a Plug and Play IRP sent without STATUS_NOT_SUPPORTED
  // power
  PowerIrpWithoutStartNext,
  PowerStartNextOffLocation,  // PoStartNextPowerIrp when the current location is not the caller's
  PowerIrpViaIoCallDriver,
  PowerIrpDriverAllocated,      // PoCallDriver of a power IRP the driver allocated itself
  PowerQueueBlocked,            // a power IRP ended without PoStartNextPowerIrp and blocked the next
  PowerTransitionStuck,         // a device did not complete a system power IRP within the time-out
  PowerSystemSetFailed,         // a system set-power IRP completed with a failure (none may fail it)
  // devices and objects
  DeviceDeleteInUse,            // IoDeleteDevice of an attached or referenced device
  DeviceUsedAfterDelete,        // a deleted device or its extension reached through the emulation
  DeviceInvalid,
  ObjectReferenceInvalid,
  PnpIdInvalid,
  PnpIdTooLong,                 // device ID plus instance ID beyond what the platform takes
  PnpDeleteInSurpriseRemoval,   // IoDeleteDevice or IoDetachDevice while handling a surprise removal
  PnpRemoveFailed,              // a remove request completed with a failure
  PnpUnhandledCompleted,        // a function driver completed a Plug and Play request it does not handle
  DeviceInitializingLeft,       // DO_DEVICE_INITIALIZING still set after add-device
  DevicePowerPagableMismatch,   // DO_POWER_PAGABLE differs from the device below
  DeviceBufferedAndDirect,      // DO_BUFFERED_IO and DO_DIRECT_IO both set
  DeviceNotPdo,                 // a routine that takes a PDO given another device object
  PnpPassedDownUnhandled,       // a remove, stop or surprise removal reached the bus with the status the manager sent
  // memory
  PoolDoubleFree,
  PoolForeignFree,
  PoolTagMismatch,
  MdlInvalid,
  MdlPartialOutOfRange,
  MdlReuseWithoutPrepare,
  MdlTooLarge,                  // an MDL for more than the platform can describe
  PoolZeroSize,                 // an allocation of zero bytes
  PoolPagedAtDispatch,          // paged pool allocated or freed at DISPATCH_LEVEL or above
  CopyOverlap,                  // RtlCopyMemory with overlapping ranges
  ObjectUninitialized,          // an event used without KeInitializeEvent
  // registry
  RegistryDirectTypeUnchecked,  // a direct query met a value of a type its target cannot take
  RegistryDirectNoName,         // a direct query entry without a value name
  // USB
  UsbResetWithPending,          // reset-pipe or reset-port while transfers are pending there
  UsbBufferPaged,               // a transfer buffer or URB in paged pool
  // threads
  ThreadExitState,              // a system thread ended at raised IRQL, holding a lock, or inside a request
  // teardown
  LeakPool,
  LeakIrp,
  LeakMdl,
  LeakDevice,
  LeakThread,
  LeakHandle,
  // machine
  Deadlock,
  BugCheck,
  AssertionFailed,
};

const char *ruleName(Rule rule);

struct Violation {
  Rule rule;
  std::string message;
  std::string thread;
  const void *irp = nullptr;
  int64_t time = 0;  // emulated time, 100 ns units since boot
  uint64_t sequence = 0;
  bool acknowledged = false;
};

class Verifier {
 public:
  virtual ~Verifier() = default;

  // Violations not acknowledged by the test.
  virtual std::vector<Violation> errors() const = 0;
  // Every violation recorded, acknowledged or not.
  virtual std::vector<Violation> all() const = 0;
  virtual size_t count(Rule rule) const = 0;  // recorded, acknowledged or not
  bool has(Rule rule) const { return count(rule) != 0; }
  // Acknowledges every unacknowledged violation of the rule; returns how many.
  virtual size_t expect(Rule rule) = 0;
  // Forgets everything recorded so far.
  virtual void clear() = 0;
  // Human-readable list of the unacknowledged violations.
  virtual std::string report() const = 0;
  virtual bool enabled() const = 0;
};

}  // namespace emu

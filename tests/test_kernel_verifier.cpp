// The verifier: each rule fires when a driver breaks it, and a correct driver
// leaves it silent. Every test here provokes the rules it names on purpose
// and acknowledges them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "emu/machine.h"
#include "faulty_driver.h"
#include "irp_helpers.h"
#include "machine_fixture.h"
#include "script_driver.h"

namespace {

using emu::Rule;
using emu::testing::completeWith;
using emu::testing::FaultyAction;
using emu::testing::IOCTL_FAULTY;
using emu::testing::MachineTest;
using emu::testing::ScriptDriver;

// A faulty driver above a PDO of the simple bus, opened by its interface.
class FaultyDriverTest : public MachineTest {
 protected:
  // The base set-up runs first because every later step goes through machine(). The order then
  // follows the dependencies: the bus creates the PDO, the driver is loaded and added above it,
  // and only then is there an interface to look up and open. Each ASSERT ends the set-up at the
  // step that failed, and the test framework then skips the test body, so no test runs with a null
  // driver or an unopened handle.
  void SetUp() override {
    MachineTest::SetUp();
    auto bus = std::make_shared<emu::SimpleBus>();
    PDRIVER_OBJECT busDriver = machine().pnp().createBus("bus", bus);
    emu::PdoDescription d;
    d.name = "device";
    d.instancePath = "USB\\VID_1234&PID_5678\\7&1f2e3d&0&1";
    pdo_ = machine().pnp().createPdo(busDriver, d);
    driver_ = machine().pnp().loadDriver("faulty", emu::testing::FaultyDriverEntry);
    ASSERT_NE(driver_, nullptr);
    ASSERT_EQ(machine().pnp().addDevice(driver_, pdo_), STATUS_SUCCESS);
    auto links = machine().user().interfaces(emu::testing::GUID_FAULTY_INTERFACE);
    // Checked with ASSERT because links[0] is read next; an empty list would be indexed out of
    // bounds.
    ASSERT_EQ(links.size(), 1u);
    ASSERT_EQ(machine().user().open(links[0], file_), STATUS_SUCCESS);
  }

  // The action travels in the control code itself, so there is no input buffer. The output buffer
  // is local and its bytes are lost on return: a test that wants to look at them has to call ioctl
  // itself, as the test of the correct driver does.
  emu::IoResult act(FaultyAction action) {
    UCHAR out[8] = {};
    return file_.ioctl(IOCTL_FAULTY(action), nullptr, 0, out, sizeof out);
  }

  // The request is addressed to the PDO, and its status is dropped. POWER_STATE is a union, so the
  // member filled in must match the DevicePowerState type passed along with it.
  void setPower(DEVICE_POWER_STATE state) {
    POWER_STATE s;
    s.DeviceState = state;
    machine().pnp().sendPower(pdo_, IRP_MN_SET_POWER, DevicePowerState, s);
  }

  // Closes the handle and removes the stack, so that only what a fault
  // leaves behind remains for the end checks.
  void removeDevice() {
    // The PDO must be deleted last, since the remove request is still addressed to it. Afterwards
    // pdo_ is stale: calling setPower or removeDevice again would use a deleted device.
    file_.close();
    machine().pnp().sendPnp(pdo_, IRP_MN_REMOVE_DEVICE);
    machine().pnp().deletePdo(pdo_);
  }

  // Target of all power and PnP requests the tests send; it is valid from SetUp until
  // removeDevice.
  PDEVICE_OBJECT pdo_ = nullptr;
  PDRIVER_OBJECT driver_ = nullptr;
  emu::UserFile file_;
};

TEST_F(FaultyDriverTest, CorrectDriverLeavesTheVerifierSilent) {
  // The buffer is declared here rather than using act(), so that its bytes can be checked.
  // Information is 4, so out[0] to out[3] were returned: out[3] is the last byte that must arrive,
  // and out[4] is the first one past the end, which must keep the zero from the memset.
  UCHAR out[8];
  std::memset(out, 0, sizeof out);
  emu::IoResult r = file_.ioctl(IOCTL_FAULTY(FaultyAction::Correct), nullptr, 0, out, sizeof out);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 4u);
  EXPECT_EQ(out[3], 0x5A);
  EXPECT_EQ(out[4], 0);
  // Going down and up again takes the driver through power requests in both directions before its
  // silence is judged.
  setPower(PowerDeviceD2);
  setPower(PowerDeviceD0);
  EXPECT_EQ(emu::BusDriver::powerState(pdo_), PowerDeviceD0);
  removeDevice();
  // The device has to be gone before this call, or what is still alive could count as a leak. The
  // text must be empty and so must the list of all findings.
  EXPECT_EQ(finishMachine(), "");
  EXPECT_TRUE(machine().verifier().all().empty());
}

// A row lists every rule its action breaks, since a rule that fires without being listed fails the
// test as well. thenPower is for actions whose effect shows only when a power request follows;
// rows that leave it out get false.
struct FaultCase {
  const char *name;
  FaultyAction action;
  std::vector<Rule> rules;
  bool thenPower = false;
};

class FaultyDriverRule : public FaultyDriverTest, public ::testing::WithParamInterface<FaultCase> {};

// The end checks run before any rule is looked up, because the leak rules can only be judged once
// the device is gone and the machine is finished. The expect call returns how often a rule fired
// and acknowledges those findings, so it must come before the check for remaining errors.
TEST_P(FaultyDriverRule, Fires) {
  const FaultCase &c = GetParam();
  act(c.action);
  if (c.thenPower) setPower(PowerDeviceD3);
  removeDevice();
  finishMachine();
  for (Rule rule : c.rules) {
    EXPECT_GE(machine().verifier().expect(rule), 1u) << "rule " << emu::ruleName(rule) << " did not fire";
  }
  // Whatever is left here was not named by the row, so an action that breaks more than it claims
  // fails too.
  EXPECT_TRUE(machine().verifier().errors().empty()) << machine().verifier().report();
}

// WaitHoldingLock needs two rules because holding a spin lock raises the thread to DISPATCH_LEVEL:
// one wait then breaks both the rule on held locks and the rule on IRQL. The names become part of
// the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Verifier, FaultyDriverRule,
    ::testing::Values(
        FaultCase{"DoubleCompletion", FaultyAction::DoubleCompletion, {Rule::IrpDoubleCompletion}},
        FaultCase{"PendingNotMarked", FaultyAction::PendingNotMarked, {Rule::IrpPendingNotMarked}},
        FaultCase{"MarkedPendingReturnsStatus", FaultyAction::MarkedPendingReturnsStatus,
                  {Rule::IrpMarkedPendingNotReturned}},
        FaultCase{"StatusMismatch", FaultyAction::StatusMismatch, {Rule::IrpStatusMismatch}},
        FaultCase{"InformationTooLarge", FaultyAction::InformationTooLarge,
                  {Rule::IrpInformationTooLarge}},
        FaultCase{"WaitAtDispatch", FaultyAction::WaitAtDispatch, {Rule::IrqlWaitAtDispatch}},
        FaultCase{"ReleaseNotHeld", FaultyAction::ReleaseNotHeld, {Rule::SpinLockNotHeld}},
        FaultCase{"RecursiveAcquire", FaultyAction::RecursiveAcquire, {Rule::SpinLockRecursive}},
        FaultCase{"WaitHoldingLock", FaultyAction::WaitHoldingLock,
                  {Rule::SpinLockHeldInWait, Rule::IrqlWaitAtDispatch}},
        FaultCase{"LockOrderCycle", FaultyAction::LockOrderCycle, {Rule::SpinLockOrderCycle}},
        FaultCase{"OwnIrpReachesFinal", FaultyAction::OwnIrpReachesFinal,
                  {Rule::IrpDriverAllocatedReachedFinal}},
        FaultCase{"LeakPool", FaultyAction::LeakPool, {Rule::LeakPool}},
        FaultCase{"LeakIrp", FaultyAction::LeakIrp, {Rule::LeakIrp}},
        FaultCase{"LeakMdl", FaultyAction::LeakMdl, {Rule::LeakMdl}},
        FaultCase{"LeakDevice", FaultyAction::LeakDevice, {Rule::LeakDevice}},
        FaultCase{"LeakThread", FaultyAction::LeakThread, {Rule::LeakThread}},
        FaultCase{"MissingPoStartNextPowerIrp", FaultyAction::SkipStartNextPowerIrp,
                  {Rule::PowerIrpWithoutStartNext}, true},
        FaultCase{"PowerIrpWithIoCallDriver", FaultyAction::PowerWithIoCallDriver,
                  {Rule::PowerIrpViaIoCallDriver}, true}),
    [](const auto &info) { return std::string(info.param.name); });

// The leak report names the tag and the routine that allocated.
TEST_F(FaultyDriverTest, LeakReportNamesTagAndCallSite) {
  act(FaultyAction::LeakPool);
  removeDevice();
  std::string report = finishMachine();
  // The text comes from the end checks, so it is searched as returned by finishMachine(); the rule
  // is acknowledged only afterwards.
  EXPECT_NE(report.find("'kaeL'"), std::string::npos) << report;
  EXPECT_NE(report.find("FaultyControl"), std::string::npos) << report;
  EXPECT_EQ(machine().verifier().expect(Rule::LeakPool), 1u);
}

// ---------------------------------------------------------------------------
// Rules reached through the kernel routines directly
// ---------------------------------------------------------------------------
NTSTATUS NTAPI StopWalk(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }
// Returning success lets the completion walk go on upwards. A routine that does this has to call
// IoMarkIrpPending when PendingReturned is set; leaving that out is what the
// RoutineDoesNotPropagatePending case relies on.
NTSTATUS NTAPI ContinueWithoutMarking(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }
// A cancel routine is entered with the cancel spin lock held and has to release it with
// IoReleaseCancelSpinLock(irp->CancelIrql). This one completes the request without doing so. The
// CompletedWithCancelRoutineSet case only needs it as a routine that is set and never cancels
// anything.
VOID NTAPI CancelKeepingTheLock(PDEVICE_OBJECT, PIRP irp) { completeWith(irp, STATUS_CANCELLED); }

// One rule per case, provoked by a function that runs on the test's own thread. Most cases reach
// the emulated kernel through its global routines; only the instance path case uses the machine
// passed in.
struct KernelCase {
  const char *name;
  Rule rule;
  std::function<void(emu::Machine &)> provoke;
};

class KernelRule : public MachineTest, public ::testing::WithParamInterface<KernelCase> {};

// There is no finishMachine() here, so the rule has to fire before provoke returns. The second
// check demands that nothing else was broken, which is why the cases tidy up their IRPs, locks and
// IRQL so carefully.
TEST_P(KernelRule, Fires) {
  GetParam().provoke(machine());
  EXPECT_GE(machine().verifier().expect(GetParam().rule), 1u) << emu::ruleName(GetParam().rule);
  EXPECT_TRUE(machine().verifier().errors().empty()) << machine().verifier().report();
}

// An IRP of the test's own, sent to 'target', with a routine that stops the walk.
PIRP sendOwn(PDEVICE_OBJECT target, PIO_COMPLETION_ROUTINE routine = StopWalk) {
  // The IRP gets exactly as many stack locations as the target's stack needs. The sender has none
  // of its own, so it fills the next location, which IoCallDriver makes the target's current one.
  PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
  // The three TRUEs call the routine on success, error and cancel alike. StopWalk then always ends
  // the walk, so the IRP is still the caller's and must be freed with IoFreeIrp. The cancel case,
  // completed with STATUS_CANCELLED, depends on this.
  IoSetCompletionRoutine(irp, routine, nullptr, TRUE, TRUE, TRUE);
  IoCallDriver(target, irp);
  return irp;
}

INSTANTIATE_TEST_SUITE_P(
    Verifier, KernelRule,
    ::testing::Values(
        KernelCase{"CompletedWhileLowerOwnsIt", Rule::IrpCompletedOwnedByLower,
                   [](emu::Machine &) {
                     ScriptDriver script;
                     PIRP held = nullptr;
                     // The lower device keeps the request. Only one IRP travels down the stack, so
                     // held is the same pointer that sendOwn returns.
                     PDEVICE_OBJECT lower = script.add([&](PDEVICE_OBJECT, PIRP irp) {
                       IoMarkIrpPending(irp);
                       held = irp;
                       return STATUS_PENDING;
                     });
                     PDEVICE_OBJECT upper = script.add(
                         [&](PDEVICE_OBJECT device, PIRP irp) {
                           IoCopyCurrentIrpStackLocationToNext(irp);
                           IoCallDriver(script.lower(device), irp);
                           completeWith(irp, STATUS_SUCCESS);  // the lower still has it
                           return STATUS_PENDING;
                         },
                         lower);
                     PIRP irp = sendOwn(upper);
                     // Now the real owner completes it, which brings the IRP back to the test;
                     // freeing it earlier would break the rule of the FreedWhileLowerOwnsIt case
                     // instead.
                     completeWith(held, STATUS_SUCCESS);
                     IoFreeIrp(irp);
                   }},
        KernelCase{"RoutineDoesNotPropagatePending", Rule::IrpPendingNotPropagated,
                   [](emu::Machine &) {
                     ScriptDriver script;
                     PIRP held = nullptr;
                     PDEVICE_OBJECT lower = script.add([&](PDEVICE_OBJECT, PIRP irp) {
                       IoMarkIrpPending(irp);
                       held = irp;
                       return STATUS_PENDING;
                     });
                     PDEVICE_OBJECT upper = script.add(
                         [&](PDEVICE_OBJECT device, PIRP irp) {
                           IoCopyCurrentIrpStackLocationToNext(irp);
                           // The upper device returns the lower's STATUS_PENDING unchanged, which
                           // is correct only if its completion routine passes the pending mark on.
                           // This routine does not, and the rule fires when the held request is
                           // completed below.
                           IoSetCompletionRoutine(irp, ContinueWithoutMarking, nullptr, TRUE, TRUE, TRUE);
                           return IoCallDriver(script.lower(device), irp);
                         },
                         lower);
                     PIRP irp = sendOwn(upper);
                     completeWith(held, STATUS_SUCCESS);
                     IoFreeIrp(irp);
                   }},
        KernelCase{"CompletedWithPending", Rule::IrpCompletedWithPending,
                   [](emu::Machine &) {
                     ScriptDriver script;
                     PDEVICE_OBJECT target = script.add([](PDEVICE_OBJECT, PIRP irp) {
                       // Marking the IRP and returning STATUS_PENDING agree with each other, so
                       // the only thing wrong is the status it is completed with: pending is not a
                       // final result.
                       IoMarkIrpPending(irp);
                       completeWith(irp, STATUS_PENDING);
                       return STATUS_PENDING;
                     });
                     IoFreeIrp(sendOwn(target));
                   }},
        KernelCase{"CompletedWithCancelRoutineSet", Rule::IrpCompletedWithCancelRoutine,
                   [](emu::Machine &) {
                     ScriptDriver script;
                     PDEVICE_OBJECT target = script.add([](PDEVICE_OBJECT, PIRP irp) {
                       // The routine is still set when the request is completed on the next line.
                       // A driver has to clear it first, or a cancel could call it for an IRP that
                       // is already finished.
                       IoSetCancelRoutine(irp, CancelKeepingTheLock);
                       return completeWith(irp, STATUS_SUCCESS);
                     });
                     IoFreeIrp(sendOwn(target));
                   }},
        KernelCase{"CancelRoutineKeepsTheCancelLock", Rule::IrpCancelLockNotReleased,
                   [](emu::Machine &) {
                     ScriptDriver script;
                     PDEVICE_OBJECT target = script.add([](PDEVICE_OBJECT, PIRP irp) {
                       IoMarkIrpPending(irp);
                       IoSetCancelRoutine(irp, CancelKeepingTheLock);
                       return STATUS_PENDING;
                     });
                     PIRP irp = sendOwn(target);
                     // IoCancelIrp takes the cancel lock and calls the routine, which completes
                     // the IRP at once. StopWalk keeps it allocated, so the free below is valid.
                     IoCancelIrp(irp);
                     IoFreeIrp(irp);
                   }},
        KernelCase{"FreedWhileLowerOwnsIt", Rule::IrpFreedInUse,
                   [](emu::Machine &) {
                     ScriptDriver script;
                     PIRP held = nullptr;
                     PDEVICE_OBJECT target = script.add([&](PDEVICE_OBJECT, PIRP irp) {
                       IoMarkIrpPending(irp);
                       held = irp;
                       return STATUS_PENDING;
                     });
                     PIRP irp = sendOwn(target);
                     IoFreeIrp(irp);  // refused: the lower driver has it
                     // The refused free left the IRP alive, so held is still usable. Once the
                     // lower driver has completed it, the second free is the proper one.
                     completeWith(held, STATUS_SUCCESS);
                     IoFreeIrp(irp);
                   }},
        KernelCase{"PnpIrpWithoutNotSupported", Rule::PnpIrpStatusNotInitialized,
                   [](emu::Machine &) {
                     ScriptDriver script;
                     PDEVICE_OBJECT target = script.add([](PDEVICE_OBJECT, PIRP irp) {
                       return completeWith(irp, irp->IoStatus.Status);
                     });
                     // Built by hand because sendOwn sends only flush requests. A PnP IRP must
                     // start out as STATUS_NOT_SUPPORTED; otherwise a driver that passes the
                     // status through, like this target, would report success for a request nobody
                     // handled.
                     PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
                     IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
                     IoSetCompletionRoutine(irp, StopWalk, nullptr, TRUE, TRUE, TRUE);
                     IoCallDriver(target, irp);  // IoStatus.Status is still 0
                     IoFreeIrp(irp);
                   }},
        KernelCase{"DeleteAttachedDevice", Rule::DeviceDeleteInUse,
                   [](emu::Machine &) {
                     ScriptDriver script;
                     PDEVICE_OBJECT lower = script.add(script.passDown());
                     PDEVICE_OBJECT upper = nullptr;
                     IoCreateDevice(script.driver(), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper);
                     // Proper removal detaches first and deletes second; the calls below do it the
                     // other way round. IoDetachDevice takes the lower device, the one that was
                     // attached to.
                     IoAttachDeviceToDeviceStack(upper, lower);
                     IoDeleteDevice(upper);  // still attached
                     IoDetachDevice(lower);
                   }},
        KernelCase{"EventUsedAfterItsDeviceIsDeleted", Rule::DeviceUsedAfterDelete,
                   [](emu::Machine &) {
                     ScriptDriver script;
                     PDEVICE_OBJECT device = nullptr;
                     IoCreateDevice(script.driver(), sizeof(KEVENT), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                    FALSE, &device);
                     // The event lives in the device extension, so its memory belongs to the
                     // device and the pointer is stale once the device is deleted.
                     auto *event = static_cast<PKEVENT>(device->DeviceExtension);
                     KeInitializeEvent(event, NotificationEvent, FALSE);
                     IoDeleteDevice(device);
                     KeSetEvent(event, IO_NO_INCREMENT, FALSE);
                   }},
        KernelCase{"UninitialisedEvent", Rule::ObjectUninitialized,
                   [](emu::Machine &) {
                     KEVENT event;
                     // Zeroing gives the event defined contents without initialising it, so the
                     // outcome does not depend on what was left on the stack.
                     std::memset(&event, 0, sizeof event);
                     KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
                   }},
        KernelCase{"LowerIrqlUpward", Rule::IrqlBadLower, [](emu::Machine &) { KeLowerIrql(APC_LEVEL); }},
        KernelCase{"RaiseIrqlDownward", Rule::IrqlBadRaise,
                   [](emu::Machine &) {
                     KIRQL old, ignored;
                     KeRaiseIrql(DISPATCH_LEVEL, &old);
                     // APC_LEVEL is 1 and DISPATCH_LEVEL is 2, so this raise goes down. Its
                     // previous level goes into a separate variable; writing it to old would lose
                     // the level to return to.
                     KeRaiseIrql(APC_LEVEL, &ignored);
                     KeLowerIrql(old);
                   }},
        KernelCase{"DpcLevelAcquireAtPassive", Rule::SpinLockWrongLevel,
                   [](emu::Machine &) {
                     KSPIN_LOCK lock;
                     KeInitializeSpinLock(&lock);
                     // The DPC-level routines leave the IRQL alone and expect the caller to be at
                     // DISPATCH_LEVEL already; the test thread is at PASSIVE_LEVEL. The matching
                     // release leaves the lock free.
                     KeAcquireSpinLockAtDpcLevel(&lock);
                     KeReleaseSpinLockFromDpcLevel(&lock);
                   }},
        KernelCase{"PagedPoolAtDispatch", Rule::PoolPagedAtDispatch,
                   [](emu::Machine &) {
                     KIRQL old;
                     KeRaiseIrql(DISPATCH_LEVEL, &old);
                     void *p = ExAllocatePoolWithTag(PagedPool, 8, 0x54736554);
                     // The IRQL is lowered before the free, so that only the allocation happens at
                     // the wrong level.
                     KeLowerIrql(old);
                     ExFreePool(p);
                   }},
        KernelCase{"PoolFreedTwice", Rule::PoolDoubleFree,
                   [](emu::Machine &) {
                     void *p = ExAllocatePoolWithTag(NonPagedPool, 8, 0x54736554);
                     ExFreePool(p);
                     ExFreePool(p);
                   }},
        // Freed memory is handed out again at once, as the platform's pool
        // does: a second free of the new block is still a double free.
        KernelCase{"PoolBlockFreedTwiceAfterItsMemoryCameBack", Rule::PoolDoubleFree,
                   [](emu::Machine &) {
                     ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 8, 0x54736554));
                     // Same pool and size as the block just freed, so it can get the same address.
                     // The verifier then has to tell the earlier block's free from the two frees
                     // of this one.
                     void *p = ExAllocatePoolWithTag(NonPagedPool, 8, 0x54736554);
                     ExFreePool(p);
                     ExFreePool(p);
                   }},
        KernelCase{"PoolFreeOfForeignMemory", Rule::PoolForeignFree,
                   [](emu::Machine &) {
                     static char notPool[8];
                     ExFreePool(notPool);
                   }},
        KernelCase{"PoolFreeWithWrongTag", Rule::PoolTagMismatch,
                   [](emu::Machine &) {
                     void *p = ExAllocatePoolWithTag(NonPagedPool, 8, 0x54736554);
                     ExFreePoolWithTag(p, 0x576F6E67);
                   }},
        KernelCase{"OverlappingCopy", Rule::CopyOverlap,
                   [](emu::Machine &) {
                     char buffer[16] = "abcdefghijklmno";
                     // The source covers bytes 0 to 7 and the destination bytes 2 to 9, so bytes 2
                     // to 7 overlap. Both ranges stay inside the 16 bytes.
                     RtlCopyMemory(buffer + 2, buffer, 8);
                   }},
        KernelCase{"DispatchNeitherCompletesNorPends", Rule::IrpNotCompleted,
                   [](emu::Machine &) {
                     ScriptDriver script;
                     PDEVICE_OBJECT device =
                         script.add([](PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; });
                     PIRP irp = sendOwn(device);
                     completeWith(irp, STATUS_SUCCESS);  // so that the test can free it
                     IoFreeIrp(irp);
                   }},
        KernelCase{"DispatchReturnsAtRaisedIrql", Rule::IrqlNotRestored,
                   [](emu::Machine &) {
                     ScriptDriver script;
                     PDEVICE_OBJECT device = script.add([](PDEVICE_OBJECT, PIRP irp) {
                       KIRQL old;
                       KeRaiseIrql(DISPATCH_LEVEL, &old);
                       return completeWith(irp, STATUS_SUCCESS);
                     });
                     PIRP irp = sendOwn(device);
                     // The dispatch routine ran on this thread and left it at DISPATCH_LEVEL. Its
                     // saved level was local to it, so the test names the level to return to.
                     KeLowerIrql(PASSIVE_LEVEL);
                     IoFreeIrp(irp);
                   }},
        KernelCase{"DereferenceWithoutAReference", Rule::ObjectReferenceInvalid,
                   [](emu::Machine &) {
                     ScriptDriver script;
                     PDEVICE_OBJECT device = script.add(script.passDown());
                     // No reference was taken beforehand, so there is none for this call to give
                     // back.
                     ObDereferenceObject(device);
                   }},
        KernelCase{"MdlFreedTwice", Rule::MdlInvalid,
                   [](emu::Machine &) {
                     char buffer[64];
                     PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
                     IoFreeMdl(mdl);
                     IoFreeMdl(mdl);
                   }},
        KernelCase{"MdlFreedTwiceAfterItsMemoryCameBack", Rule::MdlInvalid,
                   [](emu::Machine &) {
                     char buffer[64];
                     IoFreeMdl(IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr));
                     PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
                     IoFreeMdl(mdl);
                     IoFreeMdl(mdl);
                   }},
        KernelCase{"InstancePathOf200Characters", Rule::PnpIdInvalid,
                   [](emu::Machine &machine) {
                     PDRIVER_OBJECT bus =
                         machine.pnp().createBus("longbus", std::make_shared<emu::SimpleBus>());
                     PDEVICE_OBJECT pdo = machine.pnp().createPdo(bus, emu::PdoDescription{});
                     // 150 characters, a backslash and 49 more make 200. With the terminating null
                     // that is 201, one more than the platform's limit of 200, which counts the
                     // null.
                     machine.pnp().registerDevnode(pdo, std::string(150, 'A') + "\\" +
                                                            std::string(49, 'B'));
                   }},
        KernelCase{"StartNextPowerIrpOffTheIrpsLocations", Rule::PowerStartNextOffLocation,
                   [](emu::Machine &) {
                     // Never sent: the current location lies past the IRP's last one, as
                     // after a skip at the top of a stack.
                     PIRP irp = IoAllocateIrp(1, FALSE);
                     // With one stack location the only valid current location is 1, but a freshly
                     // allocated IRP stands at 2, so there is no current stack location to read a
                     // device from.
                     PoStartNextPowerIrp(irp);
                     IoFreeIrp(irp);
                   }}),
    [](const auto &info) { return std::string(info.param.name); });

// The identifier rules of Plug and Play, checked on every ID a bus returns.
struct IdCase {
  // The type matters as much as the text: a backslash is accepted in a device ID but not in an
  // instance ID.
  const char *name;
  const char *id;
  BUS_QUERY_ID_TYPE type;
  bool valid;
};

class PnpIdCheck : public MachineTest, public ::testing::WithParamInterface<IdCase> {};

TEST_P(PnpIdCheck, FollowsThePlatformsCharacterRules) {
  const IdCase &c = GetParam();
  std::u16string id = emu::widen(c.id);
  // Hardware and compatible IDs are lists that end with an empty string, hence two nulls. A single
  // ID ends at the first one, so the same buffer works for every type.
  id.push_back(0);
  id.push_back(0);
  bool ok = machine().pnp().checkId(reinterpret_cast<const WCHAR *>(id.c_str()), c.type);
  EXPECT_EQ(ok, c.valid);
  // A rejected ID must be reported exactly once, and an accepted one not at all.
  EXPECT_EQ(machine().verifier().expect(Rule::PnpIdInvalid), c.valid ? 0u : 1u);
}

// Each rejected row breaks the rules in one way only, so a failure points at the check concerned.
INSTANTIATE_TEST_SUITE_P(
    Verifier, PnpIdCheck,
    ::testing::Values(IdCase{"PlainDeviceId", "VODEVUZA\\ACMEPRINTER_1", BusQueryDeviceID, true},
                      IdCase{"Space", "VODEVUZA\\ACME PRINTER", BusQueryDeviceID, false},
                      IdCase{"Comma", "VODEVUZA\\ACME,PRINTER", BusQueryHardwareIDs, false},
                      IdCase{"ControlCharacter", "ACME\x01", BusQueryDeviceID, false},
                      IdCase{"AboveAscii", "ACME\xc3\xa9", BusQueryCompatibleIDs, false},
                      IdCase{"BackslashInInstanceId", "VODEVUZA\\1", BusQueryInstanceID, false},
                      IdCase{"PlainInstanceId", "VODEVUZA", BusQueryInstanceID, true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

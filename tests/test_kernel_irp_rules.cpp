// The I/O manager's rules for drivers that build, send, re-send, cancel and
// complete IRPs: what the platform allows (and the emulation must not flag)
// and what its verifier catches.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "emu/machine.h"
#include "irp_helpers.h"
#include "machine_fixture.h"
#include "script_driver.h"

namespace {

using emu::Rule;
using emu::testing::Dispatch;
using emu::testing::completeWith;
using emu::testing::completes;
using emu::testing::MachineTest;
using emu::testing::ScriptDriver;

// A lower device that keeps every IRP pending until the test completes it.
Dispatch holds(std::vector<PIRP> &held) {
  return [&held](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    held.push_back(irp);
    return STATUS_PENDING;
  };
}

PIRP takeLast(std::vector<PIRP> &held) {
  PIRP irp = held.back();
  held.pop_back();
  return irp;
}

class IrpRulesTest : public MachineTest {};

// ---------------------------------------------------------------------------
// Re-sending from a completion routine
// ---------------------------------------------------------------------------

// How a driver sends a transfer in packets with one IRP: its completion
// routine sends the IRP down again for the next packet and returns
// STATUS_MORE_PROCESSING_REQUIRED, until the last packet is done.
struct Resender {
  PDEVICE_OBJECT target = nullptr;
  int packets = 0;  // still to send after the current one
  int completions = 0;
  NTSTATUS last = STATUS_PENDING;  // what IoCallDriver returned in the routine
  bool freeAtEnd = true;
  bool reuse = false;  // IoReuseIrp before each re-send (optional for an IRP of one's own)
};

void prepare(PIRP irp, Resender *resender);

NTSTATUS NTAPI ResendNextPacket(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto *resender = static_cast<Resender *>(context);
  resender->completions++;
  if (resender->packets > 0) {
    resender->packets--;
    if (resender->reuse) IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    prepare(irp, resender);
    resender->last = IoCallDriver(resender->target, irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  if (resender->freeAtEnd) IoFreeIrp(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void prepare(PIRP irp, Resender *resender) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_WRITE;
  next->Parameters.Write.Length = 64;
  IoSetCompletionRoutine(irp, ResendNextPacket, resender, TRUE, TRUE, TRUE);
}

struct ResendCase {
  const char *name;
  bool completerThread;  // completed by another thread at DISPATCH_LEVEL, as a bus does
  bool reuse;
};

class ResendFromRoutine : public IrpRulesTest, public ::testing::WithParamInterface<ResendCase> {};

// Each re-sent packet is completed below once more: that is not a double
// completion, whether it happens later on another thread or at once inside
// the routine's own IoCallDriver.
TEST_P(ResendFromRoutine, LowerCompletionOfEachPacketIsNoDoubleCompletion) {
  ScriptDriver script;
  std::vector<PIRP> held;
  PDEVICE_OBJECT lower = script.add(GetParam().completerThread ? holds(held) : completes(STATUS_SUCCESS, 64));
  Resender resender;
  resender.target = lower;
  resender.packets = 3;
  resender.reuse = GetParam().reuse;
  PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
  prepare(irp, &resender);
  NTSTATUS status = IoCallDriver(lower, irp);
  if (GetParam().completerThread) {
    EXPECT_EQ(status, STATUS_PENDING);
    emu::Worker bus("bus", DISPATCH_LEVEL);
    for (int packet = 0; packet < 4; ++packet) {
      ASSERT_EQ(held.size(), 1u) << "packet " << packet;
      PIRP pending = takeLast(held);
      bus.post([pending] { completeWith(pending, STATUS_SUCCESS, 64); });
      bus.drain();
    }
    EXPECT_EQ(resender.last, STATUS_PENDING);
  } else {
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(resender.last, STATUS_SUCCESS);
  }
  EXPECT_EQ(resender.completions, 4);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(machine().liveIrps(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Irp, ResendFromRoutine,
                         ::testing::Values(ResendCase{"CompletedLaterByAnotherThread", true, false},
                                           ResendCase{"CompletedInsideTheResend", false, false},
                                           ResendCase{"ReusedAndCompletedLater", true, true},
                                           ResendCase{"ReusedAndCompletedInside", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The packet is completed on another thread while the dispatch routine that
// marked it pending has not yet returned, and the completion routine sends
// it to the same device again at once, reused or as it is. The first
// dispatch call is judged by what it did itself, not by the re-send that
// has not marked it yet.
class ResendBeforeFirstReturn : public IrpRulesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ResendBeforeFirstReturn, TheFirstDispatchIsJudgedByItsOwnPass) {
  ScriptDriver script;
  KEVENT secondEntered;
  KEVENT firstReturned;
  KeInitializeEvent(&secondEntered, NotificationEvent, FALSE);
  KeInitializeEvent(&firstReturned, NotificationEvent, FALSE);
  emu::Worker completer("completer", PASSIVE_LEVEL);
  std::vector<PIRP> held;
  int passes = 0;
  PDEVICE_OBJECT lower = script.add([&](PDEVICE_OBJECT, PIRP irp) {
    if (++passes == 1) {
      IoMarkIrpPending(irp);
      completer.post([irp] { completeWith(irp, STATUS_SUCCESS, 64); });
      KeWaitForSingleObject(&secondEntered, Executive, KernelMode, FALSE, nullptr);
      return STATUS_PENDING;
    }
    // The re-send, on the completer's thread: not marked until the first
    // call has returned and been looked at.
    KeSetEvent(&secondEntered, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&firstReturned, Executive, KernelMode, FALSE, nullptr);
    IoMarkIrpPending(irp);
    held.push_back(irp);
    return STATUS_PENDING;
  });
  Resender resender;
  resender.target = lower;
  resender.packets = 1;
  resender.reuse = GetParam();
  PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
  prepare(irp, &resender);
  EXPECT_EQ(IoCallDriver(lower, irp), STATUS_PENDING);
  KeSetEvent(&firstReturned, IO_NO_INCREMENT, FALSE);
  completer.drain();
  ASSERT_EQ(held.size(), 1u);
  completeWith(takeLast(held), STATUS_SUCCESS, 64);
  EXPECT_EQ(resender.completions, 2);
  EXPECT_TRUE(machine().verifier().errors().empty()) << machine().verifier().report();
}

INSTANTIATE_TEST_SUITE_P(Irp, ResendBeforeFirstReturn, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "Reused" : "AsItIs"); });

// The owner that got its IRP back from a re-send may free it; a lower driver
// that completes the same packet twice is still caught.
TEST_F(IrpRulesTest, ResentPacketCompletedTwiceBelowIsCaught) {
  ScriptDriver script;
  std::vector<PIRP> held;
  PDEVICE_OBJECT lower = script.add(holds(held));
  Resender resender;
  resender.target = lower;
  resender.packets = 1;
  resender.freeAtEnd = false;  // the IRP stays, so the second completion reaches the walk
  PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
  prepare(irp, &resender);
  ASSERT_EQ(IoCallDriver(lower, irp), STATUS_PENDING);
  completeWith(takeLast(held), STATUS_SUCCESS, 64);  // first packet: re-sent
  ASSERT_EQ(held.size(), 1u);
  PIRP second = takeLast(held);
  completeWith(second, STATUS_SUCCESS, 64);  // the last packet: the owner keeps the IRP
  EXPECT_EQ(resender.completions, 2);
  EXPECT_EQ(machine().verifier().count(Rule::IrpDoubleCompletion), 0u);
  // Freed by its owner, the IRP is completed once more from below.
  IoFreeIrp(irp);
  IoCompleteRequest(second, IO_NO_INCREMENT);
  EXPECT_EQ(machine().verifier().expect(Rule::IrpDoubleCompletion), 1u);
  EXPECT_EQ(resender.completions, 2);
}

// ---------------------------------------------------------------------------
// Rules on who may touch an IRP, and how it is sent and completed
// ---------------------------------------------------------------------------

struct Stopped {
  int count = 0;
};

NTSTATUS NTAPI CountStop(PDEVICE_OBJECT, PIRP, PVOID context) {
  static_cast<Stopped *>(context)->count++;
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS NTAPI BackToUpper(PDEVICE_OBJECT, PIRP, PVOID context) {
  *static_cast<bool *>(context) = true;
  return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID NTAPI UnusedCancel(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  completeWith(irp, STATUS_CANCELLED);
}

PIRP ownIrp(PDEVICE_OBJECT target, UCHAR major, Stopped *stopped) {
  PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = major;
  IoSetCompletionRoutine(irp, CountStop, stopped, TRUE, TRUE, TRUE);
  return irp;
}

// An upper device that passes its write requests down to a lower device that
// holds them, and that serves any other request by doing 'action' with the
// write it passed down: the driver touching an IRP from another context.
class TwoDevices {
 public:
  TwoDevices() {
    lower = script.add(holds(held));
    upper = script.add(
        [this](PDEVICE_OBJECT device, PIRP irp) {
          if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_WRITE) {
            IoMarkIrpPending(irp);
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, BackToUpper, &back, TRUE, TRUE, TRUE);
            IoCallDriver(script.lower(device), irp);
            return STATUS_PENDING;
          }
          if (action) action(*this);
          return completeWith(irp, STATUS_SUCCESS);
        },
        lower);
  }

  // The write, passed down and held below.
  void passDown() {
    write = ownIrp(upper, IRP_MJ_WRITE, &top);
    EXPECT_EQ(IoCallDriver(upper, write), STATUS_PENDING);
  }
  // The lower device completes the write: the upper has it back.
  void giveBack() {
    ASSERT_FALSE(held.empty());
    completeWith(takeLast(held), STATUS_SUCCESS);
    EXPECT_TRUE(back);
  }
  // Another request to the upper device, which does 'action' meanwhile.
  void serveAnother() {
    Stopped stopped;
    PIRP other = ownIrp(upper, IRP_MJ_FLUSH_BUFFERS, &stopped);
    IoCallDriver(upper, other);
    EXPECT_EQ(stopped.count, 1);
    IoFreeIrp(other);
  }
  // The upper device sends the write down once more.
  void resend() {
    back = false;
    IoCopyCurrentIrpStackLocationToNext(write);
    IoSetCompletionRoutine(write, BackToUpper, &back, TRUE, TRUE, TRUE);
    IoCallDriver(lower, write);
  }
  void finish() {
    while (!held.empty()) completeWith(takeLast(held), STATUS_SUCCESS);
    if (back && top.count == 0) completeWith(write, STATUS_SUCCESS);
    EXPECT_EQ(top.count, 1);
    IoFreeIrp(write);
  }

  ScriptDriver script;
  std::vector<PIRP> held;
  PDEVICE_OBJECT lower = nullptr;
  PDEVICE_OBJECT upper = nullptr;
  PIRP write = nullptr;
  bool back = false;  // the write came back to the upper device
  Stopped top;        // and reached the one who allocated it
  std::function<void(TwoDevices &)> action;
};

// The action, taken while the lower device holds the write (faulty) or after
// it gave it back (correct).
void whileBelowOrBack(bool faulty, std::function<void(TwoDevices &)> action) {
  TwoDevices devices;
  devices.action = std::move(action);
  devices.passDown();
  if (!faulty) devices.giveBack();
  devices.serveAnother();
  devices.finish();
}

// A threaded request held below; 'signalled' is the state of its event when
// it is sent.
void threadedRequestHeldBelow(bool signalled, bool completeAtOnce) {
  ScriptDriver script;
  std::vector<PIRP> held;
  PDEVICE_OBJECT target = script.add(completeAtOnce ? completes(STATUS_SUCCESS) : holds(held));
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, signalled ? TRUE : FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(0x220003, target, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  NTSTATUS status = IoCallDriver(target, irp);
  if (status == STATUS_PENDING) {
    completeWith(takeLast(held), STATUS_SUCCESS);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  }
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
}

struct RuleCase {
  const char *name;
  Rule rule;
  bool faulty;  // the rule fires once; otherwise the verifier stays silent
  std::function<void(bool)> run;
};

class IrpRule : public IrpRulesTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(IrpRule, FiresOnlyOnTheFault) {
  GetParam().run(GetParam().faulty);
  EXPECT_EQ(machine().verifier().expect(GetParam().rule), GetParam().faulty ? 1u : 0u)
      << emu::ruleName(GetParam().rule);
  EXPECT_TRUE(machine().verifier().errors().empty()) << machine().verifier().report();
  EXPECT_EQ(machine().liveIrps(), 0u);
}

void sendAgain(bool faulty) {
  whileBelowOrBack(faulty, [](TwoDevices &devices) {
    if (IoGetCurrentIrpStackLocation(devices.write)->DeviceObject == devices.lower) {
      EXPECT_EQ(IoCallDriver(devices.lower, devices.write), STATUS_INVALID_DEVICE_STATE);
    } else {
      devices.resend();
    }
  });
}

void completeFromAnotherRequest(bool faulty) {
  whileBelowOrBack(faulty, [](TwoDevices &devices) { completeWith(devices.write, STATUS_SUCCESS); });
}

void setCancelRoutineFromAnotherRequest(bool faulty) {
  whileBelowOrBack(faulty, [](TwoDevices &devices) {
    IoSetCancelRoutine(devices.write, UnusedCancel);
    IoSetCancelRoutine(devices.write, nullptr);
  });
}

// A completion routine that sends its IRP down again and then also completes
// it (faulty), or only sends it (correct).
struct ResendThenComplete {
  PDEVICE_OBJECT lower = nullptr;
  bool faulty = false;
  int calls = 0;
};

NTSTATUS NTAPI ResendAndMaybeComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto *state = static_cast<ResendThenComplete *>(context);
  if (++state->calls > 1) {
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
  }
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, ResendAndMaybeComplete, state, TRUE, TRUE, TRUE);
  IoCallDriver(state->lower, irp);
  if (state->faulty) IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void completeInRoutineAfterResend(bool faulty) {
  ScriptDriver script;
  std::vector<PIRP> held;
  ResendThenComplete state;
  state.faulty = faulty;
  state.lower = script.add(holds(held));
  PDEVICE_OBJECT upper = script.add(
      [&](PDEVICE_OBJECT device, PIRP irp) {
        IoMarkIrpPending(irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, ResendAndMaybeComplete, &state, TRUE, TRUE, TRUE);
        IoCallDriver(script.lower(device), irp);
        return STATUS_PENDING;
      },
      state.lower);
  Stopped top;
  PIRP irp = ownIrp(upper, IRP_MJ_WRITE, &top);
  EXPECT_EQ(IoCallDriver(upper, irp), STATUS_PENDING);
  completeWith(takeLast(held), STATUS_SUCCESS);  // re-sent from the routine
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(top.count, 0);
  completeWith(takeLast(held), STATUS_SUCCESS);
  EXPECT_EQ(state.calls, 2);
  EXPECT_EQ(top.count, 1);
  IoFreeIrp(irp);
}

void callWithCancelRoutine(bool faulty) {
  ScriptDriver script;
  std::vector<PIRP> held;
  PDEVICE_OBJECT lower = script.add(holds(held));
  PDEVICE_OBJECT upper = script.add(
      [&](PDEVICE_OBJECT device, PIRP irp) {
        // Cancelable while queued here; taken off the queue to be passed on.
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, UnusedCancel);
        if (!faulty) IoSetCancelRoutine(irp, nullptr);
        IoSkipCurrentIrpStackLocation(irp);
        IoCallDriver(script.lower(device), irp);
        return STATUS_PENDING;
      },
      lower);
  Stopped top;
  PIRP irp = ownIrp(upper, IRP_MJ_WRITE, &top);
  IoCallDriver(upper, irp);
  PIRP below = takeLast(held);
  IoSetCancelRoutine(below, nullptr);
  completeWith(below, STATUS_SUCCESS);
  EXPECT_EQ(top.count, 1);
  IoFreeIrp(irp);
}

void completeWithStatus(NTSTATUS status) {
  ScriptDriver script;
  PDEVICE_OBJECT target = script.add(completes(status));
  Stopped top;
  PIRP irp = ownIrp(target, IRP_MJ_FLUSH_BUFFERS, &top);
  IoCallDriver(target, irp);
  EXPECT_EQ(top.count, 1);
  IoFreeIrp(irp);
}

// IoReuseIrp and IoInitializeIrp are for IRPs of the driver's own; the
// requests the I/O manager builds are refused and stay as built.
void reinitialize(PIRP irp, bool initialize) {
  if (initialize) {
    IoInitializeIrp(irp, irp->Size, irp->StackCount);
  } else {
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
  }
}

void reinitializeThreaded(bool initialize) {
  ScriptDriver script;
  PDEVICE_OBJECT target = script.add(completes(STATUS_SUCCESS, 0));
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(0x220003, target, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  reinitialize(irp, initialize);
  EXPECT_EQ(irp->UserEvent, &event);  // left as built
  EXPECT_EQ(IoCallDriver(target, irp), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
}

void reinitializeAsynchronous() {
  ScriptDriver script;
  PDEVICE_OBJECT target = script.add(completes(STATUS_SUCCESS, 0));
  PIRP irp = IoBuildAsynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, target, nullptr, 0, nullptr, nullptr);
  IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
  IoFreeIrp(irp);
}

void reinitializeOwn(bool initialize) {
  ScriptDriver script;
  PDEVICE_OBJECT target = script.add(completes(STATUS_SUCCESS, 0));
  Stopped top;
  PIRP irp = ownIrp(target, IRP_MJ_FLUSH_BUFFERS, &top);
  IoCallDriver(target, irp);
  reinitialize(irp, initialize);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
  IoSetCompletionRoutine(irp, CountStop, &top, TRUE, TRUE, TRUE);
  IoCallDriver(target, irp);
  EXPECT_EQ(top.count, 2);
  IoFreeIrp(irp);
}

void pnpAt(KIRQL irql) {
  ScriptDriver script;
  PDEVICE_OBJECT target = script.add(completes(STATUS_SUCCESS, 0));
  Stopped top;
  PIRP irp = ownIrp(target, IRP_MJ_PNP, &top);
  IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  KIRQL old;
  KeRaiseIrql(irql, &old);
  IoCallDriver(target, irp);
  KeLowerIrql(old);
  EXPECT_EQ(top.count, 1);
  IoFreeIrp(irp);
}

INSTANTIATE_TEST_SUITE_P(
    Irp, IrpRule,
    ::testing::Values(
        RuleCase{"SentAgainWhileBelow", Rule::IrpPassedOwnedByLower, true, sendAgain},
        RuleCase{"SentAgainOnceBack", Rule::IrpPassedOwnedByLower, false, sendAgain},
        RuleCase{"CompletedFromAnotherRequestWhileBelow", Rule::IrpCompletedOwnedByLower, true,
                 completeFromAnotherRequest},
        RuleCase{"CompletedFromAnotherRequestOnceBack", Rule::IrpCompletedOwnedByLower, false,
                 completeFromAnotherRequest},
        RuleCase{"CompletedByTheRoutineThatResentIt", Rule::IrpCompletedOwnedByLower, true,
                 completeInRoutineAfterResend},
        RuleCase{"ResentByTheRoutineOnly", Rule::IrpCompletedOwnedByLower, false,
                 completeInRoutineAfterResend},
        RuleCase{"CancelRoutineSetWhileBelow", Rule::IrpCancelRoutineBelow, true,
                 setCancelRoutineFromAnotherRequest},
        RuleCase{"CancelRoutineSetOnceBack", Rule::IrpCancelRoutineBelow, false,
                 setCancelRoutineFromAnotherRequest},
        RuleCase{"PassedOnWithCancelRoutine", Rule::IrpCallWithCancelRoutine, true, callWithCancelRoutine},
        RuleCase{"PassedOnAfterClearingIt", Rule::IrpCallWithCancelRoutine, false, callWithCancelRoutine},
        RuleCase{"CompletedWithStatusMinusOne", Rule::IrpStatusInvalid, true,
                 [](bool) { completeWithStatus((NTSTATUS)0xFFFFFFFF); }},
        RuleCase{"CompletedWithAnError", Rule::IrpStatusInvalid, false,
                 [](bool) { completeWithStatus(STATUS_UNSUCCESSFUL); }},
        RuleCase{"PendingWithItsEventSignalled", Rule::IrpEventAlreadySignalled, true,
                 [](bool) { threadedRequestHeldBelow(true, false); }},
        RuleCase{"PendingWithItsEventClear", Rule::IrpEventAlreadySignalled, false,
                 [](bool) { threadedRequestHeldBelow(false, false); }},
        RuleCase{"CompletedAtOnceWithItsEventSignalled", Rule::IrpEventAlreadySignalled, false,
                 [](bool) { threadedRequestHeldBelow(true, true); }},
        RuleCase{"ThreadedReused", Rule::IrpReinitializeWrongKind, true,
                 [](bool) { reinitializeThreaded(false); }},
        RuleCase{"ThreadedInitialized", Rule::IrpReinitializeWrongKind, true,
                 [](bool) { reinitializeThreaded(true); }},
        RuleCase{"AsynchronousReused", Rule::IrpReinitializeWrongKind, true,
                 [](bool) { reinitializeAsynchronous(); }},
        RuleCase{"OwnReused", Rule::IrpReinitializeWrongKind, false, [](bool) { reinitializeOwn(false); }},
        RuleCase{"OwnInitialized", Rule::IrpReinitializeWrongKind, false,
                 [](bool) { reinitializeOwn(true); }},
        RuleCase{"PnpSentAtDispatch", Rule::IrqlTooHigh, true, [](bool) { pnpAt(DISPATCH_LEVEL); }},
        RuleCase{"PnpSentAtPassive", Rule::IrqlTooHigh, false, [](bool) { pnpAt(PASSIVE_LEVEL); }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

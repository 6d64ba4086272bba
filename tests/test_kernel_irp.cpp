// The I/O manager's IRP semantics: stack locations, the completion walk,
// pending propagation, the final step of threaded requests, cancel and MDLs.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu/machine.h"
#include "emu/threads.h"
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

// What a completion routine saw.
struct Seen {
  int calls = 0;
  PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(1);
  BOOLEAN pendingReturned = FALSE;
  NTSTATUS status = 0;
  NTSTATUS result = STATUS_MORE_PROCESSING_REQUIRED;
  bool propagate = true;
  PKEVENT event = nullptr;
};

NTSTATUS NTAPI Record(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto *seen = static_cast<Seen *>(context);
  seen->calls++;
  seen->device = device;
  seen->pendingReturned = irp->PendingReturned;
  seen->status = irp->IoStatus.Status;
  if (seen->propagate && irp->PendingReturned && seen->result != STATUS_MORE_PROCESSING_REQUIRED) {
    IoMarkIrpPending(irp);
  }
  if (seen->event) KeSetEvent(seen->event, IO_NO_INCREMENT, FALSE);
  return seen->result;
}

NTSTATUS NTAPI FreeAndStop(PDEVICE_OBJECT, PIRP irp, PVOID) {
  IoFreeIrp(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID NTAPI CancelByCompleting(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  completeWith(irp, STATUS_CANCELLED);
}

int g_cancels = 0;

VOID NTAPI CountingCancel(PDEVICE_OBJECT, PIRP irp) {
  g_cancels++;
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_EQ(irp->CancelRoutine, nullptr);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  completeWith(irp, STATUS_CANCELLED);
}

class IrpTest : public MachineTest {};

// ---------------------------------------------------------------------------
// Stack locations and the completion walk
// ---------------------------------------------------------------------------
TEST_F(IrpTest, FreshIrpStartsOnePastItsLastLocation) {
  PIRP irp = IoAllocateIrp(3, FALSE);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(irp->StackCount, 3);
  EXPECT_EQ(irp->CurrentLocation, 4);
  EXPECT_EQ(IoGetNextIrpStackLocation(irp), reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + 2);
  IoFreeIrp(irp);
}

// An IRP allocated with exactly the target's stack size has no location of
// its own: its completion routine gets no device object. With one location
// more (set with IoSetNextIrpStackLocation) it gets the allocator's device.
struct OwnLocationCase {
  const char *name;
  bool ownLocation;
};

class CompletionDevice : public IrpTest, public ::testing::WithParamInterface<OwnLocationCase> {};

TEST_P(CompletionDevice, IsTheUpperLocationsDeviceOrNone) {
  ScriptDriver script;
  PDEVICE_OBJECT target = script.add(completes(STATUS_SUCCESS));
  PDEVICE_OBJECT self = script.add(completes(STATUS_SUCCESS));
  bool own = GetParam().ownLocation;
  PIRP irp = IoAllocateIrp((CCHAR)(target->StackSize + (own ? 1 : 0)), FALSE);
  ASSERT_NE(irp, nullptr);
  if (own) {
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = self;
  }
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
  Seen seen;
  IoSetCompletionRoutine(irp, Record, &seen, TRUE, TRUE, TRUE);
  EXPECT_EQ(IoCallDriver(target, irp), STATUS_SUCCESS);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.device, own ? self : nullptr);
  IoFreeIrp(irp);
}

INSTANTIATE_TEST_SUITE_P(Irp, CompletionDevice,
                         ::testing::Values(OwnLocationCase{"NoOwnLocation", false},
                                           OwnLocationCase{"OwnLocation", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Whether a completion routine runs depends on the final status, Cancel and
// the flags it was set with.
struct InvokeCase {
  const char *name;
  NTSTATUS status;
  bool cancel;
  bool onSuccess, onError, onCancel;
  bool invoked;
};

class CompletionFlags : public IrpTest, public ::testing::WithParamInterface<InvokeCase> {};

TEST_P(CompletionFlags, DecideWhetherTheRoutineRuns) {
  const InvokeCase &c = GetParam();
  ScriptDriver script;
  PDEVICE_OBJECT target = script.add([&](PDEVICE_OBJECT, PIRP irp) {
    irp->Cancel = c.cancel ? TRUE : FALSE;
    return completeWith(irp, c.status);
  });
  PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
  Seen seen;
  IoSetCompletionRoutine(irp, Record, &seen, c.onSuccess, c.onError, c.onCancel);
  IoCallDriver(target, irp);
  EXPECT_EQ(seen.calls, c.invoked ? 1 : 0);
  if (c.invoked) {
    IoFreeIrp(irp);
  } else {
    // Without the routine the IRP of its allocator ran into the I/O manager.
    EXPECT_EQ(machine().verifier().expect(Rule::IrpDriverAllocatedReachedFinal), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Irp, CompletionFlags,
    ::testing::Values(InvokeCase{"SuccessOnSuccess", STATUS_SUCCESS, false, true, false, false, true},
                      InvokeCase{"SuccessOnErrorOnly", STATUS_SUCCESS, false, false, true, false, false},
                      InvokeCase{"ErrorOnError", STATUS_UNSUCCESSFUL, false, false, true, false, true},
                      InvokeCase{"ErrorOnSuccessOnly", STATUS_UNSUCCESSFUL, false, true, false, false, false},
                      InvokeCase{"CancelledOnCancel", STATUS_CANCELLED, true, false, false, true, true},
                      InvokeCase{"WarningCountsAsSuccess", STATUS_BUFFER_OVERFLOW, false, true, false, false, false},
                      InvokeCase{"WarningOnError", STATUS_BUFFER_OVERFLOW, false, false, true, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A location without a completion routine passes the pending flag upward;
// the routine above sees PendingReturned.
TEST_F(IrpTest, PendingPropagatesThroughLocationsWithoutRoutine) {
  ScriptDriver script;
  PIRP held = nullptr;
  PDEVICE_OBJECT bottom = script.add([&](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    held = irp;
    return STATUS_PENDING;
  });
  PDEVICE_OBJECT middle = script.add(
      [&](PDEVICE_OBJECT device, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        return IoCallDriver(script.lower(device), irp);
      },
      bottom);
  PIRP irp = IoAllocateIrp(middle->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
  Seen seen;
  IoSetCompletionRoutine(irp, Record, &seen, TRUE, TRUE, TRUE);
  EXPECT_EQ(IoCallDriver(middle, irp), STATUS_PENDING);
  ASSERT_EQ(held, irp);
  EXPECT_EQ(seen.calls, 0);
  completeWith(held, STATUS_SUCCESS);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_TRUE(seen.pendingReturned);
  IoFreeIrp(irp);
}

// STATUS_MORE_PROCESSING_REQUIRED hands the IRP back: its owner completes it
// again later, and the walk goes on from where it stopped.
TEST_F(IrpTest, MoreProcessingRequiredStopsTheWalkUntilCompletedAgain) {
  ScriptDriver script;
  PDEVICE_OBJECT bottom = script.add(completes(STATUS_SUCCESS, 7));
  Seen inner;  // set by the middle device in the bottom's location
  PDEVICE_OBJECT middle = script.add(
      [&](PDEVICE_OBJECT device, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, Record, &inner, TRUE, TRUE, TRUE);
        NTSTATUS status = IoCallDriver(script.lower(device), irp);
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(inner.calls, 1);
        // The IRP is ours again: complete it upward with another status.
        return completeWith(irp, STATUS_UNSUCCESSFUL, 0);
      },
      bottom);
  PIRP irp = IoAllocateIrp(middle->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
  Seen outer;
  IoSetCompletionRoutine(irp, Record, &outer, TRUE, TRUE, TRUE);
  EXPECT_EQ(IoCallDriver(middle, irp), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(inner.device, middle);
  EXPECT_EQ(inner.status, STATUS_SUCCESS);
  EXPECT_EQ(outer.calls, 1);
  EXPECT_EQ(outer.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(outer.device, nullptr);
  IoFreeIrp(irp);
}

// A completion routine may free its IRP and stop the walk.
TEST_F(IrpTest, RoutineMayFreeItsOwnIrp) {
  ScriptDriver script;
  PDEVICE_OBJECT target = script.add(completes(STATUS_SUCCESS));
  PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
  IoSetCompletionRoutine(irp, FreeAndStop, nullptr, TRUE, TRUE, TRUE);
  EXPECT_EQ(IoCallDriver(target, irp), STATUS_SUCCESS);
  EXPECT_EQ(machine().liveIrps(), 0u);
}

// The trace shows each dispatch and completion in order, with the device
// and the status.
TEST_F(IrpTest, TraceRecordsDispatchesAndCompletionInOrder) {
  ScriptDriver script;
  PDEVICE_OBJECT lower = script.add(completes(STATUS_DEVICE_BUSY, 0));
  PDEVICE_OBJECT upper = script.add(script.passDown(), lower);
  PIRP irp = IoAllocateIrp(upper->StackSize, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  Seen seen;
  IoSetCompletionRoutine(irp, Record, &seen, TRUE, TRUE, TRUE);
  machine().trace().clear();
  IoCallDriver(upper, irp);
  IoFreeIrp(irp);
  std::vector<emu::TraceEvent> events = machine().trace().events();
  ASSERT_EQ(events.size(), 3u) << machine().trace().tail(10);
  EXPECT_EQ(events[0].kind, emu::TraceKind::Dispatch);
  EXPECT_EQ(events[0].device, upper);
  EXPECT_EQ(events[1].kind, emu::TraceKind::Dispatch);
  EXPECT_EQ(events[1].device, lower);
  EXPECT_EQ(events[1].major, (unsigned)IRP_MJ_DEVICE_CONTROL);
  EXPECT_EQ(events[2].kind, emu::TraceKind::Complete);
  EXPECT_EQ(events[2].status, STATUS_DEVICE_BUSY);
  EXPECT_EQ(events[2].irp, irp);
  EXPECT_LT(events[0].sequence, events[2].sequence);
}

// ---------------------------------------------------------------------------
// Threaded requests
// ---------------------------------------------------------------------------
class ThreadedIrp : public IrpTest {
 protected:
  // A lower device that holds every IRP; the test completes it.
  PDEVICE_OBJECT holdingDevice(ScriptDriver &script, PIRP *held) {
    return script.add([held](PDEVICE_OBJECT, PIRP irp) {
      IoMarkIrpPending(irp);
      *held = irp;
      return STATUS_PENDING;
    });
  }
};

// Completed in the builder's own thread below APC_LEVEL, the final step runs
// at once: the status block is filled when IoCallDriver returns.
TEST_F(ThreadedIrp, CompletedInlineFinishesAtOnce) {
  ScriptDriver script;
  PDEVICE_OBJECT target = script.add(completes(STATUS_SUCCESS, 3));
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  iosb.Status = STATUS_PENDING;
  PIRP irp = IoBuildDeviceIoControlRequest(0x220003, target, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(IoCallDriver(target, irp), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 3u);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(machine().liveIrps(), 0u);
}

// Completed by another thread at DISPATCH_LEVEL, the final step waits for the
// builder: it runs when the builder lowers its IRQL below APC_LEVEL...
TEST_F(ThreadedIrp, CompletedElsewhereFinishesWhenTheBuilderLowersIrql) {
  ScriptDriver script;
  PIRP held = nullptr;
  PDEVICE_OBJECT target = holdingDevice(script, &held);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  iosb.Status = STATUS_PENDING;
  PIRP irp = IoBuildDeviceIoControlRequest(0x220003, target, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  ASSERT_EQ(IoCallDriver(target, irp), STATUS_PENDING);
  KIRQL old;
  KeRaiseIrql(APC_LEVEL, &old);  // no APC reaches this thread meanwhile
  {
    emu::Worker completer("completer", DISPATCH_LEVEL);
    completer.post([&] { completeWith(held, STATUS_SUCCESS, 9); });
    completer.drain();
  }
  EXPECT_EQ(iosb.Status, STATUS_PENDING);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  EXPECT_EQ(machine().liveIrps(), 1u);
  KeLowerIrql(old);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 9u);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(machine().liveIrps(), 0u);
}

// ... or inside its wait: a kernel-mode, non-alertable wait still runs the
// thread's kernel APCs.
TEST_F(ThreadedIrp, CompletedElsewhereFinishesInTheBuildersWait) {
  ScriptDriver script;
  PIRP held = nullptr;
  PDEVICE_OBJECT target = holdingDevice(script, &held);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(0x220003, target, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  ASSERT_EQ(IoCallDriver(target, irp), STATUS_PENDING);
  emu::Worker completer("completer", DISPATCH_LEVEL);
  completer.postAfter(emu::kMillisecond, [&] { completeWith(held, STATUS_DEVICE_BUSY, 0); });
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Status, STATUS_DEVICE_BUSY);
  EXPECT_EQ(machine().clock().now(), emu::kMillisecond);
  EXPECT_EQ(machine().liveIrps(), 0u);
}

// A thread at APC_LEVEL can cancel its own threaded IRP: the lower driver's
// cancel routine completes it at once, and the IRP stays until the thread
// lowers its IRQL.
TEST_F(ThreadedIrp, OwnThreadCancelsAtApcLevelWithoutLosingTheIrp) {
  ScriptDriver script;
  PIRP held = nullptr;
  PDEVICE_OBJECT target = script.add([&](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    held = irp;
    IoSetCancelRoutine(irp, CancelByCompleting);
    return STATUS_PENDING;
  });
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  iosb.Status = STATUS_PENDING;
  PIRP irp = IoBuildDeviceIoControlRequest(0x220003, target, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  ASSERT_EQ(IoCallDriver(target, irp), STATUS_PENDING);
  KIRQL old;
  KeRaiseIrql(APC_LEVEL, &old);
  EXPECT_TRUE(IoCancelIrp(irp));
  EXPECT_TRUE(irp->Cancel);  // still readable: the final step has not run
  EXPECT_EQ(iosb.Status, STATUS_PENDING);
  EXPECT_EQ(machine().liveIrps(), 1u);
  KeLowerIrql(old);
  EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(machine().liveIrps(), 0u);
}

TEST_F(ThreadedIrp, BufferedControlCopiesInformationBytesBack) {
  ScriptDriver script;
  PDEVICE_OBJECT target = script.add([](PDEVICE_OBJECT, PIRP irp) {
    auto *buffer = static_cast<UCHAR *>(irp->AssociatedIrp.SystemBuffer);
    EXPECT_EQ(buffer[0], 0x42);  // input arrived in the system buffer
    for (int i = 0; i < 8; ++i) buffer[i] = (UCHAR)(0xA0 + i);
    return completeWith(irp, STATUS_SUCCESS, 3);
  });
  const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
  UCHAR input[2] = {0x42, 0x43};
  UCHAR output[8];
  std::memset(output, 0x11, sizeof output);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(code, target, input, 2, output, 8, FALSE, &event, &iosb);
  IoCallDriver(target, irp);
  EXPECT_EQ(iosb.Information, 3u);
  EXPECT_EQ(output[0], 0xA0);
  EXPECT_EQ(output[2], 0xA2);
  EXPECT_EQ(output[3], 0x11);  // beyond Information: untouched
}

// ---------------------------------------------------------------------------
// Cancel
// ---------------------------------------------------------------------------
TEST_F(IrpTest, CancelWithoutRoutineOnlySetsTheFlag) {
  ScriptDriver script;
  PIRP held = nullptr;
  PDEVICE_OBJECT target = script.add([&](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    held = irp;
    return STATUS_PENDING;
  });
  PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
  Seen seen;
  IoSetCompletionRoutine(irp, Record, &seen, TRUE, TRUE, TRUE);
  ASSERT_EQ(IoCallDriver(target, irp), STATUS_PENDING);
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_TRUE(irp->Cancel);
  completeWith(held, STATUS_CANCELLED);
  EXPECT_EQ(seen.calls, 1);
  IoFreeIrp(irp);
}

TEST_F(IrpTest, CancelRoutineIsClearedAndCalledOnce) {
  ScriptDriver script;
  g_cancels = 0;
  PDEVICE_OBJECT target = script.add([&](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CountingCancel);
    return STATUS_PENDING;
  });
  PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
  Seen seen;
  IoSetCompletionRoutine(irp, Record, &seen, TRUE, TRUE, TRUE);
  IoCallDriver(target, irp);
  EXPECT_TRUE(IoCancelIrp(irp));
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_EQ(g_cancels, 1);
  EXPECT_EQ(seen.status, STATUS_CANCELLED);
  IoFreeIrp(irp);
}

// ---------------------------------------------------------------------------
// MDLs
// ---------------------------------------------------------------------------
struct PartialCase {
  const char *name;
  size_t offset;
  ULONG length;
  ULONG targetLength;  // what the target MDL was allocated for
  bool valid;
};

class PartialMdl : public IrpTest, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(PartialMdl, RangeMustLieInsideTheSourceAndFitTheTarget) {
  const PartialCase &c = GetParam();
  std::vector<UCHAR> buffer(3 * PAGE_SIZE);
  UCHAR *start = buffer.data() + 100;
  PMDL source = IoAllocateMdl(start, 2 * PAGE_SIZE, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(source);
  PMDL target = IoAllocateMdl(start, c.targetLength, FALSE, FALSE, nullptr);
  IoBuildPartialMdl(source, target, start + c.offset, c.length);
  if (c.valid) {
    EXPECT_EQ(MmGetMdlVirtualAddress(target), start + c.offset);
    EXPECT_EQ(MmGetMdlByteCount(target), c.length ? c.length : 2 * PAGE_SIZE - c.offset);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(target, NormalPagePriority), start + c.offset);
  } else {
    EXPECT_EQ(machine().verifier().expect(Rule::MdlPartialOutOfRange), 1u);
  }
  IoFreeMdl(target);
  IoFreeMdl(source);
}

INSTANTIATE_TEST_SUITE_P(
    Mdl, PartialMdl,
    ::testing::Values(PartialCase{"Inside", 64, 64, 64, true},
                      PartialCase{"RestOfSource", 4000, 0, 2 * PAGE_SIZE, true},
                      PartialCase{"EndsAtSourceEnd", 2 * PAGE_SIZE - 10, 10, 10, true},
                      PartialCase{"BeyondTheEnd", 2 * PAGE_SIZE - 10, 11, 64, false},
                      PartialCase{"TargetTooSmall", 0, 2 * PAGE_SIZE, 64, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(IrpTest, MappedPartialMdlNeedsPreparingBeforeReuse) {
  std::vector<UCHAR> buffer(256);
  PMDL source = IoAllocateMdl(buffer.data(), 256, FALSE, FALSE, nullptr);
  source->MdlFlags |= MDL_PAGES_LOCKED;  // a locked user buffer, not mapped
  PMDL partial = IoAllocateMdl(buffer.data(), 256, FALSE, FALSE, nullptr);
  IoBuildPartialMdl(source, partial, buffer.data(), 64);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(partial, NormalPagePriority), buffer.data());
  MmPrepareMdlForReuse(partial);
  IoBuildPartialMdl(source, partial, buffer.data() + 64, 64);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(partial, NormalPagePriority), buffer.data() + 64);
  EXPECT_TRUE(machine().verifier().errors().empty());
  IoBuildPartialMdl(source, partial, buffer.data() + 128, 64);  // mapped, not prepared
  EXPECT_EQ(machine().verifier().expect(Rule::MdlReuseWithoutPrepare), 1u);
  IoFreeMdl(partial);
  IoFreeMdl(source);
}

// Freed IRPs wait in a quarantine of limited size; releases from many
// threads at once evict and delete each other's. An IRP must be filled before
// it joins the quarantine, or another thread may delete it under the fill.
TEST_F(IrpTest, IrpsFreedOnManyThreadsAtOnceLeaveTheHeapIntact) {
  constexpr int kThreads = 48;
  constexpr int kIrpsEach = 3000;
  std::vector<std::unique_ptr<emu::SystemThread>> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.push_back(std::make_unique<emu::SystemThread>("freer " + std::to_string(t), [] {
      for (int i = 0; i < kIrpsEach; i++) {
        PIRP irp = IoAllocateIrp(static_cast<CCHAR>(1 + i % 4), FALSE);
        ASSERT_NE(irp, nullptr);
        IoFreeIrp(irp);
      }
    }));
  }
  for (auto &thread : threads) EXPECT_TRUE(thread->join());
  EXPECT_TRUE(machine().verifier().errors().empty());
}

}  // namespace

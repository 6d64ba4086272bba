// Requests queued to a thread when that thread ends: the I/O manager cancels
// them and waits a while for them; one still not back afterwards is cut loose
// from the thread, and its completion later touches nothing of the thread.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "emu/machine.h"
#include "emu/threads.h"
#include "irp_helpers.h"
#include "machine_fixture.h"
#include "printer_fixture.h"
#include "script_driver.h"

namespace {

using emu::testing::completeWith;
using emu::testing::completes;
using emu::testing::MachineTest;
using emu::testing::ScriptDriver;

constexpr int64_t kFiveMinutes = 5LL * 60 * 10000000;

VOID NTAPI CancelAtOnce(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  completeWith(irp, STATUS_CANCELLED);
}

// What the thread's request left in memory that outlives the thread, so the
// test can see whether the final step wrote there.
struct Outcome {
  KEVENT event;
  IO_STATUS_BLOCK iosb{};
  UCHAR output[8];
  Outcome() {
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    iosb.Status = STATUS_PENDING;
    for (UCHAR &b : output) b = 0x11;
  }
};

enum class Lower {
  Cancelable,       // completes the request when it is cancelled
  CompletesLater,   // ignores the cancel, completes within the wait
  NeverInTime,      // ignores the cancel, completes after the wait
};

class ThreadEnd : public MachineTest {
 protected:
  // A system thread builds a buffered control request, sends it to a device
  // that keeps it pending, and ends without waiting for it.
  void sendAndEnd(PDEVICE_OBJECT target, Outcome &outcome) {
    const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
    emu::SystemThread thread("sender", [&] {
      PIRP irp = IoBuildDeviceIoControlRequest(code, target, nullptr, 0, outcome.output,
                                               sizeof outcome.output, FALSE, &outcome.event,
                                               &outcome.iosb);
      ASSERT_NE(irp, nullptr);
      EXPECT_EQ(IoCallDriver(target, irp), STATUS_PENDING);
    });
    EXPECT_TRUE(thread.join());
  }

  PDEVICE_OBJECT lowerDevice(ScriptDriver &script, Lower lower, std::vector<PIRP> &held) {
    return script.add([lower, &held](PDEVICE_OBJECT, PIRP irp) {
      IoMarkIrpPending(irp);
      if (lower == Lower::Cancelable) {
        IoSetCancelRoutine(irp, CancelAtOnce);
      } else {
        held.push_back(irp);
      }
      return STATUS_PENDING;
    });
  }
};

// The cancel routine completes the request inside the thread's end; the final
// step runs there and fills the status block.
TEST_F(ThreadEnd, CancelsItsRequestsAndRunsTheirFinalStep) {
  ScriptDriver script;
  std::vector<PIRP> held;
  PDEVICE_OBJECT target = lowerDevice(script, Lower::Cancelable, held);
  Outcome outcome;
  sendAndEnd(target, outcome);
  EXPECT_EQ(outcome.iosb.Status, STATUS_CANCELLED);
  EXPECT_EQ(KeReadStateEvent(&outcome.event), 1);
  EXPECT_EQ(outcome.output[0], 0x11);  // an error: nothing copied back
  EXPECT_EQ(machine().liveIrps(), 0u);
  EXPECT_EQ(machine().clock().now(), 0);  // nothing waited for
}

// A lower driver that completes the cancelled request a second later: the
// thread's end waits for it, and the final step still runs in the thread.
TEST_F(ThreadEnd, WaitsForARequestCompletedSoonAfterTheCancel) {
  ScriptDriver script;
  std::vector<PIRP> held;
  PDEVICE_OBJECT target = lowerDevice(script, Lower::CompletesLater, held);
  emu::Worker bus("bus", DISPATCH_LEVEL);
  // Posted before the request exists: it runs while the thread waits.
  bus.postAfter(emu::kSecond, [&held] {
    ASSERT_EQ(held.size(), 1u);
    PIRP irp = held.back();
    held.clear();
    static_cast<UCHAR *>(irp->AssociatedIrp.SystemBuffer)[0] = 0x42;
    completeWith(irp, STATUS_SUCCESS, 1);
  });
  Outcome outcome;
  sendAndEnd(target, outcome);
  EXPECT_EQ(machine().clock().now(), emu::kSecond);
  EXPECT_EQ(outcome.iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(outcome.iosb.Information, 1u);
  EXPECT_EQ(outcome.output[0], 0x42);
  EXPECT_EQ(KeReadStateEvent(&outcome.event), 1);
  EXPECT_EQ(machine().liveIrps(), 0u);
}

// After five minutes the thread ends anyway. Its request, completed later by
// another thread, is freed with its buffers; the status block, event and
// output buffer that belonged to the ended thread are left alone (under the
// address sanitizer, a final step run on the ended thread's record would be
// a use after free).
TEST_F(ThreadEnd, CutsLooseARequestNotBackInTime) {
  ScriptDriver script;
  std::vector<PIRP> held;
  PDEVICE_OBJECT target = lowerDevice(script, Lower::NeverInTime, held);
  Outcome outcome;
  sendAndEnd(target, outcome);
  EXPECT_EQ(machine().clock().now(), kFiveMinutes);
  ASSERT_EQ(held.size(), 1u);
  PIRP irp = held.back();
  EXPECT_TRUE(irp->Cancel);
  EXPECT_EQ(irp->Tail.Overlay.Thread, nullptr);
  EXPECT_EQ(machine().liveIrps(), 1u);
  {
    emu::Worker bus("bus", DISPATCH_LEVEL);
    bus.post([irp] { completeWith(irp, STATUS_SUCCESS, 4); });
    bus.drain();
  }
  EXPECT_EQ(outcome.iosb.Status, STATUS_PENDING);
  EXPECT_EQ(KeReadStateEvent(&outcome.event), 0);
  EXPECT_EQ(outcome.output[0], 0x11);
  EXPECT_EQ(machine().liveIrps(), 0u);
  EXPECT_EQ(machine().livePoolBlocks(), 0u);  // the system buffer went with it
}

// A request the thread built but never sent is cancelled too (the flag only),
// and cut loose; the test frees nothing itself: its leak is reported.
TEST_F(ThreadEnd, UnsentRequestIsReportedAsALeak) {
  PIRP built = nullptr;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  {
    ScriptDriver script;
    PDEVICE_OBJECT target = script.add(completes(STATUS_SUCCESS));
    emu::SystemThread thread("builder", [&] {
      built = IoBuildDeviceIoControlRequest(0x220003, target, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    });
    thread.join();
  }
  ASSERT_NE(built, nullptr);
  EXPECT_TRUE(built->Cancel);
  EXPECT_EQ(machine().liveIrps(), 1u);
  finishMachine();
  EXPECT_EQ(machine().verifier().expect(emu::Rule::LeakIrp), 1u);
}

// An application's write waiting in the driver (behind one on the bus) when
// the application's thread ends: the driver's cancel routine ends it.
class ThreadEndWithDriver : public vodevuza::test::PrinterFixture {};

TEST_F(ThreadEndWithDriver, WaitingWriteIsCancelledWhenItsThreadEnds) {
  constexpr UCHAR kOutEndpoint = 0x01;
  emu::UserFile out = OpenPipe(vodevuza::test::kOutPipe);
  usb().setCompletionMode(kOutEndpoint, emu::CompletionMode::Held);
  std::vector<uint8_t> first = Pattern(100, 1);
  std::vector<uint8_t> second = Pattern(50, 2);
  std::shared_ptr<emu::PendingIo> onTheBus = out.writeAsync(first.data(), (ULONG)first.size());
  ASSERT_TRUE(usb().waitQueued(kOutEndpoint, 1));
  std::shared_ptr<emu::PendingIo> waiting;
  {
    emu::SystemThread application("application", [&] {
      waiting = out.writeAsync(second.data(), (ULONG)second.size());
      EXPECT_EQ(waiting->dispatchStatus(), STATUS_PENDING);
    });
    EXPECT_TRUE(application.join());
  }
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->done());
  EXPECT_EQ(waiting->result().status, STATUS_CANCELLED);
  EXPECT_EQ(waiting->result().information, 0u);
  EXPECT_FALSE(onTheBus->done());  // another thread's request: left alone
  EXPECT_TRUE(usb().releaseOne(kOutEndpoint));
  ASSERT_TRUE(onTheBus->wait());
  EXPECT_EQ(onTheBus->result().information, first.size());
  EXPECT_EQ(Received(), first);
  out.close();
}

}  // namespace

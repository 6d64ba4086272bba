// A timed wait that times out while another processor completes the waiter's
// request: the wait still returns STATUS_TIMEOUT, but a kernel APC queued to
// the waiter meanwhile (the final step of a threaded request) has run before
// it returns when the waiter is below APC_LEVEL. A driver that cancels its
// threaded request after the time-out then cancels a freed request; one that
// owns its request (allocated by it, stopped by its completion routine, freed
// after the last wait) always cancels a live one.
#include <gtest/gtest.h>

#include "emu/machine.h"
#include "emu/threads.h"
#include "emu/verifier.h"
#include "machine_fixture.h"
#include "timeout_window.h"

namespace {

using emu::testing::HoldingDevice;
using emu::testing::MachineTest;

constexpr ULONG kSubmit = 0x220003;  // an internal control code, no buffers

LARGE_INTEGER OneSecond() {
  LARGE_INTEGER timeout;
  timeout.QuadPart = -emu::kSecond;
  return timeout;
}

class WaitTimeoutTest : public MachineTest {};

TEST_F(WaitTimeoutTest, ApcQueuedAfterTheTimeOutRunsBeforeTheWaitReturnsBelowApcLevel) {
  for (KIRQL irql : {(KIRQL)PASSIVE_LEVEL, (KIRQL)APC_LEVEL}) {
    SCOPED_TRACE(testing::Message() << "waiting at IRQL " << (int)irql);
    HoldingDevice lower;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    iosb.Status = STATUS_PENDING;
    PIRP irp = IoBuildDeviceIoControlRequest(kSubmit, lower.device(), nullptr, 0, nullptr, 0,
                                             TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    ASSERT_EQ(IoCallDriver(lower.device(), irp), STATUS_PENDING);

    KIRQL old;
    KeRaiseIrql(irql, &old);
    lower.completeInNextTimeoutWindow(STATUS_DEVICE_DATA_ERROR);
    LARGE_INTEGER timeout = OneSecond();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout),
              STATUS_TIMEOUT);
    if (irql == PASSIVE_LEVEL) {
      // The final step ran on the way out: the request is gone.
      EXPECT_EQ(iosb.Status, STATUS_DEVICE_DATA_ERROR);
      EXPECT_EQ(KeReadStateEvent(&event), 1);
      EXPECT_EQ(machine().liveIrps(), 0u);
    } else {
      // At APC_LEVEL the request stays until the thread lowers its IRQL.
      EXPECT_EQ(iosb.Status, STATUS_PENDING);
      EXPECT_EQ(KeReadStateEvent(&event), 0);
      EXPECT_EQ(machine().liveIrps(), 1u);
    }
    KeLowerIrql(old);
    EXPECT_EQ(iosb.Status, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(machine().liveIrps(), 0u);
  }
}

// The faulty pattern: a threaded request, waited for one second, then
// cancelled at APC_LEVEL. Raising the IRQL after the wait is too late.
NTSTATUS TimedCallOnAThreadedRequest(PDEVICE_OBJECT lower) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(kSubmit, lower, nullptr, 0, nullptr, 0, TRUE, &event,
                                           &iosb);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = IoCallDriver(lower, irp);
  if (status != STATUS_PENDING) return status;
  LARGE_INTEGER timeout = OneSecond();
  if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    IoCancelIrp(irp);
    KeLowerIrql(old);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  }
  return iosb.Status;
}

NTSTATUS NTAPI SignalAndKeep(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The sound pattern: the request is the caller's own until it frees it.
NTSTATUS TimedCallOnAnOwnRequest(PDEVICE_OBJECT lower) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = kSubmit;
  IoSetCompletionRoutine(irp, SignalAndKeep, &event, TRUE, TRUE, TRUE);
  if (IoCallDriver(lower, irp) == STATUS_PENDING) {
    LARGE_INTEGER timeout = OneSecond();
    if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
      IoCancelIrp(irp);
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
  }
  NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

TEST_F(WaitTimeoutTest, OnlyAnOwnRequestIsStillAliveWhenCancelledAfterTheTimeOut) {
  struct Case {
    const char *name;
    NTSTATUS (*call)(PDEVICE_OBJECT lower);
    size_t invalidCancels;
  };
  const Case cases[] = {
      {"threaded request", TimedCallOnAThreadedRequest, 1},
      {"own request", TimedCallOnAnOwnRequest, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HoldingDevice lower;
    lower.completeInNextTimeoutWindow(STATUS_DEVICE_DATA_ERROR);
    size_t invalidBefore = machine().verifier().count(emu::Rule::IrpInvalid);
    int64_t before = machine().clock().now();
    EXPECT_EQ(c.call(lower.device()), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(machine().clock().now() - before, emu::kSecond);
    EXPECT_EQ(lower.received(), 1);
    EXPECT_EQ(machine().liveIrps(), 0u);
    EXPECT_EQ(machine().verifier().count(emu::Rule::IrpInvalid) - invalidBefore, c.invalidCancels);
    if (c.invalidCancels != 0) machine().verifier().expect(emu::Rule::IrpInvalid);
  }
}

// Without anything in the window the time-out is an ordinary one: the
// request is cancelled and ends with the status of its cancellation.
TEST_F(WaitTimeoutTest, OwnRequestThatIsStillHeldIsCancelledAfterTheTimeOut) {
  HoldingDevice lower;
  EXPECT_EQ(TimedCallOnAnOwnRequest(lower.device()), STATUS_CANCELLED);
  EXPECT_EQ(lower.received(), 1);
  EXPECT_EQ(machine().liveIrps(), 0u);
}

}  // namespace

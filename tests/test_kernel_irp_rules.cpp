// The I/O manager's rules for drivers that build, send, re-send, cancel and
// complete IRPs: what the platform allows (and the emulation must not flag)
// and what its verifier catches.
#include <gtest/gtest.h>

#include <vector>

#include "emu/machine.h"
#include "machine_fixture.h"
#include "script_driver.h"

namespace {

using emu::Rule;
using emu::testing::Dispatch;
using emu::testing::MachineTest;
using emu::testing::ScriptDriver;

NTSTATUS completeWith(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

Dispatch completes(NTSTATUS status, ULONG_PTR information = 0) {
  return [=](PDEVICE_OBJECT, PIRP irp) { return completeWith(irp, status, information); };
}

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

}  // namespace

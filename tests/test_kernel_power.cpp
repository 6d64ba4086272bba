// The power manager's rules on the oldest supported platform: one system and
// one device power IRP active per device object, the next held until
// PoStartNextPowerIrp for the active one; wait-wake outside that queue;
// power IRPs only from PoRequestPowerIrp, whose requester sees the IRP
// before it is freed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emu/machine.h"
#include "irp_helpers.h"
#include "machine_fixture.h"
#include "script_driver.h"

namespace {

using emu::Rule;
using emu::testing::completeWith;
using emu::testing::MachineTest;
using emu::testing::ScriptDriver;

// What a requester of PoRequestPowerIrp learns.
struct Requested {
  Requested() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
  KEVENT done;
  PIRP irp = nullptr;
  int calls = 0;
  NTSTATUS status = STATUS_PENDING;
  bool sawTheIrp = false;  // IoStatus was the IRP's own, and the IRP still there
};

VOID NTAPI RequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
  auto *r = static_cast<Requested *>(context);
  r->calls++;
  r->status = status->Status;
  r->sawTheIrp = status == &r->irp->IoStatus && emu::Machine::current().liveIrps() >= 1;
  KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
}

// Asks for the request and lets the power manager's thread send it.
NTSTATUS request(PDEVICE_OBJECT device, UCHAR minor, Requested &r) {
  POWER_STATE state;
  state.DeviceState = PowerDeviceD2;
  NTSTATUS status = PoRequestPowerIrp(device, minor, state, RequestDone, &r, &r.irp);
  emu::Machine::current().pnp().settlePower();
  return status;
}

// Two devices of a script driver: an upper one that passes power IRPs down
// and a bottom one that ends them, holding the first device set-power IRP
// until the test lets it go. Either can leave out PoStartNextPowerIrp.
class PowerStack {
 public:
  bool upperStartsNext = true;
  bool bottomStartsNext = true;
  bool holdFirstDeviceSet = true;
  std::vector<UCHAR> bottomSaw;       // minor codes, in order
  std::vector<NTSTATUS> passedDown;   // what PoCallDriver told the upper device
  PIRP held = nullptr;

  PowerStack() {
    bottom_ = script_.add([this](PDEVICE_OBJECT, PIRP irp) { return bottomDispatch(irp); });
    upper_ = script_.add(
        [this](PDEVICE_OBJECT device, PIRP irp) {
          if (upperStartsNext) PoStartNextPowerIrp(irp);
          IoSkipCurrentIrpStackLocation(irp);
          NTSTATUS status = PoCallDriver(script_.lower(device), irp);
          passedDown.push_back(status);
          return status;
        },
        bottom_);
  }
  PDEVICE_OBJECT top() const { return upper_; }
  PDEVICE_OBJECT bottom() const { return bottom_; }

  // Ends the IRP the bottom device holds.
  void release() {
    PIRP irp = held;
    held = nullptr;
    if (bottomStartsNext) PoStartNextPowerIrp(irp);
    completeWith(irp, STATUS_SUCCESS);
  }

 private:
  NTSTATUS bottomDispatch(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    bottomSaw.push_back(stack->MinorFunction);
    // Wait-wake owes no PoStartNextPowerIrp.
    if (stack->MinorFunction == IRP_MN_WAIT_WAKE) return completeWith(irp, STATUS_NOT_SUPPORTED);
    if (holdFirstDeviceSet && stack->MinorFunction == IRP_MN_SET_POWER &&
        stack->Parameters.Power.Type == DevicePowerState) {
      holdFirstDeviceSet = false;
      IoMarkIrpPending(irp);
      held = irp;
      return STATUS_PENDING;
    }
    if (bottomStartsNext) PoStartNextPowerIrp(irp);
    return completeWith(irp, STATUS_SUCCESS);
  }

  ScriptDriver script_;
  PDEVICE_OBJECT bottom_ = nullptr;
  PDEVICE_OBJECT upper_ = nullptr;
};

class PowerQueue : public MachineTest {};

// While a device set-power IRP is active at the bottom device, the next
// device power IRP waits in front of it; a system power IRP and a wait-wake
// pass. PoStartNextPowerIrp for the active one lets the next one in.
TEST_F(PowerQueue, NextDeviceRequestWaitsForStartNextOfTheActiveOne) {
  PowerStack stack;
  Requested first;
  Requested second;
  ASSERT_EQ(request(stack.top(), IRP_MN_SET_POWER, first), STATUS_PENDING);
  ASSERT_NE(stack.held, nullptr);
  ASSERT_EQ(request(stack.top(), IRP_MN_QUERY_POWER, second), STATUS_PENDING);
  EXPECT_EQ(stack.bottomSaw, (std::vector<UCHAR>{IRP_MN_SET_POWER}));
  EXPECT_EQ(stack.passedDown, (std::vector<NTSTATUS>{STATUS_PENDING, STATUS_PENDING}));
  EXPECT_EQ(second.calls, 0);

  POWER_STATE working;
  working.SystemState = PowerSystemWorking;
  EXPECT_EQ(machine().pnp().sendPower(stack.bottom(), IRP_MN_QUERY_POWER, SystemPowerState, working).status,
            STATUS_SUCCESS);
  Requested wake;
  ASSERT_EQ(request(stack.top(), IRP_MN_WAIT_WAKE, wake), STATUS_PENDING);
  EXPECT_EQ(wake.status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(second.calls, 0);

  stack.release();
  EXPECT_EQ(first.status, STATUS_SUCCESS);
  ASSERT_EQ(KeWaitForSingleObject(&second.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(second.status, STATUS_SUCCESS);
  EXPECT_EQ(stack.bottomSaw, (std::vector<UCHAR>{IRP_MN_SET_POWER, IRP_MN_QUERY_POWER, IRP_MN_WAIT_WAKE,
                                                 IRP_MN_QUERY_POWER}));
  EXPECT_TRUE(machine().verifier().errors().empty()) << machine().verifier().report();
}

// A request that ends without PoStartNextPowerIrp from one of the drivers it
// passed leaves that device's queue blocked: the next one never arrives.
struct BlockCase {
  const char *name;
  bool upperStartsNext;
  bool bottomStartsNext;
};

class PowerQueueBlock : public MachineTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(PowerQueueBlock, MissingStartNextHoldsTheNextRequestForGood) {
  const BlockCase &c = GetParam();
  Requested second;
  {
    PowerStack stack;
    stack.upperStartsNext = c.upperStartsNext;
    stack.bottomStartsNext = c.bottomStartsNext;
    Requested first;
    request(stack.top(), IRP_MN_SET_POWER, first);
    stack.release();
    EXPECT_EQ(first.status, STATUS_SUCCESS);
    request(stack.top(), IRP_MN_SET_POWER, second);
    EXPECT_EQ(stack.bottomSaw.size(), 1u);  // the second never reached the bottom
  }
  finishMachine();
  EXPECT_EQ(second.calls, 0);
  EXPECT_EQ(machine().verifier().expect(Rule::PowerIrpWithoutStartNext), 1u);
  EXPECT_GE(machine().verifier().expect(Rule::PowerQueueBlocked), 1u);
  EXPECT_TRUE(machine().verifier().errors().empty()) << machine().verifier().report();
}

INSTANTIATE_TEST_SUITE_P(Power, PowerQueueBlock,
                         ::testing::Values(BlockCase{"UpperDriver", false, true},
                                           BlockCase{"BottomDriver", true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The requester's completion function sees the IRP's own status block while
// the IRP is still there.
TEST_F(PowerQueue, RequestIsFreedOnlyAfterItsCompletionFunction) {
  PowerStack stack;
  stack.holdFirstDeviceSet = false;
  Requested r;
  ASSERT_EQ(request(stack.top(), IRP_MN_SET_POWER, r), STATUS_PENDING);
  EXPECT_EQ(r.calls, 1);
  EXPECT_TRUE(r.sawTheIrp);
  EXPECT_EQ(machine().liveIrps(), 0u);
}

// Power IRPs come from PoRequestPowerIrp: one a driver allocated itself is
// refused by the rules even though it reaches the device.
NTSTATUS NTAPI KeepIrp(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

TEST_F(PowerQueue, DriverAllocatedPowerIrpIsAnError) {
  PowerStack stack;
  stack.holdFirstDeviceSet = false;
  PIRP irp = IoAllocateIrp(stack.top()->StackSize, FALSE);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = IRP_MN_SET_POWER;
  next->Parameters.Power.Type = DevicePowerState;
  next->Parameters.Power.State.DeviceState = PowerDeviceD1;
  IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
  EXPECT_EQ(PoCallDriver(stack.top(), irp), STATUS_SUCCESS);
  IoFreeIrp(irp);
  EXPECT_EQ(machine().verifier().expect(Rule::PowerIrpDriverAllocated), 1u);
  EXPECT_EQ(stack.bottomSaw, (std::vector<UCHAR>{IRP_MN_SET_POWER}));
}

}  // namespace

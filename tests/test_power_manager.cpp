// The power manager as drivers meet it: requested power IRPs sent from the
// power manager's thread with the requester's function called afterwards;
// system sleep and wake over the device tree (children first going down,
// parents first coming up), a refused query cancelling the transition, a
// device that holds it up reported after the time-out, one that fails a
// system set-power reported too; wait-wake held by
// the bus until a remote wake or a cancel; the bus's capabilities from the
// printer description; transfers refused outside D0.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emu/machine.h"
#include "emu/pnp_manager.h"
#include "irp_helpers.h"
#include "machine_fixture.h"
#include "power_script.h"
#include "printer_fixture.h"
#include "script_driver.h"
#include "test_usb_requests.h"

namespace {

using emu::Rule;
using emu::testing::MachineTest;
using emu::testing::PowerScript;
using emu::testing::ScriptDriver;

std::vector<std::string> described(const std::vector<emu::PowerRequestRecord> &records) {
  std::vector<std::string> out;
  for (const auto &r : records) out.push_back(r.describe());
  return out;
}

// ---------------------------------------------------------------------------
// Requested power IRPs
// ---------------------------------------------------------------------------

// What the requester's completion function was given.
struct Outcome {
  int calls = 0;
  PDEVICE_OBJECT device = nullptr;
  UCHAR minor = 0xFF;
  POWER_STATE state{};
  PVOID context = nullptr;
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  KIRQL irql = 0xFF;
};

VOID NTAPI Done(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK iosb) {
  auto *o = static_cast<Outcome *>(context);
  o->calls++;
  o->device = device;
  o->minor = minor;
  o->state = state;
  o->context = context;
  o->status = iosb->Status;
  o->information = iosb->Information;
  o->irql = KeGetCurrentIrql();
}

class RequestedPower : public MachineTest, public ::testing::WithParamInterface<KIRQL> {};

// Addressed to the bottom device of a two-device stack: the request starts at
// the top, on the power manager's thread at PASSIVE_LEVEL whatever level the
// caller was at, and the completion function gets the device it addressed,
// the minor code, the state, its context and the final status block.
TEST_P(RequestedPower, GoesToTheTopFromThePowerThreadAndCallsBackWithItsOutcome) {
  ScriptDriver script;
  PDEVICE_OBJECT bottom = script.add([](PDEVICE_OBJECT, PIRP irp) {
    PoStartNextPowerIrp(irp);
    return emu::testing::completeWith(irp, STATUS_SUCCESS, 7);
  });
  PDEVICE_OBJECT top = script.add(
      [&script](PDEVICE_OBJECT device, PIRP irp) {
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(script.lower(device), irp);
      },
      bottom);
  Outcome outcome;
  POWER_STATE d2;
  d2.DeviceState = PowerDeviceD2;
  PIRP irp = nullptr;
  KIRQL old;
  KeRaiseIrql(GetParam(), &old);
  NTSTATUS status = PoRequestPowerIrp(bottom, IRP_MN_SET_POWER, d2, Done, &outcome, &irp);
  KeLowerIrql(old);
  EXPECT_EQ(status, STATUS_PENDING);
  machine().pnp().settlePower();

  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.device, bottom);
  EXPECT_EQ(outcome.minor, IRP_MN_SET_POWER);
  EXPECT_EQ(outcome.state.DeviceState, PowerDeviceD2);
  EXPECT_EQ(outcome.context, &outcome);
  EXPECT_EQ(outcome.status, STATUS_SUCCESS);
  EXPECT_EQ(outcome.information, 7u);
  EXPECT_LE(outcome.irql, DISPATCH_LEVEL);

  // The trace: the dispatch at the top and the bottom, on the power
  // manager's thread at PASSIVE_LEVEL, and a power line for the send and
  // the completion.
  std::vector<std::string> dispatchedAt;
  int powerLines = 0;
  for (const emu::TraceEvent &e : machine().trace().events()) {
    if (e.irp == irp && e.kind == emu::TraceKind::Dispatch) {
      dispatchedAt.push_back(e.device == top ? "top" : e.device == bottom ? "bottom" : "?");
      EXPECT_EQ(e.thread, "power manager");
      EXPECT_EQ(e.irql, static_cast<unsigned>(PASSIVE_LEVEL));
    }
    if (e.kind == emu::TraceKind::Power && e.text.find("IRP_MN_SET_POWER device D2") != std::string::npos) {
      powerLines++;
    }
  }
  EXPECT_EQ(dispatchedAt, (std::vector<std::string>{"top", "bottom"}));
  EXPECT_GE(powerLines, 3);  // requested, sent to the top, sent to the bottom, done
}

INSTANTIATE_TEST_SUITE_P(Power, RequestedPower, ::testing::Values(PASSIVE_LEVEL, DISPATCH_LEVEL),
                         [](const auto &info) { return info.param == PASSIVE_LEVEL ? "FromPassive" : "FromDispatch"; });

struct WakeRequest {
  Outcome outcome;
  PIRP irp = nullptr;
  NTSTATUS send(PDEVICE_OBJECT target, SYSTEM_POWER_STATE from) {
    POWER_STATE state;
    state.SystemState = from;
    NTSTATUS status = PoRequestPowerIrp(target, IRP_MN_WAIT_WAKE, state, Done, &outcome, &irp);
    emu::Machine::current().pnp().settlePower();
    return status;
  }
};

// ---------------------------------------------------------------------------
// Sleep and wake, refused queries and stuck devices (the power test driver)
// ---------------------------------------------------------------------------
class PowerTransition : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    PowerScript::current = &script_;
    emu::PnpManagerOptions options;
    options.driverEntry = emu::testing::PowerScriptDriverEntry;
    options.powerTimeout = 2LL * 10000000;  // two seconds
    pnp_ = std::make_unique<emu::PnpManager>(options);
  }
  void TearDown() override {
    pnp_.reset();
    PowerScript::current = nullptr;
    MachineTest::TearDown();
  }
  PowerScript script_;
  std::unique_ptr<emu::PnpManager> pnp_;
};

// Children before parents going down, parents before children coming up;
// the function device hears of every transition.
TEST_F(PowerTransition, SleepAndWakeGoOverTheTreeInOrder) {
  script_.withChild = true;
  emu::Devnode &node = pnp_->plug();
  ASSERT_NE(node.child(), nullptr);
  ASSERT_EQ(node.child()->state(), emu::DevnodeState::Started);
  const std::string child = node.child()->name();
  const std::string parent = node.name();

  EXPECT_EQ(pnp_->sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(pnp_->systemState(), PowerSystemSleeping3);
  EXPECT_EQ(described(pnp_->powerRequests()),
            (std::vector<std::string>{child + " IRP_MN_QUERY_POWER S3 -> STATUS_SUCCESS",
                                      parent + " IRP_MN_QUERY_POWER S3 -> STATUS_SUCCESS",
                                      child + " IRP_MN_SET_POWER S3 -> STATUS_SUCCESS",
                                      parent + " IRP_MN_SET_POWER S3 -> STATUS_SUCCESS"}));
  EXPECT_EQ(pnp_->sleep(PowerSystemSleeping1), STATUS_INVALID_DEVICE_STATE);  // asleep already

  EXPECT_EQ(pnp_->wake(), STATUS_SUCCESS);
  EXPECT_EQ(pnp_->systemState(), PowerSystemWorking);
  std::vector<std::string> all = described(pnp_->powerRequests());
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[4], parent + " IRP_MN_SET_POWER S0 -> STATUS_SUCCESS");
  EXPECT_EQ(all[5], child + " IRP_MN_SET_POWER S0 -> STATUS_SUCCESS");
  EXPECT_EQ(script_.seen(),
            (std::vector<std::string>{"child IRP_MN_QUERY_POWER S3", "IRP_MN_QUERY_POWER S3",
                                      "child IRP_MN_SET_POWER S3", "IRP_MN_SET_POWER S3",
                                      "IRP_MN_SET_POWER S0", "child IRP_MN_SET_POWER S0"}));
  EXPECT_EQ(node.busPowerState(), PowerDeviceD0);  // nobody asked for another device state
  EXPECT_EQ(pnp_->wake(), STATUS_SUCCESS);          // awake already: nothing sent
  EXPECT_EQ(pnp_->powerRequests().size(), 6u);
  EXPECT_EQ(pnp_->sleep(PowerSystemWorking), STATUS_INVALID_PARAMETER);
}

// A printer armed for wake wakes the sleeping machine.
TEST_F(PowerTransition, RemoteWakeWakesTheMachine) {
  emu::Devnode &node = pnp_->plug();
  WakeRequest wake;
  ASSERT_EQ(wake.send(node.fdo(), PowerSystemSleeping1), STATUS_PENDING);
  EXPECT_EQ(pnp_->sleep(PowerSystemSleeping1), STATUS_SUCCESS);
  EXPECT_EQ(wake.outcome.calls, 0);  // sleeping does not end it
  EXPECT_TRUE(pnp_->remoteWake(node));
  EXPECT_EQ(wake.outcome.status, STATUS_SUCCESS);
  EXPECT_EQ(pnp_->systemState(), PowerSystemWorking);
  EXPECT_EQ(described(pnp_->powerRequests()).back(), node.name() + " IRP_MN_SET_POWER S0 -> STATUS_SUCCESS");
  // Not armed: the printer's signal wakes nothing.
  EXPECT_EQ(pnp_->sleep(PowerSystemSleeping1), STATUS_SUCCESS);
  EXPECT_FALSE(pnp_->remoteWake(node));
  EXPECT_EQ(pnp_->systemState(), PowerSystemSleeping1);
  EXPECT_EQ(pnp_->wake(), STATUS_SUCCESS);
}

// A refusal ends the transition: every node asked, the refusing one too, is
// told the system stays in S0, parents first; no set-power to the sleeping
// state goes out. A query of a lighter state the same driver accepts.
TEST_F(PowerTransition, RefusedQueryCancelsTheTransition) {
  emu::Devnode &first = pnp_->plug();
  emu::Devnode &second = pnp_->plug();
  script_.only = second.pdo();
  script_.refuseFrom = PowerSystemSleeping3;

  EXPECT_EQ(pnp_->sleep(PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(pnp_->systemState(), PowerSystemWorking);
  const std::string a = first.name();
  const std::string b = second.name();
  EXPECT_EQ(described(pnp_->powerRequests()),
            (std::vector<std::string>{a + " IRP_MN_QUERY_POWER S3 -> STATUS_SUCCESS",
                                      b + " IRP_MN_QUERY_POWER S3 -> STATUS_UNSUCCESSFUL",
                                      b + " IRP_MN_SET_POWER S0 -> STATUS_SUCCESS",
                                      a + " IRP_MN_SET_POWER S0 -> STATUS_SUCCESS"}));

  EXPECT_EQ(pnp_->sleep(PowerSystemSleeping1), STATUS_SUCCESS);
  EXPECT_EQ(pnp_->systemState(), PowerSystemSleeping1);
  EXPECT_EQ(pnp_->wake(), STATUS_SUCCESS);
  EXPECT_FALSE(machine().verifier().has(Rule::PowerTransitionStuck));
  EXPECT_FALSE(machine().verifier().has(Rule::PowerSystemSetFailed));
}

// A device that keeps its system set-power is reported once the time-out has
// run out (emulated time); the machine counts as asleep, and once the device
// lets the request go, it wakes as usual.
TEST_F(PowerTransition, DeviceThatHoldsTheTransitionUpIsReported) {
  emu::Devnode &node = pnp_->plug();
  script_.holdSystemSet = true;
  const int64_t before = machine().clock().now();

  EXPECT_EQ(pnp_->sleep(PowerSystemSleeping3), STATUS_IO_TIMEOUT);
  EXPECT_GE(machine().clock().now() - before, 2LL * 10000000);
  ASSERT_EQ(machine().verifier().expect(Rule::PowerTransitionStuck), 1u);
  EXPECT_NE(machine().verifier().all().back().message.find(node.name()), std::string::npos);
  EXPECT_EQ(pnp_->systemState(), PowerSystemSleeping3);
  ASSERT_NE(script_.held(), nullptr);

  script_.release();
  EXPECT_EQ(pnp_->wake(), STATUS_SUCCESS);
  EXPECT_EQ(script_.seen(), (std::vector<std::string>{"IRP_MN_QUERY_POWER S3", "IRP_MN_SET_POWER S3",
                                                      "IRP_MN_SET_POWER S0"}));
  EXPECT_TRUE(machine().verifier().errors().empty()) << machine().verifier().report();
}

// A query that ends without PoStartNextPowerIrp from the function driver
// blocks its system queue: the set-power behind it never arrives, which the
// verifier reports, and the transition is stuck.
TEST_F(PowerTransition, MissingStartNextBlocksTheTransition) {
  pnp_->plug();
  script_.startNext = false;
  EXPECT_EQ(pnp_->sleep(PowerSystemSleeping3), STATUS_IO_TIMEOUT);
  EXPECT_EQ(script_.seen(), (std::vector<std::string>{"IRP_MN_QUERY_POWER S3"}));
  EXPECT_EQ(machine().verifier().expect(Rule::PowerIrpWithoutStartNext), 1u);
  EXPECT_GE(machine().verifier().expect(Rule::PowerQueueBlocked), 1u);
  EXPECT_EQ(machine().verifier().expect(Rule::PowerTransitionStuck), 1u);
  pnp_.reset();
  finishMachine();
  machine().verifier().expect(Rule::PowerQueueBlocked);  // still held at the end
  EXPECT_TRUE(machine().verifier().errors().empty()) << machine().verifier().report();
}

// Set-power cannot be refused: a driver that fails one is reported, on the
// way down and on the way up; the transition goes on.
TEST_F(PowerTransition, FailedSystemSetPowerIsReported) {
  pnp_->plug();
  script_.systemSetStatus = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(pnp_->sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(pnp_->wake(), STATUS_SUCCESS);
  EXPECT_EQ(machine().verifier().expect(Rule::PowerSystemSetFailed), 2u);
  EXPECT_EQ(pnp_->systemState(), PowerSystemWorking);
}

// ---------------------------------------------------------------------------
// Wait-wake and device power with the driver
// ---------------------------------------------------------------------------
class SystemPower : public vodevuza::test::PrinterFixture {};


// Through the driver's stack: the bus holds the wait-wake until the printer
// signals a wake; one at a time; a cancel ends it.
TEST_F(SystemPower, WaitWakeIsHeldUntilRemoteWakeOrCancel) {
  WakeRequest wake;
  ASSERT_EQ(wake.send(fdo(), PowerSystemSleeping1), STATUS_PENDING);
  EXPECT_TRUE(usb().waitWakePending());
  EXPECT_EQ(wake.outcome.calls, 0);
  WakeRequest second;
  second.send(fdo(), PowerSystemSleeping1);
  EXPECT_EQ(second.outcome.status, STATUS_DEVICE_BUSY);

  EXPECT_TRUE(pnp().remoteWake(printer()));
  EXPECT_EQ(wake.outcome.calls, 1);
  EXPECT_EQ(wake.outcome.minor, IRP_MN_WAIT_WAKE);
  EXPECT_EQ(wake.outcome.state.SystemState, PowerSystemSleeping1);
  EXPECT_EQ(wake.outcome.status, STATUS_SUCCESS);
  EXPECT_EQ(pnp().systemState(), PowerSystemWorking);
  EXPECT_FALSE(pnp().remoteWake(printer()));  // nothing armed any more

  WakeRequest cancelled;
  ASSERT_EQ(cancelled.send(fdo(), PowerSystemSleeping1), STATUS_PENDING);
  EXPECT_TRUE(IoCancelIrp(cancelled.irp));
  EXPECT_EQ(cancelled.outcome.status, STATUS_CANCELLED);
  EXPECT_FALSE(usb().waitWakePending());
  EXPECT_FALSE(pnp().remoteWake(printer()));
}

// Outside D0 the bus fails transfers as the platform's USB stack fails a
// suspended device's requests; it records the state and takes no wait-wake
// from a state deeper than DeviceWake.
TEST_F(SystemPower, TransfersFailOutsideD0) {
  auto setPower = [this](DEVICE_POWER_STATE state) {
    Outcome outcome;
    POWER_STATE s;
    s.DeviceState = state;
    EXPECT_EQ(PoRequestPowerIrp(fdo(), IRP_MN_SET_POWER, s, Done, &outcome, nullptr), STATUS_PENDING);
    machine().pnp().settlePower();
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
  };
  auto descriptor = [this](USBD_STATUS *usbd) {
    USB_DEVICE_DESCRIPTOR buffer{};
    URB urb = usbtest::descriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, 0, &buffer, sizeof buffer);
    NTSTATUS status = usbtest::submit(printer().pdo(), &urb);
    *usbd = urb.UrbHeader.Status;
    return status;
  };
  USBD_STATUS usbd = 0;
  for (DEVICE_POWER_STATE state : {PowerDeviceD2, PowerDeviceD3}) {
    SCOPED_TRACE(static_cast<int>(state));
    setPower(state);
    EXPECT_EQ(printer().busPowerState(), state);
    EXPECT_EQ(printer().powerStates().front().devicePower, state);  // the PDO's PoSetPowerState
    EXPECT_EQ(descriptor(&usbd), STATUS_DEVICE_POWERED_OFF);
    EXPECT_EQ(usbd, USBD_STATUS_DEV_NOT_RESPONDING);
  }
  WakeRequest deep;
  deep.send(fdo(), PowerSystemSleeping1);
  EXPECT_EQ(deep.outcome.status, STATUS_INVALID_DEVICE_STATE);  // D3 is deeper than DeviceWake D2
  setPower(PowerDeviceD0);
  EXPECT_EQ(descriptor(&usbd), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Capabilities from the printer description
// ---------------------------------------------------------------------------
struct CapabilityCase {
  const char *name;
  emu::PrinterDescription description;
  DEVICE_POWER_STATE s3;
  DEVICE_POWER_STATE deviceWake;
  SYSTEM_POWER_STATE systemWake;
  bool d1, d2, wakeFromD2, wakeFromD3;
  NTSTATUS waitWake;  // what a wait-wake from S1 gets in D0
};

CapabilityCase defaultCase() {
  return {"Default", {}, PowerDeviceD3, PowerDeviceD2, PowerSystemSleeping1, false, true, true, false, STATUS_PENDING};
}
CapabilityCase cannotWake() {
  CapabilityCase c = defaultCase();
  c.name = "CannotWake";
  c.description.remoteWake = false;
  c.deviceWake = PowerDeviceUnspecified;
  c.systemWake = PowerSystemUnspecified;
  c.wakeFromD2 = false;
  c.waitWake = STATUS_NOT_SUPPORTED;
  return c;
}
CapabilityCase onlyD3() {
  CapabilityCase c = defaultCase();
  c.name = "OnlyD3";
  c.description.power.deviceState = {0, 1, 4, 4, 4, 4, 4};
  c.description.power.deviceD2 = false;
  c.description.power.wakeFromD2 = false;
  c.description.power.wakeFromD3 = true;
  c.description.power.deviceWake = 4;
  c.description.power.systemWake = 4;  // S3
  c.deviceWake = PowerDeviceD3;
  c.systemWake = PowerSystemSleeping3;
  c.d2 = false;
  c.wakeFromD2 = false;
  c.wakeFromD3 = true;
  return c;
}

class PowerCapabilities : public vodevuza::test::PrinterFixture,
                          public ::testing::WithParamInterface<CapabilityCase> {
 protected:
  emu::PrinterDescription PrinterAtSetUp() const override { return GetParam().description; }
};

TEST_P(PowerCapabilities, ComeFromTheDescription) {
  const CapabilityCase &c = GetParam();
  DEVICE_CAPABILITIES caps = printer().capabilities();
  EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
  EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], c.s3);
  EXPECT_EQ(caps.DeviceWake, c.deviceWake);
  EXPECT_EQ(caps.SystemWake, c.systemWake);
  EXPECT_EQ(caps.DeviceD1 != 0, c.d1);
  EXPECT_EQ(caps.DeviceD2 != 0, c.d2);
  EXPECT_EQ(caps.WakeFromD2 != 0, c.wakeFromD2);
  EXPECT_EQ(caps.WakeFromD3 != 0, c.wakeFromD3);

  WakeRequest wake;
  wake.send(fdo(), PowerSystemSleeping1);
  EXPECT_EQ(wake.outcome.calls == 0 ? STATUS_PENDING : wake.outcome.status, c.waitWake);
  if (wake.outcome.calls == 0) {
    EXPECT_TRUE(pnp().remoteWake(printer()));
    EXPECT_EQ(wake.outcome.status, STATUS_SUCCESS);
  } else {
    EXPECT_FALSE(pnp().remoteWake(printer()));
  }
}

INSTANTIATE_TEST_SUITE_P(Power, PowerCapabilities, ::testing::Values(defaultCase(), cannotWake(), onlyD3()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

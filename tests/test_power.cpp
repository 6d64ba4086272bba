// Power of the function device and of the child port device: system power
// changes mapped to device power requests, DevicePower kept as the requests
// pass, wait-wake, self-suspend on open and close, and the child carrying
// system power changes over to the function device.
//
// A power filter of the test sits between the function device and the bus's
// PDO: it records every power request on its way down and can hold a device
// request or fail one at once. The tests wait on events and states only, so
// they hold whether the power manager sends a requested IRP inline or from a
// thread of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emu/faults.h"
#include "emu/machine.h"
#include "emu/pnp.h"
#include "emu/threads.h"
#include "emu/trace.h"
#include "emu/usb_bus.h"
#include "emu/user.h"
#include "irp_helpers.h"
#include "machine_fixture.h"
#include "printer_fixture.h"
#include "script_driver.h"

namespace {

using vodevuza::test::kOutPipe;
using vodevuza::test::PrinterFixture;

// "S3", "D2", "W" (wait-wake), "Q4" (query S4), "QD3": what a power request
// asks for.
std::string PowerName(PIO_STACK_LOCATION stack) {
  switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE: return "W";
    case IRP_MN_SET_POWER:
    case IRP_MN_QUERY_POWER: {
      std::string prefix = stack->MinorFunction == IRP_MN_QUERY_POWER ? "Q" : "";
      if (stack->Parameters.Power.Type == SystemPowerState)
        return prefix + "S" + std::to_string(stack->Parameters.Power.State.SystemState - 1);
      return prefix + "D" + std::to_string(stack->Parameters.Power.State.DeviceState - 1);
    }
    default: return "minor " + std::to_string(stack->MinorFunction);
  }
}

// The test's device between the function device and the PDO.
class PowerFilter {
 public:
  explicit PowerFilter(PDEVICE_OBJECT pdo) {
    device_ = script_.add([this](PDEVICE_OBJECT device, PIRP irp) { return dispatch(device, irp); },
                          pdo);
    device_->Flags |= DO_POWER_PAGABLE;
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
  }
  PDEVICE_OBJECT device() const { return device_; }

  // The next device set-power request for `name` ("D0") stays here until
  // Release(); the event is set when it has arrived.
  void Hold(const std::string &name) {
    std::lock_guard lock(mutex_);
    holdName_ = name;
    held_.reset();
  }
  bool WaitHeld() { return held_.wait(kWait); }
  void Release() {
    PIRP irp = nullptr;
    {
      std::lock_guard lock(mutex_);
      irp = heldIrp_;
      heldIrp_ = nullptr;
    }
    ASSERT_NE(irp, nullptr);
    // Copied, not skipped: the location here is marked pending, the bus's
    // must start clean.
    PoStartNextPowerIrp(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    PoCallDriver(lower(), irp);
  }
  // The next device set-power request for `name` fails here at once.
  void FailAtOnce(const std::string &name, NTSTATUS status) {
    std::lock_guard lock(mutex_);
    failName_ = name;
    failStatus_ = status;
  }
  // Set once a wait-wake request has been passed to the bus and is pending
  // there (or ended).
  bool WaitWakePassed() { return wakePassed_.wait(kWait); }

  std::vector<std::string> Seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void ClearSeen() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }
  // Power requests that reached the filter above PASSIVE_LEVEL.
  int RaisedArrivals() const { return raised_; }

  static constexpr int64_t kWait = 5 * emu::kSecond;

 private:
  PDEVICE_OBJECT lower() const { return script_.lower(device_); }

  NTSTATUS dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_POWER) {
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(lower(), irp);
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) raised_++;
    const std::string name = PowerName(stack);
    bool hold = false;
    std::optional<NTSTATUS> fail;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(name);
      if (stack->MinorFunction == IRP_MN_SET_POWER && name == holdName_) {
        holdName_.clear();
        heldIrp_ = irp;
        hold = true;
      } else if (stack->MinorFunction == IRP_MN_SET_POWER && name == failName_) {
        failName_.clear();
        fail = failStatus_;
      }
    }
    if (hold) {
      IoMarkIrpPending(irp);
      held_.set();
      return STATUS_PENDING;
    }
    PoStartNextPowerIrp(irp);
    if (fail) return emu::testing::completeWith(irp, *fail);
    IoSkipCurrentIrpStackLocation(irp);
    const bool wake = stack->MinorFunction == IRP_MN_WAIT_WAKE;
    NTSTATUS status = PoCallDriver(lower(), irp);
    if (wake) wakePassed_.set();
    return status;
  }

  emu::testing::ScriptDriver script_;
  PDEVICE_OBJECT device_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  std::string holdName_;
  std::string failName_;
  NTSTATUS failStatus_ = STATUS_UNSUCCESSFUL;
  PIRP heldIrp_ = nullptr;
  emu::Event held_;
  emu::Event wakePassed_;
  int raised_ = 0;
};

// A power request the test asks the power manager for, and what its
// completion function learned.
struct Requested {
  emu::Event done;
  PIRP irp = nullptr;
  NTSTATUS status = STATUS_PENDING;
  NTSTATUS requestStatus = STATUS_PENDING;

  static VOID NTAPI Done(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                         PIO_STATUS_BLOCK ioStatus) {
    auto *r = static_cast<Requested *>(context);
    r->status = ioStatus->Status;
    r->done.set();
  }
  bool Wait() { return done.wait(PowerFilter::kWait); }
};

POWER_STATE DeviceState(DEVICE_POWER_STATE state) {
  POWER_STATE s;
  s.DeviceState = state;
  return s;
}
POWER_STATE SystemState(SYSTEM_POWER_STATE state) {
  POWER_STATE s;
  s.SystemState = state;
  return s;
}

// The printer plugged, the test's power filter on its PDO and the driver
// added above it and started; nothing opened.
class PowerRig {
 public:
  explicit PowerRig(emu::PrinterDescription description = emu::defaultPrinterDescription())
      : machine_(emu::testing::deterministicOptions()) {
    bus_ = std::make_unique<emu::UsbBus>();
    driver_ = machine_.pnp().loadDriver("VODEVUZA", DriverEntry);
    device_ = &bus_->plug(std::move(description));
    filter_ = std::make_unique<PowerFilter>(device_->pdo());
    started_ = driver_ != nullptr &&
               machine_.pnp().addDevice(driver_, device_->pdo()) == STATUS_SUCCESS &&
               machine_.pnp().sendPnp(device_->pdo(), IRP_MN_START_DEVICE).status ==
                   STATUS_SUCCESS;
    if (started_) {
      fdo_ = filter_->device()->AttachedDevice;
      std::vector<std::string> links = machine_.user().interfaces(GUID_CLASS_VODEVUZA);
      started_ = links.size() == 1;
      if (started_) link_ = links[0];
    }
  }

  // Closes what is open, removes and unloads; the verifier's report.
  std::string Finish() {
    for (emu::UserFile &file : files_)
      if (file.isOpen()) file.close();
    if (fdo_ != nullptr) {
      if (!surpriseRemoved_) machine_.pnp().sendPnp(device_->pdo(), IRP_MN_SURPRISE_REMOVAL);
      machine_.pnp().sendPnp(device_->pdo(), IRP_MN_REMOVE_DEVICE);
      fdo_ = nullptr;
    }
    filter_.reset();
    bus_.reset();
    if (driver_ != nullptr) {
      machine_.pnp().unloadDriver(driver_);
      driver_ = nullptr;
    }
    return machine_.finish();
  }
  ~PowerRig() {
    if (bus_ != nullptr) Finish();
  }

  bool started() const { return started_; }
  emu::Machine &machine() { return machine_; }
  emu::UsbDevice &usb() { return *device_; }
  emu::UsbBus &bus() { return *bus_; }
  PowerFilter &filter() { return *filter_; }
  PDEVICE_OBJECT fdo() const { return fdo_; }
  PDEVICE_OBJECT pdo() const { return device_->pdo(); }
  PCFK_CORE core() { return CfkGetCore(fdo_); }

  // Opens pipe N (or no pipe when negative); the file stays with the rig.
  // The power manager sends the power-down of a last close from its own
  // thread, and the close does not wait for it: a test that looks at the
  // device's power state afterwards lets it be sent first.
  void Settle() { machine_.pnp().settlePower(); }

  NTSTATUS Open(long pipe, emu::UserFile **file = nullptr) {
    files_.emplace_back();
    if (file) *file = &files_.back();
    return machine_.user().open(pipe < 0 ? link_ : link_ + "\\PIPE" + std::to_string(pipe),
                                files_.back());
  }
  emu::UserFile &File(size_t index) { return files_[index]; }

  // A system set-power request as the power manager sends it, waited for.
  // Both return once the power manager's thread is done with what the
  // request set off, so that the driver's references can be counted.
  NTSTATUS SetSystem(SYSTEM_POWER_STATE state) {
    NTSTATUS status = machine_.pnp()
                          .sendPower(pdo(), IRP_MN_SET_POWER, SystemPowerState, SystemState(state))
                          .status;
    Settle();
    return status;
  }
  // A device set-power request asked of the power manager for the stack.
  NTSTATUS RequestDevice(DEVICE_POWER_STATE state, Requested &r) {
    return PoRequestPowerIrp(pdo(), IRP_MN_SET_POWER, DeviceState(state), Requested::Done, &r,
                             nullptr);
  }
  NTSTATUS SetDevice(DEVICE_POWER_STATE state) {
    Requested r;
    if (RequestDevice(state, r) != STATUS_PENDING) return STATUS_UNSUCCESSFUL;
    if (!r.Wait()) return STATUS_TIMEOUT;
    Settle();
    return r.status;
  }

  // A wait-wake request for the stack, sent from a thread of its own: the
  // driver's dispatch routine stays with it until the bus completes it.
  void StartWaitWake(Requested &r, SYSTEM_POWER_STATE wakeFrom = PowerSystemSleeping1) {
    waker_ = std::make_unique<emu::SystemThread>("wait-wake requester", [this, &r, wakeFrom] {
      r.requestStatus = PoRequestPowerIrp(pdo(), IRP_MN_WAIT_WAKE, SystemState(wakeFrom),
                                          Requested::Done, &r, &r.irp);
    });
  }
  // Also waits for the power manager's thread that sent the wait-wake to
  // come back out of the driver.
  void JoinWaitWake() {
    if (waker_) {
      ASSERT_TRUE(waker_->join(PowerFilter::kWait));
    }
    waker_.reset();
    Settle();
  }

  void SurpriseRemove() {
    surpriseRemoved_ = true;
    machine_.pnp().sendPnp(pdo(), IRP_MN_SURPRISE_REMOVAL);
  }

 private:
  emu::Machine machine_;
  std::unique_ptr<emu::UsbBus> bus_;
  std::unique_ptr<PowerFilter> filter_;
  PDRIVER_OBJECT driver_ = nullptr;
  emu::UsbDevice *device_ = nullptr;
  PDEVICE_OBJECT fdo_ = nullptr;
  std::string link_;
  std::deque<emu::UserFile> files_;
  std::unique_ptr<emu::SystemThread> waker_;
  bool surpriseRemoved_ = false;
  bool started_ = false;
};

using Strings = std::vector<std::string>;

#define EXPECT_CLEAN(rig) EXPECT_EQ((rig).Finish(), "")

// A printer whose wake state is `deviceWake` and whose every sleeping state
// keeps it at D2 (so self-suspend lowers it to D2).
emu::PrinterDescription Printer(std::uint8_t deviceWake = 3, std::uint8_t systemWake = 4) {
  emu::PrinterDescription d = emu::defaultPrinterDescription();
  d.power.deviceState = {0, 1, 3, 3, 3, 4, 4};
  d.power.deviceWake = deviceWake;
  d.power.systemWake = systemWake;
  return d;
}

//
// System set-power requests.
//

struct SystemCase {
  const char *name;
  // Brings the device where the case starts; nothing of it stays in Seen().
  std::function<void(PowerRig &)> before;
  SYSTEM_POWER_STATE state;
  Strings seen;  // at the filter, in order
  DEVICE_POWER_STATE after;
};

void Nothing(PowerRig &) {}

void InD0(PowerRig &rig) { ASSERT_EQ(rig.SetDevice(PowerDeviceD0), STATUS_SUCCESS); }

// Self-suspended to D3: a wait-wake refused in D0 leaves PowerDownLevel at
// the printer's DeviceWake (D3 here); an open and a close then lower it.
void SelfSuspendedToD3(PowerRig &rig) {
  InD0(rig);
  Requested wake;
  rig.StartWaitWake(wake);
  ASSERT_TRUE(wake.Wait());
  rig.JoinWaitWake();
  ASSERT_EQ(wake.status, STATUS_INVALID_DEVICE_STATE);
  ASSERT_EQ(rig.core()->PowerDownLevel, PowerDeviceD3);
  emu::UserFile *file = nullptr;
  ASSERT_EQ(rig.Open(kOutPipe, &file), STATUS_SUCCESS);
  ASSERT_EQ(file->close(), STATUS_SUCCESS);
  rig.Settle();
  ASSERT_EQ(rig.core()->DevicePower, PowerDeviceD3);
}

class SystemPower : public ::testing::TestWithParam<SystemCase> {};

TEST_P(SystemPower, AsksForTheMappedDeviceStateBeforeTheSystemRequestGoesDown) {
  const SystemCase &c = GetParam();
  PowerRig rig(Printer(/*deviceWake D3*/ 4));
  ASSERT_TRUE(rig.started());
  c.before(rig);
  rig.filter().ClearSeen();

  EXPECT_EQ(rig.SetSystem(c.state), STATUS_SUCCESS);
  EXPECT_EQ(rig.filter().Seen(), c.seen);
  EXPECT_EQ(rig.core()->DevicePower, c.after);
  EXPECT_EQ(rig.usb().powerState(), c.after == PowerDeviceUnspecified ? PowerDeviceD0 : c.after);
  EXPECT_EQ(rig.core()->PendingSystemIrp, nullptr);
  EXPECT_EQ(rig.core()->PendingIoCount, 1);
  EXPECT_EQ(rig.filter().RaisedArrivals(), 0);
  EXPECT_CLEAN(rig);
}

INSTANTIATE_TEST_SUITE_P(
    Fdo, SystemPower,
    ::testing::Values(
        SystemCase{"S0InD0IsPassedStraightDown", InD0, PowerSystemWorking, {"S0"}, PowerDeviceD0},
        SystemCase{"S0BeforeAnyDeviceRequestAsksForD0", Nothing, PowerSystemWorking,
                   {"D0", "S0"}, PowerDeviceD0},
        SystemCase{"S3WithoutWaitWakeAsksForD3", InD0, PowerSystemSleeping3, {"D3", "S3"},
                   PowerDeviceD3},
        SystemCase{"S4WithoutWaitWakeAsksForD3", InD0, PowerSystemHibernate, {"D3", "S4"},
                   PowerDeviceD3},
        SystemCase{"S3SelfSuspendedToD3IsPassedStraightDown", SelfSuspendedToD3,
                   PowerSystemSleeping3, {"S3"}, PowerDeviceD3}),
    [](const ::testing::TestParamInfo<SystemCase> &info) { return std::string(info.param.name); });

// D3 is recorded as the device request passes the function device, so the
// driver already sees it while the request is still below.
TEST(SystemPowerOrder, D3IsRecordedBeforeTheSystemRequestGoesDown) {
  PowerRig rig;
  ASSERT_TRUE(rig.started());
  ASSERT_EQ(rig.SetDevice(PowerDeviceD0), STATUS_SUCCESS);
  rig.filter().ClearSeen();
  rig.filter().Hold("D3");
  NTSTATUS status = STATUS_PENDING;
  emu::SystemThread sleeper("S3", [&] { status = rig.SetSystem(PowerSystemSleeping3); });
  ASSERT_TRUE(rig.filter().WaitHeld());
  EXPECT_EQ(rig.core()->DevicePower, PowerDeviceD3);
  EXPECT_NE(rig.core()->PendingSystemIrp, nullptr);
  EXPECT_EQ(rig.filter().Seen(), Strings{"D3"});
  EXPECT_FALSE(sleeper.finished());

  rig.filter().Release();
  ASSERT_TRUE(sleeper.join(PowerFilter::kWait));
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(rig.filter().Seen(), (Strings{"D3", "S3"}));
  EXPECT_EQ(rig.core()->PendingSystemIrp, nullptr);
  EXPECT_CLEAN(rig);
}

// While a wait-wake is outstanding, sleeping maps to the printer's own
// DeviceState: D2 for S3 here, asked for from D3, the printer's DeviceWake.
TEST(SystemPowerWaitWake, S3WithAWaitWakeOutstandingAsksForTheCapabilitiesState) {
  PowerRig rig(Printer(/*deviceWake D3*/ 4));
  ASSERT_TRUE(rig.started());
  ASSERT_EQ(rig.SetDevice(PowerDeviceD3), STATUS_SUCCESS);
  Requested wake;
  rig.StartWaitWake(wake, PowerSystemSleeping3);
  ASSERT_TRUE(rig.filter().WaitWakePassed());
  ASSERT_TRUE(rig.usb().waitWakePending());
  EXPECT_TRUE(rig.core()->WaitWakeEnabled);
  rig.filter().ClearSeen();

  EXPECT_EQ(rig.SetSystem(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(rig.filter().Seen(), (Strings{"D2", "S3"}));
  EXPECT_EQ(rig.core()->DevicePower, PowerDeviceD2);
  EXPECT_EQ(rig.usb().powerState(), PowerDeviceD2);

  // The remote wake ends the wait-wake; no pipe is open, so nothing more.
  rig.filter().ClearSeen();
  ASSERT_TRUE(rig.usb().signalWake());
  ASSERT_TRUE(wake.Wait());
  rig.JoinWaitWake();
  EXPECT_EQ(wake.status, STATUS_SUCCESS);
  EXPECT_FALSE(rig.core()->WaitWakeEnabled);
  EXPECT_EQ(rig.filter().Seen(), Strings{});
  EXPECT_EQ(rig.SetSystem(PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(rig.filter().Seen(), (Strings{"D0", "S0"}));
  EXPECT_EQ(rig.core()->DevicePower, PowerDeviceD0);
  EXPECT_CLEAN(rig);
}

//
// Wait-wake.
//

struct WakeCase {
  const char *name;
  std::uint8_t deviceWake;
  DEVICE_POWER_STATE devicePower;  // set before the wait-wake arrives
  bool accepted;                   // by the driver, which passes it down
  // What the bus does with it: STATUS_PENDING when it holds it, else its
  // refusal (a device deeper than DeviceWake cannot signal a wake).
  NTSTATUS busAnswer = STATUS_PENDING;
};

class WaitWake : public ::testing::TestWithParam<WakeCase> {};

TEST_P(WaitWake, IsTakenOnlyAtDeviceWakeOrDeeperAndReplacesPowerDownLevelEitherWay) {
  const WakeCase &c = GetParam();
  PowerRig rig(Printer(c.deviceWake));
  ASSERT_TRUE(rig.started());
  ASSERT_EQ(rig.SetDevice(c.devicePower), STATUS_SUCCESS);
  rig.filter().ClearSeen();

  Requested wake;
  rig.StartWaitWake(wake);
  if (!c.accepted) {
    ASSERT_TRUE(wake.Wait());
    rig.JoinWaitWake();
    EXPECT_EQ(wake.status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(rig.filter().Seen(), Strings{});  // never passed down
  } else if (c.busAnswer != STATUS_PENDING) {
    ASSERT_TRUE(rig.filter().WaitWakePassed());
    ASSERT_TRUE(wake.Wait());
    rig.JoinWaitWake();
    EXPECT_EQ(wake.status, c.busAnswer);
    EXPECT_EQ(rig.filter().Seen(), Strings{"W"});
  } else {
    ASSERT_TRUE(rig.filter().WaitWakePassed());
    EXPECT_TRUE(rig.usb().waitWakePending());
    EXPECT_TRUE(rig.core()->WaitWakeEnabled);
    // Cancelled by its requester: the bus ends it, the driver completes it.
    IoCancelIrp(wake.irp);
    ASSERT_TRUE(wake.Wait());
    rig.JoinWaitWake();
    EXPECT_EQ(wake.status, STATUS_CANCELLED);
    EXPECT_EQ(rig.filter().Seen(), Strings{"W"});
  }
  EXPECT_EQ(wake.requestStatus, STATUS_PENDING);
  EXPECT_FALSE(rig.core()->WaitWakeEnabled);
  EXPECT_EQ(rig.core()->PowerDownLevel, static_cast<DEVICE_POWER_STATE>(c.deviceWake));
  EXPECT_EQ(rig.core()->PendingIoCount, 1);
  EXPECT_CLEAN(rig);
}

INSTANTIATE_TEST_SUITE_P(
    Fdo, WaitWake,
    ::testing::Values(WakeCase{"RefusedInD0", 3, PowerDeviceD0, false},
                      WakeCase{"RefusedShallowerThanDeviceWake", 3, PowerDeviceD1, false},
                      WakeCase{"AcceptedAtDeviceWake", 3, PowerDeviceD2, true},
                      WakeCase{"AcceptedDeeperThanDeviceWake", 3, PowerDeviceD3, true,
                               STATUS_INVALID_DEVICE_STATE},
                      WakeCase{"RefusedInD0WithDeviceWakeD3", 4, PowerDeviceD0, false}),
    [](const ::testing::TestParamInfo<WakeCase> &info) { return std::string(info.param.name); });

// A remote wake with a pipe open brings the device back to D0 before the
// wait-wake is completed.
TEST(WaitWakeEnd, ARemoteWakeWithAPipeOpenRaisesTheDevice) {
  PowerRig rig(Printer(3));
  ASSERT_TRUE(rig.started());
  ASSERT_EQ(rig.Open(kOutPipe), STATUS_SUCCESS);
  ASSERT_EQ(rig.SetDevice(PowerDeviceD2), STATUS_SUCCESS);
  Requested wake;
  rig.StartWaitWake(wake);
  ASSERT_TRUE(rig.filter().WaitWakePassed());
  rig.filter().ClearSeen();

  ASSERT_TRUE(rig.usb().signalWake());
  ASSERT_TRUE(wake.Wait());
  rig.JoinWaitWake();
  EXPECT_EQ(wake.status, STATUS_SUCCESS);
  EXPECT_EQ(rig.filter().Seen(), Strings{"D0"});
  EXPECT_EQ(rig.core()->DevicePower, PowerDeviceD0);
  EXPECT_EQ(rig.usb().powerState(), PowerDeviceD0);
  std::vector<uint8_t> data(10, 0x5A);
  EXPECT_EQ(rig.File(0).write(data.data(), 10).status, STATUS_SUCCESS);
  EXPECT_CLEAN(rig);
}

//
// Device set-power requests.
//

// The bus fails a D0 request at once: the requester still sees success, the
// driver records D0, and its dispatch reports what the request was completed
// with (the verifier checks that).
TEST(DevicePower, AD0RequestTheBusFailsIsStillReportedAsSuccess) {
  PowerRig rig;
  ASSERT_TRUE(rig.started());
  ASSERT_EQ(rig.SetDevice(PowerDeviceD2), STATUS_SUCCESS);
  rig.filter().FailAtOnce("D0", STATUS_UNSUCCESSFUL);
  EXPECT_EQ(rig.SetDevice(PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(rig.core()->DevicePower, PowerDeviceD0);
  EXPECT_EQ(rig.core()->PendingIoCount, 1);

  // So is the power-up an open waits for.
  ASSERT_EQ(rig.SetDevice(PowerDeviceD2), STATUS_SUCCESS);
  rig.filter().FailAtOnce("D0", STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(rig.Open(kOutPipe), STATUS_SUCCESS);
  EXPECT_EQ(rig.core()->DevicePower, PowerDeviceD0);
  EXPECT_EQ(rig.core()->SelfPowerPending, 0);
  EXPECT_CLEAN(rig);
}

// Other set-power types and other minor codes go down as they came.
TEST(DevicePower, OtherRequestsArePassedDown) {
  PowerRig rig;
  ASSERT_TRUE(rig.started());
  EXPECT_EQ(rig.machine()
                .pnp()
                .sendPower(rig.pdo(), IRP_MN_QUERY_POWER, SystemPowerState,
                           SystemState(PowerSystemHibernate))
                .status,
            STATUS_SUCCESS);
  EXPECT_EQ(rig.machine()
                .pnp()
                .sendPower(rig.pdo(), IRP_MN_QUERY_POWER, DevicePowerState,
                           DeviceState(PowerDeviceD3))
                .status,
            STATUS_SUCCESS);
  EXPECT_EQ(rig.machine()
                .pnp()
                .sendPower(rig.pdo(), IRP_MN_POWER_SEQUENCE, DevicePowerState,
                           DeviceState(PowerDeviceD0))
                .status,
            STATUS_NOT_SUPPORTED);
  EXPECT_EQ(rig.filter().Seen(), (Strings{"QS4", "QD3", "minor 1"}));
  EXPECT_EQ(rig.core()->DevicePower, PowerDeviceUnspecified);
  EXPECT_CLEAN(rig);
}

//
// Self-suspend.
//

// PowerDownLevel unspecified (every sleeping state D3) or D0: opens and
// closes never ask for a power change.
TEST(SelfSuspend, APowerDownLevelOfUnspecifiedOrD0NeverChangesTheDevice) {
  for (std::uint8_t s1 : {std::uint8_t{4}, std::uint8_t{1}}) {
    SCOPED_TRACE(s1);
    emu::PrinterDescription d = emu::defaultPrinterDescription();
    d.power.deviceState = {0, 1, s1, 4, 4, 4, 4};
    PowerRig rig(d);
    ASSERT_TRUE(rig.started());
    EXPECT_EQ(rig.core()->PowerDownLevel, s1 == 4 ? PowerDeviceUnspecified : PowerDeviceD0);
    for (int round = 0; round < 2; ++round) {
      emu::UserFile *file = nullptr;
      ASSERT_EQ(rig.Open(kOutPipe, &file), STATUS_SUCCESS);
      EXPECT_EQ(file->close(), STATUS_SUCCESS);
    }
    rig.Settle();
    EXPECT_EQ(rig.filter().Seen(), Strings{});
    EXPECT_EQ(rig.core()->DevicePower, PowerDeviceUnspecified);
    EXPECT_CLEAN(rig);
  }
}

// The first open after add-device asks for D0 although the device works:
// nothing has recorded its state yet. Closing one of two pipes asks
// nothing; closing the second lowers the device, and the close does not
// wait for it.
TEST(SelfSuspend, FirstOpenRaisesTheLastCloseLowersWithoutWaiting) {
  PowerRig rig;
  ASSERT_TRUE(rig.started());
  ASSERT_EQ(rig.core()->PowerDownLevel, PowerDeviceD2);
  emu::UserFile *out = nullptr;
  emu::UserFile *in = nullptr;
  ASSERT_EQ(rig.Open(kOutPipe, &out), STATUS_SUCCESS);
  EXPECT_EQ(rig.filter().Seen(), Strings{"D0"});
  EXPECT_EQ(rig.core()->DevicePower, PowerDeviceD0);
  ASSERT_EQ(rig.Open(vodevuza::test::kInPipe, &in), STATUS_SUCCESS);
  EXPECT_EQ(rig.filter().Seen(), Strings{"D0"});

  EXPECT_EQ(in->close(), STATUS_SUCCESS);
  rig.Settle();  // a power change asked for would have gone out by now
  EXPECT_EQ(rig.filter().Seen(), Strings{"D0"});
  EXPECT_EQ(rig.core()->DevicePower, PowerDeviceD0);

  rig.filter().Hold("D2");
  EXPECT_EQ(out->close(), STATUS_SUCCESS);  // returns with D2 still held below
  ASSERT_TRUE(rig.filter().WaitHeld());
  EXPECT_NE(rig.core()->SelfPowerPending, 0);  // until the power-down has passed
  EXPECT_EQ(rig.core()->DevicePower, PowerDeviceD2);
  rig.filter().Release();
  EXPECT_EQ(rig.filter().Seen(), (Strings{"D0", "D2"}));
  EXPECT_EQ(rig.usb().powerState(), PowerDeviceD2);
  EXPECT_CLEAN(rig);
}

// An open at PowerDownLevel completes only once its D0 request has; so does
// the open after the next lowering. Control requests on a handle without a
// pipe meanwhile fail as the bus fails them on a suspended printer, without
// being sent.
TEST(SelfSuspend, AnOpenAtThePowerDownLevelWaitsForD0EachTime) {
  PowerRig rig;
  ASSERT_TRUE(rig.started());
  emu::UserFile *control = nullptr;
  ASSERT_EQ(rig.Open(-1, &control), STATUS_SUCCESS);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    emu::UserFile *file = nullptr;
    ASSERT_EQ(rig.Open(kOutPipe, &file), STATUS_SUCCESS);
    ASSERT_EQ(file->close(), STATUS_SUCCESS);
    rig.Settle();
    ASSERT_EQ(rig.core()->DevicePower, PowerDeviceD2);

    ULONG flags = 0;
    EXPECT_EQ(control->ioctl(IOCTL_VORLA_GET_VENDOR_VALUE, nullptr, 0, &flags, sizeof flags).status,
              STATUS_DEVICE_POWERED_OFF);

    rig.filter().Hold("D0");
    NTSTATUS opened = STATUS_PENDING;
    emu::UserFile again;
    emu::SystemThread opener("opener", [&] {
      opened = rig.machine().user().open(rig.machine().user().interfaces(GUID_CLASS_VODEVUZA)[0] +
                                             "\\PIPE0",
                                         again);
    });
    ASSERT_TRUE(rig.filter().WaitHeld());
    EXPECT_FALSE(opener.finished());
    EXPECT_EQ(rig.core()->SelfPowerPending, 1);
    rig.filter().Release();
    ASSERT_TRUE(opener.join(PowerFilter::kWait));
    EXPECT_EQ(opened, STATUS_SUCCESS);
    EXPECT_EQ(rig.core()->DevicePower, PowerDeviceD0);
    EXPECT_EQ(rig.core()->SelfPowerPending, 0);
    EXPECT_EQ(control->ioctl(IOCTL_VORLA_GET_VENDOR_VALUE, nullptr, 0, &flags, sizeof flags).status,
              STATUS_SUCCESS);
    EXPECT_EQ(again.close(), STATUS_SUCCESS);
  }
  EXPECT_CLEAN(rig);
}

// A stop and start that follow the last close at once: the close's
// power-down, still on its way, lands before the stack starts again, never
// while the start talks to the printer; the restarted printer is powered.
TEST(SelfSuspend, AStartWaitsForTheLastClosesPowerDownStillOnItsWay) {
  PowerRig rig;
  ASSERT_TRUE(rig.started());
  emu::UserFile *file = nullptr;
  ASSERT_EQ(rig.Open(kOutPipe, &file), STATUS_SUCCESS);
  rig.filter().Hold("D2");
  ASSERT_EQ(file->close(), STATUS_SUCCESS);
  ASSERT_TRUE(rig.filter().WaitHeld());
  auto &pnp = rig.machine().pnp();
  ASSERT_EQ(pnp.sendPnp(rig.pdo(), IRP_MN_QUERY_STOP_DEVICE).status, STATUS_SUCCESS);
  ASSERT_EQ(pnp.sendPnp(rig.pdo(), IRP_MN_STOP_DEVICE).status, STATUS_SUCCESS);

  NTSTATUS started = STATUS_PENDING;
  emu::SystemThread starter("start", [&] {
    started = pnp.sendPnp(rig.pdo(), IRP_MN_START_DEVICE).status;
  });
  EXPECT_FALSE(starter.join(emu::kSecond));  // held back by the power-down
  rig.filter().Release();
  ASSERT_TRUE(starter.join(PowerFilter::kWait));
  EXPECT_EQ(started, STATUS_SUCCESS);
  EXPECT_EQ(rig.usb().powerState(), PowerDeviceD0);

  emu::UserFile *again = nullptr;
  ASSERT_EQ(rig.Open(kOutPipe, &again), STATUS_SUCCESS);
  EXPECT_EQ(again->write("after the restart", 17).status, STATUS_SUCCESS);
  EXPECT_EQ(again->close(), STATUS_SUCCESS);
  EXPECT_CLEAN(rig);
}

// An open that comes while the last close's power-down is still on its way
// down is not overtaken by it: the open waits for it to pass, then raises
// the device again.
TEST(SelfSuspend, AnOpenDuringAPowerDownStillUnderWayRaisesTheDeviceAfterIt) {
  PowerRig rig;
  ASSERT_TRUE(rig.started());
  emu::UserFile *file = nullptr;
  ASSERT_EQ(rig.Open(kOutPipe, &file), STATUS_SUCCESS);
  rig.filter().Hold("D2");
  ASSERT_EQ(file->close(), STATUS_SUCCESS);
  ASSERT_TRUE(rig.filter().WaitHeld());

  NTSTATUS opened = STATUS_PENDING;
  emu::UserFile again;
  const std::string link = rig.machine().user().interfaces(GUID_CLASS_VODEVUZA)[0];
  emu::SystemThread opener("opener", [&] { opened = rig.machine().user().open(link + "\\PIPE0", again); });
  EXPECT_FALSE(opener.join(10 * emu::kMillisecond));
  rig.filter().Release();
  ASSERT_TRUE(opener.join(PowerFilter::kWait));
  EXPECT_EQ(opened, STATUS_SUCCESS);
  EXPECT_EQ(rig.filter().Seen(), (Strings{"D0", "D2", "D0"}));
  EXPECT_EQ(rig.core()->DevicePower, PowerDeviceD0);
  EXPECT_EQ(rig.usb().powerState(), PowerDeviceD0);
  std::vector<uint8_t> data(10, 0x33);
  EXPECT_EQ(again.write(data.data(), 10).status, STATUS_SUCCESS);
  EXPECT_EQ(again.close(), STATUS_SUCCESS);
  EXPECT_CLEAN(rig);
}

// A wait-wake that moves PowerDownLevel (here to unspecified: the printer
// cannot wake) while an opener waits for its D0 does not leave the opener
// waiting: a D0 of its own is the power-up, whatever the level says then.
TEST(SelfSuspend, AnOpenerWaitingForD0IsReleasedWhenAWaitWakeMovesThePowerDownLevel) {
  emu::PrinterDescription d = Printer();
  d.remoteWake = false;
  PowerRig rig(d);
  ASSERT_TRUE(rig.started());
  ASSERT_EQ(rig.core()->Capabilities.DeviceWake, PowerDeviceUnspecified);
  emu::UserFile *file = nullptr;
  ASSERT_EQ(rig.Open(kOutPipe, &file), STATUS_SUCCESS);
  ASSERT_EQ(file->close(), STATUS_SUCCESS);
  rig.Settle();
  ASSERT_EQ(rig.core()->DevicePower, PowerDeviceD2);

  rig.filter().Hold("D0");
  NTSTATUS opened = STATUS_PENDING;
  emu::UserFile again;
  const std::string link = rig.machine().user().interfaces(GUID_CLASS_VODEVUZA)[0];
  emu::SystemThread opener("opener", [&] { opened = rig.machine().user().open(link + "\\PIPE0", again); });
  ASSERT_TRUE(rig.filter().WaitHeld());

  Requested wake;
  rig.StartWaitWake(wake);
  ASSERT_TRUE(wake.Wait());
  rig.JoinWaitWake();
  EXPECT_EQ(wake.status, STATUS_NOT_SUPPORTED);  // the bus's answer
  EXPECT_EQ(rig.core()->PowerDownLevel, PowerDeviceUnspecified);

  rig.filter().Release();
  ASSERT_TRUE(opener.join(PowerFilter::kWait));
  EXPECT_EQ(opened, STATUS_SUCCESS);
  EXPECT_EQ(rig.core()->DevicePower, PowerDeviceD0);
  EXPECT_EQ(again.close(), STATUS_SUCCESS);
  EXPECT_CLEAN(rig);
}

// While a system request waits for its device request, the last close asks
// for nothing; a later close does.
TEST(SelfSuspend, TheLastCloseDuringAPendingSystemRequestAsksNothing) {
  PowerRig rig;
  ASSERT_TRUE(rig.started());
  emu::UserFile *file = nullptr;
  ASSERT_EQ(rig.Open(kOutPipe, &file), STATUS_SUCCESS);
  rig.filter().ClearSeen();
  rig.filter().Hold("D3");
  NTSTATUS slept = STATUS_PENDING;
  emu::SystemThread sleeper("S3", [&] { slept = rig.SetSystem(PowerSystemSleeping3); });
  ASSERT_TRUE(rig.filter().WaitHeld());
  ASSERT_NE(rig.core()->PendingSystemIrp, nullptr);

  EXPECT_EQ(file->close(), STATUS_SUCCESS);
  EXPECT_EQ(rig.filter().Seen(), Strings{"D3"});
  rig.filter().Release();
  ASSERT_TRUE(sleeper.join(PowerFilter::kWait));
  EXPECT_EQ(slept, STATUS_SUCCESS);
  EXPECT_EQ(rig.SetSystem(PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(rig.filter().Seen(), (Strings{"D3", "S3", "D0", "S0"}));

  emu::UserFile *later = nullptr;
  ASSERT_EQ(rig.Open(kOutPipe, &later), STATUS_SUCCESS);
  ASSERT_EQ(later->close(), STATUS_SUCCESS);
  rig.Settle();
  EXPECT_EQ(rig.filter().Seen(), (Strings{"D3", "S3", "D0", "S0", "D2"}));
  EXPECT_CLEAN(rig);
}

TEST(SelfSuspend, ACloseAfterSurpriseRemovalAsksNothing) {
  PowerRig rig;
  ASSERT_TRUE(rig.started());
  emu::UserFile *file = nullptr;
  ASSERT_EQ(rig.Open(kOutPipe, &file), STATUS_SUCCESS);
  rig.SurpriseRemove();
  rig.filter().ClearSeen();
  EXPECT_EQ(file->close(), STATUS_SUCCESS);
  rig.Settle();  // a power change asked for would have gone out by now
  EXPECT_EQ(rig.filter().Seen(), Strings{});
  EXPECT_EQ(rig.core()->DevicePower, PowerDeviceD0);
  EXPECT_CLEAN(rig);
}

// A control request on a handle without a pipe that is still on the bus
// when the last pipe closes: the power-down lets it finish first, for on a
// suspended printer it would wait for a D0 that nobody asks for. Once the
// printer is lowered, a control request fails at once without reaching it.
TEST(SelfSuspend, TheLastClosesPowerDownLetsAControlRequestOnTheBusFinishFirst) {
  PowerRig rig;
  ASSERT_TRUE(rig.started());
  emu::UserFile *control = nullptr;
  emu::UserFile *file = nullptr;
  ASSERT_EQ(rig.Open(-1, &control), STATUS_SUCCESS);
  ASSERT_EQ(rig.Open(kOutPipe, &file), STATUS_SUCCESS);
  rig.Settle();
  rig.usb().setCompletionMode(0x00, emu::CompletionMode::Held);
  UCHAR portStatus = 0;
  emu::IoResult asked;
  emu::SystemThread asker("asker", [&] {
    asked = control->ioctl(IOCTL_VORLA_GET_PORT_STATUS, nullptr, 0, &portStatus, 1);
  });
  ASSERT_TRUE(rig.usb().waitQueued(0x00, 1, PowerFilter::kWait));
  EXPECT_EQ(file->close(), STATUS_SUCCESS);
  // Time for the power-down to go as far as it goes while the request is
  // held on the bus.
  LARGE_INTEGER second;
  second.QuadPart = -emu::kSecond;
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &second), STATUS_SUCCESS);
  EXPECT_EQ(rig.usb().powerState(), PowerDeviceD0);
  EXPECT_TRUE(rig.usb().releaseOne(0x00));
  rig.usb().setCompletionMode(0x00, emu::CompletionMode::Async);
  ASSERT_TRUE(asker.join(PowerFilter::kWait));
  EXPECT_EQ(asked.status, STATUS_SUCCESS);
  EXPECT_EQ(asked.information, 1u);
  rig.Settle();
  EXPECT_EQ(rig.usb().powerState(), PowerDeviceD2);

  rig.filter().ClearSeen();
  const size_t sent = rig.bus().transfers().size();
  EXPECT_EQ(control->ioctl(IOCTL_VORLA_GET_PORT_STATUS, nullptr, 0, &portStatus, 1).status,
            STATUS_DEVICE_POWERED_OFF);
  EXPECT_EQ(rig.bus().transfers().size(), sent);
  EXPECT_EQ(rig.filter().Seen(), Strings{});
  EXPECT_CLEAN(rig);
}

//
// Surprise removal in the middle of a power change.
//

TEST(SurpriseRemovalDuringPower, APendingPowerUpStillReleasesItsOpener) {
  PowerRig rig;
  ASSERT_TRUE(rig.started());
  emu::UserFile *file = nullptr;
  ASSERT_EQ(rig.Open(kOutPipe, &file), STATUS_SUCCESS);
  ASSERT_EQ(file->close(), STATUS_SUCCESS);
  rig.filter().Hold("D0");
  NTSTATUS opened = STATUS_PENDING;
  emu::UserFile again;
  const std::string link = rig.machine().user().interfaces(GUID_CLASS_VODEVUZA)[0];
  emu::SystemThread opener("opener", [&] { opened = rig.machine().user().open(link + "\\PIPE0", again); });
  ASSERT_TRUE(rig.filter().WaitHeld());

  rig.SurpriseRemove();
  EXPECT_FALSE(opener.finished());
  rig.filter().Release();
  ASSERT_TRUE(opener.join(PowerFilter::kWait));
  EXPECT_EQ(opened, STATUS_SUCCESS);
  EXPECT_EQ(rig.core()->SelfPowerPending, 0);
  rig.filter().ClearSeen();
  EXPECT_EQ(again.close(), STATUS_SUCCESS);
  rig.Settle();  // a power change asked for would have gone out by now
  EXPECT_EQ(rig.filter().Seen(), Strings{});
  EXPECT_CLEAN(rig);
}

TEST(SurpriseRemovalDuringPower, ASleepTransitionStillEnds) {
  PowerRig rig;
  ASSERT_TRUE(rig.started());
  ASSERT_EQ(rig.SetDevice(PowerDeviceD0), STATUS_SUCCESS);
  rig.filter().Hold("D3");
  NTSTATUS slept = STATUS_PENDING;
  emu::SystemThread sleeper("S3", [&] { slept = rig.SetSystem(PowerSystemSleeping3); });
  ASSERT_TRUE(rig.filter().WaitHeld());

  rig.SurpriseRemove();
  rig.filter().Release();
  ASSERT_TRUE(sleeper.join(PowerFilter::kWait));
  EXPECT_EQ(slept, STATUS_SUCCESS);
  EXPECT_EQ(rig.core()->PendingSystemIrp, nullptr);
  EXPECT_EQ(rig.core()->PendingIoCount, 1);
  EXPECT_CLEAN(rig);
}

//
// The power manager refuses to make a request.
//

TEST(PowerRequestRefused, TheSystemRequestStillGoesDownAndNothingStaysHeld) {
  PowerRig rig;
  ASSERT_TRUE(rig.started());
  ASSERT_EQ(rig.SetDevice(PowerDeviceD0), STATUS_SUCCESS);
  rig.filter().ClearSeen();
  size_t id = rig.machine().faults().add(emu::FaultRule::always("PoRequestPowerIrp"));
  EXPECT_EQ(rig.SetSystem(PowerSystemSleeping3), STATUS_SUCCESS);
  rig.machine().faults().remove(id);
  EXPECT_EQ(rig.filter().Seen(), Strings{"S3"});
  EXPECT_EQ(rig.core()->DevicePower, PowerDeviceD0);
  EXPECT_EQ(rig.core()->PendingSystemIrp, nullptr);
  EXPECT_EQ(rig.core()->PendingIoCount, 1);
  EXPECT_CLEAN(rig);
}

TEST(PowerRequestRefused, AnOpenStillSucceedsAndTheNextOpenAsksAgain) {
  PowerRig rig;
  ASSERT_TRUE(rig.started());
  size_t id = rig.machine().faults().add(emu::FaultRule::always("PoRequestPowerIrp"));
  emu::UserFile *file = nullptr;
  EXPECT_EQ(rig.Open(kOutPipe, &file), STATUS_SUCCESS);
  rig.machine().faults().remove(id);
  EXPECT_EQ(rig.filter().Seen(), Strings{});
  EXPECT_EQ(rig.core()->SelfPowerPending, 0);
  EXPECT_EQ(rig.core()->PendingIoCount, 1);
  EXPECT_EQ(file->close(), STATUS_SUCCESS);  // DevicePower still unspecified: D2 asked
  ASSERT_EQ(rig.Open(kOutPipe), STATUS_SUCCESS);
  EXPECT_EQ(rig.filter().Seen(), (Strings{"D2", "D0"}));
  EXPECT_CLEAN(rig);
}

//
// The child port device, on the fixture's printer with the Plug and Play
// manager.
//

class ChildPower : public PrinterFixture {
 protected:
  PDEVICE_OBJECT child() { return printer().child()->pdo(); }
  emu::PnpResult Send(UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
    return machine().pnp().sendPower(child(), minor, type, state);
  }
  // Power trace events the given device object recorded with PoSetPowerState.
  std::vector<std::string> PoStatesOf(PDEVICE_OBJECT device) {
    std::vector<std::string> states;
    for (const emu::TraceEvent &e : machine().trace().events()) {
      const std::string prefix = "PoSetPowerState ";
      if (e.kind == emu::TraceKind::Power && e.device == device && e.text.rfind(prefix, 0) == 0)
        states.push_back(e.text.substr(prefix.size()));
    }
    return states;
  }
  // Sequence number of the last power trace event of the device whose text
  // starts with `text`; 0 when none.
  uint64_t SequenceOf(PDEVICE_OBJECT device, const std::string &text) {
    uint64_t sequence = 0;
    for (const emu::TraceEvent &e : machine().trace().events())
      if (e.kind == emu::TraceKind::Power && e.device == device && e.text.rfind(text, 0) == 0)
        sequence = e.sequence;
    return sequence;
  }
};

TEST_F(ChildPower, SystemChangesBecomeDeviceRequestsOnTheFunctionDevice) {
  emu::UserFile out = OpenPipe(kOutPipe);
  ASSERT_EQ(record()->Core.DevicePower, PowerDeviceD0);

  emu::PnpResult sleep = Send(IRP_MN_SET_POWER, SystemPowerState, SystemState(PowerSystemSleeping3));
  EXPECT_EQ(sleep.status, STATUS_SUCCESS);
  EXPECT_EQ(record()->Core.DevicePower, PowerDeviceD3);
  EXPECT_EQ(usb().powerState(), PowerDeviceD3);
  EXPECT_EQ(PoStatesOf(fdo()), Strings{"S3"});
  // The child's request ended after the FDO's D3 request had reached the bus.
  const uint64_t atTheBus = SequenceOf(usb().pdo(), "usb port");
  EXPECT_NE(atTheBus, 0u);
  EXPECT_LT(atTheBus, SequenceOf(fdo(), "PoSetPowerState S3"));

  emu::PnpResult back = Send(IRP_MN_SET_POWER, SystemPowerState, SystemState(PowerSystemWorking));
  EXPECT_EQ(back.status, STATUS_SUCCESS);
  EXPECT_EQ(record()->Core.DevicePower, PowerDeviceD0);
  EXPECT_EQ(usb().powerState(), PowerDeviceD0);
  EXPECT_EQ(PoStatesOf(fdo()), (Strings{"S3", "S0"}));
  EXPECT_EQ(Write(out, std::string("after sleep")).status, STATUS_SUCCESS);
  EXPECT_EQ(ReceivedText(), "after sleep");
}

// The whole tree sleeps and wakes as the power manager takes it, the child
// before its parent on the way down and after it on the way up, with print
// data and data read back before and after each cycle.
class SleepWake : public ChildPower {
 protected:
  emu::PrinterDescription PrinterAtSetUp() const override {
    emu::PrinterDescription d;
    d.inMessages = {{'a', '0'}, {'a', '1'}, {'a', '2'}, {'a', '3'}};
    return d;
  }
  NTSTATUS SetSystem(PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state) {
    return machine().pnp().sendPower(pdo, IRP_MN_SET_POWER, SystemPowerState, SystemState(state)).status;
  }
};

TEST_F(SleepWake, DataBeforeAndAfterEachCycleArrivesIntact) {
  emu::UserFile out = OpenPipe(kOutPipe);
  emu::UserFile in = OpenPipe(vodevuza::test::kInPipe);
  std::vector<uint8_t> sent;
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    std::vector<uint8_t> data = Pattern(CFK_CHUNK_SIZE + 300, static_cast<uint8_t>(cycle + 1));
    ASSERT_EQ(Write(out, data).status, STATUS_SUCCESS);
    sent.insert(sent.end(), data.begin(), data.end());
    std::vector<uint8_t> buffer(64);
    emu::IoResult r = in.read(buffer.data(), 64);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(r.information)),
              "a" + std::to_string(cycle));

    PDEVICE_OBJECT pdo = printer().pdo();
    EXPECT_EQ(SetSystem(child(), PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(SetSystem(pdo, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(usb().powerState(), PowerDeviceD3);
    EXPECT_EQ(record()->Core.DevicePower, PowerDeviceD3);
    EXPECT_EQ(SetSystem(pdo, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(SetSystem(child(), PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(usb().powerState(), PowerDeviceD0);
    EXPECT_EQ(record()->Core.DevicePower, PowerDeviceD0);
  }
  std::vector<uint8_t> last = Pattern(100, 9);
  ASSERT_EQ(Write(out, last).status, STATUS_SUCCESS);
  sent.insert(sent.end(), last.begin(), last.end());
  EXPECT_EQ(Received(), sent);
}

// The same through the power manager's own transitions over the whole
// tree: query and set to the child and the function device on the way down,
// S0 to both on the way up, the function device's device requests between.
TEST_F(SleepWake, WholeMachineSleepAndWakeKeepThePrintDataIntact) {
  emu::UserFile out = OpenPipe(kOutPipe);
  std::vector<uint8_t> sent;
  for (SYSTEM_POWER_STATE sleepState : {PowerSystemSleeping1, PowerSystemSleeping3,
                                        PowerSystemHibernate, PowerSystemSleeping3}) {
    SCOPED_TRACE(static_cast<int>(sleepState));
    std::vector<uint8_t> data = Pattern(CFK_CHUNK_SIZE * 2 + 17, static_cast<uint8_t>(sleepState));
    ASSERT_EQ(Write(out, data).status, STATUS_SUCCESS);
    sent.insert(sent.end(), data.begin(), data.end());

    ASSERT_EQ(pnp().sleep(sleepState), STATUS_SUCCESS);
    EXPECT_EQ(pnp().systemState(), sleepState);
    EXPECT_EQ(usb().powerState(), PowerDeviceD3);
    EXPECT_EQ(record()->Core.DevicePower, PowerDeviceD3);
    ASSERT_EQ(pnp().wake(), STATUS_SUCCESS);
    EXPECT_EQ(pnp().systemState(), PowerSystemWorking);
    EXPECT_EQ(usb().powerState(), PowerDeviceD0);
    EXPECT_EQ(record()->Core.DevicePower, PowerDeviceD0);
    EXPECT_EQ(record()->Core.PendingSystemIrp, nullptr);
  }
  std::vector<uint8_t> last = Pattern(100, 9);
  ASSERT_EQ(Write(out, last).status, STATUS_SUCCESS);
  sent.insert(sent.end(), last.begin(), last.end());
  EXPECT_EQ(Received(), sent);
  EXPECT_TRUE(machine().verifier().errors().empty());
}

struct ChildCase {
  const char *name;
  UCHAR minor;
  POWER_STATE_TYPE type;
  ULONG state;
  NTSTATUS status;
  Strings recordedForFdo;
};

class ChildAnswers : public ChildPower, public ::testing::WithParamInterface<ChildCase> {};

TEST_P(ChildAnswers, AreCompletedAtOnceWithoutReachingTheUsbStack) {
  const ChildCase &c = GetParam();
  emu::UserFile out = OpenPipe(kOutPipe);
  pnp().usbBus().clearTransfers();
  POWER_STATE state;
  state.DeviceState = static_cast<DEVICE_POWER_STATE>(c.state);
  EXPECT_EQ(Send(c.minor, c.type, state).status, c.status);
  EXPECT_EQ(PoStatesOf(fdo()), c.recordedForFdo);
  EXPECT_EQ(PoStatesOf(child()), Strings{});
  EXPECT_EQ(record()->Core.DevicePower, PowerDeviceD0);
  EXPECT_EQ(usb().powerState(), PowerDeviceD0);
  EXPECT_TRUE(pnp().usbBus().transfers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Child, ChildAnswers,
    ::testing::Values(
        ChildCase{"DeviceD3IsRecordedForTheFdo", IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3,
                  STATUS_SUCCESS, {"D3"}},
        ChildCase{"QueryS4", IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemHibernate,
                  STATUS_SUCCESS, {}},
        ChildCase{"WaitWakeIsNotSupported", IRP_MN_WAIT_WAKE, SystemPowerState,
                  PowerSystemSleeping1, STATUS_NOT_SUPPORTED, {}},
        ChildCase{"PowerSequenceIsNotSupported", IRP_MN_POWER_SEQUENCE, DevicePowerState,
                  PowerDeviceD0, STATUS_NOT_SUPPORTED, {}}),
    [](const ::testing::TestParamInfo<ChildCase> &info) { return std::string(info.param.name); });

// A system set-power request may not fail: without its device request the
// child still completes it with success, and the printer stays where it is.
TEST_F(ChildPower, ARefusedDeviceRequestLeavesThePrinterWhereItIs) {
  size_t id = machine().faults().add(emu::FaultRule::always("PoRequestPowerIrp"));
  EXPECT_EQ(Send(IRP_MN_SET_POWER, SystemPowerState, SystemState(PowerSystemSleeping3)).status,
            STATUS_SUCCESS);
  machine().faults().remove(id);
  EXPECT_EQ(PoStatesOf(fdo()), Strings{});
  EXPECT_NE(record()->Core.DevicePower, PowerDeviceD3);
}

}  // namespace

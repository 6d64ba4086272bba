// What the platform allows that a stricter emulation would refuse: deleting a
// device object that still has references (it becomes delete-pending and goes
// with the last one), and building a device control request at APC_LEVEL.
// Each case also shows the fault that stays caught.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "emu/machine.h"
#include "irp_helpers.h"
#include "machine_fixture.h"
#include "script_driver.h"

namespace {

using emu::Rule;
using emu::testing::completes;
using emu::testing::MachineTest;
using emu::testing::ScriptDriver;

class DeviceLifetime : public MachineTest {
 protected:
  // A device of the script driver, not in any stack, with an event in its
  // extension.
  PDEVICE_OBJECT createDevice(ScriptDriver &script) {
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDevice(script.driver(), sizeof(KEVENT), nullptr, FILE_DEVICE_UNKNOWN, 0,
                             FALSE, &device),
              STATUS_SUCCESS);
    KeInitializeEvent(eventOf(device), NotificationEvent, FALSE);
    return device;
  }
  static PKEVENT eventOf(PDEVICE_OBJECT device) { return static_cast<PKEVENT>(device->DeviceExtension); }
};

// The faults around a delete-pending device that stay caught.
struct LifetimeCase {
  const char *name;
  Rule rule;
  std::function<void(PDEVICE_OBJECT)> misuse;  // the device is referenced once and deleted
};

class DeleteWithReference : public DeviceLifetime,
                            public ::testing::WithParamInterface<LifetimeCase> {};

TEST_P(DeleteWithReference, LaterMisuseIsCaught) {
  const LifetimeCase &c = GetParam();
  {
    ScriptDriver script;
    PDEVICE_OBJECT device = createDevice(script);
    ObReferenceObject(device);
    IoDeleteDevice(device);
    EXPECT_TRUE(machine().verifier().errors().empty()) << machine().verifier().report();
    c.misuse(device);
  }
  finishMachine();
  EXPECT_GE(machine().verifier().expect(c.rule), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DeleteWithReference,
    ::testing::Values(
        LifetimeCase{"ExtensionUsedAfterTheLastReference", Rule::DeviceUsedAfterDelete,
                     [](PDEVICE_OBJECT device) {
                       ObDereferenceObject(device);
                       KeSetEvent(static_cast<PKEVENT>(device->DeviceExtension), IO_NO_INCREMENT, FALSE);
                     }},
        LifetimeCase{"DereferencedOnceTooOften", Rule::DeviceUsedAfterDelete,
                     [](PDEVICE_OBJECT device) {
                       ObDereferenceObject(device);
                       ObDereferenceObject(device);
                     }},
        LifetimeCase{"DeletedTwice", Rule::DeviceUsedAfterDelete,
                     [](PDEVICE_OBJECT device) {
                       IoDeleteDevice(device);
                       ObDereferenceObject(device);
                     }},
        LifetimeCase{"ReferenceNeverReleased", Rule::LeakDevice, [](PDEVICE_OBJECT) {}}),
    [](const auto &info) { return std::string(info.param.name); });

// Deleting a device that is still attached stays an error, and nothing
// attaches to a delete-pending device.
TEST_F(DeviceLifetime, NothingAttachesToADeletePendingDevice) {
  ScriptDriver script;
  PDEVICE_OBJECT lower = createDevice(script);
  ObReferenceObject(lower);
  IoDeleteDevice(lower);
  PDEVICE_OBJECT upper = nullptr;
  ASSERT_EQ(IoCreateDevice(script.driver(), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper),
            STATUS_SUCCESS);
  EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, lower), nullptr);
  IoDeleteDevice(upper);
  ObDereferenceObject(lower);
  EXPECT_TRUE(machine().verifier().errors().empty()) << machine().verifier().report();
}

// IoDeleteDevice is allowed up to APC_LEVEL.
TEST_F(DeviceLifetime, DeletedAtApcLevel) {
  ScriptDriver script;
  PDEVICE_OBJECT device = createDevice(script);
  KIRQL old;
  KeRaiseIrql(APC_LEVEL, &old);
  IoDeleteDevice(device);
  KeLowerIrql(old);
  EXPECT_FALSE(machine().verifier().has(Rule::IrqlTooHigh));
}

// ---------------------------------------------------------------------------
// IoBuildDeviceIoControlRequest up to APC_LEVEL
// ---------------------------------------------------------------------------
struct BuildLevelCase {
  const char *name;
  KIRQL level;
  bool allowed;
};

class BuildAtLevel : public MachineTest, public ::testing::WithParamInterface<BuildLevelCase> {};

TEST_P(BuildAtLevel, ControlRequestIsBuiltUpToApcLevel) {
  const BuildLevelCase &c = GetParam();
  ScriptDriver script;
  PDEVICE_OBJECT target = script.add(completes(STATUS_SUCCESS));
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  iosb.Status = STATUS_PENDING;
  KIRQL old;
  KeRaiseIrql(c.level, &old);
  PIRP irp = IoBuildDeviceIoControlRequest(0x220003, target, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  ASSERT_NE(irp, nullptr);
  if (c.level <= APC_LEVEL) {
    EXPECT_EQ(IoCallDriver(target, irp), STATUS_SUCCESS);
  }
  KeLowerIrql(old);
  if (c.level > APC_LEVEL) {
    EXPECT_EQ(IoCallDriver(target, irp), STATUS_SUCCESS);
  }
  // The final step ran in this thread once it was below APC_LEVEL again.
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(machine().verifier().expect(Rule::IrqlTooHigh), c.allowed ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Irql, BuildAtLevel,
                         ::testing::Values(BuildLevelCase{"Passive", PASSIVE_LEVEL, true},
                                           BuildLevelCase{"Apc", APC_LEVEL, true},
                                           BuildLevelCase{"Dispatch", DISPATCH_LEVEL, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

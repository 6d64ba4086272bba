// Driver entry and creation of the function device, request counting and the
// gate for new work, on the emulated kernel with a minimal bus below the
// driver (no USB traffic: nothing here starts the device).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cfk.h"
#include "emu/machine.h"
#include "machine_fixture.h"

namespace {

// The bus below the FDO: the emulation's default answers, plus a capabilities
// query that can be made to fail, and a record of the requests that reach it
// through the "everything else" entry (flush, system control).
class TestBus : public emu::SimpleBus {
 public:
  NTSTATUS capabilitiesStatus = STATUS_SUCCESS;
  NTSTATUS otherStatus = STATUS_IO_DEVICE_ERROR;
  ULONG_PTR otherInformation = 0x5A;
  std::vector<UCHAR> otherMajors;
  std::vector<PVOID> otherArguments;
  std::function<void()> onOther;

  NTSTATUS dispatchPnp(PDEVICE_OBJECT pdo, PIRP irp) override {
    if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_QUERY_CAPABILITIES &&
        !NT_SUCCESS(capabilitiesStatus)) {
      return complete(irp, capabilitiesStatus);
    }
    return SimpleBus::dispatchPnp(pdo, irp);
  }

  NTSTATUS dispatchOther(PDEVICE_OBJECT, PIRP irp) override {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    otherMajors.push_back(stack->MajorFunction);
    otherArguments.push_back(stack->Parameters.Others.Argument1);
    if (onOther) {
      onOther();
    }
    return complete(irp, otherStatus, otherInformation);
  }
};

struct IrpOutcome {
  NTSTATUS returned = STATUS_UNSUCCESSFUL;  // what the dispatch routine returned
  NTSTATUS completed = STATUS_UNSUCCESSFUL;  // what the request was completed with
  ULONG_PTR information = 0;
};

NTSTATUS NTAPI StopAtCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  static_cast<emu::Event *>(context)->set();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a request of the test's own to a device object and takes it back.
IrpOutcome SendIrp(PDEVICE_OBJECT target, UCHAR major,
                   const std::function<void(PIO_STACK_LOCATION)> &setup = {}) {
  PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  if (setup) {
    setup(next);
  }
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  emu::Event done;
  IoSetCompletionRoutine(irp, StopAtCompletion, &done, TRUE, TRUE, TRUE);

  IrpOutcome outcome;
  outcome.returned = IoCallDriver(target, irp);
  done.wait();
  outcome.completed = irp->IoStatus.Status;
  outcome.information = irp->IoStatus.Information;
  IoFreeIrp(irp);
  return outcome;
}

bool Signalled(KEVENT &event) { return KeReadStateEvent(&event) != 0; }

// The zero-terminated name kept in a record, as UTF-8.
std::string InterfaceNameOf(PDEVICE_OBJECT fdo) {
  const WCHAR *name = CfkGetHeader(fdo)->InterfaceName;
  size_t length = 0;
  while (length < CFK_TEXT_LENGTH && name[length] != 0) {
    length++;
  }
  return emu::narrow(name, length);
}

class DriverEntryTest : public emu::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    busObject_ = machine().pnp().createBus("testbus", bus_);
    driver_ = machine().pnp().loadDriver("VODEVUZA", DriverEntry);
    ASSERT_NE(driver_, nullptr);
  }

  void TearDown() override {
    for (PDEVICE_OBJECT pdo : pdos_) {
      if (pdo->AttachedDevice != nullptr) {
        EXPECT_EQ(Remove(pdo), STATUS_SUCCESS);
      }
      machine().pnp().deletePdo(pdo);
    }
    if (driver_ != nullptr) {
      machine().pnp().unloadDriver(driver_);
    }
    MachineTest::TearDown();
  }

  PDEVICE_OBJECT Plug(DEVICE_CAPABILITIES capabilities = emu::PdoDescription::defaultCapabilities(),
                      std::string instancePath = {}) {
    emu::PdoDescription description;
    description.name = "printer" + std::to_string(pdos_.size());
    description.instancePath = instancePath.empty()
                                   ? "USB\\VID_1234&PID_5678\\000" + std::to_string(pdos_.size())
                                   : instancePath;
    description.capabilities = capabilities;
    PDEVICE_OBJECT pdo = machine().pnp().createPdo(busObject_, description);
    pdos_.push_back(pdo);
    return pdo;
  }

  NTSTATUS Add(PDEVICE_OBJECT pdo) { return machine().pnp().addDevice(driver_, pdo); }

  // Plugs a printer and adds the driver's device above it.
  PDEVICE_OBJECT AddedFdo() {
    PDEVICE_OBJECT pdo = Plug();
    EXPECT_EQ(Add(pdo), STATUS_SUCCESS);
    return pdo->AttachedDevice;
  }

  NTSTATUS Remove(PDEVICE_OBJECT pdo) {
    return machine().pnp().sendPnp(pdo, IRP_MN_REMOVE_DEVICE).status;
  }

  std::vector<std::string> EnabledInterfaces() {
    return machine().user().interfaces(GUID_CLASS_VODEVUZA);
  }

  std::shared_ptr<TestBus> bus_ = std::make_shared<TestBus>();
  PDRIVER_OBJECT busObject_ = nullptr;
  PDRIVER_OBJECT driver_ = nullptr;
  std::vector<PDEVICE_OBJECT> pdos_;
};

//
// Add-device.
//

TEST_F(DriverEntryTest, AddDeviceBuildsTheFunctionDeviceAboveThePdo) {
  PDEVICE_OBJECT pdo = Plug();
  ASSERT_EQ(Add(pdo), STATUS_SUCCESS);

  PDEVICE_OBJECT fdo = pdo->AttachedDevice;
  ASSERT_NE(fdo, nullptr);
  PCFK_HEADER header = CfkGetHeader(fdo);
  PCFK_CORE core = CfkGetCore(fdo);
  EXPECT_EQ(header->Self, fdo);
  EXPECT_TRUE(header->IsFdo);
  EXPECT_EQ(header->Peer, nullptr);
  EXPECT_EQ(core->LowerDevice, pdo);
  EXPECT_EQ(core->PhysicalDevice, pdo);
  EXPECT_EQ(core->DriverObject, driver_);
  EXPECT_EQ(core->MaximumTransferSize, 4096u);
  EXPECT_EQ(core->DevicePower, PowerDeviceUnspecified);
  EXPECT_EQ(fdo->DeviceType, static_cast<DEVICE_TYPE>(FILE_DEVICE_UNKNOWN));
  EXPECT_EQ(fdo->Flags & (DO_DIRECT_IO | DO_POWER_PAGABLE | DO_DEVICE_INITIALIZING),
            static_cast<ULONG>(DO_DIRECT_IO | DO_POWER_PAGABLE));
  EXPECT_EQ(fdo->StackSize, pdo->StackSize + 1);

  // The interface is enabled under the name kept in the record.
  std::vector<std::string> links = EnabledInterfaces();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(InterfaceNameOf(fdo), links[0]);

  // Nothing is configured yet and the gate is closed.
  EXPECT_EQ(core->ConfigDescriptor, nullptr);
  EXPECT_EQ(core->DeviceDescriptor, nullptr);
  EXPECT_EQ(core->Interface, nullptr);
  EXPECT_EQ(core->PipeOpenFlags, nullptr);
  EXPECT_FALSE(CfkCanAcceptIoRequests(fdo));
}

TEST_F(DriverEntryTest, PowerDownLevelIsTheLastSleepingStateAboveD3) {
  struct Case {
    DEVICE_POWER_STATE s1, s2, s3;
    DEVICE_POWER_STATE expected;
  };
  const Case cases[] = {
      {PowerDeviceD2, PowerDeviceD2, PowerDeviceD3, PowerDeviceD2},
      {PowerDeviceD1, PowerDeviceD2, PowerDeviceD2, PowerDeviceD2},
      {PowerDeviceD3, PowerDeviceD3, PowerDeviceD3, PowerDeviceUnspecified},
      // An unspecified entry qualifies too, and as the last one it wins.
      {PowerDeviceD2, PowerDeviceD2, PowerDeviceUnspecified, PowerDeviceUnspecified},
      {PowerDeviceD1, PowerDeviceD3, PowerDeviceD3, PowerDeviceD1},
      {PowerDeviceD3, PowerDeviceD1, PowerDeviceD3, PowerDeviceD1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "S1=D" << c.s1 - 1 << " S2=D" << c.s2 - 1 << " S3=D"
                                    << c.s3 - 1);
    DEVICE_CAPABILITIES capabilities = emu::PdoDescription::defaultCapabilities();
    capabilities.DeviceState[PowerSystemSleeping1] = c.s1;
    capabilities.DeviceState[PowerSystemSleeping2] = c.s2;
    capabilities.DeviceState[PowerSystemSleeping3] = c.s3;
    PDEVICE_OBJECT pdo = Plug(capabilities);
    ASSERT_EQ(Add(pdo), STATUS_SUCCESS);
    PCFK_CORE core = CfkGetCore(pdo->AttachedDevice);
    EXPECT_EQ(core->PowerDownLevel, c.expected);
    EXPECT_EQ(core->Capabilities.DeviceState[PowerSystemSleeping3], c.s3);
  }
}

// Capabilities that say D2 for every sleeping state: a query that works gives
// PowerDownLevel D2, so an unspecified level shows that the query failed.
DEVICE_CAPABILITIES SleepsInD2() {
  DEVICE_CAPABILITIES capabilities = emu::PdoDescription::defaultCapabilities();
  capabilities.DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
  capabilities.DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
  capabilities.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
  return capabilities;
}

TEST_F(DriverEntryTest, CapabilitiesFailedBelowLeaveAddDeviceSuccessful) {
  bus_->capabilitiesStatus = STATUS_UNSUCCESSFUL;
  PDEVICE_OBJECT pdo = Plug(SleepsInD2());
  ASSERT_EQ(Add(pdo), STATUS_SUCCESS);

  PCFK_CORE core = CfkGetCore(pdo->AttachedDevice);
  EXPECT_EQ(core->PowerDownLevel, PowerDeviceUnspecified);
  // What the query wrote before sending stays.
  EXPECT_EQ(static_cast<size_t>(core->Capabilities.Size), sizeof(DEVICE_CAPABILITIES));
  EXPECT_EQ(core->Capabilities.Version, 1);
  EXPECT_EQ(core->Capabilities.Address, 0xFFFFFFFFu);
  EXPECT_EQ(core->Capabilities.UINumber, 0xFFFFFFFFu);
  EXPECT_EQ(core->PendingIoCount, 1);
}

TEST_F(DriverEntryTest, CapabilitiesRequestNotAllocatedLeavesAddDeviceSuccessful) {
  // Add-device allocates one request: the capabilities query's.
  machine().faults().add(emu::FaultRule::always("IoAllocateIrp").times(1));
  PDEVICE_OBJECT pdo = Plug(SleepsInD2());
  ASSERT_EQ(Add(pdo), STATUS_SUCCESS);
  ASSERT_EQ(machine().faults().injected().size(), 1u);

  PCFK_CORE core = CfkGetCore(pdo->AttachedDevice);
  EXPECT_EQ(core->PowerDownLevel, PowerDeviceUnspecified);
  EXPECT_EQ(core->Capabilities.Size, 0u);
  EXPECT_EQ(core->PendingIoCount, 1);
  machine().faults().clear();
}

TEST_F(DriverEntryTest, LinkNameLongerThan255CharactersIsCut) {
  PDEVICE_OBJECT pdo =
      Plug(emu::PdoDescription::defaultCapabilities(),
           "USB\\VID_1234&PID_5678\\" + std::string(300, 'S'));
  ASSERT_EQ(Add(pdo), STATUS_SUCCESS);

  std::vector<std::string> links = EnabledInterfaces();
  ASSERT_EQ(links.size(), 1u);
  ASSERT_GT(links[0].size(), 255u);
  EXPECT_EQ(CfkGetHeader(pdo->AttachedDevice)->InterfaceName[255], 0);
  EXPECT_EQ(InterfaceNameOf(pdo->AttachedDevice), links[0].substr(0, 255));
}

// Add-device failures leave no device object, interface, pool or handle
// behind; the machine's end checks find the leaks.
TEST_F(DriverEntryTest, FailedAddDeviceLeavesNothingBehind) {
  const struct {
    const char *routine;
    NTSTATUS status;
  } kCases[] = {
      {"IoCreateDevice", STATUS_INSUFFICIENT_RESOURCES},
      {"IoRegisterDeviceInterface", STATUS_INSUFFICIENT_RESOURCES},
      {"IoSetDeviceInterfaceState", STATUS_INSUFFICIENT_RESOURCES},
      {"IoAttachDeviceToDeviceStack", STATUS_NO_SUCH_DEVICE},
  };
  for (const auto &c : kCases) {
    const char *routine = c.routine;
    SCOPED_TRACE(routine);
    PDEVICE_OBJECT pdo = Plug();
    size_t devicesBefore = machine().liveDevices();
    size_t poolBefore = machine().livePoolBlocks();
    size_t rule = machine().faults().add(emu::FaultRule::always(routine).times(1));

    EXPECT_EQ(Add(pdo), c.status);
    machine().faults().remove(rule);
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    EXPECT_EQ(machine().liveDevices(), devicesBefore);
    EXPECT_EQ(machine().livePoolBlocks(), poolBefore);
    EXPECT_TRUE(EnabledInterfaces().empty());
  }
}

//
// Dispatch routines on the function device.
//

TEST_F(DriverEntryTest, CreateIsRefusedUntilTheDeviceHasStarted) {
  PDEVICE_OBJECT fdo = AddedFdo();
  std::vector<std::string> links = EnabledInterfaces();
  ASSERT_EQ(links.size(), 1u);

  emu::UserFile refused;
  EXPECT_EQ(machine().user().open(links[0], refused), STATUS_DELETE_PENDING);
  EXPECT_FALSE(refused.isOpen());

  // Once started (the flag alone: nothing here configures a device) the
  // create reaches the open handler, which accepts a handle without a pipe.
  CfkGetCore(fdo)->DeviceStarted = TRUE;
  emu::UserFile file;
  EXPECT_EQ(machine().user().open(links[0], file), STATUS_SUCCESS);
  EXPECT_EQ(file.close(), STATUS_SUCCESS);
  EXPECT_EQ(CfkGetCore(fdo)->PendingIoCount, 1);
  CfkGetCore(fdo)->DeviceStarted = FALSE;
}

TEST_F(DriverEntryTest, DeviceControlIsRefusedWhileTheGateIsClosed) {
  PDEVICE_OBJECT fdo = AddedFdo();
  IrpOutcome outcome = SendIrp(fdo, IRP_MJ_DEVICE_CONTROL, [](PIO_STACK_LOCATION stack) {
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_VORLA_SOFT_RESET;
  });
  EXPECT_EQ(outcome.returned, STATUS_DELETE_PENDING);
  EXPECT_EQ(outcome.completed, STATUS_DELETE_PENDING);
  EXPECT_EQ(outcome.information, 0u);
}

TEST_F(DriverEntryTest, FlushAndSystemControlArePassedDownUnchanged) {
  PDEVICE_OBJECT fdo = AddedFdo();
  int marker = 0;
  for (UCHAR major : {IRP_MJ_FLUSH_BUFFERS, IRP_MJ_SYSTEM_CONTROL}) {
    SCOPED_TRACE(static_cast<int>(major));
    bus_->otherMajors.clear();
    bus_->otherArguments.clear();
    IrpOutcome outcome = SendIrp(fdo, major, [&](PIO_STACK_LOCATION stack) {
      stack->Parameters.Others.Argument1 = &marker;
    });
    EXPECT_EQ(outcome.returned, bus_->otherStatus);
    EXPECT_EQ(outcome.completed, bus_->otherStatus);
    EXPECT_EQ(outcome.information, bus_->otherInformation);
    ASSERT_EQ(bus_->otherMajors.size(), 1u);
    EXPECT_EQ(bus_->otherMajors[0], major);
    EXPECT_EQ(bus_->otherArguments[0], &marker);
  }
}

struct PowerOutcome {
  emu::Event done;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
};

VOID NTAPI PowerRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                            PIO_STATUS_BLOCK ioStatus) {
  PowerOutcome *outcome = static_cast<PowerOutcome *>(context);
  outcome->status = ioStatus->Status;
  outcome->done.set();
}

// The FDO passes power requests down. The power manager finds the device
// whose next power request may start through the current stack location, so
// PoStartNextPowerIrp must come while that location is still the FDO's own
// (the verifier reports it otherwise).
TEST_F(DriverEntryTest, PowerRequestsArePassedDownAndTheNextOneStartedOnTheFdo) {
  PDEVICE_OBJECT fdo = AddedFdo();
  for (UCHAR minor : {IRP_MN_QUERY_POWER, IRP_MN_SET_POWER}) {
    SCOPED_TRACE(static_cast<int>(minor));
    PowerOutcome outcome;
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    ASSERT_EQ(PoRequestPowerIrp(fdo, minor, state, PowerRequestDone, &outcome, nullptr),
              STATUS_PENDING);
    outcome.done.wait();
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
  }
}

TEST_F(DriverEntryTest, UnhandledMajorFunctionsGetTheSystemDefault) {
  PDEVICE_OBJECT fdo = AddedFdo();
  for (UCHAR major : {IRP_MJ_INTERNAL_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_SHUTDOWN}) {
    SCOPED_TRACE(static_cast<int>(major));
    IrpOutcome outcome = SendIrp(fdo, major);
    EXPECT_EQ(outcome.returned, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(outcome.completed, STATUS_INVALID_DEVICE_REQUEST);
  }
  EXPECT_TRUE(bus_->otherMajors.empty());
  EXPECT_EQ(CfkGetCore(fdo)->PendingIoCount, 1);
}

//
// Request accounting and the gate.
//

TEST_F(DriverEntryTest, RequestHoldsAReferenceWhileItsDispatchRoutineRuns) {
  PDEVICE_OBJECT fdo = AddedFdo();
  PCFK_CORE core = CfkGetCore(fdo);

  // Right after add-device: the initial reference, neither event set. (The
  // start request would be the first to leave a dispatch routine.)
  EXPECT_EQ(core->PendingIoCount, 1);
  EXPECT_FALSE(Signalled(core->NoPendingIoEvent));
  EXPECT_FALSE(Signalled(core->RemoveEvent));

  LONG countBelow = 0;
  bus_->onOther = [&] { countBelow = core->PendingIoCount; };
  SendIrp(fdo, IRP_MJ_FLUSH_BUFFERS);
  EXPECT_EQ(countBelow, 2);
  EXPECT_EQ(core->PendingIoCount, 1);
  EXPECT_TRUE(Signalled(core->NoPendingIoEvent));
  EXPECT_FALSE(Signalled(core->RemoveEvent));

  // Taking a reference never clears the event again.
  CfkIncrementIoCount(fdo);
  EXPECT_TRUE(Signalled(core->NoPendingIoEvent));
  EXPECT_EQ(CfkDecrementIoCount(fdo), 1);
  EXPECT_FALSE(Signalled(core->RemoveEvent));
}

TEST_F(DriverEntryTest, GateOpensOnlyOnAStartedDeviceWithNothingPending) {
  PDEVICE_OBJECT fdo = AddedFdo();
  PCFK_CORE core = CfkGetCore(fdo);
  struct Case {
    bool removed, started, removePending, stopPending;
    bool open;
  };
  const Case cases[] = {
      {true, true, false, false, false},  {true, false, true, true, false},
      {false, false, false, false, false}, {false, false, true, true, false},
      {false, true, true, false, false},  {false, true, true, true, false},
      {false, true, false, true, false},  {false, true, false, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "removed=" << c.removed << " started=" << c.started
                                    << " removePending=" << c.removePending
                                    << " stopPending=" << c.stopPending);
    core->DeviceRemoved = c.removed;
    core->DeviceStarted = c.started;
    core->RemovePending = c.removePending;
    core->StopPending = c.stopPending;
    EXPECT_EQ(CfkCanAcceptIoRequests(fdo) != FALSE, c.open);
  }
  core->DeviceRemoved = core->DeviceStarted = core->RemovePending = core->StopPending = FALSE;
}

//
// The child port device.
//

TEST_F(DriverEntryTest, RequestsOnTheChildAreRefusedWithoutTouchingItsRecord) {
  PDEVICE_OBJECT fdo = AddedFdo();
  PDEVICE_OBJECT child = nullptr;
  ASSERT_EQ(CfkCreateChildDevice(fdo, &child), STATUS_SUCCESS);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(CfkGetHeader(fdo)->Peer, child);
  EXPECT_EQ(CfkGetHeader(child)->Peer, fdo);
  EXPECT_EQ(CfkGetHeader(child)->Self, child);
  EXPECT_FALSE(CfkGetHeader(child)->IsFdo);
  EXPECT_EQ(child->DeviceType, static_cast<DEVICE_TYPE>(FILE_DEVICE_PARALLEL_PORT));
  EXPECT_EQ(child->Flags & (DO_BUS_ENUMERATED_DEVICE | DO_EXCLUSIVE | DO_POWER_PAGABLE |
                            DO_DEVICE_INITIALIZING),
            static_cast<ULONG>(DO_BUS_ENUMERATED_DEVICE | DO_EXCLUSIVE | DO_POWER_PAGABLE));

  // Started or not, the child serves none of these.
  CfkGetCore(child)->DeviceStarted = TRUE;
  for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE,
                      IRP_MJ_DEVICE_CONTROL, IRP_MJ_FLUSH_BUFFERS, IRP_MJ_SYSTEM_CONTROL}) {
    SCOPED_TRACE(static_cast<int>(major));
    IrpOutcome outcome = SendIrp(child, major);
    EXPECT_EQ(outcome.returned, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(outcome.completed, STATUS_INVALID_DEVICE_REQUEST);
  }
  EXPECT_EQ(CfkGetCore(child)->PendingIoCount, 0);
  EXPECT_TRUE(bus_->otherMajors.empty());

  // Plug and Play never heard of this child: the FDO's removal deletes it.
  size_t devicesBefore = machine().liveDevices();
  PDEVICE_OBJECT pdo = pdos_.back();
  EXPECT_EQ(Remove(pdo), STATUS_SUCCESS);
  EXPECT_EQ(machine().liveDevices(), devicesBefore - 2);
}

}  // namespace

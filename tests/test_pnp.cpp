// Plug and Play of the function device and of its child port device, driven by
// the emulated Plug and Play manager with the built-in printer on the USB bus.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cfk.h"
#include "emu/machine.h"
#include "emu/pnp_manager.h"
#include "emu/usb_bus.h"
#include "machine_fixture.h"

namespace {

// Gives each test its own emulated machine with the driver loaded by a Plug and Play manager, but
// with no device yet. Tests plug in a printer, drive it through the manager and read the driver's
// own device extension to compare both views. Every test also ends with the verifier check in
// TearDown, so a leak or a stray reference can fail a test whose own expectations all hold.
class PnpTest : public ::testing::Test {
 protected:
  PnpTest() : machine_(emu::testing::deterministicOptions()) {}

  void SetUp() override {
    emu::PnpManagerOptions options;
    options.driverEntry = DriverEntry;
    pnp_ = std::make_unique<emu::PnpManager>(options);
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
    // against a driver that did not load.
    ASSERT_EQ(pnp_->driverEntryStatus(), STATUS_SUCCESS);
  }

  void TearDown() override {
    // The manager goes first, so the verifier judges the machine after the manager and what it
    // owned have been torn down.
    pnp_.reset();
    emu::testing::expectVerifierClean(machine_);
  }

  // Gives the device's link only when exactly one interface is registered. With none or several it
  // returns an empty string, which callers do not check, so their open then gets just the pipe
  // suffix or nothing.
  std::string InterfaceLink() {
    std::vector<std::string> links = machine_.user().interfaces(GUID_CLASS_VODEVUZA);
    return links.size() == 1 ? links[0] : std::string();
  }

  // Probes whether an open is let through. A handle that did open is closed at once, so the probe
  // leaves no open file to affect the next step. The default name adds no pipe suffix.
  NTSTATUS TryOpen(const std::string &name = {}) {
    emu::UserFile file;
    NTSTATUS status = machine_.user().open(InterfaceLink() + name, file);
    if (file.isOpen()) {
      file.close();
    }
    return status;
  }

  // Declared before the manager and so destroyed after it, even if TearDown did not get to reset
  // the pointer.
  emu::Machine machine_;
  std::unique_ptr<emu::PnpManager> pnp_;
};

// A copy of the four state flags that can be compared and printed in one expectation. The fields
// are filled by position, so their order must match FlagsOf and the tables in the tests.
struct Flags {
  bool started, stopPending, removePending, removed;
  friend bool operator==(const Flags &, const Flags &) = default;
};

Flags FlagsOf(PDEVICE_OBJECT fdo) {
  PCFK_CORE core = CfkGetCore(fdo);
  // Each comparison with zero turns any nonzero flag value into true, so equality does not depend
  // on which nonzero value the driver stored.
  return {core->DeviceStarted != 0, core->StopPending != 0, core->RemovePending != 0,
          core->DeviceRemoved != 0};
}

// Lets a failed comparison print the flags by name.
std::ostream &operator<<(std::ostream &out, const Flags &flags) {
  return out << "{started=" << flags.started << " stopPending=" << flags.stopPending
             << " removePending=" << flags.removePending << " removed=" << flags.removed << "}";
}

//
// The function device's states.
//

TEST_F(PnpTest, FunctionDeviceMovesThroughItsStates) {
  emu::Devnode &printer = pnp_->plug();
  ASSERT_EQ(printer.state(), emu::DevnodeState::Started);
  PDEVICE_OBJECT fdo = printer.fdo();
  ASSERT_NE(fdo, nullptr);

  // One row per request, with the state expected right after it. The printer is captured by
  // reference, so the rows all act on the same device.
  struct Step {
    const char *name;
    std::function<NTSTATUS()> run;
    emu::DevnodeState state;
    Flags flags;
    bool gateOpen;
  };
  // The rows build on each other and cannot be reordered: each starts in the state the one before
  // it left. In the expected values the gate is open exactly where started is set and no other
  // flag is. After query-stop the device is still started, but the pending flag closes the gate.
  const Step steps[] = {
      {"query-stop", [&] { return pnp_->queryStop(printer); }, emu::DevnodeState::StopQueried,
       {true, true, false, false}, false},
      {"cancel-stop", [&] { return pnp_->cancelStop(printer); }, emu::DevnodeState::Started,
       {true, false, false, false}, true},
      {"query-remove", [&] { return pnp_->queryRemove(printer); },
       emu::DevnodeState::RemoveQueried, {true, false, true, false}, false},
      {"cancel-remove", [&] { return pnp_->cancelRemove(printer); }, emu::DevnodeState::Started,
       {true, false, false, false}, true},
      {"stop", [&] { return pnp_->stop(printer); }, emu::DevnodeState::Stopped,
       {false, false, false, false}, false},
      {"start", [&] { return pnp_->start(printer); }, emu::DevnodeState::Started,
       {true, false, false, false}, true},
      {"rebalance", [&] { return pnp_->rebalance(printer); }, emu::DevnodeState::Started,
       {true, false, false, false}, true},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.run(), STATUS_SUCCESS);
    EXPECT_EQ(printer.state(), step.state);
    EXPECT_EQ(FlagsOf(fdo), step.flags);
    EXPECT_EQ(CfkCanAcceptIoRequests(fdo) != FALSE, step.gateOpen);
    // Checks the gate from user mode as well. A pending query and a completed stop refuse the open
    // with the same status.
    EXPECT_EQ(TryOpen(), step.gateOpen ? STATUS_SUCCESS : STATUS_DELETE_PENDING);
  }

  // Counted while the function device and its child both still exist, as the baseline for the
  // removal.
  size_t devices = machine_.liveDevices();
  EXPECT_EQ(pnp_->remove(printer), STATUS_SUCCESS);
  EXPECT_EQ(printer.state(), emu::DevnodeState::Removed);
  // From here the local fdo pointer refers to a deleted device and must not be passed to FlagsOf
  // or CfkGetCore.
  EXPECT_EQ(printer.fdo(), nullptr);
  // The FDO and its child are gone; the PDO is the bus driver's.
  EXPECT_EQ(machine_.liveDevices(), devices - 2);
  EXPECT_TRUE(machine_.user().interfaces(GUID_CLASS_VODEVUZA).empty());
}

TEST_F(PnpTest, QueriesOnADeviceThatNeverStartedChangeNothing) {
  emu::UsbBus &bus = pnp_->usbBus();
  // Plugs into the bus directly, because plugging through the manager would also start the device.
  // Only add-device runs, so the function device exists but has had no start request.
  emu::UsbDevice &usb = bus.plug();
  ASSERT_EQ(machine_.pnp().addDevice(pnp_->driver(), usb.pdo()), STATUS_SUCCESS);
  // The device attached directly above the bus driver's object is the one add-device has just
  // created.
  PDEVICE_OBJECT fdo = usb.pdo()->AttachedDevice;

  // Neither query may set its pending flag, and neither cancel may mark the device as started.
  // Setting started on a cancel would open the gate on a device that was never configured.
  for (UCHAR minor : {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE,
                      IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE}) {
    SCOPED_TRACE(emu::pnpMinorName(minor));
    emu::PnpResult result = machine_.pnp().sendPnp(usb.pdo(), minor);
    EXPECT_TRUE(NT_SUCCESS(result.status)) << emu::statusName(result.status);
    EXPECT_EQ(FlagsOf(fdo), (Flags{false, false, false, false}));
  }

  // No child yet: an empty answer.
  emu::PnpResult relations =
      machine_.pnp().sendPnp(usb.pdo(), IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION s) {
        s->Parameters.QueryDeviceRelations.Type = BusRelations;
      });
  EXPECT_EQ(relations.status, STATUS_SUCCESS);
  EXPECT_EQ(relations.information, 0u);

  // This device was added by hand, so it is removed by hand too, before TearDown checks the
  // machine.
  EXPECT_EQ(machine_.pnp().sendPnp(usb.pdo(), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
}

TEST_F(PnpTest, QueryStopIsRefusedWhileAStagedWriteIsInFlight) {
  emu::Devnode &printer = pnp_->plug();
  emu::UsbDevice &usb = *printer.usbDevice();
  emu::UserFile file;
  ASSERT_EQ(machine_.user().open(InterfaceLink() + "\\0", file), STATUS_SUCCESS);

  // Requests on endpoint 0x01, where pipe 0 writes go, now stay queued until released. This keeps
  // the write in flight for as long as the test needs.
  usb.setCompletionMode(0x01, emu::CompletionMode::Held);
  // Three full chunks become three bus requests, which is the number waitQueued waits for. All
  // three are queued together, so the driver does not wait for one to complete before sending the
  // next.
  std::vector<std::uint8_t> data(3 * CFK_CHUNK_SIZE, 0x41);
  std::shared_ptr<emu::PendingIo> write = file.writeAsync(data.data(), (ULONG)data.size());
  ASSERT_TRUE(usb.waitQueued(0x01, 3));

  // The refusal must leave nothing behind: the device stays started, and a stop-pending flag left
  // set would keep the gate closed with no cancel to come.
  EXPECT_EQ(pnp_->queryStop(printer), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(printer.state(), emu::DevnodeState::Started);
  EXPECT_EQ(FlagsOf(printer.fdo()), (Flags{true, false, false, false}));

  // The mode changes before the release, so a request that arrives afterwards is not held as well.
  usb.setCompletionMode(0x01, emu::CompletionMode::Async);
  usb.releaseAll(0x01);
  ASSERT_TRUE(write->wait());
  EXPECT_EQ(write->result().status, STATUS_SUCCESS);
  EXPECT_EQ(write->result().information, data.size());
  // The same query now succeeds, which shows that the refusal came from the write and not from the
  // open handle, still open here. The cancel reopens the gate before the close.
  EXPECT_EQ(pnp_->queryStop(printer), STATUS_SUCCESS);
  EXPECT_EQ(pnp_->cancelStop(printer), STATUS_SUCCESS);
  EXPECT_EQ(file.close(), STATUS_SUCCESS);
}

TEST_F(PnpTest, FailedStartLeavesTheDeviceUnstartedWithoutAChild) {
  emu::PrinterDescription description = emu::defaultPrinterDescription();
  // A device that refuses its configuration descriptor cannot be configured, so the start must
  // fail.
  description.reply(emu::PrinterRequest::ConfigurationDescriptor).mode = emu::ReplyMode::Stall;
  emu::Devnode &printer = pnp_->plug(description);
  // Only requires that the device did not reach Started; the failure code may be any error. The
  // devnode is still returned, so its last failure can be read.
  EXPECT_NE(printer.state(), emu::DevnodeState::Started);
  EXPECT_TRUE(printer.children().empty());
  EXPECT_FALSE(NT_SUCCESS(printer.lastFailure()));
}

TEST_F(PnpTest, StalledVendorFlagReadStillStartsTheDevice) {
  emu::PrinterDescription description = emu::defaultPrinterDescription();
  // Unlike the configuration descriptor, this reply is optional: the start goes on, the flag stays
  // 0 and the child is still created.
  description.reply(emu::PrinterRequest::VendorFlags).mode = emu::ReplyMode::Stall;
  emu::Devnode &printer = pnp_->plug(description);
  ASSERT_EQ(printer.state(), emu::DevnodeState::Started);
  EXPECT_EQ(CfkGetPrinterPart(printer.fdo())->VendorFlags, 0u);
  ASSERT_NE(printer.child(), nullptr);
}

TEST_F(PnpTest, VendorFlagIsReadAtStart) {
  emu::PrinterDescription description = emu::defaultPrinterDescription();
  // Differs from the 1 that the default description yields, so the value must have come from this
  // device.
  description.vendorFlags = 0x05;
  emu::Devnode &printer = pnp_->plug(description);
  ASSERT_EQ(printer.state(), emu::DevnodeState::Started);
  EXPECT_EQ(CfkGetPrinterPart(printer.fdo())->VendorFlags, 5u);
}

TEST_F(PnpTest, CapabilitiesAddSurpriseRemovalToTheBusAnswer) {
  emu::Devnode &printer = pnp_->plug();
  emu::PnpResult result = pnp_->send(printer, IRP_MN_QUERY_CAPABILITIES);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_TRUE(printer.capabilities().SurpriseRemovalOK);

  ASSERT_NE(printer.child(), nullptr);
  DEVICE_CAPABILITIES child = printer.child()->capabilities();
  // A raw-capable device can be started without a function driver of its own, which matters for a
  // port that may have none.
  EXPECT_TRUE(child.RawDeviceOK);
  EXPECT_TRUE(child.SurpriseRemovalOK);
}

TEST_F(PnpTest, SurpriseRemovalAbortsOpenPipesAndClosesTheGate) {
  emu::Devnode &printer = pnp_->plug();
  PDEVICE_OBJECT fdo = printer.fdo();
  emu::UserFile file;
  // The name suffix selects pipe 1, the index checked in PipeOpenFlags below.
  ASSERT_EQ(machine_.user().open(InterfaceLink() + "\\1", file), STATUS_SUCCESS);
  ASSERT_EQ(CfkGetCore(fdo)->OpenPipeCount, 1u);

  // The open handle holds back the final removal. The function device therefore still exists, and
  // its extension can be read until the file is closed.
  EXPECT_EQ(pnp_->unplug(printer), STATUS_SUCCESS);
  EXPECT_EQ(printer.state(), emu::DevnodeState::SurpriseRemoved);
  EXPECT_TRUE(CfkGetCore(fdo)->DeviceRemoved);
  // The driver drops its own record of the open pipe during the surprise removal, while the user's
  // handle is still open. The later close must cope with a pipe already marked closed.
  EXPECT_EQ(CfkGetCore(fdo)->PipeOpenFlags[1], 0);
  EXPECT_EQ(CfkGetCore(fdo)->OpenPipeCount, 0u);
  EXPECT_FALSE(CfkCanAcceptIoRequests(fdo));

  // The removal follows the last close.
  EXPECT_EQ(file.close(), STATUS_SUCCESS);
  // Lets the manager carry out the removal that the last close made possible. The fdo pointer is
  // not used after this.
  pnp_->settle();
  EXPECT_EQ(printer.state(), emu::DevnodeState::Removed);
}

//
// The child port device.
//

TEST_F(PnpTest, ChildIsTheOnlyBusRelationAndIsReferencedPerAnswer) {
  emu::Devnode &printer = pnp_->plug();
  ASSERT_NE(printer.child(), nullptr);
  PDEVICE_OBJECT child = printer.child()->pdo();
  // The function device keeps a direct link to its current child, and the relations answer must
  // name that same object.
  EXPECT_EQ(CfkGetHeader(printer.fdo())->Peer, child);

  emu::PnpResult result = pnp_->send(printer, IRP_MN_QUERY_DEVICE_RELATIONS,
                                     [](PIO_STACK_LOCATION s) {
                                       s->Parameters.QueryDeviceRelations.Type = BusRelations;
                                     });
  ASSERT_EQ(result.status, STATUS_SUCCESS);
  auto *relations = reinterpret_cast<PDEVICE_RELATIONS>(result.information);
  ASSERT_NE(relations, nullptr);
  EXPECT_EQ(relations->Count, 1u);
  EXPECT_EQ(relations->Objects[0], child);
  // The answer belongs to whoever asked, so the test releases the list and the reference taken on
  // the child. Without this the reference would outlive the test.
  machine_.pnp().releaseInformation(IRP_MN_QUERY_DEVICE_RELATIONS, result.information);

  // Other relation types belong to the USB stack below.
  result = pnp_->send(printer, IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION s) {
    s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
  });
  ASSERT_EQ(result.status, STATUS_SUCCESS);
  relations = reinterpret_cast<PDEVICE_RELATIONS>(result.information);
  ASSERT_NE(relations, nullptr);
  // The answer is the bus driver's physical device and not the port child, so the function driver
  // must pass this type down.
  EXPECT_EQ(relations->Objects[0], printer.pdo());
  machine_.pnp().releaseInformation(IRP_MN_QUERY_DEVICE_RELATIONS, result.information);
}

TEST_F(PnpTest, ChildIdentityComesFromTheDeviceId) {
  emu::Devnode &printer = pnp_->plug();  // MFG:Acme;MDL:Model 7;...
  emu::Devnode *port = printer.child();
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->state(), emu::DevnodeState::Started);

  emu::DeviceIdentity identity = port->identity();
  // Maker and model are joined without a separator, and the space in the model becomes an
  // underscore: Acme and Model 7 give AcmeModel_7. The description further down keeps the readable
  // form with its space.
  EXPECT_EQ(identity.deviceId, "VODEVUZA\\AcmeModel_7");
  EXPECT_EQ(identity.instanceId, "VODEVUZA");
  ASSERT_EQ(identity.compatibleIds.size(), 1u);
  ASSERT_EQ(identity.hardwareIds.size(), 1u);
  EXPECT_EQ(identity.compatibleIds[0].substr(0, 11), "AcmeModel_7");
  // The compatible id is the 11 characters of AcmeModel_7 followed by four more. Only their number
  // is checked here, and the hardware id must repeat the same four.
  EXPECT_EQ(identity.compatibleIds[0].size(), 11u + 4u);
  EXPECT_EQ(identity.hardwareIds[0], "VODEVUZA\\" + identity.compatibleIds[0]);
  EXPECT_EQ(identity.description, "Acme Model 7");
  EXPECT_EQ(identity.location, "DIRAV001");

  std::optional<emu::RegistryValue> portName =
      machine_.registry().value(port->instanceKey() + "\\Device Parameters", "PortName");
  ASSERT_TRUE(portName.has_value());
  EXPECT_EQ(portName->type, static_cast<uint32_t>(REG_SZ));
  EXPECT_EQ(portName->asString(), "DIRAV001");
  // Eight characters of two bytes each plus a two-byte terminator make 18, so the terminator is
  // part of the stored value.
  EXPECT_EQ(portName->data.size(), 18u);
}

TEST_F(PnpTest, ChildWithoutAnIdentityAnswersNoIds) {
  emu::PrinterDescription description = emu::defaultPrinterDescription();
  // Without a device id the driver has no maker or model from which to build the port's names.
  description.reply(emu::PrinterRequest::DeviceId).mode = emu::ReplyMode::Stall;
  emu::Devnode &printer = pnp_->plug(description);
  ASSERT_EQ(printer.state(), emu::DevnodeState::Started);
  // The function device starts and still reports a child. It is the child's own enumeration that
  // fails, when its id query is refused.
  ASSERT_FALSE(printer.children().empty());
  emu::Devnode *port = printer.children()[0];
  EXPECT_EQ(port->state(), emu::DevnodeState::EnumerationFailed);
  EXPECT_EQ(port->identity().deviceIdStatus, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(PnpTest, RebalanceReplacesTheChildAndDeletesTheOldOne) {
  emu::Devnode &printer = pnp_->plug();
  PDEVICE_OBJECT fdo = printer.fdo();
  PDEVICE_OBJECT first = printer.child()->pdo();
  // Taken with one child present, so an old child that was never deleted would make the later
  // count one too high.
  size_t devices = machine_.liveDevices();

  EXPECT_EQ(pnp_->rebalance(printer), STATUS_SUCCESS);
  ASSERT_NE(printer.child(), nullptr);
  PDEVICE_OBJECT second = printer.child()->pdo();
  EXPECT_NE(second, first);
  EXPECT_EQ(CfkGetHeader(fdo)->Peer, second);
  EXPECT_EQ(printer.child()->state(), emu::DevnodeState::Started);
  // The earlier child was removed and deleted: the count is as before.
  EXPECT_EQ(machine_.liveDevices(), devices);
  // The function device heads a chain of its children. The new child is first and has no
  // successor, so the old one has been unlinked as well as deleted.
  EXPECT_EQ(CfkGetCore(fdo)->NextChild, second);
  EXPECT_EQ(CfkGetCore(second)->NextChild, nullptr);
}

TEST_F(PnpTest, DisabledChildStaysAndStartsAgain) {
  emu::Devnode &printer = pnp_->plug();
  emu::Devnode &port = *printer.child();
  PDEVICE_OBJECT child = port.pdo();

  EXPECT_EQ(pnp_->disable(port), STATUS_SUCCESS);
  EXPECT_EQ(port.state(), emu::DevnodeState::Disabled);
  // Disabling removes the child's driver stack but not the physical device, which its parent still
  // reports. The object must stay linked even though it is marked removed.
  EXPECT_EQ(CfkGetHeader(printer.fdo())->Peer, child);
  EXPECT_TRUE(CfkGetCore(child)->DeviceRemoved);

  EXPECT_EQ(pnp_->enable(port), STATUS_SUCCESS);
  // The child is looked up again instead of going through the earlier reference, and must be the
  // same device object, now started.
  ASSERT_NE(printer.child(), nullptr);
  EXPECT_EQ(printer.child()->pdo(), child);
  EXPECT_EQ(printer.child()->state(), emu::DevnodeState::Started);
  EXPECT_TRUE(CfkGetCore(child)->DeviceStarted);
}

// A handle opened before a stop keeps pointing into the interface copy of the
// earlier start; the copy stays valid until the device goes away.
TEST_F(PnpTest, HandleOpenedBeforeARestartStaysSafe) {
  emu::Devnode &printer = pnp_->plug();
  PDEVICE_OBJECT fdo = printer.fdo();
  emu::UserFile file;
  ASSERT_EQ(machine_.user().open(InterfaceLink() + "\\0", file), STATUS_SUCCESS);
  // Pipe entries are part of this copy, and the open file keeps the address of one of them.
  PUSBD_INTERFACE_INFORMATION before = CfkGetCore(fdo)->Interface;

  EXPECT_EQ(pnp_->rebalance(printer), STATUS_SUCCESS);
  // The restart made a second copy, and the two addresses differ because the first is still
  // allocated. Freeing it at the stop would leave the file pointing at released memory.
  EXPECT_NE(CfkGetCore(fdo)->Interface, before);
  EXPECT_EQ(CfkGetCore(fdo)->OpenPipeCount, 0u);
  // The restart does not redirect the file: it still points at pipe 0 of the first copy.
  EXPECT_EQ(file.fileObject()->FsContext, &before->Pipes[0]);

  // The old pipe handle may be refused by the bus; the memory behind the
  // handle's pipe must still be the driver's.
  std::uint8_t byte = 0x55;
  // The result is ignored on purpose, as only the memory access matters here.
  file.write(&byte, 1);
  EXPECT_EQ(file.close(), STATUS_SUCCESS);
  // The restart had already set the count to zero, so closing the old handle must not lower it
  // again.
  EXPECT_EQ(CfkGetCore(fdo)->OpenPipeCount, 0u);
}

TEST_F(PnpTest, ChildAnswersWhatItHasAndPassesOnTheRest) {
  emu::Devnode &printer = pnp_->plug();
  emu::Devnode &port = *printer.child();
  // A request the child does not handle must complete with its status untouched, so this starting
  // value coming back means it was not answered.
  NTSTATUS carried = STATUS_NOT_SUPPORTED;  // as the manager sends every request

  struct Case {
    const char *name;
    UCHAR minor;
    std::function<void(PIO_STACK_LOCATION)> setup;
    NTSTATUS expected;
  };
  // The first three rows expect the starting status back, the others success. Rows with an empty
  // setup leave the request parameters as the manager fills them.
  const Case cases[] = {
      {"serial number", IRP_MN_QUERY_ID,
       [](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = BusQueryDeviceSerialNumber; },
       carried},
      {"removal relations", IRP_MN_QUERY_DEVICE_RELATIONS,
       [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = RemovalRelations; },
       carried},
      {"interface", IRP_MN_QUERY_INTERFACE, {}, carried},
      {"query remove", IRP_MN_QUERY_REMOVE_DEVICE, {}, STATUS_SUCCESS},
      {"cancel remove", IRP_MN_CANCEL_REMOVE_DEVICE, {}, STATUS_SUCCESS},
      {"query stop", IRP_MN_QUERY_STOP_DEVICE, {}, STATUS_SUCCESS},
      {"cancel stop", IRP_MN_CANCEL_STOP_DEVICE, {}, STATUS_SUCCESS},
      {"resources", IRP_MN_QUERY_RESOURCES, {}, STATUS_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    emu::PnpResult result = pnp_->send(port, c.minor, c.setup);
    EXPECT_EQ(result.status, c.expected) << emu::statusName(result.status);
    // Holds for the rows that succeed too: none of them returns a pointer that would need
    // releasing.
    EXPECT_EQ(result.information, 0u);
  }
}

TEST_F(PnpTest, ChildIdsFailWithTheConversionThatCouldNotAllocate) {
  emu::Devnode &printer = pnp_->plug();
  emu::Devnode &port = *printer.child();
  for (BUS_QUERY_ID_TYPE type : {BusQueryDeviceID, BusQueryHardwareIDs, BusQueryCompatibleIDs,
                                 BusQueryInstanceID}) {
    SCOPED_TRACE(static_cast<int>(type));
    // The rule covers a single query and is removed straight after it, so each id type meets the
    // failure on its own and nothing later does.
    size_t rule = machine_.faults().add(emu::FaultRule::always("RtlAnsiStringToUnicodeString"));
    emu::PnpResult result = pnp_->send(port, IRP_MN_QUERY_ID, [type](PIO_STACK_LOCATION s) {
      s->Parameters.QueryId.IdType = type;
    });
    machine_.faults().remove(rule);
    // The failed conversion's own status must reach the caller, with no pointer to a half-built
    // id.
    EXPECT_EQ(result.status, STATUS_NO_MEMORY) << emu::statusName(result.status);
    EXPECT_EQ(result.information, 0u);
  }
}

TEST_F(PnpTest, StartWithoutAChildReportsNoRelation) {
  // The start's own device objects: none but the child is made after add-device.
  machine_.faults().add(emu::FaultRule::always("IoCreateDevice").withSite("CfkCreateChildDevice"));
  emu::Devnode &printer = pnp_->plug();
  // Cleared as soon as the start is over, so later device creations are not affected. Limiting the
  // rule to one call site also let the function device be created.
  machine_.faults().clear();
  ASSERT_EQ(printer.state(), emu::DevnodeState::Started);
  // With no child the link must be null and not a stale pointer, since the relations answer is
  // built from the child. The start counts as successful all the same.
  EXPECT_EQ(CfkGetHeader(printer.fdo())->Peer, nullptr);
  EXPECT_TRUE(printer.children().empty());
  // The identity was read all the same.
  EXPECT_STREQ(CfkGetPrinterPart(printer.fdo())->IdKey, "AcmeModel_7");
}

TEST_F(PnpTest, VendorFlagRequestNotBuiltLeavesTheFlagZero) {
  // The vendor flag request is the last request a start builds.
  uint64_t before = machine_.faults().calls("IoBuildDeviceIoControlRequest");
  // A first, undisturbed start measures how many requests one start builds, so the test holds no
  // fixed number.
  emu::Devnode &first = pnp_->plug();
  uint64_t perStart = machine_.faults().calls("IoBuildDeviceIoControlRequest") - before;
  ASSERT_EQ(CfkGetPrinterPart(first.fdo())->VendorFlags, 1u);

  // The second start builds the same number, so failing the call with that number hits its last
  // request. If a start built 5, the fifth would fail.
  machine_.faults().add(emu::FaultRule::nthCall("IoBuildDeviceIoControlRequest", perStart));
  emu::Devnode &second = pnp_->plug();
  // Confirms that the fault really struck, once. Otherwise a changed request count could let the
  // test pass without testing anything.
  ASSERT_EQ(machine_.faults().injected().size(), 1u);
  ASSERT_EQ(second.state(), emu::DevnodeState::Started);
  // The device id was read before the failing request and must survive it.
  EXPECT_STREQ(CfkGetPrinterPart(second.fdo())->IdKey, "AcmeModel_7");
  EXPECT_EQ(CfkGetPrinterPart(second.fdo())->VendorFlags, 0u);
}

TEST_F(PnpTest, RelationsListThatCannotBeAllocatedFailsTheQuery) {
  emu::Devnode &printer = pnp_->plug();
  // Fails only the first allocation that carries the driver's own pool tag, so allocations by the
  // emulated system or the bus still succeed.
  size_t rule = machine_.faults().add(
      emu::FaultRule::always("ExAllocatePoolWithTag").withTag(CFK_POOL_TAG).times(1));
  emu::PnpResult result = pnp_->send(printer, IRP_MN_QUERY_DEVICE_RELATIONS,
                                     [](PIO_STACK_LOCATION s) {
                                       s->Parameters.QueryDeviceRelations.Type = BusRelations;
                                     });
  machine_.faults().remove(rule);
  EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(result.information, 0u);
}

// Every physical device object names itself as its target relation, with a
// reference for the caller to drop: the child too, though it has no other
// relations. A reference too many would keep the child from its deletion at
// the removal below, one too few would make the release fail.
TEST_F(PnpTest, ChildNamesItselfAsItsTargetRelation) {
  emu::Devnode &printer = pnp_->plug();
  emu::Devnode &port = *printer.child();
  auto target = [](PIO_STACK_LOCATION s) {
    s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
  };
  // Asking twice shows that each answer brings its own list and its own reference, and that
  // releasing the first leaves the child usable.
  for (int round = 0; round < 2; round++) {
    emu::PnpResult result = pnp_->send(port, IRP_MN_QUERY_DEVICE_RELATIONS, target);
    ASSERT_EQ(result.status, STATUS_SUCCESS) << emu::statusName(result.status);
    auto *relations = reinterpret_cast<PDEVICE_RELATIONS>(result.information);
    ASSERT_NE(relations, nullptr);
    EXPECT_EQ(relations->Count, 1u);
    EXPECT_EQ(relations->Objects[0], port.pdo());
    machine_.pnp().releaseInformation(IRP_MN_QUERY_DEVICE_RELATIONS, result.information);
  }

  // With the list allocation failing, the query must fail without keeping a reference on the
  // child; one left behind would show up at the removal that ends the test.
  size_t rule = machine_.faults().add(
      emu::FaultRule::always("ExAllocatePoolWithTag").withTag(CFK_POOL_TAG).times(1));
  emu::PnpResult failed = pnp_->send(port, IRP_MN_QUERY_DEVICE_RELATIONS, target);
  machine_.faults().remove(rule);
  EXPECT_EQ(failed.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(failed.information, 0u);
  EXPECT_EQ(pnp_->remove(printer), STATUS_SUCCESS);
}

}  // namespace

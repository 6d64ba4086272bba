// The function device's Plug and Play state table, driven by the Plug and
// Play manager on the emulated USB bus: query and cancel, stop and start,
// failed starts and stops, removal with requests in flight, surprise removal
// with an open pipe, and the bus relations that name the child port device.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "instance_path.h"
#include "printer_fixture.h"

namespace {

using vodevuza::test::kOutPipe;
using vodevuza::test::PrinterFixture;
using vodevuza::test::RecordOf;

std::vector<std::string> Tail(std::vector<std::string> names, size_t count) {
  if (names.size() > count) names.erase(names.begin(), names.end() - static_cast<long>(count));
  return names;
}

size_t CountTransfers(const std::vector<emu::UsbTransfer> &transfers, USHORT function) {
  return static_cast<size_t>(std::count_if(transfers.begin(), transfers.end(),
                                           [function](const emu::UsbTransfer &t) {
                                             return t.ioControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB &&
                                                    t.function == function;
                                           }));
}

class FdoPnpTest : public PrinterFixture {};

TEST_F(FdoPnpTest, QueryRemoveThenCancelRemoveHoldsNewWorkBackAndLetsItGoAgain) {
  ASSERT_EQ(pnp().queryRemove(printer()), STATUS_SUCCESS);
  EXPECT_TRUE(record()->Core.RemovePending);
  EXPECT_TRUE(record()->Core.DeviceStarted);
  emu::UserFile refused;
  EXPECT_EQ(OpenPipe(printer(), kOutPipe, refused), STATUS_DELETE_PENDING);

  ASSERT_EQ(pnp().cancelRemove(printer()), STATUS_SUCCESS);
  EXPECT_FALSE(record()->Core.RemovePending);
  EXPECT_EQ(printer().state(), emu::DevnodeState::Started);
  emu::UserFile out = OpenPipe(kOutPipe);
  EXPECT_EQ(Write(out, std::string("after cancel")).status, STATUS_SUCCESS);
  EXPECT_EQ(ReceivedText(), "after cancel");
}

TEST_F(FdoPnpTest, QueryStopStopStartAcceptsRequestsAgainWithANewChild) {
  emu::Devnode *firstChild = printer().child();
  ASSERT_NE(firstChild, nullptr);

  ASSERT_EQ(pnp().queryStop(printer()), STATUS_SUCCESS);
  EXPECT_TRUE(record()->Core.StopPending);
  emu::UserFile refused;
  EXPECT_EQ(OpenPipe(printer(), kOutPipe, refused), STATUS_DELETE_PENDING);

  ASSERT_EQ(pnp().stop(printer()), STATUS_SUCCESS);
  EXPECT_FALSE(record()->Core.StopPending);
  EXPECT_FALSE(record()->Core.DeviceStarted);
  EXPECT_FALSE(usb().configured());

  ASSERT_EQ(pnp().start(printer()), STATUS_SUCCESS);
  EXPECT_TRUE(record()->Core.DeviceStarted);
  EXPECT_TRUE(usb().configured());
  emu::UserFile out = OpenPipe(kOutPipe);
  EXPECT_EQ(Write(out, std::string("after restart")).status, STATUS_SUCCESS);
  EXPECT_EQ(ReceivedText(), "after restart");

  // Each start makes a new child; the one before is no longer reported.
  emu::Devnode *secondChild = printer().child();
  ASSERT_NE(secondChild, nullptr);
  EXPECT_NE(secondChild, firstChild);
  EXPECT_EQ(secondChild->state(), emu::DevnodeState::Started);
  EXPECT_EQ(firstChild->state(), emu::DevnodeState::Removed);
  EXPECT_EQ(RecordOf(fdo())->Header.Peer, secondChild->pdo());
}

TEST_F(FdoPnpTest, QueryStopDuringAStagedWriteIsRefusedAndCancelledAndTheWriteGoesOn) {
  emu::UserFile out = OpenPipe(kOutPipe);
  usb().setCompletionMode(0x01, emu::CompletionMode::Held);
  std::vector<uint8_t> data = Pattern(3 * CFK_CHUNK_SIZE + 100);
  auto write = out.writeAsync(data.data(), static_cast<ULONG>(data.size()));
  ASSERT_TRUE(usb().waitQueued(0x01, 4));

  EXPECT_EQ(pnp().queryStop(printer()), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Tail(pnp().requestNames(printer()), 2),
            (std::vector<std::string>{"IRP_MN_QUERY_STOP_DEVICE", "IRP_MN_CANCEL_STOP_DEVICE"}));
  EXPECT_FALSE(record()->Core.StopPending);
  EXPECT_EQ(printer().state(), emu::DevnodeState::Started);

  usb().releaseAll(0x01);
  ASSERT_TRUE(write->wait());
  EXPECT_EQ(write->result().status, STATUS_SUCCESS);
  EXPECT_EQ(write->result().information, data.size());
  EXPECT_EQ(Received(), data);
}

TEST_F(FdoPnpTest, AStopWhoseUnconfigureFailsLeavesTheDeviceRunning) {
  usb().addFault(emu::UsbFault::failFunction(URB_FUNCTION_SELECT_CONFIGURATION,
                                             STATUS_IO_DEVICE_ERROR));
  NTSTATUS status = pnp().stop(printer());
  EXPECT_FALSE(NT_SUCCESS(status)) << emu::statusName(status);
  EXPECT_TRUE(record()->Core.DeviceStarted);
  EXPECT_FALSE(record()->Core.StopPending);
  EXPECT_EQ(printer().state(), emu::DevnodeState::Started);
  // Completed by the driver, not passed down: the PDO never saw a stop.
  EXPECT_TRUE(usb().started());

  emu::UserFile out = OpenPipe(kOutPipe);
  EXPECT_EQ(Write(out, std::string("still running")).status, STATUS_SUCCESS);
}

TEST_F(FdoPnpTest, SurpriseRemovalWithAnOpenPipeAbortsItAndTheRemoveFollowsTheClose) {
  emu::UserFile out = OpenPipe(kOutPipe);
  ASSERT_EQ(Write(out, std::string("before")).status, STATUS_SUCCESS);
  PCFK_CORE core = &record()->Core;
  ASSERT_EQ(core->OpenPipeCount, 1u);
  ASSERT_NE(core->PipeOpenFlags, nullptr);
  ASSERT_EQ(core->PipeOpenFlags[kOutPipe], 1);
  emu::Devnode *child = printer().child();
  pnp().clearRequests();
  pnp().usbBus().clearTransfers();

  ASSERT_EQ(pnp().unplug(printer()), STATUS_SUCCESS);
  EXPECT_TRUE(core->DeviceRemoved);
  EXPECT_EQ(core->OpenPipeCount, 0u);
  EXPECT_EQ(core->PipeOpenFlags[kOutPipe], 0);
  EXPECT_EQ(CountTransfers(pnp().usbBus().transfers(), URB_FUNCTION_ABORT_PIPE), 1u);
  EXPECT_EQ(printer().state(), emu::DevnodeState::SurpriseRemoved);
  EXPECT_EQ(pnp().requestNames(*child), std::vector<std::string>{"IRP_MN_SURPRISE_REMOVAL"});
  EXPECT_EQ(pnp().requestNames(printer()), std::vector<std::string>{"IRP_MN_SURPRISE_REMOVAL"});
  ASSERT_NE(fdo(), nullptr);  // the handle holds the remove back

  pnp().usbBus().clearTransfers();
  out.close();
  pnp().settle();
  EXPECT_EQ(pnp().requestNames(*child),
            (std::vector<std::string>{"IRP_MN_SURPRISE_REMOVAL", "IRP_MN_REMOVE_DEVICE"}));
  EXPECT_EQ(pnp().requestNames(printer()),
            (std::vector<std::string>{"IRP_MN_SURPRISE_REMOVAL", "IRP_MN_REMOVE_DEVICE"}));
  EXPECT_EQ(printer().state(), emu::DevnodeState::Removed);
  EXPECT_EQ(printer().pdo(), nullptr);
  // Nothing was left to abort.
  EXPECT_EQ(CountTransfers(pnp().usbBus().transfers(), URB_FUNCTION_ABORT_PIPE), 0u);
}

// Stops a request at its completion so the test can look at it and free it.
NTSTATUS NTAPI StopAtCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  static_cast<emu::Event *>(context)->set();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A bus-relations query with an earlier answer already in the request, as
// when a driver above has answered first.
emu::PnpResult QueryBusRelations(PDEVICE_OBJECT top, PDEVICE_RELATIONS earlier) {
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_DEVICE_RELATIONS;
  next->Parameters.QueryDeviceRelations.Type = BusRelations;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(earlier);
  emu::Event done;
  IoSetCompletionRoutine(irp, StopAtCompletion, &done, TRUE, TRUE, TRUE);
  IoCallDriver(top, irp);
  done.wait();
  emu::PnpResult result{irp->IoStatus.Status, irp->IoStatus.Information};
  IoFreeIrp(irp);
  return result;
}

TEST_F(FdoPnpTest, BusRelationsNameTheChildOnceReferencedPerAnswerAndReleaseAnEarlierList) {
  PDEVICE_OBJECT child = printer().child()->pdo();
  ASSERT_NE(child, nullptr);
  auto *earlier = static_cast<PDEVICE_RELATIONS>(
      ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), 0x74736554));
  earlier->Count = 1;
  earlier->Objects[0] = child;
  ObReferenceObject(child);
  size_t blocks = machine().livePoolBlocks();

  emu::PnpResult first = QueryBusRelations(fdo(), earlier);
  ASSERT_EQ(first.status, STATUS_SUCCESS);
  // The earlier list is gone (and its reference with it); the new one is in
  // its place.
  EXPECT_EQ(machine().livePoolBlocks(), blocks);
  auto *list = reinterpret_cast<PDEVICE_RELATIONS>(first.information);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Count, 1u);
  EXPECT_EQ(list->Objects[0], child);

  emu::PnpResult second = QueryBusRelations(fdo(), nullptr);
  ASSERT_EQ(second.status, STATUS_SUCCESS);
  auto *again = reinterpret_cast<PDEVICE_RELATIONS>(second.information);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Objects[0], child);

  // Releasing drops one reference per answer: one too many taken would keep
  // the child from being deleted at removal, one too few would make this
  // release fail; either way the verifier speaks up.
  machine().pnp().releaseInformation(IRP_MN_QUERY_DEVICE_RELATIONS, first.information);
  machine().pnp().releaseInformation(IRP_MN_QUERY_DEVICE_RELATIONS, second.information);
  EXPECT_EQ(pnp().remove(printer()), STATUS_SUCCESS);
}

TEST_F(FdoPnpTest, OtherRelationTypesArePassedDownToTheUsbStack) {
  PDEVICE_OBJECT child = printer().child()->pdo();
  for (DEVICE_RELATION_TYPE type : {TargetDeviceRelation, RemovalRelations, EjectionRelations}) {
    SCOPED_TRACE(static_cast<int>(type));
    emu::PnpResult result = pnp().send(printer(), IRP_MN_QUERY_DEVICE_RELATIONS,
                                       [type](PIO_STACK_LOCATION s) {
                                         s->Parameters.QueryDeviceRelations.Type = type;
                                       });
    auto *list = reinterpret_cast<PDEVICE_RELATIONS>(result.information);
    if (type == TargetDeviceRelation) {
      // Only the USB stack can name its PDO.
      ASSERT_EQ(result.status, STATUS_SUCCESS);
      ASSERT_NE(list, nullptr);
      ASSERT_EQ(list->Count, 1u);
      EXPECT_EQ(list->Objects[0], usb().pdo());
    } else if (list != nullptr && NT_SUCCESS(result.status)) {
      for (ULONG i = 0; i < list->Count; i++) EXPECT_NE(list->Objects[i], child);
    }
    if (NT_SUCCESS(result.status)) {
      machine().pnp().releaseInformation(IRP_MN_QUERY_DEVICE_RELATIONS, result.information);
    }
  }
}

// Removal while requests are in flight: a staged write on the bulk OUT pipe
// and a control request on the default pipe, both held by the bus. The remove
// handler returns only once both have ended and dropped their request
// references. Runs a number of times in one machine, so that a use after
// free in the removal shows under AddressSanitizer.
class FdoRemovalTest : public PrinterFixture {
 protected:
  void ConfigureManager(emu::PnpManagerOptions &options) const override {
    // The handle of the requests stays open across the removal.
    options.vetoOpenHandles = false;
  }
};

TEST_F(FdoRemovalTest, RemoveReturnsOnlyAfterTheRequestsInFlightHaveEnded) {
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    emu::PrinterDescription description;
    description.strings[2] = "VDZR" + std::to_string(round);
    emu::Devnode &node = round == 0 ? printer() : Plug(description);
    emu::UsbDevice &device = *node.usbDevice();
    emu::UserFile out;
    ASSERT_EQ(OpenPipe(node, kOutPipe, out), STATUS_SUCCESS);

    device.setCompletionMode(0x01, emu::CompletionMode::Held);
    std::vector<uint8_t> data = Pattern(2 * CFK_CHUNK_SIZE + 10, static_cast<uint8_t>(round));
    auto write = out.writeAsync(data.data(), static_cast<ULONG>(data.size()));
    ASSERT_TRUE(device.waitQueued(0x01, 3));

    // The control request's dispatch waits for its URB in the sender's
    // thread, so it is sent from a thread of its own.
    device.setCompletionMode(0, emu::CompletionMode::Held);
    std::vector<uint8_t> descriptor(512);
    emu::IoResult control;
    emu::SystemThread sender("control", [&] {
      control = out.ioctl(IOCTL_VORLA_GET_CONFIG_DESCRIPTOR, nullptr, 0, descriptor.data(),
                          static_cast<ULONG>(descriptor.size()));
    });
    ASSERT_TRUE(device.waitQueued(0, 1));

    auto removal = pnp().removeAsync(node);
    ASSERT_TRUE(removal->wait());
    EXPECT_EQ(removal->status(), STATUS_SUCCESS);
    EXPECT_EQ(node.fdo(), nullptr);
    // The write had ended before the handler let the device go; it ends
    // with success and the bytes that went out.
    EXPECT_TRUE(write->done());
    EXPECT_EQ(write->result().status, STATUS_SUCCESS);
    EXPECT_LT(write->result().information, data.size());
    ASSERT_TRUE(sender.join());
    EXPECT_FALSE(NT_SUCCESS(control.status));
    out.close();
  }
}

// Starts that fail, and a device that never started. The stack is kept after
// the failed start so the driver's record can be looked at.
class FailedStartTest : public PrinterFixture {
 protected:
  void ConfigureManager(emu::PnpManagerOptions &options) const override {
    options.removeAfterFailedStart = false;
  }
  bool PlugAtSetUp() const override { return false; }
};

// A bus whose PDO fails its start, and records what reaches it.
class FailingStartBus : public emu::SimpleBus {
 public:
  std::vector<UCHAR> minors;
  NTSTATUS dispatchPnp(PDEVICE_OBJECT pdo, PIRP irp) override {
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    minors.push_back(minor);
    if (minor == IRP_MN_START_DEVICE) return complete(irp, STATUS_IO_DEVICE_ERROR);
    return SimpleBus::dispatchPnp(pdo, irp);
  }
};

TEST_F(FailedStartTest, StartsThatFailLeaveTheDeviceNotStarted) {
  struct Case {
    const char *name;
    emu::ReplyMode configurationReply;
    NTSTATUS expected;  // 0: any failure
  };
  const Case cases[] = {
      {"the configuration descriptor stalls", emu::ReplyMode::Stall, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    emu::PrinterDescription description;
    description.reply(emu::PrinterRequest::ConfigurationDescriptor).mode = c.configurationReply;
    emu::Devnode &node = Plug(description);
    EXPECT_EQ(node.state(), emu::DevnodeState::StartFailed);
    EXPECT_FALSE(NT_SUCCESS(node.lastFailure()));
    if (c.expected != 0) {
      EXPECT_EQ(node.lastFailure(), c.expected);
    }
    ASSERT_NE(node.fdo(), nullptr);
    EXPECT_FALSE(RecordOf(node.fdo())->Core.DeviceStarted);
    // Nothing of the start's continuation ran: no child.
    EXPECT_EQ(RecordOf(node.fdo())->Header.Peer, nullptr);
    EXPECT_TRUE(node.children().empty());
    EXPECT_EQ(pnp().remove(node), STATUS_SUCCESS);
    EXPECT_EQ(node.fdo(), nullptr);
  }
}

TEST_F(FailedStartTest, ADeviceThatNeverStartedPassesQueriesDownAndChangesNoFlag) {
  auto bus = std::make_shared<FailingStartBus>();
  PDRIVER_OBJECT busObject = machine().pnp().createBus("failing", bus);
  emu::PdoDescription description;
  description.instancePath = "USB\\VID_1209&PID_7007\\FAIL0001";
  PDEVICE_OBJECT pdo = machine().pnp().createPdo(busObject, description);
  emu::Devnode &node = pnp().enumerate(pdo, "unstarted");
  ASSERT_EQ(node.state(), emu::DevnodeState::StartFailed);
  EXPECT_EQ(node.lastFailure(), STATUS_IO_DEVICE_ERROR);
  PCFK_CORE core = &RecordOf(node.fdo())->Core;
  EXPECT_FALSE(core->DeviceStarted);

  for (UCHAR minor : {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_QUERY_STOP_DEVICE,
                      IRP_MN_CANCEL_REMOVE_DEVICE, IRP_MN_CANCEL_STOP_DEVICE}) {
    SCOPED_TRACE(emu::pnpMinorName(minor));
    bus->minors.clear();
    emu::PnpResult result = pnp().send(node, minor);
    // Passed down untouched: the bus answered it.
    EXPECT_EQ(bus->minors, std::vector<UCHAR>{minor});
    EXPECT_FALSE(core->DeviceStarted);
    EXPECT_FALSE(core->RemovePending);
    EXPECT_FALSE(core->StopPending);
    EXPECT_FALSE(core->DeviceRemoved);
    (void)result;
  }

  // Before any start: no relations, and success.
  emu::PnpResult relations = pnp().send(node, IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION s) {
    s->Parameters.QueryDeviceRelations.Type = BusRelations;
  });
  EXPECT_EQ(relations.status, STATUS_SUCCESS);
  EXPECT_EQ(relations.information, 0u);

  EXPECT_EQ(pnp().remove(node), STATUS_SUCCESS);
  EXPECT_EQ(node.fdo(), nullptr);
  EXPECT_EQ(bus->minors.back(), IRP_MN_REMOVE_DEVICE);
  machine().pnp().deletePdo(pdo);
}

// What the work is done for: plug, print, rebalance, remove and unplug the
// default printer again and again in one machine, with the verifier silent
// and nothing left behind (the fixture's teardown checks both).
class PnpCyclesTest : public PrinterFixture {
 protected:
  bool PlugAtSetUp() const override { return false; }
};

TEST_F(PnpCyclesTest, PlugRebalanceRemoveAndUnplugManyTimes) {
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(round);
    emu::PrinterDescription description;
    description.strings[2] = "VDZC" + std::to_string(round);
    emu::Devnode &node = Plug(description);
    ASSERT_EQ(node.state(), emu::DevnodeState::Started);
    emu::UsbDevice &device = *node.usbDevice();
    {
      emu::UserFile out;
      ASSERT_EQ(OpenPipe(node, kOutPipe, out), STATUS_SUCCESS);
      ASSERT_EQ(Write(out, "job " + std::to_string(round)).status, STATUS_SUCCESS);
    }
    // The close's power-down goes out before the rebalance begins.
    machine().pnp().settlePower();
    ASSERT_EQ(pnp().rebalance(node), STATUS_SUCCESS);
    ASSERT_NE(node.child(), nullptr);
    EXPECT_EQ(node.child()->state(), emu::DevnodeState::Started);
    {
      emu::UserFile out;
      ASSERT_EQ(OpenPipe(node, kOutPipe, out), STATUS_SUCCESS);
      ASSERT_EQ(Write(out, std::string(" again")).status, STATUS_SUCCESS);
    }
    EXPECT_EQ(device.printer().receivedText(), "job " + std::to_string(round) + " again");

    if (round % 2 == 0) {
      ASSERT_EQ(pnp().remove(node), STATUS_SUCCESS);
    } else {
      emu::UserFile out;
      ASSERT_EQ(OpenPipe(node, kOutPipe, out), STATUS_SUCCESS);
      ASSERT_EQ(pnp().unplug(node), STATUS_SUCCESS);
      EXPECT_EQ(node.state(), emu::DevnodeState::SurpriseRemoved);
      out.close();
      pnp().settle();
    }
    EXPECT_EQ(node.fdo(), nullptr);
  }
}

// The same printer (same serial number, so the same instance path and
// interface) pulled out and plugged in again works like the first time.
TEST_F(PnpCyclesTest, TheSamePrinterPluggedAgainPrintsAgain) {
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    emu::Devnode &node = Plug();
    ASSERT_EQ(node.state(), emu::DevnodeState::Started);
    emu::UserFile out;
    ASSERT_EQ(OpenPipe(node, kOutPipe, out), STATUS_SUCCESS);
    ASSERT_EQ(Write(out, "round " + std::to_string(round)).status, STATUS_SUCCESS);
    EXPECT_EQ(node.usbDevice()->printer().receivedText(), "round " + std::to_string(round));
    out.close();
    ASSERT_EQ(pnp().unplug(node), STATUS_SUCCESS);
    EXPECT_EQ(node.fdo(), nullptr);
  }
}

}  // namespace

namespace {

class ChildEnumerationTest : public PrinterFixture {};

// The child port device as Plug and Play finds it after the printer's
// start: its identity from the printer's IEEE 1284 ID, a raw start, and the
// port name its hardware-ID query wrote once its key existed.
TEST_F(ChildEnumerationTest, TheChildIsIdentifiedStartedRawAndHasItsPortName) {
  emu::Devnode *child = printer().child();
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->state(), emu::DevnodeState::Started);
  emu::DeviceIdentity identity = child->identity();
  EXPECT_EQ(identity.deviceId, "VODEVUZA\\AcmeModel_7");
  EXPECT_EQ(identity.instanceId, "VODEVUZA");
  // The child claims no unique instance ID: the parent's prefix goes first.
  EXPECT_TRUE(emu::testing::HasParentPrefix(child->instancePath(), "VODEVUZA\\AcmeModel_7", "VODEVUZA"))
      << child->instancePath();
  ASSERT_EQ(identity.hardwareIds.size(), 1u);
  EXPECT_EQ(identity.hardwareIds[0].rfind("VODEVUZA\\AcmeModel_7", 0), 0u) << identity.hardwareIds[0];
  ASSERT_EQ(identity.compatibleIds.size(), 1u);
  EXPECT_EQ(identity.compatibleIds[0].rfind("AcmeModel_7", 0), 0u) << identity.compatibleIds[0];
  EXPECT_EQ(identity.description, "Acme Model 7");
  EXPECT_EQ(identity.location, "DIRAV001");
  EXPECT_TRUE(child->capabilities().RawDeviceOK);
  EXPECT_TRUE(child->capabilities().SurpriseRemovalOK);
  EXPECT_TRUE(printer().capabilities().SurpriseRemovalOK);

  std::optional<emu::RegistryValue> port =
      machine().registry().value(child->instanceKey() + "\\Device Parameters", "PortName");
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(port->type, static_cast<uint32_t>(REG_SZ));
  EXPECT_EQ(port->asString(), "DIRAV001");
}

// Disabling the child port device leaves the printer itself running; the
// child comes back, the same device object, when it is enabled.
TEST_F(ChildEnumerationTest, DisableAndEnableConcernTheChildAlone) {
  emu::Devnode &child = *printer().child();
  PDEVICE_OBJECT childPdo = child.pdo();
  pnp().clearRequests();
  ASSERT_EQ(pnp().disable(child), STATUS_SUCCESS);
  EXPECT_EQ(child.state(), emu::DevnodeState::Disabled);
  EXPECT_EQ(pnp().requestNames(child),
            (std::vector<std::string>{"IRP_MN_QUERY_DEVICE_RELATIONS(RemovalRelations)",
                                      "IRP_MN_QUERY_REMOVE_DEVICE", "IRP_MN_REMOVE_DEVICE"}));
  EXPECT_TRUE(pnp().requestNames(printer()).empty());
  EXPECT_TRUE(RecordOf(childPdo)->Core.DeviceRemoved);

  emu::UserFile out = OpenPipe(kOutPipe);
  EXPECT_EQ(Write(out, std::string("while disabled")).status, STATUS_SUCCESS);
  out.close();

  ASSERT_EQ(pnp().enable(child), STATUS_SUCCESS);
  EXPECT_EQ(printer().child(), &child);
  EXPECT_EQ(child.pdo(), childPdo);
  EXPECT_EQ(child.state(), emu::DevnodeState::Started);
  EXPECT_TRUE(RecordOf(childPdo)->Core.DeviceStarted);
}

}  // namespace

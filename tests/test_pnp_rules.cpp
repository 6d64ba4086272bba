// The Plug and Play rules the emulation enforces on a function driver, each
// shown twice: a test driver that breaks it is caught with the rule's name,
// the same driver keeping it is left alone. Then the requests the manager
// adds around a device's life: its state after each start, its removal
// relations before a removal, and its target relation when a handle is
// registered for notification; and the printer driver under them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/machine.h"
#include "emu/pnp_manager.h"
#include "emu/user.h"
#include "faulty_pnp.h"
#include "machine_fixture.h"
#include "printer_fixture.h"

namespace {

using emu::Rule;
using emu::testing::FaultyPnp;
using emu::testing::PnpFault;

// The bus below the test driver: the emulation's default answers, plus a
// device state, removal relations and a target relation chosen by the test.
class RuleBus : public emu::SimpleBus {
 public:
  enum class Target { Self, WithoutReference, TopOfStack, NoAnswer };
  PNP_DEVICE_STATE deviceState = 0;
  bool answerDeviceState = false;
  PDEVICE_OBJECT removalRelation = nullptr;  // named by every PDO but itself
  Target target = Target::Self;

  NTSTATUS dispatchPnp(PDEVICE_OBJECT pdo, PIRP irp) override {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_QUERY_PNP_DEVICE_STATE && answerDeviceState) {
      return complete(irp, STATUS_SUCCESS, deviceState);
    }
    if (stack->MinorFunction != IRP_MN_QUERY_DEVICE_RELATIONS) return SimpleBus::dispatchPnp(pdo, irp);
    DEVICE_RELATION_TYPE type = stack->Parameters.QueryDeviceRelations.Type;
    if (type == RemovalRelations && removalRelation != nullptr && removalRelation != pdo) {
      return complete(irp, STATUS_SUCCESS, List(removalRelation, true));
    }
    if (type != TargetDeviceRelation || target == Target::Self) return SimpleBus::dispatchPnp(pdo, irp);
    switch (target) {
      case Target::WithoutReference: return complete(irp, STATUS_SUCCESS, List(pdo, false));
      case Target::TopOfStack: return complete(irp, STATUS_SUCCESS, List(IoGetAttachedDevice(pdo), true));
      default: return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
  }

 private:
  static ULONG_PTR List(PDEVICE_OBJECT device, bool reference) {
    auto *list = static_cast<PDEVICE_RELATIONS>(
        ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), 0x20737542));
    list->Count = 1;
    list->Objects[0] = device;
    if (reference) ObReferenceObject(device);
    return reinterpret_cast<ULONG_PTR>(list);
  }
};

class PnpRulesTest : public emu::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    bus_ = std::make_shared<RuleBus>();
    busObject_ = machine().pnp().createBus("rulebus", bus_);
    FaultyPnp::fault = PnpFault::None;
  }
  void TearDown() override {
    manager_.reset();
    for (PDEVICE_OBJECT pdo : pdos_) machine().pnp().deletePdo(pdo);
    FaultyPnp::fault = PnpFault::None;
    MachineTest::TearDown();
  }

  emu::PnpManager &Manager() {
    if (!manager_) {
      emu::PnpManagerOptions options;
      options.serviceName = "FAULTYPNP";
      options.driverEntry = emu::testing::FaultyPnpDriverEntry;
      manager_ = std::make_unique<emu::PnpManager>(options);
    }
    return *manager_;
  }

  emu::Devnode &Plug(bool pagablePdo = true) {
    emu::PdoDescription description;
    description.name = "dev" + std::to_string(pdos_.size());
    description.instancePath = "RULEBUS\\DEVICE\\000" + std::to_string(pdos_.size());
    PDEVICE_OBJECT pdo = machine().pnp().createPdo(busObject_, description);
    if (!pagablePdo) pdo->Flags &= ~DO_POWER_PAGABLE;
    pdos_.push_back(pdo);
    emu::Devnode &node = Manager().enumerate(pdo, description.name);
    Manager().settle();  // what the start asked for afterwards
    return node;
  }

  // The requests sent to one node as "IRP_MN_..." names, from the index on.
  std::vector<std::string> Sent(const emu::Devnode &node, size_t from = 0) {
    std::vector<std::string> names = Manager().requestNames(node);
    return std::vector<std::string>(names.begin() + std::min(from, names.size()), names.end());
  }

  std::shared_ptr<RuleBus> bus_;
  PDRIVER_OBJECT busObject_ = nullptr;
  std::unique_ptr<emu::PnpManager> manager_;
  std::vector<PDEVICE_OBJECT> pdos_;
};

// ---------------------------------------------------------------------------
// One rule per case: the fault is caught, the correct driver is not.
// ---------------------------------------------------------------------------
struct RuleCase {
  const char *name;
  PnpFault fault;
  Rule rule;
  size_t violations;  // by the faulty driver
  bool pagablePdo;
  std::function<void(emu::PnpManager &, emu::Devnode &)> exercise;
};

void RemoveIt(emu::PnpManager &manager, emu::Devnode &node) { manager.remove(node); }

const RuleCase kRuleCases[] = {
    // The remove detaches and deletes; done at the surprise removal, the
    // detach and the delete are both caught.
    {"DeleteInSurpriseRemoval", PnpFault::DeleteInSurpriseRemoval, Rule::PnpDeleteInSurpriseRemoval,
     2, true, [](emu::PnpManager &m, emu::Devnode &n) { m.reportMissing(n); }},
    {"FailedRemove", PnpFault::FailRemove, Rule::PnpRemoveFailed, 1, true, RemoveIt},
    // A device ID, a text and a minor code no driver knows, answered above
    // the bus.
    {"BusRequestsCompletedByTheFunctionDriver", PnpFault::CompleteBusRequests,
     Rule::PnpUnhandledCompleted, 3, true,
     [](emu::PnpManager &m, emu::Devnode &n) {
       emu::PnpResult id = m.send(n, IRP_MN_QUERY_ID, [](PIO_STACK_LOCATION s) {
         s->Parameters.QueryId.IdType = BusQueryDeviceID;
       });
       emu::Machine::current().pnp().releaseInformation(IRP_MN_QUERY_ID, id.information);
       m.send(n, IRP_MN_QUERY_DEVICE_TEXT, [](PIO_STACK_LOCATION s) {
         s->Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription;
       });
       m.send(n, 0x0E);
       m.remove(n);
     }},
    // The stop of a rebalance, then the remove.
    {"RemoveAndStopNotHandled", PnpFault::RemoveNotHandled, Rule::PnpPassedDownUnhandled, 2, true,
     [](emu::PnpManager &m, emu::Devnode &n) {
       m.rebalance(n);
       m.remove(n);
     }},
    {"InitializingLeftSet", PnpFault::LeaveInitializing, Rule::DeviceInitializingLeft, 1, true, RemoveIt},
    {"PagableAboveNonPagable", PnpFault::PagableAboveNonPagable, Rule::DevicePowerPagableMismatch, 1,
     false, RemoveIt},
    {"BufferedAndDirect", PnpFault::BufferedAndDirect, Rule::DeviceBufferedAndDirect, 1, true, RemoveIt},
    // Interface registration at add-device; the device key, relations and
    // state invalidation at the start.
    {"FdoGivenForThePdo", PnpFault::FdoForPdo, Rule::DeviceNotPdo, 4, true, RemoveIt},
};

class PnpRuleCheck : public PnpRulesTest,
                     public ::testing::WithParamInterface<std::tuple<RuleCase, bool>> {};

TEST_P(PnpRuleCheck, TheFaultIsCaughtAndTheCorrectDriverIsLeftAlone) {
  const RuleCase &c = std::get<0>(GetParam());
  const bool faulty = std::get<1>(GetParam());
  FaultyPnp::fault = faulty ? c.fault : PnpFault::None;
  emu::Devnode &node = Plug(c.pagablePdo);
  ASSERT_EQ(node.state(), emu::DevnodeState::Started);
  c.exercise(Manager(), node);
  Manager().settle();
  EXPECT_EQ(node.state(), emu::DevnodeState::Removed);
  EXPECT_EQ(node.fdo(), nullptr);
  EXPECT_EQ(machine().verifier().expect(c.rule), faulty ? c.violations : 0u);
  EXPECT_TRUE(machine().verifier().errors().empty()) << machine().verifier().report();
}

INSTANTIATE_TEST_SUITE_P(Pnp, PnpRuleCheck,
                         ::testing::Combine(::testing::ValuesIn(kRuleCases), ::testing::Bool()),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Faulty" : "Correct");
                         });

// The routines that take a PDO refuse anything else, and the correct
// driver's calls reach the manager: its state query and its relations.
TEST_F(PnpRulesTest, RoutinesThatTakeAPdoRefuseTheFunctionDevice) {
  FaultyPnp::fault = PnpFault::FdoForPdo;
  emu::Devnode &faulty = Plug();
  EXPECT_EQ(FaultyPnp::keyStatus, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_TRUE(machine().user().interfaces(emu::testing::GUID_FAULTY_PNP_INTERFACE).empty());
  // Refused: neither relations nor state are asked for again.
  std::vector<std::string> sent = Sent(faulty);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "IRP_MN_QUERY_DEVICE_RELATIONS(BusRelations)"), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "IRP_MN_QUERY_PNP_DEVICE_STATE"), 1);
  EXPECT_EQ(machine().verifier().expect(Rule::DeviceNotPdo), 4u);

  FaultyPnp::fault = PnpFault::None;
  emu::Devnode &correct = Plug();
  EXPECT_EQ(FaultyPnp::keyStatus, STATUS_SUCCESS);
  EXPECT_EQ(machine().user().interfaces(emu::testing::GUID_FAULTY_PNP_INTERFACE).size(), 1u);
  // After the start's own: the invalidated relations and device state.
  std::vector<std::string> after = Sent(correct);
  EXPECT_EQ(std::count(after.begin(), after.end(), "IRP_MN_QUERY_DEVICE_RELATIONS(BusRelations)"), 2);
  EXPECT_EQ(std::count(after.begin(), after.end(), "IRP_MN_QUERY_PNP_DEVICE_STATE"), 2);
}

// Properties come from what the bus reported for its device, and only a
// PDO has them.
TEST_F(PnpRulesTest, DevicePropertiesOfAPdo) {
  emu::PdoDescription description;
  description.instancePath = "RULEBUS\\WIDGET\\7";
  description.hardwareIds = {"RULEBUS\\WIDGET_REV1", "RULEBUS\\WIDGET"};
  description.description = "Widget";
  PDEVICE_OBJECT pdo = machine().pnp().createPdo(busObject_, description);
  pdos_.push_back(pdo);

  auto text = [&](DEVICE_REGISTRY_PROPERTY property, NTSTATUS *status) {
    WCHAR buffer[64] = {};
    ULONG length = 0;
    *status = IoGetDeviceProperty(pdo, property, sizeof buffer, buffer, &length);
    return std::u16string(reinterpret_cast<const char16_t *>(buffer), length / sizeof(WCHAR));
  };
  NTSTATUS status;
  EXPECT_EQ(text(DevicePropertyDeviceDescription, &status), std::u16string(u"Widget\0", 7));
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(text(DevicePropertyHardwareID, &status),
            std::u16string(u"RULEBUS\\WIDGET_REV1\0RULEBUS\\WIDGET\0\0", 36));
  EXPECT_EQ(text(DevicePropertyEnumeratorName, &status), std::u16string(u"RULEBUS\0", 8));
  text(DevicePropertyLocationInformation, &status);
  EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);  // the bus reported none
  text(DevicePropertyClassGuid, &status);
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER_2);

  // Too small a buffer: the length needed, nothing written.
  WCHAR small[2] = {0x5A5A, 0x5A5A};
  ULONG needed = 0;
  EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyDeviceDescription, sizeof small, small, &needed),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 7u * sizeof(WCHAR));
  EXPECT_EQ(small[0], 0x5A5A);

  emu::Devnode &node = Plug();
  EXPECT_EQ(IoGetDeviceProperty(node.fdo(), DevicePropertyEnumeratorName, sizeof small, small, &needed),
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(machine().verifier().expect(Rule::DeviceNotPdo), 1u);
}

// ---------------------------------------------------------------------------
// Device state after each start
// ---------------------------------------------------------------------------
TEST_F(PnpRulesTest, EveryStartIsFollowedByTheDeviceStateQuery) {
  emu::Devnode &node = Plug();
  EXPECT_EQ(Sent(node, 0).front(), "IRP_MN_QUERY_ID(BusQueryDeviceID)");
  Manager().clearRequests();
  ASSERT_EQ(Manager().rebalance(node), STATUS_SUCCESS);
  Manager().settle();
  std::vector<std::string> sent = Sent(node);
  auto start = std::find(sent.begin(), sent.end(), "IRP_MN_START_DEVICE");
  ASSERT_NE(start, sent.end());
  EXPECT_EQ(std::vector<std::string>(start, start + 4),
            (std::vector<std::string>{"IRP_MN_START_DEVICE", "IRP_MN_QUERY_CAPABILITIES",
                                      "IRP_MN_QUERY_PNP_DEVICE_STATE",
                                      "IRP_MN_QUERY_DEVICE_RELATIONS(BusRelations)"}));
  EXPECT_EQ(node.deviceState(), 0u);  // not answered: nothing special
}

// A device whose stack reports it failed is taken down as if pulled out,
// but stays with its bus; one reporting only what does not matter here
// keeps running.
TEST_F(PnpRulesTest, ADeviceReportedFailedIsSurpriseRemovedAndRemovedButStaysWithItsBus) {
  bus_->answerDeviceState = true;
  bus_->deviceState = PNP_DEVICE_DONT_DISPLAY_IN_UI;
  emu::Devnode &quiet = Plug();
  EXPECT_EQ(quiet.state(), emu::DevnodeState::Started);
  EXPECT_EQ(quiet.deviceState(), static_cast<PNP_DEVICE_STATE>(PNP_DEVICE_DONT_DISPLAY_IN_UI));

  bus_->deviceState = PNP_DEVICE_FAILED;
  emu::Devnode &failed = Plug();
  std::vector<std::string> sent = Sent(failed);
  auto state = std::find(sent.begin(), sent.end(), "IRP_MN_QUERY_PNP_DEVICE_STATE");
  ASSERT_NE(state, sent.end());
  EXPECT_EQ(std::vector<std::string>(state, sent.end()),
            (std::vector<std::string>{"IRP_MN_QUERY_PNP_DEVICE_STATE", "IRP_MN_SURPRISE_REMOVAL",
                                      "IRP_MN_REMOVE_DEVICE"}));
  EXPECT_EQ(failed.state(), emu::DevnodeState::Removed);
  EXPECT_NE(failed.pdo(), nullptr);
  EXPECT_EQ(failed.fdo(), nullptr);

  // The bus's driver says the device is well again: it comes back.
  bus_->deviceState = 0;
  EXPECT_EQ(Manager().start(failed), STATUS_SUCCESS);
  EXPECT_EQ(failed.state(), emu::DevnodeState::Started);
}

// IoInvalidateDeviceState makes the manager ask again, later, from its own
// thread; a failure reported then takes the device down.
TEST_F(PnpRulesTest, InvalidatedDeviceStateIsAskedForAgain) {
  bus_->answerDeviceState = true;
  emu::Devnode &node = Plug();
  Manager().clearRequests();
  bus_->deviceState = PNP_DEVICE_FAILED;
  IoInvalidateDeviceState(node.pdo());
  Manager().settle();
  EXPECT_EQ(Sent(node), (std::vector<std::string>{"IRP_MN_QUERY_PNP_DEVICE_STATE",
                                                  "IRP_MN_SURPRISE_REMOVAL", "IRP_MN_REMOVE_DEVICE"}));
  EXPECT_EQ(node.state(), emu::DevnodeState::Removed);
}

// ---------------------------------------------------------------------------
// Removal relations before a removal
// ---------------------------------------------------------------------------
TEST_F(PnpRulesTest, RemovalRelationsAreAskedForFirstAndWhatTheyNameGoesFirst) {
  emu::Devnode &dependent = Plug();
  bus_->removalRelation = dependent.pdo();
  emu::Devnode &node = Plug();
  Manager().clearRequests();
  ASSERT_EQ(Manager().remove(node), STATUS_SUCCESS);
  std::vector<std::string> order;
  for (const emu::PnpRequestRecord &r : Manager().requests()) {
    order.push_back(r.devnode + " " + emu::pnpMinorName(r.minor));
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "dev1 IRP_MN_QUERY_DEVICE_RELATIONS",  // RemovalRelations: dev0
                       "dev0 IRP_MN_QUERY_DEVICE_RELATIONS",  // RemovalRelations: none
                       "dev0 IRP_MN_QUERY_REMOVE_DEVICE", "dev1 IRP_MN_QUERY_REMOVE_DEVICE",
                       "dev0 IRP_MN_REMOVE_DEVICE", "dev1 IRP_MN_REMOVE_DEVICE"}));
  EXPECT_EQ(dependent.state(), emu::DevnodeState::Removed);
  EXPECT_EQ(node.state(), emu::DevnodeState::Removed);
}

// ---------------------------------------------------------------------------
// Target relation when a handle is registered for notification
// ---------------------------------------------------------------------------
TEST_F(PnpRulesTest, TargetNotificationAsksTheFilesStackForItsPdo) {
  struct Case {
    const char *name;
    RuleBus::Target target;
    NTSTATUS expected;
    Rule rule;
  };
  const Case cases[] = {
      {"the PDO names itself", RuleBus::Target::Self, STATUS_SUCCESS, Rule::DeviceNotPdo},
      {"without a reference", RuleBus::Target::WithoutReference, STATUS_SUCCESS,
       Rule::ObjectReferenceInvalid},
      {"naming the function device", RuleBus::Target::TopOfStack, STATUS_INVALID_DEVICE_REQUEST,
       Rule::DeviceNotPdo},
      {"no answer", RuleBus::Target::NoAnswer, STATUS_NOT_SUPPORTED, Rule::DeviceNotPdo},
  };
  emu::Devnode &node = Plug();
  std::vector<std::string> links = machine().user().interfaces(emu::testing::GUID_FAULTY_PNP_INTERFACE);
  ASSERT_EQ(links.size(), 1u);
  emu::UserFile file;
  ASSERT_EQ(machine().user().open(links[0], file), STATUS_SUCCESS);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bus_->target = c.target;
    Manager().clearRequests();
    EXPECT_EQ(Manager().registerTargetNotification(file.fileObject()), c.expected);
    EXPECT_EQ(Sent(node), std::vector<std::string>{"IRP_MN_QUERY_DEVICE_RELATIONS(TargetDeviceRelation)"});
    bool faultyAnswer = c.target == RuleBus::Target::WithoutReference ||
                        c.target == RuleBus::Target::TopOfStack;
    EXPECT_EQ(machine().verifier().expect(c.rule), faultyAnswer ? 1u : 0u);
  }
  bus_->target = RuleBus::Target::Self;
  file.close();
  EXPECT_EQ(Manager().remove(node), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// The printer driver under the same requests
// ---------------------------------------------------------------------------
class PrinterPnpRequestsTest : public vodevuza::test::PrinterFixture {};

TEST_F(PrinterPnpRequestsTest, AHandleOnThePrinterRegistersForNotification) {
  emu::UserFile out = OpenPipe(vodevuza::test::kOutPipe);
  EXPECT_EQ(pnp().registerTargetNotification(out.fileObject()), STATUS_SUCCESS);
  EXPECT_EQ(pnp().requestNames(printer()).back(), "IRP_MN_QUERY_DEVICE_RELATIONS(TargetDeviceRelation)");
}

// The printer and its child both learn of their state after their start,
// and removal relations go before their query-remove; a rebalance starts
// the printer again with the same follow-up.
TEST_F(PrinterPnpRequestsTest, StartsAreFollowedByTheStateQueryAndRemovalsByTheirRelations) {
  for (emu::Devnode *node : {&printer(), printer().child()}) {
    std::vector<std::string> sent = pnp().requestNames(*node);
    auto start = std::find(sent.begin(), sent.end(), "IRP_MN_START_DEVICE");
    ASSERT_NE(start, sent.end()) << node->name();
    ASSERT_GE(sent.end() - start, 3);
    EXPECT_EQ(start[1], "IRP_MN_QUERY_CAPABILITIES");
    EXPECT_EQ(start[2], "IRP_MN_QUERY_PNP_DEVICE_STATE");
    EXPECT_EQ(node->deviceState(), 0u);
  }
  emu::Devnode *child = printer().child();
  pnp().clearRequests();
  ASSERT_EQ(pnp().remove(printer()), STATUS_SUCCESS);
  EXPECT_EQ(pnp().requestNames(*child),
            (std::vector<std::string>{"IRP_MN_QUERY_DEVICE_RELATIONS(RemovalRelations)",
                                      "IRP_MN_QUERY_REMOVE_DEVICE", "IRP_MN_REMOVE_DEVICE"}));
  EXPECT_EQ(pnp().requestNames(printer()),
            (std::vector<std::string>{"IRP_MN_QUERY_DEVICE_RELATIONS(RemovalRelations)",
                                      "IRP_MN_QUERY_REMOVE_DEVICE", "IRP_MN_REMOVE_DEVICE"}));
}

}  // namespace

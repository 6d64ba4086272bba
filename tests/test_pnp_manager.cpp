// The Plug and Play manager itself, seen from a small recording driver on a
// minimal bus: which requests reach which device, in which order, from
// which thread; IDs checked, relations and IDs released, nothing leaked.
//
// The recording driver is a bus driver in miniature: its function device
// creates one child at every start (as the printer driver does), reports it
// as its bus relation, and deletes a child once it is removed and no longer
// reported, and every child left at its own removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "emu/machine.h"
#include "emu/pnp_manager.h"
#include "instance_path.h"

namespace {

// {5E1B9C2A-7D43-4F0E-9B61-2C8A4D7E0F13}
const GUID kTestInterface = {0x5E1B9C2A, 0x7D43, 0x4F0E, {0x9B, 0x61, 0x2C, 0x8A, 0x4D, 0x7E, 0x0F, 0x13}};
constexpr ULONG kTag = 0x74736554;  // "Test"

// What the recording driver does and what it saw. One per test; the driver
// finds it through the driver object's extension-free global below, which
// the fixture sets and clears.
struct Recorder {
  // Guards what the driver's routines record. It is not recursive, so a routine must not call
  // record() while holding it. The tests set the behaviour fields below without it, between
  // manager calls.
  std::mutex mutex;
  std::vector<std::string> events;  // "fdo IRP_MN_START_DEVICE", "child1 IRP_MN_QUERY_ID(...)"
  std::set<KIRQL> irqls;
  std::set<PETHREAD> threads;
  // PnP requests currently inside DispatchPnp, counting the function device and its children but
  // not the bus's PDO.
  int inside = 0;
  // High-water mark of inside. It stays at 1 as long as no request arrives while another is still
  // being handled.
  int mostInside = 0;
  // IoOpenDeviceRegistryKey's status at each hardware-ID query of a child.
  std::vector<NTSTATUS> keyAtHardwareIds;

  // Behaviour.
  NTSTATUS startStatus = STATUS_SUCCESS;
  // A failing value makes FdoPnp complete the query itself, so the bus below never sees it.
  NTSTATUS fdoQueryRemove = STATUS_SUCCESS;
  NTSTATUS fdoQueryStop = STATUS_SUCCESS;
  NTSTATUS childQueryRemove = STATUS_SUCCESS;
  // Reported through the capabilities. With false the child is enumerated but not started, and its
  // devnode ends in the NoDriver state.
  bool rawDeviceOk = true;
  // Reported as the UniqueID capability. It decides whether the child's instance path is used
  // plain or gets the parent's prefix.
  bool uniqueId = false;
  // False makes the function device report no child even though its extension still holds one,
  // which is how a test lets a child vanish. A child removed while this is false is also deleted.
  bool reportChild = true;
  std::string deviceId = "TESTBUS\\Widget";
  std::string instanceId = "0001";
  // Numbers the children for their event labels. A test that plugs several devices sets it back to
  // 0 when its expected events speak of child1 again.
  unsigned childrenMade = 0;
  int creates = 0;  // IRP_MJ_CREATE requests that reached the function device
  std::function<void()> atFdoQueryRemove;  // called as the query-remove reaches the function device

  void record(const std::string &event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  }
  // Hands over the events since the last call and empties the list, so a test can call it just to
  // discard what came before the step it checks.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }
};

// The dispatch routines use this without a null check, so it must be set before a request can
// reach the driver and stay set until the machine is gone.
Recorder *g_recorder = nullptr;

// One layout for both kinds of device, told apart by isFdo. The code relies on IoCreateDevice
// handing out a zeroed extension: nothing clears the child slots or the reported child before they
// are first read.
struct TestExtension {
  bool isFdo;
  PDEVICE_OBJECT self;
  // FDO
  PDEVICE_OBJECT lower;
  PDEVICE_OBJECT pdo;
  PDEVICE_OBJECT reported;  // the child named in bus relations, or none
  // Children that exist, reported or not. After a restart the old child keeps its slot beside the
  // new one until its own remove request, and DeleteChild then frees the slot for reuse.
  PDEVICE_OBJECT children[16];
  // The buffer comes from IoRegisterDeviceInterface and belongs to the function device, which
  // frees it when it is removed.
  UNICODE_STRING link;
  // child
  PDEVICE_OBJECT fdo;
  unsigned number;
};

TestExtension *Ext(PDEVICE_OBJECT device) { return static_cast<TestExtension *>(device->DeviceExtension); }

// Reads the extension as a TestExtension, so it may be called only with devices this driver
// created. The bus's PDO has no such extension and gets its label in RecordingBus instead.
std::string Label(PDEVICE_OBJECT device) {
  TestExtension *ext = Ext(device);
  return ext->isFdo ? "fdo" : "child" + std::to_string(ext->number);
}

// Turns a request into the text the tests compare. Expected event lists depend on these exact
// strings, so a change here has to be made in them as well.
std::string Describe(PIO_STACK_LOCATION stack) {
  std::string text = emu::pnpMinorName(stack->MinorFunction);
  switch (stack->MinorFunction) {
    case IRP_MN_QUERY_ID: {
      // Indexed by the ID type, so the order must follow the BUS_QUERY_ID_TYPE enumeration: type 3
      // gives "BusQueryInstanceID", while 4 and above fall through to "other".
      static const char *const ids[] = {"BusQueryDeviceID", "BusQueryHardwareIDs",
                                        "BusQueryCompatibleIDs", "BusQueryInstanceID"};
      int type = stack->Parameters.QueryId.IdType;
      text += std::string("(") + (type < 4 ? ids[type] : "other") + ")";
      break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      switch (stack->Parameters.QueryDeviceRelations.Type) {
        case BusRelations: text += "(BusRelations)"; break;
        case RemovalRelations: text += "(RemovalRelations)"; break;
        case TargetDeviceRelation: text += "(TargetDeviceRelation)"; break;
        default: text += "(other)"; break;
      }
      break;
    case IRP_MN_QUERY_DEVICE_TEXT:
      text += stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription
                  ? "(DeviceTextDescription)"
                  : "(DeviceTextLocationInformation)";
      break;
    default:
      break;
  }
  return text;
}

// Returns the status it was given instead of reading it back, because the request may no longer
// exist once IoCompleteRequest has returned.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Gives the lower driver this same stack location, so no completion routine can be set here and
// the request must not be touched afterwards. Callers that need to act after the bus use
// ForwardAndWait.
NTSTATUS PassDown(PDEVICE_OBJECT fdo, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(Ext(fdo)->lower, irp);
}

// Stops completion at this driver, so the request stays valid and ForwardAndWait's caller owns it
// again. With any other return value completion would go on, and completing the request a second
// time would be an error.
NTSTATUS NTAPI SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and takes it back once the lower driver is done. The caller must complete
// it afterwards. The event lives on this stack frame, so the function may not return before the
// completion routine has run.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT fdo, PIRP irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
  // Without STATUS_PENDING the completion routine has already run inside the call, and there is
  // nothing to wait for.
  if (IoCallDriver(Ext(fdo)->lower, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  }
  return irp->IoStatus.Status;
}

// Copies the text into pool memory that passes to whoever sent the request, who must free it. With
// multi set, a second terminator ends the list: "Widget" becomes 6 + 2 = 8 characters, or 16
// bytes.
PWCHAR PoolText(const std::string &text, bool multi) {
  std::u16string wide = emu::widen(text);
  wide.push_back(0);
  if (multi) wide.push_back(0);
  auto *buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, wide.size() * 2, kTag));
  for (size_t i = 0; i < wide.size(); i++) buffer[i] = wide[i];
  return buffer;
}

// Forgets the child before deleting it, so that later relations queries cannot report a dead
// object and the function device's own removal does not delete it twice.
void DeleteChild(PDEVICE_OBJECT fdo, PDEVICE_OBJECT child) {
  TestExtension *ext = Ext(fdo);
  for (PDEVICE_OBJECT &slot : ext->children) {
    if (slot == child) slot = nullptr;
  }
  if (ext->reported == child) ext->reported = nullptr;
  IoDeleteDevice(child);
}

NTSTATUS FdoPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  TestExtension *ext = Ext(fdo);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // The bus has to start the device first, so the request goes down and comes back before the
      // driver acts on it. A failure from below or from startStatus means that no child is made.
      NTSTATUS status = ForwardAndWait(fdo, irp);
      if (NT_SUCCESS(status)) status = g_recorder->startStatus;
      if (NT_SUCCESS(status)) {
        PDEVICE_OBJECT child = nullptr;
        if (NT_SUCCESS(IoCreateDevice(fdo->DriverObject, sizeof(TestExtension), nullptr,
                                      FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE,
                                      &child))) {
          TestExtension *c = Ext(child);
          c->isFdo = false;
          c->self = child;
          c->fdo = fdo;
          // Incremented before use, so the first child is child1.
          c->number = ++g_recorder->childrenMade;
          // Marks the new device as a PDO that a bus driver enumerated, which it must be before it
          // can be reported in bus relations.
          child->Flags |= DO_BUS_ENUMERATED_DEVICE;
          // The system clears this flag by itself only for devices created in the driver's entry
          // routine. For one created later the driver must do it, or nothing can attach to the
          // device.
          child->Flags &= ~DO_DEVICE_INITIALIZING;
          for (PDEVICE_OBJECT &slot : ext->children) {
            if (slot == nullptr) {
              slot = child;
              break;
            }
          }
          // Replaces the previous child, if there was one. After a restart the relations therefore
          // name the new child alone, and the manager finds the old one missing.
          ext->reported = child;
        }
      }
      return Complete(irp, status, 0);
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
      // Runs before the query is answered, so the hook acts while the removal has been asked for
      // but not yet accepted by this device.
      if (g_recorder->atFdoQueryRemove) g_recorder->atFdoQueryRemove();
      if (!NT_SUCCESS(g_recorder->fdoQueryRemove)) return Complete(irp, g_recorder->fdoQueryRemove, 0);
      // A driver that agrees must set success before passing the request down, since the initial
      // status of a PnP request means that nobody handled it.
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(fdo, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
      if (!NT_SUCCESS(g_recorder->fdoQueryStop)) return Complete(irp, g_recorder->fdoQueryStop, 0);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(fdo, irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
      // Other relation types, such as RemovalRelations, go down with their status untouched,
      // because this driver has nothing to add to them.
      if (stack->Parameters.QueryDeviceRelations.Type != BusRelations) return PassDown(fdo, irp);
      PDEVICE_OBJECT child = g_recorder->reportChild ? ext->reported : nullptr;
      // Success with no list means that there are no children.
      if (child == nullptr) return Complete(irp, STATUS_SUCCESS, 0);
      // DEVICE_RELATIONS already contains room for one object pointer, so its plain size is enough
      // for a count of 1.
      auto *list = static_cast<PDEVICE_RELATIONS>(
          ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTag));
      list->Count = 1;
      list->Objects[0] = child;
      // Each reported object carries a reference that the receiver of the list must release.
      // Without it the receiver's release would drop a reference the driver still counts on.
      ObReferenceObject(child);
      return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(list));
    }
    // The bus sees the remove first, and the driver then takes itself apart. The link has to be
    // disabled before its string is freed, the device detached before it is deleted, and the
    // extension is in use until the last IoDeleteDevice. The request is gone after PassDown, which
    // is why its status is kept in a local.
    case IRP_MN_REMOVE_DEVICE: {
      irp->IoStatus.Status = STATUS_SUCCESS;
      NTSTATUS status = PassDown(fdo, irp);
      IoSetDeviceInterfaceState(&ext->link, FALSE);
      RtlFreeUnicodeString(&ext->link);
      IoDetachDevice(ext->lower);
      // Iterates over copies of the pointers, so DeleteChild can clear the slot in the meantime. A
      // child that was still reported survived its own remove request and is deleted here.
      for (PDEVICE_OBJECT child : ext->children) {
        if (child != nullptr) DeleteChild(fdo, child);
      }
      IoDeleteDevice(fdo);
      return status;
    }
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(fdo, irp);
    default:
      // The status stays as it came, so the sender can still tell that this driver did not handle
      // the request.
      return PassDown(fdo, irp);
  }
}

// The child is the bottom of its own stack, so every request is completed here and none is passed
// on. The IDs are read from the recorder at each query, so a change made by a test shows at the
// next enumeration.
NTSTATUS ChildPnp(PDEVICE_OBJECT child, PIRP irp) {
  TestExtension *ext = Ext(child);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_QUERY_ID:
      switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
          return Complete(irp, STATUS_SUCCESS,
                          reinterpret_cast<ULONG_PTR>(PoolText(g_recorder->deviceId, false)));
        case BusQueryInstanceID:
          return Complete(irp, STATUS_SUCCESS,
                          reinterpret_cast<ULONG_PTR>(PoolText(g_recorder->instanceId, false)));
        case BusQueryHardwareIDs: {
          HANDLE key = nullptr;
          // Tries the device's registry key in the middle of the query. At a first arrival the
          // first attempt fails and the one made during installation succeeds, which shows when
          // the manager creates the key.
          NTSTATUS opened = IoOpenDeviceRegistryKey(child, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key);
          if (NT_SUCCESS(opened)) ZwClose(key);
          {
            std::lock_guard<std::mutex> lock(g_recorder->mutex);
            g_recorder->keyAtHardwareIds.push_back(opened);
          }
          // A list with one entry, for example "TESTBUS\Widget_Rev1". A character that is illegal
          // in the device ID is therefore in the hardware ID too.
          return Complete(irp, STATUS_SUCCESS,
                          reinterpret_cast<ULONG_PTR>(PoolText(g_recorder->deviceId + "_Rev1", true)));
        }
        case BusQueryCompatibleIDs:
          return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(PoolText("Widget", true)));
        default:
          // An ID type this child does not know is completed with status and information
          // unchanged, as the rules for unhandled PnP requests demand.
          return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
      }
    case IRP_MN_QUERY_DEVICE_TEXT:
      return Complete(irp, STATUS_SUCCESS,
                      reinterpret_cast<ULONG_PTR>(PoolText(
                          stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription
                              ? "Test widget"
                              : "Slot 1",
                          false)));
    case IRP_MN_QUERY_CAPABILITIES:
      // Writes straight into the sender's structure and leaves its other fields as they were.
      stack->Parameters.DeviceCapabilities.Capabilities->RawDeviceOK = g_recorder->rawDeviceOk;
      stack->Parameters.DeviceCapabilities.Capabilities->UniqueID = g_recorder->uniqueId;
      return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_REMOVE_DEVICE:
      return Complete(irp, g_recorder->childQueryRemove, 0);
    case IRP_MN_REMOVE_DEVICE: {
      // Read before the request is completed and before the child, with its extension, may be
      // deleted.
      PDEVICE_OBJECT fdo = ext->fdo;
      Complete(irp, STATUS_SUCCESS, 0);
      // Still reported: it stays, so that it can be started again.
      if (Ext(fdo)->reported != child || !g_recorder->reportChild) DeleteChild(fdo, child);
      return STATUS_SUCCESS;
    }
    // Completed unchanged: the child has no children of its own and offers no interface.
    case IRP_MN_QUERY_DEVICE_RELATIONS:
    case IRP_MN_QUERY_INTERFACE:
      return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    default:
      return Complete(irp, STATUS_SUCCESS, 0);
  }
}

// Records the request before handling it, so the event order is the order of arrival even when a
// handler sends further requests. The lock is released before the handler runs, because the
// handlers and an open made from a hook take it as well.
NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  std::string event = Label(device) + " " + Describe(IoGetCurrentIrpStackLocation(irp));
  {
    std::lock_guard<std::mutex> lock(g_recorder->mutex);
    g_recorder->events.push_back(event);
    g_recorder->irqls.insert(KeGetCurrentIrql());
    g_recorder->threads.insert(PsGetCurrentThread());
    g_recorder->mostInside = std::max(g_recorder->mostInside, ++g_recorder->inside);
  }
  // Read before the handler runs, since a remove request can delete the device. After the handler
  // returns only the recorder may be touched.
  bool isFdo = Ext(device)->isFdo;
  NTSTATUS status = isFdo ? FdoPnp(device, irp) : ChildPnp(device, irp);
  std::lock_guard<std::mutex> lock(g_recorder->mutex);
  g_recorder->inside--;
  return status;
}

// Serves create, cleanup and close alike, but counts creates alone. Tests compare that count to
// see whether an open got as far as the driver.
NTSTATUS NTAPI DispatchCreateClose(PDEVICE_OBJECT, PIRP irp) {
  if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE) {
    std::lock_guard<std::mutex> lock(g_recorder->mutex);
    g_recorder->creates++;
  }
  return Complete(irp, STATUS_SUCCESS, 0);
}

// Builds the function device on top of the bus's PDO. The manager calls it again when a removed
// device is started once more, so all per-device state lives in the new extension.
NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  g_recorder->record("AddDevice");
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(TestExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  TestExtension *ext = Ext(fdo);
  ext->isFdo = true;
  ext->self = fdo;
  ext->pdo = pdo;
  // The interface is registered on the PDO, as the system requires, because the function device is
  // not known to the PnP manager as a device of its own. Enabling the link makes it visible to
  // user-side opens.
  status = IoRegisterDeviceInterface(pdo, &kTestInterface, nullptr, &ext->link);
  if (NT_SUCCESS(status)) IoSetDeviceInterfaceState(&ext->link, TRUE);
  // The returned device, the top of the stack before this one joined it, is where PassDown and
  // ForwardAndWait send requests.
  ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverExtension->AddDevice = AddDevice;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
  return STATUS_SUCCESS;
}

// The bus below the recording driver's function device: the emulation's
// default answers, with the requests that reach the PDO recorded.
class RecordingBus : public emu::SimpleBus {
 public:
  // Records the request and leaves the answer to the base class. The "pdo " prefix is what
  // Driverside() uses to filter these events out.
  NTSTATUS dispatchPnp(PDEVICE_OBJECT pdo, PIRP irp) override {
    g_recorder->record("pdo " + Describe(IoGetCurrentIrpStackLocation(irp)));
    return SimpleBus::dispatchPnp(pdo, irp);
  }
};

class PnpManagerTest : public ::testing::Test {
 protected:
  PnpManagerTest() {
    emu::MachineOptions options;
    options.clockScale = 0;
    options.tracing = true;
    machine_ = std::make_unique<emu::Machine>(options);
    // Set before the bus exists, so that no request can find the pointer empty.
    g_recorder = &recorder_;
    busObject_ = machine_->pnp().createBus("testbus", std::make_shared<RecordingBus>());
  }

  // The order matters. The manager goes while the machine and PDOs it works with still exist, the
  // PDOs follow, and only then is the machine asked for its report, which must be empty. The trace
  // is printed while the machine is alive, and the recorder is unhooked last.
  ~PnpManagerTest() override {
    manager_.reset();
    for (PDEVICE_OBJECT pdo : pdos_) machine_->pnp().deletePdo(pdo);
    std::string report = machine_->finish();
    EXPECT_EQ(report, "");
    if (::testing::Test::HasFailure()) std::cerr << machine_->trace().tail(60);
    machine_.reset();
    g_recorder = nullptr;
  }

  // Creates the manager at first use. The argument counts only in that call, so a test that wants
  // another setting must reset manager_ and call this before Plug().
  emu::PnpManager &Manager(bool removeAfterFailedStart = true) {
    if (!manager_) {
      emu::PnpManagerOptions options;
      options.serviceName = "TESTDRV";
      options.driverEntry = TestDriverEntry;
      options.removeAfterFailedStart = removeAfterFailedStart;
      // Goes through a fixture member so that a test can set or clear the hook after the manager
      // has been created.
      options.removalDecided = [this](emu::Devnode &node) {
        if (removalDecided_) removalDecided_(node);
      };
      manager_ = std::make_unique<emu::PnpManager>(options);
    }
    return *manager_;
  }

  // Plugs in a new root device and lets the manager enumerate it. Name and path come from the
  // number of PDOs so far, so the first device is TESTBUS\ROOT\0000 and the next one ends in 0001.
  // The PDO stays with the fixture even after the devnode is removed.
  emu::Devnode &Plug() {
    emu::PdoDescription description;
    description.name = "widgetbus" + std::to_string(pdos_.size());
    description.instancePath = "TESTBUS\\ROOT\\000" + std::to_string(pdos_.size());
    description.hardwareIds = {"TESTBUS\\ROOT"};
    PDEVICE_OBJECT pdo = machine_->pnp().createPdo(busObject_, description);
    pdos_.push_back(pdo);
    // Drops earlier events, including those of creating the PDO, so that the list begins with the
    // enumeration.
    recorder_.take();
    return Manager().enumerate(pdo, "widget");
  }

  // What reached the function device and its children, without the bus.
  std::vector<std::string> Driverside() {
    std::vector<std::string> out;
    for (const std::string &e : recorder_.take()) {
      // With a start position of 0, rfind can match only at the beginning, which makes this a
      // prefix test.
      if (e.rfind("pdo ", 0) != 0) out.push_back(e);
    }
    return out;
  }

  Recorder recorder_;
  std::unique_ptr<emu::Machine> machine_;
  std::unique_ptr<emu::PnpManager> manager_;
  PDRIVER_OBJECT busObject_ = nullptr;
  std::vector<PDEVICE_OBJECT> pdos_;
  std::function<void(emu::Devnode &)> removalDecided_;
};

using Events = std::vector<std::string>;

// Valid for a first child whose registry key does not exist yet. With an existing key the second
// hardware-ID query is left out, as the rebalance and enable tests show.
const Events kChildEnumeration = {
    "child1 IRP_MN_QUERY_ID(BusQueryDeviceID)",
    // whether the instance ID is unique beyond the bus decides the path
    "child1 IRP_MN_QUERY_CAPABILITIES",
    "child1 IRP_MN_QUERY_ID(BusQueryInstanceID)",
    "child1 IRP_MN_QUERY_ID(BusQueryHardwareIDs)",
    "child1 IRP_MN_QUERY_ID(BusQueryCompatibleIDs)",
    "child1 IRP_MN_QUERY_DEVICE_TEXT(DeviceTextDescription)",
    "child1 IRP_MN_QUERY_DEVICE_TEXT(DeviceTextLocationInformation)",
    // installation: the key exists now
    "child1 IRP_MN_QUERY_ID(BusQueryHardwareIDs)",
    "child1 IRP_MN_START_DEVICE",
    "child1 IRP_MN_QUERY_CAPABILITIES",
    "child1 IRP_MN_QUERY_PNP_DEVICE_STATE",
    "child1 IRP_MN_QUERY_DEVICE_RELATIONS(BusRelations)",
};

Events Concat(Events a, const Events &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(PnpManagerTest, ArrivalStartsTheDeviceThenEnumeratesAndStartsItsChild) {
  emu::PnpManager &manager = Manager();
  emu::PdoDescription description;
  description.instancePath = "TESTBUS\\ROOT\\0000";
  // Created by hand instead of with Plug(), so the event list is left unemptied between the
  // creation of the PDO and the enumeration.
  PDEVICE_OBJECT pdo = machine_->pnp().createPdo(busObject_, description);
  pdos_.push_back(pdo);
  emu::Devnode &node = manager.enumerate(pdo, "widget");

  Events events = recorder_.take();
  // The bus's own identity first, then the function driver.
  ASSERT_GE(events.size(), 8u);
  EXPECT_EQ(events[0], "pdo IRP_MN_QUERY_ID(BusQueryDeviceID)");
  auto add = std::find(events.begin(), events.end(), "AddDevice");
  ASSERT_NE(add, events.end());
  // The bus is asked for its identity before AddDevice, so the comparison starts there. The
  // requests that the function device passes down are interleaved with it and are filtered out.
  Events afterAdd(add, events.end());
  Events driverSide;
  for (const std::string &e : afterAdd) {
    if (e.rfind("pdo ", 0) != 0) driverSide.push_back(e);
  }
  EXPECT_EQ(driverSide, Concat({"AddDevice", "fdo IRP_MN_START_DEVICE", "fdo IRP_MN_QUERY_CAPABILITIES",
                                "fdo IRP_MN_QUERY_PNP_DEVICE_STATE",
                                "fdo IRP_MN_QUERY_DEVICE_RELATIONS(BusRelations)"},
                               kChildEnumeration));

  EXPECT_EQ(node.state(), emu::DevnodeState::Started);
  ASSERT_NE(node.child(), nullptr);
  emu::Devnode &child = *node.child();
  EXPECT_EQ(child.state(), emu::DevnodeState::Started);
  // The child claims no unique instance ID: its parent's prefix goes first.
  EXPECT_TRUE(emu::testing::HasParentPrefix(child.instancePath(), "TESTBUS\\Widget", "0001"))
      << child.instancePath();
  // The bus side and the devnode must agree on the path, as both are used to find the device's
  // registry key.
  EXPECT_EQ(machine_->pnp().instancePath(child.pdo()), child.instancePath());
  EXPECT_TRUE(machine_->registry().keyExists(child.instanceKey() + "\\Device Parameters"));
  emu::DeviceIdentity identity = child.identity();
  EXPECT_EQ(identity.hardwareIds, std::vector<std::string>{"TESTBUS\\Widget_Rev1"});
  EXPECT_EQ(identity.compatibleIds, std::vector<std::string>{"Widget"});
  EXPECT_EQ(identity.description, "Test widget");
  EXPECT_EQ(identity.location, "Slot 1");
  EXPECT_TRUE(child.capabilities().RawDeviceOK);
  // The first hardware-ID query finds no key yet; installation's does.
  ASSERT_EQ(recorder_.keyAtHardwareIds.size(), 2u);
  EXPECT_FALSE(NT_SUCCESS(recorder_.keyAtHardwareIds[0]));
  EXPECT_EQ(recorder_.keyAtHardwareIds[1], STATUS_SUCCESS);
}

TEST_F(PnpManagerTest, RequestsComeOneAtATimeAtPassiveLevelFromTheManagersThread) {
  emu::Devnode &node = Plug();
  emu::PnpManager &manager = Manager();
  // Together with the arrival, these three calls cover starting, stopping, disabling a single
  // child and removing the whole tree. The recorder's sets are not cleared in between, so the
  // checks below apply to all of it.
  ASSERT_EQ(manager.rebalance(node), STATUS_SUCCESS);
  ASSERT_EQ(manager.disable(*node.child()), STATUS_SUCCESS);
  ASSERT_EQ(manager.remove(node), STATUS_SUCCESS);

  EXPECT_EQ(recorder_.irqls, std::set<KIRQL>{PASSIVE_LEVEL});
  EXPECT_EQ(recorder_.mostInside, 1);
  ASSERT_EQ(recorder_.threads.size(), 1u);
  // The one recorded thread must not be the test's own, so requests are not simply sent from the
  // caller.
  EXPECT_NE(*recorder_.threads.begin(), PsGetCurrentThread());
}

TEST_F(PnpManagerTest, IdsAgainstThePlatformRulesAreReported) {
  struct Case {
    std::string deviceId;
    std::string instanceId;
  };
  // A comma in the device ID, a space in the device ID, and a backslash in the instance ID.
  const Case cases[] = {{"TESTBUS\\Wid,get", "0001"}, {"TESTBUS\\Wid get", "0001"},
                        {"TESTBUS\\Widget", "00\\01"}};
  for (const Case &c : cases) {
    recorder_.deviceId = c.deviceId;
    recorder_.instanceId = c.instanceId;
    emu::Devnode &node = Plug();
    // At least one report, not exactly one, because a bad device ID is repeated in the hardware
    // ID.
    EXPECT_GE(machine_->verifier().expect(emu::Rule::PnpIdInvalid), 1u)
        << c.deviceId << " " << c.instanceId;
    EXPECT_EQ(Manager().remove(node), STATUS_SUCCESS);
  }
}

TEST_F(PnpManagerTest, OrderlyRemovalAsksAndRemovesChildrenFirst) {
  emu::Devnode &node = Plug();
  // Kept from before the removal, which empties the node's list of children. The devnode object
  // itself can still be examined afterwards.
  emu::Devnode *child = node.child();
  Driverside();
  ASSERT_EQ(Manager().remove(node), STATUS_SUCCESS);
  // Three rounds, each finished before the next begins: removal relations, query-remove, remove.
  // In each the child comes before its parent, so nothing is removed until everyone has agreed.
  EXPECT_EQ(Driverside(), (Events{"child1 IRP_MN_QUERY_DEVICE_RELATIONS(RemovalRelations)",
                                  "fdo IRP_MN_QUERY_DEVICE_RELATIONS(RemovalRelations)",
                                  "child1 IRP_MN_QUERY_REMOVE_DEVICE", "fdo IRP_MN_QUERY_REMOVE_DEVICE",
                                  "child1 IRP_MN_REMOVE_DEVICE", "fdo IRP_MN_REMOVE_DEVICE"}));
  EXPECT_EQ(node.state(), emu::DevnodeState::Removed);
  EXPECT_EQ(node.fdo(), nullptr);
  EXPECT_EQ(child->state(), emu::DevnodeState::Removed);
  EXPECT_EQ(child->pdo(), nullptr);  // gone with its parent
  EXPECT_TRUE(node.children().empty());
}

TEST_F(PnpManagerTest, RefusedQueryRemoveIsCancelledEverywhereAndEverythingKeepsRunning) {
  struct Case {
    const char *name;
    bool childRefuses;
    Events expected;
  };
  // Cancels go to the devices that were asked, including the one that refused, in reverse order.
  // When the child refuses, the function device was never asked and so gets no cancel.
  const Case cases[] = {
      {"the function device refuses", false,
       {"child1 IRP_MN_QUERY_DEVICE_RELATIONS(RemovalRelations)",
        "fdo IRP_MN_QUERY_DEVICE_RELATIONS(RemovalRelations)", "child1 IRP_MN_QUERY_REMOVE_DEVICE",
        "fdo IRP_MN_QUERY_REMOVE_DEVICE", "fdo IRP_MN_CANCEL_REMOVE_DEVICE",
        "child1 IRP_MN_CANCEL_REMOVE_DEVICE"}},
      {"the child refuses", true,
       {"child1 IRP_MN_QUERY_DEVICE_RELATIONS(RemovalRelations)",
        "fdo IRP_MN_QUERY_DEVICE_RELATIONS(RemovalRelations)", "child1 IRP_MN_QUERY_REMOVE_DEVICE",
        "child1 IRP_MN_CANCEL_REMOVE_DEVICE"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case plugs in a new device, and the expected events call its child child1.
    recorder_.childrenMade = 0;
    recorder_.fdoQueryRemove = c.childRefuses ? STATUS_SUCCESS : STATUS_DEVICE_BUSY;
    recorder_.childQueryRemove = c.childRefuses ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
    emu::Devnode &node = Plug();
    Driverside();
    EXPECT_EQ(Manager().remove(node), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Driverside(), c.expected);
    EXPECT_EQ(node.state(), emu::DevnodeState::Started);
    EXPECT_EQ(node.child()->state(), emu::DevnodeState::Started);
    // Lets the closing removal succeed, so the next case starts without this device.
    recorder_.fdoQueryRemove = recorder_.childQueryRemove = STATUS_SUCCESS;
    EXPECT_EQ(Manager().remove(node), STATUS_SUCCESS);
  }
}

TEST_F(PnpManagerTest, RefusedQueryStopIsCancelledAndTheDeviceKeepsRunning) {
  emu::Devnode &node = Plug();
  recorder_.fdoQueryStop = STATUS_UNSUCCESSFUL;
  Driverside();
  EXPECT_EQ(Manager().rebalance(node), STATUS_UNSUCCESSFUL);
  // The cancel goes even to the device that refused. The child hears nothing, because a stop
  // concerns its parent alone.
  EXPECT_EQ(Driverside(), (Events{"fdo IRP_MN_QUERY_STOP_DEVICE", "fdo IRP_MN_CANCEL_STOP_DEVICE"}));
  EXPECT_EQ(node.state(), emu::DevnodeState::Started);
}

TEST_F(PnpManagerTest, RebalanceRestartsAndTheReplacedChildIsRemovedBeforeTheNewOneIsEnumerated) {
  emu::Devnode &node = Plug();
  emu::Devnode *first = node.child();
  Driverside();
  // Leaves just the second child's queries to be counted below.
  recorder_.keyAtHardwareIds.clear();
  ASSERT_EQ(Manager().rebalance(node), STATUS_SUCCESS);
  Events expected = {
      "fdo IRP_MN_QUERY_STOP_DEVICE",
      "fdo IRP_MN_STOP_DEVICE",
      "fdo IRP_MN_START_DEVICE",
      "fdo IRP_MN_QUERY_CAPABILITIES",
      "fdo IRP_MN_QUERY_PNP_DEVICE_STATE",
      "fdo IRP_MN_QUERY_DEVICE_RELATIONS(BusRelations)",
      // the first child is no longer reported: it was started
      "child1 IRP_MN_SURPRISE_REMOVAL",
      "child1 IRP_MN_REMOVE_DEVICE",
      // the new one has the same instance path, whose key exists already:
      // no second hardware-ID query
      "child2 IRP_MN_QUERY_ID(BusQueryDeviceID)",
      "child2 IRP_MN_QUERY_CAPABILITIES",
      "child2 IRP_MN_QUERY_ID(BusQueryInstanceID)",
      "child2 IRP_MN_QUERY_ID(BusQueryHardwareIDs)",
      "child2 IRP_MN_QUERY_ID(BusQueryCompatibleIDs)",
      "child2 IRP_MN_QUERY_DEVICE_TEXT(DeviceTextDescription)",
      "child2 IRP_MN_QUERY_DEVICE_TEXT(DeviceTextLocationInformation)",
      "child2 IRP_MN_START_DEVICE",
      "child2 IRP_MN_QUERY_CAPABILITIES",
      "child2 IRP_MN_QUERY_PNP_DEVICE_STATE",
      "child2 IRP_MN_QUERY_DEVICE_RELATIONS(BusRelations)",
  };
  EXPECT_EQ(Driverside(), expected);
  // One query, and the key could be opened in it: the new child has the same path as the old one,
  // so its key was already there.
  EXPECT_EQ(recorder_.keyAtHardwareIds, std::vector<NTSTATUS>{STATUS_SUCCESS});
  EXPECT_EQ(first->state(), emu::DevnodeState::Removed);
  EXPECT_EQ(first->pdo(), nullptr);
  ASSERT_NE(node.child(), nullptr);
  // The same path does not mean the same devnode: the new device object gets a new one.
  EXPECT_NE(node.child(), first);
  EXPECT_EQ(node.child()->instancePath(), first->instancePath());
  EXPECT_EQ(node.children().size(), 1u);
}

TEST_F(PnpManagerTest, SurpriseRemovalWaitsForTheLastHandleBeforeTheRemove) {
  emu::Devnode &node = Plug();
  std::vector<std::string> links = machine_->user().interfaces(kTestInterface);
  ASSERT_EQ(links.size(), 1u);
  emu::UserFile first;
  emu::UserFile second;
  ASSERT_EQ(machine_->user().open(links[0], first), STATUS_SUCCESS);
  ASSERT_EQ(machine_->user().open(links[0], second), STATUS_SUCCESS);
  EXPECT_EQ(node.openHandles(), 2u);
  Driverside();

  // Succeeds although the remove is still outstanding. The drivers learn at once that the device
  // is gone, but the stack must remain while handles are open.
  ASSERT_EQ(Manager().reportMissing(node), STATUS_SUCCESS);
  EXPECT_EQ(Driverside(), (Events{"child1 IRP_MN_SURPRISE_REMOVAL", "fdo IRP_MN_SURPRISE_REMOVAL"}));
  EXPECT_EQ(node.state(), emu::DevnodeState::SurpriseRemoved);

  first.close();
  // Waits until the manager has dealt with what the close set off. Without it the empty event list
  // could merely mean that the check came too early.
  Manager().settle();
  EXPECT_TRUE(Driverside().empty());
  EXPECT_NE(node.fdo(), nullptr);

  second.close();
  Manager().settle();
  EXPECT_EQ(Driverside(), (Events{"child1 IRP_MN_REMOVE_DEVICE", "fdo IRP_MN_REMOVE_DEVICE"}));
  EXPECT_EQ(node.state(), emu::DevnodeState::Removed);
  EXPECT_EQ(node.pdo(), nullptr);
}

TEST_F(PnpManagerTest, OpenHandlesVetoAnOrderlyRemoval) {
  emu::Devnode &node = Plug();
  std::vector<std::string> links = machine_->user().interfaces(kTestInterface);
  ASSERT_EQ(links.size(), 1u);
  emu::UserFile file;
  ASSERT_EQ(machine_->user().open(links[0], file), STATUS_SUCCESS);
  Driverside();
  EXPECT_EQ(Manager().remove(node), STATUS_DEVICE_BUSY);
  // The handles are checked before anything is sent, so the drivers see neither a query nor a
  // cancel.
  EXPECT_TRUE(Driverside().empty());
  file.close();
  EXPECT_EQ(Manager().remove(node), STATUS_SUCCESS);
}

TEST_F(PnpManagerTest, AChildThatNeverStartedGetsOnlyItsRemoveWhenItVanishes) {
  // Has to be set before the device is plugged in, because the capabilities are read during
  // enumeration.
  recorder_.rawDeviceOk = false;
  emu::Devnode &node = Plug();
  emu::Devnode *child = node.child();
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->state(), emu::DevnodeState::NoDriver);
  Driverside();
  recorder_.reportChild = false;
  ASSERT_EQ(Manager().reenumerate(node), STATUS_SUCCESS);
  // No surprise removal here: that request is for devices that were started, and this child never
  // was.
  EXPECT_EQ(Driverside(), (Events{"fdo IRP_MN_QUERY_DEVICE_RELATIONS(BusRelations)",
                                  "child1 IRP_MN_REMOVE_DEVICE"}));
  EXPECT_EQ(node.child(), nullptr);
}

TEST_F(PnpManagerTest, AFailedStartIsFollowedByRemoveUnlessTheTestKeepsTheStack) {
  for (bool removeAfterFailedStart : {true, false}) {
    SCOPED_TRACE(removeAfterFailedStart ? "removed" : "kept");
    // A manager keeps the options it was created with, so each round needs a new one.
    manager_.reset();
    Manager(removeAfterFailedStart);
    recorder_.startStatus = STATUS_IO_DEVICE_ERROR;
    emu::Devnode &node = Plug();
    EXPECT_EQ(node.state(), emu::DevnodeState::StartFailed);
    EXPECT_EQ(node.lastFailure(), STATUS_IO_DEVICE_ERROR);
    Events expected = {"AddDevice", "fdo IRP_MN_START_DEVICE"};
    if (removeAfterFailedStart) expected.push_back("fdo IRP_MN_REMOVE_DEVICE");
    EXPECT_EQ(Driverside(), expected);
    // With the option set, the function device is already gone after the failed start. Without it
    // the stack stays until the test removes it below.
    EXPECT_EQ(node.fdo() == nullptr, removeAfterFailedStart);
    EXPECT_TRUE(node.children().empty());
    recorder_.startStatus = STATUS_SUCCESS;
    EXPECT_EQ(Manager().remove(node), STATUS_SUCCESS);
    EXPECT_EQ(node.fdo(), nullptr);
  }
}

TEST_F(PnpManagerTest, DisableAndEnableConcernTheChildAlone) {
  emu::Devnode &node = Plug();
  emu::Devnode &child = *node.child();
  Driverside();
  ASSERT_EQ(Manager().disable(child), STATUS_SUCCESS);
  // The child alone is asked and removed. Its parent still reports it, so ChildPnp keeps the
  // device object and it can be started again later.
  EXPECT_EQ(Driverside(), (Events{"child1 IRP_MN_QUERY_DEVICE_RELATIONS(RemovalRelations)",
                                  "child1 IRP_MN_QUERY_REMOVE_DEVICE", "child1 IRP_MN_REMOVE_DEVICE"}));
  EXPECT_EQ(child.state(), emu::DevnodeState::Disabled);
  EXPECT_EQ(node.state(), emu::DevnodeState::Started);

  // Still reported, but disabled: a new look at the relations leaves it be.
  ASSERT_EQ(Manager().reenumerate(node), STATUS_SUCCESS);
  EXPECT_EQ(Driverside(), (Events{"fdo IRP_MN_QUERY_DEVICE_RELATIONS(BusRelations)"}));

  ASSERT_EQ(Manager().enable(child), STATUS_SUCCESS);
  // The child is identified from the beginning, but its registry key exists already, so there is
  // one hardware-ID query and not two.
  Events expected = {"fdo IRP_MN_QUERY_DEVICE_RELATIONS(BusRelations)",
                     "child1 IRP_MN_QUERY_ID(BusQueryDeviceID)",
                     "child1 IRP_MN_QUERY_CAPABILITIES",
                     "child1 IRP_MN_QUERY_ID(BusQueryInstanceID)",
                     "child1 IRP_MN_QUERY_ID(BusQueryHardwareIDs)",
                     "child1 IRP_MN_QUERY_ID(BusQueryCompatibleIDs)",
                     "child1 IRP_MN_QUERY_DEVICE_TEXT(DeviceTextDescription)",
                     "child1 IRP_MN_QUERY_DEVICE_TEXT(DeviceTextLocationInformation)",
                     "child1 IRP_MN_START_DEVICE",
                     "child1 IRP_MN_QUERY_CAPABILITIES",
                     "child1 IRP_MN_QUERY_PNP_DEVICE_STATE",
                     "child1 IRP_MN_QUERY_DEVICE_RELATIONS(BusRelations)"};
  EXPECT_EQ(Driverside(), expected);
  EXPECT_EQ(child.state(), emu::DevnodeState::Started);
  // Enabling reuses the devnode, unlike a rebalance, where a new device object takes the child's
  // place.
  EXPECT_EQ(node.child(), &child);
}

TEST_F(PnpManagerTest, ADisabledChildThatVanishesGetsASecondRemove) {
  emu::Devnode &node = Plug();
  emu::Devnode &child = *node.child();
  ASSERT_EQ(Manager().disable(child), STATUS_SUCCESS);
  Driverside();
  recorder_.reportChild = false;
  ASSERT_EQ(Manager().reenumerate(node), STATUS_SUCCESS);
  // The first remove, at the disable, left the device object alive because it was still reported.
  // This second one finds it unreported, and the driver deletes it.
  EXPECT_EQ(Driverside(), (Events{"fdo IRP_MN_QUERY_DEVICE_RELATIONS(BusRelations)",
                                  "child1 IRP_MN_REMOVE_DEVICE"}));
  EXPECT_EQ(child.pdo(), nullptr);
  EXPECT_EQ(Manager().enable(child), STATUS_NO_SUCH_DEVICE);
}

TEST_F(PnpManagerTest, RepeatedArrivalsAndRemovalsLeaveNothingBehind) {
  size_t devicesBefore = machine_->liveDevices();
  size_t poolBefore = machine_->livePoolBlocks();
  // The rebalance gives every round a second child, and the rounds alternate between orderly and
  // surprise removal. With no handle open, the surprise removal finishes before reportMissing
  // returns.
  for (int round = 0; round < 10; round++) {
    emu::Devnode &node = Plug();
    ASSERT_EQ(Manager().rebalance(node), STATUS_SUCCESS);
    if (round % 2 == 0) {
      ASSERT_EQ(Manager().remove(node), STATUS_SUCCESS);
    } else {
      ASSERT_EQ(Manager().reportMissing(node), STATUS_SUCCESS);
    }
    EXPECT_EQ(node.fdo(), nullptr);
  }
  // Only the bus's PDOs are left, one per arrival; every ID, text and
  // relations list went back to the pool.
  EXPECT_EQ(machine_->liveDevices(), devicesBefore + pdos_.size());
  // An upper bound that grows with the PDOs alone: after ten arrivals, at most 20 more blocks than
  // before. A leaked ID or relations list per enumeration would exceed it.
  EXPECT_LE(machine_->livePoolBlocks(), poolBefore + 2 * pdos_.size());
}

// A child whose instance ID is unique only on its bus gets its parent's
// prefix, and its device ID and instance ID together must stay under 172
// characters; one that claims a unique ID keeps its path, which must stay
// under 200. A device with longer IDs is refused and not installed.
TEST_F(PnpManagerTest, InstancePathsFollowUniqueIdAndLongIdsAreRefused) {
  struct Case {
    const char *name;
    bool uniqueId;
    size_t deviceIdLength;  // with its "TESTBUS\" prefix
    size_t instanceIdLength;
    bool refused;
  };
  // Each pair sits on either side of a limit. Bus-unique IDs count without the separator: 163 + 8
  // = 171 passes and 164 + 8 = 172 does not. Unique ones count with it: 190 + 1 + 8 = 199 passes
  // and 191 + 1 + 8 = 200 does not.
  const Case cases[] = {
      {"bus-unique, 171 characters", false, 163, 8, false},
      {"bus-unique, 172 characters", false, 164, 8, true},
      {"unique, 199 characters with the backslash", true, 190, 8, false},
      {"unique, 200 characters with the backslash", true, 191, 8, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.uniqueId = c.uniqueId;
    // "TESTBUS\" takes 8 characters, so a length of 163 means 155 times D.
    recorder_.deviceId = "TESTBUS\\" + std::string(c.deviceIdLength - 8, 'D');
    recorder_.instanceId = std::string(c.instanceIdLength, 'I');
    emu::Devnode &node = Plug();
    ASSERT_EQ(node.children().size(), 1u);
    emu::Devnode &child = *node.children()[0];
    // The accepted cases must give no report at all, so the limit is checked from both sides.
    EXPECT_EQ(machine_->verifier().expect(emu::Rule::PnpIdTooLong), c.refused ? 1u : 0u);
    if (c.refused) {
      EXPECT_EQ(child.state(), emu::DevnodeState::EnumerationFailed);
      // A refused child stays in the tree as a failed devnode, but without a path or key, so
      // nothing was installed for it.
      EXPECT_TRUE(child.instancePath().empty());
      EXPECT_TRUE(child.instanceKey().empty());
    } else {
      EXPECT_EQ(child.state(), emu::DevnodeState::Started);
      std::string path = child.instancePath();
      std::string plain = recorder_.deviceId + "\\" + recorder_.instanceId;
      if (c.uniqueId) {
        EXPECT_EQ(path, plain);
      } else {
        EXPECT_TRUE(emu::testing::HasParentPrefix(path, recorder_.deviceId, recorder_.instanceId)) << path;
        EXPECT_LT(path.size(), 200u);
      }
    }
    EXPECT_EQ(Manager().remove(node), STATUS_SUCCESS);
  }
}

// The prefix belongs to the parent: its next child (after a rebalance) and
// the children of the same device plugged again share it, while another
// parent's differs.
TEST_F(PnpManagerTest, TheParentPrefixBelongsToTheParent) {
  emu::Devnode &first = Plug();
  std::string firstPath = first.child()->instancePath();
  // The restart creates a second child with the same IDs, which must end up at the same path.
  ASSERT_EQ(Manager().rebalance(first), STATUS_SUCCESS);
  EXPECT_EQ(first.child()->instancePath(), firstPath);
  emu::Devnode &second = Plug();
  ASSERT_NE(second.child(), nullptr);
  // Both children have the same device and instance IDs, and the prefix is what keeps their paths
  // apart while both devices are present.
  EXPECT_NE(second.child()->instancePath(), firstPath);
  EXPECT_EQ(second.child()->state(), emu::DevnodeState::Started);
  EXPECT_EQ(Manager().remove(second), STATUS_SUCCESS);
  EXPECT_EQ(Manager().remove(first), STATUS_SUCCESS);
}

}  // namespace

// An open that races the removal: the manager's decision that the removal
// goes out and the admission of an open are one step under one lock. The
// hook runs right after the decision (and before any remove request), where
// an open used to slip in, reach the driver's create and leave a handle on a
// stack being removed.
TEST_F(PnpManagerTest, AnOpenAfterTheRemovalIsDecidedIsRefusedBeforeAnyDriverSeesIt) {
  struct Case {
    const char *name;
    bool surprise;
  };
  for (const Case &c : {Case{"surprise removal, last handle gone", true}, Case{"orderly removal", false}}) {
    SCOPED_TRACE(c.name);
    emu::Devnode &node = Plug();
    std::vector<std::string> links = machine_->user().interfaces(kTestInterface);
    // Still one link in the second round, because the first round's device disabled its interface
    // when it was removed.
    ASSERT_EQ(links.size(), 1u);
    int createsBefore = recorder_.creates;
    int decisions = 0;
    // A value that a finished open would not leave behind, so the check below also shows that the
    // hook ran.
    NTSTATUS raced = STATUS_PENDING;
    removalDecided_ = [&](emu::Devnode &decided) {
      EXPECT_EQ(&decided, &node);
      decisions++;
      emu::UserFile late;
      raced = machine_->user().open(links[0], late);
    };
    // No handle is open, so the surprise removal goes straight on to its remove and reaches the
    // decision within this call.
    ASSERT_EQ(c.surprise ? Manager().reportMissing(node) : Manager().remove(node), STATUS_SUCCESS);
    // The hook refers to locals of this round and must not outlive them.
    removalDecided_ = nullptr;
    EXPECT_EQ(decisions, 1);
    EXPECT_EQ(raced, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(recorder_.creates, createsBefore) << "the refused open reached the driver";
    EXPECT_EQ(node.state(), emu::DevnodeState::Removed);
    EXPECT_EQ(node.openHandles(), 0u);
  }
}

// The same rule leaves alone what comes before the decision or after a
// removal that was called off or has ended: an open on a surprise-removed
// device that still has a handle is admitted and holds the remove back; a
// refused or cancelled query-remove decides nothing, and a removal followed
// by a new start lets opens through again.
TEST_F(PnpManagerTest, OpensBeforeTheDecisionOrAfterTheRemovalEndsAreAdmitted) {
  {
    SCOPED_TRACE("surprise removal with a handle open");
    emu::Devnode &node = Plug();
    std::string link = machine_->user().interfaces(kTestInterface).at(0);
    emu::UserFile first, second;
    ASSERT_EQ(machine_->user().open(link, first), STATUS_SUCCESS);
    int decisions = 0;
    removalDecided_ = [&](emu::Devnode &) { decisions++; };
    ASSERT_EQ(Manager().reportMissing(node), STATUS_SUCCESS);
    // Taken after the surprise removal, so the difference below belongs to the second open alone.
    int createsBefore = recorder_.creates;
    EXPECT_EQ(machine_->user().open(link, second), STATUS_SUCCESS);
    EXPECT_EQ(recorder_.creates, createsBefore + 1);
    first.close();
    Manager().settle();
    EXPECT_EQ(decisions, 0) << "the second handle must hold the remove back";
    EXPECT_EQ(node.state(), emu::DevnodeState::SurpriseRemoved);
    // The last handle goes, and only now is the removal decided, once.
    second.close();
    Manager().settle();
    EXPECT_EQ(decisions, 1);
    EXPECT_EQ(node.state(), emu::DevnodeState::Removed);
    removalDecided_ = nullptr;
  }
  enum class How { Refused, Cancelled, RemovedAndStarted };
  struct Case {
    const char *name;
    How how;
  };
  const Case cases[] = {
      {"query-remove refused", How::Refused},
      {"query-remove cancelled", How::Cancelled},
      {"removed, then started again", How::RemovedAndStarted},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.fdoQueryRemove = c.how == How::Refused ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    emu::Devnode &node = Plug();
    // The newest link is wanted, hence the last entry.
    std::string link = machine_->user().interfaces(kTestInterface).back();
    int decisions = 0;
    NTSTATUS during = STATUS_PENDING;
    removalDecided_ = [&](emu::Devnode &) {
      decisions++;
      emu::UserFile late;
      during = machine_->user().open(link, late);
    };
    switch (c.how) {
      case How::Refused:
        ASSERT_EQ(Manager().remove(node), STATUS_UNSUCCESSFUL);
        break;
      case How::Cancelled:
        // An accepted query is not yet a decision: it can still be cancelled, so the hook must not
        // have run.
        ASSERT_EQ(Manager().queryRemove(node), STATUS_SUCCESS);
        ASSERT_EQ(Manager().cancelRemove(node), STATUS_SUCCESS);
        break;
      case How::RemovedAndStarted:
        ASSERT_EQ(Manager().remove(node), STATUS_SUCCESS);
        // The open made from the hook fell between the decision and the end of the removal and was
        // refused.
        EXPECT_EQ(during, STATUS_NO_SUCH_DEVICE);
        ASSERT_EQ(Manager().enable(node), STATUS_SUCCESS);
        // The new start went through AddDevice again, which registered and enabled the interface
        // anew, so the link is fetched again.
        link = machine_->user().interfaces(kTestInterface).back();
        break;
    }
    // Cleared before the closing removal, which would otherwise run the hook again and try another
    // open.
    removalDecided_ = nullptr;
    EXPECT_EQ(decisions, c.how == How::RemovedAndStarted ? 1 : 0);
    EXPECT_EQ(node.state(), emu::DevnodeState::Started);
    int createsBefore = recorder_.creates;
    emu::UserFile file;
    EXPECT_EQ(machine_->user().open(link, file), STATUS_SUCCESS);
    EXPECT_EQ(recorder_.creates, createsBefore + 1);
    file.close();
    recorder_.fdoQueryRemove = STATUS_SUCCESS;
    ASSERT_EQ(Manager().remove(node), STATUS_SUCCESS);
  }
}

// An open admitted after the check for open handles, while the query-remove
// is on its way but before the function device has accepted it, reaches the
// driver and succeeds; the handles are counted again once the query is
// accepted, so the removal is vetoed and cancelled instead of going out
// under the open handle.
TEST_F(PnpManagerTest, AnOpenBetweenTheHandleCheckAndTheAcceptedQueryVetoesTheRemoval) {
  emu::Devnode &node = Plug();
  std::string link = machine_->user().interfaces(kTestInterface).at(0);
  emu::UserFile early;
  NTSTATUS opened = STATUS_PENDING;
  recorder_.atFdoQueryRemove = [&] {
    // Opens once only: after the first attempt the status is no longer pending. The open runs
    // inside the driver's handling of the query, which works because DispatchPnp does not hold the
    // recorder's lock at that time.
    if (opened == STATUS_PENDING) opened = machine_->user().open(link, early);
  };
  int decisions = 0;
  removalDecided_ = [&](emu::Devnode &) { decisions++; };
  Driverside();
  EXPECT_EQ(Manager().remove(node), STATUS_DEVICE_BUSY);
  EXPECT_EQ(opened, STATUS_SUCCESS);
  EXPECT_EQ(decisions, 0);
  // Both devices agreed, so both are cancelled, the parent first. In
  // OpenHandlesVetoAnOrderlyRemoval the handle exists beforehand and nothing is sent at all.
  EXPECT_EQ(Driverside(), (Events{"child1 IRP_MN_QUERY_DEVICE_RELATIONS(RemovalRelations)",
                                  "fdo IRP_MN_QUERY_DEVICE_RELATIONS(RemovalRelations)",
                                  "child1 IRP_MN_QUERY_REMOVE_DEVICE", "fdo IRP_MN_QUERY_REMOVE_DEVICE",
                                  "fdo IRP_MN_CANCEL_REMOVE_DEVICE", "child1 IRP_MN_CANCEL_REMOVE_DEVICE"}));
  EXPECT_EQ(node.state(), emu::DevnodeState::Started);
  EXPECT_EQ(node.openHandles(), 1u);
  recorder_.atFdoQueryRemove = nullptr;
  early.close();
  EXPECT_EQ(Manager().remove(node), STATUS_SUCCESS);
  // The hook is still in place, so the removal that does go out is counted as the first and only
  // decision.
  EXPECT_EQ(decisions, 1);
}

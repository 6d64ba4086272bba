// Plug and Play: drivers from their entry points, the emulation's buses and
// their PDOs, device nodes and instance keys, and sending Plug and Play and
// power IRPs to device stacks.
#include <cstring>
#include <optional>

#include "emu/pnp_manager.h"
#include "pnp_state.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define EMU_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
// Evaluates both arguments to nothing, so a build without AddressSanitizer sees the same single
// expression and no unused-variable warnings at the place of use in releaseAll.
#define EMU_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

using namespace emu;
using namespace emu::detail;

namespace {

// Looks the device up without locking: the caller must hold objects.mutex and keep it for as long
// as it uses the returned pointer, because the record is owned by the map. An address with no
// entry gives nullptr.
DeviceRecord *record(PDEVICE_OBJECT device) {
  auto &objects = M().objects;
  auto it = objects.devices.find(device);
  return it == objects.devices.end() ? nullptr : it->second.get();
}

// Returns a shared owner rather than a plain pointer, so the bus driver stays alive while a
// dispatch routine runs after the mutex has been released. The result is empty for an unknown
// device and for one that createPdo did not tie to a bus.
std::shared_ptr<BusDriver> busOf(PDEVICE_OBJECT pdo) {
  auto &objects = M().objects;
  std::lock_guard lock(objects.mutex);
  DeviceRecord *r = record(pdo);
  return r ? r->bus : nullptr;
}

// The dispatch routine that createBus puts into every major function slot. It turns the device
// into its BusDriver object and calls the matching virtual method; that method then has to
// complete the IRP or hold it. A device without a bus gets the default handling.
NTSTATUS NTAPI busDispatch(PDEVICE_OBJECT device, PIRP irp) {
  std::shared_ptr<BusDriver> bus = busOf(device);
  if (!bus) return defaultDispatch(device, irp);
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_PNP:
      // Must come before dispatchPnp, which completes the IRP: the check reads the status the
      // drivers above left in it, and after completion the IRP may already be freed.
      M().pnp->arrivedAtBus(device, irp);
      return bus->dispatchPnp(device, irp);
    case IRP_MJ_POWER:
      return bus->dispatchPower(device, irp);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
      return bus->dispatchInternalDeviceControl(device, irp);
    case IRP_MJ_DEVICE_CONTROL:
      return bus->dispatchDeviceControl(device, irp);
    default:
      return bus->dispatchOther(device, irp);
  }
}

// A pool block holding the text (and for lists a second terminating zero).
PWCHAR poolText(const std::vector<std::string> &entries, bool multi) {
  std::u16string all;
  for (const std::string &e : entries) {
    all += toU16(e);
    all.push_back(0);
  }
  if (multi || all.empty()) all.push_back(0);
  Site none;
  auto *buffer = static_cast<PWCHAR>(
      M().pool.allocate(PagedPool, all.size() * 2, kTagStrings, none, "Plug and Play", false));
  std::memcpy(buffer, all.data(), all.size() * 2);
  return buffer;
}

// Plug and Play requests that only the bus driver of a device answers:
// function and filter drivers pass them down and leave their status alone.
// So do they with minor codes they do not know. The requests a function
// driver may complete itself (start, the removal and stop family, bus and
// removal relations, interfaces, capabilities, its device state, resource
// filtering, usage notifications) are not among them.
bool busOwnsMinor(UCHAR minor, PIO_STACK_LOCATION location) {
  switch (minor) {
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      return location->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation;
    case IRP_MN_QUERY_RESOURCES:
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
    case IRP_MN_QUERY_DEVICE_TEXT:
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG:
    case IRP_MN_EJECT:
    case IRP_MN_SET_LOCK:
    case IRP_MN_QUERY_ID:
    case IRP_MN_QUERY_BUS_INFORMATION:
    case IRP_MN_QUERY_LEGACY_BUS_INFORMATION:
      return true;
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_INTERFACE:
    case IRP_MN_QUERY_CAPABILITIES:
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
    case IRP_MN_SURPRISE_REMOVAL:
      return false;
    default:
      return true;  // a minor code no function driver knows
  }
}

NTSTATUS NTAPI cancelWaitWake(PDEVICE_OBJECT device, PIRP irp);

VOID NTAPI cancelWaitWakeRoutine(PDEVICE_OBJECT device, PIRP irp) {
  // The cancel routine is entered with the cancel spin lock held. It is released first because
  // completing the IRP runs completion routines, which must not run under that lock.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  cancelWaitWake(device, irp);
}

NTSTATUS NTAPI cancelWaitWake(PDEVICE_OBJECT device, PIRP irp) {
  {
    auto &objects = M().objects;
    std::lock_guard lock(objects.mutex);
    if (DeviceRecord *r = record(device)) {
      // Clears the slot only if it still names this IRP. wake may have emptied it already, and a
      // newer wait-wake may have moved in, which must not be lost.
      if (r->heldWaitWake == irp) r->heldWaitWake = nullptr;
    }
  }
  return BusDriver::complete(irp, STATUS_CANCELLED);
}

}  // namespace

// ---------------------------------------------------------------------------
// BusDriver defaults
// ---------------------------------------------------------------------------
namespace emu {

// Builds the capabilities of a device that cannot wake the system: D0 while the system works and
// D3 in the sleeping, hibernate and shutdown states. 0xFFFFFFFF means that address and UI number
// are unknown, which IoGetDeviceProperty reports as not found. The unspecified SystemWake makes
// dispatchPower refuse a wait-wake with STATUS_NOT_SUPPORTED.
DEVICE_CAPABILITIES PdoDescription::defaultCapabilities() {
  DEVICE_CAPABILITIES c;
  std::memset(&c, 0, sizeof c);
  c.Size = sizeof c;
  c.Version = 1;
  c.Address = 0xFFFFFFFF;
  c.UINumber = 0xFFFFFFFF;
  c.DeviceState[PowerSystemWorking] = PowerDeviceD0;
  for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) c.DeviceState[s] = PowerDeviceD3;
  c.SystemWake = PowerSystemUnspecified;
  c.DeviceWake = PowerDeviceUnspecified;
  return c;
}

// Ends the IRP and returns the same status, so that a dispatch method can finish with one return
// statement. The IRP must not be touched afterwards, since its completion may free it. Callers
// that want to leave a request unanswered pass the IRP's own status and information back in.
NTSTATUS BusDriver::complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Returns a reference into the device record that outlives the lock taken here, so it is valid
// only as long as the device record exists. A device without a description stops the emulation
// with a BugCheckError rather than returning a placeholder.
PdoDescription &BusDriver::description(PDEVICE_OBJECT pdo) {
  auto &objects = M().objects;
  std::lock_guard lock(objects.mutex);
  DeviceRecord *r = record(pdo);
  if (r == nullptr || !r->description) throw BugCheckError(0, "not a PDO of an emulated bus");
  return *r->description;
}

DEVICE_POWER_STATE BusDriver::powerState(PDEVICE_OBJECT pdo) {
  auto &objects = M().objects;
  std::lock_guard lock(objects.mutex);
  DeviceRecord *r = record(pdo);
  return r ? r->busPowerState : PowerDeviceUnspecified;
}

// Completes the wait-wake that the bus holds for this device, as a hardware wake signal would.
// Returns false when none is held or when cancellation got there first.
bool BusDriver::wake(PDEVICE_OBJECT pdo) {
  PIRP irp = nullptr;
  {
    auto &objects = M().objects;
    std::lock_guard lock(objects.mutex);
    DeviceRecord *r = record(pdo);
    if (r == nullptr || r->heldWaitWake == nullptr) return false;
    irp = r->heldWaitWake;
    // Emptying the slot under the lock means that two simultaneous calls cannot both take the same
    // IRP.
    r->heldWaitWake = nullptr;
  }
  // Removing the cancel routine decides who completes the IRP. A null result means the routine was
  // already taken for cancellation, and completing here as well would complete the IRP twice.
  if (IoSetCancelRoutine(irp, nullptr) == nullptr) return false;  // being cancelled
  complete(irp, STATUS_SUCCESS);
  return true;
}

NTSTATUS BusDriver::dispatchPnp(PDEVICE_OBJECT pdo, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Throws for a device that is not a PDO of an emulated bus, so the cases below can rely on a
  // description being there.
  PdoDescription &d = description(pdo);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
      return complete(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
      // The caller must have set Size and Version before sending the query. A smaller structure is
      // refused because the whole DEVICE_CAPABILITIES is copied over it.
      if (caps == nullptr || caps->Size < sizeof(DEVICE_CAPABILITIES) || caps->Version != 1) {
        return complete(irp, STATUS_INVALID_PARAMETER);
      }
      // Saved across the structure copy, so the caller gets back the size and version it passed in
      // and not those in the description.
      USHORT size = caps->Size, version = caps->Version;
      *caps = d.capabilities;
      caps->Size = size;
      caps->Version = version;
      return complete(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_ID: {
      std::string path = d.instancePath;
      // The last backslash separates device ID from instance ID: ROOT\DEMO\0000 gives ROOT\DEMO
      // and 0000. A path without a backslash is taken whole as the device ID, with "0" as the
      // instance ID.
      size_t cut = path.rfind('\\');
      std::string deviceId = cut == std::string::npos ? path : path.substr(0, cut);
      std::string instanceId = cut == std::string::npos ? "0" : path.substr(cut + 1);
      switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
          return complete(irp, STATUS_SUCCESS, (ULONG_PTR)poolText({deviceId}, false));
        case BusQueryInstanceID:
          return complete(irp, STATUS_SUCCESS, (ULONG_PTR)poolText({instanceId}, false));
        case BusQueryHardwareIDs:
          // With no hardware IDs described, the device ID stands in as the only entry, so this
          // query succeeds with a list of at least one string.
          return complete(irp, STATUS_SUCCESS,
                          (ULONG_PTR)poolText(d.hardwareIds.empty() ? std::vector<std::string>{deviceId}
                                                                    : d.hardwareIds,
                                              true));
        case BusQueryCompatibleIDs:
          if (d.compatibleIds.empty()) break;
          return complete(irp, STATUS_SUCCESS, (ULONG_PTR)poolText(d.compatibleIds, true));
        default:
          break;
      }
      // Reached for ID types the bus does not know and for an empty compatible ID list. The status
      // stays as it arrived, which tells the sender that nobody answered.
      return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
    case IRP_MN_QUERY_DEVICE_TEXT: {
      const std::string &text = stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription
                                    ? d.description
                                    : d.location;
      if (text.empty()) return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
      return complete(irp, STATUS_SUCCESS, (ULONG_PTR)poolText({text}, false));
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
        Site none;
        auto *relations = static_cast<PDEVICE_RELATIONS>(M().pool.allocate(
            PagedPool, sizeof(DEVICE_RELATIONS), kTagStrings, none, "Plug and Play", false));
        // DEVICE_RELATIONS already contains room for one object pointer, so its plain size is
        // enough for this single entry.
        relations->Count = 1;
        relations->Objects[0] = pdo;
        // The receiver of a relations list owns one reference on the objects in it and drops it
        // when done, as releaseInformation does. Without this reference that release would take
        // away one that belongs to somebody else.
        ObfReferenceObject(pdo);
        return complete(irp, STATUS_SUCCESS, (ULONG_PTR)relations);
      }
      return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    default:
      return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
}

// Each path calls PoStartNextPowerIrp while the bus still owns the IRP, that is before completing
// or holding it, so the next queued power request for the device can go out.
NTSTATUS BusDriver::dispatchPower(PDEVICE_OBJECT pdo, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
      if (stack->Parameters.Power.Type == DevicePowerState) {
        {
          auto &objects = M().objects;
          std::lock_guard lock(objects.mutex);
          // The record keeps the state the bus has put the device in, for powerState to return.
          // System power requests do not reach this code and leave the stored state unchanged.
          if (DeviceRecord *r = record(pdo)) r->busPowerState = stack->Parameters.Power.State.DeviceState;
        }
        PoSetPowerState(pdo, DevicePowerState, stack->Parameters.Power.State);
      }
      PoStartNextPowerIrp(irp);
      return complete(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_POWER:
      PoStartNextPowerIrp(irp);
      return complete(irp, STATUS_SUCCESS);
    case IRP_MN_WAIT_WAKE: {
      PdoDescription &d = description(pdo);
      PoStartNextPowerIrp(irp);
      // Checks the system state the device can wake from. The default capabilities leave it
      // unspecified, so a bus has to describe a wake-capable device explicitly before a wait-wake
      // can be held.
      if (d.capabilities.SystemWake == PowerSystemUnspecified) return complete(irp, STATUS_NOT_SUPPORTED);
      bool busy;
      {
        auto &objects = M().objects;
        std::lock_guard lock(objects.mutex);
        DeviceRecord *r = record(pdo);
        busy = r->heldWaitWake != nullptr;
        // One wait-wake is held per device. Test and store happen under one lock, so of two
        // requests arriving together one gets the slot and the other completes with
        // STATUS_DEVICE_BUSY.
        if (!busy) r->heldWaitWake = irp;
      }
      if (busy) return complete(irp, STATUS_DEVICE_BUSY);
      // Marked pending before the cancel routine is set, because from then on another thread may
      // complete the IRP. The return value must then be STATUS_PENDING, even if the cancellation
      // below completes it at once.
      IoMarkIrpPending(irp);
      IoSetCancelRoutine(irp, cancelWaitWakeRoutine);
      // Covers a cancel that came before the routine was set and so found nothing to call. If the
      // routine can still be taken back, this thread does the cancelling; if it is gone, the
      // cancel routine is already doing so.
      if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        cancelWaitWake(pdo, irp);
      }
      return STATUS_PENDING;
    }
    default:
      PoStartNextPowerIrp(irp);
      return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
}

NTSTATUS BusDriver::dispatchInternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp) {
  UNREFERENCED_PARAMETER(pdo);
  return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS BusDriver::dispatchDeviceControl(PDEVICE_OBJECT pdo, PIRP irp) {
  UNREFERENCED_PARAMETER(pdo);
  return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

// Opening, closing, cleanup and flushing succeed because a PDO has nothing to do for them. System
// control goes back with its status unchanged, so an answer given by a driver above is kept; other
// major functions are refused.
NTSTATUS BusDriver::dispatchOther(PDEVICE_OBJECT pdo, PIRP irp) {
  UNREFERENCED_PARAMETER(pdo);
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_FLUSH_BUFFERS:
      return complete(irp, STATUS_SUCCESS);
    case IRP_MJ_SYSTEM_CONTROL:
      return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    default:
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

}  // namespace emu

// ---------------------------------------------------------------------------
// PnpState
// ---------------------------------------------------------------------------
namespace emu::detail {

PnpState::PnpState() = default;
PnpState::~PnpState() = default;

// Creates a driver object and registers its record, which owns the driver extension and the name
// text the object points to. The object itself is a plain allocation: whoever erases the record
// must also delete it, as loadDriver, unloadDriver and releaseAll do.
PDRIVER_OBJECT PnpState::newDriverObject(const std::string &name) {
  auto &m = M();
  auto *driver = new DRIVER_OBJECT;
  std::memset(driver, 0, sizeof *driver);
  driver->Type = IO_TYPE_DRIVER;
  driver->Size = sizeof(DRIVER_OBJECT);
  auto rec = std::make_unique<DriverRecord>();
  rec->driver = driver;
  rec->name = name;
  rec->extension = std::make_unique<DRIVER_EXTENSION>();
  std::memset(rec->extension.get(), 0, sizeof(DRIVER_EXTENSION));
  rec->extension->DriverObject = driver;
  rec->nameBuffer = toU16("\\Driver\\" + name);
  driver->DriverExtension = rec->extension.get();
  // The buffer lives in the heap-allocated record, so moving the owning pointer into the map below
  // leaves this address valid.
  driver->DriverName.Buffer = reinterpret_cast<PWSTR>(rec->nameBuffer.data());
  // UNICODE_STRING lengths count bytes without the terminating zero: for "demo" the text
  // \Driver\demo has 12 characters and the length is 24.
  driver->DriverName.Length = (USHORT)(rec->nameBuffer.size() * 2);
  driver->DriverName.MaximumLength = driver->DriverName.Length;
  // Filled in before the entry point runs, so a major function the driver does not set still has a
  // routine to call.
  for (auto &entry : driver->MajorFunction) entry = defaultDispatch;
  std::lock_guard lock(m.objects.mutex);
  m.objects.drivers[driver] = std::move(rec);
  return driver;
}

// Runs the entry point as the system would, with a service key already present in the registry.
// The status is stored on success and on failure. When the entry point fails, the driver object is
// destroyed without calling its unload routine, and the result is nullptr.
PDRIVER_OBJECT PnpState::loadDriver(const std::string &serviceName, PDRIVER_INITIALIZE entry,
                                    NTSTATUS *status) {
  auto &m = M();
  PDRIVER_OBJECT driver = newDriverObject(serviceName);
  driver->DriverInit = entry;
  std::string keyPath = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + serviceName;
  m.registry.createKey(keyPath);
  std::u16string pathText = toU16(keyPath);
  // Points into the local pathText, so it is valid only during the entry point; a driver that
  // needs the path later has to copy it.
  UNICODE_STRING registryPath;
  registryPath.Buffer = reinterpret_cast<PWSTR>(pathText.data());
  registryPath.Length = (USHORT)(pathText.size() * 2);
  registryPath.MaximumLength = registryPath.Length;
  tracePnp("DriverEntry of " + serviceName);
  ThreadRecord &me = self();
  // The level is read before the call and compared after it, so a driver that raises the IRQL and
  // forgets to restore it is reported here and not at some later, unrelated call.
  KIRQL before = (KIRQL)me.irql.load();
  NTSTATUS result = entry(driver, &registryPath);
  if (me.irql.load() != before) violation(Rule::IrqlNotRestored, "DriverEntry returned at another IRQL");
  if (status) *status = result;
  if (!NT_SUCCESS(result)) {
    std::lock_guard lock(m.objects.mutex);
    m.objects.drivers.erase(driver);
    delete driver;
    return nullptr;
  }
  return driver;
}

void PnpState::unloadDriver(PDRIVER_OBJECT driver) {
  auto &m = M();
  if (driver->DeviceObject) {
    violation(Rule::DeviceDeleteInUse, "driver unloaded while it still has device objects");
  }
  // Runs without the objects mutex, since the unload routine may call back into emulated kernel
  // routines that take it. The record and the driver object must still exist at this point, so
  // both are removed only afterwards.
  if (driver->DriverUnload) driver->DriverUnload(driver);
  std::lock_guard lock(m.objects.mutex);
  m.objects.drivers.erase(driver);
  delete driver;
}

// Makes a driver object whose requests go to a BusDriver object instead of a loaded driver. The
// bus is kept in the driver record, from which createPdo copies it into the devices it creates.
PDRIVER_OBJECT PnpState::createBus(const std::string &name, std::shared_ptr<BusDriver> bus) {
  PDRIVER_OBJECT driver = newDriverObject(name);
  for (auto &entry : driver->MajorFunction) entry = busDispatch;
  auto &m = M();
  std::lock_guard lock(m.objects.mutex);
  m.objects.drivers[driver]->bus = std::move(bus);
  return driver;
}

PDEVICE_OBJECT PnpState::createPdo(PDRIVER_OBJECT bus, PdoDescription description) {
  auto &m = M();
  PDEVICE_OBJECT pdo = nullptr;
  NTSTATUS status = createDeviceObject(bus, 0, nullptr, FILE_DEVICE_BUS_EXTENDER,
                                       FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
  if (!NT_SUCCESS(status)) throw BugCheckError(0, "cannot create a PDO");
  // DO_BUS_ENUMERATED_DEVICE lets checkPdo accept the device before it has an instance path.
  // DO_POWER_PAGABLE leaves the drivers above free to set or clear that flag, because
  // checkAddedDevices objects only to setting it above a device that has it clear.
  pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  std::lock_guard lock(m.objects.mutex);
  DeviceRecord *r = record(pdo);
  DriverRecord *driver = m.objects.drivers[bus].get();
  // This link makes the device a PDO for busDispatch: without it busOf returns nothing and
  // requests get the default handling.
  r->bus = driver->bus;
  r->label = driver->name + ":" + description.name;
  r->instancePath = description.instancePath;
  // Moved in last, because the label and the instance path above are still read from it.
  r->description = std::make_unique<PdoDescription>(std::move(description));
  return pdo;
}

void PnpState::deletePdo(PDEVICE_OBJECT pdo) { IoDeleteDevice(pdo); }

void PnpState::registerDevnode(PDEVICE_OBJECT pdo, const std::string &path) {
  auto &m = M();
  // The platform refuses a device whose instance path (device ID, backslash,
  // instance ID) has 200 characters or more (MAX_DEVICE_ID_LEN with its NUL).
  if (path.size() >= 200) {
    violation(Rule::PnpIdInvalid, "instance path of " + std::to_string(path.size()) +
                                      " characters, the platform takes at most 199: " + path);
  }
  // An overlong path is reported but stored all the same. A device without a record is ignored.
  std::lock_guard lock(m.objects.mutex);
  if (DeviceRecord *r = m.objects.device(pdo)) r->instancePath = path;
}

std::string PnpState::instancePath(PDEVICE_OBJECT pdo) const {
  auto &m = M();
  std::lock_guard lock(m.objects.mutex);
  DeviceRecord *r = record(pdo);
  return r ? r->instancePath : std::string();
}

// Marks the device as having an instance key and creates its Device Parameters subkey. Returns the
// path of the instance key itself, without the subkey, or an empty string if the device is unknown
// or has no instance path yet.
std::string PnpState::createInstanceKey(PDEVICE_OBJECT pdo) {
  auto &m = M();
  std::string path;
  {
    std::lock_guard lock(m.objects.mutex);
    DeviceRecord *r = m.objects.device(pdo);
    if (r == nullptr || r->instancePath.empty()) return {};
    r->instanceKey = true;
    path = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + r->instancePath;
  }
  m.registry.createKey(path + "\\Device Parameters");
  return path;
}

NTSTATUS PnpState::addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  requireIrql("AddDevice", PASSIVE_LEVEL);
  PDRIVER_ADD_DEVICE add = driver->DriverExtension ? driver->DriverExtension->AddDevice : nullptr;
  if (add == nullptr) return STATUS_NOT_SUPPORTED;
  tracePnp("AddDevice", pdo);
  ThreadRecord &me = self();
  KIRQL before = (KIRQL)me.irql.load();
  // The stack top before the call separates devices that were already attached from those this
  // driver adds, which are the ones checkAddedDevices looks at.
  PDEVICE_OBJECT topBefore = topOfStack(pdo);
  NTSTATUS status = add(driver, pdo);
  if (me.irql.load() != before) violation(Rule::IrqlNotRestored, "AddDevice returned at another IRQL");
  // Only a successful AddDevice is checked, since a failing one is not expected to leave a
  // finished device in the stack.
  if (NT_SUCCESS(status)) checkAddedDevices(pdo, topBefore);
  return status;
}

// What an AddDevice routine must leave on every device it attached: the
// initializing flag cleared, the power-pageable flag not set above a device
// that has it clear (a stack is called as its lowest non-pageable device
// requires), and at most one of buffered and direct I/O.
void PnpState::checkAddedDevices(PDEVICE_OBJECT pdo, PDEVICE_OBJECT topBefore) {
  std::vector<std::pair<PDEVICE_OBJECT, PDEVICE_OBJECT>> added;  // device, the one below
  {
    auto &objects = M().objects;
    std::lock_guard lock(objects.mutex);
    bool above = false;
    PDEVICE_OBJECT below = nullptr;
    for (PDEVICE_OBJECT d = pdo; d != nullptr && objects.device(d) != nullptr; d = d->AttachedDevice) {
      // Tested before the flag is set, so topBefore itself is not collected. With a PDO alone in
      // the stack and one function device attached, the list holds the pair of function device and
      // PDO; an AddDevice that attaches nothing leaves it empty.
      if (above) added.emplace_back(d, below);
      if (d == topBefore) above = true;
      below = d;
    }
  }
  for (auto [device, below] : added) {
    std::string name = describeDevice(device);
    if (device->Flags & DO_DEVICE_INITIALIZING) {
      violation(Rule::DeviceInitializingLeft,
                name + " still has DO_DEVICE_INITIALIZING set after AddDevice returned");
    }
    if ((device->Flags & DO_POWER_PAGABLE) && !(below->Flags & DO_POWER_PAGABLE)) {
      violation(Rule::DevicePowerPagableMismatch,
                name + " sets DO_POWER_PAGABLE above " + describeDevice(below) +
                    ", which has it clear; a driver never sets it when the device below "
                    "clears it");
    }
    if ((device->Flags & DO_BUFFERED_IO) && (device->Flags & DO_DIRECT_IO)) {
      violation(Rule::DeviceBufferedAndDirect,
                name + " sets both DO_BUFFERED_IO and DO_DIRECT_IO");
    }
  }
}

// Sends one IRP from the top of the stack and waits until it completes, then checks how the
// drivers treated it. The completion callback may run on another thread, so it shares the outcome
// through a shared pointer and a notification on its address.
PnpResult PnpState::send(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor,
                         const std::function<void(PIO_STACK_LOCATION)> &setup, bool power) {
  requireIrql(power ? "power request" : "Plug and Play request", PASSIVE_LEVEL);
  struct Outcome {
    bool done = false;
    PnpResult result;
  };
  auto outcome = std::make_shared<Outcome>();
  PDEVICE_OBJECT top = topOfStack(pdo);
  PIRP irp = allocateSystemIrp(top->StackSize, IrpKind::System, [outcome](PIRP done) {
    auto &m = M();
    {
      std::lock_guard lock(m.scheduler.mutex);
      // The results are copied out before the IRP is freed, and done is set under the scheduler
      // mutex so that the waiting thread sees a finished result.
      outcome->result.status = done->IoStatus.Status;
      outcome->result.information = done->IoStatus.Information;
      outcome->done = true;
    }
    freeSystemIrp(done);
    harnessNotify(outcome.get());
  });
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->MinorFunction = minor;
  if (setup) setup(next);
  // Evaluated after setup, because for device relations the answer depends on the type that setup
  // writes into the stack location.
  const bool ownedByBus = !power && busOwnsMinor(minor, next);
  // A copy of the stack from before the request. A driver may detach while handling it, so the
  // cleanup after a surprise removal must use this list and not walk the stack again. The limit of
  // 64 also ends the walk if the links form a loop.
  std::vector<PDEVICE_OBJECT> stack;
  for (PDEVICE_OBJECT d = pdo; d != nullptr && stack.size() < 64; d = d->AttachedDevice) {
    stack.push_back(d);
  }
  const bool onBus = busOf(pdo) != nullptr;
  if (!power) {
    std::lock_guard lock(mutex_);
    // Entered before the IRP is sent, because arrivedAtBus updates only IRPs it finds here and the
    // request may reach the bus within the call below.
    sentPnp_[irp] = false;
    if (minor == IRP_MN_SURPRISE_REMOVAL) surpriseRemoving_.insert(stack.begin(), stack.end());
  }
  // The starting status of an unanswered request. Both arrivedAtBus and the check at the end
  // compare against it to tell whether some driver has handled the request.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  irp->RequestorMode = KernelMode;
  irp->Tail.Overlay.Thread = &self().object->thread;
  if (power) {
    tracePower("power IRP minor " + std::to_string(minor), pdo);
  } else {
    tracePnp("Plug and Play IRP minor " + std::to_string(minor), pdo);
  }
  if (power) {
    PoCallDriver(top, irp);  // through the power manager's queues
  } else {
    callDriver(top, irp, false);
  }
  Outcome *o = outcome.get();
  // Waits on the address the completion callback notifies. From here on the IRP may be freed, so
  // below it serves only as a lookup key and is not dereferenced.
  harnessWait(o, std::string(power ? "a power" : "a Plug and Play") + " IRP (minor " +
                     std::to_string(minor) + ") to complete",
              [o] { return o->done; });
  if (power) return outcome->result;

  bool reachedBus;
  {
    std::lock_guard lock(mutex_);
    reachedBus = sentPnp_[irp];
    sentPnp_.erase(irp);
    if (minor == IRP_MN_SURPRISE_REMOVAL) {
      for (PDEVICE_OBJECT d : stack) surpriseRemoving_.erase(d);
    }
  }
  const std::string what = pnpMinorName(minor) + " to " + describeDevice(top);
  if (minor == IRP_MN_REMOVE_DEVICE && !NT_SUCCESS(outcome->result.status)) {
    violation(Rule::PnpRemoveFailed, what + " completed with " + statusName(outcome->result.status) +
                                         "; a remove must succeed");
  }
  // A request only the bus driver answers, completed above the bus with
  // another status than the one it was sent with: a function or filter
  // driver answered what it should have passed down untouched.
  if (ownedByBus && onBus && top != pdo && !reachedBus &&
      outcome->result.status != STATUS_NOT_SUPPORTED) {
    violation(Rule::PnpUnhandledCompleted,
              what + " was completed above the bus driver with " +
                  statusName(outcome->result.status) +
                  "; a function or filter driver passes such a request down untouched");
  }
  return outcome->result;
}

// Wraps the caller's setup to remember which kind of ID is asked for, since the stack location is
// gone once the IRP completes. The returned text is then checked by the rules for that kind.
PnpResult PnpState::sendPnp(PDEVICE_OBJECT pdo, UCHAR minor,
                            const std::function<void(PIO_STACK_LOCATION)> &setup) {
  BUS_QUERY_ID_TYPE idType = BusQueryDeviceID;
  PnpResult result = send(pdo, IRP_MJ_PNP, minor, [&](PIO_STACK_LOCATION next) {
    if (setup) setup(next);
    // The parameters are a union: only an ID query holds an ID type.
    if (minor == IRP_MN_QUERY_ID) idType = next->Parameters.QueryId.IdType;
  }, false);
  if (minor == IRP_MN_QUERY_ID && NT_SUCCESS(result.status) && result.information) {
    checkId(reinterpret_cast<const WCHAR *>(result.information), idType);
  }
  return result;
}

PnpResult PnpState::sendPower(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type,
                              POWER_STATE state, POWER_ACTION action) {
  return send(pdo, IRP_MJ_POWER, minor, [&](PIO_STACK_LOCATION next) {
    // Wait-wake has its own member in the parameter union and takes just the system state to wake
    // from; type and action are ignored for it.
    if (minor == IRP_MN_WAIT_WAKE) {
      next->Parameters.WaitWake.PowerState = state.SystemState;
    } else {
      next->Parameters.Power.SystemContext = 0;
      next->Parameters.Power.Type = type;
      next->Parameters.Power.State = state;
      next->Parameters.Power.ShutdownType = action;
    }
  }, true);
}

void PnpState::setInvalidateRelationsHandler(
    std::function<void(PDEVICE_OBJECT, DEVICE_RELATION_TYPE)> handler) {
  std::lock_guard lock(mutex_);
  invalidate_ = std::move(handler);
}

// The handler is copied under the lock and called outside it, so it may itself call methods such
// as sendPnp that take the same mutex. Without a handler the event is merely traced.
void PnpState::invalidateRelations(PDEVICE_OBJECT device, DEVICE_RELATION_TYPE type) {
  std::function<void(PDEVICE_OBJECT, DEVICE_RELATION_TYPE)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = invalidate_;
  }
  tracePnp("relations invalidated", device);
  if (handler) handler(device, type);
}

void PnpState::setInvalidateStateHandler(std::function<void(PDEVICE_OBJECT)> handler) {
  std::lock_guard lock(mutex_);
  invalidateState_ = std::move(handler);
}

// Works like invalidateRelations: the copy lets the handler send its state query to the stack
// without the mutex being held.
void PnpState::invalidateState(PDEVICE_OBJECT pdo) {
  std::function<void(PDEVICE_OBJECT)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = invalidateState_;
  }
  tracePnp("device state invalidated", pdo);
  if (handler) handler(pdo);
}

void PnpState::arrivedAtBus(PDEVICE_OBJECT pdo, PIRP irp) {
  {
    std::lock_guard lock(mutex_);
    auto sent = sentPnp_.find(irp);
    // An IRP that did not come from send has no entry and is not tracked, though the status check
    // below still applies to it.
    if (sent != sentPnp_.end()) sent->second = true;
  }
  PDEVICE_OBJECT above = pdo->AttachedDevice;
  if (above == nullptr) return;  // no function driver: nobody above to handle it
  UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  // The function driver handles these and says so with STATUS_SUCCESS
  // before it passes them down; every Plug and Play request leaves the
  // manager with STATUS_NOT_SUPPORTED, so one that still carries it went
  // through the whole stack unhandled.
  bool mustBeHandled = minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_STOP_DEVICE ||
                       minor == IRP_MN_SURPRISE_REMOVAL;
  if (mustBeHandled && irp->IoStatus.Status == STATUS_NOT_SUPPORTED) {
    violation(Rule::PnpPassedDownUnhandled,
              pnpMinorName(minor) + " reached " + describeDevice(pdo) + " from " +
                  describeDevice(above) +
                  " with STATUS_NOT_SUPPORTED: the function driver must set STATUS_SUCCESS "
                  "before it passes the request down",
              irp);
  }
}

// Looks the device up in the set that send fills for the duration of a surprise removal. The
// violation is raised after the mutex is released.
void PnpState::checkDeleteAllowed(PDEVICE_OBJECT device, const char *routine) {
  bool surprise;
  {
    std::lock_guard lock(mutex_);
    surprise = surpriseRemoving_.count(device) != 0;
  }
  if (surprise) {
    violation(Rule::PnpDeleteInSurpriseRemoval,
              std::string(routine) + " of " + describeDevice(device) +
                  " while its stack handles IRP_MN_SURPRISE_REMOVAL; a driver detaches and "
                  "deletes its device at IRP_MN_REMOVE_DEVICE");
  }
}

// Accepts a device at the bottom of its stack that has an instance path or the bus-enumerated
// flag. A null record is a valid argument and counts as unknown. The record is read without
// locking, so callers keep objects.mutex held across the call, as IoGetDeviceProperty does.
bool PnpState::checkPdo(const DeviceRecord *record, const char *routine) {
  // A device reported in bus relations carries DO_BUS_ENUMERATED_DEVICE
  // from then on, also before its device node has its instance path.
  if (record != nullptr && record->attachedTo == nullptr &&
      (!record->instancePath.empty() || (record->device->Flags & DO_BUS_ENUMERATED_DEVICE))) {
    return true;
  }
  std::string why = record == nullptr        ? "an unknown or deleted device object"
                    : record->attachedTo     ? record->label + ", which is attached above another device"
                                             : record->label + ", which no device node names as its PDO";
  violation(Rule::DeviceNotPdo, std::string(routine) + " takes a physical device object; it got " + why);
  return false;
}

// Checks one identifier, or for hardware and compatible IDs the strings of a list up to the empty
// one that ends it. Problems are reported as violations, and the walk goes on so that later
// entries are checked too.
bool PnpState::checkId(const WCHAR *id, BUS_QUERY_ID_TYPE type) {
  bool multi = type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs;
  bool ok = true;
  const WCHAR *p = id;
  do {
    size_t n = wideLength(p);
    std::string text = narrow(p, n);
    for (size_t i = 0; i < n; ++i) {
      WCHAR c = p[i];
      // Refuses control characters, space, comma and non-ASCII characters. A backslash is wrong
      // only in an instance ID, as it would move the split between device and instance: ROOT\DEMO
      // passes as a device ID but is reported at position 4 as an instance ID.
      bool bad = c <= 0x20 || c > 0x7F || c == ',' || (type == BusQueryInstanceID && c == '\\');
      if (bad) {
        violation(Rule::PnpIdInvalid, "identifier \"" + text + "\" has the character 0x" +
                                          hex(c).substr(2) + " at position " + std::to_string(i));
        ok = false;
        // Stops at the first bad character, so one identifier gives at most one such report.
        break;
      }
    }
    if (n > 200) {
      violation(Rule::PnpIdInvalid, "identifier longer than 200 characters");
      ok = false;
    }
    // Steps over the text and its zero. For A 0 B 0 0 the pointer goes from 0 to 2 and then to 4,
    // where the zero ends the list.
    p += n + 1;
  } while (multi && *p != 0);
  return ok;
}

// Frees what a Plug and Play request returned in IoStatus.Information. The value must be zero or a
// pool block, so this is not for requests that return a plain number there. For relations, the
// references on the listed objects are dropped before the list that names them goes away.
void PnpState::releaseInformation(UCHAR minor, ULONG_PTR information) {
  if (information == 0) return;
  if (minor == IRP_MN_QUERY_DEVICE_RELATIONS) {
    auto *relations = reinterpret_cast<PDEVICE_RELATIONS>(information);
    for (ULONG i = 0; i < relations->Count; ++i) ObfDereferenceObject(relations->Objects[i]);
  }
  ExFreePool(reinterpret_cast<PVOID>(information));
}

void PnpState::postPower(std::function<void()> item) {
  {
    std::lock_guard lock(mutex_);
    // The worker is created with the first item and then shared by later ones, so an emulation
    // that posts no power requests starts no thread for them.
    if (!powerWorker_) powerWorker_ = std::make_unique<Worker>("power manager", PASSIVE_LEVEL);
  }
  powerWorker_->post(std::move(item));
}

void PnpState::postWaitWake(PDEVICE_OBJECT top, PIRP irp) {
  // A wait-wake gets a worker of its own because a driver may block the sending thread until the
  // device wakes. On the shared power worker that would hold up the power requests behind it,
  // possibly including the one that leads to the wake.
  auto owned = std::make_unique<Worker>("power manager wait-wake", PASSIVE_LEVEL);
  Worker *worker = owned.get();
  {
    std::lock_guard lock(mutex_);
    waitWakeWorkers_.push_back(std::move(owned));
  }
  {
    std::lock_guard lock(waitWakeMutex_);
    // Added before the work is posted; otherwise an early mark from the sending thread would find
    // no entry and be lost.
    waitWakeSends_.push_back(WaitWakeSend{irp});
  }
  worker->post([this, top, irp] {
    PoCallDriver(top, irp);
    // The IRP may already be completed and freed when PoCallDriver returns, so from here it is
    // used only as a value to find its entry.
    settleWaitWake(irp);
  });
}

// Each step of a wait-wake on its way sets one mark of its entry, under
// waitWakeMutex_; the entry goes once the dispatch has returned and the
// request has completed.
void PnpState::markWaitWake(PIRP irp, bool WaitWakeSend::*mark, bool value) {
  std::lock_guard lock(waitWakeMutex_);
  for (WaitWakeSend &send : waitWakeSends_) {
    if (send.irp == irp) send.*mark = value;
  }
  std::erase_if(waitWakeSends_,
                [](const WaitWakeSend &send) { return send.returned && send.completed; });
}

void PnpState::settleWaitWake(PIRP irp) {
  markWaitWake(irp, &WaitWakeSend::returned, true);
  harnessNotify(&waitWakeSends_);
}

// Sets the mark without waking waiters; waitWakeNotify does that separately, while settleWaitWake
// and waitWakeCompleted do both.
void PnpState::waitWakeHeld(PIRP irp) { markWaitWake(irp, &WaitWakeSend::held, true); }

void PnpState::waitWakeNotify() { harnessNotify(&waitWakeSends_); }

// Once released, a wait-wake whose dispatch has not returned counts as unsettled again, until that
// dispatch returns.
void PnpState::waitWakeReleased(PIRP irp) { markWaitWake(irp, &WaitWakeSend::held, false); }

void PnpState::waitWakeCompleted(PIRP irp) {
  markWaitWake(irp, &WaitWakeSend::completed, true);
  harnessNotify(&waitWakeSends_);
}

// Settled: the dispatch that sent it has returned, or the bus holds it (a
// driver may keep the sending thread until the wake).
bool PnpState::waitWakesSettled() {
  std::lock_guard lock(waitWakeMutex_);
  return std::all_of(waitWakeSends_.begin(), waitWakeSends_.end(),
                     [](const WaitWakeSend &send) { return send.returned || send.held; });
}

void PnpState::teardownChecks() {
  std::unique_ptr<Worker> worker;
  std::vector<std::unique_ptr<Worker>> waitWakeWorkers;
  {
    std::lock_guard lock(mutex_);
    // The workers are taken out under the lock but drained outside it, because their remaining
    // items may need the same mutex. They are destroyed when this function returns.
    worker = std::move(powerWorker_);
    waitWakeWorkers = std::move(waitWakeWorkers_);
  }
  if (worker) worker->drain();
  for (auto &w : waitWakeWorkers) w->drain();
}

// Frees the remaining objects at the end of a run. The object maps hold plain addresses next to
// their records, so the objects are deleted first and the maps cleared right after, with the mutex
// held throughout so that no lookup meets a freed address.
void PnpState::releaseAll() {
  auto &m = M();
  std::lock_guard lock(m.objects.mutex);
  for (auto &[device, r] : m.objects.devices) {
    // AddressSanitizer marks on the block are lifted over its whole allocated size before the
    // memory goes back to the allocator. The raw operator delete fits memory handled as one
    // untyped block and runs no destructor.
    EMU_UNPOISON(device, r->allocationSize);
    ::operator delete(device);
  }
  m.objects.devices.clear();
  m.objects.deletedRanges.clear();
  m.objects.anyDeleted.store(false, std::memory_order_release);
  for (auto &[driver, r] : m.objects.drivers) delete driver;
  m.objects.drivers.clear();
  for (auto &[thread, refs] : m.objects.threadObjects) delete thread;
  m.objects.threadObjects.clear();
  m.objects.handles.clear();
}

}  // namespace emu::detail

// The device's drivers have news about its state: the Plug and Play
// manager asks the stack with IRP_MN_QUERY_PNP_DEVICE_STATE, later, from
// its own thread.
VOID NTAPI IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject) {
  requireIrql("IoInvalidateDeviceState", DISPATCH_LEVEL);
  auto &m = M();
  {
    // The lock covers the lookup and the check and is released before the handler is called
    // through invalidateState. A device that is not a PDO has been reported by then, and the call
    // has no further effect.
    std::lock_guard lock(m.objects.mutex);
    if (!PnpState::checkPdo(m.objects.device(PhysicalDeviceObject), "IoInvalidateDeviceState")) return;
  }
  m.pnp->invalidateState(PhysicalDeviceObject);
}

// Properties of a device node, from what its bus reported. The emulation
// knows the identity of its own buses' devices; of other PDOs only the
// instance path.
NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject,
                                   DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                   PVOID PropertyBuffer, PULONG ResultLength) {
  requireIrql("IoGetDeviceProperty", PASSIVE_LEVEL);
  auto &m = M();
  std::optional<PdoDescription> description;
  std::string instancePath;
  {
    std::lock_guard lock(m.objects.mutex);
    DeviceRecord *record = m.objects.device(DeviceObject);
    if (!PnpState::checkPdo(record, "IoGetDeviceProperty")) return STATUS_INVALID_DEVICE_REQUEST;
    // Copied under the lock, so the properties can be assembled afterwards even if the device is
    // deleted meanwhile. The optional stays empty for a PDO the emulation has no description of.
    if (record->description) description = *record->description;
    instancePath = record->instancePath;
  }
  if (ResultLength == nullptr) return STATUS_INVALID_PARAMETER;
  std::u16string text;  // with its terminating zero(s)
  auto single = [&text](const std::string &value) {
    text = toU16(value);
    text.push_back(0);
  };
  auto multiple = [&text](const std::vector<std::string> &values) {
    text.clear();
    for (const std::string &value : values) {
      text += toU16(value);
      text.push_back(0);
    }
    text.push_back(0);
  };
  ULONG number = 0;
  bool isNumber = false;
  bool known = true;
  switch (DeviceProperty) {
    case DevicePropertyDeviceDescription:
      known = description && !description->description.empty();
      if (known) single(description->description);
      break;
    case DevicePropertyLocationInformation:
      known = description && !description->location.empty();
      if (known) single(description->location);
      break;
    case DevicePropertyHardwareID:
      known = description && !description->hardwareIds.empty();
      if (known) multiple(description->hardwareIds);
      break;
    case DevicePropertyCompatibleIDs:
      known = description && !description->compatibleIds.empty();
      if (known) multiple(description->compatibleIds);
      break;
    case DevicePropertyEnumeratorName:
      known = !instancePath.empty();
      // The enumerator is the part before the first backslash: ROOT\DEMO\0000 gives ROOT. A path
      // without a backslash is returned whole.
      if (known) single(instancePath.substr(0, instancePath.find('\\')));
      break;
    case DevicePropertyAddress:
    case DevicePropertyUINumber:
      isNumber = true;
      number = !description ? 0xFFFFFFFF
               : DeviceProperty == DevicePropertyAddress ? description->capabilities.Address
                                                         : description->capabilities.UINumber;
      // 0xFFFFFFFF is the unknown value that defaultCapabilities sets, so a described device whose
      // bus gave no address is treated like one without a description.
      known = number != 0xFFFFFFFF;
      break;
    default:
      return STATUS_INVALID_PARAMETER_2;
  }
  if (!known) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Counts bytes including the terminating zeros: the text "demo" needs 5 characters, so 10 bytes;
  // a number needs 4.
  ULONG bytes = isNumber ? sizeof(ULONG) : static_cast<ULONG>(text.size() * sizeof(WCHAR));
  *ResultLength = bytes;
  // The needed size has been stored by now, so a caller can ask with an empty buffer, allocate
  // that many bytes and call again. Nothing is copied partially.
  if (BufferLength < bytes || PropertyBuffer == nullptr) return STATUS_BUFFER_TOO_SMALL;
  if (isNumber) {
    std::memcpy(PropertyBuffer, &number, sizeof number);
  } else {
    std::memcpy(PropertyBuffer, text.data(), bytes);
  }
  return STATUS_SUCCESS;
}

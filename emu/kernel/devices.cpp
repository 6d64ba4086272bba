// Device objects, attachment, object references, handles and device
// interfaces.
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "pnp_state.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// In a build with the address sanitizer, poisoned bytes trap on any instrumented access, so a
// driver touching a dead extension is stopped at the faulting instruction.
#define EMU_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#else
// Without the sanitizer nothing is protected; the casts to void merely use both arguments so they
// don't count as unused.
#define EMU_POISON(p, n) ((void)(p), (void)(n))
#endif

using namespace emu;
using namespace emu::detail;

namespace emu::detail {

// Live lookup: a retired device still has its record in the map but yields null here, just like an
// unknown pointer. A delete-pending device is still returned, so callers that care must test
// deletePending themselves. The caller holds the objects mutex, and the returned pointer belongs
// to the map.
DeviceRecord *ObjectState::device(PDEVICE_OBJECT deviceObject) {
  auto it = devices.find(deviceObject);
  if (it == devices.end() || it->second->deleted) return nullptr;
  return it->second.get();
}

// Returns true when the address lies outside every retired device, and otherwise reports the
// routine and returns false. The atomic flag lets callers skip the mutex as long as no device has
// been retired.
bool ObjectState::checkNotDeleted(const void *address, const char *routine) {
  if (!anyDeleted.load(std::memory_order_acquire)) return true;
  std::string label;
  {
    std::lock_guard lock(mutex);
    if (deletedRanges.empty()) return true;
    // Ranges are keyed by start address and hold an exclusive end. With one range 0x1000 to
    // 0x1200, address 0x1100 makes upper_bound return end(), the step back lands on 0x1000, and
    // 0x1100 < 0x1200 means deleted. Address 0x1200 is already outside. An address below the first
    // start has no predecessor, hence the begin() test before the decrement.
    auto it = deletedRanges.upper_bound((uintptr_t)address);
    if (it == deletedRanges.begin()) return true;
    --it;
    if ((uintptr_t)address >= it->second.first) return true;
    // The label is copied because the report is made after the lock is released, when the iterator
    // may no longer be used.
    label = it->second.second;
  }
  violation(Rule::DeviceUsedAfterDelete,
            std::string(routine) + " on memory of deleted device " + label);
  return false;
}

// Same range search as checkNotDeleted, but silent: it answers the question without raising a
// violation.
bool ObjectState::isDeleted(const void *address) {
  if (!anyDeleted.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(mutex);
  auto it = deletedRanges.upper_bound((uintptr_t)address);
  if (it == deletedRanges.begin()) return false;
  --it;
  return (uintptr_t)address < it->second.first;
}

// Takes no lock, so the caller must hold the objects mutex. Each handle value is four above the
// previous one and a closed value isn't handed out again by this counter, so a stale handle misses
// the table instead of hitting a newer entry. A thread entry must come with one reference already
// counted, because ZwClose drops one.
HANDLE ObjectState::addHandle(HandleEntry entry) {
  HANDLE handle = (HANDLE)nextHandle;
  nextHandle += 4;
  handles[handle] = std::move(entry);
  return handle;
}

// Produces the braced 8-4-4-4-12 form in lower-case hex. That is 38 characters plus the
// terminator, which fits the 48-byte buffer.
std::string guidText(const GUID &g) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                (unsigned)g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buffer;
}

}  // namespace emu::detail

namespace {

// Offset of the driver's extension behind the device object, rounded up to a multiple of 16 so the
// extension is as aligned as the block itself. A structure size of 0x148 would give 0x157 & ~0xF =
// 0x150. Creation and retirement must both use this function, or the extension's bounds would
// disagree.
size_t extensionOffset() { return (sizeof(DEVICE_OBJECT) + 15) & ~(size_t)15; }

// Null for a driver object that isn't registered. Takes no lock; the caller holds the objects
// mutex.
DriverRecord *driverRecord(PDRIVER_OBJECT driver) {
  auto &objects = M().objects;
  auto it = objects.drivers.find(driver);
  return it == objects.drivers.end() ? nullptr : it->second.get();
}

}  // namespace

NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                              PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                              ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT *DeviceObject) {
  // The return address identifies the calling driver code for fault injection. It has to be taken
  // directly in the exported routine, since one level deeper it would name this function instead.
  Site site = captureSite(__builtin_return_address(0));
  requireIrql("IoCreateDevice", PASSIVE_LEVEL);
  if (DeviceObject == nullptr) return STATUS_INVALID_PARAMETER;
  *DeviceObject = nullptr;
  // The output pointer was cleared first, so a driver that gets an injected failure sees null and
  // not a leftover value.
  if (M().faults.shouldFailAt("IoCreateDevice", 0, site)) return STATUS_INSUFFICIENT_RESOURCES;
  return createDeviceObject(DriverObject, DeviceExtensionSize, DeviceName, DeviceType,
                            DeviceCharacteristics, Exclusive, DeviceObject);
}

// Does the creation proper. The IRQL check, the null check on the output pointer and the fault
// injection stay in IoCreateDevice, so a direct caller must pass a valid output pointer. Takes the
// objects mutex itself.
NTSTATUS emu::detail::createDeviceObject(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                         PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                         ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                         PDEVICE_OBJECT *DeviceObject) {
  auto &m = M();
  std::lock_guard lock(m.objects.mutex);
  DriverRecord *driver = driverRecord(DriverObject);
  if (driver == nullptr) {
    violation(Rule::DeviceInvalid, "IoCreateDevice with an unknown driver object");
    return STATUS_INVALID_PARAMETER;
  }
  // Object and extension share one block: header, padding up to the aligned offset, then the
  // extension. This total is kept in the record, because retirement derives both the deleted range
  // and the extension length from it.
  size_t size = extensionOffset() + DeviceExtensionSize;
  auto *device = static_cast<PDEVICE_OBJECT>(::operator new(size));
  // Zeroing matters beyond tidiness: the driver gets a cleared extension, and AttachedDevice and
  // ReferenceCount start out as null and zero, which attachment and deletion test later.
  std::memset(device, 0, size);
  device->Type = IO_TYPE_DEVICE;
  device->Size = (USHORT)(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
  device->DriverObject = DriverObject;
  // The new device goes to the head of the driver's list, so walking NextDevice visits the newest
  // first. IoDeleteDevice unlinks it again.
  device->NextDevice = DriverObject->DeviceObject;
  DriverObject->DeviceObject = device;
  device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0) |
                  (DeviceName ? DO_DEVICE_HAS_NAME : 0);
  device->Characteristics = DeviceCharacteristics;
  device->DeviceExtension = DeviceExtensionSize ? (char *)device + extensionOffset() : nullptr;
  device->DeviceType = DeviceType;
  // A device on its own needs one stack location; attaching it above another raises this.
  device->StackSize = 1;
  device->DeviceLock.Header.Type = EventSynchronizationObject;
  device->DeviceLock.Header.Size = sizeof(KEVENT) / sizeof(LONG);
  // The device lock is a synchronization event that starts signalled, so the first waiter gets it
  // at once and resets it.
  device->DeviceLock.Header.SignalState = 1;
  InitializeListHead(&device->DeviceLock.Header.WaitListHead);
  InitializeListHead(&device->Queue.ListEntry);
  auto record = std::make_unique<DeviceRecord>();
  record->device = device;
  record->allocationSize = size;
  // The counter only goes up, so labels stay distinct per driver even after deletions: the second
  // device of a driver named foo is "foo#2", followed by the device name if it has one.
  record->label = driver->name + "#" + std::to_string(++driver->devicesCreated);
  if (DeviceName && DeviceName->Buffer) record->label += " " + narrow(*DeviceName);
  m.objects.devices[device] = std::move(record);
  *DeviceObject = device;
  return STATUS_SUCCESS;
}

namespace {

// The end of a device object: its memory stays readable for the emulation's
// own checks, but every later use through the emulation is reported and the
// extension is poisoned for the driver. Objects lock held.
size_t retireDevice(PDEVICE_OBJECT device, DeviceRecord &record) {
  auto &m = M();
  record.deletePending = false;
  record.deleted = true;
  m.objects.deletedRanges[(uintptr_t)device] = {(uintptr_t)device + record.allocationSize,
                                                record.label};
  // Stored after the range is inserted and with release order, so a thread that sees the flag goes
  // on to take the mutex and search the ranges.
  m.objects.anyDeleted.store(true, std::memory_order_release);
  return record.allocationSize;
}

// What must happen outside the objects lock once a device is gone.
void afterRetired(PDEVICE_OBJECT device, size_t size) {
  auto &m = M();
  // Drops the lock-order tracking for this memory, as locks living in the device or its extension
  // are gone with it.
  m.lockOrder.forgetRange((uintptr_t)device, (uintptr_t)device + size);
  tracePnp("device deleted", device);
  // The device object itself isn't poisoned, so this field can still be read after retirement.
  if (device->DeviceExtension) {
    size_t extension = size - extensionOffset();
    // The fill must come before the poisoning, or the emulation's own memset would trap. In builds
    // without the sanitizer the 0xDD pattern is what makes stale reads stand out.
    std::memset(device->DeviceExtension, 0xDD, extension);
    EMU_POISON(device->DeviceExtension, extension);
  }
}

}  // namespace

// Either retires the device at once or marks it delete-pending, in which case dereferenceDevice
// can finish the job. In both cases the device leaves the driver's list and loses its interfaces
// straight away.
VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  requireIrql("IoDeleteDevice", APC_LEVEL);
  auto &m = M();
  m.pnp->checkDeleteAllowed(DeviceObject, "IoDeleteDevice");
  size_t size = 0;
  {
    std::lock_guard lock(m.objects.mutex);
    // Searches the map directly instead of through device(), so that a second deletion is reported
    // as such and not as an unknown object.
    auto it = m.objects.devices.find(DeviceObject);
    if (it == m.objects.devices.end()) {
      violation(Rule::DeviceInvalid, "IoDeleteDevice of an unknown device object");
      return;
    }
    DeviceRecord &record = *it->second;
    if (record.deleted || record.deletePending) {
      violation(Rule::DeviceUsedAfterDelete, "IoDeleteDevice of " + record.label + ", deleted already");
      return;
    }
    // Deleting a device that is still part of a stack leaves the stack
    // pointing at freed memory.
    std::string problems;
    if (DeviceObject->AttachedDevice) problems += " a device is still attached above it;";
    if (record.attachedTo) problems += " it is still attached to the device below (IoDetachDevice first);";
    // Both findings go into a single report, and the deletion then continues.
    if (!problems.empty()) violation(Rule::DeviceDeleteInUse, "IoDeleteDevice of " + record.label + ":" + problems);
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    // Walking the address of each link handles the head and the middle alike. With the list C, B,
    // A, deleting B stops at the address of C's NextDevice, which is then set to A.
    for (PDEVICE_OBJECT *link = &driver->DeviceObject; *link; link = &(*link)->NextDevice) {
      if (*link == DeviceObject) {
        *link = DeviceObject->NextDevice;
        break;
      }
    }
    // References (object references, open files) keep the object: it is
    // delete-pending and goes with the last of them.
    if (record.obReferences > 0 || DeviceObject->ReferenceCount > 0) {
      record.deletePending = true;
    } else {
      size = retireDevice(DeviceObject, record);
    }
  }
  {
    // Taken only after the objects mutex is released, so the two locks are not nested here.
    std::lock_guard lock(m.interfaces.mutex);
    for (auto it = m.interfaces.interfaces.begin(); it != m.interfaces.interfaces.end();) {
      it = it->pdo == DeviceObject ? m.interfaces.interfaces.erase(it) : std::next(it);
    }
  }
  // Zero means references remain: the extension must stay intact, since their holders may still
  // use it.
  if (size == 0) {
    tracePnp("device delete pending: references remain", DeviceObject);
    return;
  }
  afterRetired(DeviceObject, size);
}

// Puts SourceDevice on top of the stack that TargetDevice belongs to and returns the device
// directly below it, which need not be TargetDevice. The driver must send its requests to the
// returned device. Null means nothing was changed.
PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                 PDEVICE_OBJECT TargetDevice) {
  Site site = captureSite(__builtin_return_address(0));
  requireIrql("IoAttachDeviceToDeviceStack", PASSIVE_LEVEL);
  auto &m = M();
  // The platform refuses to attach to a stack that is being torn down.
  if (m.faults.shouldFailAt("IoAttachDeviceToDeviceStack", 0, site)) return nullptr;
  std::lock_guard lock(m.objects.mutex);
  DeviceRecord *source = m.objects.device(SourceDevice);
  DeviceRecord *target = m.objects.device(TargetDevice);
  if (source == nullptr || target == nullptr) {
    violation(Rule::DeviceInvalid, "IoAttachDeviceToDeviceStack with an unknown or deleted device");
    return nullptr;
  }
  // A device has at most one device below it. A second attach would overwrite attachedTo while the
  // earlier lower device still pointed up at this one.
  if (source->attachedTo) {
    violation(Rule::DeviceInvalid, "IoAttachDeviceToDeviceStack of " + source->label +
                                       ", which is attached already");
    return nullptr;
  }
  PDEVICE_OBJECT top = topOfStack(TargetDevice);
  // Nothing attaches to a stack whose top is on its way out.
  if (DeviceRecord *onTop = m.objects.device(top); onTop == nullptr || onTop->deletePending) {
    // device() already hides a retired top but still finds a delete-pending one, hence the extra
    // flag test. This is an ordinary failure for the driver to handle, so no violation is raised.
    return nullptr;
  }
  top->AttachedDevice = SourceDevice;
  // One more location than the device below: a lone device has 1, the first one attached gets 2,
  // the next 3. An IRP allocated with the top's StackSize then has a location for each layer.
  SourceDevice->StackSize = (CCHAR)(top->StackSize + 1);
  // The stricter alignment is carried upwards, so whoever looks only at the top device still meets
  // the needs of the one below. A source that is already stricter keeps its own value.
  if (top->AlignmentRequirement > SourceDevice->AlignmentRequirement) {
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
  }
  // The link is stored twice, as AttachedDevice in the lower object and attachedTo in the upper
  // record. Both must change together, because IoDeleteDevice checks each side.
  source->attachedTo = top;
  return top;
}

// The argument is the lower device, the one returned by the attach, and not the device that is
// leaving.
VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
  requireIrql("IoDetachDevice", PASSIVE_LEVEL);
  auto &m = M();
  m.pnp->checkDeleteAllowed(TargetDevice, "IoDetachDevice");
  std::lock_guard lock(m.objects.mutex);
  // The direct map search also finds a retired lower device, so the device above it can still be
  // unhooked.
  auto it = m.objects.devices.find(TargetDevice);
  if (it == m.objects.devices.end()) {
    violation(Rule::DeviceInvalid, "IoDetachDevice from an unknown device object");
    return;
  }
  PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
  if (upper == nullptr) {
    violation(Rule::DeviceInvalid, "IoDetachDevice from " + it->second->label +
                                       ", which has nothing attached");
    return;
  }
  auto up = m.objects.devices.find(upper);
  if (up != m.objects.devices.end()) up->second->attachedTo = nullptr;
  TargetDevice->AttachedDevice = nullptr;
}

PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
  return topOfStack(DeviceObject);
}

// The caller owns the added reference and must drop it with ObfDereferenceObject; until then a
// deletion of the top device stays pending.
PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
  PDEVICE_OBJECT top = topOfStack(DeviceObject);
  ObfReferenceObject(top);
  return top;
}

// The minor version is compared in its hexadecimal form: (1, 0x10) is available, (1, 0x20) is not,
// and any minor version under major 0 is.
BOOLEAN NTAPI IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion) {
  // The emulated system is Windows 2000 (WDM 1.10).
  return (BOOLEAN)(MajorVersion < 1 || (MajorVersion == 1 && MinorVersion <= 0x10));
}

VOID NTAPI IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type) {
  requireIrql("IoInvalidateDeviceRelations", DISPATCH_LEVEL);
  {
    // The lock covers just the lookup and the PDO check, and is released before the PnP state is
    // called.
    std::lock_guard lock(M().objects.mutex);
    if (!PnpState::checkPdo(M().objects.device(DeviceObject), "IoInvalidateDeviceRelations")) return;
  }
  M().pnp->invalidateRelations(DeviceObject, Type);
}

// ---------------------------------------------------------------------------
// Object references and handles
// ---------------------------------------------------------------------------
LONG_PTR FASTCALL ObfReferenceObject(PVOID Object) {
  auto &m = M();
  std::lock_guard lock(m.objects.mutex);
  if (DeviceRecord *device = m.objects.device(static_cast<PDEVICE_OBJECT>(Object))) {
    return ++device->obReferences;
  }
  auto thread = m.objects.threadObjects.find(static_cast<KernelThread *>(Object));
  if (thread != m.objects.threadObjects.end()) return ++thread->second;
  if (m.objects.files.count(static_cast<PFILE_OBJECT>(Object))) return 1;
  if (m.objects.drivers.count(static_cast<PDRIVER_OBJECT>(Object))) return 1;
  violation(Rule::ObjectReferenceInvalid, "ObReferenceObject of an unknown or deleted object " +
                                              hex((uintptr_t)Object));
  return 0;
}

namespace {

// Drops a reference to a device object; the last one of a delete-pending
// device ends it. False when the object is not a device.
bool dereferenceDevice(PVOID object, LONG_PTR &result) {
  auto &m = M();
  auto *deviceObject = static_cast<PDEVICE_OBJECT>(object);
  size_t retiredSize = 0;
  {
    std::lock_guard lock(m.objects.mutex);
    auto it = m.objects.devices.find(deviceObject);
    if (it == m.objects.devices.end()) return false;
    DeviceRecord &record = *it->second;
    result = 0;
    if (record.deleted) {
      violation(Rule::DeviceUsedAfterDelete, "ObDereferenceObject of " + record.label + ", which is deleted");
      return true;
    }
    if (record.obReferences <= 0) {
      violation(Rule::ObjectReferenceInvalid,
                "ObDereferenceObject of " + record.label + " without a reference");
      return true;
    }
    result = --record.obReferences;
    // Completes a deletion that IoDeleteDevice had to postpone. With one reference left, the count
    // goes from 1 to 0 and the device is retired, unless ReferenceCount shows it is still open.
    if (result == 0 && record.deletePending && deviceObject->ReferenceCount <= 0) {
      retiredSize = retireDevice(deviceObject, record);
    }
  }
  // Runs after the block above has released the objects mutex, as afterRetired requires.
  if (retiredSize) afterRetired(deviceObject, retiredSize);
  return true;
}

}  // namespace

// Devices are tried first, then threads, then the uncounted files and drivers. The last reference
// to a thread deletes its KernelThread, so the caller must not touch the object once this returns
// 0.
LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object) {
  auto &m = M();
  LONG_PTR result = 0;
  if (dereferenceDevice(Object, result)) return result;
  KernelThread *doomed = nullptr;
  {
    std::lock_guard lock(m.objects.mutex);
    auto thread = m.objects.threadObjects.find(static_cast<KernelThread *>(Object));
    if (thread != m.objects.threadObjects.end()) {
      result = --thread->second;
      if (result == 0) {
        // The pointer is saved before erase invalidates the iterator, and the delete waits until
        // the mutex is released so the destructor doesn't run under it.
        doomed = thread->first;
        m.objects.threadObjects.erase(thread);
      }
    } else if (m.objects.files.count(static_cast<PFILE_OBJECT>(Object)) ||
               m.objects.drivers.count(static_cast<PDRIVER_OBJECT>(Object))) {
      return 0;
    } else {
      violation(Rule::ObjectReferenceInvalid, "ObDereferenceObject of an unknown object " +
                                                  hex((uintptr_t)Object));
      return 0;
    }
  }
  delete doomed;
  return result;
}

// Resolves thread handles only. A null ObjectType accepts the thread without a type check; any
// other type than PsThreadType is a mismatch. On success the caller owns one more reference, which
// keeps the thread object alive after the handle is closed.
NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                         POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                         PVOID *Object,
                                         POBJECT_HANDLE_INFORMATION HandleInformation) {
  UNREFERENCED_PARAMETER(DesiredAccess);
  UNREFERENCED_PARAMETER(AccessMode);
  UNREFERENCED_PARAMETER(HandleInformation);
  requireIrql("ObReferenceObjectByHandle", APC_LEVEL);
  auto &m = M();
  std::lock_guard lock(m.objects.mutex);
  auto it = m.objects.handles.find(Handle);
  if (it == m.objects.handles.end()) return STATUS_INVALID_HANDLE;
  if (it->second.kind != HandleKind::Thread ||
      (ObjectType != nullptr && ObjectType != *PsThreadType)) {
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  KernelThread *thread = it->second.thread;
  m.objects.threadObjects[thread]++;
  *Object = &thread->thread;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwClose(HANDLE Handle) {
  requireIrql("ZwClose", PASSIVE_LEVEL);
  auto &m = M();
  KernelThread *thread = nullptr;
  {
    std::lock_guard lock(m.objects.mutex);
    auto it = m.objects.handles.find(Handle);
    if (it == m.objects.handles.end()) return STATUS_INVALID_HANDLE;
    if (it->second.kind == HandleKind::Thread) thread = it->second.thread;
    // Erased before the reference is dropped, so a second close of the same handle gets
    // STATUS_INVALID_HANDLE and can't release the thread twice.
    m.objects.handles.erase(it);
  }
  // Gives back the handle's own reference, outside the block above because ObfDereferenceObject
  // takes the same mutex.
  if (thread) ObfDereferenceObject(thread);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Device interfaces
// ---------------------------------------------------------------------------
NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                         CONST GUID *InterfaceClassGuid,
                                         PUNICODE_STRING ReferenceString,
                                         PUNICODE_STRING SymbolicLinkName) {
  Site site = captureSite(__builtin_return_address(0));
  requireIrql("IoRegisterDeviceInterface", PASSIVE_LEVEL);
  auto &m = M();
  if (InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr) return STATUS_INVALID_PARAMETER;
  std::string instance;
  {
    std::lock_guard lock(m.objects.mutex);
    DeviceRecord *pdo = m.objects.device(PhysicalDeviceObject);
    if (pdo == nullptr) {
      violation(Rule::DeviceInvalid, "IoRegisterDeviceInterface with an unknown or deleted device");
      return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!PnpState::checkPdo(pdo, "IoRegisterDeviceInterface")) return STATUS_INVALID_DEVICE_REQUEST;
    // Copied so the link can be built without holding the objects mutex.
    instance = pdo->instancePath;
  }
  if (m.faults.shouldFailAt("IoRegisterDeviceInterface", 0, site)) return STATUS_INSUFFICIENT_RESOURCES;
  for (char &c : instance) {
    if (c == '\\') c = '#';
  }
  std::string link = "\\??\\" + instance + "#" + guidText(*InterfaceClassGuid);
  if (ReferenceString && ReferenceString->Length) link += "\\" + narrow(*ReferenceString);
  {
    std::lock_guard lock(m.interfaces.mutex);
    bool known = false;
    for (InterfaceRecord &i : m.interfaces.interfaces) {
      // Links are compared without regard to case, here and in IoSetDeviceInterfaceState.
      if (lower(i.link) != lower(link)) continue;
      known = true;
      // The interface belongs to the device instance: a new PDO of the same
      // instance (the device plugged in again) takes it over.
      if (!i.enabled) i.pdo = PhysicalDeviceObject;
    }
    // A new interface starts disabled and is turned on through IoSetDeviceInterfaceState.
    if (!known) m.interfaces.interfaces.push_back(InterfaceRecord{link, *InterfaceClassGuid, PhysicalDeviceObject, false});
  }
  std::u16string wide = toU16(link);
  // Room for the terminator is included in MaximumLength but not in Length: a link of 10
  // characters gives 22 and 20 bytes.
  size_t bytes = (wide.size() + 1) * sizeof(WCHAR);
  auto *buffer = static_cast<PWSTR>(m.pool.allocate(PagedPool, bytes, kTagStrings, site, "string", false));
  std::memcpy(buffer, wide.c_str(), bytes);
  SymbolicLinkName->Buffer = buffer;
  SymbolicLinkName->Length = (USHORT)(wide.size() * sizeof(WCHAR));
  SymbolicLinkName->MaximumLength = (USHORT)bytes;
  return STATUS_SUCCESS;
}

// Switches a registered interface on or off by its link name. A repeated enable returns
// STATUS_OBJECT_NAME_EXISTS, which NT_SUCCESS counts as success, while a repeated disable fails
// with the same status as an unknown link.
NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
  Site site = captureSite(__builtin_return_address(0));
  requireIrql("IoSetDeviceInterfaceState", PASSIVE_LEVEL);
  auto &m = M();
  if (m.faults.shouldFailAt("IoSetDeviceInterfaceState", 0, site)) return STATUS_INSUFFICIENT_RESOURCES;
  if (SymbolicLinkName == nullptr || SymbolicLinkName->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
  std::string link = lower(narrow(*SymbolicLinkName));
  std::lock_guard lock(m.interfaces.mutex);
  for (InterfaceRecord &i : m.interfaces.interfaces) {
    if (lower(i.link) != link) continue;
    if (Enable && i.enabled) return STATUS_OBJECT_NAME_EXISTS;
    if (!Enable && !i.enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
    i.enabled = Enable != 0;
    tracePnp(std::string("interface ") + (Enable ? "enabled " : "disabled ") + i.link);
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

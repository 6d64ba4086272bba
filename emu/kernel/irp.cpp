// The I/O manager's IRP handling: allocation, dispatch, the completion walk,
// the final step by kind of IRP, cancel, and the requests it builds.
#include <cstring>
#include <sstream>

#include "internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under the address sanitizer a touch of a poisoned block is reported at the access itself. In
// other builds these macros do nothing to the memory, and the 0xDD fill made by IrpState::release
// is what a late reader sees.
#define EMU_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define EMU_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define EMU_POISON(p, n) ((void)(p), (void)(n))
#define EMU_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

using namespace emu;
using namespace emu::detail;

namespace emu::detail {

namespace {
// How many freed IRPs are held back before their memory is given up. The 65th release evicts the
// oldest, and from then on wasFreed() no longer knows that address.
constexpr size_t kQuarantine = 64;

// The acquire load pairs with the release store in walk(): callDriver may look at a location's
// Control byte while the completion walk runs on another thread.
UCHAR loadControl(PIO_STACK_LOCATION location) {
  return __atomic_load_n(&location->Control, __ATOMIC_ACQUIRE);
}

// One atomic read-modify-write, so that adding a bit loses none that another thread sets
// atomically in the same byte at the same moment.
void orControl(PIO_STACK_LOCATION location, UCHAR bits) {
  __atomic_fetch_or(&location->Control, bits, __ATOMIC_ACQ_REL);
}

// The table is indexed by the major function code, so its order is that of the IRP_MJ_ values, 0
// for CREATE up to 0x1B for PNP. Codes above the maximum give "?" and do not read past the end.
const char *majorName(UCHAR major) {
  static const char *const names[] = {
      "CREATE", "CREATE_NAMED_PIPE", "CLOSE", "READ", "WRITE", "QUERY_INFORMATION",
      "SET_INFORMATION", "QUERY_EA", "SET_EA", "FLUSH_BUFFERS", "QUERY_VOLUME_INFORMATION",
      "SET_VOLUME_INFORMATION", "DIRECTORY_CONTROL", "FILE_SYSTEM_CONTROL", "DEVICE_CONTROL",
      "INTERNAL_DEVICE_CONTROL", "SHUTDOWN", "LOCK_CONTROL", "CLEANUP", "CREATE_MAILSLOT",
      "QUERY_SECURITY", "SET_SECURITY", "POWER", "SYSTEM_CONTROL", "DEVICE_CHANGE",
      "QUERY_QUOTA", "SET_QUOTA", "PNP"};
  return major <= IRP_MJ_MAXIMUM_FUNCTION ? names[major] : "?";
}

// Locations count from 1 and lie right behind the header, location k at element k - 1. A fresh IRP
// stands one above its top: with a stack size of 3, CurrentLocation is 4 and the pointer is one
// past the last element. The first send brings them to 3 and to element 2. The pointer and the
// number must move together from here on.
void initializeIrp(PIRP irp, USHORT size, CCHAR stackSize) {
  std::memset(irp, 0, size);
  irp->Type = IO_TYPE_IRP;
  irp->Size = size;
  irp->StackCount = stackSize;
  irp->CurrentLocation = (CHAR)(stackSize + 1);
  irp->ApcEnvironment = 0;
  InitializeListHead(&irp->ThreadListEntry);
  irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
}

// Searched from the back because one IRP can have several frames on a thread, one for each driver
// that passed it down within its dispatch routine. The result points into me.frames, so it must
// not be kept across a push or a pop.
DispatchFrame *innermostFrame(ThreadRecord &me, PIRP irp) {
  for (auto it = me.frames.rbegin(); it != me.frames.rend(); ++it) {
    if (it->irp == irp) return &*it;
  }
  return nullptr;
}

// Looks through the whole list, as a completion routine for another IRP may be running nested
// inside the one for this IRP. Routines running on other threads do not count.
bool inRoutineFor(ThreadRecord &me, PIRP irp) {
  for (const RoutineFrame &frame : me.routines) {
    if (frame.irp == irp) return true;
  }
  return false;
}

// The device a driver routine of this thread acts for while it runs.
class ActingScope {
 public:
  // The push and the pop are tied to a scope so that the stack stays balanced when an exception,
  // such as the BugCheckError thrown by callDriver, leaves a driver routine. Copying is forbidden
  // because a copy would pop a second time.
  ActingScope(ThreadRecord &me, PDEVICE_OBJECT device) : me_(me) { me_.acting.push_back(device); }
  ~ActingScope() { me_.acting.pop_back(); }
  ActingScope(const ActingScope &) = delete;
  ActingScope &operator=(const ActingScope &) = delete;

 private:
  ThreadRecord &me_;
};

PDEVICE_OBJECT actingDevice(ThreadRecord &me) { return me.acting.empty() ? nullptr : me.acting.back(); }

// An IRP standing above its top location belongs to no device, and the location pointer is then
// past the end of the array, so nothing is read from it.
PDEVICE_OBJECT currentDevice(PIRP irp) {
  return irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                                                 : nullptr;
}

// The device the calling routine acts for when that device passed the IRP
// down and has not got it back: from anywhere (a dispatch routine of another
// request, a completion or cancel routine), it must then leave the IRP alone.
PDEVICE_OBJECT passedDownBy(ThreadRecord &me, PIRP irp, IrpRecord &record) {
  PDEVICE_OBJECT acting = actingDevice(me);
  // No verdict when the acting device is not known, and none when the IRP stands at that device's
  // own location, since it then holds the IRP rightfully.
  if (acting == nullptr || acting == currentDevice(irp)) return nullptr;
  std::lock_guard lock(record.mutex);
  for (const IrpRecord::Sender &sender : record.senders) {
    // A sender waits as long as the IRP is at or below the location it was sent to. If A sends
    // from location 3 to 2, the entry is {A, 2}: it matches while CurrentLocation is 2 or 1, and
    // walk() erases it when it passes location 2.
    if (sender.device == acting && sender.location >= irp->CurrentLocation) return acting;
  }
  return nullptr;
}

// The request is queued to the thread. Scheduler mutex held.
void queueToThread(IrpRecord &record, ThreadRecord &thread) {
  // The thread's set holds a plain pointer, not a share of the record. It stays valid because
  // release() takes the record off the set before it drops the IRP from the live table.
  record.builder = &thread;
  record.builderObject = thread.object;
  thread.threadedIrps.insert(&record);
}

// The request leaves the list of the thread it is queued to; a thread that
// waits for its requests as it ends is woken. Scheduler mutex held.
void unqueueFromThread(IrpRecord &record) {
  ThreadRecord *thread = record.builder;
  // Running this twice does no harm: threadedFinalStep and finalStep unqueue the request, and
  // release() then tries again and finds no builder.
  if (thread == nullptr) return;
  thread->threadedIrps.erase(&record);
  record.builder = nullptr;
  // cancelThreadIo waits with the address of this very set as its wait object. Comparing addresses
  // keeps a thread blocked on something else from being woken, and the test for empty wakes the
  // waiter once, for the last request.
  if (thread->threadedIrps.empty() && thread->blocked && thread->waitObject == &thread->threadedIrps) {
    M().scheduler.wake(thread);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// IrpState
// ---------------------------------------------------------------------------
PIRP IrpState::allocate(CCHAR stackSize, IrpKind kind, const Site &site, bool inject,
                        const char *routine) {
  auto &m = M();
  // CCHAR is signed, so a stack size above 127 may arrive here as a negative number and is refused
  // together with zero.
  if (stackSize < 1) {
    violation(Rule::IrpInvalid, std::string(routine) + " with a stack size of " +
                                    std::to_string((int)stackSize));
    return nullptr;
  }
  // Requests that the emulation makes for itself pass inject as false, so a fault rule meant for a
  // driver's call does not hit them.
  if (inject && m.faults.shouldFailAt(routine, 0, site)) return nullptr;
  USHORT size = IoSizeOfIrp(stackSize);
  auto *irp = static_cast<PIRP>(cache.take(size));
  if (irp == nullptr) return nullptr;
  initializeIrp(irp, size, stackSize);
  auto record = std::allocate_shared<IrpRecord>(CachedAllocator<IrpRecord>());
  record->irp = irp;
  record->kind = kind;
  record->site = site;
  // Two entries more than the stack size, so that CurrentLocation can be used as the index
  // unchanged. With a stack size of 3 there are entries 0 to 4, of which 1 to 3 stand for
  // locations. release() and releaseAll() get the stack size back as size() - 2, so this relation
  // has to hold for the life of the record.
  record->locations.resize(stackSize + 2);
  // The lock is taken only now because no other thread can know the record before it is entered in
  // the live table.
  std::lock_guard lock(mutex);
  record->serial = ++serial;
  live[irp] = record;
  return irp;
}

std::shared_ptr<IrpRecord> IrpState::find(PIRP irp) {
  std::lock_guard lock(mutex);
  auto it = live.find(irp);
  return it == live.end() ? nullptr : it->second;
}

// An address found here cannot belong to a newer IRP, since the memory is not handed back while it
// is in the quarantine. A false result means no more than that the IRP is not among the last ones
// freed.
bool IrpState::wasFreed(PIRP irp) {
  std::lock_guard lock(mutex);
  for (auto &[p, record] : quarantine) {
    if (p == irp) return true;
  }
  return false;
}

void IrpState::release(PIRP irp, const std::shared_ptr<IrpRecord> &record) {
  {
    // The flag is set under the record's mutex before the memory is touched. callDriver holds the
    // same mutex when it reads a location after a dispatch, so as long as it sees freed as false
    // the IRP cannot be overwritten under it.
    std::lock_guard guard(record->mutex);
    record->freed = true;
  }
  // Only these are ever queued to a thread (the kind does not change).
  if (record->kind == IrpKind::Threaded || record->kind == IrpKind::User) {
    // Taken after the record's mutex has been let go, so the two are not nested here. The request
    // must be off its thread's list before the IRP goes, or cancelThreadIo could pick it up.
    std::lock_guard lock(M().scheduler.mutex);
    unqueueFromThread(*record);
  }
  std::pair<PIRP, std::shared_ptr<IrpRecord>> evicted{nullptr, nullptr};
  {
    std::lock_guard lock(mutex);
    live.erase(irp);
    // Freed IRPs stay allocated (and poisoned under the address sanitizer)
    // for a while, so that a second completion is recognised as such. The
    // IRP is filled before it joins the quarantine: once there, other
    // threads' releases may evict and delete it at any time.
    std::memset(irp, 0xDD, irp->Size);
    // The fill has destroyed the IRP's own Size field by now, so the length to poison is worked
    // out from the record instead.
    EMU_POISON(irp, IoSizeOfIrp(record->locations.size() - 2));
    quarantine.emplace_back(irp, record);
    if (quarantine.size() > kQuarantine) {
      evicted = quarantine.front();
      quarantine.pop_front();
    }
  }
  // The evicted block goes back to the cache after the lock is dropped. It has to be unpoisoned
  // first, since its next user will write to it.
  if (evicted.first) {
    const size_t size = IoSizeOfIrp(evicted.second->locations.size() - 2);
    EMU_UNPOISON(evicted.first, size);
    cache.give(evicted.first, size);
  }
}

// The count is added to, not set, so the caller provides the starting value. Abandoned IRPs are
// skipped because finalStep has already reported them, and one mistake would otherwise be counted
// twice.
std::string IrpState::leakReport(size_t &count) {
  std::lock_guard lock(mutex);
  std::ostringstream out;
  for (auto &[irp, record] : live) {
    if (record->abandoned) continue;
    count++;
    // Indexed by IrpKind, so the order of the names must follow the enumeration.
    static const char *const kinds[] = {"driver-allocated", "threaded", "asynchronous", "user",
                                        "system"};
    out << "  IRP #" << record->serial << " (" << kinds[(int)record->kind] << ") allocated by "
        << describeSite(record->site) << '\n';
  }
  return out.str();
}

void IrpState::releaseAll() {
  std::lock_guard lock(mutex);
  // IRPs in the quarantine are still poisoned and have to be unpoisoned before they are freed.
  // Live ones were not poisoned, which is why they need a loop of their own.
  for (auto &[irp, record] : quarantine) {
    EMU_UNPOISON(irp, IoSizeOfIrp(record->locations.size() - 2));
    std::free(irp);
  }
  quarantine.clear();
  for (auto &[irp, record] : live) std::free(irp);
  live.clear();
}

std::shared_ptr<IrpRecord> irpRecord(PIRP irp) { return M().irps.find(irp); }

// Builds a request on behalf of the emulation, with an empty call site and no fault injection. The
// callback is what finalStep() runs for user and system requests. Nothing releases the IRP after
// the callback returns, so the callback, or whoever it hands the IRP to, has to call
// freeSystemIrp.
PIRP allocateSystemIrp(CCHAR stackSize, IrpKind kind, std::function<void(PIRP)> finalStep) {
  auto &m = M();
  Site site;
  PIRP irp = m.irps.allocate(stackSize, kind, site, false, "system");
  if (!irp) return nullptr;
  std::shared_ptr<IrpRecord> record = irpRecord(irp);
  record->finalStep = std::move(finalStep);
  // An application's request is queued to the thread that issues it.
  if (kind == IrpKind::User) {
    std::lock_guard lock(m.scheduler.mutex);
    // Being on the thread's list is what lets cancelThreadIo find the request if the thread ends
    // before it has completed.
    queueToThread(*record, self());
  }
  return irp;
}

// An IRP that is unknown or already freed is passed over without a report.
void freeSystemIrp(PIRP irp) {
  std::shared_ptr<IrpRecord> record = irpRecord(irp);
  if (record) M().irps.release(irp, record);
}

// Gives back the device itself when nothing is attached to it. The device must not be null.
PDEVICE_OBJECT topOfStack(PDEVICE_OBJECT device) {
  while (device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

NTSTATUS NTAPI defaultDispatch(PDEVICE_OBJECT device, PIRP irp) {
  UNREFERENCED_PARAMETER(device);
  // finalStep() compares the PoStartNextPowerIrp calls with the number of dispatch calls, so a
  // power IRP refused here owes its call like one that is handled. It has to come before the
  // completion, after which the IRP may be gone.
  if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // The constant is returned, not irp->IoStatus.Status, because completing the IRP may have freed
  // it.
  return STATUS_INVALID_DEVICE_REQUEST;
}

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------
NTSTATUS callDriver(PDEVICE_OBJECT device, PIRP irp, bool power) {
  // Works in three stages: check that the sender may send the IRP, move it to the next location
  // and run the dispatch routine, then compare the returned status with what the completion walk
  // recorded for that location. Some broken rules are reported and the call goes on; where it
  // cannot go on, it returns an error status without running the driver, or throws BugCheckError.
  auto &m = M();
  ThreadRecord &me = self();
  requireIrql(power ? "PoCallDriver" : "IoCallDriver", DISPATCH_LEVEL);
  std::shared_ptr<IrpRecord> record = m.irps.find(irp);
  if (!record) {
    violation(Rule::IrpInvalid, std::string(m.irps.wasFreed(irp) ? "a freed" : "an unknown") +
                                    " IRP sent with IoCallDriver",
              irp);
    return STATUS_INVALID_PARAMETER;
  }
  {
    std::lock_guard lock(m.objects.mutex);
    DeviceRecord *target = m.objects.device(device);
    if (target == nullptr) {
      // device() finds live devices only, so an entry that is still in the table after it returned
      // null is a deleted device. No entry at all means the pointer was never a device or its
      // record is gone.
      bool deleted = m.objects.devices.count(device) != 0;
      violation(deleted ? Rule::DeviceUsedAfterDelete : Rule::DeviceInvalid,
                std::string("IoCallDriver to ") + (deleted ? "a deleted" : "an unknown") +
                    " device object",
                irp);
      return STATUS_NO_SUCH_DEVICE;
    }
  }
  if (PDEVICE_OBJECT sender = passedDownBy(me, irp, *record)) {
    violation(Rule::IrpPassedOwnedByLower,
              describeDevice(sender) + " sent an IRP again that it had passed down to " +
                  describeDevice(currentDevice(irp)) + " and not got back",
              irp);
    return STATUS_INVALID_DEVICE_STATE;
  }
  // Location 1 is the lowest. An IRP with a stack size of 2 starts at 3, and two sends take it to
  // 2 and 1. A third would step to 0, in front of the array, so the call stops with the platform's
  // bug check.
  if (irp->CurrentLocation <= 1) {
    violation(Rule::IrpNoMoreStackLocations,
              "IoCallDriver to " + describeDevice(device) + " with no stack location left", irp);
    throw BugCheckError(0x35, "NO_MORE_IRP_STACK_LOCATIONS");
  }
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  // The value is used further down as an index into the driver's table of dispatch routines, so it
  // has to be in range before anything else is done with it.
  if (next->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
    throw BugCheckError(0, "IoCallDriver with major function " + std::to_string(next->MajorFunction));
  }
  if (next->MajorFunction == IRP_MJ_POWER && !power) {
    violation(Rule::PowerIrpViaIoCallDriver,
              "power IRP sent to " + describeDevice(device) + " with IoCallDriver, not PoCallDriver", irp);
  }
  if (next->MajorFunction == IRP_MJ_PNP && currentIrql() > PASSIVE_LEVEL) {
    violation(Rule::IrqlTooHigh, "Plug and Play IRP sent to " + describeDevice(device) +
                                     " at IRQL " + std::to_string(currentIrql()),
              irp);
  }
  if (irp->CancelRoutine != nullptr) {
    violation(Rule::IrpCallWithCancelRoutine,
              "IoCallDriver to " + describeDevice(device) + " while cancel routine " +
                  functionName((void *)irp->CancelRoutine) + " is still set",
              irp);
  }
  // The caller of a threaded request waits on its event only when the call
  // returns STATUS_PENDING: the event must not be signalled already.
  bool eventSignalled = false;
  // Looked at on the first send only, when the IRP still stands above its top location, since it
  // is the builder who waits on the event. It has to be read before the dispatch routine runs:
  // that routine may complete the request, which sets the event rightfully and frees the IRP.
  if (record->kind == IrpKind::Threaded && irp->CurrentLocation == irp->StackCount + 1 &&
      irp->UserEvent != nullptr) {
    eventSignalled = __atomic_load_n(&irp->UserEvent->Header.SignalState, __ATOMIC_ACQUIRE) != 0;
  }
  // Taken before the target's own scope is opened, so this is the device that sends the IRP. It is
  // null when the sender is not known, and then no sender is recorded.
  PDEVICE_OBJECT acting = actingDevice(me);
  {
    std::lock_guard lock(record->mutex);
    if (record->finished || record->freed) {
      violation(Rule::IrpInvalid, "IRP sent again after its completion reached the I/O manager", irp);
      return STATUS_INVALID_PARAMETER;
    }
    // The initial status matters on the first send only, as a driver lower in the stack may have a
    // new status to pass on. Requests of kind System are exempt.
    if (next->MajorFunction == IRP_MJ_PNP && !record->sent && record->kind != IrpKind::System &&
        irp->IoStatus.Status != STATUS_NOT_SUPPORTED) {
      violation(Rule::PnpIrpStatusNotInitialized,
                "Plug and Play IRP sent with status " + statusName(irp->IoStatus.Status) +
                    " instead of STATUS_NOT_SUPPORTED",
                irp);
    }
    // A completion routine that sends its own IRP down again has to stop the walk. The mark is
    // checked by walk() once the routine has returned.
    if (record->routineDepth > 0 && inRoutineFor(me, irp)) record->reusedInRoutine = true;
    record->sent = true;
    record->outstanding = true;
    // finalStep() sets this count against startNextCalls for power IRPs, so it goes up once for
    // each dispatch routine entered.
    record->dispatches++;
    if (next->MajorFunction == IRP_MJ_POWER) record->power = true;
  }
  irp->CurrentLocation--;
  irp->Tail.Overlay.CurrentStackLocation--;
  PIO_STACK_LOCATION location = irp->Tail.Overlay.CurrentStackLocation;
  location->DeviceObject = device;
  int k = irp->CurrentLocation;
  uint64_t pass;
  {
    std::lock_guard lock(record->mutex);
    // A location that the walk has already been through is a new send of
    // an IRP that came back up; one it has not is shared with the call that
    // skipped its own location to pass the IRP on.
    const IrpLocationState &earlier = record->locations[k];
    // Example: pass 1 goes to location 2, and a completion routine sends the IRP to location 2
    // again as pass 2 while the dispatch call of pass 1 has not returned. What the walk saw for
    // pass 1 is kept under key 1 before the entry is reset, so that the older call is still judged
    // by its own result.
    if (earlier.reached && earlier.pass != 0 && record->openPasses.count(earlier.pass) != 0) {
      record->earlierPasses[earlier.pass] = earlier;
    }
    pass = ++record->passes;
    record->openPasses.insert(pass);
    record->locations[k] = IrpLocationState{};
    record->locations[k].pass = pass;
    // Entries below k are left from an earlier trip further down. Those at k itself stay: when A
    // sends to location 2 and the driver there skips its location, its own send goes to 2 as well,
    // and both are waiting for the IRP to come back from there.
    std::erase_if(record->senders, [k](const IrpRecord::Sender &s) { return s.location < k; });
    if (acting != nullptr) record->senders.push_back(IrpRecord::Sender{acting, k});
  }
  // An index and not a pointer, because the push below may move the vector. The outer frame is
  // marked as passed down before the lower driver runs, so that completeRequest can already rely
  // on it during that call.
  size_t outerIndex = SIZE_MAX;
  for (size_t i = me.frames.size(); i-- > 0;) {
    if (me.frames[i].irp == irp) {
      outerIndex = i;
      me.frames[i].passedDown = true;
      break;
    }
  }
  me.frames.push_back(DispatchFrame{irp, record, k, device});
  // Pops the frame also when the dispatch routine is left by an exception.
  struct FramePop {
    ThreadRecord &me;
    ~FramePop() { me.frames.pop_back(); }
  };
  traceDispatch(device, irp, location);
  // The routine and the major function are read before the call because the IRP may be completed
  // and freed by the time it returns. The reports after the call use the saved copy.
  PDRIVER_DISPATCH routine = device->DriverObject->MajorFunction[location->MajorFunction];
  UCHAR major = location->MajorFunction;
  KIRQL before = (KIRQL)me.irql.load();
  NTSTATUS status;
  DispatchFrame frame;
  {
    FramePop pop{me};
    ActingScope scope(me, device);
    status = routine(device, irp);
    // The copy is taken before the pop. Nested calls of callDriver have written passedDown and
    // downStatus into the frame, and the checks below need both.
    frame = me.frames.back();
  }
  if (status == STATUS_PENDING && eventSignalled) {
    violation(Rule::IrpEventAlreadySignalled,
              "threaded IRP returned STATUS_PENDING by " + describeDevice(device) +
                  " while its event was already signalled: the caller's wait ends at once",
              irp);
  }
  // Leaves the result with the driver that passed the IRP down on this thread, which may then
  // return the same STATUS_PENDING without a mark of its own.
  if (outerIndex != SIZE_MAX && outerIndex < me.frames.size()) me.frames[outerIndex].downStatus = status;
  if (me.irql.load() != before) {
    violation(Rule::IrqlNotRestored,
              std::string("dispatch routine for IRP_MJ_") + majorName(major) + " of " +
                  describeDevice(device) + " returned at IRQL " + std::to_string(me.irql.load()) +
                  " (entered at " + std::to_string(before) + ")",
              irp);
  }
  // What the dispatch routine did with its location, as the walk saw it or
  // (when the walk has not reached it yet) as the location shows it now.
  std::lock_guard lock(record->mutex);
  // From here on this call has no more use for its state, so later sends to the same location need
  // not put it aside.
  record->openPasses.erase(pass);
  IrpLocationState state = record->locations[k];
  if (state.pass != pass) {
    // Sent here again meanwhile: this call's own record, which the walk
    // reached before the IRP could go out again.
    auto earlier = record->earlierPasses.find(pass);
    if (earlier != record->earlierPasses.end()) {
      state = earlier->second;
      record->earlierPasses.erase(earlier);
    }
  }
  // The walk clears Control when it passes a location, so once it has been there the recorded bit
  // counts. Before that the byte itself is read, unless the IRP was freed, in which case its
  // memory no longer holds a location.
  bool marked = state.reached ? state.pending
                              : (!record->freed && (loadControl(location) & SL_PENDING_RETURNED));
  // Named only for a report: describing the device takes the object lock.
  auto where = [&] {
    return std::string("IRP_MJ_") + majorName(major) + " dispatch of " + describeDevice(device);
  };
  if (status == STATUS_PENDING) {
    // Two ways to return STATUS_PENDING are accepted: the driver marked the IRP, or it handed on
    // the STATUS_PENDING of the driver below. In the second case the lower driver's mark answers
    // for it, and this one may have given up its own location by skipping it.
    bool passedPendingUp = frame.passedDown && frame.downStatus == STATUS_PENDING;
    if (!marked && !passedPendingUp) {
      violation(Rule::IrpPendingNotMarked,
                where() + " returned STATUS_PENDING without marking the IRP pending", irp);
    }
  } else {
    if (marked) {
      violation(Rule::IrpMarkedPendingNotReturned,
                where() + " marked the IRP pending but returned " + statusName(status), irp);
    } else if (state.reached) {
      // state.status is the value the IRP had when the walk passed this location, before a
      // completion routine further up could change it. A driver that completes with success and
      // returns success is therefore not blamed when an upper driver turns the result into a
      // failure.
      if (state.status != status) {
        violation(Rule::IrpStatusMismatch,
                  where() + " returned " + statusName(status) + " but completed the IRP with " +
                      statusName(state.status),
                  irp);
      }
    } else if (!record->abandoned) {
      violation(Rule::IrpNotCompleted,
                where() + " returned " + statusName(status) +
                    " but the IRP was neither completed nor marked pending",
                irp);
    }
  }
  return status;
}

// ---------------------------------------------------------------------------
// Completion
// ---------------------------------------------------------------------------
namespace {

// Does for a threaded request what its builder waits for, in a fixed order: output data and status
// block first, then the IRP's MDLs and buffer, then the IRP itself, and the event last. Once the
// event is set the builder may return, and the status block and event it keeps on its stack are
// gone.
void threadedFinalStep(PIRP irp, const std::shared_ptr<IrpRecord> &record) {
  auto &m = M();
  IO_STATUS_BLOCK status = irp->IoStatus;
  bool disassociated;
  {
    // cancelThreadIo sets this flag under the scheduler mutex when it gives up waiting, so it has
    // to be read under the same mutex.
    std::lock_guard lock(m.scheduler.mutex);
    disassociated = record->disassociated;
  }
  if (disassociated) {
    // The thread that built it is gone, and with it the status block, the
    // event and the output buffer it named: only the IRP's own resources go.
    if (irp->MdlAddress) freeMdlChain(irp->MdlAddress);
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer) {
      m.pool.free(irp->AssociatedIrp.SystemBuffer, kTagIo, "I/O manager");
    }
    m.irps.release(irp, record);
    return;
  }
  // NT_ERROR, not a test for success, decides here: a warning such as STATUS_BUFFER_OVERFLOW still
  // delivers the data that did fit. The copy is cut to the caller's length, so Information 100
  // with an output buffer of 64 bytes copies 64.
  if (record->copyBack && !NT_ERROR(status.Status) && record->outputBuffer &&
      irp->AssociatedIrp.SystemBuffer) {
    ULONG_PTR n = status.Information < record->outputLength ? status.Information : record->outputLength;
    std::memcpy(record->outputBuffer, irp->AssociatedIrp.SystemBuffer, n);
  }
  if (irp->UserIosb) {
    irp->UserIosb->Status = status.Status;
    irp->UserIosb->Information = status.Information;
  }
  if (irp->MdlAddress) {
    freeMdlChain(irp->MdlAddress);
    irp->MdlAddress = nullptr;
  }
  if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer) {
    m.pool.free(irp->AssociatedIrp.SystemBuffer, kTagIo, "I/O manager");
    irp->AssociatedIrp.SystemBuffer = nullptr;
  }
  {
    std::lock_guard lock(m.scheduler.mutex);
    unqueueFromThread(*record);
  }
  // The pointer is fetched first because release() overwrites the IRP.
  PKEVENT event = irp->UserEvent;
  m.irps.release(irp, record);
  if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

void finalStep(PIRP irp, const std::shared_ptr<IrpRecord> &record) {
  auto &m = M();
  {
    std::lock_guard lock(record->mutex);
    record->completing = false;
    record->outstanding = false;
    // Set before any step by kind, so that a second completion or another send is turned away from
    // this point on.
    record->finished = true;
  }
  traceComplete(irp, "final step");
  // A power IRP that went through three dispatch routines owes three calls of PoStartNextPowerIrp.
  // Those marked powerUnqueued owe none.
  if (record->power && !record->powerUnqueued && record->startNextCalls < record->dispatches) {
    violation(Rule::PowerIrpWithoutStartNext,
              "power IRP passed through " + std::to_string(record->dispatches) +
                  " dispatch routine(s) but PoStartNextPowerIrp was called " +
                  std::to_string(record->startNextCalls) + " time(s)",
              irp);
  }
  switch (record->kind) {
    case IrpKind::DriverAllocated:
    case IrpKind::Asynchronous: {
      std::lock_guard lock(record->mutex);
      // The IRP is not freed here, as it belongs to the driver that allocated it. The mark turns
      // away a second completion and keeps the IRP out of the leak report.
      record->abandoned = true;
      violation(Rule::IrpDriverAllocatedReachedFinal,
                "an IRP allocated by " + describeSite(record->site) +
                    " was completed past its top location: its completion routine must stop it "
                    "with STATUS_MORE_PROCESSING_REQUIRED and free it",
                irp);
      return;
    }
    case IrpKind::User:
    case IrpKind::System: {
      {
        // The request leaves its thread's list before the callback, which may free the IRP.
        std::lock_guard lock(m.scheduler.mutex);
        unqueueFromThread(*record);
      }
      if (record->finalStep) record->finalStep(irp);
      return;
    }
    case IrpKind::Threaded: {
      ThreadRecord &me = self();
      ThreadRecord *builder;
      {
        std::lock_guard lock(m.scheduler.mutex);
        builder = record->builder;
        // The step runs right here only on the builder's own thread below APC_LEVEL. Otherwise it
        // is queued as an APC to the builder, even when that is this thread at a raised IRQL. The
        // lambda keeps the record alive until then. With no builder left, the thread has ended and
        // the step runs on whichever thread completes the IRP.
        if (builder && !(builder == &me && me.irql.load() < APC_LEVEL)) {
          // The final step belongs to the thread that built the request.
          m.scheduler.queueApc(builder, [irp, record] { threadedFinalStep(irp, record); });
          return;
        }
      }
      threadedFinalStep(irp, record);
      return;
    }
  }
}

// Climbs from the current location to the top, calling the completion routine stored at each one
// where its conditions hold, and then runs the final step. With a stack size of 2 and completion
// at location 1, it handles 1 and 2 and leaves the loop at 3. 'generation' is this walk's number,
// by which it can tell whether a later walk has begun.
void walk(PIRP irp, const std::shared_ptr<IrpRecord> &record, uint64_t generation) {
  ThreadRecord &me = self();
  for (;;) {
    int k = irp->CurrentLocation;
    if (k > irp->StackCount) break;
    PIO_STACK_LOCATION location = irp->Tail.Overlay.CurrentStackLocation;
    UCHAR control;
    PIO_COMPLETION_ROUTINE routine;
    PVOID context;
    {
      std::lock_guard lock(record->mutex);
      // Control, routine and context are copied out before the location is cleared. Clearing
      // Control and recording the state happen under one lock, so callDriver finds either the bit
      // in the location or the bit in the record, not neither.
      control = loadControl(location);
      routine = location->CompletionRoutine;
      context = location->Context;
      IrpLocationState &state = record->locations[k];
      state.reached = true;
      // Whoever sent the IRP to this location has it back now.
      std::erase_if(record->senders, [k](const IrpRecord::Sender &s) { return s.location <= k; });
      state.status = irp->IoStatus.Status;
      state.pending = (control & SL_PENDING_RETURNED) != 0;
      // The location is cleared as the platform clears it once passed.
      location->MinorFunction = 0;
      location->Flags = 0;
      __atomic_store_n(&location->Control, (UCHAR)0, __ATOMIC_RELEASE);
      location->Parameters.Others.Argument1 = nullptr;
      location->Parameters.Others.Argument2 = nullptr;
      location->Parameters.Others.Argument3 = nullptr;
      location->Parameters.Others.Argument4 = nullptr;
      location->FileObject = nullptr;
    }
    irp->PendingReturned = (control & SL_PENDING_RETURNED) ? TRUE : FALSE;
    NTSTATUS status = irp->IoStatus.Status;
    // The three conditions are independent, and a cancelled IRP can meet two at once. With Cancel
    // set, SL_INVOKE_ON_CANCEL is enough whatever the status is, so a routine registered for
    // cancel alone also runs when the request still succeeded.
    bool applies = routine != nullptr &&
                   ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                    (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                    (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    // The IRP moves up before the routine runs. The routine then sees the location of the driver
    // that registered it as the current one, and if it sends the IRP down again, that lands on the
    // location just left.
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
    bool above = irp->CurrentLocation <= irp->StackCount;
    if (!applies) {
      // Without a routine nobody else could carry the pending mark upward, so the walk does it.
      // Where a routine runs, that is the routine's duty, checked further down.
      if (irp->PendingReturned && above) orControl(irp->Tail.Overlay.CurrentStackLocation, SL_PENDING_RETURNED);
      continue;
    }
    // A routine registered by the IRP's originator at the top location has no location of its own
    // above it, so it is called with a null device.
    PDEVICE_OBJECT device = above ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
    {
      std::lock_guard lock(record->mutex);
      record->routineDepth++;
      record->reusedInRoutine = false;
    }
    me.routines.push_back(RoutineFrame{irp, record});
    KIRQL before = (KIRQL)me.irql.load();
    NTSTATUS result;
    {
      ActingScope scope(me, device);
      result = routine(device, irp, context);
    }
    me.routines.pop_back();
    if (me.irql.load() != before) {
      violation(Rule::IrqlNotRestored,
                "completion routine " + functionName((void *)routine) + " returned at IRQL " +
                    std::to_string(me.irql.load()),
                irp);
      // Put back so that the rest of the walk, and the routines of the drivers above, run at the
      // level they would have had.
      setIrql(me, before);
    }
    bool reused;
    {
      std::lock_guard lock(record->mutex);
      record->routineDepth--;
      // Only the record may be asked at this point. The routine may have freed the IRP, while the
      // shared pointer keeps the record alive.
      reused = record->reusedInRoutine || record->freed;
      if (result == STATUS_MORE_PROCESSING_REQUIRED) {
        // This walk is over. Unless a later walk started meanwhile (the
        // routine sent the IRP down again and it came back, here or on
        // another thread), nothing completes the IRP now.
        if (record->walks == generation) record->completing = false;
        // Sent down again, it belongs to the lower driver until it returns.
        if (!reused) record->outstanding = false;
        return;
      }
    }
    if (reused) {
      violation(Rule::IrpRoutineReusedWithoutStop,
                "completion routine " + functionName((void *)routine) +
                    " sent, completed or freed the IRP but returned " + statusName(result) +
                    " instead of STATUS_MORE_PROCESSING_REQUIRED",
                irp);
      // The walk cannot go on: the IRP may be freed, or already on its way down or up again, and
      // moving its location here would disturb that.
      return;
    }
    if (irp->PendingReturned && above &&
        !(loadControl(irp->Tail.Overlay.CurrentStackLocation) & SL_PENDING_RETURNED)) {
      violation(Rule::IrpPendingNotPropagated,
                "completion routine " + functionName((void *)routine) +
                    " saw PendingReturned but did not mark the IRP pending",
                irp);
    }
  }
  finalStep(irp, record);
}

}  // namespace

// Refuses completions by someone who does not own the IRP, or that come a second time. Faults in
// the status, cancel routine or byte count are reported but do not stop the completion. Then it
// starts a numbered walk.
void completeRequest(PIRP irp) {
  auto &m = M();
  ThreadRecord &me = self();
  requireIrql("IoCompleteRequest", DISPATCH_LEVEL);
  std::shared_ptr<IrpRecord> record = m.irps.find(irp);
  if (!record) {
    if (m.irps.wasFreed(irp)) {
      violation(Rule::IrpDoubleCompletion, "IoCompleteRequest of an IRP that was already completed and freed", irp);
    } else {
      violation(Rule::IrpInvalid, "IoCompleteRequest of an unknown IRP", irp);
    }
    return;
  }
  {
    std::lock_guard lock(record->mutex);
    if (record->finished || record->abandoned) {
      violation(Rule::IrpDoubleCompletion, "IoCompleteRequest of an IRP whose completion already reached the I/O manager", irp);
      return;
    }
    // A completion under way is a fault only while no completion routine is running. From inside a
    // routine the IRP may be completed anew, provided the routine then stops the outer walk, which
    // reusedInRoutine lets walk() check.
    if (record->completing && record->routineDepth == 0) {
      violation(Rule::IrpDoubleCompletion, "IoCompleteRequest while the IRP's completion is in progress", irp);
      return;
    }
    // Completing an IRP that never went through IoCallDriver is legal: a
    // driver may hand a request it built straight to one of its own routines
    // (with IoSetNextIrpStackLocation, or with no location of its own), and
    // the walk then starts at that location or goes straight to the final step.
    if (record->routineDepth > 0) record->reusedInRoutine = true;
  }
  if (DispatchFrame *frame = innermostFrame(me, irp)) {
    // Covers a dispatch routine still running on this thread. If its frame is at location 2 and
    // the IRP stands at 1, the lower driver has it and the completion is refused. Back at 2 it is
    // allowed, and so is completion from this IRP's own completion routine.
    if (frame->passedDown && irp->CurrentLocation < frame->location && !inRoutineFor(me, irp)) {
      violation(Rule::IrpCompletedOwnedByLower,
                describeDevice(frame->device) +
                    " completed an IRP it had passed down and not got back",
                irp);
      return;
    }
  }
  // Covers the cases that the frame does not show, such as a cancel routine or the dispatch of
  // another request acting for the same device.
  if (PDEVICE_OBJECT sender = passedDownBy(me, irp, *record)) {
    violation(Rule::IrpCompletedOwnedByLower,
              describeDevice(sender) + " completed an IRP it had passed down to " +
                  describeDevice(currentDevice(irp)) + " and not got back",
              irp);
    return;
  }
  NTSTATUS status = irp->IoStatus.Status;
  if (status == STATUS_PENDING) {
    violation(Rule::IrpCompletedWithPending, "IoCompleteRequest with STATUS_PENDING", irp);
  }
  if (status == (NTSTATUS)0xFFFFFFFF) {
    violation(Rule::IrpStatusInvalid, "IoCompleteRequest with status -1 (0xFFFFFFFF)", irp);
  }
  // Another processor may be in IoCancelIrp, exchanging the routine.
  PVOID cancelRoutine = __atomic_load_n((PVOID *)&irp->CancelRoutine, __ATOMIC_ACQUIRE);
  if (cancelRoutine != nullptr) {
    violation(Rule::IrpCompletedWithCancelRoutine,
              "IoCompleteRequest while cancel routine " + functionName(cancelRoutine) +
                  " is still set",
              irp);
  }
  // Error statuses are not checked, nor IRPs with no current location to take a length from.
  // Warnings are, since data is copied back for them too. A read of 64 bytes completed with
  // Information 80 is reported.
  if (irp->CurrentLocation <= irp->StackCount && !NT_ERROR(status)) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    ULONG_PTR information = irp->IoStatus.Information;
    ULONG limit = 0;
    bool check = false;
    const char *what = "";
    if (location->MajorFunction == IRP_MJ_READ) {
      limit = location->Parameters.Read.Length;
      check = true;
      what = "read of ";
    } else if (location->MajorFunction == IRP_MJ_WRITE) {
      limit = location->Parameters.Write.Length;
      check = true;
      what = "write of ";
    } else if ((location->MajorFunction == IRP_MJ_DEVICE_CONTROL ||
                location->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) &&
               METHOD_FROM_CTL_CODE(location->Parameters.DeviceIoControl.IoControlCode) ==
                   METHOD_BUFFERED) {
      limit = location->Parameters.DeviceIoControl.OutputBufferLength;
      check = true;
      what = "buffered control request with an output buffer of ";
    }
    if (check && information > limit) {
      violation(Rule::IrpInformationTooLarge,
                "Information " + std::to_string(information) + " on a " + what +
                    std::to_string(limit) + " bytes",
                irp);
    }
  }
  uint64_t generation;
  {
    std::lock_guard lock(record->mutex);
    // Taking the number and claiming 'completing' under one lock makes the latest walk the one
    // that may clear the flag.
    record->completing = true;
    generation = ++record->walks;
  }
  traceComplete(irp, "IoCompleteRequest");
  walk(irp, record, generation);
}

}  // namespace emu::detail

// ---------------------------------------------------------------------------
// Published routines
// ---------------------------------------------------------------------------
PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
  UNREFERENCED_PARAMETER(ChargeQuota);
  // The return address has to be taken in the published routine itself, since it is the one the
  // driver calls. In a helper it would lead into the emulation.
  Site site = captureSite(__builtin_return_address(0));
  requireIrql("IoAllocateIrp", DISPATCH_LEVEL);
  return M().irps.allocate(StackSize, IrpKind::DriverAllocated, site, true, "IoAllocateIrp");
}

VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
  std::shared_ptr<IrpRecord> record = M().irps.find(Irp);
  if (!record) {
    violation(Rule::IrpInvalid, "IoInitializeIrp on memory the I/O manager did not allocate", Irp);
    return;
  }
  // Initialising zeroes the whole IRP. For a built request that would wipe the status block,
  // event, MDL and buffer pointers its final step works with.
  if (record->kind != IrpKind::DriverAllocated) {
    violation(Rule::IrpReinitializeWrongKind,
              "IoInitializeIrp of an IRP the I/O manager built: only IRPs of the driver's own may be "
              "initialised again",
              Irp);
    return;
  }
  initializeIrp(Irp, PacketSize, StackSize);
  std::lock_guard lock(record->mutex);
  record->locations.assign(StackSize + 2, IrpLocationState{});
  record->sent = record->completing = record->finished = false;
  record->senders.clear();
}

VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
  std::shared_ptr<IrpRecord> record = M().irps.find(Irp);
  if (!record) {
    violation(Rule::IrpInvalid, "IoReuseIrp of an unknown or freed IRP", Irp);
    return;
  }
  if (record->kind != IrpKind::DriverAllocated) {
    violation(Rule::IrpReinitializeWrongKind,
              "IoReuseIrp of an IRP the I/O manager built: only IRPs from IoAllocateIrp may be reused",
              Irp);
    return;
  }
  {
    std::lock_guard lock(record->mutex);
    if (record->completing && record->routineDepth == 0) {
      violation(Rule::IrpFreedInUse, "IoReuseIrp of an IRP that is being completed", Irp);
    }
    record->senders.clear();
    record->sent = record->completing = record->finished = false;
    // A dispatch call that has not returned yet (its completion routine
    // reuses the IRP at once) is still judged by what the walk saw of it.
    for (const IrpLocationState &state : record->locations) {
      // Kept by pass number, as callDriver does when it sends to a location again, because the
      // reset below would otherwise lose what the open call is judged by.
      if (state.reached && state.pass != 0 && record->openPasses.count(state.pass) != 0) {
        record->earlierPasses[state.pass] = state;
      }
    }
    // The number of entries stays the same, since release() works out the size of the IRP's memory
    // from it.
    record->locations.assign(record->locations.size(), IrpLocationState{});
    record->dispatches = record->startNextCalls = 0;
    record->power = false;
  }
  // Initialising clears this field with the rest, so it is carried across by hand. Size and
  // StackCount need no such care: they are passed by value before the IRP is cleared.
  UCHAR flags = Irp->AllocationFlags;
  initializeIrp(Irp, Irp->Size, Irp->StackCount);
  Irp->AllocationFlags = flags;
  Irp->IoStatus.Status = Iostatus;
}

VOID NTAPI IoFreeIrp(PIRP Irp) {
  requireIrql("IoFreeIrp", DISPATCH_LEVEL);
  auto &m = M();
  std::shared_ptr<IrpRecord> record = m.irps.find(Irp);
  if (!record) {
    violation(Rule::IrpInvalid, m.irps.wasFreed(Irp) ? "IoFreeIrp of an IRP already freed"
                                                     : "IoFreeIrp of an unknown IRP",
              Irp);
    return;
  }
  {
    std::lock_guard lock(record->mutex);
    if (record->kind != IrpKind::DriverAllocated && record->kind != IrpKind::Asynchronous) {
      violation(Rule::IrpSystemOwnedFreed,
                "IoFreeIrp of an IRP the I/O manager built and frees itself", Irp);
      return;
    }
    // An IRP still on its way may be freed from inside a completion routine, the usual place for a
    // driver to free its own, which then returns STATUS_MORE_PROCESSING_REQUIRED.
    if (record->outstanding && record->routineDepth == 0) {
      violation(Rule::IrpFreedInUse, "IoFreeIrp of an IRP that a driver still owns", Irp);
      return;
    }
  }
  // Called after the block above has ended because release() locks the record's mutex itself.
  m.irps.release(Irp, record);
}

NTSTATUS NTAPI IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  // The false says that this is not the power path, so callDriver reports a power IRP that is sent
  // this way.
  return callDriver(DeviceObject, Irp, false);
}

NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return callDriver(DeviceObject, Irp, false);
}

VOID NTAPI IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  UNREFERENCED_PARAMETER(PriorityBoost);
  completeRequest(Irp);
}

VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  UNREFERENCED_PARAMETER(PriorityBoost);
  completeRequest(Irp);
}

PDRIVER_CANCEL NTAPI IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
  // Only setting a routine is checked. Clearing one goes straight to the exchange, as IoCancelIrp
  // does for IRPs whose current holder it does not know.
  if (CancelRoutine != nullptr) {
    ThreadRecord *me = selfOrNull();
    std::shared_ptr<IrpRecord> record = me ? M().irps.find(Irp) : nullptr;
    if (record) {
      if (PDEVICE_OBJECT sender = passedDownBy(*me, Irp, *record)) {
        violation(Rule::IrpCancelRoutineBelow,
                  describeDevice(sender) + " set cancel routine " + functionName((void *)CancelRoutine) +
                      " on an IRP it had passed down to " + describeDevice(currentDevice(Irp)),
                  Irp);
      }
    }
  }
  // The exchange decides races over cancelling: of IoCancelIrp and a driver taking its routine
  // back, just one receives the pointer and with it the right to act on the request. The other
  // gets null.
  return (PDRIVER_CANCEL)(ULONG_PTR)__atomic_exchange_n((PVOID *)&Irp->CancelRoutine,
                                                       (PVOID)(ULONG_PTR)CancelRoutine,
                                                       __ATOMIC_ACQ_REL);
}

BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
  requireIrql("IoCancelIrp", DISPATCH_LEVEL);
  auto &m = M();
  if (!m.irps.find(Irp)) {
    violation(Rule::IrpInvalid, m.irps.wasFreed(Irp) ? "IoCancelIrp of a freed IRP"
                                                     : "IoCancelIrp of an unknown IRP",
              Irp);
    return FALSE;
  }
  ThreadRecord &me = self();
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Set before the routine is taken. A driver that sets its routine first and then looks at Cancel
  // will therefore either see the flag or have its routine called.
  Irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(irql);
    // FALSE means no cancel routine was called. Cancel stays set, so whoever holds the IRP can
    // still notice it.
    return FALSE;
  }
  // The cancel routine is entered with the cancel spin lock held and has to release it, with this
  // value as the level to return to.
  Irp->CancelIrql = irql;
  PDEVICE_OBJECT device = currentDevice(Irp);
  {
    ActingScope scope(me, device);
    routine(device, Irp);
  }
  // The routine may have completed and freed the IRP, so it is not touched after the call. A lock
  // left held is reported and released here, or the next use of it would block. The loop ends at
  // once because releasing may change me.locks.
  for (const HeldLock &held : me.locks) {
    if (held.lock == &m.cancelLock) {
      violation(Rule::IrpCancelLockNotReleased,
                "cancel routine " + functionName((void *)routine) +
                    " returned without releasing the cancel spin lock");
      IoReleaseCancelSpinLock(held.oldIrql);
      break;
    }
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Requests the I/O manager builds for drivers
// ---------------------------------------------------------------------------
namespace {

// The stack size is that of the target device, so the builder gets no location of its own. Fault
// injection is off here because the published routines have already asked for it under their own
// names.
PIRP buildThreaded(PDEVICE_OBJECT device, IrpKind kind, const Site &site) {
  PIRP irp = M().irps.allocate(device->StackSize, kind, site, false, "build");
  irp->RequestorMode = KernelMode;
  return irp;
}

// The last step in building a threaded request, done once nothing can fail any more. Being on the
// list makes this thread the one where the final step runs, and lets cancelThreadIo find the
// request.
void attachToThread(PIRP irp) {
  auto &m = M();
  ThreadRecord &me = self();
  std::shared_ptr<IrpRecord> record = m.irps.find(irp);
  irp->Tail.Overlay.Thread = &me.object->thread;
  std::lock_guard lock(m.scheduler.mutex);
  queueToThread(*record, me);
}

// The tag has to match the one that threadedFinalStep and discardBuilt give when they free the
// buffer.
void *ioBuffer(SIZE_T size, const Site &site) {
  return M().pool.allocate(NonPagedPool, size, kTagIo, site, "I/O manager", false);
}

// A request that cannot be built after all (a buffer beyond what one MDL can
// describe): the builder returns NULL and keeps nothing.
PIRP discardBuilt(PIRP irp) {
  auto &m = M();
  // The buffer is freed only when the flag says that the I/O manager owns it, so the builders set
  // SystemBuffer and Flags together, before the MDL allocation that can fail.
  if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer) {
    m.pool.free(irp->AssociatedIrp.SystemBuffer, kTagIo, "I/O manager");
  }
  if (irp->MdlAddress) freeMdlChain(irp->MdlAddress);
  if (std::shared_ptr<IrpRecord> record = m.irps.find(irp)) m.irps.release(irp, record);
  return nullptr;
}

}  // namespace

PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                         PVOID InputBuffer, ULONG InputBufferLength,
                                         PVOID OutputBuffer, ULONG OutputBufferLength,
                                         BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                         PIO_STATUS_BLOCK IoStatusBlock) {
  Site site = captureSite(__builtin_return_address(0));
  requireIrql("IoBuildDeviceIoControlRequest", APC_LEVEL);
  auto &m = M();
  if (m.faults.shouldFailAt("IoBuildDeviceIoControlRequest", 0, site)) return nullptr;
  PIRP irp = buildThreaded(DeviceObject, IrpKind::Threaded, site);
  if (!irp) return nullptr;
  std::shared_ptr<IrpRecord> record = m.irps.find(irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
  next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
  next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED:
      if (InputBufferLength || OutputBufferLength) {
        // Input and output share one buffer, sized for the longer. With 16 bytes in and 64 out it
        // has 64 bytes: 16 are copied in now, and up to 64 are copied back by threadedFinalStep.
        ULONG size = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
        void *buffer = ioBuffer(size, site);
        if (InputBuffer && InputBufferLength) std::memcpy(buffer, InputBuffer, InputBufferLength);
        irp->AssociatedIrp.SystemBuffer = buffer;
        irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (OutputBufferLength ? IRP_INPUT_OPERATION : 0);
        record->copyBack = OutputBufferLength != 0;
        record->outputBuffer = OutputBuffer;
        record->outputLength = OutputBufferLength;
      }
      break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      // Both direct methods are built alike: the input is copied into a system buffer and the
      // output buffer is described by an MDL. An empty or null buffer leaves its part of the IRP
      // unset.
      if (InputBuffer && InputBufferLength) {
        void *buffer = ioBuffer(InputBufferLength, site);
        std::memcpy(buffer, InputBuffer, InputBufferLength);
        irp->AssociatedIrp.SystemBuffer = buffer;
        irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      }
      if (OutputBuffer && OutputBufferLength) {
        PMDL mdl = allocateMdl(OutputBuffer, OutputBufferLength, site, false);
        if (mdl == nullptr) return discardBuilt(irp);
        mdl->MdlFlags |= MDL_PAGES_LOCKED;
        irp->MdlAddress = mdl;
      }
      break;
    case METHOD_NEITHER:
      // The driver gets the caller's own pointers, this one and UserBuffer below. Nothing is
      // copied or freed for them later.
      next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
      break;
  }
  irp->UserBuffer = OutputBuffer;
  irp->UserIosb = IoStatusBlock;
  irp->UserEvent = Event;
  attachToThread(irp);
  return irp;
}

namespace {

PIRP buildFsd(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
              PLARGE_INTEGER StartingOffset, PIO_STATUS_BLOCK IoStatusBlock, IrpKind kind,
              const Site &site) {
  PIRP irp = buildThreaded(DeviceObject, kind, site);
  if (!irp) return nullptr;
  std::shared_ptr<IrpRecord> record = M().irps.find(irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = (UCHAR)MajorFunction;
  irp->UserIosb = IoStatusBlock;
  irp->UserBuffer = Buffer;
  if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
    // Used for writes as well, since the Read and Write parameters have the same layout. A missing
    // starting offset counts as 0.
    next->Parameters.Read.Length = Length;
    next->Parameters.Read.ByteOffset.QuadPart = StartingOffset ? StartingOffset->QuadPart : 0;
    if (DeviceObject->Flags & DO_BUFFERED_IO) {
      // A request of length zero still gets one byte, so the pool is not asked for an empty block.
      void *buffer = ioBuffer(Length ? Length : 1, site);
      if (MajorFunction == IRP_MJ_WRITE && Buffer) std::memcpy(buffer, Buffer, Length);
      irp->AssociatedIrp.SystemBuffer = buffer;
      irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER |
                   (MajorFunction == IRP_MJ_READ ? IRP_INPUT_OPERATION : 0);
      if (MajorFunction == IRP_MJ_READ) {
        // Takes effect in threadedFinalStep alone. An asynchronous request does not get that far,
        // as its completion routine has to stop the walk.
        record->copyBack = true;
        record->outputBuffer = Buffer;
        record->outputLength = Length;
      }
    } else if ((DeviceObject->Flags & DO_DIRECT_IO) && Buffer && Length) {
      PMDL mdl = allocateMdl(Buffer, Length, site, false);
      if (mdl == nullptr) return discardBuilt(irp);
      mdl->MdlFlags |= MDL_PAGES_LOCKED;
      irp->MdlAddress = mdl;
    }
  }
  return irp;
}

}  // namespace

PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                        PVOID Buffer, ULONG Length, PLARGE_INTEGER StartingOffset,
                                        PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
  Site site = captureSite(__builtin_return_address(0));
  requireIrql("IoBuildSynchronousFsdRequest", PASSIVE_LEVEL);
  if (M().faults.shouldFailAt("IoBuildSynchronousFsdRequest", 0, site)) return nullptr;
  PIRP irp = buildFsd(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, IoStatusBlock,
                      IrpKind::Threaded, site);
  if (!irp) return nullptr;
  irp->UserEvent = Event;
  attachToThread(irp);
  return irp;
}

PIRP NTAPI IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                         PVOID Buffer, ULONG Length, PLARGE_INTEGER StartingOffset,
                                         PIO_STATUS_BLOCK IoStatusBlock) {
  Site site = captureSite(__builtin_return_address(0));
  requireIrql("IoBuildAsynchronousFsdRequest", DISPATCH_LEVEL);
  if (M().faults.shouldFailAt("IoBuildAsynchronousFsdRequest", 0, site)) return nullptr;
  PIRP irp = buildFsd(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, IoStatusBlock,
                      IrpKind::Asynchronous, site);
  // The thread is named in the IRP, but the request is not put on its list. Its completion needs
  // no APC to this thread, and cancelThreadIo passes it over when the thread ends.
  if (irp) irp->Tail.Overlay.Thread = &self().object->thread;
  return irp;
}

// ---------------------------------------------------------------------------
// The end of a thread
// ---------------------------------------------------------------------------
namespace emu::detail {

void cancelThreadIo(ThreadRecord &thread) {
  auto &m = M();
  // Each request still queued is cancelled once; a cancel routine may
  // complete it (and others) at once, so the list is read again each time.
  std::set<PIRP> cancelled;
  for (;;) {
    PIRP next = nullptr;
    {
      // Held just while the next request is picked. Cancelling runs driver code and may complete
      // the request, and that takes the scheduler mutex itself.
      std::lock_guard lock(m.scheduler.mutex);
      for (IrpRecord *record : thread.threadedIrps) {
        if (!cancelled.count(record->irp)) {
          next = record->irp;
          break;
        }
      }
    }
    if (next == nullptr) break;
    // Remembering each request makes the loop end even when a driver ignores the cancel and leaves
    // the IRP on the list.
    cancelled.insert(next);
    IoCancelIrp(next);
  }
  if (cancelled.empty()) return;
  if (m.trace.enabled()) {
    m.trace.note("thread '" + thread.name + "' ends: " + std::to_string(cancelled.size()) +
                 " request(s) queued to it cancelled");
  }
  // The final steps of threaded requests arrive here as kernel APCs, which
  // this wait delivers.
  WaitSpec spec;
  spec.kind = WaitKind::Object;
  // unqueueFromThread compares the wait object with this address to know whom to wake, so the two
  // must name the same set.
  spec.object = &thread.threadedIrps;
  spec.what = "the cancelled requests of thread '" + thread.name + "'";
  spec.deadline = m.scheduler.now() + kThreadIoCancelWait;
  std::unique_lock lock(m.scheduler.mutex);
  m.scheduler.wait(lock, thread, spec, [&thread] { return thread.threadedIrps.empty(); });
  if (thread.threadedIrps.empty()) return;
  // Not back in time: the requests are cut loose from the thread, and their
  // completion, whenever it comes, only frees them.
  size_t left = thread.threadedIrps.size();
  // With builder cleared, a late final step runs on the completing thread and no longer reaches
  // for the thread that has ended. The flag makes threadedFinalStep leave the dead thread's status
  // block, event and output buffer alone.
  for (IrpRecord *record : thread.threadedIrps) {
    record->builder = nullptr;
    record->builderObject = nullptr;
    record->disassociated = true;
    record->irp->Tail.Overlay.Thread = nullptr;
  }
  thread.threadedIrps.clear();
  lock.unlock();
  if (m.trace.enabled()) {
    m.trace.note("thread '" + thread.name + "' ended with " + std::to_string(left) +
                 " cancelled request(s) still not completed");
  }
}

}  // namespace emu::detail

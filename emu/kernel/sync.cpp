// IRQL, dispatcher objects and waits, spin locks and the lock-order graph,
// and the clock routines.
#include <sstream>
#include <utility>

#include "internal.h"

using namespace emu;
using namespace emu::detail;

namespace {

// Size is counted in LONGs, the unit these headers use. kindOf compares it as well as the type, so
// memory whose type value happens to match an event or a semaphore is still refused when its size
// is wrong.
constexpr SHORT kEventSize = sizeof(KEVENT) / sizeof(LONG);
constexpr SHORT kSemaphoreSize = sizeof(KSEMAPHORE) / sizeof(LONG);
// A taken lock word holds the address of the owner's ThreadRecord, whose lowest bit is clear
// because of alignment. That bit is borrowed to say that the scheduler may have waiters for the
// lock. A free word is 0.
constexpr uintptr_t kContended = 1;

std::string describeLock(PKSPIN_LOCK lock);

enum class ObjectKind { NotificationEvent_, SynchronizationEvent_, Semaphore, Thread, Unknown };

ObjectKind kindOf(const DISPATCHER_HEADER *header) {
  switch (header->Type) {
    case EventNotificationObject:
      return header->Size == kEventSize ? ObjectKind::NotificationEvent_ : ObjectKind::Unknown;
    case EventSynchronizationObject:
      return header->Size == kEventSize ? ObjectKind::SynchronizationEvent_ : ObjectKind::Unknown;
    case SemaphoreObject:
      return header->Size == kSemaphoreSize ? ObjectKind::Semaphore : ObjectKind::Unknown;
    case ThreadObject:
      // Threads are recognised by type alone; their size is not compared.
      return ObjectKind::Thread;
    default:
      return ObjectKind::Unknown;
  }
}

bool checkEvent(PRKEVENT event, const char *routine) {
  if (event == nullptr) {
    violation(Rule::ObjectUninitialized, std::string(routine) + " called with no event");
    return false;
  }
  // This comes before kindOf, which reads the header and so needs memory that still belongs to the
  // event.
  if (!M().objects.checkNotDeleted(event, routine)) return false;
  ObjectKind kind = kindOf(&event->Header);
  if (kind != ObjectKind::NotificationEvent_ && kind != ObjectKind::SynchronizationEvent_) {
    violation(Rule::ObjectUninitialized,
              std::string(routine) + " on an event that was never initialised (" +
                  hex((uintptr_t)event) + ")");
    return false;
  }
  return true;
}

// Turns a platform time-out into a deadline on the scheduler's clock. Null means no deadline. Zero
// or less is relative: at now 50000, -10000 gives 60000, and 0 gives now, a deadline already
// reached. A positive value is an absolute system time, so the boot time is taken off, the reverse
// of what KeQuerySystemTime adds.
std::optional<int64_t> deadlineFor(const LARGE_INTEGER *timeout) {
  if (timeout == nullptr) return std::nullopt;
  auto &scheduler = M().scheduler;
  if (timeout->QuadPart <= 0) return scheduler.now() - timeout->QuadPart;
  return timeout->QuadPart - Scheduler::kBootSystemTime;
}

std::string describeObject(const void *object) {
  const auto *header = static_cast<const DISPATCHER_HEADER *>(object);
  switch (kindOf(header)) {
    case ObjectKind::NotificationEvent_:
      return "notification event " + hex((uintptr_t)object);
    case ObjectKind::SynchronizationEvent_:
      return "synchronization event " + hex((uintptr_t)object);
    case ObjectKind::Semaphore:
      return "semaphore " + hex((uintptr_t)object);
    case ObjectKind::Thread: {
      auto *thread = static_cast<KernelThread *>(
          reinterpret_cast<const _KTHREAD *>(object)->Owner);
      return "thread object of '" + thread->name + "'";
    }
    default:
      return "object " + hex((uintptr_t)object);
  }
}

// Every spin lock holds its thread at DISPATCH_LEVEL: going below with one
// still held lets the thread be preempted (or wait) with the lock taken.
void lowerTo(ThreadRecord &me, KIRQL irql, const char *routine) {
  // The report does not stop the change: the IRQL is lowered either way. The lock named is the
  // last one acquired.
  if (irql < DISPATCH_LEVEL && !me.locks.empty()) {
    violation(Rule::SpinLockIrqlLowered,
              std::string(routine) + " to IRQL " + std::to_string(irql) + " while holding " +
                  describeLock(me.locks.back().lock));
  }
  setIrql(me, irql);
  // The level is set first, so delivery starts with the thread already below APC_LEVEL.
  if (irql < APC_LEVEL) deliverApcs(me);
}

}  // namespace

// ---------------------------------------------------------------------------
// IRQL
// ---------------------------------------------------------------------------
KIRQL NTAPI KeGetCurrentIrql(VOID) { return (KIRQL)self().irql.load(); }

VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  ThreadRecord &me = self();
  KIRQL current = (KIRQL)me.irql.load();
  // Written before the check, so the caller has a usable value to restore even when the raise is
  // refused. KeRaiseIrqlToDpcLevel relies on this, as it returns the variable without looking
  // further.
  if (OldIrql) *OldIrql = current;
  if (NewIrql < current) {
    violation(Rule::IrqlBadRaise, "KeRaiseIrql from " + std::to_string(current) + " to " +
                                      std::to_string(NewIrql));
    return;
  }
  setIrql(me, NewIrql);
}

VOID NTAPI KeLowerIrql(KIRQL NewIrql) {
  ThreadRecord &me = self();
  KIRQL current = (KIRQL)me.irql.load();
  // An equal level is accepted and still goes through lowerTo, which delivers APCs if that level
  // is below APC_LEVEL.
  if (NewIrql > current) {
    violation(Rule::IrqlBadLower, "KeLowerIrql from " + std::to_string(current) + " to " +
                                      std::to_string(NewIrql));
    return;
  }
  lowerTo(me, NewIrql, "KeLowerIrql");
}

KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

// ---------------------------------------------------------------------------
// Events and semaphores
// ---------------------------------------------------------------------------
VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  if (!M().objects.checkNotDeleted(Event, "KeInitializeEvent")) return;
  std::lock_guard lock(M().scheduler.mutex);
  // Any type other than NotificationEvent becomes a synchronization event.
  Event->Header.Type = Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
  Event->Header.Abandoned = 0;
  Event->Header.Size = kEventSize;
  Event->Header.Inserted = 0;
  // Any non-zero State is stored as 1, so the previous state that KeSetEvent returns is 0 or 1.
  Event->Header.SignalState = State ? 1 : 0;
  // The list is set up as an empty one, but KeSetEvent finds its waiters by asking the scheduler
  // for the event's address.
  InitializeListHead(&Event->Header.WaitListHead);
}

LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  UNREFERENCED_PARAMETER(Increment);
  UNREFERENCED_PARAMETER(Wait);
  requireIrql("KeSetEvent", DISPATCH_LEVEL);
  if (!checkEvent(Event, "KeSetEvent")) return 0;
  auto &scheduler = M().scheduler;
  std::lock_guard lock(scheduler.mutex);
  // Read before anything changes, because the caller is owed the state from before the set.
  LONG previous = Event->Header.SignalState;
  if (Event->Header.Type == EventNotificationObject) {
    // Every thread waiting now is satisfied now: a reset before it runs
    // again does not take its wake back.
    Event->Header.SignalState = 1;
    scheduler.grantWaitersOn(Event);
  } else if (ThreadRecord *waiter = scheduler.firstWaiterOn(Event)) {
    // A synchronization event satisfies one waiter and stays not signalled.
    waiter->granted = true;
    scheduler.wake(waiter);
  } else {
    Event->Header.SignalState = 1;
  }
  return previous;
}

VOID NTAPI KeClearEvent(PRKEVENT Event) {
  if (!checkEvent(Event, "KeClearEvent")) return;
  std::lock_guard lock(M().scheduler.mutex);
  // Threads that a KeSetEvent has already granted keep their own flag, so clearing the state does
  // not put them back to waiting.
  Event->Header.SignalState = 0;
}

LONG NTAPI KeResetEvent(PRKEVENT Event) {
  if (!checkEvent(Event, "KeResetEvent")) return 0;
  std::lock_guard lock(M().scheduler.mutex);
  LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  return previous;
}

LONG NTAPI KeReadStateEvent(PRKEVENT Event) {
  if (!checkEvent(Event, "KeReadStateEvent")) return 0;
  std::lock_guard lock(M().scheduler.mutex);
  // The value is a snapshot: another thread may set or consume the event as soon as the mutex is
  // released.
  return Event->Header.SignalState;
}

VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
  std::lock_guard lock(M().scheduler.mutex);
  Semaphore->Header.Type = SemaphoreObject;
  // Without this size kindOf would not accept the object, and a wait on it would be refused.
  Semaphore->Header.Size = kSemaphoreSize;
  Semaphore->Header.SignalState = Count;
  Semaphore->Limit = Limit;
  InitializeListHead(&Semaphore->Header.WaitListHead);
}

LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment,
                              BOOLEAN Wait) {
  UNREFERENCED_PARAMETER(Increment);
  UNREFERENCED_PARAMETER(Wait);
  requireIrql("KeReleaseSemaphore", DISPATCH_LEVEL);
  auto &scheduler = M().scheduler;
  std::lock_guard lock(scheduler.mutex);
  LONG previous = Semaphore->Header.SignalState;
  // Checked before any unit is handed out, so the throw leaves the count and the waiters
  // untouched. With a limit of 5 and a count of 4, an adjustment of 2 makes 6 and is refused,
  // while 1 is accepted.
  if (previous + Adjustment > Semaphore->Limit) {
    throw BugCheckError(0, "KeReleaseSemaphore beyond the semaphore's limit");
  }
  // Units go out one by one, to waiters first and then to the count. With count 0, two waiters and
  // an adjustment of 3, both waiters are granted and the count ends at 1. This needs firstWaiterOn
  // to pass over a thread already granted, or one waiter would swallow two units.
  for (LONG i = 0; i < Adjustment; ++i) {
    if (ThreadRecord *waiter = scheduler.firstWaiterOn(Semaphore)) {
      waiter->granted = true;
      scheduler.wake(waiter);
    } else {
      Semaphore->Header.SignalState++;
    }
  }
  return previous;
}

LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
  std::lock_guard lock(M().scheduler.mutex);
  return Semaphore->Header.SignalState;
}

// ---------------------------------------------------------------------------
// Waits
// ---------------------------------------------------------------------------
NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                     KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                     PLARGE_INTEGER Timeout) {
  UNREFERENCED_PARAMETER(WaitReason);
  UNREFERENCED_PARAMETER(WaitMode);
  UNREFERENCED_PARAMETER(Alertable);
  ThreadRecord &me = self();
  auto &m = M();
  KIRQL irql = (KIRQL)me.irql.load();
  // A zero time-out only tests the object and never blocks, so it is allowed at DISPATCH_LEVEL and
  // with spin locks held. A null time-out is the opposite case, a wait without limit.
  bool poll = Timeout != nullptr && Timeout->QuadPart == 0;
  // Above DISPATCH_LEVEL even a poll is reported. These checks only record the violation, and the
  // wait then goes ahead.
  if (irql > DISPATCH_LEVEL) {
    violation(Rule::IrqlTooHigh, "KeWaitForSingleObject at IRQL " + std::to_string(irql));
  } else if (irql == DISPATCH_LEVEL && !poll) {
    violation(Rule::IrqlWaitAtDispatch,
              std::string("KeWaitForSingleObject with ") +
                  (Timeout ? "a non-zero time-out" : "no time-out") + " at DISPATCH_LEVEL");
  }
  if (!poll && !me.locks.empty()) {
    violation(Rule::SpinLockHeldInWait, "KeWaitForSingleObject while holding a spin lock");
  }
  // The object must be known to exist before kindOf and describeObject read its header.
  if (!m.objects.checkNotDeleted(Object, "KeWaitForSingleObject")) return STATUS_INVALID_PARAMETER;
  auto *header = static_cast<DISPATCHER_HEADER *>(Object);
  ObjectKind kind = kindOf(header);
  if (kind == ObjectKind::Unknown) {
    violation(Rule::ObjectUninitialized,
              "KeWaitForSingleObject on an object that was never initialised (" +
                  hex((uintptr_t)Object) + ")");
    return STATUS_INVALID_PARAMETER;
  }
  WaitSpec spec;
  spec.kind = WaitKind::Object;
  spec.object = Object;
  spec.what = describeObject(Object);
  spec.deadline = deadlineFor(Timeout);
  spec.apcs = true;
  // Must be taken in this routine itself: inside a helper it would give an address in this
  // function instead of the one that called it.
  spec.caller = __builtin_return_address(0);
  std::unique_lock lock(m.scheduler.mutex);
  // The condition takes the object as well as testing it, so a true result means the signal has
  // been consumed for this thread. It changes state that setters also change, and therefore has to
  // run under the scheduler mutex.
  WaitOutcome outcome = m.scheduler.wait(lock, me, spec, [&] {
    // Tested before SignalState, since a setter that grants a synchronization event or semaphore
    // unit does not raise the state. The flag is cleared so that it cannot end this thread's next
    // wait as well.
    if (me.granted) {
      me.granted = false;
      return true;
    }
    switch (kind) {
      case ObjectKind::NotificationEvent_:
      case ObjectKind::Thread:
        // Nothing is consumed here: the object stays signalled for every other waiter.
        return header->SignalState > 0;
      case ObjectKind::SynchronizationEvent_:
        if (header->SignalState > 0) {
          header->SignalState = 0;
          return true;
        }
        return false;
      case ObjectKind::Semaphore:
        if (header->SignalState > 0) {
          // One wait takes one unit, so a count of 3 becomes 2.
          header->SignalState--;
          return true;
        }
        return false;
      default:
        return false;
    }
  });
  if (outcome == WaitOutcome::Deadlock) {
    // The report is fetched while the mutex still protects it, and the mutex is released before
    // the exception leaves.
    std::string report = m.scheduler.takeDeadlockReport(me);
    lock.unlock();
    throw DeadlockError(report);
  }
  if (outcome == WaitOutcome::Ready) return STATUS_SUCCESS;

  // The wait has timed out, but the thread has not yet returned to its
  // caller's IRQL: whatever another processor does meanwhile may queue a
  // kernel APC to it (the final step of a threaded request completed right
  // now), and the platform delivers such an APC on the way out of the wait
  // when the caller is below APC_LEVEL. The status stays STATUS_TIMEOUT.
  std::function<void()> window;
  // Taken out under the mutex, so the work runs for one time-out only. A poll leaves it in place
  // for a later wait that really times out.
  if (!poll) window = std::exchange(m.scheduler.timeoutWindow, nullptr);
  // The work may call routines such as KeSetEvent that lock this mutex themselves, and so may the
  // APCs delivered below.
  lock.unlock();
  if (window) {
    // The window is the other processor's time: the waiter is still inside
    // the wait and runs none of its APCs there.
    KIRQL waitIrql = (KIRQL)me.irql.load();
    // Raised to at least APC_LEVEL but never lowered: a wait entered at PASSIVE_LEVEL runs the
    // window at APC_LEVEL, one entered at DISPATCH_LEVEL stays there.
    setIrql(me, waitIrql > APC_LEVEL ? waitIrql : (KIRQL)APC_LEVEL);
    window();
    setIrql(me, waitIrql);
  }
  // This follows the restored IRQL, so an APC queued during the window is delivered here, before
  // the caller sees the time-out.
  if (me.irql.load() < APC_LEVEL) deliverApcs(me);
  return STATUS_TIMEOUT;
}

void emu::inNextWaitTimeoutWindow(std::function<void()> work) {
  auto &scheduler = M().scheduler;
  std::lock_guard lock(scheduler.mutex);
  // There is a single slot: a second call before a wait times out replaces the earlier work.
  scheduler.timeoutWindow = std::move(work);
}

NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                      PLARGE_INTEGER Interval) {
  UNREFERENCED_PARAMETER(WaitMode);
  UNREFERENCED_PARAMETER(Alertable);
  requireIrql("KeDelayExecutionThread", APC_LEVEL);
  if (Interval == nullptr) return STATUS_INVALID_PARAMETER;
  ThreadRecord &me = self();
  if (!me.locks.empty()) {
    violation(Rule::SpinLockHeldInWait, "KeDelayExecutionThread while holding a spin lock");
  }
  auto &m = M();
  WaitSpec spec;
  spec.kind = WaitKind::Object;
  // A delay has no dispatcher object, so the thread's own record fills the place.
  spec.object = &me;
  spec.what = "a delay";
  spec.caller = __builtin_return_address(0);
  spec.deadline = deadlineFor(Interval);
  std::unique_lock lock(m.scheduler.mutex);
  // The condition is never true, which leaves the deadline or a deadlock to end the delay. An
  // interval of 0 gives a deadline of now.
  WaitOutcome outcome = m.scheduler.wait(lock, me, spec, [] { return false; });
  if (outcome == WaitOutcome::Deadlock) {
    std::string report = m.scheduler.takeDeadlockReport(me);
    lock.unlock();
    throw DeadlockError(report);
  }
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Spin locks
// ---------------------------------------------------------------------------
namespace {

// Gives a lock a name for reports, if possible by its place in a device's allocation. It locks
// objects.mutex, so it must not be called with that mutex held.
std::string describeLock(PKSPIN_LOCK lock) {
  if (lock == &M().cancelLock) return "the cancel spin lock";
  auto &objects = M().objects;
  std::lock_guard guard(objects.mutex);
  for (auto &[device, record] : objects.devices) {
    auto start = (uintptr_t)device;
    if ((uintptr_t)lock >= start && (uintptr_t)lock < start + record->allocationSize) {
      // The range test starts at the device object, but the offset counts from the extension: with
      // the extension at 0x1200, a lock at 0x1240 is reported at offset 0x40.
      uintptr_t offset = (uintptr_t)lock - (uintptr_t)device->DeviceExtension;
      return "spin lock at extension+" + hex(offset) + " of " + record->label;
    }
  }
  return "spin lock " + hex((uintptr_t)lock);
}

bool takeFree(volatile uintptr_t *word, uintptr_t mine) {
  uintptr_t expected = 0;
  // Acquire on success pairs with the release exchange in releaseLock, so the new owner sees what
  // the last one wrote. The strong form does not fail spuriously: a failure means the word was not
  // 0.
  return __atomic_compare_exchange_n(word, &expected, mine, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}

// A spin lock is held for a few instructions at a time, so the holder on
// another processor lets it go within microseconds: watch it that long, as
// the processor would, before the wait in the scheduler (which also tells a
// lock held for ever from one held briefly).
bool watchAndTake(volatile uintptr_t *word, uintptr_t mine) {
  constexpr unsigned kWatch = 512;
  for (unsigned i = 0; i < kWatch; ++i) {
    cpuRelax();
    // The plain read comes first so that the watching processor tries to write the shared word
    // only when it looks free.
    if (__atomic_load_n(word, __ATOMIC_RELAXED) == 0 && takeFree(word, mine)) return true;
  }
  return false;
}

// Takes the lock for the current thread and records it in me.locks. The IRQL is the caller's
// business; oldIrql is only stored. An uncontended lock is taken with one exchange on the word,
// without the scheduler mutex.
void acquireLock(PKSPIN_LOCK lock, KIRQL oldIrql, const char *routine) {
  ThreadRecord &me = self();
  auto &m = M();
  if (!m.objects.checkNotDeleted(lock, routine)) {
    me.locks.push_back(HeldLock{lock, oldIrql});  // balanced by the release, never taken
    return;
  }
  for (HeldLock &held : me.locks) {
    if (held.lock == lock) {
      // The platform spins here for ever; the emulation records it and
      // counts the acquisition so that the matching release balances it.
      violation(Rule::SpinLockRecursive,
                std::string(routine) + " of " + describeLock(lock) + " already held by this thread");
      me.locks.push_back(HeldLock{lock, oldIrql});
      return;
    }
  }
  auto *word = reinterpret_cast<volatile uintptr_t *>(lock);
  uintptr_t mine = (uintptr_t)&me;
  // Three steps of rising cost: one attempt, then a short watch if the scheduler allows spinning,
  // then a real wait.
  if (!takeFree(word, mine) && !(m.scheduler.spins() && watchAndTake(word, mine))) {
    std::unique_lock guard(m.scheduler.mutex);
    WaitSpec spec;
    spec.kind = WaitKind::SpinLock;
    spec.object = lock;
    // This locks objects.mutex while the scheduler mutex is held. Code that holds objects.mutex
    // must therefore not go on to lock the scheduler mutex, or the two could deadlock.
    spec.what = describeLock(lock);
    spec.apcs = false;
    WaitOutcome outcome = m.scheduler.wait(guard, me, spec, [&] {
      // The word also changes outside the scheduler mutex, through takeFree and releaseLock, so a
      // failed exchange means reading it again and deciding afresh.
      for (;;) {
        uintptr_t w = __atomic_load_n(word, __ATOMIC_ACQUIRE);
        if (w == 0) {
          uintptr_t zero = 0;
          // The mark is set although the lock was free. The release that freed it wiped the mark,
          // and other threads may still be waiting; without it the next release would not wake
          // them. At worst one release looks for waiters in vain.
          if (__atomic_compare_exchange_n(word, &zero, mine | kContended, false, __ATOMIC_ACQUIRE,
                                          __ATOMIC_RELAXED)) {
            return true;
          }
          continue;
        }
        if (w & kContended) return false;
        // The mark must be in place before this thread sleeps, as it is what makes the holder call
        // the scheduler. For an owner record at 0x5000 the word becomes 0x5001. If the holder
        // releases first, the exchange fails and the next round finds 0.
        if (__atomic_compare_exchange_n(word, &w, w | kContended, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED)) {
          return false;
        }
      }
    });
    if (outcome == WaitOutcome::Deadlock) {
      std::string report = m.scheduler.takeDeadlockReport(me);
      guard.unlock();
      throw DeadlockError(report);
    }
  }
  // Adds an edge from each lock already held to the new one. An inverted order is thus reported
  // when the two orders have merely both been seen, with no deadlock needed.
  for (HeldLock &held : me.locks) {
    if (auto cycle = m.lockOrder.add(held.lock, lock)) {
      violation(Rule::SpinLockOrderCycle, describeLock(held.lock) + " then " + describeLock(lock) +
                                              ", but elsewhere " + *cycle);
    }
  }
  me.locks.push_back(HeldLock{lock, oldIrql});
}

// false when the lock was not held by this thread
bool releaseLock(PKSPIN_LOCK lock, const char *routine) {
  ThreadRecord &me = self();
  auto &m = M();
  // Searched from the newest entry, so a recursive acquisition is undone before the first one.
  // Locks may be released in any order.
  for (auto it = me.locks.rbegin(); it != me.locks.rend(); ++it) {
    if (it->lock != lock) continue;
    // Turns the reverse iterator into the forward one for the same element: with A, B, C held and
    // it at B, it.base() is C and std::next(it).base() is B.
    me.locks.erase(std::next(it).base());
    for (const HeldLock &held : me.locks) {
      if (held.lock == lock) return true;  // a recursive acquisition remains
    }
    if (m.objects.isDeleted(lock)) return true;  // never really taken
    auto *word = reinterpret_cast<volatile uintptr_t *>(lock);
    // Freeing the word and reading the mark must be one step. With a separate read and write, a
    // waiter could set its mark in between and never be woken.
    uintptr_t previous = __atomic_exchange_n(word, (uintptr_t)0, __ATOMIC_RELEASE);
    if (previous & kContended) {
      // A waiter sets its mark while holding this mutex, so taking it here keeps the wake from
      // slipping in between the mark and the sleep.
      std::lock_guard guard(m.scheduler.mutex);
      m.scheduler.wakeWaitersOn(lock);
    }
    return true;
  }
  violation(Rule::SpinLockNotHeld,
            std::string(routine) + " of " + describeLock(lock) + " that this thread does not hold");
  return false;
}

}  // namespace

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
  if (!M().objects.checkNotDeleted(SpinLock, "KeInitializeSpinLock")) return;
  *SpinLock = 0;
  // A lock initialised again counts as a new one, and orders recorded for the old lock at this
  // address would show up as false cycles.
  M().lockOrder.forget(SpinLock);
}

VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
  ThreadRecord &me = self();
  requireIrql("KeAcquireSpinLock", DISPATCH_LEVEL);
  KIRQL old = (KIRQL)me.irql.load();
  // Raised before the lock is taken, so the thread does not hold it below DISPATCH_LEVEL. A higher
  // level is left alone.
  if (old < DISPATCH_LEVEL) setIrql(me, DISPATCH_LEVEL);
  *OldIrql = old;
  acquireLock(SpinLock, old, "KeAcquireSpinLock");
}

KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
  KIRQL old;
  KeAcquireSpinLock(SpinLock, &old);
  return old;
}

VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  ThreadRecord &me = self();
  // The lock goes first: lowerTo would report it as still held if the IRQL dropped before it left
  // me.locks.
  releaseLock(SpinLock, "KeReleaseSpinLock");
  KIRQL current = (KIRQL)me.irql.load();
  // On this path the lock has already been released, and only the IRQL stays as it was.
  if (NewIrql > current) {
    violation(Rule::IrqlBadLower, "KeReleaseSpinLock to IRQL " + std::to_string(NewIrql) +
                                      " from " + std::to_string(current));
    return;
  }
  lowerTo(me, NewIrql, "KeReleaseSpinLock");
}

VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  ThreadRecord &me = self();
  if (me.irql.load() != DISPATCH_LEVEL) {
    violation(Rule::SpinLockWrongLevel, "KeAcquireSpinLockAtDpcLevel at IRQL " +
                                            std::to_string(me.irql.load()));
  }
  // The acquisition goes ahead even after the report, which keeps the matching release balanced.
  // The IRQL is not touched.
  acquireLock(SpinLock, (KIRQL)me.irql.load(), "KeAcquireSpinLockAtDpcLevel");
}

VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  ThreadRecord &me = self();
  if (me.irql.load() != DISPATCH_LEVEL) {
    violation(Rule::SpinLockWrongLevel, "KeReleaseSpinLockFromDpcLevel at IRQL " +
                                            std::to_string(me.irql.load()));
  }
  releaseLock(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) {
  // The cancel lock takes the ordinary path and so also takes part in the lock-order graph.
  KeAcquireSpinLock(&M().cancelLock, Irql);
}

VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&M().cancelLock, Irql); }

namespace emu::detail {

// Depth-first search for a path along the recorded orders; the caller holds mutex_. The seen set
// makes it end even on a graph with cycles, which add does leave in place.
bool LockOrder::reaches(const void *from, const void *to, std::set<const void *> &seen) {
  if (from == to) return true;
  if (!seen.insert(from).second) return false;
  auto it = edges_.find(from);
  if (it == edges_.end()) return false;
  for (const void *next : it->second) {
    if (reaches(next, to, seen)) return true;
  }
  return false;
}

std::optional<std::string> LockOrder::add(const void *held, const void *acquired) {
  if (held == acquired) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto &out = edges_[held];
  // A known edge was examined when it was first added, so repeated acquisitions in the same order
  // skip the search.
  if (out.count(acquired)) return std::nullopt;
  std::set<const void *> seen;
  // A path from acquired back to held means that the opposite order was seen before. After A then
  // B, taking A with B held finds the path from A to B and is a cycle; so is taking A with C held
  // after A then B and B then C.
  bool cycle = reaches(acquired, held, seen);
  out.insert(acquired);
  if (!cycle) return std::nullopt;
  // The pair is sorted by address, so A with B and B with A share one key and are reported once.
  auto key = std::minmax(held, acquired);
  if (!reported_.insert({key.first, key.second}).second) return std::nullopt;
  return std::string("the second was held while the first was taken");
}

void LockOrder::forget(const void *lockAddress) {
  std::lock_guard lock(mutex_);
  edges_.erase(lockAddress);
  // Edges into the lock must go too, or a path could still lead through the address.
  for (auto &[from, to] : edges_) to.erase(lockAddress);
}

void LockOrder::forgetRange(uintptr_t start, uintptr_t end) {
  std::lock_guard lock(mutex_);
  // The start is inside and the end is not: for 0x1000 to 0x1100, a lock at 0x10f8 is dropped and
  // one at 0x1100 stays.
  auto inside = [&](const void *p) { return (uintptr_t)p >= start && (uintptr_t)p < end; };
  for (auto it = edges_.begin(); it != edges_.end();) {
    if (inside(it->first)) {
      // erase already returns the next element, so the loop continues without stepping.
      it = edges_.erase(it);
      continue;
    }
    for (auto to = it->second.begin(); to != it->second.end();) {
      to = inside(*to) ? it->second.erase(to) : std::next(to);
    }
    ++it;
  }
}

}  // namespace emu::detail

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------
namespace {
constexpr ULONG kTimeIncrement = 156250;  // 15.625 ms per clock tick
}

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  // The scheduler's clock counts from boot; adding the boot time makes it a system time.
  CurrentTime->QuadPart = Scheduler::kBootSystemTime + M().scheduler.now();
}

ULONGLONG NTAPI KeQueryInterruptTime(VOID) { return (ULONGLONG)M().scheduler.now(); }

VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount) {
  // Whole ticks only: at time 400000 the division by 156250 gives 2.
  TickCount->QuadPart = M().scheduler.now() / kTimeIncrement;
}

ULONG NTAPI KeQueryTimeIncrement(VOID) { return kTimeIncrement; }

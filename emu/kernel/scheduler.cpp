// Emulated threads, the dispatcher lock, waits, the clock, kernel APCs and the
// deadlock watchdog.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "internal.h"

namespace emu::detail {

namespace {
// Each host thread's own record, null until enterThread or enterThreadAttachOnly runs on that
// thread, and null again after leaveThread.
thread_local ThreadRecord *t_current = nullptr;
}

ThreadRecord *selfOrNull() { return t_current; }

// For code that cannot work without a record. It aborts the process instead of returning null;
// callers that can cope with an unknown thread use selfOrNull.
ThreadRecord &self() {
  if (t_current == nullptr) {
    std::fprintf(stderr,
                 "emu: kernel routine called from a thread the emulation does not know; "
                 "create threads with emu::SystemThread/emu::Worker or register them with "
                 "emu::ThreadScope\n");
    std::abort();
  }
  return *t_current;
}

std::string currentThreadName() { return t_current ? t_current->name : std::string("?"); }

// A thread without a record counts as running at PASSIVE_LEVEL.
KIRQL currentIrql() { return t_current ? (KIRQL)t_current->irql.load() : (KIRQL)PASSIVE_LEVEL; }

void setIrql(ThreadRecord &thread, KIRQL irql) { thread.irql.store(irql); }

// Runs the thread's queued APCs one by one, in queue order, until none is left or the thread may
// not take them. The scheduler mutex must not be held by the caller, as it is taken here for each
// removal.
void deliverApcs(ThreadRecord &thread) {
  auto &scheduler = M().scheduler;
  for (;;) {
    std::function<void()> apc;
    {
      std::lock_guard lock(scheduler.mutex);
      // Tested again before each APC. The inApc flag stops an APC that waits from starting another
      // one inside itself.
      if (thread.apcs.empty() || thread.irql.load() >= APC_LEVEL || thread.inApc) return;
      apc = std::move(thread.apcs.front());
      thread.apcs.pop_front();
    }
    KIRQL old = (KIRQL)thread.irql.load();
    thread.inApc = true;
    setIrql(thread, APC_LEVEL);
    // Called with the mutex released, so that the APC may itself call routines that take it.
    apc();
    if (thread.irql.load() != APC_LEVEL) {
      violation(Rule::IrqlNotRestored, "a kernel APC returned at IRQL " +
                                           std::to_string(thread.irql.load()));
    }
    // The earlier IRQL is put back even after a violation, so one faulty APC does not disturb
    // those after it.
    setIrql(thread, old);
    thread.inApc = false;
  }
}

// ---------------------------------------------------------------------------
// Scheduler
// ---------------------------------------------------------------------------
Scheduler::Scheduler(double scale, bool skipIdle, DeadlockAction action)
    : scale_(scale < 0 ? 0 : scale),
      skipIdle_(skipIdle),
      action_(action),
      spinBeforeSleep_(manyProcessors()),
      realStart_(std::chrono::steady_clock::now()) {}

// Emulated time in 100 ns units: what was skipped plus real time divided by the scale. At scale 2,
// 1 ms of real time is 10,000 units and counts as 5,000. At scale 0 the clock moves by skipping
// alone.
int64_t Scheduler::now() const {
  int64_t t = skipped_.load();
  if (scale_ > 0) {
    auto real = std::chrono::steady_clock::now() - realStart_;
    double ns = (double)std::chrono::duration_cast<std::chrono::nanoseconds>(real).count();
    t += (int64_t)(ns / 100.0 / scale_);
  }
  return t;
}

// Inverse of now(). With scale 2 and 3,000 units skipped, deadline 5,000 leaves 2,000 units, which
// is 400,000 ns after the start. A deadline already covered by skipping maps to the start itself,
// so a wait until then ends at once.
std::chrono::steady_clock::time_point Scheduler::realTimeFor(int64_t emulated) const {
  double units = (double)(emulated - skipped_.load());
  if (units < 0) units = 0;
  auto ns = std::chrono::nanoseconds((int64_t)(units * 100.0 * scale_));
  return realStart_ + ns;
}

void Scheduler::advance(int64_t units) {
  if (units <= 0) return;
  std::lock_guard lock(mutex);
  skipped_ += units;
  int64_t t = now();
  for (ThreadRecord *thread : threads_) {
    if (thread->blocked && thread->timed && thread->deadline <= t) wake(thread);
  }
  // The threads not yet due sleep towards a real time computed before the skip, which is now too
  // late.
  nudgeTimedWaiters();
}

// Rouses timed waiters without unblocking them: they stay blocked and recount their real deadline
// in the loop of wait(). The mutex must be held.
void Scheduler::nudgeTimedWaiters() {
  for (ThreadRecord *thread : threads_) {
    if (thread->blocked && thread->timed) thread->cv.notify_one();
  }
}

void Scheduler::registerThread(ThreadRecord *thread) {
  std::lock_guard lock(mutex);
  threads_.push_back(thread);
  // A new thread counts as runnable until it blocks, which keeps checkIdle from declaring the
  // machine idle.
  runnable_++;
}

void Scheduler::unregisterThread(ThreadRecord *thread) {
  std::lock_guard lock(mutex);
  threads_.remove(thread);
  if (!thread->blocked) runnable_--;
  // The thread that leaves may have been the last one able to run, so the others may now be idle
  // or deadlocked.
  checkIdle();
}

std::vector<ThreadRecord *> Scheduler::threads() {
  std::lock_guard lock(mutex);
  return std::vector<ThreadRecord *>(threads_.begin(), threads_.end());
}

// Records the wait where wakers and the watchdog can see it; the mutex must be held. The decrement
// of runnable_ is matched by the increment in unblock, so the count stays equal to the registered
// threads that are not blocked.
void Scheduler::block(ThreadRecord &thread, const WaitSpec &spec) {
  thread.blocked = true;
  thread.waitKind = spec.kind;
  thread.waitObject = spec.object;
  thread.waitWhat = spec.what;
  thread.waitCaller = spec.caller;
  thread.timed = spec.deadline.has_value();
  thread.deadline = spec.deadline.value_or(0);
  thread.waitSequence = ++waitSequence_;
  thread.service = spec.service;
  thread.apcsAllowed = spec.apcs;
  runnable_--;
}

// The early return keeps a thread from being counted as runnable twice when several wakers reach
// it.
void Scheduler::unblock(ThreadRecord &thread) {
  if (!thread.blocked) return;
  thread.blocked = false;
  // Seen by spinBeforeSleep, which watches this counter without the mutex.
  thread.wakeups.fetch_add(1, std::memory_order_release);
  runnable_++;
}

void Scheduler::wake(ThreadRecord *thread) {
  if (!thread->blocked) return;
  unblock(*thread);
  thread->cv.notify_one();
}

// Grants nothing: each woken thread tests its own condition again in wait() and blocks once more
// if it does not hold.
void Scheduler::wakeWaitersOn(const void *object) {
  for (ThreadRecord *thread : threads_) {
    if (thread->blocked && thread->waitObject == object) wake(thread);
  }
}

void Scheduler::grantWaitersOn(const void *object) {
  for (ThreadRecord *thread : threads_) {
    if (thread->blocked && thread->waitObject == object && thread->waitKind == WaitKind::Object) {
      // Marks the wait as satisfied before the wake, and firstWaiterOn passes over threads marked
      // so. Harness waits on the same object are left alone.
      thread->granted = true;
      wake(thread);
    }
  }
}

// The longest waiter by waitSequence. A thread that wakes, for example to run an APC, and blocks
// again takes a new number and so goes behind the others.
ThreadRecord *Scheduler::firstWaiterOn(const void *object) {
  ThreadRecord *first = nullptr;
  for (ThreadRecord *thread : threads_) {
    if (thread->blocked && thread->waitObject == object && !thread->granted &&
        thread->waitKind == WaitKind::Object) {
      if (first == nullptr || thread->waitSequence < first->waitSequence) first = thread;
    }
  }
  return first;
}

// The caller holds the mutex, which guards the APC queue and the wake. A thread that is running,
// or whose wait does not allow APCs, keeps the entry queued for a later delivery.
void Scheduler::queueApc(ThreadRecord *thread, std::function<void()> apc) {
  thread->apcs.push_back(std::move(apc));
  if (thread->blocked && thread->apcsAllowed && thread->irql.load() < APC_LEVEL) wake(thread);
}

// While the token count is above zero, checkIdle neither skips time nor reports a deadlock. Giving
// a token back may remove the last reason to hold off, so the check runs then.
void Scheduler::addWorkToken(int delta) {
  std::lock_guard lock(mutex);
  workTokens_ += delta;
  if (delta < 0) checkIdle();
}

// Walks the thread list and the wait fields without locking, so the caller must hold the mutex.
std::string Scheduler::describeThreads() {
  std::ostringstream out;
  for (ThreadRecord *thread : threads_) {
    out << "  thread '" << thread->name << "' IRQL " << thread->irql.load();
    if (thread->blocked) {
      out << " waits on " << thread->waitWhat;
      if (thread->waitCaller != nullptr) {
        // The routine that waits, when its name is known.
        std::string caller = symbolize(thread->waitCaller);
        if (caller.rfind("0x", 0) != 0) out << " in " << caller;
      }
      if (thread->timed) out << " until t=" << thread->deadline;
    } else {
      out << " running";
    }
    if (!thread->locks.empty()) {
      out << ", holds spin lock(s)";
      for (const HeldLock &held : thread->locks) out << ' ' << hex((uintptr_t)held.lock);
    }
    out << '\n';
  }
  return out.str();
}

std::string Scheduler::takeDeadlockReport(ThreadRecord &thread) {
  std::string report = std::move(thread.deadlockReport);
  thread.deadlockReport.clear();
  // Prefers the snapshot taken when the deadlock was found, since other threads may have moved on
  // by now.
  return report.empty() ? describeThreads() : report;
}

// Called with the mutex held whenever something stops being able to run. If no thread is runnable
// and no work token is out, it either jumps the clock to the earliest deadline or, with no
// deadline anywhere, treats the state as a deadlock.
void Scheduler::checkIdle() {
  if (runnable_ > 0 || workTokens_ > 0 || threads_.empty()) return;
  std::optional<int64_t> earliest;
  for (ThreadRecord *thread : threads_) {
    if (thread->blocked && thread->timed) {
      if (!earliest || thread->deadline < *earliest) earliest = thread->deadline;
    }
  }
  if (earliest) {
    // Without skipping, a pending deadline is reached by the clock itself, so this is not a
    // deadlock.
    if (!skipIdle_) return;
    int64_t t = now();
    // At time 1,000 with deadlines 1,500 and 4,000, the clock jumps by 500 and wakes just the
    // threads due at 1,500.
    if (*earliest > t) skipped_ += *earliest - t;
    t = now();
    for (ThreadRecord *thread : threads_) {
      if (thread->blocked && thread->timed && thread->deadline <= t) wake(thread);
    }
    nudgeTimedWaiters();
    return;
  }
  std::vector<ThreadRecord *> participants;
  for (ThreadRecord *thread : threads_) {
    if (thread->blocked && !thread->service) participants.push_back(thread);
  }
  // Service threads blocked on their own are not a deadlock; at least one other thread must be
  // stuck.
  if (participants.empty()) return;
  std::string report = "every emulated thread is blocked and nothing is due:\n" + describeThreads();
  M().verifier.record(Rule::Deadlock, report);
  if (action_ == DeadlockAction::Abort) {
    std::fprintf(stderr, "emu: deadlock\n%s", report.c_str());
    std::abort();
  }
  for (ThreadRecord *thread : participants) {
    // The flag makes wait() return Deadlock before it looks at its condition again, so that all of
    // these waits end with the same report.
    thread->deadlocked = true;
    thread->deadlockReport = report;
    wake(thread);
  }
}

WaitOutcome Scheduler::wait(std::unique_lock<std::mutex> &lock, ThreadRecord &thread,
                            const WaitSpec &spec, const std::function<bool()> &ready) {
  for (;;) {
    // The order of these checks matters: a deadlock verdict comes first, then readiness, then
    // APCs, and the deadline last. An object that is ready therefore wins over an expired
    // deadline, and a timeout of zero still polls once.
    if (thread.deadlocked) {
      thread.deadlocked = false;
      return WaitOutcome::Deadlock;
    }
    if (ready()) return WaitOutcome::Ready;
    if (spec.apcs && thread.irql.load() < APC_LEVEL && !thread.apcs.empty() && !thread.inApc) {
      // deliverApcs takes the mutex itself. The condition may have changed while it was released,
      // hence the fresh start of the loop.
      lock.unlock();
      deliverApcs(thread);
      lock.lock();
      continue;
    }
    if (spec.deadline && now() >= *spec.deadline) return WaitOutcome::Timeout;
    block(thread, spec);
    // This thread may have been the last one running, in which case the check can wake it again at
    // once and the sleep below is passed over.
    checkIdle();
    if (thread.blocked && spinBeforeSleep_) spinBeforeSleep(lock, thread);
    while (thread.blocked) {
      if (spec.deadline && scale_ > 0) {
        // Computed anew after each wake-up, because a skip moves the real time that belongs to the
        // deadline.
        auto until = realTimeFor(*spec.deadline);
        thread.cv.wait_until(lock, until);
        // The sleeper ends its own wait when time runs out; the outer loop then tests readiness
        // once more before it returns Timeout.
        if (thread.blocked && now() >= *spec.deadline) unblock(thread);
      } else {
        thread.cv.wait(lock);
      }
    }
  }
}

// Most waits end within microseconds: the bus's thread is given the next
// transfer a driver submits, the driver's thread the completion the bus's
// thread is about to make. A waiter watches for that a little while, with
// the lock let go, before it sleeps, so that neither side pays for a sleep
// and a wake-up on another processor. It is blocked meanwhile exactly as in
// the sleep that may follow: the idle skip, the watchdog and every wake see
// no difference.
void Scheduler::spinBeforeSleep(std::unique_lock<std::mutex> &lock, ThreadRecord &thread) {
  constexpr auto kSpin = std::chrono::microseconds(20);
  // Read while the mutex is still held, so a wake that comes right after the unlock changes the
  // counter and is noticed.
  const uint64_t seen = thread.wakeups.load(std::memory_order_relaxed);
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1; thread.wakeups.load(std::memory_order_acquire) == seen; ++i) {
    cpuRelax();
    // The clock is read on every 64th round to keep the loop cheap.
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  // The outcome is not returned: the caller looks at thread.blocked under the lock, so a
  // notification sent during the spin is not lost.
  lock.lock();
}

// ---------------------------------------------------------------------------
// Harness waits
// ---------------------------------------------------------------------------
bool harnessWait(const void *object, const std::string &what, const std::function<bool()> &ready,
                 int64_t timeout) {
  auto &scheduler = M().scheduler;
  ThreadRecord &thread = self();
  WaitSpec spec;
  spec.kind = WaitKind::Harness;
  spec.object = object;
  spec.what = what;
  // A negative timeout means no deadline, which leaves the wait open to the deadlock watchdog.
  if (timeout >= 0) spec.deadline = scheduler.now() + timeout;
  std::unique_lock lock(scheduler.mutex);
  WaitOutcome outcome = scheduler.wait(lock, thread, spec, ready);
  if (outcome == WaitOutcome::Deadlock) {
    // Fetched under the mutex, because the fallback report walks the thread list.
    std::string report = scheduler.takeDeadlockReport(thread);
    lock.unlock();
    throw DeadlockError(report);
  }
  return outcome == WaitOutcome::Ready;
}

// Change the awaited state before calling this: a waiter that tests too early goes back to
// blocking.
void harnessNotify(const void *object) {
  auto &scheduler = M().scheduler;
  std::lock_guard lock(scheduler.mutex);
  scheduler.wakeWaitersOn(object);
}

// ---------------------------------------------------------------------------
// Thread records
// ---------------------------------------------------------------------------
ThreadRecord *createThreadRecord(const std::string &name, ThreadKind kind) {
  auto &machine = M();
  auto *record = new ThreadRecord;
  // The record serves the scheduler, while the KernelThread made below is the object that others
  // can wait on; both carry the same id and name.
  record->id = machine.nextThreadId++;
  record->name = name;
  record->kind = kind;
  auto *object = new KernelThread();
  object->id = record->id;
  object->name = name;
  object->systemThread = kind == ThreadKind::System;
  object->thread.Tcb.Header.Type = ThreadObject;
  object->thread.Tcb.Header.Size = sizeof(_KTHREAD) / sizeof(LONG);
  object->thread.Tcb.Owner = object;
  record->object = object;
  {
    std::lock_guard lock(machine.objects.mutex);
    machine.objects.threadObjects[object] = 1;
  }
  return record;
}

// Must run on the host thread that the record describes, because t_current is thread-local.
void enterThread(ThreadRecord *record) {
  t_current = record;
  M().scheduler.registerThread(record);
}

// The thread gets an identity but is not added to the scheduler's list, so it is not counted as
// runnable by this call.
void enterThreadAttachOnly(ThreadRecord *record) { t_current = record; }

// Ends the current thread: last APCs, I/O cancellation, state checks, signal, then removal. The
// record is deleted here and must not be used afterwards.
void leaveThread(ThreadRecord *record, KIRQL expectedIrql) {
  auto &machine = M();
  deliverApcs(*record);
  // The machine's own main thread ends with the machine, after its end checks.
  if (record->kind != ThreadKind::Main) cancelThreadIo(*record);
  std::string problem;
  if (record->irql.load() != expectedIrql) {
    problem += " at IRQL " + std::to_string(record->irql.load());
  }
  if (!record->locks.empty()) problem += " holding " + std::to_string(record->locks.size()) + " spin lock(s)";
  if (!record->frames.empty()) problem += " inside a dispatch routine";
  if (!problem.empty()) {
    violation(Rule::ThreadExitState, "thread '" + record->name + "' ended" + problem);
  }
  {
    std::lock_guard lock(machine.scheduler.mutex);
    record->object->terminated = true;
    record->object->thread.Tcb.Header.SignalState = 1;
    // Waiters are made runnable before this thread is unregistered; otherwise the idle check there
    // could take them for deadlocked.
    machine.scheduler.wakeWaitersOn(record->object);
    if (!record->apcs.empty()) record->apcs.clear();
    // Runs with the scheduler mutex held, so the callback must not take that mutex again.
    if (record->onExit) record->onExit();
  }
  machine.scheduler.unregisterThread(record);
  ObfDereferenceObject(record->object);
  t_current = nullptr;
  delete record;
}

}  // namespace emu::detail

// System threads, harness threads and workers.
#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "internal.h"

namespace emu::detail {

// Thrown by PsTerminateSystemThread; caught by the thread's wrapper.
struct ThreadTermination {
  // runEmulated copies this into the thread object as its exit status.
  NTSTATUS status;
};

namespace {

// Runs a body on an already registered record in the calling host thread.
void runEmulated(ThreadRecord *record, const std::function<void()> &body) {
  enterThreadAttachOnly(record);
  try {
    body();
  } catch (const ThreadTermination &t) {
    // The exception has unwound the whole start routine by now, so the code after
    // PsTerminateSystemThread did not run.
    record->object->exitStatus = t.status;
  } catch (const DeadlockError &) {
    // already recorded by the watchdog
  } catch (const BugCheckError &e) {
    std::fprintf(stderr, "emu: thread '%s' stopped by bug check: %s\n", record->name.c_str(),
                 e.what());
  } catch (const std::exception &e) {
    // An exception leaving the function of a std::thread would end the whole process, so it
    // becomes a violation of this one thread.
    violation(Rule::BugCheck, "thread '" + record->name + "' ended by an exception: " + e.what());
  }
  // Reached after a normal return and after each handler above. A worker may run at a raised IRQL
  // by design and passes its present level; other threads pass PASSIVE_LEVEL.
  leaveThread(record, record->kind == ThreadKind::Worker ? record->irql.load() : PASSIVE_LEVEL);
}

}  // namespace

}  // namespace emu::detail

using namespace emu::detail;

namespace emu {

// ---------------------------------------------------------------------------
// ThreadScope
// ---------------------------------------------------------------------------
ThreadScope::ThreadScope(std::string name) {
  ThreadRecord *record = createThreadRecord(name, ThreadKind::Host);
  // The record is entered for the calling host thread, so the scope should be destroyed on the
  // thread that created it.
  enterThread(record);
  record_ = record;
}

ThreadScope::~ThreadScope() { leaveThread(static_cast<ThreadRecord *>(record_), PASSIVE_LEVEL); }

// ---------------------------------------------------------------------------
// SystemThread
// ---------------------------------------------------------------------------
struct SystemThread::State {
  std::string name;
  bool done = false;  // scheduler mutex
  std::thread thread;
};

SystemThread::SystemThread(std::string name, std::function<void()> body)
    : state_(std::make_shared<State>()) {
  state_->name = name;
  ThreadRecord *record = createThreadRecord(name, ThreadKind::System);
  // The callback below holds its own share of the state, which therefore outlives the SystemThread
  // object if need be.
  std::shared_ptr<State> state = state_;
  // The callback sets done without locking, so whoever runs it must hold the scheduler mutex. It
  // wakes by the state's address, the same one join waits on.
  record->onExit = [state] {
    state->done = true;
    M().scheduler.wakeWaitersOn(state.get());
  };
  M().scheduler.registerThread(record);  // before it runs: no idle window
  state_->thread = std::thread([record, body = std::move(body)] { runEmulated(record, body); });
}

SystemThread::~SystemThread() {
  if (!state_->thread.joinable()) return;
  try {
    join();
  } catch (const DeadlockError &) {
    // the thread was woken as well; collect it below
  }
  // Needed after a deadlock: destroying a std::thread that is still joinable ends the process.
  if (state_->thread.joinable()) state_->thread.join();
}

bool SystemThread::join(int64_t timeout) {
  State *state = state_.get();
  // The wait goes through the scheduler first, and the host join follows only once done is set.
  // After a time-out the host thread stays joinable, so join can be called again.
  bool done = harnessWait(state, "the end of thread '" + state->name + "'",
                          [state] { return state->done; }, timeout);
  if (done && state->thread.joinable()) state->thread.join();
  return done;
}

bool SystemThread::finished() const {
  std::lock_guard lock(M().scheduler.mutex);
  return state_->done;
}

// ---------------------------------------------------------------------------
// Worker
// ---------------------------------------------------------------------------
struct Worker::State {
  std::string name;
  KIRQL irql;
  ThreadRecord *record = nullptr;
  // All below under the scheduler mutex.
  std::multimap<std::pair<int64_t, uint64_t>, std::function<void()>> items;
  // Second part of the key in items. Two items for time 200 get keys such as (200, 1) and (200, 2)
  // and run in the order they were posted.
  uint64_t sequence = 0;
  bool stop = false;
  // Set while an item runs. The item has left the map by then, so pending and drain would
  // otherwise miss it.
  bool running = false;
  std::thread thread;

  // The map is ordered by time, so the first entry alone decides. Needs the scheduler mutex.
  bool hasDue(int64_t now) const { return !items.empty() && items.begin()->first.first <= now; }
};

Worker::Worker(std::string name, KIRQL irql) : state_(std::make_shared<State>()) {
  state_->name = name;
  state_->irql = irql;
  ThreadRecord *record = createThreadRecord(name, ThreadKind::Worker);
  // Set before the host thread exists, so even the first item runs at the worker's level.
  setIrql(*record, irql);
  state_->record = record;
  M().scheduler.registerThread(record);
  std::shared_ptr<State> state = state_;
  state_->thread = std::thread([state] {
    runEmulated(state->record, [state] {
      auto &scheduler = M().scheduler;
      ThreadRecord &me = self();
      // Held for the whole loop except while an item runs.
      std::unique_lock lock(scheduler.mutex);
      for (;;) {
        int64_t now = scheduler.now();
        if (state->hasDue(now)) {
          auto it = state->items.begin();
          // The item is moved out and erased before the mutex is released, because it may itself
          // post to this worker and change the map.
          std::function<void()> item = std::move(it->second);
          state->items.erase(it);
          state->running = true;
          lock.unlock();
          item();
          // An item that leaves the IRQL changed is reported and the level put back, so the next
          // item is not affected.
          if (me.irql.load() != state->irql) {
            violation(Rule::IrqlNotRestored, "a work item of '" + state->name +
                                                 "' returned at IRQL " +
                                                 std::to_string(me.irql.load()));
            setIrql(me, state->irql);
          }
          lock.lock();
          state->running = false;
          // Wakes the threads in drain, which wait on the state's address; the worker itself waits
          // on the address of items.
          scheduler.wakeWaitersOn(state.get());
          continue;
        }
        // Tested only when nothing is due, so a stopping worker first finishes its due items.
        if (state->stop) break;
        WaitSpec spec;
        spec.kind = WaitKind::Idle;
        spec.object = &state->items;
        spec.what = "work for '" + state->name + "'";
        spec.service = true;
        spec.apcs = false;
        // With an empty map there is no deadline, and a post or the stop flag has to end the wait.
        if (!state->items.empty()) spec.deadline = state->items.begin()->first.first;
        // An item posted for an earlier time than the one waited for ends the
        // wait, so that the next one waits for the right time.
        WaitOutcome outcome = scheduler.wait(lock, me, spec, [&] {
          if (state->stop || state->hasDue(scheduler.now())) return true;
          // With a deadline of 500, an item posted for 300 ends the wait; the next round finds
          // nothing due and waits until 300.
          return !state->items.empty() &&
                 (!spec.deadline || state->items.begin()->first.first < *spec.deadline);
        });
        (void)outcome;
      }
      state->items.clear();
    });
  });
}

Worker::~Worker() {
  {
    std::lock_guard lock(M().scheduler.mutex);
    state_->stop = true;
    // Timers are dropped; what is due still runs.
    int64_t now = M().scheduler.now();
    for (auto it = state_->items.begin(); it != state_->items.end();) {
      // At time 100, items for 100 or earlier stay and one for 101 is dropped.
      it = it->first.first > now ? state_->items.erase(it) : std::next(it);
    }
    M().scheduler.wake(state_->record);
  }
  // Joined outside the block above, since the worker needs the scheduler mutex to finish.
  state_->thread.join();
}

void Worker::post(std::function<void()> item) { postAt(M().scheduler.now(), std::move(item)); }

void Worker::postAfter(int64_t delay, std::function<void()> item) {
  postAt(M().scheduler.now() + delay, std::move(item));
}

void Worker::postAt(int64_t time, std::function<void()> item) {
  std::lock_guard lock(M().scheduler.mutex);
  state_->items.emplace(std::make_pair(time, ++state_->sequence), std::move(item));
  // The worker may be asleep with a later deadline or none, so it must look at its condition
  // again.
  M().scheduler.wake(state_->record);
}

size_t Worker::pending() const {
  std::lock_guard lock(M().scheduler.mutex);
  return state_->items.size() + (state_->running ? 1 : 0);
}

void Worker::drain() {
  State *state = state_.get();
  // Timers that lie in the future are not waited for. An item must not drain its own worker, as
  // running stays set until that item returns.
  harnessWait(state, "worker '" + state->name + "' to finish its due work", [state] {
    return !state->running && !state->hasDue(M().scheduler.now());
  });
}

// ---------------------------------------------------------------------------
// Event and WorkToken
// ---------------------------------------------------------------------------
Event::Event(EVENT_TYPE type, bool signalled) : event_(std::make_unique<KEVENT>()) {
  KeInitializeEvent(event_.get(), type, signalled ? TRUE : FALSE);
}

Event::~Event() = default;

// Goes through the published routine, so harness use of the event gets the same checks as a
// driver's.
void Event::set() { KeSetEvent(event_.get(), IO_NO_INCREMENT, FALSE); }
void Event::reset() { KeClearEvent(event_.get()); }
bool Event::signalled() const { return KeReadStateEvent(event_.get()) != 0; }

bool Event::wait(int64_t timeout) {
  LARGE_INTEGER t;
  // Negated to make it relative: 1000 becomes -1000. A time-out of 0 is a poll, and a negative one
  // passes null below and waits without limit.
  t.QuadPart = -timeout;
  return KeWaitForSingleObject(event_.get(), Executive, KernelMode, FALSE,
                               timeout < 0 ? nullptr : &t) == STATUS_SUCCESS;
}

WorkToken::WorkToken() { M().scheduler.addWorkToken(1); }
WorkToken::~WorkToken() { M().scheduler.addWorkToken(-1); }

}  // namespace emu

// ---------------------------------------------------------------------------
// Published routines
// ---------------------------------------------------------------------------
namespace {
_OBJECT_TYPE g_threadType{"Thread"};
_OBJECT_TYPE g_fileType{"File"};
_OBJECT_TYPE g_eventType{"Event"};
_OBJECT_TYPE g_deviceType{"Device"};
POBJECT_TYPE g_threadTypePointer = &g_threadType;
POBJECT_TYPE g_fileTypePointer = &g_fileType;
POBJECT_TYPE g_eventTypePointer = &g_eventType;
POBJECT_TYPE g_deviceTypePointer = &g_deviceType;
_EPROCESS g_systemProcess{};
}  // namespace

extern "C" {
// The exported variables point to a pointer, so a driver reads the type with one dereference, as
// in *PsThreadType.
POBJECT_TYPE *PsThreadType = &g_threadTypePointer;
POBJECT_TYPE *IoFileObjectType = &g_fileTypePointer;
POBJECT_TYPE *ExEventObjectType = &g_eventTypePointer;
POBJECT_TYPE *IoDeviceObjectType = &g_deviceTypePointer;
}

namespace {

// A host thread keeps its stack until it is joined: the system threads that
// have ended are joined before the next one starts, so a driver that starts
// one per request does not run a 32-bit process out of address space.
void reapEndedSystemThreads(emu::Machine::Impl &m) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(m.objects.mutex);
    for (std::thread::id id : m.endedSystemThreads) {
      auto it = std::find_if(m.systemThreads.begin(), m.systemThreads.end(),
                             [id](const std::thread &t) { return t.get_id() == id; });
      if (it == m.systemThreads.end()) continue;
      ended.push_back(std::move(*it));
      m.systemThreads.erase(it);
    }
    m.endedSystemThreads.clear();
  }
  // Joined after objects.mutex is released: an ending thread adds its id under that mutex and must
  // be able to leave it.
  for (std::thread &t : ended) t.join();
}

}  // namespace

NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                    PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                    PVOID StartContext) {
  UNREFERENCED_PARAMETER(ObjectAttributes);
  UNREFERENCED_PARAMETER(ProcessHandle);
  Site site = captureSite(__builtin_return_address(0));
  requireIrql("PsCreateSystemThread", PASSIVE_LEVEL);
  auto &m = M();
  if (ThreadHandle == nullptr || StartRoutine == nullptr) return STATUS_INVALID_PARAMETER;
  // Placed before anything is created, so an injected failure leaves nothing to undo.
  if (m.faults.shouldFailAt("PsCreateSystemThread", 0, site)) return STATUS_INSUFFICIENT_RESOURCES;
  ThreadRecord *record = createThreadRecord("system-" + functionName((void *)StartRoutine), ThreadKind::System);
  KernelThread *object = record->object;
  {
    // The reference and the handle are made in one hold of the mutex, so no other thread sees one
    // without the other.
    std::lock_guard lock(m.objects.mutex);
    m.objects.threadObjects[object]++;  // the handle's reference
    HandleEntry entry;
    entry.kind = HandleKind::Thread;
    entry.access = DesiredAccess;
    entry.thread = object;
    entry.site = site;
    *ThreadHandle = m.objects.addHandle(entry);
  }
  if (ClientId) {
    ClientId->UniqueProcess = (HANDLE)(ULONG_PTR)4;
    // Ids are multiplied by four, as in PsGetCurrentThreadId: id 3 is reported as 12. The handle
    // and both ids are written before the thread starts, so the start routine can already use
    // them.
    ClientId->UniqueThread = (HANDLE)(ULONG_PTR)(object->id * 4);
  }
  reapEndedSystemThreads(m);
  m.scheduler.registerThread(record);
  std::thread thread([record, StartRoutine, StartContext] {
    runEmulated(record, [&] { StartRoutine(StartContext); });
    auto &machine = M();
    // Added after runEmulated has returned, when only the end of this function is left and a join
    // is short.
    std::lock_guard lock(machine.objects.mutex);
    machine.endedSystemThreads.push_back(std::this_thread::get_id());
  });
  std::lock_guard lock(m.objects.mutex);
  m.systemThreads.push_back(std::move(thread));
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus) {
  ThreadRecord &me = self();
  if (me.kind != ThreadKind::System) return STATUS_INVALID_PARAMETER;
  // Does not return to the caller: the exception ends in runEmulated.
  throw ThreadTermination{ExitStatus};
}

PETHREAD NTAPI PsGetCurrentThread(VOID) { return &self().object->thread; }

PKTHREAD NTAPI KeGetCurrentThread(VOID) { return &self().object->thread.Tcb; }

HANDLE NTAPI PsGetCurrentThreadId(VOID) { return (HANDLE)(ULONG_PTR)(self().id * 4); }

HANDLE NTAPI PsGetCurrentProcessId(VOID) { return (HANDLE)(ULONG_PTR)4; }

PEPROCESS NTAPI IoGetCurrentProcess(VOID) { return &g_systemProcess; }

KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
  UNREFERENCED_PARAMETER(Thread);
  UNREFERENCED_PARAMETER(Priority);
  // Priorities play no part here, so the previous priority returned is the same for every thread.
  return 8;
}

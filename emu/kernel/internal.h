// Internal state of the emulated kernel, shared by the files of emu/kernel.
// Not part of the harness API; other emulation parts use emu/include/emu/*.h.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <ntddk.h>

#include "emu/machine.h"
#include "emu/block_cache.h"
#include "emu/spin_mutex.h"

// Kernel thread objects: what PsGetCurrentThread and the thread handles of
// PsCreateSystemThread lead to. A dispatcher header first, so threads can be
// waited on.
struct _KTHREAD {
  DISPATCHER_HEADER Header;
  void *Owner;  // emu::detail::KernelThread
};
struct _ETHREAD {
  struct _KTHREAD Tcb;
};
struct _EPROCESS {
  DISPATCHER_HEADER Header;
};
struct _OBJECT_TYPE {
  const char *Name;
};

namespace emu::detail {

struct IrpRecord;
struct ThreadRecord;
class MachineState;

// ---------------------------------------------------------------------------
// Call sites
// ---------------------------------------------------------------------------
struct Site {
  static constexpr int kFrames = 6;
  void *frames[kFrames] = {};
  int count = 0;
};
// Frames of the driver code that called the published routine whose return
// address is given (the emulation's own frames are dropped).
Site captureSite(void *returnAddress);
std::string symbolize(void *address);  // a return address
std::string functionName(void *function);  // a function's own address
std::string describeSite(const Site &site);  // "CfkAllocatePool <- CfkResetPipe <- ..."
bool siteMatches(const Site &site, const std::string &substring);

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------
enum class ThreadKind { Main, System, Worker, Host };

struct HeldLock {
  PKSPIN_LOCK lock;
  KIRQL oldIrql;
};

struct DispatchFrame {
  PIRP irp;
  std::shared_ptr<IrpRecord> record;
  int location;
  PDEVICE_OBJECT device;
  bool passedDown = false;
  NTSTATUS downStatus = 0;
};

struct RoutineFrame {
  PIRP irp;
  std::shared_ptr<IrpRecord> record;
};

struct KernelThread {
  _ETHREAD thread;  // first: PETHREAD and PKTHREAD point here
  uint32_t id = 0;
  std::string name;
  std::atomic<long> references{1};
  bool terminated = false;  // under the scheduler mutex
  NTSTATUS exitStatus = STATUS_SUCCESS;
  bool systemThread = false;
};

enum class WaitKind { None, Object, SpinLock, Idle, Harness };

struct ThreadRecord {
  uint32_t id = 0;
  std::string name;
  ThreadKind kind = ThreadKind::Host;
  std::atomic<int> irql{PASSIVE_LEVEL};
  KernelThread *object = nullptr;  // owned by the object manager

  // Guarded by the scheduler mutex.
  std::deque<std::function<void()>> apcs;
  bool blocked = false;
  WaitKind waitKind = WaitKind::None;
  const void *waitObject = nullptr;
  std::string waitWhat;
  void *waitCaller = nullptr;
  bool timed = false;
  int64_t deadline = 0;
  uint64_t waitSequence = 0;
  bool granted = false;  // a synchronization object chose this waiter
  bool deadlocked = false;
  std::string deadlockReport;  // the watchdog's report, as it found the threads
  bool service = false;   // an idle worker: not part of a deadlock
  bool apcsAllowed = false;
  std::condition_variable cv;
  // Counts the ends of this thread's waits (changed under the scheduler
  // mutex), so that a waiter can watch for the end without the lock.
  std::atomic<uint64_t> wakeups{0};

  // Touched only by the thread itself.
  bool inApc = false;
  std::vector<HeldLock> locks;
  std::vector<DispatchFrame> frames;
  std::vector<RoutineFrame> routines;
  // The device each driver routine running here acts for (dispatch, completion
  // and cancel routines), innermost last; nullptr where it is not known.
  std::vector<PDEVICE_OBJECT> acting;
  // Requests queued to this thread (threaded and user requests): built here,
  // final step not yet run (scheduler mutex).
  std::set<IrpRecord *> threadedIrps;
  // Runs under the scheduler mutex as the thread ends, before it leaves the
  // scheduler: whoever joins it is runnable before the idle check.
  std::function<void()> onExit;
};

ThreadRecord &self();             // aborts when the thread is not emulated
ThreadRecord *selfOrNull();
std::string currentThreadName();
KIRQL currentIrql();
void setIrql(ThreadRecord &thread, KIRQL irql);  // raw, no checks, no APCs
void deliverApcs(ThreadRecord &thread);
ThreadRecord *createThreadRecord(const std::string &name, ThreadKind kind);
void enterThread(ThreadRecord *record);  // registers the calling host thread
void enterThreadAttachOnly(ThreadRecord *record);  // already registered by its creator
void leaveThread(ThreadRecord *record, KIRQL expectedIrql);  // and deletes the record

struct WaitSpec {
  WaitKind kind = WaitKind::Object;
  const void *object = nullptr;
  std::string what;
  std::optional<int64_t> deadline;
  bool apcs = true;
  bool service = false;
  void *caller = nullptr;  // return address into the code that waits, for reports
};

enum class WaitOutcome { Ready, Timeout, Deadlock };

class Scheduler {
 public:
  Scheduler(double scale, bool skipIdle, DeadlockAction action);

  std::mutex mutex;

  // Clock (lock-free reads).
  int64_t now() const;
  void advance(int64_t units);
  double scale() const { return scale_; }
  // More than one processor: a waiter may watch for what it waits for a
  // little while before it sleeps.
  bool spins() const { return spinBeforeSleep_; }
  static constexpr int64_t kBootSystemTime = 125911584000000000LL;  // 2000-01-01

  void registerThread(ThreadRecord *thread);
  void unregisterThread(ThreadRecord *thread);
  std::vector<ThreadRecord *> threads();
  const std::list<ThreadRecord *> &threadsLocked() const { return threads_; }

  // Blocks the calling thread (lock held on entry and exit) until ready()
  // (evaluated under the lock) holds, the deadline passes, or a deadlock is
  // found. Delivers kernel APCs while waiting when spec.apcs is set and the
  // thread is below APC_LEVEL.
  WaitOutcome wait(std::unique_lock<std::mutex> &lock, ThreadRecord &thread,
                   const WaitSpec &spec, const std::function<bool()> &ready);
  // Lock held.
  void wake(ThreadRecord *thread);
  void wakeWaitersOn(const void *object);
  // Satisfies every thread now waiting on the object (a notification event
  // set) and wakes it.
  void grantWaitersOn(const void *object);
  ThreadRecord *firstWaiterOn(const void *object);
  void queueApc(ThreadRecord *thread, std::function<void()> apc);
  void addWorkToken(int delta);
  std::string describeThreads();  // lock held
  // Work a test placed between the next timed kernel wait's time-out and its
  // return (emu::inNextWaitTimeoutWindow).
  // Lock held.
  std::function<void()> timeoutWindow;
  // Lock held: what a wait that gave up on a deadlock throws, the threads as
  // the watchdog found them (the waiter itself still blocked), or the state
  // now when the wait was ended for another reason (teardown).
  std::string takeDeadlockReport(ThreadRecord &thread);

 private:
  void block(ThreadRecord &thread, const WaitSpec &spec);
  void unblock(ThreadRecord &thread);
  void checkIdle();
  void nudgeTimedWaiters();
  void spinBeforeSleep(std::unique_lock<std::mutex> &lock, ThreadRecord &thread);
  std::chrono::steady_clock::time_point realTimeFor(int64_t emulated) const;

  const double scale_;
  const bool skipIdle_;
  const DeadlockAction action_;
  const bool spinBeforeSleep_;  // more than one processor
  const std::chrono::steady_clock::time_point realStart_;
  std::atomic<int64_t> skipped_{0};
  std::list<ThreadRecord *> threads_;
  int runnable_ = 0;
  int workTokens_ = 0;
  uint64_t waitSequence_ = 0;
};

// ---------------------------------------------------------------------------
// Verifier, trace, faults
// ---------------------------------------------------------------------------
class VerifierState final : public Verifier {
 public:
  explicit VerifierState(bool enabled, bool echo) : enabled_(enabled), echo_(echo) {}
  void record(Rule rule, const std::string &message, const void *irp = nullptr);
  std::vector<Violation> errors() const override;
  std::vector<Violation> all() const override;
  size_t count(Rule rule) const override;
  size_t expect(Rule rule) override;
  void clear() override;
  std::string report() const override;
  bool enabled() const override { return enabled_; }

 private:
  mutable std::mutex mutex_;
  std::vector<Violation> violations_;
  uint64_t sequence_ = 0;
  bool enabled_;
  bool echo_;
};

class TraceState final : public Trace {
 public:
  TraceState(bool enabled, size_t capacity) : enabled_(enabled), capacity_(capacity) {}
  bool enabled() const override { return enabled_.load(); }
  void enable(bool on) override { enabled_ = on; }
  void record(TraceEvent event) override;
  void note(const std::string &text) override;
  std::vector<TraceEvent> events() const override;
  std::string tail(size_t count) const override;
  void clear() override;

 private:
  std::atomic<bool> enabled_;
  size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<TraceEvent> events_;
  uint64_t sequence_ = 0;
};

class FaultState final : public FaultInjector {
 public:
  size_t add(FaultRule rule) override;
  void remove(size_t id) override;
  void clear() override;
  uint64_t calls(const std::string &routine) const override;
  std::vector<InjectedFault> injected() const override;
  void recordSites(bool on) override;
  std::vector<FaultSite> sites() const override;
  bool shouldFail(const char *routine, uint32_t tag = 0) override;
  // For the kernel's own routines, with the call site already captured; the
  // routine's name is a literal (it is kept by its address).
  bool shouldFailAt(const char *routine, uint32_t tag, const Site &site);

 private:
  struct Entry {
    size_t id;
    FaultRule rule;
    uint64_t matched = 0;
    uint64_t failed = 0;
    std::mt19937_64 random;
  };
  // A routine's count of calls, found by the address of its name: the names
  // are the routines' own literals, so a call with no rule to match and no
  // sites to record counts itself without the lock.
  struct Counter {
    std::atomic<const char *> routine{nullptr};
    std::atomic<uint64_t> calls{0};
  };
  Counter *counterFor(const char *routine);  // nullptr when every counter is taken
  // The rules and the sites; counted in `counter`, or by name when none.
  bool check(const char *routine, uint32_t tag, const Site &site, Counter *counter);
  void noteQuietLocked() { quiet_.store(rules_.empty() && !recording_, std::memory_order_release); }

  mutable SpinThenBlockMutex mutex_;
  std::vector<Entry> rules_;
  static constexpr size_t kCounters = 64;
  std::array<Counter, kCounters> counters_;
  std::atomic<size_t> counterCount_{0};             // counters in use, published after their name
  // By name: the routines beyond the counters, and the callers of shouldFail().
  std::map<std::string, uint64_t, std::less<>> calls_;
  std::vector<InjectedFault> injected_;
  size_t nextId_ = 1;
  bool recording_ = false;
  std::atomic<bool> quiet_{true};  // no rule and no recording of sites
  size_t callerRules_ = 0;  // rules that match on 'callers'
  std::vector<FaultSite> sites_;
};

// ---------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------
constexpr ULONG kTagStrings = 0x67727453;  // "Strg": strings the system allocates
constexpr ULONG kTagIo = 0x20206F49;       // "Io  ": I/O manager buffers
constexpr ULONG kTagNone = 0x656E6F4E;     // "None": ExAllocatePool

class PoolState {
 public:
  PoolState(uint8_t fill, BlockCache &blocks) : fill_(fill), cache_(blocks) {}
  ~PoolState();
  // nullptr on injected failure. 'routine' names the fault-injection point.
  void *allocate(POOL_TYPE type, SIZE_T size, ULONG tag, const Site &site,
                 const char *routine = "ExAllocatePoolWithTag", bool inject = true);
  // false when the block is unknown (error already recorded).
  bool free(void *block, std::optional<ULONG> tag, const char *routine);
  bool owns(const void *block) const;
  // True when the address lies in a live block of paged pool.
  bool inPagedPool(const void *address) const;
  size_t live() const;
  std::string leakReport() const;  // grouped by tag and site
  size_t leakCount() const;
  void releaseAll();
  PoolHighWater highWater() const;
  void resetHighWater();

 private:
  void countLocked(ULONG tag, SIZE_T size, bool add);
  struct Block {
    SIZE_T size;
    ULONG tag;
    POOL_TYPE type;
    Site site;
    uint64_t sequence;
  };
  mutable SpinThenBlockMutex mutex_;
  std::unordered_map<void *, Block> blocks_;
  std::map<uintptr_t, SIZE_T> pagedBlocks_;  // the live blocks of paged pool, by address
  // Map nodes kept for reuse, so that allocating and freeing move no node
  // through the C library either.
  std::vector<std::unordered_map<void *, Block>::node_type> spareBlocks_;
  std::vector<std::unordered_map<void *, uint64_t>::node_type> spareFrees_;
  // The last frees, oldest first, each with its number, so that a free of a
  // block freed lately reads as a double free; the map has the number of
  // each block's latest free while it is not allocated again.
  static constexpr size_t kRecentFrees = 4096;
  std::deque<std::pair<void *, uint64_t>> recentlyFreed_;
  std::unordered_map<void *, uint64_t> lastFreeOf_;
  uint64_t frees_ = 0;
  uint64_t sequence_ = 0;
  uint8_t fill_;
  BlockCache &cache_;
  PoolUsage inUse_;
  std::map<ULONG, PoolUsage> inUseByTag_;
  PoolHighWater highWater_;
};

std::string tagText(ULONG tag);

// ---------------------------------------------------------------------------
// Objects: drivers, devices, files, threads, handles
// ---------------------------------------------------------------------------
class BusAdapter;

struct DeviceRecord {
  PDEVICE_OBJECT device = nullptr;
  size_t allocationSize = 0;
  std::string label;
  PDEVICE_OBJECT attachedTo = nullptr;  // the device below (this one's lower)
  long obReferences = 0;
  bool deletePending = false;  // IoDeleteDevice with references left: freed with the last one
  bool deleted = false;
  // PDOs: the Plug and Play manager has begun removing the device's stack;
  // the I/O manager admits no new open on it.
  bool removalUnderWay = false;
  // Device node (PDOs)
  std::string instancePath;
  bool instanceKey = false;
  std::shared_ptr<BusDriver> bus;  // set for PDOs of the emulation's buses
  std::unique_ptr<PdoDescription> description;
  DEVICE_POWER_STATE busPowerState = PowerDeviceUnspecified;
  PIRP heldWaitWake = nullptr;
  // PoSetPowerState, by POWER_STATE_TYPE (system, device).
  POWER_STATE poState[2]{};
  // The power manager's two queues of this device object (system, device
  // power): one query- or set-power IRP active in each, the next held until
  // PoStartNextPowerIrp for the active one.
  struct PowerQueue {
    PIRP active = nullptr;
    std::shared_ptr<IrpRecord> activeRecord;
    std::deque<PIRP> held;
  };
  PowerQueue powerQueues[2];
};

struct DriverRecord {
  PDRIVER_OBJECT driver = nullptr;
  std::string name;
  std::unique_ptr<DRIVER_EXTENSION> extension;
  std::u16string nameBuffer;
  int devicesCreated = 0;
  std::shared_ptr<BusDriver> bus;
};

enum class HandleKind { Key, Thread };

struct HandleEntry {
  HandleKind kind;
  std::string keyPath;  // registry: canonical path
  ACCESS_MASK access = 0;
  KernelThread *thread = nullptr;
  Site site;
};

class ObjectState {
 public:
  SpinThenBlockMutex mutex;
  std::map<PDEVICE_OBJECT, std::unique_ptr<DeviceRecord>> devices;
  std::map<PDRIVER_OBJECT, std::unique_ptr<DriverRecord>> drivers;
  std::map<uintptr_t, std::pair<uintptr_t, std::string>> deletedRanges;  // start -> end, label
  // !deletedRanges.empty(), written with it, read without the lock: the
  // checks made on every spin lock and event need no lock until a device
  // has been deleted.
  std::atomic<bool> anyDeleted{false};
  std::set<PFILE_OBJECT> files;
  std::map<KernelThread *, int> threadObjects;
  std::map<HANDLE, HandleEntry> handles;
  uintptr_t nextHandle = 0x104;

  DeviceRecord *device(PDEVICE_OBJECT device);  // live devices only; lock held
  // Checks that the address is not inside a deleted device; records an error.
  bool checkNotDeleted(const void *address, const char *routine);
  bool isDeleted(const void *address);  // no record
  HANDLE addHandle(HandleEntry entry);  // lock held
};

// ---------------------------------------------------------------------------
// IRPs and MDLs
// ---------------------------------------------------------------------------
enum class IrpKind { DriverAllocated, Threaded, Asynchronous, User, System };

struct IrpLocationState {
  bool reached = false;  // the completion walk processed this location
  NTSTATUS status = 0;   // IoStatus.Status when it did
  bool pending = false;  // SL_PENDING_RETURNED it found there
  uint64_t pass = 0;     // the dispatch call it belongs to (IrpRecord::passes)
};

struct IrpRecord {
  PIRP irp = nullptr;
  IrpKind kind = IrpKind::DriverAllocated;
  uint64_t serial = 0;
  Site site;
  SpinThenBlockMutex mutex;
  bool sent = false;
  bool outstanding = false;  // sent and not yet stopped or finished by a completion walk
  bool completing = false;   // a completion walk is running
  uint64_t walks = 0;        // completion walks started; the latest one owns 'completing'
  int routineDepth = 0;      // completion routines running for it
  bool reusedInRoutine = false;
  bool finished = false;     // reached the final step
  bool freed = false;
  bool abandoned = false;    // reached the final step it must not reach
  std::vector<IrpLocationState, CachedAllocator<IrpLocationState>> locations;  // index 1..StackCount
  // Dispatch calls numbered as they start. A completion routine may send the
  // IRP to the same location again before the earlier dispatch call has
  // returned; that call's state is kept here until it looks at it.
  uint64_t passes = 0;
  std::set<uint64_t> openPasses;
  std::map<uint64_t, IrpLocationState> earlierPasses;
  // Devices that passed the IRP down, with the location it went to, until the
  // completion walk brings it back above that location.
  struct Sender {
    PDEVICE_OBJECT device;
    int location;
  };
  std::vector<Sender> senders;
  // Final step of user and system IRPs.
  std::function<void(PIRP)> finalStep;
  // Threaded IRPs (and user IRPs: builder only).
  ThreadRecord *builder = nullptr;  // scheduler mutex
  bool disassociated = false;       // its thread ended first (scheduler mutex)
  KernelThread *builderObject = nullptr;
  void *outputBuffer = nullptr;
  ULONG outputLength = 0;
  bool copyBack = false;
  // Power bookkeeping.
  bool power = false;
  bool powerUnqueued = false;  // wait-wake, power sequence: no PoStartNextPowerIrp owed
  int dispatches = 0;
  int startNextCalls = 0;
};

class IrpState {
 public:
  explicit IrpState(BlockCache &blocks) : cache(blocks) {}
  SpinThenBlockMutex mutex;
  BlockCache &cache;
  std::unordered_map<PIRP, std::shared_ptr<IrpRecord>> live;
  std::deque<std::pair<PIRP, std::shared_ptr<IrpRecord>>> quarantine;
  uint64_t serial = 0;

  PIRP allocate(CCHAR stackSize, IrpKind kind, const Site &site, bool inject,
                const char *routine);
  std::shared_ptr<IrpRecord> find(PIRP irp);  // live only
  bool wasFreed(PIRP irp);
  void release(PIRP irp, const std::shared_ptr<IrpRecord> &record);
  std::string leakReport(size_t &count);
  void releaseAll();
};

// The platform's 32-bit MDL: a 28-byte header and one 4-byte page number per
// page spanned, its Size field within 65535 (emu::kMaxMdlPages). IoAllocateMdl
// returns NULL beyond.
constexpr size_t kMdlHeaderSize32 = 28;

struct MdlRecord {
  size_t pages = 0;
  Site site;
  bool userLocked = false;
};

class MdlState {
 public:
  explicit MdlState(BlockCache &blocks) : cache(blocks) {}
  SpinThenBlockMutex mutex;
  BlockCache &cache;
  std::unordered_map<PMDL, MdlRecord> live;
  std::set<PMDL> freed;
  // Nodes of both kept for reuse (see BlockCache).
  std::vector<std::unordered_map<PMDL, MdlRecord>::node_type> spareLive;
  std::vector<std::set<PMDL>::node_type> spareFreed;
  static size_t blockSize(size_t pages);
  // Lock held. An MDL allocated again at a freed one's address is no
  // longer a freed one.
  void noteAllocated(PMDL mdl);
  // Lock held: takes a live MDL off the books and counts it as freed;
  // returns the size of its block.
  size_t forget(std::unordered_map<PMDL, MdlRecord>::iterator it);
  std::string leakReport(size_t &count);
  void releaseAll();
};

PMDL allocateMdl(PVOID address, ULONG length, const Site &site, bool inject);
void freeMdlChain(PMDL mdl);

// ---------------------------------------------------------------------------
// Spin lock order
// ---------------------------------------------------------------------------
class LockOrder {
 public:
  // Records that 'held' was held while 'acquired' was taken; returns a
  // description of a cycle if this order contradicts an earlier one.
  std::optional<std::string> add(const void *held, const void *acquired);
  void forget(const void *lock);
  void forgetRange(uintptr_t start, uintptr_t end);

 private:
  bool reaches(const void *from, const void *to, std::set<const void *> &seen);
  SpinThenBlockMutex mutex_;
  std::map<const void *, std::set<const void *>> edges_;
  std::set<std::pair<const void *, const void *>> reported_;
};

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------
struct RegistryKey {
  std::string name;  // as created
  std::map<std::string, std::unique_ptr<RegistryKey>> subkeys;  // lower-case name
  struct Value {
    std::string name;
    ULONG type;
    std::vector<uint8_t> data;
  };
  std::map<std::string, Value> values;  // lower-case name
};

class RegistryState final : public Registry {
 public:
  RegistryState();
  void createKey(const std::string &path) override;
  bool keyExists(const std::string &path) const override;
  void deleteKey(const std::string &path) override;
  void setValue(const std::string &path, const std::string &name, uint32_t type,
                std::vector<uint8_t> data) override;
  void setDword(const std::string &path, const std::string &name, uint32_t value) override;
  void setString(const std::string &path, const std::string &name,
                 const std::string &value) override;
  std::optional<RegistryValue> value(const std::string &path,
                                     const std::string &name) const override;
  void deleteValue(const std::string &path, const std::string &name) override;
  std::vector<std::string> subkeys(const std::string &path) const override;
  std::vector<std::string> valueNames(const std::string &path) const override;

  mutable std::mutex mutex;
  RegistryKey root;  // "\Registry"
  RegistryKey *find(const std::string &path);  // lock held; canonical or raw path
  RegistryKey *create(const std::string &path, bool *created = nullptr);  // lock held
  static std::vector<std::string> split(const std::string &path);
  static std::string canonical(const std::string &path);
};

// ---------------------------------------------------------------------------
// Device interfaces and user memory
// ---------------------------------------------------------------------------
struct InterfaceRecord {
  std::string link;  // "\??\USB#...#{guid}"
  GUID guid;
  PDEVICE_OBJECT pdo;
  bool enabled = false;
};

class InterfaceState {
 public:
  std::mutex mutex;
  std::vector<InterfaceRecord> interfaces;
};

class UserMemoryState {
 public:
  SpinThenBlockMutex mutex;
  struct Range {
    uintptr_t start;
    uintptr_t end;
    bool writable;
  };
  std::map<uint64_t, Range> ranges;
  uint64_t next = 1;
  uint64_t add(const void *address, size_t length, bool writable);
  void remove(uint64_t id);
  bool contains(const void *address, size_t length, bool write);
};

class UserSpaceState;
class PnpState;

// ---------------------------------------------------------------------------
// The machine
// ---------------------------------------------------------------------------
class ClockView final : public Clock {
 public:
  explicit ClockView(Scheduler &scheduler) : scheduler_(scheduler) {}
  int64_t now() const override { return scheduler_.now(); }
  int64_t systemTime() const override { return Scheduler::kBootSystemTime + scheduler_.now(); }
  void advance(int64_t units) override { scheduler_.advance(units); }
  double scale() const override { return scheduler_.scale(); }

 private:
  Scheduler &scheduler_;
};

}  // namespace emu::detail

namespace emu {

struct Machine::Impl {
  explicit Impl(const MachineOptions &options);
  ~Impl();

  MachineOptions options;
  detail::Scheduler scheduler;
  detail::ClockView clock;
  detail::VerifierState verifier;
  detail::TraceState trace;
  detail::FaultState faults;
  BlockCache blocks;  // before the states that use it, so it ends after them
  detail::PoolState pool;
  detail::ObjectState objects;
  detail::IrpState irps;
  detail::MdlState mdls;
  detail::LockOrder lockOrder;
  detail::RegistryState registry;
  detail::InterfaceState interfaces;
  detail::UserMemoryState userMemory;
  std::unique_ptr<detail::PnpState> pnp;
  std::unique_ptr<detail::UserSpaceState> user;
  KSPIN_LOCK cancelLock = 0;
  std::atomic<uint32_t> nextThreadId{1};
  std::vector<std::thread> systemThreads;  // under objects.mutex
  std::vector<std::thread::id> endedSystemThreads;  // under objects.mutex: to be joined
  std::unique_ptr<detail::ThreadRecord> mainThread;
  bool finished = false;
  std::string finalReport;
  // Called after a file object was released, with no lock held, so that the
  // Plug and Play manager can send a remove that waited for the last handle.
  std::function<void()> fileReleased;  // under objects.mutex
};

}  // namespace emu

namespace emu::detail {

Machine::Impl &M();  // the current machine; aborts when there is none
inline VerifierState &verifier() { return M().verifier; }
void violation(Rule rule, const std::string &message, const void *irp = nullptr);
// Records IrqlTooHigh when the current level is above 'maximum'.
void requireIrql(const char *routine, KIRQL maximum);
bool inPagedPool(const void *address);  // for the USB bus's checks
std::string describeDevice(PDEVICE_OBJECT device);
std::string describeIrp(PIRP irp);
std::string hex(uintptr_t value);
std::u16string toU16(const std::string &text);
std::string toUtf8(const char16_t *text, size_t length);
std::string lower(std::string text);
size_t wideLength(const WCHAR *text);

// Trace helpers.
void traceDispatch(PDEVICE_OBJECT device, PIRP irp, PIO_STACK_LOCATION location);
void traceComplete(PIRP irp, const char *what);
void tracePower(const std::string &text, PDEVICE_OBJECT device = nullptr);
void tracePnp(const std::string &text, PDEVICE_OBJECT device = nullptr);
// A power IRP's request in words: "IRP_MN_SET_POWER system S3".
std::string describePowerRequest(PIO_STACK_LOCATION location);
// A power-kind line for a power IRP at a device (sent, ended), with the
// IRP, its codes and status.
void tracePowerIrp(const std::string &what, PDEVICE_OBJECT device, PIRP irp,
                   PIO_STACK_LOCATION location);

// The I/O manager internals used by the user side, Plug and Play and power.
NTSTATUS callDriver(PDEVICE_OBJECT device, PIRP irp, bool power);
// As a thread ends: cancels the requests queued to it and waits for them for
// at most kThreadIoCancelWait of emulated time.
void cancelThreadIo(ThreadRecord &thread);
constexpr int64_t kThreadIoCancelWait = 5LL * 60 * 10000000;  // five minutes
void completeRequest(PIRP irp);
std::shared_ptr<IrpRecord> irpRecord(PIRP irp);
PIRP allocateSystemIrp(CCHAR stackSize, IrpKind kind, std::function<void(PIRP)> finalStep);
void freeSystemIrp(PIRP irp);
NTSTATUS NTAPI defaultDispatch(PDEVICE_OBJECT device, PIRP irp);
PDEVICE_OBJECT topOfStack(PDEVICE_OBJECT device);

// Harness waits: blocks the calling emulated thread until ready() (under the
// scheduler lock) holds; object identifies what is waited on for reports.
// Throws DeadlockError on deadlock; false on time-out.
bool harnessWait(const void *object, const std::string &what,
                 const std::function<bool()> &ready, int64_t timeout = -1);
void harnessNotify(const void *object);

}  // namespace emu::detail

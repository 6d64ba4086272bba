// The emulated machine: one per process at a time, created and torn down by
// each test. It owns everything the kernel routines work on: threads and
// their IRQLs, the clock, pool, objects, registry, device interfaces, the
// Plug and Play and power side, the verifier and the trace.
//
// Usage:
//   emu::MachineOptions options;
//   options.clockScale = 0;        // time moves only by idle skips and advance()
//   options.tracing = true;
//   emu::Machine machine(options); // the creating thread becomes an emulated thread
//   ... machine.pnp(), machine.user(), machine.registry(), machine.faults() ...
//   std::string problems = machine.finish();  // end checks (the destructor runs them too)
//
// Emulation parts reach the machine of the moment with emu::Machine::current().
// The end checks report leaks (pool by tag and call site, IRPs, MDLs, device
// objects, threads, handles) as verifier errors; with
// MachineOptions::abortOnUnreportedErrors the destructor aborts the process
// when errors were recorded that nobody looked at (finish() not called).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "emu/faults.h"
#include "emu/pnp.h"
#include "emu/registry.h"
#include "emu/threads.h"
#include "emu/trace.h"
#include "emu/user.h"
#include "emu/verifier.h"

namespace emu {

// What a wait does when the watchdog finds every emulated thread blocked in
// an untimed wait with no timer or work pending.
enum class DeadlockAction {
  Throw,  // the blocked waits throw emu::DeadlockError (caught by thread wrappers)
  Abort,  // print the report and abort the process
};

// The platform release whose behaviour the emulation follows where releases
// differ. Only RtlQueryRegistryValues tells them apart so far: Windows 2000
// ignores RTL_QUERY_REGISTRY_TYPECHECK, which Windows 8 introduced.
enum class PlatformVersion {
  Windows2000,  // the oldest release the driver supports
  Windows8,
};

struct MachineOptions {
  // Real seconds per emulated second; 0 freezes time except for idle skips
  // and Clock::advance().
  double clockScale = 1.0;
  // When every emulated thread is blocked, jump to the earliest due time.
  bool skipIdleTime = true;
  bool verifier = true;
  bool tracing = false;
  size_t traceCapacity = 20000;
  DeadlockAction onDeadlock = DeadlockAction::Throw;
  // Pool memory is not zeroed on the platform; fresh blocks are filled with
  // this byte so that returned uninitialised memory stands out.
  uint8_t poolFill = 0xC5;
  // Print verifier messages to stderr as they are recorded.
  bool echoVerifier = false;
  std::string threadName = "test";
  PlatformVersion platform = PlatformVersion::Windows2000;
};

// Pool in use: bytes asked for and blocks, in all and by tag.
struct PoolUsage {
  size_t bytes = 0;
  size_t allocations = 0;
  friend bool operator==(const PoolUsage &, const PoolUsage &) = default;
};
struct PoolHighWater {
  PoolUsage total;                    // the most in use at one time
  std::map<uint32_t, PoolUsage> byTag;  // each tag's own peak
};

// Thrown out of emulated waits that the watchdog found deadlocked.
struct DeadlockError : std::runtime_error {
  explicit DeadlockError(const std::string &report)
      : std::runtime_error("emulated deadlock:\n" + report) {}
};

// Thrown by KeBugCheckEx and by fatal misuse the platform would crash on.
struct BugCheckError : std::runtime_error {
  BugCheckError(uint32_t bugCheckCode, const std::string &message)
      : std::runtime_error(message), code(bugCheckCode) {}
  uint32_t code;
};

class Machine {
 public:
  explicit Machine(MachineOptions options = {});
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  static Machine &current();
  static Machine *currentOrNull();

  const MachineOptions &options() const;
  Verifier &verifier();
  FaultInjector &faults();
  Registry &registry();
  Clock &clock();
  Trace &trace();
  Pnp &pnp();
  UserSpace &user();

  // Runs the end checks once (leaks, live threads) and returns the verifier
  // report of what is unacknowledged ("" when clean). Later calls return
  // the report again without new checks.
  std::string finish();

  // Live counts, for tests of the emulation itself.
  size_t livePoolBlocks() const;
  size_t liveIrps() const;
  size_t liveMdls() const;
  size_t liveDevices() const;
  // The pool's high-water mark since the machine started or the last reset
  // (which starts it again from what is in use now).
  PoolHighWater poolHighWater() const;
  void resetPoolHighWater();

  struct Impl;
  Impl &impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Name of a status code ("STATUS_PENDING"), or its hex value.
std::string statusName(NTSTATUS status);
// UTF-16 (as the kernel strings hold it) to UTF-8 and back.
std::string narrow(const WCHAR *text, size_t length);
std::string narrow(const UNICODE_STRING &text);
std::u16string widen(const std::string &text);

}  // namespace emu

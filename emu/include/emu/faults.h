// Fault injection: make any allocating routine of the emulation fail, to walk
// a driver's failure paths.
//
// Usage:
//   machine.faults().add(emu::FaultRule::nthCall("IoAllocateIrp", 1));
//   machine.faults().add(emu::FaultRule::always("ExAllocatePoolWithTag").withTag('mdW '));
//   machine.faults().add(emu::FaultRule::always("").withSite("CfkResetPipe"));
//   machine.faults().add(emu::FaultRule::randomly(0.1, /*seed*/ 42));
//   machine.faults().recordSites(true);   // ... run ...; machine.faults().sites()
//   machine.faults().add(emu::FaultRule::nthCall(s.routine, 2).withTag(s.tag).withCallers(s.site));
//
// Routines that consult the rules (their name is the rule's routine):
//   ExAllocatePoolWithTag (also for ExAllocatePool), IoAllocateIrp, IoAllocateMdl,
//   IoBuildDeviceIoControlRequest, IoBuildSynchronousFsdRequest,
//   IoBuildAsynchronousFsdRequest, IoCreateDevice, IoRegisterDeviceInterface,
//   IoSetDeviceInterfaceState, IoAttachDeviceToDeviceStack (returns no device),
//   PoRequestPowerIrp, PsCreateSystemThread, RtlAnsiStringToUnicodeString,
//   RtlUnicodeStringToAnsiString (both only when they allocate), and whatever
//   other emulation parts (the USB library) register through shouldFail().
// A site is matched against the names of the calling driver routines (the
// first few frames above the emulation), by substring; 'callers' instead
// matches the whole chain of calling routines as sites() records it
// ("CfkAllocatePool <- CfkResetPipe <- ..."), from its start, whole names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {

struct FaultRule {
  std::string routine;          // empty: every allocating routine
  std::optional<uint32_t> tag;  // pool tag ("Wdm " is 0x206D6457)
  std::string site;             // substring of a calling routine's name
  std::string callers;          // start of the call's chain of calling routines
  uint64_t nth = 0;             // fail from the nth matching call on (1-based); 0: any call
  uint64_t count = 1;           // failures in total; 0: unlimited
  double probability = 1.0;     // chance that a matching call fails
  uint64_t seed = 0;

  static FaultRule nthCall(std::string routine, uint64_t n) {
    FaultRule r;
    r.routine = std::move(routine);
    r.nth = n;
    return r;
  }
  static FaultRule always(std::string routine) {
    FaultRule r;
    r.routine = std::move(routine);
    r.count = 0;
    return r;
  }
  static FaultRule randomly(double probability, uint64_t seed, std::string routine = {}) {
    FaultRule r;
    r.routine = std::move(routine);
    r.probability = probability;
    r.seed = seed;
    r.count = 0;
    return r;
  }
  FaultRule withTag(uint32_t t) const {
    FaultRule r = *this;
    r.tag = t;
    return r;
  }
  FaultRule withSite(std::string s) const {
    FaultRule r = *this;
    r.site = std::move(s);
    return r;
  }
  FaultRule withCallers(std::string chain) const {
    FaultRule r = *this;
    r.callers = std::move(chain);
    return r;
  }
  FaultRule times(uint64_t n) const {
    FaultRule r = *this;
    r.count = n;
    return r;
  }
};

struct InjectedFault {
  std::string routine;
  uint32_t tag = 0;
  std::string site;
  uint64_t call = 0;  // the routine's call number
};

// A place that called a fallible routine, as recorded by recordSites().
struct FaultSite {
  std::string routine;
  uint32_t tag = 0;
  std::string site;    // calling routines, innermost first, " <- " between
  uint64_t calls = 0;  // calls seen there while recording
};

class FaultInjector {
 public:
  virtual ~FaultInjector() = default;
  virtual size_t add(FaultRule rule) = 0;  // returns an id for remove()
  virtual void remove(size_t id) = 0;
  virtual void clear() = 0;
  // Calls seen per routine since the machine started (whether failed or not).
  virtual uint64_t calls(const std::string &routine) const = 0;
  virtual std::vector<InjectedFault> injected() const = 0;
  // Recording of every (routine, tag, calling routines) seen from now on,
  // failed or not, in the order first seen. Off at start; turning it on
  // forgets what was recorded before.
  virtual void recordSites(bool on) = 0;
  virtual std::vector<FaultSite> sites() const = 0;
  // For emulation parts with allocating routines of their own: true when
  // the call must fail. 'tag' 0 means none.
  virtual bool shouldFail(const char *routine, uint32_t tag = 0) = 0;
};

}  // namespace emu

// The verifier record, the trace, fault injection and call-site names.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <link.h>
#include <pthread.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "internal.h"

namespace emu {

// The macro turns one list into both the case labels and the returned text, so a name always
// matches its enumerator. With no default case, a compiler that warns on unhandled enumerators can
// point out a rule added to Rule but not here. A value outside the list falls through to "?".
const char *ruleName(Rule rule) {
  switch (rule) {
#define EMU_RULE(name) \
  case Rule::name:     \
    return #name;
    EMU_RULE(IrqlTooHigh)
    EMU_RULE(IrqlWaitAtDispatch)
    EMU_RULE(IrqlBadRaise)
    EMU_RULE(IrqlBadLower)
    EMU_RULE(IrqlNotRestored)
    EMU_RULE(SpinLockNotHeld)
    EMU_RULE(SpinLockRecursive)
    EMU_RULE(SpinLockHeldInWait)
    EMU_RULE(SpinLockOrderCycle)
    EMU_RULE(SpinLockWrongLevel)
    EMU_RULE(SpinLockIrqlLowered)
    EMU_RULE(IrpDoubleCompletion)
    EMU_RULE(IrpCompletedOwnedByLower)
    EMU_RULE(IrpCompletedWithPending)
    EMU_RULE(IrpCompletedWithCancelRoutine)
    EMU_RULE(IrpFreedInUse)
    EMU_RULE(IrpPendingNotMarked)
    EMU_RULE(IrpMarkedPendingNotReturned)
    EMU_RULE(IrpStatusMismatch)
    EMU_RULE(IrpNotCompleted)
    EMU_RULE(IrpPendingNotPropagated)
    EMU_RULE(IrpInformationTooLarge)
    EMU_RULE(IrpDriverAllocatedReachedFinal)
    EMU_RULE(IrpNoMoreStackLocations)
    EMU_RULE(IrpRoutineReusedWithoutStop)
    EMU_RULE(IrpCancelLockNotReleased)
    EMU_RULE(IrpInvalid)
    EMU_RULE(IrpSystemOwnedFreed)
    EMU_RULE(IrpCallWithCancelRoutine)
    EMU_RULE(IrpPassedOwnedByLower)
    EMU_RULE(IrpCancelRoutineBelow)
    EMU_RULE(IrpStatusInvalid)
    EMU_RULE(IrpEventAlreadySignalled)
    EMU_RULE(IrpReinitializeWrongKind)
    EMU_RULE(PnpIrpStatusNotInitialized)
    EMU_RULE(PowerIrpWithoutStartNext)
    EMU_RULE(PowerStartNextOffLocation)
    EMU_RULE(PowerIrpViaIoCallDriver)
    EMU_RULE(PowerIrpDriverAllocated)
    EMU_RULE(PowerQueueBlocked)
    EMU_RULE(PowerTransitionStuck)
    EMU_RULE(PowerSystemSetFailed)
    EMU_RULE(DeviceDeleteInUse)
    EMU_RULE(DeviceUsedAfterDelete)
    EMU_RULE(DeviceInvalid)
    EMU_RULE(ObjectReferenceInvalid)
    EMU_RULE(PnpIdInvalid)
    EMU_RULE(PnpIdTooLong)
    EMU_RULE(PnpDeleteInSurpriseRemoval)
    EMU_RULE(PnpRemoveFailed)
    EMU_RULE(PnpUnhandledCompleted)
    EMU_RULE(DeviceInitializingLeft)
    EMU_RULE(DevicePowerPagableMismatch)
    EMU_RULE(DeviceBufferedAndDirect)
    EMU_RULE(DeviceNotPdo)
    EMU_RULE(PnpPassedDownUnhandled)
    EMU_RULE(PoolDoubleFree)
    EMU_RULE(PoolForeignFree)
    EMU_RULE(PoolTagMismatch)
    EMU_RULE(MdlInvalid)
    EMU_RULE(MdlPartialOutOfRange)
    EMU_RULE(MdlReuseWithoutPrepare)
    EMU_RULE(MdlTooLarge)
    EMU_RULE(PoolZeroSize)
    EMU_RULE(PoolPagedAtDispatch)
    EMU_RULE(CopyOverlap)
    EMU_RULE(ObjectUninitialized)
    EMU_RULE(RegistryDirectTypeUnchecked)
    EMU_RULE(RegistryDirectNoName)
    EMU_RULE(UsbResetWithPending)
    EMU_RULE(UsbBufferPaged)
    EMU_RULE(ThreadExitState)
    EMU_RULE(LeakPool)
    EMU_RULE(LeakIrp)
    EMU_RULE(LeakMdl)
    EMU_RULE(LeakDevice)
    EMU_RULE(LeakThread)
    EMU_RULE(LeakHandle)
    EMU_RULE(Deadlock)
    EMU_RULE(BugCheck)
    EMU_RULE(AssertionFailed)
#undef EMU_RULE
  }
  return "?";
}

const char *traceKindName(TraceKind kind) {
  switch (kind) {
    case TraceKind::Dispatch:
      return "dispatch";
    case TraceKind::Complete:
      return "complete";
    case TraceKind::Urb:
      return "urb";
    case TraceKind::Power:
      return "power";
    case TraceKind::Pnp:
      return "pnp";
    case TraceKind::Verifier:
      return "verifier";
    case TraceKind::Note:
      return "note";
  }
  return "?";
}

// Which fields appear depends on the kind. Dispatch and Complete show the irp and its codes,
// Complete and Urb show status and information, and the rest show only the common prefix, device
// name and text. Times are divided by 10 with integer division, so 12345 prints as t=1234us.
std::string Trace::format(const TraceEvent &e) {
  std::ostringstream out;
  out << "t=" << e.time / 10 << "us #" << e.sequence << " [" << e.thread << " IRQL " << e.irql
      << "] " << traceKindName(e.kind);
  if (!e.deviceName.empty()) out << ' ' << e.deviceName;
  if (e.kind == TraceKind::Dispatch || e.kind == TraceKind::Complete) {
    // The stream goes back to decimal here because the hex setting sticks and would otherwise
    // change how information is printed below.
    out << " irp=" << e.irp << " mj=0x" << std::hex << e.major << " mn=0x" << e.minor << std::dec;
  }
  if (e.kind == TraceKind::Complete || e.kind == TraceKind::Urb) {
    out << ' ' << statusName(e.status) << " info=" << e.information;
  }
  if (!e.text.empty()) out << ' ' << e.text;
  return out.str();
}

}  // namespace emu

namespace emu::detail {

// ---------------------------------------------------------------------------
// Verifier
// ---------------------------------------------------------------------------
void VerifierState::record(Rule rule, const std::string &message, const void *irp) {
  if (!enabled_) return;
  Violation v;
  v.rule = rule;
  v.message = message;
  v.thread = currentThreadName();
  v.irp = irp;
  Machine *machine = Machine::currentOrNull();
  // With no current machine there is no clock to read and no trace to write to, so the time stays
  // at its default and the violation lives only in this list.
  if (machine) v.time = machine->impl().scheduler.now();
  {
    // The number is taken and the entry appended under one lock, so list order and sequence order
    // agree. The lock ends before the echo and the trace call, so the trace's own lock is not
    // taken while this one is held.
    std::lock_guard lock(mutex_);
    v.sequence = ++sequence_;
    violations_.push_back(v);
  }
  if (echo_) {
    std::fprintf(stderr, "emu verifier: %s: %s (thread %s)\n", ruleName(rule), message.c_str(),
                 v.thread.c_str());
  }
  if (machine) {
    TraceEvent e;
    e.kind = TraceKind::Verifier;
    e.irp = irp;
    e.text = std::string(ruleName(rule)) + ": " + message;
    machine->impl().trace.record(std::move(e));
  }
}

// Returns copies of the violations no expect() call has claimed yet, so the caller can read them
// while other threads keep recording.
std::vector<Violation> VerifierState::errors() const {
  std::lock_guard lock(mutex_);
  std::vector<Violation> out;
  for (const Violation &v : violations_) {
    if (!v.acknowledged) out.push_back(v);
  }
  return out;
}

std::vector<Violation> VerifierState::all() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

// Counts acknowledged violations too, so the result does not drop after expect() has claimed some
// of them.
size_t VerifierState::count(Rule rule) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const Violation &v : violations_) n += v.rule == rule;
  return n;
}

// Claims every open violation of the rule and returns how many were newly claimed. With three open
// ones the first call returns 3 and an immediate second call returns 0. Claimed entries stay in
// all() and count() but disappear from errors() and report().
size_t VerifierState::expect(Rule rule) {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (Violation &v : violations_) {
    if (v.rule == rule && !v.acknowledged) {
      v.acknowledged = true;
      n++;
    }
  }
  return n;
}

// Only the list is emptied. sequence_ runs on, so later violations never reuse the number of an
// earlier one.
void VerifierState::clear() {
  std::lock_guard lock(mutex_);
  violations_.clear();
}

std::string VerifierState::report() const {
  std::lock_guard lock(mutex_);
  std::ostringstream out;
  for (const Violation &v : violations_) {
    if (v.acknowledged) continue;
    out << ruleName(v.rule) << " [thread " << v.thread << ", t=" << v.time / 10 << "us";
    if (v.irp) out << ", irp " << v.irp;
    out << "]: " << v.message << '\n';
  }
  return out.str();
}

// ---------------------------------------------------------------------------
// Trace
// ---------------------------------------------------------------------------
void TraceState::record(TraceEvent event) {
  if (!enabled_) return;
  Machine *machine = Machine::currentOrNull();
  if (machine) event.time = machine->impl().scheduler.now();
  if (event.thread.empty()) event.thread = currentThreadName();
  event.irql = currentIrql();
  std::lock_guard lock(mutex_);
  // Numbering and appending share the lock, so events_ stays in sequence order. Past capacity_ the
  // oldest events are dropped, which shows up as a first sequence number above 1.
  event.sequence = ++sequence_;
  events_.push_back(std::move(event));
  while (events_.size() > capacity_) events_.pop_front();
}

void TraceState::note(const std::string &text) {
  TraceEvent e;
  e.kind = TraceKind::Note;
  e.text = text;
  record(std::move(e));
}

std::vector<TraceEvent> TraceState::events() const {
  std::lock_guard lock(mutex_);
  return std::vector<TraceEvent>(events_.begin(), events_.end());
}

std::string TraceState::tail(size_t count) const {
  std::lock_guard lock(mutex_);
  std::ostringstream out;
  // The comparison keeps the unsigned subtraction from wrapping. With 10 events and a count of 3
  // printing starts at index 7, while a count of 20 starts at 0 and prints them all.
  size_t start = events_.size() > count ? events_.size() - count : 0;
  for (size_t i = start; i < events_.size(); ++i) out << Trace::format(events_[i]) << '\n';
  return out.str();
}

void TraceState::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// ---------------------------------------------------------------------------
// Call sites
// ---------------------------------------------------------------------------
namespace {

std::mutex g_symbolMutex;  // guards only the cache of an immutable mapping

// A function-local static is built on first use, so a call made during static initialization still
// finds a constructed map. Callers hold g_symbolMutex around each use of the reference.
std::map<void *, std::string> &symbolCache() {
  static std::map<void *, std::string> cache;
  return cache;
}

}  // namespace

// The executable's full symbol table (the dynamic one lacks functions with
// internal linkage), read once from the program file.
class ExecutableSymbols {
 public:
  // Each early return leaves entries_ empty, which makes find() answer nullptr and sends
  // symbolize() on to dladdr. Failing to read the program file therefore costs names with internal
  // linkage but is not an error.
  ExecutableSymbols() {
    Dl_info self{};
    if (!dladdr(reinterpret_cast<void *>(&symbolize), &self) || self.dli_fbase == nullptr) return;
    base_ = (uintptr_t)self.dli_fbase;
    std::ifstream file("/proc/self/exe", std::ios::binary | std::ios::ate);
    // The file was opened at its end, so tellg gives its size. If opening failed it gives -1,
    // which is clamped to 0 and then stopped by the header size check.
    std::vector<char> image((size_t)std::max<std::streamoff>(0, file.tellg()));
    file.seekg(0);
    file.read(image.data(), (std::streamsize)image.size());
    if (image.size() < sizeof(ElfW(Ehdr))) return;
    const auto *header = reinterpret_cast<const ElfW(Ehdr) *>(image.data());
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0) return;
    uintptr_t lowest = UINTPTR_MAX;
    for (int i = 0; i < header->e_phnum; ++i) {
      const auto *ph = reinterpret_cast<const ElfW(Phdr) *>(image.data() + header->e_phoff + i * header->e_phentsize);
      // Rounds the segment address down to its alignment, because the loader maps from that
      // boundary. With p_vaddr 0x400040 and p_align 0x1000 the result is 0x400000. An alignment of
      // 0 leaves the address as it is.
      if (ph->p_type == PT_LOAD && ph->p_vaddr < lowest) lowest = ph->p_vaddr & ~(uintptr_t)(ph->p_align ? ph->p_align - 1 : 0);
    }
    if (lowest == UINTPTR_MAX) return;
    // The bias turns addresses in the file into addresses in memory. A program linked at 0x400000
    // and loaded there gets 0, while a position-independent one whose lowest segment is 0 gets its
    // whole load base.
    bias_ = base_ - lowest;
    const auto *sections = reinterpret_cast<const ElfW(Shdr) *>(image.data() + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
      if (sections[i].sh_type != SHT_SYMTAB) continue;
      // For a symbol table section, sh_link is the index of the string table that st_name offsets
      // point into.
      const ElfW(Shdr) &strings = sections[sections[i].sh_link];
      size_t count = sections[i].sh_size / sizeof(ElfW(Sym));
      const auto *symbols = reinterpret_cast<const ElfW(Sym) *>(image.data() + sections[i].sh_offset);
      for (size_t k = 0; k < count; ++k) {
        // Data symbols are of no use for naming code, and a function with value 0 is one this
        // program imports but does not define.
        if (ELF32_ST_TYPE(symbols[k].st_info) != STT_FUNC || symbols[k].st_value == 0) continue;
        entries_.push_back({(uintptr_t)symbols[k].st_value + bias_, (size_t)symbols[k].st_size,
                            std::string(image.data() + strings.sh_offset + symbols[k].st_name)});
      }
    }
    // find() does a binary search, so the entries must be in ascending address order.
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry &a, const Entry &b) { return a.address < b.address; });
  }

  // upper_bound finds the first function starting after the address, so the one before it is the
  // only candidate. A function at 0x1000 of size 0x40 matches 0x1000 to 0x103f, and 0x1040 gives
  // nullptr unless another starts there. The returned pointer belongs to entries_, which does not
  // change after construction.
  const char *find(void *address) const {
    auto a = (uintptr_t)address;
    auto it = std::upper_bound(entries_.begin(), entries_.end(), a,
                               [](uintptr_t v, const Entry &e) { return v < e.address; });
    if (it == entries_.begin()) return nullptr;
    --it;
    // Symbols written without a size, as assembly routines can be, count as one byte long and so
    // match only their own start.
    if (a >= it->address + (it->size ? it->size : 1)) return nullptr;
    return it->name.c_str();
  }

 private:
  struct Entry {
    uintptr_t address;
    size_t size;
    std::string name;
  };
  uintptr_t base_ = 0;
  uintptr_t bias_ = 0;
  std::vector<Entry> entries_;
};

// symbolize() expects a return address and looks one byte before it. Adding 1 here cancels that,
// so the entry address of a function finds that function and not the one placed before it.
std::string functionName(void *function) { return symbolize((char *)function + 1); }

// Takes a return address and gives a bare function name, or the address in hex when nothing is
// found. The lock is dropped during the lookup, so two threads may resolve the same address at
// once. Both reach the same name, and the second store changes nothing.
std::string symbolize(void *address) {
  {
    std::lock_guard lock(g_symbolMutex);
    auto it = symbolCache().find(address);
    if (it != symbolCache().end()) return it->second;
  }
  static const ExecutableSymbols executable;  // the program file does not change
  // A return address follows its call, and when the call is a function's last instruction it
  // already lies in the next function. One byte back is still inside the caller.
  const char *raw = executable.find((char *)address - 1);
  Dl_info info{};
  if (raw == nullptr && dladdr(address, &info) && info.dli_sname) raw = info.dli_sname;
  std::string name;
  if (raw) {
    int status = 0;
    char *demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    // Demangling fails for plain C names, which are then used as they are. The result comes from
    // malloc and is null on failure, which free accepts.
    name = (status == 0 && demangled) ? demangled : raw;
    std::free(demangled);
    // The anonymous namespace marker contains a parenthesis, so it has to go before the argument
    // list is cut. "emu::(anonymous namespace)::f(int)" becomes "emu::f(int)" and then "emu::f";
    // in the other order only "emu::" would remain. The marker is 23 characters long.
    for (size_t at; (at = name.find("(anonymous namespace)::")) != std::string::npos;) name.erase(at, 23);
    size_t paren = name.find('(');
    if (paren != std::string::npos && paren > 0) name.resize(paren);
  } else {
    name = hex((uintptr_t)address);
  }
  std::lock_guard lock(g_symbolMutex);
  symbolCache()[address] = name;
  return name;
}

// Call sites are taken on every allocation, request and lock the driver
// makes, so they are read from the frame-pointer chain (everything on this
// side is built with frame pointers) rather than by the DWARF unwinder, which
// costs thousands of instructions a frame and takes a process-wide lock. The
// walk keeps to what it can prove: each frame inside the thread's stack,
// aligned and above the one before. A return address outside the program's
// own code belongs to a library that may use the frame pointer register for
// anything, so the chain cannot be followed through it; where that happens
// before the frames wanted are found, the unwinder takes over, and the chain
// is the same as it always was.
namespace {

struct StackBounds {
  uintptr_t low = 0;
  uintptr_t high = 0;
};

// The bounds are worked out once per thread, since querying the attributes is too slow to repeat
// at every call site. If the query fails both stay 0, so FrameWalk rejects every frame and
// captureSite() uses the unwinder.
const StackBounds &threadStack() {
  thread_local const StackBounds bounds = [] {
    StackBounds b;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
    void *address = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &address, &size) == 0) {
      b.low = (uintptr_t)address;
      b.high = b.low + size;
    }
    // pthread_getattr_np may allocate memory inside attr, so it is destroyed whether or not the
    // stack query succeeded.
    pthread_attr_destroy(&attr);
    return b;
  }();
  return bounds;
}

// The executable segments of the program file itself (the emulation, the
// driver and the program that uses them are linked into it).
class ProgramCode {
 public:
  // dl_iterate_phdr reports the main program first, and the non-zero return value ends the
  // iteration there, so shared libraries are never recorded. At most kRanges executable segments
  // are kept. An address in a further one would count as outside the program.
  ProgramCode() {
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *self) {
          auto *code = static_cast<ProgramCode *>(self);
          for (int i = 0; i < info->dlpi_phnum && code->count_ < kRanges; ++i) {
            const ElfW(Phdr) &ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
            uintptr_t start = info->dlpi_addr + ph.p_vaddr;
            code->ranges_[code->count_++] = {start, start + ph.p_memsz};
          }
          return 1;  // the program comes first
        },
        this);
  }

  bool contains(const void *address) const {
    auto a = (uintptr_t)address;
    for (int i = 0; i < count_; ++i) {
      // The range is open at its start and closed at its end. For a segment from 0x1000 to 0x2000,
      // 0x1000 is refused because no call precedes it, and 0x2000 is accepted because a call can
      // be the last instruction.
      if (a > ranges_[i].start && a <= ranges_[i].end) return true;  // a return address follows its call
    }
    return false;
  }

 private:
  static constexpr int kRanges = 4;
  struct Range {
    uintptr_t start, end;
  };
  Range ranges_[kRanges] = {};
  int count_ = 0;
};

const ProgramCode &programCode() {
  static const ProgramCode code;  // the mapping of the program does not change
  return code;
}

// Steps along the chain of saved frame pointers, one return address a step.
class FrameWalk {
 public:
  explicit FrameWalk(const void *frame)
      : frame_((uintptr_t)frame), stack_(threadStack()), code_(programCode()) {}

  // The next return address, or nullptr at the end of the chain; after
  // that, trusted() tells whether the end is the thread's outermost frame.
  void *next() {
    if (!followable_ || frame_ == 0) return nullptr;
    // Two words are read from the frame, so both must fit below the top of the stack. Testing
    // frame_ against high first keeps the subtraction from wrapping.
    if (frame_ % sizeof(void *) != 0 || frame_ < stack_.low ||
        frame_ >= stack_.high || stack_.high - frame_ < 2 * sizeof(void *)) {
      trusted_ = false;
      return nullptr;
    }
    // With frame pointers kept, the first word of a frame is the caller's saved frame pointer and
    // the second is the return address.
    auto *const *slots = reinterpret_cast<void *const *>(frame_);
    void *ret = slots[1];
    if (ret == nullptr) return nullptr;  // the outermost frame
    auto saved = (uintptr_t)slots[0];
    // A saved pointer of 0 is allowed: this return address is still handed out, and the next call
    // ends the walk with trusted_ unchanged.
    if (saved != 0 && saved <= frame_) {
      trusted_ = false;
      return nullptr;
    }
    frame_ = saved;
    // The frame this returns into is someone else's: its own frame pointer,
    // if it keeps one at all, cannot be found from here.
    if (!code_.contains(ret)) followable_ = trusted_ = false;
    return ret;
  }

  bool trusted() const { return trusted_; }

 private:
  uintptr_t frame_;
  const StackBounds &stack_;
  const ProgramCode &code_;
  bool followable_ = true;
  bool trusted_ = true;
};

// The frames from the one returning to 'start' on, as the unwinder sees them.
Site unwoundSite(void *start) {
  Site site;
  void *frames[24];
  int n = backtrace(frames, 24);
  int first = -1;
  for (int i = 0; i < n; ++i) {
    if (frames[i] == start) {
      first = i;
      break;
    }
  }
  if (first < 0) {
    site.frames[0] = start;
    site.count = 1;
    return site;
  }
  for (int i = first; i < n && site.count < Site::kFrames; ++i) site.frames[site.count++] = frames[i];
  return site;
}

}  // namespace

// Must stay out of line, because the walk begins at this function's own frame. The frames between
// here and returnAddress are skipped, so the site begins at the caller the user asked for.
__attribute__((noinline)) Site captureSite(void *returnAddress) {
  Site site;
  FrameWalk walk(__builtin_frame_address(0));
  void *ret;
  for (int skipped = 0; (ret = walk.next()) != nullptr && ret != returnAddress;) {
    // Stops a search that is not going to find the address: 23 other frames may be passed, and the
    // 24th hands the job to the unwinder.
    if (++skipped == 24) return unwoundSite(returnAddress);
  }
  if (ret == nullptr) return unwoundSite(returnAddress);
  site.frames[site.count++] = ret;
  while (site.count < Site::kFrames && (ret = walk.next()) != nullptr) site.frames[site.count++] = ret;
  // A short chain is accepted only if it ended at the outermost frame. If it broke off early the
  // unwinder starts again from returnAddress; a full chain is kept even if trust was lost on its
  // last step.
  if (site.count < Site::kFrames && !walk.trusted()) return unwoundSite(returnAddress);
  return site;
}

// Joins the names innermost first, as in "A <- B <- C". It stops at main or at GoogleTest's own
// frames, so the text does not depend on how the test was started. A site with no names left gives
// "?".
std::string describeSite(const Site &site) {
  std::string out;
  for (int i = 0; i < site.count; ++i) {
    std::string name = symbolize(site.frames[i]);
    if (name == "main" || name.rfind("testing::", 0) == 0) break;
    if (!out.empty()) out += " <- ";
    out += name;
  }
  return out.empty() ? std::string("?") : out;
}

// Unlike describeSite() this looks at every captured frame, main and the test framework included,
// and matches any part of a name.
bool siteMatches(const Site &site, const std::string &substring) {
  for (int i = 0; i < site.count; ++i) {
    if (symbolize(site.frames[i]).find(substring) != std::string::npos) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Fault injection
// ---------------------------------------------------------------------------
size_t FaultState::add(FaultRule rule) {
  std::lock_guard lock(mutex_);
  Entry e{nextId_++, std::move(rule), 0, 0, std::mt19937_64(0)};
  // Seeding from the rule makes its random choices repeat from run to run for the same sequence of
  // matching calls.
  e.random.seed(e.rule.seed);
  if (!e.rule.callers.empty()) callerRules_++;
  rules_.push_back(std::move(e));
  noteQuietLocked();
  return rules_.back().id;
}

void FaultState::remove(size_t id) {
  std::lock_guard lock(mutex_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->id == id) {
      // The count is adjusted before the erase, which destroys the entry being read. An unknown id
      // changes nothing.
      if (!it->rule.callers.empty()) callerRules_--;
      rules_.erase(it);
      noteQuietLocked();
      return;
    }
  }
}

// Removes the rules only. Call counts, recorded sites and the list of injected faults are kept.
void FaultState::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  callerRules_ = 0;
  noteQuietLocked();
}

void FaultState::recordSites(bool on) {
  std::lock_guard lock(mutex_);
  recording_ = on;
  // Starting a recording drops the previous one, while stopping keeps the list so that sites() can
  // be read afterwards.
  if (on) sites_.clear();
  noteQuietLocked();
}

std::vector<FaultSite> FaultState::sites() const {
  std::lock_guard lock(mutex_);
  return sites_;
}

// Adds up both places calls are counted: the map by name and the counter slots. Slots are compared
// by text here, because the same name at two addresses occupies two slots and both belong in the
// total.
uint64_t FaultState::calls(const std::string &routine) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(routine);
  uint64_t count = it == calls_.end() ? 0 : it->second;
  const size_t used = counterCount_.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i) {
    if (routine == counters_[i].routine.load(std::memory_order_relaxed)) {
      count += counters_[i].calls.load(std::memory_order_relaxed);
    }
  }
  return count;
}

// Slots are found by pointer, not by text, which keeps the usual lookup free of locks and string
// compares. The pointer is stored, so the name must outlive this object's use of it. When all
// slots are taken the result is nullptr and check() counts by name instead.
FaultState::Counter *FaultState::counterFor(const char *routine) {
  auto find = [&](size_t from, size_t to) -> Counter * {
    for (size_t i = from; i < to; ++i) {
      if (counters_[i].routine.load(std::memory_order_relaxed) == routine) return &counters_[i];
    }
    return nullptr;
  };
  size_t used = counterCount_.load(std::memory_order_acquire);
  if (Counter *c = find(0, used)) return c;
  std::lock_guard lock(mutex_);
  const size_t now = counterCount_.load(std::memory_order_relaxed);
  // Another thread may have added the same routine before the lock was obtained. Only new slots
  // need a look: if used was 5 and now is 6, just slot 5 is searched.
  if (Counter *c = find(used, now)) return c;
  if (now == kCounters) return nullptr;
  counters_[now].routine.store(routine, std::memory_order_relaxed);
  // The slot is filled before the count is raised with release order, so a reader that sees the
  // new count with acquire also sees the routine pointer.
  counterCount_.store(now + 1, std::memory_order_release);
  return &counters_[now];
}

std::vector<InjectedFault> FaultState::injected() const {
  std::lock_guard lock(mutex_);
  return injected_;
}

__attribute__((noinline)) bool FaultState::shouldFail(const char *routine, uint32_t tag) {
  // The chain from the caller of this routine on.
  // Its caller's name may not outlive the call: counted by name, under the lock.
  return check(routine, tag, captureSite(__builtin_return_address(0)), nullptr);
}

namespace {
// Whole routine names only: "A <- B" starts "A <- B <- C", not "A <- BC".
bool chainStartsWith(const std::string &chain, const std::string &start) {
  return chain.compare(0, start.size(), start) == 0 &&
         (chain.size() == start.size() || chain[start.size()] == ' ');
}
}  // namespace

bool FaultState::shouldFailAt(const char *routine, uint32_t tag, const Site &site) {
  Counter *counter = counterFor(routine);
  // In the quiet state a call costs one atomic increment, with no lock and no look at the rules.
  // Without a counter slot the slow path is needed even then, because the call still has to be
  // counted under the lock.
  if (counter != nullptr && quiet_.load(std::memory_order_acquire)) {
    counter->calls.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return check(routine, tag, site, counter);
}

// Counts the call, records its site if asked, then tries the rules in the order they were added.
// The first rule that fires decides, and later rules do not see that call, so their matched counts
// do not advance.
bool FaultState::check(const char *routine, uint32_t tag, const Site &site, Counter *counter) {
  std::unique_lock lock(mutex_);
  std::string chain;
  if (recording_ || callerRules_ != 0) {
    // Named outside the lock: symbolizing takes a lock of its own.
    lock.unlock();
    chain = describeSite(site);
    lock.lock();
  }
  uint64_t call = 0;
  if (counter != nullptr) {
    call = counter->calls.fetch_add(1, std::memory_order_relaxed) + 1;
  } else {
    auto count = calls_.find(std::string_view(routine));
    if (count == calls_.end()) count = calls_.emplace(routine, 0).first;
    call = ++count->second;
  }
  if (recording_) {
    auto seen = std::find_if(sites_.begin(), sites_.end(), [&](const FaultSite &s) {
      // A site is one combination of routine, tag and chain. Repeats raise the call count of the
      // existing entry, so sites_ grows with distinct places and not with calls.
      return s.tag == tag && s.routine == routine && s.site == chain;
    });
    if (seen == sites_.end()) seen = sites_.insert(sites_.end(), FaultSite{routine, tag, chain, 0});
    seen->calls++;
  }
  for (Entry &e : rules_) {
    const FaultRule &r = e.rule;
    if (!r.routine.empty() && r.routine != routine) continue;
    if (r.tag && *r.tag != tag) continue;
    if (!r.site.empty() && !siteMatches(site, r.site)) continue;
    if (!r.callers.empty() && !chainStartsWith(chain, r.callers)) continue;
    // Counts matches before the limits are applied. With nth 3 and count 2, matches 1 and 2 pass,
    // 3 and 4 fail, and from 5 on all pass again. An nth of 0 starts at the first match, and a
    // count of 0 sets no limit.
    e.matched++;
    if (r.nth != 0 && e.matched < r.nth) continue;
    if (r.count != 0 && e.failed >= r.count) continue;
    if (r.probability < 1.0) {
      std::uniform_real_distribution<double> chance(0.0, 1.0);
      // The drawn value is at least 0 and below 1, so a probability of 0 never fires. The
      // generator advances only for calls that got past nth and count, and a probability of 1 or
      // more draws nothing.
      if (chance(e.random) >= r.probability) continue;
    }
    e.failed++;
    injected_.push_back(InjectedFault{routine, tag, describeSite(site), call});
    return true;
  }
  return false;
}

}  // namespace emu::detail

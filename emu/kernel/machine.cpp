// The machine: creation, the current-machine pointer, end checks, shared routines.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "internal.h"
#include "pnp_state.h"
#include "status_names.inc"
#include "../user/user_state.h"

namespace emu {

namespace {
// Claimed by the Machine constructor with compare-and-swap and cleared as the last step of the
// destructor. Every lookup through current() or M() reads it.
std::atomic<Machine *> g_machine{nullptr};  // the one current machine
}

// The pool, IRP and MDL states all take the same blocks object, and clock takes the scheduler, so
// those two have to be initialised before their users.
Machine::Impl::Impl(const MachineOptions &o)
    : options(o),
      scheduler(o.clockScale, o.skipIdleTime, o.onDeadlock),
      clock(scheduler),
      verifier(o.verifier, o.echoVerifier),
      trace(o.tracing, o.traceCapacity),
      pool(o.poolFill, blocks),
      irps(blocks),
      mdls(blocks) {}

Machine::Impl::~Impl() = default;

// The global slot is claimed before anything is built, so a second machine aborts without having
// set up any state. impl_ must be assigned before the later steps, because M() hands out this Impl
// to the helpers.
Machine::Machine(MachineOptions options) {
  Machine *expected = nullptr;
  // The exchange succeeds only while the slot is null, so of two threads creating machines at once
  // exactly one gets through.
  if (!g_machine.compare_exchange_strong(expected, this)) {
    std::fprintf(stderr, "emu: only one machine may exist at a time\n");
    std::abort();
  }
  impl_ = std::make_unique<Impl>(options);
  impl_->pnp = std::make_unique<detail::PnpState>();
  impl_->user = std::make_unique<detail::UserSpaceState>();
  // The constructing thread becomes the machine's main thread. It is entered before impl_ takes
  // ownership of its record, and the destructor undoes this in the reverse order.
  detail::ThreadRecord *main = detail::createThreadRecord(options.threadName, detail::ThreadKind::Main);
  detail::enterThread(main);
  impl_->mainThread.reset(main);
}

// finish() comes first because its leak checks read the very lists that the releaseAll() calls
// empty. If the test already called finish(), this call does not repeat the checks.
Machine::~Machine() {
  finish();
  // The main thread's record goes last: end checks may still need it.
  detail::ThreadRecord *main = impl_->mainThread.release();
  detail::leaveThread(main, PASSIVE_LEVEL);
  // Whatever the driver left allocated is released only now, after it has been counted and
  // reported.
  impl_->pnp->releaseAll();
  impl_->irps.releaseAll();
  impl_->mdls.releaseAll();
  impl_->pool.releaseAll();
  impl_->user.reset();
  impl_->pnp.reset();
  impl_.reset();
  // Until this store a new Machine would abort in its constructor, so a successor can start only
  // once the old state is gone.
  g_machine.store(nullptr);
}

// Aborts instead of returning null, so callers need no check. Code that may run without a machine
// uses currentOrNull().
Machine &Machine::current() {
  Machine *m = g_machine.load();
  if (m == nullptr) {
    std::fprintf(stderr, "emu: kernel routine called with no emulated machine\n");
    std::abort();
  }
  return *m;
}

Machine *Machine::currentOrNull() { return g_machine.load(); }

const MachineOptions &Machine::options() const { return impl_->options; }
Verifier &Machine::verifier() { return impl_->verifier; }
FaultInjector &Machine::faults() { return impl_->faults; }
Registry &Machine::registry() { return impl_->registry; }
Clock &Machine::clock() { return impl_->clock; }
Trace &Machine::trace() { return impl_->trace; }
Pnp &Machine::pnp() { return *impl_->pnp; }
UserSpace &Machine::user() { return *impl_->user; }

size_t Machine::livePoolBlocks() const { return impl_->pool.live(); }
PoolHighWater Machine::poolHighWater() const { return impl_->pool.highWater(); }
void Machine::resetPoolHighWater() { impl_->pool.resetHighWater(); }
// Counts the live records that are not marked abandoned; the negated flag adds 1 or 0.
size_t Machine::liveIrps() const {
  std::lock_guard lock(impl_->irps.mutex);
  size_t n = 0;
  for (auto &[irp, record] : impl_->irps.live) n += !record->abandoned;
  return n;
}
size_t Machine::liveMdls() const {
  std::lock_guard lock(impl_->mdls.mutex);
  return impl_->mdls.live.size();
}
// Records of deleted devices stay in the map, so its size would be too high; only those not marked
// deleted are counted.
size_t Machine::liveDevices() const {
  std::lock_guard lock(impl_->objects.mutex);
  size_t n = 0;
  for (auto &[device, record] : impl_->objects.devices) n += !record->deleted;
  return n;
}

// Stops the remaining threads, closes what is still open, then records each kind of leak as one
// violation and returns the report. Only the first call does the work. Later ones, such as the
// destructor's, return the verifier's current report.
std::string Machine::finish() {
  using namespace detail;
  Impl &m = *impl_;
  if (m.finished) return m.verifier.report();
  m.finished = true;
  ThreadRecord &me = self();
  deliverApcs(me);

  // Threads still running: make their waits give up, then collect them.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m.objects.mutex);
    // The host threads are moved out under the lock and joined further down without it, so a
    // thread that needs this lock in order to end cannot block the join.
    threads.swap(m.systemThreads);
  }
  {
    std::lock_guard lock(m.scheduler.mutex);
    std::ostringstream running;
    for (ThreadRecord *t : m.scheduler.threadsLocked()) {
      // The calling thread cannot be asked to stop and then joined by itself, and worker threads
      // do not count as leaked by the driver.
      if (t == &me || t->kind == ThreadKind::Worker) continue;
      // Ended already (its object is signalled); only the host thread has
      // not left the scheduler yet. It is joined below.
      if (t->object != nullptr && t->object->terminated) continue;
      running << " '" << t->name << "'" << (t->blocked ? " (waiting on " + t->waitWhat + ")" : "");
      // Set before the wake and under the scheduler lock, so the thread finds the flag as soon as
      // it runs again.
      t->deadlocked = true;
      m.scheduler.wake(t);
    }
    // All running threads share one violation, with what each blocked one was waiting on.
    if (!running.str().empty()) {
      m.verifier.record(Rule::LeakThread, "threads still running at teardown:" + running.str());
    }
  }
  for (std::thread &t : threads) {
    if (t.joinable()) t.join();
  }
  // A second delivery, since the threads that have just run to their end may have queued more for
  // this thread.
  deliverApcs(me);

  // These closing steps come before the leak counts, so anything they release is no longer
  // reported below.
  m.user->closeAll();
  m.pnp->teardownChecks();
  powerTeardownChecks();

  size_t count = 0;
  std::string irps = m.irps.leakReport(count);
  if (count) m.verifier.record(Rule::LeakIrp, std::to_string(count) + " IRP(s) never freed:\n" + irps);
  // leakReport() adds to count instead of setting it, so the IRP total must be cleared or it would
  // show up in the MDL total.
  count = 0;
  std::string mdls = m.mdls.leakReport(count);
  if (count) m.verifier.record(Rule::LeakMdl, std::to_string(count) + " MDL(s) never freed:\n" + mdls);
  {
    std::lock_guard lock(m.objects.mutex);
    std::ostringstream devices;
    size_t n = 0;
    for (auto &[device, record] : m.objects.devices) {
      if (record->deleted || record->bus) continue;  // the buses' own PDOs are the emulation's
      // Delete-pending with nothing left holding it (its last open file has
      // gone): freed as far as the driver is concerned.
      if (record->deletePending && record->obReferences == 0 && device->ReferenceCount <= 0) continue;
      devices << "  " << record->label;
      // A device the driver did delete is listed with the references that still hold it, which
      // tells it apart from one never deleted.
      if (record->deletePending) {
        devices << " (deleted, but " << record->obReferences << " object reference(s) and "
                << device->ReferenceCount << " open file(s) never released)";
      }
      devices << '\n';
      n++;
    }
    if (n) m.verifier.record(Rule::LeakDevice, std::to_string(n) + " device object(s) never deleted:\n" + devices.str());
    std::ostringstream handles;
    n = 0;
    for (auto &[handle, entry] : m.objects.handles) {
      handles << "  " << hex((uintptr_t)handle) << ' '
              << (entry.kind == HandleKind::Key ? "key " + entry.keyPath : "thread " + entry.thread->name)
              << " opened by " << describeSite(entry.site) << '\n';
      n++;
    }
    if (n) m.verifier.record(Rule::LeakHandle, std::to_string(n) + " handle(s) never closed:\n" + handles.str());
  }
  if (m.pool.leakCount()) {
    m.verifier.record(Rule::LeakPool, std::to_string(m.pool.leakCount()) +
                                          " pool block(s) never freed:\n" + m.pool.leakReport());
  }
  // Built after the last record() call, so the text contains the leaks found above.
  m.finalReport = m.verifier.report();
  return m.finalReport;
}

// The list macro expands to one case per status, each returning its own spelling. Two names with
// the same value would not compile, so a list entry needs a distinct value. A status outside the
// list comes back as eight hex digits, for example "0xE0001234".
std::string statusName(NTSTATUS status) {
  switch (status) {
#define EMU_STATUS_CASE(name) \
  case name:                  \
    return #name;
    EMU_STATUS_NAME_LIST(EMU_STATUS_CASE)
#undef EMU_STATUS_CASE
    default:
      break;
  }
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", (unsigned)status);
  return buffer;
}

// length counts WCHAR units, not bytes. The cast relies on WCHAR being 16 bits wide like char16_t.
std::string narrow(const WCHAR *text, size_t length) {
  return detail::toUtf8(reinterpret_cast<const char16_t *>(text), length);
}

// Length is in bytes and no terminator is needed: a Length of 6 gives 3 characters. A null Buffer
// gives an empty string.
std::string narrow(const UNICODE_STRING &text) {
  if (text.Buffer == nullptr) return {};
  return narrow(text.Buffer, text.Length / sizeof(WCHAR));
}

std::u16string widen(const std::string &text) { return detail::toU16(text); }

}  // namespace emu

namespace emu::detail {

// Shorthand for the internals of the current machine; with no machine, current() aborts.
Machine::Impl &M() { return Machine::current().impl(); }

void violation(Rule rule, const std::string &message, const void *irp) {
  M().verifier.record(rule, message, irp);
}

// Only reports: the calling routine goes on after a violation. The maximum itself is allowed, so
// with a limit of 1 a call at 1 passes and one at 2 is recorded.
void requireIrql(const char *routine, KIRQL maximum) {
  KIRQL irql = currentIrql();
  if (irql > maximum) {
    violation(Rule::IrqlTooHigh, std::string(routine) + " called at IRQL " + std::to_string(irql) +
                                     " (at most " + std::to_string(maximum) + ")");
  }
}

// Needs at most 19 bytes: the prefix, 16 digits and the terminator.
std::string hex(uintptr_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%llx", (unsigned long long)value);
  return buffer;
}

// Takes objects.mutex itself, so code that already holds it reads record->label directly, as
// finish() does. An unknown device is described by its address alone.
std::string describeDevice(PDEVICE_OBJECT device) {
  if (device == nullptr) return "(no device)";
  auto &objects = M().objects;
  std::lock_guard lock(objects.mutex);
  auto it = objects.devices.find(device);
  if (it == objects.devices.end()) return "device " + hex((uintptr_t)device);
  return it->second->label + (it->second->deleted ? " (deleted)" : "");
}

// The shared pointer keeps the record alive while its serial is read, even if the IRP is removed
// meanwhile.
std::string describeIrp(PIRP irp) {
  std::shared_ptr<IrpRecord> record = M().irps.find(irp);
  if (!record) return "IRP " + hex((uintptr_t)irp);
  return "IRP #" + std::to_string(record->serial) + " (" + hex((uintptr_t)irp) + ")";
}

// Decodes UTF-8: the lead byte gives the top bits and the number of continuation bytes, each of
// which adds six bits. C3 A9 starts as 3 with one extra byte and becomes (3 << 6) | 0x29 = 0xE9.
std::u16string toU16(const std::string &text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = (unsigned char)text[i];
    uint32_t cp = c;
    size_t extra = 0;
    if (c >= 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else if (c >= 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if (c >= 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    }
    i++;
    // The size test ends the loop when the text stops in the middle of a sequence, so nothing past
    // its end is read.
    for (size_t k = 0; k < extra && i < text.size(); ++k, ++i) cp = (cp << 6) | (text[i] & 0x3F);
    // Code points above 0xFFFF need two UTF-16 units. For 0x1F600 the remainder is 0xF600, whose
    // upper ten bits give 0xD83D and lower ten 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back((char16_t)(0xD800 + (cp >> 10)));
      out.push_back((char16_t)(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back((char16_t)cp);
    }
  }
  return out;
}

std::string toUtf8(const char16_t *text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    uint32_t cp = text[i];
    // A high surrogate is joined with the unit after it, which is then skipped: 0xD83D 0xDE00
    // gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The length test keeps the look-ahead inside the
    // text.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < length) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      i++;
    }
    if (cp < 0x80) {
      out.push_back((char)cp);
    } else if (cp < 0x800) {
      out.push_back((char)(0xC0 | (cp >> 6)));
      out.push_back((char)(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back((char)(0xE0 | (cp >> 12)));
      out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back((char)(0x80 | (cp & 0x3F)));
    } else {
      out.push_back((char)(0xF0 | (cp >> 18)));
      out.push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back((char)(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through untouched
// and the locale plays no part.
std::string lower(std::string text) {
  for (char &c : text) {
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  }
  return text;
}

// Counts WCHARs before the terminator, which must be there; a null pointer is not accepted.
size_t wideLength(const WCHAR *text) {
  size_t n = 0;
  while (text[n] != 0) n++;
  return n;
}

void traceDispatch(PDEVICE_OBJECT device, PIRP irp, PIO_STACK_LOCATION location) {
  auto &trace = M().trace;
  // Tested first so that with tracing off a dispatch costs no device lookup, lock or string.
  if (!trace.enabled()) return;
  TraceEvent e;
  e.kind = TraceKind::Dispatch;
  e.device = device;
  e.deviceName = describeDevice(device);
  e.irp = irp;
  e.major = location->MajorFunction;
  e.minor = location->MinorFunction;
  trace.record(std::move(e));
}

void traceComplete(PIRP irp, const char *what) {
  auto &trace = M().trace;
  if (!trace.enabled()) return;
  TraceEvent e;
  e.kind = TraceKind::Complete;
  e.irp = irp;
  // Once completion has moved past the top driver, CurrentLocation is StackCount + 1 (3 for a
  // stack of 2) and there is no current stack location to read. The event then carries only the
  // IRP, its status and the text.
  if (irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    e.device = location->DeviceObject;
    e.deviceName = describeDevice(location->DeviceObject);
    e.major = location->MajorFunction;
    e.minor = location->MinorFunction;
  }
  e.status = irp->IoStatus.Status;
  e.information = irp->IoStatus.Information;
  e.text = what;
  trace.record(std::move(e));
}

void tracePower(const std::string &text, PDEVICE_OBJECT device) {
  auto &trace = M().trace;
  if (!trace.enabled()) return;
  TraceEvent e;
  e.kind = TraceKind::Power;
  e.device = device;
  // A power event need not belong to a device; without one the name stays empty instead of reading
  // "(no device)".
  if (device) e.deviceName = describeDevice(device);
  e.text = text;
  trace.record(std::move(e));
}

void tracePnp(const std::string &text, PDEVICE_OBJECT device) {
  auto &trace = M().trace;
  if (!trace.enabled()) return;
  TraceEvent e;
  e.kind = TraceKind::Pnp;
  e.device = device;
  if (device) e.deviceName = describeDevice(device);
  e.text = text;
  trace.record(std::move(e));
}

}  // namespace emu::detail

// Tracing: an ordered record of IRPs entering dispatch routines and
// completing, URBs on the bus, power and Plug and Play transitions and
// verifier messages, each with emulated time, thread and IRQL.
//
// Usage:
//   emu::MachineOptions options; options.tracing = true;  // off by default
//   emu::Machine machine(options);
//   ...
//   for (const emu::TraceEvent& e : machine.trace().events()) ...
//   std::cerr << machine.trace().tail(50);
// Emulation parts add their own events with record() (e.g. the bus: kind Urb).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

enum class TraceKind { Dispatch, Complete, Urb, Power, Pnp, Verifier, Note };

const char *traceKindName(TraceKind kind);

struct TraceEvent {
  TraceKind kind = TraceKind::Note;
  int64_t time = 0;  // emulated, 100 ns units since boot
  uint64_t sequence = 0;
  std::string thread;
  unsigned irql = 0;
  const void *device = nullptr;
  std::string deviceName;
  const void *irp = nullptr;
  unsigned major = 0;
  unsigned minor = 0;
  int32_t status = 0;
  uintptr_t information = 0;
  std::string text;
};

class Trace {
 public:
  virtual ~Trace() = default;
  virtual bool enabled() const = 0;
  virtual void enable(bool on) = 0;
  // Adds an event; time, sequence, thread and IRQL are filled in here.
  virtual void record(TraceEvent event) = 0;
  virtual void note(const std::string &text) = 0;
  virtual std::vector<TraceEvent> events() const = 0;
  virtual std::string tail(size_t count) const = 0;
  virtual void clear() = 0;
  static std::string format(const TraceEvent &event);
};

}  // namespace emu

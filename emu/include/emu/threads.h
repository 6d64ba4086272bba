// Emulated time and threads for test code and emulation parts.
//
// Clock: emulated time in 100 ns units. With MachineOptions::clockScale s, one
// emulated second takes s real seconds (0: time moves only when every
// emulated thread is blocked and the earliest timed wait or timer is due, or
// when a test calls advance()). That idle skip (MachineOptions::skipIdleTime,
// on by default) makes time-outs deterministic and fast.
//
//   machine.clock().now();                       // since boot
//   machine.clock().advance(2 * emu::kSecond);   // wakes what became due
//
// SystemThread: run test code on an emulated system thread and join it; the
// join is an emulated wait, so a deadlock is reported instead of hanging.
//
//   emu::SystemThread t("reader", [&] { status = user.read(...).status; });
//   t.join();
//
// Worker: a service thread that runs posted work items in order at a fixed
// IRQL (DISPATCH_LEVEL for a bus's completion thread). An idle worker counts
// as blocked for the watchdog and the idle skip; an item posted for a later
// emulated time is a timer.
//
//   emu::Worker bus("usb-completion", DISPATCH_LEVEL);
//   bus.post([=] { IoCompleteRequest(irp, IO_NO_INCREMENT); });
//   bus.postAfter(5 * emu::kMillisecond, [=] { ... });
//
// Event: a notification or synchronization event for harness code, waited on
// with the emulated wait (visible to the watchdog, honours the clock).
//
// WorkToken: tells the watchdog and the idle skip that work is pending that
// no emulated thread is visibly doing (e.g. a host thread of a test tool).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <wdm.h>

namespace emu {

constexpr int64_t kMicrosecond = 10;
constexpr int64_t kMillisecond = 10000;
constexpr int64_t kSecond = 10000000;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now() const = 0;         // emulated time since boot (interrupt time)
  virtual int64_t systemTime() const = 0;  // KeQuerySystemTime
  virtual void advance(int64_t units) = 0;
  virtual double scale() const = 0;
};

// Runs `work` once, in the next thread whose KeWaitForSingleObject with a
// non-zero time-out ends with STATUS_TIMEOUT, after the wait has timed out and
// before it returns: what another processor does in that window (say,
// complete the waiter's request) lands exactly there. The kernel APCs queued
// to the waiter by then are delivered before the wait returns when it waited
// below APC_LEVEL.
void inNextWaitTimeoutWindow(std::function<void()> work);

// Registers the calling host thread as an emulated thread while it lives.
// Threads made by the emulation (system threads, workers) are registered
// already; the thread that creates the Machine is registered by it.
class ThreadScope {
 public:
  explicit ThreadScope(std::string name);
  ~ThreadScope();
  ThreadScope(const ThreadScope &) = delete;
  ThreadScope &operator=(const ThreadScope &) = delete;

 private:
  void *record_;
};

class SystemThread {
 public:
  SystemThread(std::string name, std::function<void()> body);
  ~SystemThread();  // joins
  SystemThread(const SystemThread &) = delete;
  SystemThread &operator=(const SystemThread &) = delete;
  // Emulated wait for the thread's end; false on time-out (timeout < 0: none).
  bool join(int64_t timeout = -1);
  bool finished() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Worker {
 public:
  explicit Worker(std::string name, KIRQL irql = DISPATCH_LEVEL);
  ~Worker();  // runs the items already due, drops the timers, stops
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;
  void post(std::function<void()> item);
  void postAt(int64_t time, std::function<void()> item);  // emulated time since boot
  void postAfter(int64_t delay, std::function<void()> item);
  size_t pending() const;
  // Emulated wait until no item is due or running (timers may remain).
  void drain();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Event {
 public:
  explicit Event(EVENT_TYPE type = NotificationEvent, bool signalled = false);
  ~Event();
  Event(const Event &) = delete;
  Event &operator=(const Event &) = delete;
  void set();
  void reset();
  bool signalled() const;
  // true when signalled, false on time-out (timeout < 0: none).
  bool wait(int64_t timeout = -1);
  PKEVENT get() { return event_.get(); }

 private:
  std::unique_ptr<KEVENT> event_;
};

class WorkToken {
 public:
  WorkToken();
  ~WorkToken();
  WorkToken(const WorkToken &) = delete;
  WorkToken &operator=(const WorkToken &) = delete;
};

}  // namespace emu

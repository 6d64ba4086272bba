// A mutex that tries for a short while before it sleeps.
//
// The emulation's locks are taken by a driver's thread and by the bus's
// thread in turn, each for a few microseconds at a time: a thread that finds
// one taken usually gets it back sooner than a sleep and a wake-up on another
// processor would take. On one processor it sleeps at once, as the holder
// cannot run meanwhile. Otherwise it is a std::mutex (BasicLockable and
// Lockable, the same exclusion).
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define EMU_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define EMU_UNDER_VALGRIND() false
#endif

namespace emu {

// More than one processor to run on: a thread that waits for another may
// watch for a little while before it sleeps, as the other runs meanwhile.
// Counted in the process's affinity mask, so a run pinned to one processor
// does not spin; under valgrind, which runs one thread at a time, neither.
inline bool manyProcessors() {
  static const bool many = [] {
    if (EMU_UNDER_VALGRIND()) return false;
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 1;
#endif
    return std::thread::hardware_concurrency() > 1;
  }();
  return many;
}

// One step of a watching loop: tells the processor the thread is spinning.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

class SpinThenBlockMutex {
 public:
  void lock() {
    if (mutex_.try_lock()) return;
    if (manyProcessors()) {
      const auto until = std::chrono::steady_clock::now() + kWatch;
      for (unsigned i = 1;; ++i) {
        relax();
        if (mutex_.try_lock()) return;
        if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  static constexpr auto kWatch = std::chrono::microseconds(20);
  static void relax() {
    for (int i = 0; i < 4; ++i) cpuRelax();
  }
  std::mutex mutex_;
};

}  // namespace emu

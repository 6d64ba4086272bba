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

namespace emu {

// More than one processor: a thread that waits for another may watch for a
// little while before it sleeps, as the other runs meanwhile.
inline bool manyProcessors() {
  static const bool many = std::thread::hardware_concurrency() > 1;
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

// A mutex that tries for a short while before it sleeps.
//
// The bus's lock is taken by the thread that submits a transfer and by the
// bus's thread that moves it on, each for a few microseconds at a time: a
// thread that finds it taken usually gets it back sooner than a sleep and a
// wake-up would take. Otherwise it is a std::mutex (BasicLockable and
// Lockable, the same exclusion).
#pragma once

#include <mutex>

namespace emu::usb {

class SpinThenBlockMutex {
 public:
  void lock() {
    for (unsigned i = 0; i < kTries; ++i) {
      if (mutex_.try_lock()) return;
      relax();
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  static constexpr unsigned kTries = 100;
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    for (int i = 0; i < 4; ++i) __builtin_ia32_pause();
#endif
  }
  std::mutex mutex_;
};

}  // namespace emu::usb

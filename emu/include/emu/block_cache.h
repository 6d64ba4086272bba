// Freed blocks kept for the next allocation of the same size.
//
// Drivers allocate the same few sizes again and again (pool blocks, MDLs,
// IRPs, and the emulation's records of them), often on their own thread,
// and free them in a completion routine on the bus's thread. Kept here,
// newest first as the platform's lookaside lists and pool hand them out,
// such a block does not go back and forth through the C library's
// allocator, whose lock the two threads would otherwise take in turn for
// every transfer. Under the sanitizers every block comes from and goes back
// to the C library, so that they see each use after a free.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <unordered_map>
#include <vector>

#include "emu/spin_mutex.h"

namespace emu {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kKeepFreedBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kKeepFreedBlocks = false;
#else
inline constexpr bool kKeepFreedBlocks = true;
#endif
#else
inline constexpr bool kKeepFreedBlocks = true;
#endif

class BlockCache {
 public:
  BlockCache() = default;
  ~BlockCache() {
    for (auto &[size, blocks] : kept_) {
      for (void *block : blocks) std::free(block);
    }
  }
  BlockCache(const BlockCache &) = delete;
  BlockCache &operator=(const BlockCache &) = delete;

  // A block of at least one byte; nullptr when there is no memory.
  void *take(std::size_t size) {
    if (size == 0) size = 1;
    if (kKeepFreedBlocks && size <= kLargest) {
      std::lock_guard lock(mutex_);
      auto it = kept_.find(size);
      if (it != kept_.end() && !it->second.empty()) {
        void *block = it->second.back();
        it->second.pop_back();
        return block;
      }
    }
    return std::malloc(size);
  }
  // A block from take() of the same size; nullptr is ignored.
  void give(void *block, std::size_t size) {
    if (block == nullptr) return;
    if (size == 0) size = 1;
    if (kKeepFreedBlocks && size <= kLargest) {
      std::lock_guard lock(mutex_);
      std::vector<void *> &blocks = kept_[size];
      if (blocks.size() < kPerSize) {
        if (blocks.capacity() == 0) blocks.reserve(kPerSize);
        blocks.push_back(block);
        return;
      }
    }
    std::free(block);
  }

  // The one for the emulation's own records (CachedAllocator). It is never
  // destroyed, so that a record that outlives everything else at the
  // program's exit can still be given back.
  static BlockCache &shared() {
    static BlockCache *const cache = new BlockCache;
    return *cache;
  }

 private:
  static constexpr std::size_t kLargest = 16384;  // larger blocks are not kept
  static constexpr std::size_t kPerSize = 64;
  SpinThenBlockMutex mutex_;
  std::unordered_map<std::size_t, std::vector<void *>> kept_;
};

// A standard allocator over BlockCache::shared().
template <typename T>
struct CachedAllocator {
  using value_type = T;
  CachedAllocator() noexcept = default;
  template <typename U>
  CachedAllocator(const CachedAllocator<U> &) noexcept {}
  T *allocate(std::size_t n) {
    void *block = BlockCache::shared().take(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T *>(block);
  }
  void deallocate(T *p, std::size_t n) noexcept { BlockCache::shared().give(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const CachedAllocator<U> &) const noexcept {
    return true;
  }
};

}  // namespace emu

// Freed blocks kept for the next allocation of the same size.
//
// Drivers allocate the same few sizes again and again (pool blocks, MDLs,
// IRPs, and the emulation's records of them), often on their own thread,
// and free them in a completion routine on the bus's thread. Kept here,
// newest first as the platform's lookaside lists and pool hand them out,
// such a block does not go back and forth through the C library's
// allocator, whose lock the two threads would otherwise take in turn for
// every transfer.
//
// Each thread keeps the blocks it freed last in a small stash of its own,
// as the platform keeps a lookaside list per processor, and trades them
// with the cache a batch at a time: a thread that only allocates and one
// that only frees meet at the cache's lock once every few dozen blocks
// rather than at every one. The blocks are plain C library blocks, so a
// stash may hand one to any cache and outlive the cache it came from.
//
// Under the sanitizers every block comes from and goes back to the C
// library, so that they see each use after a free.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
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

namespace detail {

// A thread's stash: for each of a few sizes, the blocks it freed last,
// newest on top.
struct BlockStash {
  static constexpr std::size_t kSizes = 16;
  static constexpr std::size_t kDepth = 32;  // blocks per size
  static constexpr std::size_t kBatch = 16;  // blocks traded with a cache at once
  struct Bin {
    std::size_t size = 0;  // 0: unused
    std::size_t count = 0;
    void *blocks[kDepth];
  };
  Bin bins[kSizes];
  std::size_t nextVictim = 0;

  // The bin for the size. A size seen for the first time takes a free bin,
  // or one of the others in turn, whose blocks go back to the C library.
  Bin *binFor(std::size_t size) {
    for (Bin &bin : bins) {
      if (bin.size == size) return &bin;
      if (bin.size == 0) {
        bin.size = size;
        return &bin;
      }
    }
    Bin &victim = bins[nextVictim];
    nextVictim = (nextVictim + 1) % kSizes;
    for (std::size_t i = 0; i < victim.count; ++i) std::free(victim.blocks[i]);
    victim.count = 0;
    victim.size = size;
    return &victim;
  }
  ~BlockStash() {
    for (Bin &bin : bins) {
      for (std::size_t i = 0; i < bin.count; ++i) std::free(bin.blocks[i]);
    }
  }
};

// The calling thread's stash; nullptr once the thread has begun to end (its
// blocks then go straight to a cache or the C library).
inline BlockStash *threadStash() {
  // Trivially destructible, so they may still be read while the thread's
  // other objects are destroyed.
  static thread_local BlockStash *current = nullptr;
  static thread_local bool ended = false;
  if (current != nullptr || ended) return current;
  // Frees the stash as the thread ends.
  static thread_local struct Owner {
    ~Owner() {
      delete current;
      current = nullptr;
      ended = true;
    }
  } owner;
  (void)owner;
  current = new (std::nothrow) BlockStash;
  return current;
}

}  // namespace detail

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
    if (!kKeepFreedBlocks || size > kLargest) return std::malloc(size);
    detail::BlockStash *stash = detail::threadStash();
    detail::BlockStash::Bin *bin = stash != nullptr ? stash->binFor(size) : nullptr;
    if (bin != nullptr && bin->count != 0) return bin->blocks[--bin->count];
    {
      std::lock_guard lock(mutex_);
      auto it = kept_.find(size);
      if (it != kept_.end() && !it->second.empty()) {
        std::vector<void *> &kept = it->second;
        void *block = kept.back();
        kept.pop_back();
        if (bin != nullptr) {
          // The next newest, a batch of them, go to the stash in order.
          const std::size_t n = std::min(detail::BlockStash::kBatch, kept.size());
          std::memcpy(bin->blocks, kept.data() + kept.size() - n, n * sizeof(void *));
          bin->count = n;
          kept.resize(kept.size() - n);
        }
        return block;
      }
    }
    return std::malloc(size);
  }
  // A block from take() of the same size; nullptr is ignored.
  void give(void *block, std::size_t size) {
    if (block == nullptr) return;
    if (size == 0) size = 1;
    if (!kKeepFreedBlocks || size > kLargest) {
      std::free(block);
      return;
    }
    detail::BlockStash *stash = detail::threadStash();
    detail::BlockStash::Bin *bin = stash != nullptr ? stash->binFor(size) : nullptr;
    if (bin != nullptr && bin->count < detail::BlockStash::kDepth) {
      bin->blocks[bin->count++] = block;
      return;
    }
    std::lock_guard lock(mutex_);
    std::vector<void *> &kept = kept_[size];
    if (kept.capacity() == 0) kept.reserve(kPerSize);
    if (bin != nullptr) {
      // The stash is full: its oldest batch goes to the cache.
      constexpr std::size_t n = detail::BlockStash::kBatch;
      for (std::size_t i = 0; i < n; ++i) keepLocked(kept, bin->blocks[i]);
      std::memmove(bin->blocks, bin->blocks + n, (bin->count - n) * sizeof(void *));
      bin->count -= n;
      bin->blocks[bin->count++] = block;
      return;
    }
    keepLocked(kept, block);
  }

  // The one for the emulation's own records (CachedAllocator). It is never
  // destroyed, so that a record that outlives everything else at the
  // program's exit can still be given back.
  static BlockCache &shared() {
    static BlockCache *const cache = new BlockCache;
    return *cache;
  }

 private:
  void keepLocked(std::vector<void *> &kept, void *block) {
    if (kept.size() < kPerSize) {
      kept.push_back(block);
    } else {
      std::free(block);
    }
  }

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

// Pool, MDLs, user memory and probes, and the memory routines of the Rtl.
#include <cstring>
#include <sstream>

#include "emu/user.h"
#include "internal.h"

using namespace emu;
using namespace emu::detail;

// Raised by the probes; the driver's guard (CfkGuardedCopyToUser here)
// catches it. Escaping a guard it ends the test with its message.
struct EmuRaisedStatus : std::runtime_error {
  // The message is built at the throw, so an exception that no guard catches already names the
  // status.
  explicit EmuRaisedStatus(NTSTATUS s)
      : std::runtime_error("status " + statusName(s) + " raised outside an exception guard"),
        status(s) {}
  // Read by the guard in CfkGuardedCopyToUser, which turns the exception back into a return value.
  NTSTATUS status;
};

namespace emu::detail {

// Reads the tag from its low byte up, the order in which it lies in little-endian memory:
// 0x64636261 gives 'abcd'. Unprintable bytes become dots, so reports stay readable.
std::string tagText(ULONG tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    char c = (char)((tag >> (8 * i)) & 0xFF);
    text.push_back(c >= 0x20 && c < 0x7F ? c : '.');
  }
  return "'" + text + "'";
}

// ---------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------
namespace {

// Reuses a node kept from an earlier erase when there is one.
template <typename Map, typename Spare, typename Key, typename Value>
void insertWithSpare(Map &map, Spare &spare, const Key &key, Value &&value) {
  // With no spare node the map allocates one itself. Both paths end the same way: the key holds
  // the new value, whether or not it was there before.
  if (spare.empty()) {
    map.insert_or_assign(key, std::forward<Value>(value));
    return;
  }
  auto node = std::move(spare.back());
  spare.pop_back();
  node.key() = key;
  node.mapped() = std::forward<Value>(value);
  auto result = map.insert(std::move(node));
  // If the key already exists the map refuses the node and hands it back, so the value is moved
  // into the existing element.
  if (!result.inserted) result.position->second = std::move(result.node.mapped());
}

// The same for a set.
template <typename Set, typename Spare, typename Key>
void insertWithSpare(Set &set, Spare &spare, const Key &key) {
  if (spare.empty()) {
    set.insert(key);
    return;
  }
  auto node = std::move(spare.back());
  spare.pop_back();
  node.value() = key;
  set.insert(std::move(node));
}

// Keeps the node of an erased element for reuse, up to a bound.
template <typename Map, typename Spare, typename Iterator>
void eraseToSpare(Map &map, Spare &spare, Iterator it) {
  // The bound stops a burst of frees from keeping an unlimited number of nodes.
  constexpr size_t kSpare = 256;
  if (spare.size() < kSpare) {
    spare.push_back(map.extract(it));
  } else {
    map.erase(it);
  }
}

}  // namespace

// Harmless after the machine's own releaseAll(), which leaves blocks_ empty.
PoolState::~PoolState() { releaseAll(); }

// Returns null when a fault is injected or the cache has no memory, and in both cases nothing is
// recorded. Otherwise the block is filled and entered in blocks_, the list that free(), owns() and
// the leak report go by.
void *PoolState::allocate(POOL_TYPE type, SIZE_T size, ULONG tag, const Site &site,
                          const char *routine, bool inject) {
  auto &m = M();
  if (inject && m.faults.shouldFailAt(routine, tag, site)) return nullptr;
  // Taken and filled before the lock is held; no other thread can know the block yet.
  void *block = cache_.take(size);
  if (block == nullptr) return nullptr;
  std::memset(block, fill_, size);
  std::lock_guard lock(mutex_);
  insertWithSpare(blocks_, spareBlocks_, block, Block{size, tag, type, site, ++sequence_});
  if (type & 1) pagedBlocks_[reinterpret_cast<uintptr_t>(block)] = size;  // the paged types are the odd ones
  countLocked(tag, size, true);
  // The address is live again, so its earlier free must be forgotten. Its entry in recentlyFreed_
  // stays behind, which is why free() compares numbers when it drops old entries.
  if (auto last = lastFreeOf_.find(block); last != lastFreeOf_.end()) {
    eraseToSpare(lastFreeOf_, spareFrees_, last);
  }
  return block;
}

// Returns false, touching no memory, if the block is not live. A wrong tag or IRQL is reported but
// the block is freed all the same. With no tag given, as from ExFreePool, the tag check is
// skipped.
bool PoolState::free(void *block, std::optional<ULONG> tag, const char *routine) {
  Block info;
  {
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(block);
    if (it == blocks_.end()) {
      // Tells a double free from a foreign pointer by the remembered frees. These are bounded, so
      // a second free that comes very late is reported as foreign memory.
      const bool twice = lastFreeOf_.count(block) != 0;
      violation(twice ? Rule::PoolDoubleFree : Rule::PoolForeignFree,
                std::string(routine) + (twice ? " of a block already freed " : " of memory not from the pool ") +
                    hex((uintptr_t)block));
      return false;
    }
    // Copied because the record is erased below while its size and type are still needed after the
    // lock is released.
    info = it->second;
    if (tag && *tag != info.tag) {
      violation(Rule::PoolTagMismatch, std::string(routine) + " with tag " + tagText(*tag) +
                                           " of a block allocated with tag " + tagText(info.tag));
    }
    eraseToSpare(blocks_, spareBlocks_, it);
    if (info.type & 1) pagedBlocks_.erase(reinterpret_cast<uintptr_t>(block));
    countLocked(info.tag, info.size, false);
    // Each free gets its own number, stored both in the queue and in the map from address to
    // latest free.
    recentlyFreed_.emplace_back(block, ++frees_);
    insertWithSpare(lastFreeOf_, spareFrees_, block, frees_);
    if (recentlyFreed_.size() > kRecentFrees) {
      const auto [oldest, number] = recentlyFreed_.front();
      recentlyFreed_.pop_front();
      auto last = lastFreeOf_.find(oldest);
      // The same address may have been freed again since. If it was freed as number 5 and later as
      // number 9, dropping the queue entry for 5 must leave the map entry for 9 in place.
      if (last != lastFreeOf_.end() && last->second == number) {
        eraseToSpare(lastFreeOf_, spareFrees_, last);
      }
    }
  }
  if ((info.type & 1) && currentIrql() >= DISPATCH_LEVEL) {
    violation(Rule::PoolPagedAtDispatch, std::string(routine) + " of a paged pool block at IRQL " +
                                             std::to_string(currentIrql()));
  }
  auto &m = M();
  // Done before the memory goes back to the cache, so nothing noted for this range can be applied
  // to the next block at the same address.
  m.lockOrder.forgetRange((uintptr_t)block, (uintptr_t)block + info.size);
  // Overwrites the old contents, so a read through a stale pointer finds 0xDF bytes until the
  // memory is used again.
  std::memset(block, 0xDF, info.size);
  // Must be the last step: from here on another thread may receive the block, and the fill above
  // would destroy its data.
  cache_.give(block, info.size ? info.size : 1);
  return true;
}

bool PoolState::owns(const void *block) const {
  std::lock_guard lock(mutex_);
  return blocks_.count(const_cast<void *>(block)) != 0;
}

bool PoolState::inPagedPool(const void *address) const {
  const auto start = reinterpret_cast<uintptr_t>(address);
  std::lock_guard lock(mutex_);
  // The paged block that starts last at or before the address.
  auto it = pagedBlocks_.upper_bound(start);
  if (it == pagedBlocks_.begin()) return false;
  --it;
  // For a block at 0x1000 of 0x40 bytes, 0x103F is inside and 0x1040 is not. A zero-byte block
  // counts as one byte, so its own address is still found.
  return start - it->first < std::max<SIZE_T>(it->second, 1);
}

size_t PoolState::live() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

size_t PoolState::leakCount() const { return live(); }

// Leaks with the same tag and allocation site share a line: three 16-byte blocks from one place
// read as 3 block(s), 48 bytes. The map's ordering keeps the lines sorted by tag and site.
std::string PoolState::leakReport() const {
  std::lock_guard lock(mutex_);
  std::map<std::pair<std::string, std::string>, std::pair<size_t, SIZE_T>> groups;
  for (auto &[block, info] : blocks_) {
    auto &g = groups[{tagText(info.tag), describeSite(info.site)}];
    g.first++;
    g.second += info.size;
  }
  std::ostringstream out;
  for (auto &[key, value] : groups) {
    out << "  tag " << key.first << ": " << value.first << " block(s), " << value.second
        << " bytes, allocated by " << key.second << '\n';
  }
  return out.str();
}

// Frees live blocks directly instead of through the cache. The high-water marks are left alone and
// only the current usage is cleared.
void PoolState::releaseAll() {
  std::lock_guard lock(mutex_);
  for (auto &[block, info] : blocks_) std::free(block);
  blocks_.clear();
  spareBlocks_.clear();
  pagedBlocks_.clear();
  inUse_ = {};
  inUseByTag_.clear();
}

// The caller holds mutex_. Peaks rise on allocation only, and bytes and counts peak independently:
// after adding 100 and 50, freeing the 100 and adding 30, usage is 80 bytes in 2 blocks while the
// byte peak stays at 150.
void PoolState::countLocked(ULONG tag, SIZE_T size, bool add) {
  auto step = [&](PoolUsage &usage, PoolUsage &peak) {
    if (add) {
      usage.bytes += size;
      usage.allocations++;
      peak.bytes = std::max(peak.bytes, usage.bytes);
      peak.allocations = std::max(peak.allocations, usage.allocations);
    } else {
      usage.bytes -= size;
      usage.allocations--;
    }
  };
  step(inUse_, highWater_.total);
  step(inUseByTag_[tag], highWater_.byTag[tag]);
}

PoolHighWater PoolState::highWater() const {
  std::lock_guard lock(mutex_);
  return highWater_;
}

// The new peaks start from what is in use now, not from zero, because those blocks still count.
// Tags with nothing allocated are left out.
void PoolState::resetHighWater() {
  std::lock_guard lock(mutex_);
  highWater_.total = inUse_;
  highWater_.byTag.clear();
  for (const auto &[tag, usage] : inUseByTag_) {
    if (usage.allocations != 0) highWater_.byTag[tag] = usage;
  }
}

// For the bus: whether memory a transfer names lies in paged pool.
bool inPagedPool(const void *address) {
  // Null is ruled out first, so a transfer without a buffer needs no machine lookup.
  return address != nullptr && M().pool.inPagedPool(address);
}

// ---------------------------------------------------------------------------
// MDLs
// ---------------------------------------------------------------------------
namespace {

// Counted in 64 bits: a length near 4 GB would wrap a 32-bit size_t.
uint64_t spanPages(const void *address, size_t length) {
  // Counts the pages touched, not length divided by page size. With 4 KB pages, 0x20 bytes at
  // 0x1FF0 have offset 0xFF0 and cross a boundary, giving 2 pages.
  uint64_t offset = (uintptr_t)address & (PAGE_SIZE - 1);
  uint64_t pages = (offset + length + PAGE_SIZE - 1) >> PAGE_SHIFT;
  // An empty range on a page boundary computes to 0, but an MDL always describes at least one page
  // here.
  return pages ? pages : 1;
}

void describeRange(PMDL mdl, PVOID address) {
  // Splits the address into page start and offset; MmGetMdlVirtualAddress() puts the two together
  // again.
  mdl->StartVa = (PVOID)((uintptr_t)address & ~(uintptr_t)(PAGE_SIZE - 1));
  mdl->ByteOffset = (ULONG)((uintptr_t)address & (PAGE_SIZE - 1));
}

}  // namespace

// Returns null on an injected fault, a range of more than kMaxMdlPages, or a lack of memory. A
// successful MDL is entered in the live map, which the other MDL routines use to recognise it.
PMDL allocateMdl(PVOID address, ULONG length, const Site &site, bool inject) {
  auto &m = M();
  if (inject && m.faults.shouldFailAt("IoAllocateMdl", 0, site)) return nullptr;
  uint64_t pages = spanPages(address, length);
  // Checked while the count is still 64 bits wide, before it is narrowed to size_t.
  if (pages > emu::kMaxMdlPages) return nullptr;
  size_t size = MdlState::blockSize(static_cast<size_t>(pages));
  auto *mdl = static_cast<PMDL>(m.mdls.cache.take(size));
  if (mdl == nullptr) return nullptr;
  std::memset(mdl, 0, size);
  // The size the platform's 32-bit MDL has (the field is unsigned in use).
  mdl->Size = (CSHORT)(USHORT)(kMdlHeaderSize32 + pages * 4);
  describeRange(mdl, address);
  mdl->ByteCount = length;
  std::lock_guard lock(m.mdls.mutex);
  // The page count is kept in the record as well, because the block size on free and the capacity
  // for partial MDLs are taken from there and not from fields the driver can write.
  insertWithSpare(m.mdls.live, m.mdls.spareLive, mdl,
                  MdlRecord{static_cast<size_t>(pages), site, false});
  m.mdls.noteAllocated(mdl);
  return mdl;
}

// Allocation and free must both use this size, since the cache is given it in each direction. It
// is the host's size, unlike the one stored in mdl->Size.
size_t MdlState::blockSize(size_t pages) { return sizeof(MDL) + pages * sizeof(ULONG_PTR); }

// Call with mdls.mutex held. The address has been handed out again, so it no longer counts as
// freed.
void MdlState::noteAllocated(PMDL mdl) {
  if (auto it = freed.find(mdl); it != freed.end()) eraseToSpare(freed, spareFreed, it);
}

// Moves an MDL from live to freed and returns the size to give back to the cache. The caller holds
// mdls.mutex and returns the memory itself. Key and page count are read first, as the iterator's
// element leaves the map.
size_t MdlState::forget(std::unordered_map<PMDL, MdlRecord>::iterator it) {
  const PMDL mdl = it->first;
  const size_t size = blockSize(it->second.pages);
  eraseToSpare(live, spareLive, it);
  insertWithSpare(freed, spareFreed, mdl);
  return size;
}

void freeMdlChain(PMDL mdl) {
  auto &m = M();
  while (mdl) {
    // Read before the MDL goes back to the cache, after which its contents may no longer be used.
    PMDL next = mdl->Next;
    size_t size = 0;
    {
      std::lock_guard lock(m.mdls.mutex);
      auto it = m.mdls.live.find(mdl);
      if (it != m.mdls.live.end()) size = m.mdls.forget(it);
    }
    // A real block size is never 0, as it includes the MDL header, so 0 means the MDL was not
    // live. Such an entry is passed over without a violation.
    if (size != 0) m.mdls.cache.give(mdl, size);
    mdl = next;
  }
}

// Adds to count, so the caller has to start it at 0. The lines name the byte count found in the
// MDL itself.
std::string MdlState::leakReport(size_t &count) {
  std::lock_guard lock(mutex);
  std::ostringstream out;
  for (auto &[mdl, record] : live) {
    count++;
    out << "  MDL " << hex((uintptr_t)mdl) << " of " << mdl->ByteCount << " bytes allocated by "
        << describeSite(record.site) << '\n';
  }
  return out.str();
}

void MdlState::releaseAll() {
  std::lock_guard lock(mutex);
  for (auto &[mdl, record] : live) std::free(mdl);
  live.clear();
}

// ---------------------------------------------------------------------------
// User memory
// ---------------------------------------------------------------------------
uint64_t UserMemoryState::add(const void *address, size_t length, bool writable) {
  std::lock_guard lock(mutex);
  uint64_t id = next++;
  // The end is exclusive: 0x10 bytes at 0x1000 are stored as 0x1000 to 0x1010.
  ranges[id] = Range{(uintptr_t)address, (uintptr_t)address + length, writable};
  return id;
}

void UserMemoryState::remove(uint64_t id) {
  std::lock_guard lock(mutex);
  ranges.erase(id);
}

// The whole span must fit in one registered range; two adjacent ranges are not joined. A write
// also needs that range to be writable.
bool UserMemoryState::contains(const void *address, size_t length, bool write) {
  std::lock_guard lock(mutex);
  uintptr_t start = (uintptr_t)address;
  uintptr_t end = start + length;
  // A length that wraps past the top of the address space gives an end below the start, which
  // could otherwise appear to fit a range.
  if (end < start) return false;
  for (auto &[id, range] : ranges) {
    if (start >= range.start && end <= range.end && (!write || range.writable)) return true;
  }
  return false;
}

}  // namespace emu::detail

namespace emu {

// The range counts as user memory for the lifetime of this object, so a machine must exist both
// when it is created and when it is destroyed.
UserMemory::UserMemory(const void *address, size_t length, bool writable)
    : id_(M().userMemory.add(address, length, writable)) {}

UserMemory::~UserMemory() { M().userMemory.remove(id_); }

}  // namespace emu

// ---------------------------------------------------------------------------
// Published routines: pool
// ---------------------------------------------------------------------------
namespace {

bool isPaged(POOL_TYPE type) { return (type & 1) != 0; }

// What the platform's verifier checks on every allocation a driver asks for.
void checkAllocation(const char *routine, POOL_TYPE type, SIZE_T size) {
  requireIrql(routine, DISPATCH_LEVEL);
  // Paged pool has the stricter limit: it is refused at DISPATCH_LEVEL itself, while nonpaged pool
  // is only reported above it. Either way the allocation goes ahead.
  if (isPaged(type) && currentIrql() >= DISPATCH_LEVEL) {
    violation(Rule::PoolPagedAtDispatch, std::string(routine) + " of paged pool at IRQL " +
                                             std::to_string(currentIrql()));
  }
  // The block is still a valid one, as on a system without the verifier.
  if (size == 0) violation(Rule::PoolZeroSize, std::string(routine) + " of zero bytes");
}

}  // namespace

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  // Captured here and not in a helper, because the return address has to be the one in the driver
  // code that asked for the memory.
  Site site = captureSite(__builtin_return_address(0));
  checkAllocation("ExAllocatePoolWithTag", PoolType, NumberOfBytes);
  return M().pool.allocate(PoolType, NumberOfBytes, Tag, site);
}

PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  Site site = captureSite(__builtin_return_address(0));
  checkAllocation("ExAllocatePool", PoolType, NumberOfBytes);
  // kTagNone stands in for the tag this routine does not take, so its blocks can be grouped in
  // reports like the others.
  return M().pool.allocate(PoolType, NumberOfBytes, kTagNone, site);
}

VOID NTAPI ExFreePool(PVOID P) {
  requireIrql("ExFreePool", DISPATCH_LEVEL);
  M().pool.free(P, std::nullopt, "ExFreePool");
}

VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) {
  requireIrql("ExFreePoolWithTag", DISPATCH_LEVEL);
  M().pool.free(P, Tag, "ExFreePoolWithTag");
}

// ---------------------------------------------------------------------------
// MDLs
// ---------------------------------------------------------------------------
PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                         BOOLEAN ChargeQuota, PIRP Irp) {
  UNREFERENCED_PARAMETER(ChargeQuota);
  Site site = captureSite(__builtin_return_address(0));
  requireIrql("IoAllocateMdl", DISPATCH_LEVEL);
  PMDL mdl = allocateMdl(VirtualAddress, Length, site, true);
  // With an IRP given, a primary buffer becomes its MdlAddress, replacing what was there, and a
  // secondary one is appended at the end of the chain. On failure the IRP is left unchanged.
  if (mdl && Irp) {
    if (!SecondaryBuffer) {
      Irp->MdlAddress = mdl;
    } else {
      PMDL last = Irp->MdlAddress;
      if (last == nullptr) {
        Irp->MdlAddress = mdl;
      } else {
        while (last->Next) last = last->Next;
        last->Next = mdl;
      }
    }
  }
  return mdl;
}

// Frees this one MDL and does not follow Next; a whole chain is freed by freeMdlChain(). An MDL
// that is not live is reported and left alone.
VOID NTAPI IoFreeMdl(PMDL Mdl) {
  requireIrql("IoFreeMdl", DISPATCH_LEVEL);
  auto &m = M();
  size_t size;
  {
    std::lock_guard lock(m.mdls.mutex);
    auto it = m.mdls.live.find(Mdl);
    if (it == m.mdls.live.end()) {
      violation(Rule::MdlInvalid, m.mdls.freed.count(Mdl) ? "IoFreeMdl of an MDL already freed"
                                                          : "IoFreeMdl of an unknown MDL");
      return;
    }
    size = m.mdls.forget(it);
  }
  // Outside the lock and after forget(), so by the time the memory can be reused the MDL is
  // already listed as freed.
  m.mdls.cache.give(Mdl, size);
}

// Makes the target describe a part of the source's range. An unknown MDL, a part outside the
// source or a target with too few pages is reported and leaves the target unchanged.
VOID NTAPI IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length) {
  requireIrql("IoBuildPartialMdl", DISPATCH_LEVEL);
  auto &m = M();
  size_t capacity;
  {
    std::lock_guard lock(m.mdls.mutex);
    if (!m.mdls.live.count(SourceMdl) || !m.mdls.live.count(TargetMdl)) {
      violation(Rule::MdlInvalid, "IoBuildPartialMdl with an unknown or freed MDL");
      return;
    }
    // Pages the target was allocated for. A target made for one page cannot take a short range
    // that crosses a page boundary.
    capacity = m.mdls.live[TargetMdl].pages;
  }
  auto start = (uintptr_t)MmGetMdlVirtualAddress(SourceMdl);
  uintptr_t end = start + SourceMdl->ByteCount;
  auto va = (uintptr_t)VirtualAddress;
  // Length 0 means the rest of the source: with a source of 0x100 bytes at 0x1000, address 0x1040
  // gives 0xC0 bytes.
  if (Length == 0 && va >= start && va <= end) Length = (ULONG)(end - va);
  // The last comparison catches a sum that wraps around, which would pass the test against end.
  if (va < start || va + Length > end || va + Length < va) {
    violation(Rule::MdlPartialOutOfRange,
              "IoBuildPartialMdl of " + std::to_string(Length) + " bytes at offset " +
                  std::to_string((long long)(va - start)) + " of a source of " +
                  std::to_string(SourceMdl->ByteCount) + " bytes");
    return;
  }
  if (spanPages(VirtualAddress, Length) > capacity) {
    violation(Rule::MdlPartialOutOfRange,
              "IoBuildPartialMdl of " + std::to_string(Length) +
                  " bytes into a target MDL too small for them");
    return;
  }
  // Reported only; the build goes on, and the assignment below drops the old mapping flags.
  if (TargetMdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) {
    violation(Rule::MdlReuseWithoutPrepare,
              "IoBuildPartialMdl into a mapped partial MDL without MmPrepareMdlForReuse");
  }
  // Keeps just the target's own allocation flag and inherits from the source whether the pages are
  // locked or nonpaged, which later decides whether mapping it is accepted.
  TargetMdl->MdlFlags = (CSHORT)((TargetMdl->MdlFlags & MDL_ALLOCATED_FIXED_SIZE) | MDL_PARTIAL |
                                 (SourceMdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_PAGES_LOCKED)));
  describeRange(TargetMdl, VirtualAddress);
  TargetMdl->ByteCount = Length;
  TargetMdl->Process = SourceMdl->Process;
  // Nonpaged memory already has a system address, so it is usable at once. Other partial MDLs have
  // none until they are mapped.
  TargetMdl->MappedSystemVa =
      (SourceMdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) ? VirtualAddress : nullptr;
}

PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                         MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                         ULONG BugCheckOnFailure, ULONG Priority) {
  UNREFERENCED_PARAMETER(AccessMode);
  UNREFERENCED_PARAMETER(CacheType);
  UNREFERENCED_PARAMETER(RequestedAddress);
  UNREFERENCED_PARAMETER(BugCheckOnFailure);
  UNREFERENCED_PARAMETER(Priority);
  PMDL mdl = MemoryDescriptorList;
  auto &m = M();
  {
    std::lock_guard lock(m.mdls.mutex);
    if (!m.mdls.live.count(mdl)) {
      violation(Rule::MdlInvalid, "mapping an unknown or freed MDL");
      return nullptr;
    }
  }
  // Locked pages, nonpaged pool or a partial MDL will do. Anything else is reported, yet still
  // mapped.
  if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL))) {
    violation(Rule::MdlInvalid, "mapping an MDL whose pages were never locked");
  }
  // The mapping is the buffer's own address, so writes through it are seen directly by the owner
  // of the buffer.
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  // Remembered so that IoBuildPartialMdl() can report a reuse while the old mapping still stands.
  if (mdl->MdlFlags & MDL_PARTIAL) mdl->MdlFlags |= MDL_PARTIAL_HAS_BEEN_MAPPED;
  return mdl->MappedSystemVa;
}

VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
  UNREFERENCED_PARAMETER(BaseAddress);
  // Both flags go together, so a partial MDL unmapped here can be built again without a violation.
  MemoryDescriptorList->MdlFlags &= ~(MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED);
  MemoryDescriptorList->MappedSystemVa = nullptr;
}

// Gives the MDL a system address without a separate mapping step, and the flag set here is passed
// on to partial MDLs built from it.
VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
  MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
  MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
}

VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                               LOCK_OPERATION Operation) {
  requireIrql("MmProbeAndLockPages", DISPATCH_LEVEL);
  PMDL mdl = MemoryDescriptorList;
  // Only user-mode requests are checked against the registered ranges. Any operation other than
  // IoReadAccess needs a writable one. On failure it throws before the flag is set, so the MDL
  // does not count as locked.
  if (AccessMode == UserMode &&
      !M().userMemory.contains(MmGetMdlVirtualAddress(mdl), mdl->ByteCount, Operation != IoReadAccess)) {
    throw EmuRaisedStatus(STATUS_ACCESS_VIOLATION);
  }
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
}

VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList) {
  // Unlocking also ends the mapping as far as the flags go; MappedSystemVa keeps its value.
  MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
}

// ---------------------------------------------------------------------------
// Probes and the guarded copy
// ---------------------------------------------------------------------------
namespace {

void probe(const void *address, SIZE_T length, ULONG alignment, bool write) {
  requireIrql(write ? "ProbeForWrite" : "ProbeForRead", APC_LEVEL);
  // A zero length passes whatever the address or alignment, after the IRQL check only.
  if (length == 0) return;
  // The mask works for powers of two: with alignment 4, address 0x1002 leaves 2 and raises.
  // Misalignment is tested first, so it wins when the range is bad as well.
  if (alignment > 1 && ((uintptr_t)address & (alignment - 1)) != 0) {
    throw EmuRaisedStatus(STATUS_DATATYPE_MISALIGNMENT);
  }
  if (!M().userMemory.contains(address, length, write)) throw EmuRaisedStatus(STATUS_ACCESS_VIOLATION);
}

}  // namespace

VOID NTAPI ProbeForRead(CONST VOID *Address, SIZE_T Length, ULONG Alignment) {
  probe(Address, Length, Alignment, false);
}

VOID NTAPI ProbeForWrite(PVOID Address, SIZE_T Length, ULONG Alignment) {
  probe(Address, Length, Alignment, true);
}

// The emulation's side of the driver's exception guard (declared by the
// driver's own header with this signature and C linkage).
extern "C" NTSTATUS NTAPI CfkGuardedCopyToUser(PVOID UserAddress, const VOID *Source,
                                               ULONG Length, KPROCESSOR_MODE Mode) {
  // Only a user-mode caller's address is probed; for kernel mode the copy is made directly. The
  // failed probe's status is returned before any byte is written. Alignment 1 accepts any address.
  if (Mode == UserMode) {
    try {
      ProbeForWrite(UserAddress, Length, 1);
    } catch (const EmuRaisedStatus &raised) {
      return raised.status;
    }
  }
  if (Source && Length) std::memmove(UserAddress, Source, Length);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Memory routines
// ---------------------------------------------------------------------------
VOID NTAPI RtlCopyMemory(VOID *Destination, CONST VOID *Source, SIZE_T Length) {
  if (Length == 0) return;
  auto d = (uintptr_t)Destination;
  auto s = (uintptr_t)Source;
  // Two ranges overlap when each starts before the other ends: 0x10 bytes at 0x1000 and at 0x1008
  // do. After the report the copy still gives the right result, through memmove.
  if (d < s + Length && s < d + Length && d != s) {
    violation(Rule::CopyOverlap, "RtlCopyMemory of overlapping ranges (use RtlMoveMemory)");
    std::memmove(Destination, Source, Length);
    return;
  }
  std::memcpy(Destination, Source, Length);
}

VOID NTAPI RtlMoveMemory(VOID *Destination, CONST VOID *Source, SIZE_T Length) {
  // The length test lets a zero-byte call pass null pointers, which the C library does not promise
  // to accept.
  if (Length) std::memmove(Destination, Source, Length);
}

VOID NTAPI RtlZeroMemory(VOID *Destination, SIZE_T Length) {
  if (Length) std::memset(Destination, 0, Length);
}

VOID NTAPI RtlFillMemory(VOID *Destination, SIZE_T Length, UCHAR Fill) {
  if (Length) std::memset(Destination, Fill, Length);
}

// Returns how many leading bytes are equal, not an ordering as memcmp does: "abcd" against "abxd"
// gives 2, and a full match gives Length.
SIZE_T NTAPI RtlCompareMemory(CONST VOID *Source1, CONST VOID *Source2, SIZE_T Length) {
  const auto *a = static_cast<const unsigned char *>(Source1);
  const auto *b = static_cast<const unsigned char *>(Source2);
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) i++;
  return i;
}

// The pool's high-water mark: the most bytes and blocks in use at one time,
// in all and for each tag, and its reset.
#include <gtest/gtest.h>

#include <ntddk.h>

#include "emu/machine.h"
#include "machine_fixture.h"

namespace {

using emu::PoolUsage;
using emu::testing::MachineTest;

constexpr ULONG kTagA = 0x41777748;  // "HwwA" in memory order
constexpr ULONG kTagB = 0x42777748;  // "HwwB" in memory order

class PoolHighWaterTest : public MachineTest {};

TEST_F(PoolHighWaterTest, KeepsThePeakInAllAndByTagAfterFrees) {
  machine().resetPoolHighWater();
  const size_t before = machine().poolHighWater().total.bytes;

  PVOID a1 = ExAllocatePoolWithTag(NonPagedPool, 100, kTagA);
  PVOID a2 = ExAllocatePoolWithTag(NonPagedPool, 50, kTagA);
  ExFreePoolWithTag(a1, kTagA);
  // Tag A peaked at 150 bytes in two blocks; B comes while A holds 50.
  PVOID b1 = ExAllocatePoolWithTag(PagedPool, 300, kTagB);
  ExFreePoolWithTag(b1, kTagB);
  ExFreePoolWithTag(a2, kTagA);

  emu::PoolHighWater mark = machine().poolHighWater();
  EXPECT_EQ(mark.byTag[kTagA], (PoolUsage{150, 2}));
  EXPECT_EQ(mark.byTag[kTagB], (PoolUsage{300, 1}));
  // The peak in all is 50 + 300 bytes, not the sum of the tags' peaks.
  EXPECT_EQ(mark.total.bytes - before, 350u);
}

TEST_F(PoolHighWaterTest, ResetStartsFromWhatIsInUse) {
  PVOID big = ExAllocatePoolWithTag(NonPagedPool, 4000, kTagA);
  ExFreePoolWithTag(big, kTagA);
  PVOID kept = ExAllocatePoolWithTag(NonPagedPool, 10, kTagA);
  machine().resetPoolHighWater();

  emu::PoolHighWater mark = machine().poolHighWater();
  EXPECT_EQ(mark.byTag[kTagA], (PoolUsage{10, 1}));
  EXPECT_EQ(mark.byTag.count(kTagB), 0u);

  PVOID b = ExAllocatePoolWithTag(NonPagedPool, 20, kTagB);
  ExFreePoolWithTag(b, kTagB);
  mark = machine().poolHighWater();
  EXPECT_EQ(mark.byTag[kTagA], (PoolUsage{10, 1}));
  EXPECT_EQ(mark.byTag[kTagB], (PoolUsage{20, 1}));
  ExFreePoolWithTag(kept, kTagA);
}

}  // namespace

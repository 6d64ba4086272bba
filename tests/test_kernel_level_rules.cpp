// Rules on execution level and memory that the platform's verifier checks:
// spin locks and IRQL, paged and zero-sized pool, and the largest MDL.
#include <gtest/gtest.h>

#include <functional>

#include "emu/machine.h"
#include "machine_fixture.h"
#include "script_driver.h"

namespace {

using emu::Rule;
using emu::testing::MachineTest;

// Runs small kernel scenarios on the emulated machine and checks what its verifier recorded, then
// probes the size limit of an MDL. Level cases pair a lambda with a rule and a violation count;
// near each forbidden sequence stands a legal one that must stay silent. MDL cases vary offset and
// length around the last page count that fits, first through direct allocation and then through
// the request builders. Scenarios must free what they allocate and come back to PASSIVE_LEVEL.
constexpr ULONG kTag = 0x7674654C;  // "Letv"

struct LevelCase {
  const char *name;
  std::function<void()> run;
  int violations;  // of 'rule'; 0: the verifier stays silent
  Rule rule;
};

// The fixture already brings the test base class, so the parameter comes from WithParamInterface;
// TestWithParam would add a second base.
class LevelRule : public MachineTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelRule, FiresOnlyOnTheFault) {
  GetParam().run();
  // The expected rule is asked for first; after that the error list must be empty, so a scenario
  // that also breaks another rule fails.
  EXPECT_EQ(machine().verifier().expect(GetParam().rule), (size_t)GetParam().violations)
      << emu::ruleName(GetParam().rule);
  EXPECT_TRUE(machine().verifier().errors().empty()) << machine().verifier().report();
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, LevelRule,
    ::testing::Values(
        // Spin locks keep their holder at DISPATCH_LEVEL.
        LevelCase{"LowerIrqlWhileHoldingALock",
                  [] {
                    KSPIN_LOCK lock;
                    KeInitializeSpinLock(&lock);
                    KIRQL old;
                    KeAcquireSpinLock(&lock, &old);
                    // The violation: the lock is still held when the level drops from
                    // DISPATCH_LEVEL to PASSIVE_LEVEL.
                    KeLowerIrql(PASSIVE_LEVEL);
                    KIRQL again;
                    // Back to DISPATCH_LEVEL, so that the release itself runs at the level it
                    // requires and adds no second error.
                    KeRaiseIrql(DISPATCH_LEVEL, &again);
                    KeReleaseSpinLock(&lock, old);
                  },
                  1, Rule::SpinLockIrqlLowered},
        LevelCase{"ReleaseOuterLockBeforeInner",
                  [] {
                    KSPIN_LOCK outer, inner;
                    KeInitializeSpinLock(&outer);
                    KeInitializeSpinLock(&inner);
                    KIRQL outerOld, innerOld;
                    KeAcquireSpinLock(&outer, &outerOld);
                    // The level is already DISPATCH_LEVEL here, so innerOld holds DISPATCH_LEVEL
                    // while outerOld holds PASSIVE_LEVEL.
                    KeAcquireSpinLock(&inner, &innerOld);
                    KeReleaseSpinLock(&outer, outerOld);  // back to PASSIVE_LEVEL, inner held
                    KIRQL again;
                    KeRaiseIrql(DISPATCH_LEVEL, &again);
                    // Restores outerOld, not innerOld: the latter would leave the thread at
                    // DISPATCH_LEVEL and fail the test's final level check.
                    KeReleaseSpinLock(&inner, outerOld);
                  },
                  1, Rule::SpinLockIrqlLowered},
        LevelCase{"NestedLocksReleasedInReverse",
                  [] {
                    KSPIN_LOCK outer, inner;
                    KeInitializeSpinLock(&outer);
                    KeInitializeSpinLock(&inner);
                    KIRQL outerOld, innerOld;
                    KeAcquireSpinLock(&outer, &outerOld);
                    KeAcquireSpinLock(&inner, &innerOld);
                    // Releasing the inner lock restores DISPATCH_LEVEL, so the outer one is still
                    // held at the right level; only the last release goes down to PASSIVE_LEVEL.
                    KeReleaseSpinLock(&inner, innerOld);
                    KeReleaseSpinLock(&outer, outerOld);
                  },
                  0, Rule::SpinLockIrqlLowered},
        LevelCase{"DpcLevelLockInsideARaise",
                  [] {
                    KSPIN_LOCK lock;
                    KeInitializeSpinLock(&lock);
                    KIRQL old;
                    KeRaiseIrql(DISPATCH_LEVEL, &old);
                    // The DpcLevel pair doesn't change the level, so the caller must raise before
                    // it and lower only after the release.
                    KeAcquireSpinLockAtDpcLevel(&lock);
                    KeReleaseSpinLockFromDpcLevel(&lock);
                    KeLowerIrql(old);
                  },
                  0, Rule::SpinLockIrqlLowered},
        // Paged pool may fault: never touched at DISPATCH_LEVEL.
        LevelCase{"PagedPoolFreedAtDispatch",
                  [] {
                    // Allocated at PASSIVE_LEVEL, so the free alone accounts for the one
                    // violation.
                    void *block = ExAllocatePoolWithTag(PagedPool, 16, kTag);
                    KIRQL old;
                    KeRaiseIrql(DISPATCH_LEVEL, &old);
                    ExFreePoolWithTag(block, kTag);
                    KeLowerIrql(old);
                  },
                  1, Rule::PoolPagedAtDispatch},
        LevelCase{"PagedPoolAllocatedAtDispatch",
                  [] {
                    KIRQL old;
                    KeRaiseIrql(DISPATCH_LEVEL, &old);
                    void *block = ExAllocatePool(PagedPool, 16);
                    // Lowered before the free, so only the allocation breaks the rule.
                    KeLowerIrql(old);
                    ExFreePool(block);
                  },
                  1, Rule::PoolPagedAtDispatch},
        LevelCase{"PagedPoolAtApcNonPagedAtDispatch",
                  [] {
                    KIRQL old;
                    // APC_LEVEL is the highest level at which paged pool may be allocated or
                    // freed.
                    KeRaiseIrql(APC_LEVEL, &old);
                    void *paged = ExAllocatePoolWithTag(PagedPool, 16, kTag);
                    ExFreePoolWithTag(paged, kTag);
                    KIRQL apc;
                    KeRaiseIrql(DISPATCH_LEVEL, &apc);
                    void *nonPaged = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
                    ExFreePoolWithTag(nonPaged, kTag);
                    // Drops from DISPATCH_LEVEL straight to the first saved level, PASSIVE_LEVEL,
                    // passing over APC_LEVEL.
                    KeLowerIrql(old);
                  },
                  0, Rule::PoolPagedAtDispatch},
        // A zero-byte allocation is an error under the verifier; the block
        // is still valid and must be freed.
        LevelCase{"ZeroBytesWithTag",
                  [] {
                    void *block = ExAllocatePoolWithTag(NonPagedPool, 0, kTag);
                    // A failed ASSERT leaves only this lambda; the checks in the test body still
                    // run.
                    ASSERT_NE(block, nullptr);
                    ExFreePoolWithTag(block, kTag);
                  },
                  1, Rule::PoolZeroSize},
        LevelCase{"ZeroBytesUntagged",
                  [] {
                    // Paged pool is fine here because the level is PASSIVE_LEVEL, so the size is
                    // the only error.
                    void *block = ExAllocatePool(PagedPool, 0);
                    ASSERT_NE(block, nullptr);
                    ExFreePool(block);
                  },
                  1, Rule::PoolZeroSize},
        LevelCase{"OneByte",
                  [] { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 1, kTag), kTag); },
                  0, Rule::PoolZeroSize}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The largest MDL
// ---------------------------------------------------------------------------

// On 32-bit x86 an MDL holds a 28-byte header and a 4-byte page number per
// page and its size must fit 16 bits: (65535 - 28) / 4 = 16376 pages.
constexpr ULONG kMaxPages = 16376;
// 16376 pages of 4096 bytes are 67076096 bytes, eight pages short of 64 megabytes.
constexpr ULONG kPage = 4096;

struct MdlCase {
  const char *name;
  ULONG_PTR offset;  // of the buffer in its page
  ULONG length;
  bool described;
};

class LargestMdl : public MachineTest, public ::testing::WithParamInterface<MdlCase> {};

// The MDL only describes addresses: nothing there is touched, so the range
// need not exist in the test.
TEST_P(LargestMdl, IsJustUnder64MegabytesAndNullBeyond) {
  // The base is page aligned, so the offset alone decides how far the buffer starts into its first
  // page.
  auto *address = reinterpret_cast<PVOID>(0x10000000 + GetParam().offset);
  PMDL mdl = IoAllocateMdl(address, GetParam().length, FALSE, FALSE, nullptr);
  if (!GetParam().described) {
    EXPECT_EQ(mdl, nullptr);
    return;
  }
  ASSERT_NE(mdl, nullptr);
  EXPECT_EQ(MmGetMdlByteCount(mdl), GetParam().length);
  EXPECT_EQ(MmGetMdlVirtualAddress(mdl), address);
  // No IRP was passed to own the MDL, so the test must free it itself.
  EXPECT_EQ(machine().liveMdls(), 1u);
  IoFreeMdl(mdl);
}

// Pages touched decide, not length alone. From offset 1, one byte less than 16376 pages ends
// exactly on a page boundary and fits; the full length spills one byte into page 16377 and gives
// null.
INSTANTIATE_TEST_SUITE_P(
    Kernel, LargestMdl,
    ::testing::Values(MdlCase{"SixteenMegabytes", 0, 16u << 20, true},
                      MdlCase{"AllPagesAligned", 0, kMaxPages * kPage, true},
                      MdlCase{"AllPagesButOneByteUnaligned", 1, kMaxPages * kPage - 1, true},
                      MdlCase{"OnePageMore", 0, kMaxPages * kPage + 1, false},
                      MdlCase{"AllPagesUnaligned", 1, kMaxPages * kPage, false},
                      MdlCase{"SixtyFourMegabytes", 0, 64u << 20, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A threaded request whose buffer no MDL can describe is not built, and
// leaves nothing behind.
class LargestMdlRequest : public MachineTest {};

TEST_F(LargestMdlRequest, BeyondTheLimitIsNotBuilt) {
  emu::testing::ScriptDriver script;
  PDEVICE_OBJECT target = script.add([](PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  });
  // Direct I/O makes the read builder describe the buffer with an MDL; without the flag the limit
  // would not come into play.
  target->Flags |= DO_DIRECT_IO;
  auto *address = reinterpret_cast<PVOID>(0x10000000);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  EXPECT_EQ(IoBuildSynchronousFsdRequest(IRP_MJ_READ, target, address, kMaxPages * kPage + 1,
                                         nullptr, &event, &iosb),
            nullptr);
  UCHAR input[4] = {};
  // METHOD_OUT_DIRECT copies the input through a system buffer and describes the output with an
  // MDL, so a failed build has pool to give back as well.
  const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
  EXPECT_EQ(IoBuildDeviceIoControlRequest(code, target, input, sizeof input, address, 64u << 20,
                                          FALSE, &event, &iosb),
            nullptr);
  // Both failed builds must have undone their partial work: no IRP, MDL or pool block may remain.
  EXPECT_EQ(machine().liveIrps(), 0u);
  EXPECT_EQ(machine().liveMdls(), 0u);
  EXPECT_EQ(machine().livePoolBlocks(), 0u);
  // At the limit the request is built and runs.
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, target, address, kMaxPages * kPage,
                                          nullptr, &event, &iosb);
  ASSERT_NE(irp, nullptr);
  ASSERT_NE(irp->MdlAddress, nullptr);
  // The target completes the request at once and touches no data, so the made-up address is
  // harmless. Completion frees the MDL and the IRP, so irp must not be used after this call.
  EXPECT_EQ(IoCallDriver(target, irp), STATUS_SUCCESS);
  EXPECT_EQ(machine().liveMdls(), 0u);
}

}  // namespace

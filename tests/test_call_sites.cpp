// The chain of calling routines the emulation records for what the driver
// calls: the fault sweep tells places apart by it, fault rules match it, leak
// reports and the verifier name it. It is read from the chain of saved frame
// pointers, so these tests build chains through several frames of our own and
// through frames whose frame pointer register holds something else, and check
// the recorded chain names every routine, in every build.
#include <gtest/gtest.h>

#include <ntddk.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "emu/machine.h"
#include "machine_fixture.h"

// A routine of the program's own code that keeps no frame chain: it loads its
// frame pointer register with the given value, calls fn(argument) and
// restores it. Its unwind information is exact, so the unwinder can still
// step over it where the frame-pointer walk cannot.
extern "C" void callSiteForeignCall(void (*fn)(void *), void *argument, uintptr_t framePointer);

// What both versions below begin and end with.
#define FOREIGN_CALL_HEAD                                         \
  "  .text\n"                                                     \
  "  .globl callSiteForeignCall\n"                                \
  "  .type callSiteForeignCall, @function\n"                      \
  "callSiteForeignCall:\n"                                        \
  "  .cfi_startproc\n"
#define FOREIGN_CALL_TAIL                                         \
  "  .cfi_endproc\n"                                              \
  "  .size callSiteForeignCall, .-callSiteForeignCall\n"

#if defined(__x86_64__)
asm(FOREIGN_CALL_HEAD R"(
  pushq %rbp
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %rbp, 0
  movq %rdi, %rax
  movq %rsi, %rdi
  movq %rdx, %rbp
  call *%rax
  popq %rbp
  .cfi_adjust_cfa_offset -8
  .cfi_restore %rbp
  ret
)" FOREIGN_CALL_TAIL);
#elif defined(__i386__)
asm(FOREIGN_CALL_HEAD R"(
  pushl %ebp
  .cfi_adjust_cfa_offset 4
  .cfi_rel_offset %ebp, 0
  movl 8(%esp), %eax
  movl 12(%esp), %ecx
  movl 16(%esp), %ebp
  subl $4, %esp
  .cfi_adjust_cfa_offset 4
  pushl %ecx
  .cfi_adjust_cfa_offset 4
  call *%eax
  addl $8, %esp
  .cfi_adjust_cfa_offset -8
  popl %ebp
  .cfi_adjust_cfa_offset -4
  .cfi_restore %ebp
  ret
)" FOREIGN_CALL_TAIL);
#else
#error "call-site tests: x86-64 or i386 only"
#endif

namespace {

constexpr ULONG kTag = 0x74536C43;  // "ClSt"

// Six routines deep, each a frame of its own (no inlining, no jump in place
// of the call), the innermost allocating.
__attribute__((noinline)) void *ChainDepthOne() {
  void *p = ExAllocatePoolWithTag(NonPagedPool, 24, kTag);
  asm volatile("" ::: "memory");
  return p;
}
#define CHAIN_LINK(name, inner)                 \
  __attribute__((noinline)) void *name() {      \
    void *p = inner();                          \
    asm volatile("" ::: "memory");              \
    return p;                                   \
  }
CHAIN_LINK(ChainDepthTwo, ChainDepthOne)
CHAIN_LINK(ChainDepthThree, ChainDepthTwo)
CHAIN_LINK(ChainDepthFour, ChainDepthThree)
CHAIN_LINK(ChainDepthFive, ChainDepthFour)
CHAIN_LINK(ChainDepthSix, ChainDepthFive)
CHAIN_LINK(ChainDepthSeven, ChainDepthSix)
#undef CHAIN_LINK

const char kSixDeep[] =
    "ChainDepthOne <- ChainDepthTwo <- ChainDepthThree <- ChainDepthFour <- ChainDepthFive <- "
    "ChainDepthSix";

class CallSitesTest : public emu::testing::MachineTest {
 protected:
  std::vector<emu::FaultSite> recorded(void *(*place)()) {
    machine().faults().recordSites(true);
    void *p = place();
    machine().faults().recordSites(false);
    if (p) ExFreePool(p);
    return machine().faults().sites();
  }
};

// The recorded chain names each of six routines, the depth a chain keeps, and
// a rule naming it fails the call there.
TEST_F(CallSitesTest, AChainThroughSixRoutinesIsRecordedWhole) {
  std::vector<emu::FaultSite> sites = recorded(ChainDepthSeven);
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].routine, "ExAllocatePoolWithTag");
  EXPECT_EQ(sites[0].site, kSixDeep);

  machine().faults().add(emu::FaultRule::always("ExAllocatePoolWithTag").withCallers(kSixDeep));
  EXPECT_EQ(ChainDepthSeven(), nullptr);
  void *shorter = ChainDepthFive();  // its chain goes on into the test body
  EXPECT_NE(shorter, nullptr);
  if (shorter) ExFreePool(shorter);
  ASSERT_EQ(machine().faults().injected().size(), 1u);
  EXPECT_EQ(machine().faults().injected()[0].site.rfind(kSixDeep, 0), 0u);
}

// A block that is never freed is reported with the chain of its allocation.
TEST_F(CallSitesTest, ALeakIsReportedWithTheWholeChain) {
  void *p = ChainDepthSeven();
  ASSERT_NE(p, nullptr);
  const std::string report = finishMachine();
  EXPECT_EQ(machine().verifier().expect(emu::Rule::LeakPool), 1u);
  EXPECT_NE(report.find(kSixDeep), std::string::npos) << report;
  ExFreePool(p);
}

// The routine above a frame without a chain: what that frame's frame pointer
// register holds is nothing the walk may follow.
struct ForeignCall {
  void *block = nullptr;
};

__attribute__((noinline)) void AllocateBehindForeignFrame(void *argument) {
  static_cast<ForeignCall *>(argument)->block = ExAllocatePoolWithTag(NonPagedPool, 40, kTag);
  asm volatile("" ::: "memory");
}

enum class Garbage { BelowTheStack, DeeperInTheStack, Unaligned, AboveTheStack };

__attribute__((noinline)) void *CallerOfTheForeignFrame(Garbage kind) {
  char here = 0;
  auto inStack = reinterpret_cast<uintptr_t>(&here);
  uintptr_t value = 0;
  switch (kind) {
    case Garbage::BelowTheStack: value = 2 * sizeof(void *); break;
    case Garbage::DeeperInTheStack: value = (inStack - 4096) & ~(uintptr_t)15; break;
    case Garbage::Unaligned: value = (inStack + 64) | 1; break;
    case Garbage::AboveTheStack: value = ~(uintptr_t)15; break;
  }
  ForeignCall call;
  callSiteForeignCall(AllocateBehindForeignFrame, &call, value);
  asm volatile("" ::: "memory");
  return call.block;
}

__attribute__((noinline)) void *OuterCallerOfTheForeignFrame(Garbage kind) {
  void *p = CallerOfTheForeignFrame(kind);
  asm volatile("" ::: "memory");
  return p;
}

class ForeignFrameTest : public CallSitesTest, public ::testing::WithParamInterface<Garbage> {};

// The walk stops at such a frame without reading through it, and the chain
// goes on past it as far as it always did.
TEST_P(ForeignFrameTest, TheChainGoesOnPastAFrameWithoutAFramePointer) {
  machine().faults().recordSites(true);
  void *p = OuterCallerOfTheForeignFrame(GetParam());
  machine().faults().recordSites(false);
  ASSERT_NE(p, nullptr);
  ExFreePool(p);
  std::vector<emu::FaultSite> sites = machine().faults().sites();
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].site.rfind("AllocateBehindForeignFrame <- callSiteForeignCall <- "
                                "CallerOfTheForeignFrame <- OuterCallerOfTheForeignFrame",
                                0),
            0u)
      << sites[0].site;
}

INSTANTIATE_TEST_SUITE_P(CallSites, ForeignFrameTest,
                         ::testing::Values(Garbage::BelowTheStack, Garbage::DeeperInTheStack,
                                           Garbage::Unaligned, Garbage::AboveTheStack));

// A driver routine called back from a library: the chain goes through the
// library's frames to the routine that called it.
int CompareAndAllocate(const void *a, const void *b) {
  void *p = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
  if (p) ExFreePool(p);
  return *static_cast<const int *>(a) - *static_cast<const int *>(b);
}

__attribute__((noinline)) void SortThroughTheLibrary() {
  int values[2] = {2, 1};
  std::qsort(values, 2, sizeof values[0], CompareAndAllocate);
  asm volatile("" ::: "memory");
}

TEST_F(CallSitesTest, AChainThroughALibraryReachesItsCaller) {
  machine().faults().recordSites(true);
  SortThroughTheLibrary();
  machine().faults().recordSites(false);
  // A sanitizer's wrapper of the library routine calls the comparison from
  // a place of its own as well.
  std::vector<emu::FaultSite> sites = machine().faults().sites();
  ASSERT_FALSE(sites.empty());
  for (const emu::FaultSite &site : sites) {
    EXPECT_EQ(site.site.rfind("CompareAndAllocate <- ", 0), 0u) << site.site;
    EXPECT_NE(site.site.find(" <- SortThroughTheLibrary"), std::string::npos) << site.site;
  }
}

}  // namespace

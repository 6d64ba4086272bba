// The control interface: a sequence of requests chosen by the input on a
// handle without a pipe, one on the OUT pipe and one on the IN pipe. Control
// codes come from the driver's table or are any value at all; input and
// output lengths are free; a METHOD_NEITHER request names its input and its
// output as a user buffer, NULL, memory that is no user memory, a kernel pool
// block or a kernel-range address that nothing maps.
// Writes and reads go out in between and stay in flight while the control
// requests run. Every request must end exactly once (the verifier sees to a
// second completion; the end of the input waits for every one), Information
// must fit the buffer, and neither the kernel block nor unregistered memory
// may be written.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <optional>

#include "harness.h"

namespace {

constexpr uint8_t kFill = 0xEE;
constexpr size_t kBlockSize = 256;
constexpr ULONG kBlockTag = 0x7A7A7546;  // "Fuzz"

// Where a METHOD_NEITHER buffer points: user memory, NULL, memory that is no
// user memory, a kernel pool block, or a kernel-range address nothing maps.
enum class Address : uint8_t { User, Null, Unmapped, Kernel, KernelUnmapped };
constexpr int kAddressKinds = 5;

void *KernelRangeAddress() {
  return reinterpret_cast<void *>(sizeof(void *) == 8 ? uintptr_t(0xFFFF800000001000ull)
                                                      : uintptr_t(0xC0001000u));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  return fuzz::Run([&](fuzz::Session &s) {
    emu::PrinterDescription description;
    emu::Devnode &node = s.pnp().plug(description);
    if (node.state() != emu::DevnodeState::Started) fuzz::Fail("the built-in printer did not start");
    const std::string link = s.InterfaceLink(node);
    emu::UserFile files[3];
    const char *suffix[3] = {"", "\\0", "\\1"};
    for (int i = 0; i < 3; i++) {
      if (s.machine().user().open(link + suffix[i], files[i]) != STATUS_SUCCESS) {
        fuzz::Fail("open of the printer");
      }
    }
    auto *block = static_cast<uint8_t *>(ExAllocatePoolWithTag(NonPagedPool, kBlockSize, kBlockTag));
    if (block == nullptr) fuzz::Fail("pool block");
    std::memset(block, kFill, kBlockSize);

    struct InFlight {
      std::shared_ptr<emu::PendingIo> io;
      std::vector<uint8_t> buffer;
      ULONG length;
    };
    std::vector<InFlight> inFlight;
    std::shared_ptr<emu::PendingIo> lastRead;
    std::vector<uint8_t> unmapped(1200, kFill);
    std::vector<uint8_t> unmappedInput(700, kFill);

    int steps = 0;
    while (in.remaining_bytes() > 0 && steps++ < 24) {
      switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
        case 1: {  // a control request
          emu::UserFile &file = files[in.ConsumeIntegralInRange<int>(0, 2)];
          const ULONG code = in.ConsumeBool()
                           ? fuzz::kControlCodes[in.ConsumeIntegralInRange<size_t>(
                                 0, fuzz::kControlCodeCount - 1)]
                           : in.ConsumeIntegral<ULONG>();
          const ULONG inputLength = in.ConsumeIntegralInRange<ULONG>(0, 600);
          const ULONG outputLength = in.ConsumeIntegralInRange<ULONG>(0, 1100);
          const auto inAddress = static_cast<Address>(in.ConsumeIntegralInRange<int>(0, kAddressKinds - 1));
          const auto outAddress = static_cast<Address>(in.ConsumeIntegralInRange<int>(0, kAddressKinds - 1));
          std::vector<uint8_t> input = in.ConsumeBytes<uint8_t>(inputLength);
          input.resize(inputLength + 1);
          std::vector<uint8_t> output(outputLength + 16, kFill);
          emu::IoResult r;
          if ((code & 3) != METHOD_NEITHER) {
            r = file.ioctl(code, input.data(), inputLength, output.data(), outputLength);
          } else {
            auto where = [&](Address a, void *user, void *other) -> void * {
              switch (a) {
                case Address::User: return user;
                case Address::Null: return nullptr;
                case Address::Unmapped: return other;
                case Address::Kernel: return block;
                case Address::KernelUnmapped: return KernelRangeAddress();
              }
              return nullptr;
            };
            std::optional<emu::UserMemory> inMemory, outMemory;
            if (inAddress == Address::User && inputLength != 0) {
              inMemory.emplace(input.data(), inputLength, false);
            }
            if (outAddress == Address::User && outputLength != 0) {
              outMemory.emplace(output.data(), outputLength, true);
            }
            r = file.ioctlRaw(code, where(inAddress, input.data(), unmappedInput.data()), inputLength,
                              where(outAddress, output.data(), unmapped.data()), outputLength);
          }
          if (r.status == STATUS_PENDING) fuzz::Fail("a synchronous control request left pending");
          if (NT_SUCCESS(r.status) && r.information > outputLength) {
            fuzz::Fail("control code " + std::to_string(code) + ": Information " +
                       std::to_string(r.information) + " beyond " + std::to_string(outputLength));
          }
          for (size_t i = outputLength; i < output.size(); i++) {
            if (output[i] != kFill) fuzz::Fail("written past the output buffer");
          }
          break;
        }
        case 2: {  // a write in flight on the OUT pipe (or a handle without a pipe)
          const ULONG length = in.ConsumeIntegralInRange<ULONG>(0, 9000);
          emu::UserFile &file = files[in.ConsumeBool() ? 1 : 0];
          InFlight f{nullptr, std::vector<uint8_t>(length + 1, 0x42), length};
          f.io = file.writeAsync(f.buffer.data(), length);
          inFlight.push_back(std::move(f));
          break;
        }
        case 3: {  // a read in flight on the IN pipe, perhaps answered
          const ULONG length = in.ConsumeIntegralInRange<ULONG>(0, 700);
          if (in.ConsumeBool()) {
            node.usbDevice()->printer().pushInMessage(
                in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 200)));
          }
          // The driver serves reads one after another: a second read waits in
          // its dispatch routine, on the caller's thread, for the first to end.
          // Cancel the one outstanding first, so that this thread is not the
          // one left waiting.
          if (lastRead && !lastRead->done()) {
            (void)lastRead->cancel();
            if (!lastRead->wait(30 * fuzz::kSecond)) fuzz::Fail("a read never completed after its cancel");
          }
          InFlight f{nullptr, std::vector<uint8_t>(length + 1, kFill), length};
          f.io = files[2].readAsync(f.buffer.data(), length);
          lastRead = f.io;
          inFlight.push_back(std::move(f));
          break;
        }
        case 4: {  // cancel one in flight
          if (inFlight.empty()) break;
          (void)inFlight[in.ConsumeIntegralInRange<size_t>(0, inFlight.size() - 1)].io->cancel();
          break;
        }
      }
    }
    for (InFlight &f : inFlight) {
      if (!f.io->wait(0)) f.io->cancel();
      if (!f.io->wait(30 * fuzz::kSecond)) fuzz::Fail("a request never completed after its cancel");
      emu::IoResult r = f.io->result();
      if (NT_SUCCESS(r.status) && r.information > f.length) fuzz::Fail("Information too large");
    }
    for (uint8_t b : unmapped) {
      if (b != kFill) fuzz::Fail("memory that is no user memory was written");
    }
    for (size_t i = 0; i < kBlockSize; i++) {
      if (block[i] != kFill) fuzz::Fail("the kernel block was written");
    }
    ExFreePoolWithTag(block, kBlockTag);
    for (emu::UserFile &file : files) file.close();
    for (emu::UserFile &file : files) {
      if (!file.waitReleased(30 * fuzz::kSecond)) fuzz::Fail("a handle was never released");
    }
    NTSTATUS removed = s.pnp().remove(node);
    if (!NT_SUCCESS(removed)) fuzz::Fail("remove: " + emu::statusName(removed));
  });
}

// The file name of an open: whatever follows the interface's link (pipe
// numbers, names, separators, characters of any kind) goes to the driver's
// create; a handle it accepts then takes a write and a read of lengths the
// input chooses, and is closed.
#include <fuzzer/FuzzedDataProvider.h>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const ULONG writeLength = in.ConsumeIntegralInRange<ULONG>(0, 5000);
  const bool read = in.ConsumeBool();
  std::vector<uint8_t> nameBytes = in.ConsumeRemainingBytes<uint8_t>();
  // Each byte is one character (Latin-1), so every name is valid text.
  std::string name;
  for (uint8_t b : nameBytes) {
    if (b < 0x80) {
      name += static_cast<char>(b);
    } else {
      name += static_cast<char>(0xC0 | (b >> 6));
      name += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return fuzz::Run([&](fuzz::Session &s) {
    emu::PrinterDescription description;
    description.inMessages = {{'o', 'k'}};
    emu::Devnode &node = s.pnp().plug(description);
    if (node.state() != emu::DevnodeState::Started) fuzz::Fail("the built-in printer did not start");
    std::string link = s.InterfaceLink(node);
    emu::UserFile file;
    if (s.machine().user().open(link + name, file) == STATUS_SUCCESS) {
      std::vector<uint8_t> bytes(writeLength, 0x5A);
      emu::IoResult w = file.write(bytes.data(), writeLength);
      if (NT_SUCCESS(w.status) && w.information > writeLength) fuzz::Fail("write: Information too large");
      if (read) {
        // A read on a handle without an IN pipe ends at once; one on the IN
        // pipe finds the printer's message waiting.
        std::vector<uint8_t> buffer(64);
        auto pending = file.readAsync(buffer.data(), 64);
        if (!pending->wait(10 * fuzz::kSecond)) {
          pending->cancel();
          if (!pending->wait(10 * fuzz::kSecond)) fuzz::Fail("read: never completed after cancel");
        }
        if (NT_SUCCESS(pending->result().status) && pending->result().information > 64) {
          fuzz::Fail("read: Information too large");
        }
      }
      file.close();
    }
    NTSTATUS removed = s.pnp().remove(node);
    if (!NT_SUCCESS(removed)) fuzz::Fail("remove: " + emu::statusName(removed));
  });
}

// The IEEE 1284 device ID a printer answers, as the whole reply (length field
// included): through a start, the child's identity queries (its IDs and
// texts are built from the ID's fields), the device-ID control codes with an
// output buffer of a length the input chooses, and the removal.
#include <fuzzer/FuzzedDataProvider.h>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const ULONG outputLength = in.ConsumeIntegralInRange<ULONG>(0, 1100);
  std::vector<uint8_t> reply = in.ConsumeRemainingBytes<uint8_t>();
  return fuzz::Run([&](fuzz::Session &s) {
    emu::PrinterDescription description;
    description.deviceId.raw = reply;
    emu::Devnode &node = s.pnp().plug(description);
    if (node.state() != emu::DevnodeState::Started) return;
    if (emu::Devnode *child = node.child()) (void)child->identity();
    std::string link = s.InterfaceLink(node);
    if (link.empty()) return;
    emu::UserFile file;
    if (s.machine().user().open(link, file) != STATUS_SUCCESS) fuzz::Fail("open of the printer");
    std::vector<uint8_t> output(outputLength + 1);
    const ULONG codes[] = {IOCTL_VORLA_GET_DEVICE_ID, IOCTL_PAR_QUERY_DEVICE_ID};
    for (ULONG code : codes) {
      emu::IoResult r = file.ioctl(code, nullptr, 0, output.data(), outputLength);
      if (NT_SUCCESS(r.status) && r.information > outputLength) {
        fuzz::Fail("device ID: Information beyond the output buffer");
      }
    }
    file.close();
    NTSTATUS removed = s.pnp().remove(node);
    if (!NT_SUCCESS(removed)) fuzz::Fail("remove: " + emu::statusName(removed));
  });
}

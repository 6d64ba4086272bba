// The device and configuration descriptors a printer returns, as raw bytes:
// through a start (the driver reads both and selects the configuration), the
// descriptor control codes with output lengths the input chooses, a write
// when the start gave pipes, and the removal.
#include <fuzzer/FuzzedDataProvider.h>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t deviceLength = in.ConsumeIntegralInRange<size_t>(0, 40);
  const ULONG deviceOutput = in.ConsumeIntegralInRange<ULONG>(0, 600);
  const ULONG configOutput = in.ConsumeIntegralInRange<ULONG>(0, 600);
  std::vector<uint8_t> device = in.ConsumeBytes<uint8_t>(deviceLength);
  std::vector<uint8_t> configuration = in.ConsumeRemainingBytes<uint8_t>();
  return fuzz::Run([&](fuzz::Session &s) {
    emu::PrinterDescription description;
    // An empty part stands for the built-in printer's descriptor.
    if (!device.empty()) description.rawDeviceDescriptor = device;
    if (!configuration.empty()) description.rawConfigurationDescriptor = configuration;
    emu::Devnode &node = s.pnp().plug(description);
    if (node.state() != emu::DevnodeState::Started) return;
    std::string link = s.InterfaceLink(node);
    if (link.empty()) return;
    emu::UserFile file;
    if (s.machine().user().open(link, file) != STATUS_SUCCESS) fuzz::Fail("open of the printer");
    const struct {
      ULONG code;
      ULONG length;
    } asks[] = {{IOCTL_VORLA_GET_DEVICE_DESCRIPTOR, deviceOutput},
                {IOCTL_VORLA_GET_CONFIG_DESCRIPTOR, configOutput}};
    for (const auto &ask : asks) {
      std::vector<uint8_t> output(ask.length + 1);
      emu::IoResult r = file.ioctl(ask.code, nullptr, 0, output.data(), ask.length);
      if (NT_SUCCESS(r.status) && r.information > ask.length) {
        fuzz::Fail("descriptor: Information beyond the output buffer");
      }
    }
    file.close();
    emu::UserFile out;
    if (s.machine().user().open(link + "\\0", out) == STATUS_SUCCESS) {
      const char text[] = "fuzz";
      (void)out.write(text, sizeof text - 1);
      out.close();
    }
    NTSTATUS removed = s.pnp().remove(node);
    if (!NT_SUCCESS(removed)) fuzz::Fail("remove: " + emu::statusName(removed));
  });
}

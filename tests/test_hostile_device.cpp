// A printer whose configuration descriptor lies: the driver reads it at every
// start and hands it to the USB library and the bus. Whatever the device
// sends, the start ends in a clear status, nothing is read past the buffers
// (the sanitizer build checks that), nothing leaks and the verifier stays
// silent.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "printer_fixture.h"

namespace {

using vodevuza::test::PrinterFixture;
using Bytes = std::vector<std::uint8_t>;

class HostileDeviceTest : public PrinterFixture {
 protected:
  bool PlugAtSetUp() const override { return false; }
  void ConfigureManager(emu::PnpManagerOptions &options) const override {
    PrinterFixture::ConfigureManager(options);
    // Keep a stack whose start failed, so the record can be looked at.
    options.removeAfterFailedStart = false;
  }
};

// The built-in printer's 32 bytes: configuration (0), interface (9), bulk OUT
// endpoint (18), bulk IN endpoint (25).
Bytes BuiltIn() { return emu::buildConfigurationDescriptor(emu::PrinterDescription{}); }

Bytes Mutated(const std::function<void(Bytes &)> &change) {
  Bytes bytes = BuiltIn();
  change(bytes);
  return bytes;
}

void SetTotal(Bytes &bytes, std::uint16_t total) {
  bytes[2] = static_cast<std::uint8_t>(total & 0xFF);
  bytes[3] = static_cast<std::uint8_t>(total >> 8);
}

struct HostileCase {
  const char *name;
  Bytes descriptor;
  bool starts;  // the device starts, with the built-in printer's two pipes
};

TEST_F(HostileDeviceTest, LyingConfigurationDescriptorEndsTheStartCleanly) {
  const HostileCase cases[] = {
      {"as it should be", BuiltIn(), true},
      {"wTotalLength larger than what is sent",
       Mutated([](Bytes &b) { SetTotal(b, 600); }), false},
      {"wTotalLength cuts off the endpoints",
       Mutated([](Bytes &b) { SetTotal(b, 18); }), false},
      {"wTotalLength shorter than the configuration descriptor",
       Mutated([](Bytes &b) { SetTotal(b, 4); }), false},
      {"bNumEndpoints claims more than there are",
       Mutated([](Bytes &b) { b[9 + 4] = 5; }), false},
      {"bNumEndpoints claims fewer than there are",
       Mutated([](Bytes &b) { b[9 + 4] = 1; }), false},
      {"an endpoint descriptor of length zero",
       Mutated([](Bytes &b) { b[18] = 0; }), false},
      {"an interface descriptor that is too short",
       Mutated([](Bytes &b) { b[9] = 3; }), false},
      {"no interface at all",
       [] {
         Bytes b = BuiltIn();
         b.resize(9);
         SetTotal(b, 9);
         b[4] = 0;  // bNumInterfaces
         return b;
       }(),
       false},
      {"a configuration descriptor of length zero",
       Mutated([](Bytes &b) { b[0] = 0; }), false},
      {"nothing at all", Bytes{}, false},
  };
  for (const HostileCase &c : cases) {
    SCOPED_TRACE(c.name);
    emu::PrinterDescription description;
    description.rawConfigurationDescriptor = c.descriptor;
    emu::Devnode &node = Plug(description);
    ASSERT_NE(node.fdo(), nullptr);
    DEVICE_EXTENSION *record = vodevuza::test::RecordOf(node.fdo());
    if (c.starts) {
      EXPECT_EQ(node.state(), emu::DevnodeState::Started);
      EXPECT_TRUE(record->Core.DeviceStarted);
      ASSERT_NE(record->Core.Interface, nullptr);
      EXPECT_EQ(record->Core.Interface->NumberOfPipes, 2u);
    } else {
      EXPECT_EQ(node.state(), emu::DevnodeState::StartFailed);
      EXPECT_FALSE(NT_SUCCESS(node.lastFailure()));
      EXPECT_FALSE(record->Core.DeviceStarted);
      // Nothing half-selected is left behind for open and write to use.
      EXPECT_TRUE(record->Core.Interface == nullptr || record->Core.PipeOpenFlags != nullptr);
    }
    EXPECT_EQ(pnp().remove(node), STATUS_SUCCESS);
  }
}

}  // namespace

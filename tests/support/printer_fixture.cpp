/*
 * Brings up a machine, then a Plug and Play manager with the driver, then optionally a printer,
 * and takes them down in reverse. The helpers find a node's interface link, open pipes through it
 * and write bytes. Those that use the default printer need one plugged first, by SetUp or by Plug.
 */
#include "printer_fixture.h"

namespace vodevuza::test {

DEVICE_EXTENSION *RecordOf(PDEVICE_OBJECT device) {
  return device == nullptr ? nullptr : static_cast<DEVICE_EXTENSION *>(device->DeviceExtension);
}

emu::PrinterDescription PrinterFixture::PrinterAtSetUp() const { return {}; }

void PrinterFixture::ConfigureManager(emu::PnpManagerOptions &options) const {
  (void)options;
}

void PrinterFixture::SetUp() {
  MachineTest::SetUp();
  emu::PnpManagerOptions options;
  options.driverEntry = DriverEntry;
  // Runs after driverEntry is set, so an override can replace that too.
  ConfigureManager(options);
  pnp_ = std::make_unique<emu::PnpManager>(options);
  ASSERT_EQ(pnp_->driverEntryStatus(), STATUS_SUCCESS);
  if (PlugAtSetUp()) {
    printer_ = &pnp_->plug(PrinterAtSetUp());
    ASSERT_EQ(printer_->state(), emu::DevnodeState::Started)
        << emu::statusName(printer_->lastFailure());
  }
}

void PrinterFixture::TearDown() {
  // The manager goes first, so the machine's end checks do not count what the driver still held.
  pnp_.reset();
  MachineTest::TearDown();
}

emu::Devnode &PrinterFixture::Plug(emu::PrinterDescription description) {
  emu::Devnode &node = pnp_->plug(std::move(description));
  // Only the first printer plugged becomes the default.
  if (printer_ == nullptr) printer_ = &node;
  return node;
}

std::string PrinterFixture::InterfaceLink(emu::Devnode &node) {
  std::string link = machine().user().interfaceOf(GUID_CLASS_VODEVUZA, node.instancePath());
  if (!link.empty()) return link;
  // Without a match by instance path, a sole interface is taken; none or several give an empty
  // string.
  std::vector<std::string> links = machine().user().interfaces(GUID_CLASS_VODEVUZA);
  return links.size() == 1 ? links.front() : std::string();
}

NTSTATUS PrinterFixture::OpenPipe(emu::Devnode &node, long pipe, emu::UserFile &file) {
  std::string path = InterfaceLink(node);
  if (pipe >= 0) path += "\\" + std::to_string(pipe);
  return machine().user().open(path, file);
}

emu::UserFile PrinterFixture::OpenPipe(long pipe) {
  emu::UserFile file;
  NTSTATUS status = OpenPipe(*printer_, pipe, file);
  EXPECT_EQ(status, STATUS_SUCCESS) << "open of pipe " << pipe << ": " << emu::statusName(status);
  return file;
}

emu::IoResult PrinterFixture::Write(emu::UserFile &file, const std::vector<uint8_t> &bytes) {
  return file.write(bytes.data(), static_cast<ULONG>(bytes.size()));
}

emu::IoResult PrinterFixture::Write(emu::UserFile &file, const std::string &text) {
  return file.write(text.data(), static_cast<ULONG>(text.size()));
}

std::vector<uint8_t> PrinterFixture::Pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  uint32_t value = seed;
  for (uint8_t &b : bytes) {
    // A fixed generator, so equal seeds give equal bytes: seed 1 yields 1103527590, whose bits 16
    // to 23 make the first byte 0xC6.
    value = value * 1103515245u + 12345u;
    b = static_cast<uint8_t>(value >> 16);
  }
  return bytes;
}

}  // namespace vodevuza::test

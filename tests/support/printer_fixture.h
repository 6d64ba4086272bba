// A fresh machine per test with the driver loaded by the Plug and Play
// manager and the built-in printer plugged in and started, plus ways to
// open a pipe, write bytes and look at what the printer received.
//
// Usage:
//   class WriteTest : public vodevuza::test::PrinterFixture {};
//   TEST_F(WriteTest, ReachesThePrinter) {
//     emu::UserFile out = OpenPipe(kOutPipe);
//     EXPECT_EQ(Write(out, "hello").status, STATUS_SUCCESS);
//     EXPECT_EQ(ReceivedText(), "hello");
//   }
//
// A test that needs another printer, other options or no printer at all
// overrides the virtual hooks below; they run in SetUp().
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cfk.h"
#include "emu/machine.h"
#include "emu/pnp_manager.h"
#include "emu/usb_bus.h"
#include "emu/user.h"
#include "machine_fixture.h"

namespace vodevuza::test {

// Pipe numbers of the built-in printer as its interface lists them: the
// bulk OUT endpoint 0x01 first, then the bulk IN endpoint 0x82.
constexpr ULONG kOutPipe = 0;
constexpr ULONG kInPipe = 1;

// The driver's record of a device object (FDO or child).
DEVICE_EXTENSION *RecordOf(PDEVICE_OBJECT device);

// The machine's options come from emu::testing::MachineTest (frozen time
// except for idle skips, tracing on); its teardown runs the verifier's end
// checks after the manager has removed what is left and unloaded the driver.
class PrinterFixture : public emu::testing::MachineTest {
 protected:
  virtual emu::PrinterDescription PrinterAtSetUp() const;
  virtual void ConfigureManager(emu::PnpManagerOptions &options) const;
  // Whether SetUp() plugs the printer (default: yes).
  virtual bool PlugAtSetUp() const { return true; }

  void SetUp() override;
  void TearDown() override;

  emu::PnpManager &pnp() { return *pnp_; }
  emu::Devnode &printer() { return *printer_; }  // the node SetUp() plugged
  emu::UsbDevice &usb() { return *printer_->usbDevice(); }
  emu::Printer &model() { return usb().printer(); }
  PDEVICE_OBJECT fdo() { return printer_->fdo(); }
  DEVICE_EXTENSION *record() { return RecordOf(fdo()); }
  // Plugs another printer (or the first, for tests that plug themselves).
  emu::Devnode &Plug(emu::PrinterDescription description = {});

  // The enabled device interface of a printer's node.
  std::string InterfaceLink(emu::Devnode &node);
  std::string InterfaceLink() { return InterfaceLink(*printer_); }
  // Opens "<link>\<pipe>" (or the link alone when pipe is negative).
  NTSTATUS OpenPipe(emu::Devnode &node, long pipe, emu::UserFile &file);
  emu::UserFile OpenPipe(long pipe);  // expects success on the default printer

  emu::IoResult Write(emu::UserFile &file, const std::vector<uint8_t> &bytes);
  emu::IoResult Write(emu::UserFile &file, const std::string &text);
  std::vector<uint8_t> Received() { return model().received(); }
  std::string ReceivedText() { return model().receivedText(); }
  static std::vector<uint8_t> Pattern(size_t length, uint8_t seed = 1);

 private:
  std::unique_ptr<emu::PnpManager> pnp_;
  emu::Devnode *printer_ = nullptr;
};

}  // namespace vodevuza::test

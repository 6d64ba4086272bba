// Printers rebuilt from real descriptor dumps (tests/data/real-printers),
// brought up by Plug and Play and printed to through the lab's print-monitor
// stand-in, as a new user would: each either prints byte for byte to its
// printer interface, or starts cleanly and the lab says why no port
// appeared. The verifier checks every case at teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "print_monitor.h"
#include "printer_fixture.h"
#include "printer_json.h"

namespace {

namespace fs = std::filesystem;

const fs::path kDirectory = fs::path(VODEVUZA_TEST_DATA) / "real-printers";

struct RealPrinter {
  std::string file;
  // Printed to: the interface and bulk OUT endpoint the job must reach.
  bool prints;
  int interfaceNumber;
  std::uint8_t outEndpoint;
  // Not printed to: what the lab must name as the reason.
  std::string noPort;
};

const std::vector<RealPrinter> kPrinters = {
    // Three alternate settings of interface 0; the first is a printer.
    {"03f0_0a17.json", true, 0, 0x01, ""},
    // Composite: the printer is function 1, but the driver asks interface 0
    // (vendor-specific) for the device ID.
    {"03f0_3611.json", false, 1, 0x03,
     "the driver sends its printer-class requests to interface 0, but the printer interface "
     "it selected is interface 1"},
    {"03f0_4117.json", true, 0, 0x01, ""},
    {"04b8_001b.json", true, 0, 0x04, ""},
    // A receipt printer whose only interface is vendor-specific.
    {"04b8_0202.json", false, 0, 0x01, "a vendor-specific interface (class FF), not a printer one"},
    {"050d_0002.json", true, 0, 0x01, ""},
    // MFG and MDL empty in its device ID.
    {"2d37_cbb4.json", false, 0, 0x01, "names no manufacturer and model"},
    // Bulk IN listed before bulk OUT: the job goes to pipe 1.
    {"6868_0200.json", true, 0, 0x02, ""},
};

emu::PrinterDescription load(const std::string& file) {
  std::ifstream in(kDirectory / file);
  std::stringstream text;
  text << in.rdbuf();
  return lab::printerFromJsonText(text.str());
}

class RealPrinters : public vodevuza::test::PrinterFixture,
                     public ::testing::WithParamInterface<RealPrinter> {
 protected:
  bool PlugAtSetUp() const override { return false; }
  void ConfigureManager(emu::PnpManagerOptions& options) const override {
    options.usb.timing = true;  // as in the lab
  }
};

TEST(RealPrinterData, EveryFileIsInTheTable) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(kDirectory)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> listed;
  for (const RealPrinter& p : kPrinters) listed.push_back(p.file);
  EXPECT_EQ(files, listed);
}

TEST_P(RealPrinters, PrintsToThePrinterInterfaceOrSaysWhyThereIsNoPort) {
  const RealPrinter& p = GetParam();
  emu::Devnode& plugged = Plug(load(p.file));
  emu::Devnode* function = lab::printerFunction(pnp(), plugged);
  ASSERT_NE(function, nullptr) << "the driver runs on no device node";
  ASSERT_EQ(function->state(), emu::DevnodeState::Started);
  lab::PrintMonitor monitor(machine(), *function);
  const NTSTATUS opened = monitor.open();
  const std::string reason = lab::noPortReason(machine(), pnp(), plugged);
  if (!p.prints) {
    EXPECT_FALSE(NT_SUCCESS(opened));
    EXPECT_NE(reason.find(p.noPort), std::string::npos) << reason;
    return;
  }
  ASSERT_EQ(opened, STATUS_SUCCESS) << reason;
  EXPECT_EQ(reason, "");
  EXPECT_EQ(monitor.pipes().interfaceNumber, p.interfaceNumber);
  EXPECT_EQ(monitor.pipes().outEndpoint, p.outEndpoint);

  emu::Printer& device = function->usbDevice()->printer();
  const std::vector<uint8_t> job = Pattern(200000);
  const lab::PrintResult result = monitor.print(job);
  monitor.close();
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(device.received(), job);
  // Every byte on the printer interface's bulk OUT endpoint.
  EXPECT_EQ(device.receivedByEndpoint(),
            (std::map<std::uint8_t, std::uint64_t>{{p.outEndpoint, job.size()}}));
  EXPECT_TRUE(device.printerInterface(static_cast<std::uint8_t>(p.interfaceNumber)));
}

INSTANTIATE_TEST_SUITE_P(Files, RealPrinters, ::testing::ValuesIn(kPrinters),
                         [](const ::testing::TestParamInfo<RealPrinter>& info) {
                           std::string name = info.param.file.substr(0, 9);
                           std::replace(name.begin(), name.end(), '.', '_');
                           return "p" + name;
                         });

}  // namespace

// The virtual printer model on its own: descriptors, control answers, bulk
// data in and out. The bus's use of it is in test_usb_*.cpp.
#include <gtest/gtest.h>

#include "emu/printer.h"

namespace {

using emu::BulkResult;
using emu::Printer;
using emu::PrinterDescription;
using emu::SetupPacket;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kOut = 0x01;
constexpr std::uint8_t kIn = 0x82;

SetupPacket classIn(std::uint8_t request, std::uint16_t index, std::uint16_t length) {
  return SetupPacket{0xA1, request, 0, index, length};
}

// A printer that the host has configured, as the bus leaves it after
// SELECT_CONFIGURATION.
struct ConfiguredPrinter : ::testing::Test {
  explicit ConfiguredPrinter(PrinterDescription description = {}) : printer(std::move(description)) {
    printer.setConfigurationValue(1);
  }
  Printer printer;
};

TEST(PrinterDescriptors, BuiltInPrinterIsABidirectionalPrinterWithBulkOutThenIn) {
  const PrinterDescription description;
  const Bytes device = emu::buildDeviceDescriptor(description);
  ASSERT_EQ(device.size(), 18u);
  EXPECT_EQ(device[0], 18);
  EXPECT_EQ(device[1], 1);
  EXPECT_EQ(device[2] | device[3] << 8, 0x0200);
  EXPECT_EQ(device[7], 64);
  EXPECT_EQ(device[17], 1);

  const Bytes expected = {
      9, 2, 32, 0, 1, 1, 0, 0xE0, 1,      // configuration, 32 bytes in all
      9, 4, 0, 0, 2, 7, 1, 2, 0,          // printer interface, bidirectional
      7, 5, 0x01, 2, 64, 0, 0,            // bulk OUT
      7, 5, 0x82, 2, 64, 0, 0,            // bulk IN
  };
  EXPECT_EQ(emu::buildConfigurationDescriptor(description), expected);

  const Bytes high = emu::buildConfigurationDescriptor(emu::defaultPrinterDescription(emu::UsbSpeed::High));
  EXPECT_EQ(high[22] | high[23] << 8, 512);
  EXPECT_EQ(high[29] | high[30] << 8, 512);
}

TEST(PrinterDescriptors, ExtraDescriptorsMakeALongConfigurationThatStillParses) {
  PrinterDescription description;
  // 32 bytes of standard descriptors plus 568 of class descriptors: 600.
  description.configuration.interfaces[0].extra = {{0x24, Bytes(253, 0xAA)}, {0x24, Bytes(251, 0xBB)}};
  description.configuration.interfaces[0].endpoints[1].extra = {{0x25, Bytes(58, 0xCC)}};
  const Bytes bytes = emu::buildConfigurationDescriptor(description);
  ASSERT_EQ(bytes.size(), 600u);
  EXPECT_EQ(bytes[2] | bytes[3] << 8, 600);

  Printer printer(description);
  const auto endpoints = printer.endpoints();
  ASSERT_EQ(endpoints.size(), 2u);
  EXPECT_EQ(endpoints[0].address, kOut);
  EXPECT_EQ(endpoints[1].address, kIn);
}

TEST(PrinterDescriptors, LiesAreSentAsGiven) {
  PrinterDescription description;
  description.configuration.totalLength = 64;
  description.configuration.interfaces[0].numEndpoints = 5;
  const Bytes bytes = emu::buildConfigurationDescriptor(description);
  EXPECT_EQ(bytes.size(), 32u);  // what is sent does not change
  EXPECT_EQ(bytes[2], 64);
  EXPECT_EQ(bytes[13], 5);
}

TEST(PrinterDescriptors, StringDescriptorsAreUtf16WithALanguageList) {
  const PrinterDescription description;
  EXPECT_EQ(emu::buildStringDescriptor(description, 0), (Bytes{4, 3, 0x09, 0x04}));
  EXPECT_EQ(emu::buildStringDescriptor(description, 1), (Bytes{10, 3, 'A', 0, 'c', 0, 'm', 0, 'e', 0}));
  EXPECT_TRUE(emu::buildStringDescriptor(description, 9).empty());
}

struct DeviceIdCase {
  const char* name;
  emu::DeviceIdReply id;
  std::uint16_t length;
  Bytes expected;
};

class PrinterDeviceId : public ::testing::TestWithParam<DeviceIdCase> {};

TEST_P(PrinterDeviceId, ReplyIsTheLengthFieldThenTheText) {
  PrinterDescription description;
  description.deviceId = GetParam().id;
  Printer printer(description);
  printer.setConfigurationValue(1);
  const emu::ControlResult result = printer.control(classIn(0, 0, GetParam().length), {});
  ASSERT_FALSE(result.stalled);
  EXPECT_EQ(result.data, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrinterDeviceId,
    ::testing::Values(
        // The length is big-endian and counts its own two bytes.
        DeviceIdCase{"Computed", {"MFG:A;", {}, {}}, 100, {0, 8, 'M', 'F', 'G', ':', 'A', ';'}},
        DeviceIdCase{"CutToWLength", {"MFG:A;", {}, {}}, 4, {0, 8, 'M', 'F'}},
        DeviceIdCase{"LyingLength", {"MFG:A;", 0x1234, {}}, 100, {0x12, 0x34, 'M', 'F', 'G', ':', 'A', ';'}},
        DeviceIdCase{"Raw", {"ignored", {}, Bytes{0xFF, 0xFF, 'x'}}, 100, {0xFF, 0xFF, 'x'}},
        DeviceIdCase{"LongText", {std::string(300, 'x'), {}, {}}, 2, {0x01, 0x2E}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConfiguredPrinter, AnswersClassAndVendorRequestsOfItsInterfaceOnly) {
  printer.update([](PrinterDescription& d) {
    d.portStatus = 0x08;
    d.vendorFlags = 0x03;
  });
  struct Case {
    SetupPacket setup;
    bool stalled;
    Bytes data;
  };
  const Case cases[] = {
      {classIn(1, 0, 1), false, {0x08}},                          // GET_PORT_STATUS
      {SetupPacket{0xC1, 0xFF, 0, 0, 1}, false, {0x03}},          // vendor flag byte
      {SetupPacket{0xC1, 0x00, 0, 0, 4}, false, {0x12, 0x34, 0x56, 0x78}},
      {SetupPacket{0xC1, 0x07, 0, 0, 1}, true, {}},               // unknown vendor request
      {classIn(1, 3, 1), true, {}},                               // no interface 3
      {classIn(0, 0x0300, 64), true, {}},                         // GET_DEVICE_ID of interface 3
      {SetupPacket{0x21, 0, 0, 0, 0}, true, {}},                  // GET_DEVICE_ID with the OUT direction
      {SetupPacket{0x80, 0, 0, 0, 2}, false, {0x01, 0x00}},       // device status: self-powered
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "request " << int(c.setup.requestType) << "/" << int(c.setup.request));
    const emu::ControlResult result = printer.control(c.setup, {});
    EXPECT_EQ(result.stalled, c.stalled);
    EXPECT_EQ(result.data, c.data);
  }
}

TEST(PrinterControl, InterfaceRequestsStallWhileUnconfigured) {
  Printer printer;
  EXPECT_TRUE(printer.control(classIn(1, 0, 1), {}).stalled);
  EXPECT_FALSE(printer.control(SetupPacket{0x80, 6, 0x0100, 0, 18}, {}).stalled);
  EXPECT_TRUE(printer.control(SetupPacket{0x00, 9, 2, 0, 0}, {}).stalled);  // no configuration 2
  EXPECT_FALSE(printer.control(SetupPacket{0x00, 9, 1, 0, 0}, {}).stalled);
  EXPECT_FALSE(printer.control(classIn(1, 0, 1), {}).stalled);
}

TEST_F(ConfiguredPrinter, SoftResetFlushesInDataAndClearsStallsButKeepsWhatWasReceived) {
  const Bytes data = {1, 2, 3};
  ASSERT_EQ(printer.bulkOut(kOut, data).bytes, 3u);
  printer.pushInMessage("pending");
  printer.setHalted(kIn, true);
  EXPECT_EQ(printer.control(SetupPacket{0x82, 0, 0, kIn, 2}, {}).data, (Bytes{1, 0}));

  EXPECT_FALSE(printer.control(SetupPacket{0x21, 2, 0, 0, 0}, {}).stalled);
  EXPECT_EQ(printer.pendingInMessages(), 0u);
  EXPECT_FALSE(printer.halted(kIn));
  EXPECT_EQ(printer.received(), data);
  EXPECT_EQ(printer.softResetOffsets(), (std::vector<std::uint64_t>{3}));
}

struct InCase {
  const char* name;
  std::vector<std::size_t> messages;   // lengths of the queued messages
  std::vector<std::size_t> transfers;  // buffer size of each IN transfer
  // Per transfer: outcome, bytes, short packet.
  std::vector<std::tuple<BulkResult::Outcome, std::size_t, bool>> expected;
};

class PrinterBulkIn : public ::testing::TestWithParam<InCase> {};

TEST_P(PrinterBulkIn, EachMessageEndsInAShortPacket) {
  Printer printer;
  printer.setConfigurationValue(1);
  std::uint8_t fill = 0;
  for (std::size_t length : GetParam().messages) {
    Bytes message(length);
    for (auto& byte : message) byte = fill++;
    printer.pushInMessage(message);
  }
  std::uint8_t expectedByte = 0;
  for (std::size_t i = 0; i < GetParam().transfers.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes buffer(GetParam().transfers[i], 0xEE);
    const BulkResult result = printer.bulkIn(kIn, buffer, 64);
    const auto& [outcome, bytes, shortPacket] = GetParam().expected[i];
    EXPECT_EQ(result.outcome, outcome);
    EXPECT_EQ(result.bytes, bytes);
    EXPECT_EQ(result.shortPacket, shortPacket);
    for (std::size_t k = 0; k < result.bytes && outcome == BulkResult::Outcome::Done; ++k)
      ASSERT_EQ(buffer[k], expectedByte++);
  }
}

using O = BulkResult::Outcome;
INSTANTIATE_TEST_SUITE_P(
    Cases, PrinterBulkIn,
    ::testing::Values(
        InCase{"WholeMessageInOneTransfer", {138}, {200}, {{O::Done, 138, true}}},
        InCase{"PacketByPacket", {138, 5}, {64, 64, 64, 64},
               {{O::Done, 64, false}, {O::Done, 64, false}, {O::Done, 10, true}, {O::Done, 5, true}}},
        // A full buffer ends the transfer; the zero-length packet that ends
        // the message comes with the next one.
        InCase{"ZeroLengthPacketAfterAMultipleOfThePacket", {128}, {128, 64},
               {{O::Done, 128, false}, {O::Done, 0, true}}},
        InCase{"ZeroLengthPacketInTheSameTransfer", {128}, {192}, {{O::Done, 128, true}}},
        InCase{"NothingQueued", {}, {64}, {{O::NoData, 0, false}}},
        InCase{"PacketLargerThanTheBuffer", {138}, {10}, {{O::Overrun, 10, false}}}),
    [](const auto& info) { return info.param.name; });

TEST(PrinterBulkOut, KeepsEveryByteAndJamsOnceAfterTheGivenCount) {
  PrinterDescription description;
  description.stallOutAfterBytes = 5;
  Printer printer(description);
  printer.setConfigurationValue(1);
  const Bytes first = {1, 2, 3};
  const Bytes second = {4, 5, 6, 7};
  EXPECT_EQ(printer.bulkOut(kOut, first).outcome, O::Done);
  const BulkResult jam = printer.bulkOut(kOut, second);
  EXPECT_EQ(jam.outcome, O::Stalled);
  EXPECT_EQ(jam.bytes, 2u);
  EXPECT_TRUE(printer.halted(kOut));
  EXPECT_EQ(printer.bulkOut(kOut, second).outcome, O::Stalled);  // halted until cleared

  printer.setHalted(kOut, false);
  EXPECT_EQ(printer.bulkOut(kOut, second).bytes, 4u);
  EXPECT_EQ(printer.received(), (Bytes{1, 2, 3, 4, 5, 4, 5, 6, 7}));
  EXPECT_EQ(printer.receivedByteCount(), 9u);
  EXPECT_EQ(printer.outTransferCount(), 3u);
}

TEST(PrinterBulkOut, WrongDirectionOrUnknownEndpointStalls) {
  Printer printer;
  printer.setConfigurationValue(1);
  const Bytes data = {1};
  EXPECT_EQ(printer.bulkOut(kIn, data).outcome, O::Stalled);
  EXPECT_EQ(printer.bulkOut(0x03, data).outcome, O::Stalled);
  EXPECT_EQ(printer.receivedByteCount(), 0u);
}

}  // namespace

namespace {

// Raw descriptors of a cable with three alternate settings of interface 0,
// unidirectional printer, bidirectional printer and vendor-specific, as a
// real USB-to-parallel cable sends them; the structured configuration of
// the description is left as the built-in one and must not count.
PrinterDescription rawAlternates() {
  PrinterDescription d;
  d.rawConfigurationDescriptor = Bytes{
      0x09, 0x02, 0x4E, 0x00, 0x01, 0x01, 0x00, 0xC0, 0x01,  // configuration
      0x09, 0x04, 0x00, 0x00, 0x01, 0x07, 0x01, 0x01, 0x00,  // 0/0 7.1.1
      0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00,              //   OUT 0x01
      0x09, 0x04, 0x00, 0x01, 0x02, 0x07, 0x01, 0x02, 0x00,  // 0/1 7.1.2
      0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00,              //   OUT 0x01
      0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00,              //   IN 0x82
      0x09, 0x04, 0x00, 0x02, 0x02, 0xFF, 0x00, 0xFF, 0x00,  // 0/2 255.0.255
      0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00,              //   OUT 0x01
      0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00,              //   IN 0x82
  };
  return d;
}

// A vendor-class receipt printer: its only interface is 255.255.2.
PrinterDescription rawVendorOnly() {
  PrinterDescription d;
  d.rawConfigurationDescriptor = Bytes{
      0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0xC0, 0x05,  // configuration
      0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0xFF, 0x02, 0x00,  // 0/0 255.255.2
      0x07, 0x05, 0x01, 0x02, 0x08, 0x00, 0x00,              //   OUT 0x01
      0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00,              //   IN 0x82
  };
  return d;
}

SetupPacket setInterface(std::uint16_t interface, std::uint16_t alternate) {
  return SetupPacket{0x01, 11, alternate, interface, 0};
}

}  // namespace

TEST(PrinterRawInterfaces, TheRawDescriptorsAloneSayWhichInterfaceIsAPrinter) {
  Printer vendor(rawVendorOnly());
  vendor.setConfigurationValue(1);
  ASSERT_EQ(vendor.interfaces().size(), 1u);
  EXPECT_EQ(vendor.interfaces()[0].interfaceClass, 0xFF);
  EXPECT_FALSE(vendor.printerInterface(0));
  // No printer-class request is answered on a vendor-specific interface,
  // though the built-in structured configuration calls interface 0 a printer.
  EXPECT_TRUE(vendor.control(classIn(0, 0x0000, 1024), {}).stalled);  // GET_DEVICE_ID
  EXPECT_TRUE(vendor.control(classIn(1, 0, 1), {}).stalled);          // GET_PORT_STATUS
  EXPECT_TRUE(vendor.control(SetupPacket{0x21, 2, 0, 0, 0}, {}).stalled);  // SOFT_RESET
  // The interface itself exists: its status is answered.
  EXPECT_FALSE(vendor.control(SetupPacket{0x81, 0, 0, 0, 2}, {}).stalled);
  EXPECT_TRUE(vendor.control(SetupPacket{0x81, 0, 0, 1, 2}, {}).stalled);
}

TEST(PrinterRawInterfaces, TheCurrentAlternateSettingDecides) {
  Printer cable(rawAlternates());
  cable.setConfigurationValue(1);
  ASSERT_EQ(cable.interfaces().size(), 3u);
  struct Case {
    std::uint16_t alternate;
    bool accepted;
    bool printer;
  };
  for (const Case c : {Case{0, true, true}, Case{1, true, true}, Case{2, true, false},
                       Case{3, false, false}}) {
    SCOPED_TRACE(c.alternate);
    EXPECT_EQ(!cable.control(setInterface(0, c.alternate), {}).stalled, c.accepted);
    if (!c.accepted) continue;
    EXPECT_EQ(cable.alternateSetting(0), c.alternate);
    const emu::ControlResult current = cable.control(SetupPacket{0x81, 10, 0, 0, 1}, {});
    ASSERT_FALSE(current.stalled);
    EXPECT_EQ(current.data, Bytes{static_cast<std::uint8_t>(c.alternate)});
    EXPECT_EQ(cable.printerInterface(0), c.printer);
    // GET_DEVICE_ID names the alternate setting in wIndex's low byte.
    EXPECT_EQ(!cable.control(classIn(0, c.alternate, 1024), {}).stalled, c.printer);
  }
  // A new configuration starts every interface at its first setting again.
  cable.setConfigurationValue(1);
  EXPECT_EQ(cable.alternateSetting(0), 0);
  EXPECT_TRUE(cable.printerInterface(0));
}

TEST(PrinterBulkOut, CountsWhatEachEndpointTook) {
  Printer printer;
  printer.setConfigurationValue(1);
  const Bytes data(100, 0x55);
  EXPECT_EQ(printer.bulkOut(kOut, data).bytes, 100u);
  EXPECT_EQ(printer.bulkOut(kOut, std::span(data).first(30)).bytes, 30u);
  EXPECT_EQ(printer.receivedByEndpoint(), (std::map<std::uint8_t, std::uint64_t>{{kOut, 130}}));
  printer.clearReceived();
  EXPECT_TRUE(printer.receivedByEndpoint().empty());
}

// A printer that does not keep what it receives hashes it instead: the hash
// of the bytes it took (a jam cuts a transfer short), however they were split.
TEST(PrinterBulkOut, NotKeepingReceivedHashesWhatWasTaken) {
  PrinterDescription description;
  description.keepReceived = false;
  description.stallOutAfterBytes = 6;
  Printer printer(description);
  printer.setConfigurationValue(1);
  const Bytes data = {9, 8, 7, 6, 5, 4, 3, 2};
  EXPECT_EQ(printer.bulkOut(kOut, std::span(data).first(2)).bytes, 2u);
  EXPECT_EQ(printer.bulkOut(kOut, std::span(data).subspan(2)).bytes, 4u);  // the jam
  EXPECT_TRUE(printer.received().empty());
  EXPECT_EQ(printer.receivedHash(), Printer::receivedHashOf(std::span(data).first(6)));
  EXPECT_NE(printer.receivedHash(), Printer::receivedHashOf(data));
  printer.clearReceived();
  EXPECT_EQ(printer.receivedHash(), Printer::receivedHashOf({}));
}

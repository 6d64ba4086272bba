// The printer description's JSON form: defaults, round trip, and errors that
// name the member at fault.
#include <gtest/gtest.h>

#include "printer_json.h"

namespace {

using emu::PrinterDescription;
using nlohmann::json;

TEST(PrinterJson, EmptyObjectIsTheBuiltInPrinter) {
  EXPECT_EQ(lab::printerFromJsonText("{}"), PrinterDescription{});
}

// The values are chosen so that a lost or corrected member shows up. A total length of 7 and an
// endpoint count of 9 contradict the rest of the description, so a reader or writer that
// recomputed them would fail. The second IN message is empty and has to come back as an empty
// message, not vanish from the list. The default description runs through the same loop to cover
// members left unset.
TEST(PrinterJson, WrittenFormReadsBackTheSame) {
  PrinterDescription full = emu::defaultPrinterDescription(emu::UsbSpeed::High);
  full.device.vendorId = 0xABCD;
  full.configuration.totalLength = 7;
  full.configuration.interfaces[0].numEndpoints = 9;
  full.configuration.interfaces[0].extra = {{0x24, {1, 2, 3}}};
  full.configuration.interfaces.push_back(emu::InterfaceDescription{1, 0, 0xFF, 0, 0, 0, {}, {}, {{0x83, 3, 8, 10, {}}}});
  full.rawDeviceDescriptor = std::vector<std::uint8_t>{0, 1, 2};
  full.deviceId = {"MFG:X;", 3, std::vector<std::uint8_t>{9}};
  full.vendorValue = {9, 8, 7, 6};
  full.power.deviceState[3] = 2;
  full.power.deviceWake = 4;
  full.inMessages = {{'h', 'i'}, {}};
  full.stallOutAfterBytes = 4097;
  full.keepReceived = false;
  full.reply(emu::PrinterRequest::VendorFlags) = {emu::ReplyMode::Stall, 0};
  full.reply(emu::PrinterRequest::BulkIn) = {emu::ReplyMode::Silence, 15000};

  for (const PrinterDescription& description : {PrinterDescription{}, full}) {
    const json written = lab::printerToJson(description);
    EXPECT_EQ(lab::printerFromJson(written), description) << written.dump(2);
  }
}

// Members absent from the text keep their built-in values, and this holds inside arrays too: the
// single interface object changes only the protocol of built-in interface 0, whose two endpoints
// remain.
TEST(PrinterJson, PartialDescriptionKeepsTheRest) {
  const PrinterDescription d = lab::printerFromJsonText(R"({
    "speed": "high",
    "device_id": "MFG:Other;MDL:X;",
    "vendor_flags": "0x03",
    "configuration": {"interfaces": [{"protocol": 1}]},
    "in_messages": ["ok", {"hex": "1b 45"}],
    "replies": {"vendor_flags": "stall", "device_id": {"delay_ms": 1.5}}
  })");
  EXPECT_EQ(d.deviceId.text, "MFG:Other;MDL:X;");
  EXPECT_EQ(d.vendorFlags, 3);
  ASSERT_EQ(d.configuration.interfaces.size(), 1u);
  EXPECT_EQ(d.configuration.interfaces[0].interfaceProtocol, 1);
  ASSERT_EQ(d.configuration.interfaces[0].endpoints.size(), 2u);  // the built-in endpoints stay
  // The speed picks the set of defaults that the other members are laid over: 512 is the
  // high-speed bulk packet size, where the full-speed printer has 64.
  EXPECT_EQ(d.configuration.interfaces[0].endpoints[1].maxPacketSize, 512);
  EXPECT_EQ(d.inMessages, (std::vector<std::vector<std::uint8_t>>{{'o', 'k'}, {0x1b, 0x45}}));
  EXPECT_EQ(d.reply(emu::PrinterRequest::VendorFlags).mode, emu::ReplyMode::Stall);
  // Delays are held in units of 100 ns, so 1.5 ms becomes 1.5 * 10000 = 15000. Giving only a delay
  // leaves the mode at Answer.
  EXPECT_EQ(d.reply(emu::PrinterRequest::DeviceId), (emu::Reply{emu::ReplyMode::Answer, 15000}));
  EXPECT_EQ(d.portStatus, PrinterDescription{}.portStatus);
}

// The field is the path to the member at fault, with names joined by dots and array positions
// counted from zero in brackets.
struct BadCase {
  const char* text;
  const char* field;
};

class PrinterJsonErrors : public ::testing::TestWithParam<BadCase> {};

// Both entry points are checked: one throws an error carrying the path, the other returns a
// message and must leave the caller's description unchanged. FAIL returns from the test, so the
// second half runs only after the expected exception.
TEST_P(PrinterJsonErrors, NameTheField) {
  try {
    (void)lab::printerFromJsonText(GetParam().text);
    FAIL() << "accepted " << GetParam().text;
  } catch (const lab::PrinterJsonError& error) {
    EXPECT_EQ(error.field(), GetParam().field) << error.what();
    EXPECT_NE(std::string(error.what()).find(GetParam().field), std::string::npos);
  }
  PrinterDescription untouched;
  const auto message = lab::parsePrinterJson(GetParam().text, untouched);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(untouched, PrinterDescription{});
}

// Numbers must fit their member: 0x12345 is 74565, above the 65535 of a 16-bit id, and 300 is too
// long for a one-byte length. Unknown names such as vendorid are errors, not ignored. A message
// with both text and hex is named as a whole, since neither member is wrong by itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrinterJsonErrors,
    ::testing::Values(
        BadCase{R"({"speed": "warp"})", "speed"},
        BadCase{R"({"device": {"vendor_id": "0x12345"}})", "device.vendor_id"},
        BadCase{R"({"device": {"vendor_id": -1}})", "device.vendor_id"},
        BadCase{R"({"device": {"vendorid": 1}})", "device.vendorid"},
        BadCase{R"({"port_status": "0x1g"})", "port_status"},
        BadCase{R"({"vendor_value": "12 34 56"})", "vendor_value"},
        BadCase{R"({"raw_configuration_descriptor": "09 0"})", "raw_configuration_descriptor"},
        BadCase{R"({"configuration": {"interfaces": [{}, {"endpoints": [{"type": "bulk"}]}]}})",
                "configuration.interfaces[1].endpoints[0]"},
        BadCase{R"({"configuration": {"interfaces": [{"endpoints": [{"address": 1, "max_packet_size": "big"}]}]}})",
                "configuration.interfaces[0].endpoints[0].max_packet_size"},
        BadCase{R"({"configuration": {"extra": [{"type": 36, "length": 300}]}})", "configuration.extra[0].length"},
        BadCase{R"({"power": {"device_state": {"S3": "D7"}}})", "power.device_state.S3"},
        BadCase{R"({"replies": {"bulk_out": "maybe"}})", "replies.bulk_out"},
        BadCase{R"({"replies": {"bulk_sideways": "stall"}})", "replies.bulk_sideways"},
        BadCase{R"({"replies": {"bulk_in": {"delay_ms": -1}}})", "replies.bulk_in.delay_ms"},
        BadCase{R"({"in_messages": [{"text": "a", "hex": "00"}]})", "in_messages[0]"},
        BadCase{R"([1, 2])", ""},
        BadCase{R"({"speed": )", ""}));

}  // namespace

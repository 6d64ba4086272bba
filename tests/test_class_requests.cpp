// The printer-class and vendor requests behind the control codes, on the
// emulated bus with a started printer: what goes on the wire (setup packets
// from the bus's transfer log), what comes back to the requester, the
// one-second limit of the timed requests in emulated time, and requests that
// are refused before anything is sent.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cfk.h"
#include "emu/machine.h"
#include "emu/pnp_manager.h"
#include "emu/threads.h"
#include "emu/usb_bus.h"
#include "printer_fixture.h"

namespace {

using vodevuza::test::PrinterFixture;

// 38 bytes of ID text: with its length field the reply is 40 bytes long.
constexpr char kIdText[] = "MFG:Abc;MDL:Model 7;CMD:XYZ;CLS:PRINT;";
// sizeof counts the terminating zero, which is not part of the ID. The tests write the reply's
// length field as 0x28, which is 38 + 2, so a change of the text has to change that too.
static_assert(sizeof(kIdText) - 1 == 38);

constexpr uint8_t kFill = 0xEE;  // what the requester's buffer held before

// What ExpectOneRequest() compares, in the order requestType, request, length. In requestType,
// 0xA1 is a class request that reads from the interface, 0x21 a class request towards it and 0xC1
// a vendor request that reads from it.
struct ExpectedSetup {
  uint8_t requestType, request;
  uint16_t length;
};

class ClassRequestTest : public PrinterFixture {
 protected:
  // Each test plugs its printer through Start(), after it has chosen the description.
  bool PlugAtSetUp() const override { return false; }

  // Plugs the printer, opens a handle without a pipe and forgets the start's
  // traffic.
  void Start(emu::PrinterDescription description = {}) {
    // Kept as a pointer because a test may call Start() again with another printer; node() and
    // part() then refer to the newest one. A failed ASSERT here only leaves Start(), so the tests
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    node_ = &Plug(std::move(description));
    ASSERT_EQ(node_->state(), emu::DevnodeState::Started);
    ASSERT_EQ(OpenPipe(*node_, -1, file_), STATUS_SUCCESS);
    // Copied before the log is cleared, for the test that looks at what the start itself sent.
    // With the log empty, the later checks for one request or for none count only the test's own
    // traffic.
    startTransfers_ = pnp().usbBus().transfers();
    pnp().usbBus().clearTransfers();
  }

  void TearDown() override {
    // Some tests close the handle themselves, hence the check. Any other handle is closed before
    // the base class tears its part down.
    if (file_.isOpen()) file_.close();
    PrinterFixture::TearDown();
  }

  static emu::PrinterDescription WithId(const std::string &text) {
    emu::PrinterDescription description;
    description.deviceId.text = text;
    return description;
  }

  // Class and vendor control transfers since the last clear.
  std::vector<emu::UsbTransfer> ControlTransfers() {
    std::vector<emu::UsbTransfer> found;
    for (const emu::UsbTransfer &t : pnp().usbBus().transfers()) {
      // Bits 5 and 6 of the request type tell standard (0x00) from class (0x20) and vendor (0x40)
      // requests: 0xA1 & 0x60 is 0x20 and 0xC1 & 0x60 is 0x40. Transfers without a setup packet
      // are left out, so callers may dereference setup on whatever is returned.
      if (t.setup && (t.setup->requestType & 0x60) != 0) found.push_back(t);
    }
    return found;
  }

  // The one class or vendor request the last operation sent.
  void ExpectOneRequest(const ExpectedSetup &expected) {
    std::vector<emu::UsbTransfer> sent = ControlTransfers();
    // An ASSERT, since sent[0] is read next. It leaves only this helper, and the calling test goes
    // on.
    ASSERT_EQ(sent.size(), 1u);
    const emu::SetupPacket &setup = *sent[0].setup;
    EXPECT_EQ(setup.requestType, expected.requestType);
    EXPECT_EQ(setup.request, expected.request);
    EXPECT_EQ(setup.value, 0);
    EXPECT_EQ(setup.index, 0);
    EXPECT_EQ(setup.length, expected.length);
  }

  emu::UserFile &file() { return file_; }
  emu::Devnode &node() { return *node_; }
  // Looked up through the current node on each call, so it needs a successful Start() first.
  PPRINTER_PART part() { return CfkGetPrinterPart(node_->fdo()); }

  std::vector<emu::UsbTransfer> startTransfers_;

 private:
  emu::Devnode *node_ = nullptr;
  emu::UserFile file_;
};

std::vector<uint8_t> Bytes(const std::string &text) { return {text.begin(), text.end()}; }

//
// The device ID: the transfer is sized by the requester's output.
//

TEST_F(ClassRequestTest, DeviceIdIsAskedForTheOutputLengthAndCopiedAsTheCodeSays) {
  ASSERT_NO_FATAL_FAILURE(Start(WithId(kIdText)));
  const std::vector<uint8_t> text = Bytes(kIdText);

  struct Case {
    const char *name;
    ULONG code;
    ULONG output;
    uint16_t wLength;
    std::vector<uint8_t> expected;
  };
  // Also cuts: resize() to 10 keeps the first 10 bytes, so one helper serves both the larger and
  // the smaller outputs.
  auto padded = [](std::vector<uint8_t> bytes, size_t size) {
    bytes.resize(size, 0);  // bytes the device did not send come back as zeros
    return bytes;
  };
  std::vector<uint8_t> reply(2 + text.size());
  // The length field is two bytes, high byte first, and counts itself: 0x0028 is 40, for 2 + 38
  // bytes.
  reply[0] = 0x00;
  reply[1] = 0x28;
  std::copy(text.begin(), text.end(), reply.begin() + 2);
  // The raw code asks for exactly the output size. The text-only code asks for two bytes more,
  // because the length field is dropped from the answer: 100 becomes 102 and 10 becomes 12. In 10
  // bytes the raw reply has room for the length field and "MFG:Abc;", the text-only reply for
  // "MFG:Abc;MD".
  const Case cases[] = {
      {"raw reply, larger output", IOCTL_VORLA_GET_DEVICE_ID, 64, 64, padded(reply, 64)},
      {"raw reply, smaller output", IOCTL_VORLA_GET_DEVICE_ID, 10, 10, padded(reply, 10)},
      {"text only, larger output", IOCTL_PAR_QUERY_DEVICE_ID, 100, 102, padded(text, 100)},
      {"text only, smaller output", IOCTL_PAR_QUERY_DEVICE_ID, 10, 12, padded(text, 10)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    pnp().usbBus().clearTransfers();
    std::vector<uint8_t> output(c.output, kFill);
    emu::IoResult result = file().ioctl(c.code, nullptr, 0, output.data(), c.output);
    EXPECT_EQ(result.status, STATUS_SUCCESS) << emu::statusName(result.status);
    // The whole output counts as returned, zeros included: 64 for the raw reply in 64 bytes,
    // although the printer sent only 40.
    EXPECT_EQ(result.information, c.output);
    EXPECT_EQ(output, c.expected);
    ExpectOneRequest({0xA1, 0, c.wLength});
  }
}

TEST_F(ClassRequestTest, PortStatusIsTheOneByteThePrinterSends) {
  emu::PrinterDescription description;
  description.portStatus = 0x5A;
  ASSERT_NO_FATAL_FAILURE(Start(description));

  // Larger than the answer on purpose. The transfer still asks for one byte, and the three bytes
  // after it must keep their fill, unlike the device ID, whose rest is zeroed.
  std::vector<uint8_t> output(4, kFill);
  emu::IoResult result =
      file().ioctl(IOCTL_VORLA_GET_PORT_STATUS, nullptr, 0, output.data(), (ULONG)output.size());
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.information, 1u);
  EXPECT_EQ(output, (std::vector<uint8_t>{0x5A, kFill, kFill, kFill}));
  ExpectOneRequest({0xA1, 1, 1});
}

TEST_F(ClassRequestTest, SoftResetReachesThePrinter) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(model().softResetCount(), 0u);
  // The model's counter runs on over both rounds, while the transfer log is cleared in each,
  // because ExpectOneRequest() accepts a single request only.
  for (uint32_t round = 1; round <= 2; round++) {
    SCOPED_TRACE(round);
    pnp().usbBus().clearTransfers();
    emu::IoResult result = file().ioctl(IOCTL_VORLA_SOFT_RESET, nullptr, 0, nullptr, 0);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(model().softResetCount(), round);
    ExpectOneRequest({0x21, 2, 0});
  }
}

//
// The vendor flag byte and the vendor value.
//

TEST_F(ClassRequestTest, VendorValueArrivesInReversedOrder) {
  emu::PrinterDescription description;
  // Bit 0 is the one that lets the vendor value be read; without it the request is refused, as the
  // next test shows.
  description.vendorFlags = 0x03;
  description.vendorValue = {0x12, 0x34, 0x56, 0x78};
  ASSERT_NO_FATAL_FAILURE(Start(description));

  // The start read the flag byte with vendor request 0xFF.
  size_t flagReads = 0;
  for (const emu::UsbTransfer &t : startTransfers_) {
    // 0xC1 picks out the vendor reads from the start's traffic. Exactly one is expected, for a
    // single byte.
    if (t.setup && t.setup->requestType == 0xC1) {
      flagReads++;
      EXPECT_EQ(t.setup->request, 0xFF);
      EXPECT_EQ(t.setup->length, 1);
    }
  }
  EXPECT_EQ(flagReads, 1u);
  EXPECT_EQ(part()->VendorFlags, 3u);

  uint8_t flags[4] = {kFill, kFill, kFill, kFill};
  emu::IoResult result = file().ioctl(IOCTL_VORLA_GET_VENDOR_FLAGS, nullptr, 0, flags, 4);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.information, 4u);
  // The one byte read at the start comes back as a four-byte value, lowest byte first: 3 is 03 00
  // 00 00.
  EXPECT_EQ(std::vector<uint8_t>(flags, flags + 4), (std::vector<uint8_t>{0x03, 0, 0, 0}));
  // The flags are answered from what the start stored, so nothing goes on the wire. That also
  // leaves the log empty for the ExpectOneRequest() below, which is why it is not cleared in
  // between.
  EXPECT_TRUE(ControlTransfers().empty());

  uint8_t value[4] = {kFill, kFill, kFill, kFill};
  result = file().ioctl(IOCTL_VORLA_GET_VENDOR_VALUE, nullptr, 0, value, 4);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.information, 4u);
  // The printer sends 12 34 56 78 and the requester gets 78 56 34 12.
  EXPECT_EQ(std::vector<uint8_t>(value, value + 4), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
  ExpectOneRequest({0xC1, 0, 4});
}

TEST_F(ClassRequestTest, VendorValueIsRefusedWithoutBitZeroAndNothingIsSent) {
  struct Case {
    const char *name;
    emu::Reply flagReply;
    uint8_t flagByte;
    ULONG expectedFlags;
  };
  // In the first two cases the printer's flag byte has bit 0 set but never arrives, so the stored
  // flags must be 0 and the value is refused all the same. In the third the byte 0x02 arrives, and
  // it is the missing bit 0 alone that refuses the request.
  const Case cases[] = {
      {"flag request stalled", {emu::ReplyMode::Stall, 0}, 0x01, 0},
      {"flag request silent", {emu::ReplyMode::Silence, 0}, 0x01, 0},
      {"bit 0 clear", {}, 0x02, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    emu::PrinterDescription description;
    description.vendorFlags = c.flagByte;
    description.reply(emu::PrinterRequest::VendorFlags) = c.flagReply;
    // A flag request that fails must not keep the printer from starting: Start() asserts the
    // Started state in all three cases.
    ASSERT_NO_FATAL_FAILURE(Start(description));
    EXPECT_EQ(part()->VendorFlags, c.expectedFlags);

    uint8_t flags[4] = {kFill, kFill, kFill, kFill};
    emu::IoResult result = file().ioctl(IOCTL_VORLA_GET_VENDOR_FLAGS, nullptr, 0, flags, 4);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 4u);
    EXPECT_EQ(std::vector<uint8_t>(flags, flags + 4),
              (std::vector<uint8_t>{static_cast<uint8_t>(c.expectedFlags), 0, 0, 0}));

    uint8_t value[4] = {kFill, kFill, kFill, kFill};
    result = file().ioctl(IOCTL_VORLA_GET_VENDOR_VALUE, nullptr, 0, value, 4);
    EXPECT_EQ(result.status, STATUS_NOT_SUPPORTED) << emu::statusName(result.status);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(std::vector<uint8_t>(value, value + 4), std::vector<uint8_t>(4, kFill));
    // Covers both requests above, since the log was last cleared in Start(). It checks all
    // transfers and not only class and vendor ones.
    EXPECT_TRUE(pnp().usbBus().transfers().empty());

    file().close();
    // The handle is closed and the printer removed so that the next case can plug a fresh one with
    // its own flag byte.
    ASSERT_EQ(pnp().remove(node()), STATUS_SUCCESS);
  }
}

//
// Time limits, in emulated time.
//

TEST_F(ClassRequestTest, TimedRequestsToASilentPrinterFailAfterOneSecond) {
  struct Case {
    const char *name;
    ULONG code;
    emu::PrinterRequest silent;
    ULONG output;
  };
  const Case cases[] = {
      {"vendor value", IOCTL_VORLA_GET_VENDOR_VALUE, emu::PrinterRequest::VendorValue, 4},
      {"device ID without length field", IOCTL_PAR_QUERY_DEVICE_ID, emu::PrinterRequest::DeviceId,
       100},
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Set only after the start, which therefore ran against a printer that answers. Each case
    // silences one request and restores it at the end of the round.
    model().setReply(c.silent, {emu::ReplyMode::Silence, 0});
    pnp().usbBus().clearTransfers();
    std::vector<uint8_t> output(c.output, kFill);

    int64_t before = machine().clock().now();
    emu::IoResult result = file().ioctl(c.code, nullptr, 0, output.data(), c.output);
    int64_t elapsed = machine().clock().now() - before;

    EXPECT_EQ(result.status, STATUS_CANCELLED) << emu::statusName(result.status);
    EXPECT_EQ(result.information, 0u);
    // A timed-out request must leave the requester's buffer as it was, without the zero padding a
    // successful device ID gets.
    EXPECT_EQ(output, std::vector<uint8_t>(c.output, kFill));
    // Emulated time, so the window can be narrow: at least the full second and less than 1.01
    // seconds.
    EXPECT_GE(elapsed, emu::kSecond);
    EXPECT_LT(elapsed, emu::kSecond + 10 * emu::kMillisecond);
    std::vector<emu::UsbTransfer> sent = ControlTransfers();
    ASSERT_EQ(sent.size(), 1u);
    // The driver has to cancel the transfer it gave up on, and the bus log must show that it ended
    // that way.
    EXPECT_EQ(sent[0].status, STATUS_CANCELLED);
    model().setReply(c.silent, {});
  }
}

TEST_F(ClassRequestTest, UntimedRequestsWaitForTheDeviceAsLongAsItTakes) {
  struct Case {
    const char *name;
    ULONG code;
    emu::PrinterRequest slow;
    ULONG output;
  };
  // None of these may inherit the one-second limit: the answer comes after ten seconds, and each
  // request must still succeed. The raw device ID belongs here, while the text-only code is timed.
  const Case cases[] = {
      {"device ID", IOCTL_VORLA_GET_DEVICE_ID, emu::PrinterRequest::DeviceId, 64},
      {"port status", IOCTL_VORLA_GET_PORT_STATUS, emu::PrinterRequest::PortStatus, 1},
      {"soft reset", IOCTL_VORLA_SOFT_RESET, emu::PrinterRequest::SoftReset, 0},
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    model().setReply(c.slow, {emu::ReplyMode::Answer, 10 * emu::kSecond});
    // One byte more than needed, so the vector is not empty even for the soft reset, which passes
    // no buffer at all.
    std::vector<uint8_t> output(c.output + 1, kFill);

    // The dispatch routine waits for the device in the requester's thread.
    int64_t before = machine().clock().now();
    emu::IoResult result;
    // The thread works on result, output and c by reference, so it has to be joined before this
    // round of the loop ends.
    emu::SystemThread requester("requester", [&] {
      result = file().ioctl(c.code, nullptr, 0, c.output != 0 ? output.data() : nullptr, c.output);
    });
    // The first join gives up after five of the ten seconds. That proves the request is still
    // waiting well past one second, and the clock must then show exactly five.
    EXPECT_FALSE(requester.join(5 * emu::kSecond));
    EXPECT_FALSE(requester.finished());
    EXPECT_EQ(machine().clock().now() - before, 5 * emu::kSecond);

    ASSERT_TRUE(requester.join());
    EXPECT_EQ(result.status, STATUS_SUCCESS) << emu::statusName(result.status);
    // The byte count equals the output size in all three cases: 64 with the padding, 1 for the
    // port status and 0 for the reset.
    EXPECT_EQ(result.information, c.output);
    EXPECT_GE(machine().clock().now() - before, 10 * emu::kSecond);
    model().setReply(c.slow, {});
  }
}

TEST_F(ClassRequestTest, DeviceIdFromASilentPrinterWaitsUntilTheUnplug) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // With no time limit on this code and no answer from the printer, only the unplug below can end
  // the request.
  model().setReply(emu::PrinterRequest::DeviceId, {emu::ReplyMode::Silence, 0});

  std::vector<uint8_t> output(64, kFill);
  emu::IoResult result;
  emu::SystemThread requester("requester", [&] {
    result = file().ioctl(IOCTL_VORLA_GET_DEVICE_ID, nullptr, 0, output.data(), 64);
  });
  EXPECT_FALSE(requester.join(5 * emu::kSecond));
  EXPECT_FALSE(requester.finished());

  ASSERT_EQ(pnp().unplug(node()), STATUS_SUCCESS);
  ASSERT_TRUE(requester.join());
  // A status different from the STATUS_CANCELLED of a time-out, so the requester can tell a lost
  // printer from a silent one.
  EXPECT_EQ(result.status, STATUS_DEVICE_NOT_CONNECTED) << emu::statusName(result.status);
  EXPECT_EQ(result.information, 0u);
  EXPECT_EQ(output, std::vector<uint8_t>(64, kFill));

  // Windows removes an unplugged device only after its last handle is closed, so the handle goes
  // first, and settle() comes before the state is read.
  file().close();
  pnp().settle();
  EXPECT_EQ(node().state(), emu::DevnodeState::Removed);
}

//
// Requests refused before anything is sent.
//

TEST_F(ClassRequestTest, InvalidOutputAddressIsRefusedAndNothingIsWritten) {
  struct Case {
    const char *name;
    ULONG code;
    bool null;
    NTSTATUS expected;
  };
  // The two codes refuse a bad address with different statuses, and for each code an address of
  // null gives the same status as the unregistered one.
  const Case cases[] = {
      {"vendor value, unregistered address", IOCTL_VORLA_GET_VENDOR_VALUE, false,
       STATUS_ACCESS_DENIED},
      {"vendor value, no address", IOCTL_VORLA_GET_VENDOR_VALUE, true, STATUS_ACCESS_DENIED},
      // The fault's own code, as the table routine's guard reports it.
      {"vendor flags, unregistered address", IOCTL_VORLA_GET_VENDOR_FLAGS, false,
       STATUS_ACCESS_VIOLATION},
      {"vendor flags, no address", IOCTL_VORLA_GET_VENDOR_FLAGS, true, STATUS_ACCESS_VIOLATION},
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Real memory of the test, so a write that got through would change a fill byte and not crash
    // the test.
    uint8_t notUserMemory[4] = {kFill, kFill, kFill, kFill};
    emu::IoResult result =
        file().ioctlRaw(c.code, nullptr, 0, c.null ? nullptr : notUserMemory, 4);
    EXPECT_EQ(result.status, c.expected) << emu::statusName(result.status);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(std::vector<uint8_t>(notUserMemory, notUserMemory + 4),
              std::vector<uint8_t>(4, kFill));
  }
}

TEST_F(ClassRequestTest, ShortOutputBuffersAreRefusedBeforeAnyBusTraffic) {
  struct Case {
    const char *name;
    ULONG code;
    ULONG output;
  };
  // Each size is one byte short or zero: the vendor value and the flags need 4 bytes, the port
  // status needs 1.
  const Case cases[] = {
      {"port status without output", IOCTL_VORLA_GET_PORT_STATUS, 0},
      {"vendor value in 3 bytes", IOCTL_VORLA_GET_VENDOR_VALUE, 3},
      {"vendor value without output", IOCTL_VORLA_GET_VENDOR_VALUE, 0},
      {"vendor flags in 3 bytes", IOCTL_VORLA_GET_VENDOR_FLAGS, 3},
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    pnp().usbBus().clearTransfers();
    // The buffer has four bytes whatever length is passed, so a write past the stated three would
    // show up in the comparison below.
    std::vector<uint8_t> output(4, kFill);
    emu::IoResult result =
        file().ioctl(c.code, nullptr, 0, c.output != 0 ? output.data() : nullptr, c.output);
    EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL) << emu::statusName(result.status);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(output, std::vector<uint8_t>(4, kFill));
    EXPECT_TRUE(pnp().usbBus().transfers().empty());
  }
}

// A control transfer carries at most 65535 bytes and no device ID is longer:
// an output of that size or more asks for 65535 bytes and is answered like
// any large buffer, the ID first and zeros after it.
TEST_F(ClassRequestTest, DeviceIdForOutputsBeyondAControlTransferAsksForTheMostItCarries) {
  ASSERT_NO_FATAL_FAILURE(Start(WithId(kIdText)));
  const std::vector<uint8_t> text = Bytes(kIdText);
  std::vector<uint8_t> reply(2 + text.size());
  // reply[0], the high byte of the length, is already zero from the vector's constructor.
  reply[1] = 0x28;
  std::copy(text.begin(), text.end(), reply.begin() + 2);

  struct Case {
    ULONG code;
    ULONG output;
    uint16_t wLength;
  };
  // The two codes reach the limit at different sizes. The raw code gets there at 65535. The
  // text-only code adds two for the length field, so 65533 gives exactly 65535, while 65534 would
  // need 65536 and is held at 65535.
  const Case cases[] = {
      {IOCTL_VORLA_GET_DEVICE_ID, 65535, 65535},
      {IOCTL_VORLA_GET_DEVICE_ID, 65536, 65535},
      {IOCTL_VORLA_GET_DEVICE_ID, 200000, 65535},
      {IOCTL_PAR_QUERY_DEVICE_ID, 65533, 65535},
      {IOCTL_PAR_QUERY_DEVICE_ID, 65534, 65535},
      {IOCTL_PAR_QUERY_DEVICE_ID, 65535, 65535},
      {IOCTL_PAR_QUERY_DEVICE_ID, 200000, 65535},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE((c.code == IOCTL_VORLA_GET_DEVICE_ID ? "raw reply in " : "text only in ") +
                 std::to_string(c.output));
    pnp().usbBus().clearTransfers();
    std::vector<uint8_t> output(c.output, kFill);
    emu::IoResult result = file().ioctl(c.code, nullptr, 0, output.data(), c.output);
    EXPECT_EQ(result.status, STATUS_SUCCESS) << emu::statusName(result.status);
    // Without a successful answer the checks below would only repeat the failure, so the next size
    // is tried.
    if (result.status != STATUS_SUCCESS) continue;
    EXPECT_EQ(result.information, c.output);
    std::vector<uint8_t> expected = c.code == IOCTL_VORLA_GET_DEVICE_ID ? reply : text;
    // The output size still sets the length of the answer, even above what was transferred: 200000
    // bytes come back as the 40-byte reply, or the 38-byte text, and zeros.
    expected.resize(c.output, 0);
    EXPECT_TRUE(output == expected) << "the ID, then zeros to the end of the output";
    ExpectOneRequest({0xA1, 0, c.wLength});
  }
}

// The printer answers a timed request just as its second runs out: the bus
// completes the transfer after the driver's wait has timed out and before
// the driver cancels it. The cancel then finds nothing left to cancel, and the
// requester gets what the printer sent.
TEST_F(ClassRequestTest, TimedRequestAnsweredRightAtTheTimeOutEndsWithTheAnswer) {
  emu::PrinterDescription description = WithId(kIdText);
  description.vendorFlags = 0x01;
  description.vendorValue = {0x12, 0x34, 0x56, 0x78};
  ASSERT_NO_FATAL_FAILURE(Start(description));
  struct Case {
    const char *name;
    ULONG code;
    std::vector<uint8_t> expected;
  };
  const std::vector<uint8_t> text = Bytes(kIdText);
  // The size of the expected bytes is also the output size, 4 and 20. The device ID is cut to the
  // first 20 of its 38 characters, so no padding is involved.
  const Case cases[] = {
      {"vendor value", IOCTL_VORLA_GET_VENDOR_VALUE, {0x78, 0x56, 0x34, 0x12}},
      {"device ID without length field", IOCTL_PAR_QUERY_DEVICE_ID,
       std::vector<uint8_t>(text.begin(), text.begin() + 20)},
  };
  // Set after Start(), whose own control requests need their answers. From here on a transfer on
  // endpoint 0 stays open until releaseOne(0) lets it go.
  usb().setCompletionMode(0, emu::CompletionMode::Held);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    pnp().usbBus().clearTransfers();
    // Set up anew in each round, as it serves only the next wait that times out. The check inside
    // makes sure a transfer was still held at that moment, so the driver had not cancelled it yet.
    emu::inNextWaitTimeoutWindow([this] { EXPECT_TRUE(usb().releaseOne(0)); });
    std::vector<uint8_t> output(c.expected.size(), kFill);

    int64_t before = machine().clock().now();
    emu::IoResult result =
        file().ioctl(c.code, nullptr, 0, output.data(), static_cast<ULONG>(output.size()));
    // Exactly one second shows that the wait did run out and was not ended early by the answer.
    EXPECT_EQ(machine().clock().now() - before, emu::kSecond);

    EXPECT_EQ(result.status, STATUS_SUCCESS) << emu::statusName(result.status);
    EXPECT_EQ(result.information, c.expected.size());
    EXPECT_EQ(output, c.expected);
    std::vector<emu::UsbTransfer> sent = ControlTransfers();
    ASSERT_EQ(sent.size(), 1u);
    // The log has to show a completed transfer, not a cancelled one, to match the success the
    // requester sees.
    EXPECT_EQ(sent[0].status, STATUS_SUCCESS);
  }
  // Restored for the teardown: nothing releases held transfers any more, so a control request sent
  // from here on would stay open.
  usb().setCompletionMode(0, emu::CompletionMode::Async);
}

}  // namespace

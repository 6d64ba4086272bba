// The device-control interface from the application side: which codes the
// table serves and how each request ends, the descriptor copies, pipe and
// port reset, the USB status words, the user values and the vendor flags,
// what is refused before anything goes on the bus, and the I/O manager's
// own rules for handles and buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cfk.h"
#include "emu/machine.h"
#include "emu/pnp_manager.h"
#include "emu/usb_bus.h"
#include "printer_fixture.h"

namespace {

using vodevuza::test::kInPipe;
using vodevuza::test::kOutPipe;
using vodevuza::test::PrinterFixture;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kFill = 0xEE;  // what the requester's buffer held before
constexpr ULONG kTestTag = 0x74736554;  // "Test"

// Every code of the table, with the output it needs.
struct TableCode {
  const char *name;
  ULONG code;
  ULONG output;
};
constexpr TableCode kTable[] = {
    {"PAR_QUERY_DEVICE_ID", IOCTL_PAR_QUERY_DEVICE_ID, 64},
    {"GET_DEVICE_ID", IOCTL_VORLA_GET_DEVICE_ID, 64},
    {"GET_PORT_STATUS", IOCTL_VORLA_GET_PORT_STATUS, 1},
    {"SOFT_RESET", IOCTL_VORLA_SOFT_RESET, 0},
    {"GET_DEVICE_DESCRIPTOR", IOCTL_VORLA_GET_DEVICE_DESCRIPTOR, 18},
    {"GET_CONFIG_DESCRIPTOR", IOCTL_VORLA_GET_CONFIG_DESCRIPTOR, 64},
    {"RESET_PIPE", IOCTL_VORLA_RESET_PIPE, 0},
    {"RESET_PORT", IOCTL_VORLA_RESET_PORT, 0},
    {"GET_DEVICE_STATUS", IOCTL_VORLA_GET_DEVICE_STATUS, 2},
    {"GET_INTERFACE_STATUS", IOCTL_VORLA_GET_INTERFACE_STATUS, 2},
    {"GET_ENDPOINT_STATUS", IOCTL_VORLA_GET_ENDPOINT_STATUS, 2},
    {"SET_USER_PARAMS", IOCTL_VORLA_SET_USER_PARAMS, 8},
    {"GET_VENDOR_FLAGS", IOCTL_VORLA_GET_VENDOR_FLAGS, 4},
    {"GET_VENDOR_VALUE", IOCTL_VORLA_GET_VENDOR_VALUE, 4},
};

class ControlTest : public PrinterFixture {
 protected:
  // Query-remove reaches the driver with handles open, as it does when no
  // application vetoes it.
  void ConfigureManager(emu::PnpManagerOptions &options) const override {
    PrinterFixture::ConfigureManager(options);
    options.vetoOpenHandles = false;
  }
  void SetUp() override {
    PrinterFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(OpenPipe(printer(), kOutPipe, out_), STATUS_SUCCESS);
    ASSERT_EQ(OpenPipe(printer(), -1, plain_), STATUS_SUCCESS);
    Forget();
  }
  void TearDown() override {
    if (out_.isOpen()) out_.close();
    if (plain_.isOpen()) plain_.close();
    PrinterFixture::TearDown();
  }

  void Forget() { pnp().usbBus().clearTransfers(); }
  PPRINTER_PART part() { return CfkGetPrinterPart(fdo()); }
  std::vector<emu::UsbTransfer> Transfers() { return pnp().usbBus().transfers(); }

  // One request with registered user buffers; the output starts as kFill.
  emu::IoResult Send(emu::UserFile &file, ULONG code, const Bytes &input, ULONG outputLength,
                     Bytes *output = nullptr) {
    Bytes local(outputLength, kFill);
    Bytes &buffer = output ? *output : local;
    buffer.assign(outputLength, kFill);
    return file.ioctl(code, input.empty() ? nullptr : input.data(), (ULONG)input.size(),
                      outputLength ? buffer.data() : nullptr, outputLength);
  }

  // The setup packet of the one control transfer since the last Forget().
  emu::SetupPacket OneSetup() {
    std::vector<emu::UsbTransfer> sent = Transfers();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty() || !sent[0].setup) return {};
    return *sent[0].setup;
  }

  emu::UserFile out_;    // bound to the bulk OUT pipe
  emu::UserFile plain_;  // no pipe
};

// Codes next to the table's, and codes of other kinds: the driver answers
// none of them and sends nothing.
TEST_F(ControlTest, CodesOutsideTheTableAreRefusedWithoutBusTraffic) {
  struct Case {
    const char *name;
    ULONG code;
  };
  const Case cases[] = {
      {"function 6, between reset pipe and reset port", 0x00220018},
      {"function 12, after the user values", CTL_CODE(FILE_DEVICE_UNKNOWN, 12, METHOD_BUFFERED, FILE_ANY_ACCESS)},
      {"device descriptor's function with METHOD_NEITHER", CTL_CODE(FILE_DEVICE_UNKNOWN, 3, METHOD_NEITHER, FILE_ANY_ACCESS)},
      {"vendor flags' function buffered", CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)},
      {"function 0x802", CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_NEITHER, FILE_ANY_ACCESS)},
      {"parallel port, function 0", CTL_CODE(FILE_DEVICE_PARALLEL_PORT, 0, METHOD_BUFFERED, FILE_ANY_ACCESS)},
      {"device ID's function, out direct", CTL_CODE(FILE_DEVICE_UNKNOWN, 0, METHOD_OUT_DIRECT, FILE_ANY_ACCESS)},
      {"another device type", CTL_CODE(FILE_DEVICE_PRINTER, 3, METHOD_BUFFERED, FILE_ANY_ACCESS)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (emu::UserFile *file : {&out_, &plain_}) {
      Bytes output;
      emu::IoResult result = Send(*file, c.code, Bytes(8, 1), 16, &output);
      EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER) << emu::statusName(result.status);
      EXPECT_EQ(result.information, 0u);
      EXPECT_EQ(output, Bytes(16, kFill));
    }
  }
  EXPECT_TRUE(Transfers().empty());
}

// Once a query-stop or query-remove is accepted, and once the device is
// stopped or gone, no handler runs; a cancelled query opens the gate again.
TEST_F(ControlTest, EveryCodeIsRefusedWhileAStopOrRemovalIsPending) {
  auto expectAllRefused = [this](const char *phase) {
    SCOPED_TRACE(phase);
    Forget();  // what the Plug and Play request itself sent
    for (const TableCode &c : kTable) {
      SCOPED_TRACE(c.name);
      Bytes output;
      emu::IoResult result = Send(out_, c.code, Bytes(8, 1), c.output, &output);
      EXPECT_EQ(result.status, STATUS_DELETE_PENDING) << emu::statusName(result.status);
      EXPECT_EQ(result.information, 0u);
      EXPECT_EQ(output, Bytes(c.output, kFill));
    }
    EXPECT_TRUE(Transfers().empty());
  };
  auto expectServed = [this](const char *phase) {
    SCOPED_TRACE(phase);
    EXPECT_EQ(Send(out_, IOCTL_VORLA_GET_DEVICE_STATUS, {}, 2).status, STATUS_SUCCESS);
    Forget();
  };

  ASSERT_EQ(pnp().queryStop(printer()), STATUS_SUCCESS);
  expectAllRefused("query-stop accepted");
  ASSERT_EQ(pnp().cancelStop(printer()), STATUS_SUCCESS);
  expectServed("after cancel-stop");

  ASSERT_EQ(pnp().queryRemove(printer()), STATUS_SUCCESS);
  expectAllRefused("query-remove accepted");
  ASSERT_EQ(pnp().cancelRemove(printer()), STATUS_SUCCESS);
  expectServed("after cancel-remove");

  ASSERT_EQ(pnp().stop(printer()), STATUS_SUCCESS);
  expectAllRefused("stopped");
  ASSERT_EQ(pnp().start(printer()), STATUS_SUCCESS);
  Forget();
  // The OUT handle was bound before the restart; a handle without a pipe has
  // nothing stale about it.
  EXPECT_EQ(Send(plain_, IOCTL_VORLA_GET_DEVICE_STATUS, {}, 2).status, STATUS_SUCCESS);
  Forget();

  ASSERT_EQ(pnp().unplug(printer()), STATUS_SUCCESS);
  expectAllRefused("surprise-removed");
}

// The device descriptor comes from the copy read at start: 18 bytes, type
// DEVICE, no bus traffic, and nothing written past its length.
TEST_F(ControlTest, DeviceDescriptorIsTheCachedCopy) {
  struct Case {
    ULONG output;
    NTSTATUS status;
    ULONG information;
  };
  const Case cases[] = {
      {18, STATUS_SUCCESS, 18},
      {64, STATUS_SUCCESS, 18},
      {17, STATUS_BUFFER_TOO_SMALL, 0},
      {0, STATUS_BUFFER_TOO_SMALL, 0},
  };
  const Bytes cached((const uint8_t *)record()->Core.DeviceDescriptor,
                     (const uint8_t *)record()->Core.DeviceDescriptor + 18);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.output);
    Bytes output;
    emu::IoResult result = Send(plain_, IOCTL_VORLA_GET_DEVICE_DESCRIPTOR, {}, c.output, &output);
    EXPECT_EQ(result.status, c.status) << emu::statusName(result.status);
    EXPECT_EQ(result.information, c.information);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(output[0], 18);
      EXPECT_EQ(output[1], USB_DEVICE_DESCRIPTOR_TYPE);
      EXPECT_EQ(Bytes(output.begin(), output.begin() + 18), cached);
      EXPECT_EQ(Bytes(output.begin() + 18, output.end()), Bytes(c.output - 18, kFill));
    } else {
      EXPECT_EQ(output, Bytes(c.output, kFill));
    }
  }
  EXPECT_TRUE(Transfers().empty());
}

// The configuration descriptor is read from the device for every request;
// an output too short for it is refused before anything is sent.
TEST_F(ControlTest, ConfigurationDescriptorIsReadAfreshAndAShortOutputSendsNothing) {
  auto configReads = [this] {
    size_t n = 0;
    for (const emu::UsbTransfer &t : Transfers()) {
      n += t.setup && t.setup->request == 6 && (t.setup->value >> 8) == 2 ? 1 : 0;
    }
    return n;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Forget();
    Bytes output;
    emu::IoResult result = Send(plain_, IOCTL_VORLA_GET_CONFIG_DESCRIPTOR, {}, 40, &output);
    ASSERT_EQ(result.status, STATUS_SUCCESS) << emu::statusName(result.status);
    // One interface with two bulk endpoints: 9 + 9 + 7 + 7.
    EXPECT_EQ(result.information, 32u);
    EXPECT_EQ(output[0], 9);
    EXPECT_EQ(output[1], USB_CONFIGURATION_DESCRIPTOR_TYPE);
    EXPECT_EQ(output[2] | output[3] << 8, 32);
    EXPECT_EQ(output[9 + 1], USB_INTERFACE_DESCRIPTOR_TYPE);
    EXPECT_EQ(output[18 + 1], USB_ENDPOINT_DESCRIPTOR_TYPE);
    EXPECT_EQ(output[25 + 1], USB_ENDPOINT_DESCRIPTOR_TYPE);
    EXPECT_EQ(Bytes(output.begin() + 32, output.end()), Bytes(8, kFill));
    EXPECT_GE(configReads(), 1u);
  }
  for (ULONG shortOutput : {31u, 9u, 0u}) {
    SCOPED_TRACE(shortOutput);
    Forget();
    Bytes output;
    emu::IoResult result = Send(plain_, IOCTL_VORLA_GET_CONFIG_DESCRIPTOR, {}, shortOutput, &output);
    EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL) << emu::statusName(result.status);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(output, Bytes(shortOutput, kFill));
    EXPECT_TRUE(Transfers().empty());
  }
}

// A printer whose configuration has grown since start (a longer class
// descriptor after the interface): the request that found the cached total
// big enough reads the longer one and refuses it rather than copy past the
// output; the next request knows the new total before it sends anything.
TEST_F(ControlTest, ConfigurationThatGrewSinceStartIsRefusedAndThenKnown) {
  model().update([](emu::PrinterDescription &d) {
    d.configuration.interfaces.at(0).extra.push_back({0x21, {1, 2, 3, 4, 5, 6, 7, 8}});
  });
  Bytes output;
  emu::IoResult result = Send(plain_, IOCTL_VORLA_GET_CONFIG_DESCRIPTOR, {}, 32, &output);
  EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL) << emu::statusName(result.status);
  EXPECT_EQ(output, Bytes(32, kFill));
  EXPECT_FALSE(Transfers().empty());

  Forget();
  result = Send(plain_, IOCTL_VORLA_GET_CONFIG_DESCRIPTOR, {}, 32, &output);
  EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(Transfers().empty());

  result = Send(plain_, IOCTL_VORLA_GET_CONFIG_DESCRIPTOR, {}, 42, &output);
  EXPECT_EQ(result.status, STATUS_SUCCESS) << emu::statusName(result.status);
  EXPECT_EQ(result.information, 42u);
}

TEST_F(ControlTest, PipeResetNeedsAHandleBoundToAPipe) {
  emu::IoResult result = Send(plain_, IOCTL_VORLA_RESET_PIPE, {}, 0);
  EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER) << emu::statusName(result.status);
  EXPECT_TRUE(Transfers().empty());

  usb().haltEndpoint(0x01);
  result = Send(out_, IOCTL_VORLA_RESET_PIPE, {}, 0);
  EXPECT_EQ(result.status, STATUS_SUCCESS) << emu::statusName(result.status);
  EXPECT_EQ(result.information, 0u);
  EXPECT_FALSE(usb().halted(0x01));
}

// The port is reset only when it is connected but not enabled.
TEST_F(ControlTest, PortResetOnlyForADisabledPort) {
  struct Case {
    const char *name;
    bool enabled;
    uint32_t resets;
  };
  const Case cases[] = {{"enabled", true, 0}, {"disabled", false, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    usb().setPortEnabled(c.enabled);
    uint32_t before = usb().portResets();
    emu::IoResult result = Send(plain_, IOCTL_VORLA_RESET_PORT, {}, 0);
    EXPECT_EQ(result.status, STATUS_SUCCESS) << emu::statusName(result.status);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(usb().portResets() - before, c.resets);
  }
}

// GET_STATUS: the recipient the code names, the interface's number or the
// handle's endpoint as index, and the two bytes as the device sent them.
TEST_F(ControlTest, StatusWordsComeFromTheRecipientTheCodeNames) {
  struct Case {
    const char *name;
    ULONG code;
    emu::UserFile *file;
    bool haltOut;
    uint8_t requestType;
    uint16_t index;
    Bytes word;
  };
  const Case cases[] = {
      {"device, self-powered", IOCTL_VORLA_GET_DEVICE_STATUS, &plain_, false, 0x80, 0, {0x01, 0x00}},
      {"interface", IOCTL_VORLA_GET_INTERFACE_STATUS, &plain_, false, 0x81, 0, {0x00, 0x00}},
      {"endpoint of the OUT handle", IOCTL_VORLA_GET_ENDPOINT_STATUS, &out_, false, 0x82, 0x01, {0x00, 0x00}},
      {"halted endpoint of the OUT handle", IOCTL_VORLA_GET_ENDPOINT_STATUS, &out_, true, 0x82, 0x01, {0x01, 0x00}},
      {"endpoint without a pipe: the default one", IOCTL_VORLA_GET_ENDPOINT_STATUS, &plain_, true, 0x82, 0x00, {0x00, 0x00}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.haltOut) usb().haltEndpoint(0x01);
    Forget();
    Bytes output;
    emu::IoResult result = Send(*c.file, c.code, {}, 4, &output);
    EXPECT_EQ(result.status, STATUS_SUCCESS) << emu::statusName(result.status);
    EXPECT_EQ(result.information, 2u);
    EXPECT_EQ(Bytes(output.begin(), output.begin() + 2), c.word);
    EXPECT_EQ(Bytes(output.begin() + 2, output.end()), Bytes(2, kFill));
    emu::SetupPacket setup = OneSetup();
    EXPECT_EQ(setup.requestType, c.requestType);
    EXPECT_EQ(setup.request, 0);  // GET_STATUS
    EXPECT_EQ(setup.value, 0);
    EXPECT_EQ(setup.index, c.index);
    EXPECT_EQ(setup.length, 2);
    if (c.haltOut) {
      ASSERT_EQ(Send(out_, IOCTL_VORLA_RESET_PIPE, {}, 0).status, STATUS_SUCCESS);
    }
  }
  Forget();
  Bytes output;
  emu::IoResult result = Send(plain_, IOCTL_VORLA_GET_DEVICE_STATUS, {}, 1, &output);
  EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(output, Bytes(1, kFill));
  EXPECT_TRUE(Transfers().empty());
}

// The pair of user values: stored from the first eight input bytes and
// handed back as they came; a request that does not carry them changes
// nothing.
TEST_F(ControlTest, UserValuesAreStoredAndEchoed) {
  const Bytes pair{0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
  struct Case {
    const char *name;
    Bytes input;
    ULONG output;
    NTSTATUS status;
    ULONG information;
  };
  Bytes longer = pair;
  longer.insert(longer.end(), {9, 9, 9, 9, 9, 9, 9, 9});
  const Case cases[] = {
      {"the pair", pair, 8, STATUS_SUCCESS, 8},
      {"a longer input and output: eight bytes back", longer, 16, STATUS_SUCCESS, 8},
      {"no output: stored, nothing back", pair, 0, STATUS_SUCCESS, 0},
      {"input one byte short", Bytes(pair.begin(), pair.end() - 1), 8, STATUS_INVALID_PARAMETER, 0},
      {"no input", {}, 8, STATUS_INVALID_PARAMETER, 0},
      {"output one byte short", pair, 7, STATUS_BUFFER_TOO_SMALL, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    part()->UserParams[0] = 0xAAAA;
    part()->UserParams[1] = 0xBBBB;
    Bytes output;
    emu::IoResult result = Send(plain_, IOCTL_VORLA_SET_USER_PARAMS, c.input, c.output, &output);
    EXPECT_EQ(result.status, c.status) << emu::statusName(result.status);
    EXPECT_EQ(result.information, c.information);
    bool stored = c.status == STATUS_SUCCESS;
    EXPECT_EQ(part()->UserParams[0], stored ? 1u : 0xAAAAu);
    EXPECT_EQ(part()->UserParams[1], stored ? 2u : 0xBBBBu);
    Bytes expected(c.output, kFill);
    if (c.information) std::copy(pair.begin(), pair.end(), expected.begin());
    EXPECT_EQ(output, expected);
  }
  EXPECT_TRUE(Transfers().empty());
}

// Addresses a user-mode requester may not give for the two codes that write
// to its own address: refused, nothing written there, and for the vendor
// value nothing asked of the printer either.
TEST_F(ControlTest, BadRequesterAddressesAreRefusedBeforeTheyAreUsed) {
  // Kernel memory the driver must not write to on a user's behalf.
  auto *kernel = (uint8_t *)ExAllocatePoolWithTag(NonPagedPool, 8, kTestTag);
  ASSERT_NE(kernel, nullptr);
  std::memset(kernel, kFill, 8);
  uint8_t unmapped[8];
  std::memset(unmapped, kFill, sizeof unmapped);
  struct Address {
    const char *name;
    uint8_t *address;
  };
  const Address addresses[] = {{"NULL", nullptr}, {"not user memory", unmapped}, {"kernel pool", kernel}};
  struct Code {
    ULONG code;
    NTSTATUS status;
  };
  // The flags' guard reports the fault's own code; the vendor value's says
  // access denied.
  const Code codes[] = {{IOCTL_VORLA_GET_VENDOR_FLAGS, STATUS_ACCESS_VIOLATION},
                        {IOCTL_VORLA_GET_VENDOR_VALUE, STATUS_ACCESS_DENIED}};
  for (const Code &code : codes) {
    for (const Address &a : addresses) {
      SCOPED_TRACE(a.name);
      emu::IoResult result = plain_.ioctlRaw(code.code, nullptr, 0, a.address, 4);
      EXPECT_EQ(result.status, code.status) << emu::statusName(result.status);
      EXPECT_EQ(result.information, 0u);
      EXPECT_EQ(Bytes(kernel, kernel + 8), Bytes(8, kFill));
      EXPECT_EQ(Bytes(unmapped, unmapped + 8), Bytes(8, kFill));
    }
  }
  EXPECT_TRUE(Transfers().empty());
  ExFreePoolWithTag(kernel, kTestTag);
}

class FlagByteTest : public ControlTest {
 protected:
  emu::PrinterDescription PrinterAtSetUp() const override {
    emu::PrinterDescription description = ControlTest::PrinterAtSetUp();
    description.vendorFlags = 0x05;
    return description;
  }
};

TEST_F(FlagByteTest, VendorFlagsAreTheByteOfTheStartAsA32BitValue) {
  Bytes output;
  emu::IoResult result = Send(plain_, IOCTL_VORLA_GET_VENDOR_FLAGS, {}, 8, &output);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.information, 4u);
  EXPECT_EQ(output, (Bytes{0x05, 0, 0, 0, kFill, kFill, kFill, kFill}));
  EXPECT_TRUE(Transfers().empty());
}

// The child port device has no USB stack below it: it answers every code
// itself, and nothing reaches the bus.
TEST_F(ControlTest, TheChildRefusesEveryCode) {
  emu::Devnode *child = printer().child();
  ASSERT_NE(child, nullptr);
  PDEVICE_OBJECT pdo = child->pdo();
  ASSERT_NE(pdo, nullptr);
  for (const TableCode &c : kTable) {
    SCOPED_TRACE(c.name);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    ULONG value = 0x11111111;
    uint8_t buffer[64];
    std::memset(buffer, kFill, sizeof buffer);
    bool neither = METHOD_FROM_CTL_CODE(c.code) == METHOD_NEITHER;
    PIRP irp = IoBuildDeviceIoControlRequest(c.code, pdo, buffer, 8, neither ? (PVOID)&value : buffer,
                                             c.output, FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    NTSTATUS status = IoCallDriver(pdo, irp);
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      status = iosb.Status;
    }
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST) << emu::statusName(status);
    EXPECT_EQ(iosb.Information, 0u);
    EXPECT_EQ(value, 0x11111111u);
  }
  EXPECT_TRUE(Transfers().empty());
}

// ---------------------------------------------------------------------------
// The I/O manager's side: the handle's access and the buffers of each method.
// ---------------------------------------------------------------------------

// The access bits of a code are the I/O manager's to check: a handle without
// the right never reaches the driver. The driver's codes ask for none, so they
// work on any handle.
TEST_F(ControlTest, AccessBitsOfTheCodeAreCheckedAgainstTheHandle) {
  emu::UserFile readOnly;
  emu::UserFile noAccess;
  ASSERT_EQ(machine().user().open(InterfaceLink() + "\\0", readOnly, GENERIC_READ), STATUS_SUCCESS);
  ASSERT_EQ(machine().user().open(InterfaceLink(), noAccess, 0), STATUS_SUCCESS);
  const ULONG needsRead = CTL_CODE(FILE_DEVICE_UNKNOWN, 3, METHOD_BUFFERED, FILE_READ_ACCESS);
  const ULONG needsWrite = CTL_CODE(FILE_DEVICE_UNKNOWN, 3, METHOD_BUFFERED, FILE_WRITE_ACCESS);
  struct Case {
    const char *name;
    emu::UserFile *file;
    ULONG code;
    NTSTATUS status;
  };
  const Case cases[] = {
      // Refused by the I/O manager.
      {"read access on a handle without any", &noAccess, needsRead, STATUS_ACCESS_DENIED},
      {"write access on a read-only handle", &readOnly, needsWrite, STATUS_ACCESS_DENIED},
      // Reach the driver, which knows no such code.
      {"read access on a read-only handle", &readOnly, needsRead, STATUS_INVALID_PARAMETER},
      {"write access on a read-write handle", &out_, needsWrite, STATUS_INVALID_PARAMETER},
      // FILE_ANY_ACCESS.
      {"device descriptor without any access", &noAccess, IOCTL_VORLA_GET_DEVICE_DESCRIPTOR, STATUS_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Send(*c.file, c.code, {}, 18).status, c.status);
  }

  // Reads and writes need the data rights of the handle.
  Bytes data(16, 0x41);
  EXPECT_EQ(readOnly.write(data.data(), 16).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(noAccess.read(data.data(), 16).status, STATUS_ACCESS_DENIED);
  EXPECT_TRUE(Received().empty());
  EXPECT_TRUE(Transfers().empty());
  readOnly.close();
  noAccess.close();
}

// A buffered request without input or output has no system buffer: the
// handlers that need none succeed without touching one, the others refuse.
TEST_F(ControlTest, BufferedRequestsWithoutBuffersAreServedOrRefusedSafely) {
  struct Case {
    const char *name;
    ULONG code;
    NTSTATUS status;
    size_t transfers;
  };
  const Case cases[] = {
      {"device ID asks for nothing", IOCTL_VORLA_GET_DEVICE_ID, STATUS_SUCCESS, 1},
      {"1284 ID asks for its length field", IOCTL_PAR_QUERY_DEVICE_ID, STATUS_SUCCESS, 1},
      {"soft reset", IOCTL_VORLA_SOFT_RESET, STATUS_SUCCESS, 1},
      {"port status", IOCTL_VORLA_GET_PORT_STATUS, STATUS_BUFFER_TOO_SMALL, 0},
      {"device descriptor", IOCTL_VORLA_GET_DEVICE_DESCRIPTOR, STATUS_BUFFER_TOO_SMALL, 0},
      {"configuration descriptor", IOCTL_VORLA_GET_CONFIG_DESCRIPTOR, STATUS_BUFFER_TOO_SMALL, 0},
      {"device status", IOCTL_VORLA_GET_DEVICE_STATUS, STATUS_BUFFER_TOO_SMALL, 0},
      {"user values", IOCTL_VORLA_SET_USER_PARAMS, STATUS_INVALID_PARAMETER, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Forget();
    emu::IoResult result = plain_.ioctl(c.code, nullptr, 0, nullptr, 0);
    EXPECT_EQ(result.status, c.status) << emu::statusName(result.status);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(Transfers().size(), c.transfers);
  }
}

}  // namespace

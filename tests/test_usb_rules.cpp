// How the emulated host controller and hub treat transfers that go wrong:
// short packets, transaction errors, unplugs racing a submission, devices
// sharing a serial number.
#include "faulty_usb.h"
#include "printer_fixture.h"
#include "test_usb_requests.h"

namespace {

using namespace usbtest;

// Endpoint addresses as USB writes them: bit 7 marks IN, so 0x82 is IN endpoint 2 and 0x01 is OUT
// endpoint 1.
constexpr std::uint8_t kOut = 0x01;
constexpr std::uint8_t kIn = 0x82;
constexpr ULONG kShortOk = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
constexpr ULONG kShortNotOk = USBD_TRANSFER_DIRECTION_IN;

// Adds two helpers to the bare-bus fixture. No driver is involved: the tests send URBs straight to
// the PDO, so a status they see is the bus's own.
class UsbRules : public BusFixture {
 protected:
  // The URB can live on this stack frame because submit() waits for the request to end before it
  // returns.
  NTSTATUS resetPipe(USBD_PIPE_HANDLE pipe) {
    URB reset = pipeUrb(URB_FUNCTION_RESET_PIPE, pipe);
    return submit(pdo_, &reset);
  }

  // Sends a read of the IN pipe while the printer has nothing to send, and
  // waits until the bus has looked at it and waits for data.
  ::testing::AssertionResult sendWaitingRead(BusRequest& read) {
    // Failures come back as a result, so the caller's ASSERT_TRUE ends the test itself; an ASSERT
    // in here would merely leave the helper.
    if (const NTSTATUS status = read.send(); status != STATUS_PENDING)
      return ::testing::AssertionFailure() << "the read ended: " << emu::statusName(status);
    // Being queued doesn't mean the bus has tried the transfer yet, so settle() follows to let it
    // do so and find no data.
    if (!device_->waitQueued(kIn, 1)) return ::testing::AssertionFailure() << "never queued";
    device_->settle();
    return ::testing::AssertionSuccess();
  }
};

// --- short packets, by bus speed ---

struct ShortPacketCase {
  // One printer message read into one buffer. message is the number of bytes the printer sends and
  // length the size of the read; the fields from status on are what must come of it.
  const char* name;
  emu::UsbSpeed speed;
  std::size_t message;
  ULONG length;
  ULONG flags;
  NTSTATUS status;
  USBD_STATUS usbd;
  ULONG transferred;
  // Whether the host side of the endpoint is halted afterwards and needs a pipe reset.
  bool halts;
  ULONG next;  // what the following read gets
};

class UsbShortPacket : public UsbRules, public ::testing::WithParamInterface<ShortPacketCase> {};

// Reads the first of two messages under the case's speed and flags, then reads again. The second
// read shows both whether the endpoint still takes transfers and where in the printer's data the
// first one stopped.
TEST_P(UsbShortPacket, EndsTheTransferAndFailsItOnlyWhereTheControllerDoes) {
  const ShortPacketCase& c = GetParam();
  // This is a second printer; plug() points device_ and pdo_ at it, so the one from SetUp() stays
  // idle and configure() sets up the new one.
  plug(emu::defaultPrinterDescription(c.speed));
  configure(65536);
  Bytes message(c.message);
  // Counts up and wraps after 255, so byte 256 of the 600-byte message is 0 again. A lost or
  // shifted packet shows as a wrong value.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
  device_->printer().pushInMessage(message);
  device_->printer().pushInMessage("next");

  // The first byte expected is 0, so a buffer filled with zeros could hide that nothing was
  // written to it.
  Bytes buffer(c.length, 0xEE);
  URB read = bulkUrb(in_, buffer.data(), c.length, c.flags);
  EXPECT_EQ(submit(pdo_, &read), c.status);
  EXPECT_EQ(read.UrbHeader.Status, c.usbd);
  EXPECT_EQ(read.UrbBulkOrInterruptTransfer.TransferBufferLength, c.transferred);
  for (ULONG i = 0; i < c.transferred; ++i) ASSERT_EQ(buffer[i], static_cast<std::uint8_t>(i));
  EXPECT_EQ(device_->halted(kIn), c.halts);

  // A halted endpoint refuses the next read until its pipe is reset; what
  // the printer has left is still there afterwards.
  Bytes next(64);
  URB again = bulkUrb(in_, next.data(), 64, kShortOk);
  // This read allows short packets, so when it fails the cause is the halt left by the first read
  // and not its own length.
  EXPECT_EQ(submit(pdo_, &again), c.halts ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
  if (c.halts) {
    // The refused read carries the status that halted the endpoint, not one of its own.
    EXPECT_EQ(again.UrbHeader.Status, c.usbd);
    ASSERT_EQ(resetPipe(in_), STATUS_SUCCESS);
    URB afterReset = bulkUrb(in_, next.data(), 64, kShortOk);
    EXPECT_EQ(submit(pdo_, &afterReset), STATUS_SUCCESS);
    EXPECT_EQ(afterReset.UrbBulkOrInterruptTransfer.TransferBufferLength, c.next);
  } else {
    // Usually the four bytes of "next". In the case with the exactly filled buffer it is 0: 128
    // bytes are two full 64-byte packets, so the message's end is still to come and takes up this
    // read.
    EXPECT_EQ(again.UrbBulkOrInterruptTransfer.TransferBufferLength, c.next);
  }
}

// In the 100-byte full-speed cases the packets are 64 and 36 bytes, and the second ends the
// transfer. At high speed 600 bytes are 512 and 88, so a full packet goes before the short one.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbShortPacket,
    ::testing::Values(
        // Full speed: 64-byte packets. A short one without the flag is an
        // underrun that halts the endpoint.
        ShortPacketCase{"FullSpeedFlagSet", emu::UsbSpeed::Full, 100, 512, kShortOk,
                        STATUS_SUCCESS, USBD_STATUS_SUCCESS, 100, false, 4},
        ShortPacketCase{"FullSpeedFlagClear", emu::UsbSpeed::Full, 100, 512, kShortNotOk,
                        STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_UNDERRUN, 100, true, 4},
        // Filling the buffer exactly is no short transfer; the zero-length
        // packet that ends the message comes with the next read.
        ShortPacketCase{"FullSpeedBufferFilled", emu::UsbSpeed::Full, 128, 128, kShortNotOk,
                        STATUS_SUCCESS, USBD_STATUS_SUCCESS, 128, false, 0},
        // High speed: 512-byte packets, so 100 bytes are one short packet and
        // 600 bytes a full one and a short one; the flag is ignored.
        ShortPacketCase{"HighSpeedFlagClear", emu::UsbSpeed::High, 100, 1024, kShortNotOk,
                        STATUS_SUCCESS, USBD_STATUS_SUCCESS, 100, false, 4},
        ShortPacketCase{"HighSpeedTwoPackets", emu::UsbSpeed::High, 600, 1024, kShortNotOk,
                        STATUS_SUCCESS, USBD_STATUS_SUCCESS, 600, false, 4}),
    [](const auto& info) { return info.param.name; });

// --- transaction errors halt a bulk endpoint ---

struct ErrorCase {
  // A status to inject into one transfer, and whether it must halt the endpoint or end that
  // transfer alone.
  const char* name;
  USBD_STATUS usbd;
  bool halts;
};

class UsbTransactionError : public UsbRules, public ::testing::WithParamInterface<ErrorCase> {};

// Queues three one-byte writes and fails the first. Either the halt takes the other two with it,
// or they print as if nothing had happened.
TEST_P(UsbTransactionError, StopsTheTransfersQueuedBehindUntilResetPipe) {
  const ErrorCase& c = GetParam();
  configure();
  // Held, so all three are in the queue before the first one fails; otherwise the later ones might
  // be sent after the failure and not be behind it.
  device_->setCompletionMode(kOut, emu::CompletionMode::Held);
  // A single fault, used up by the first transfer on the endpoint: where nothing halts, b and c go
  // through.
  device_->addFault(emu::UsbFault::failure(kOut, c.usbd));
  Bytes a = {'a'}, b = {'b'}, d = {'c'};
  URB ua = bulkUrb(out_, a.data(), 1, 0), ub = bulkUrb(out_, b.data(), 1, 0),
      uc = bulkUrb(out_, d.data(), 1, 0);
  BusRequest ra(pdo_, &ua), rb(pdo_, &ub), rc(pdo_, &uc);
  ASSERT_EQ(ra.send(), STATUS_PENDING);
  ASSERT_EQ(rb.send(), STATUS_PENDING);
  ASSERT_EQ(rc.send(), STATUS_PENDING);
  // Three even when the first failure halts the endpoint, so transfers ended by the halt count as
  // well.
  EXPECT_EQ(device_->releaseAll(kOut), 3u);
  ASSERT_TRUE(ra.completed() && rb.completed() && rc.completed());

  EXPECT_EQ(ua.UrbHeader.Status, c.usbd);
  if (c.halts) {
    // Those behind the failed one never reached the printer.
    EXPECT_EQ(ub.UrbHeader.Status, c.usbd);
    EXPECT_EQ(uc.UrbHeader.Status, c.usbd);
    EXPECT_TRUE(USBD_ERROR(rb.status()) || !NT_SUCCESS(rb.status()));
    EXPECT_EQ(device_->printer().receivedText(), "");
    EXPECT_TRUE(device_->halted(kOut));
    // The device's own endpoint did not stall: only the host side halted.
    EXPECT_FALSE(device_->printer().halted(kOut));
    // The reset clears the halt; the write at the end of the test would otherwise be refused like
    // those above.
    ASSERT_EQ(resetPipe(out_), STATUS_SUCCESS);
    EXPECT_FALSE(device_->halted(kOut));
  } else {
    // Only the failed write is lost, which is why the printer has "bc" and not "abc".
    EXPECT_EQ(rb.status(), STATUS_SUCCESS);
    EXPECT_EQ(rc.status(), STATUS_SUCCESS);
    EXPECT_EQ(device_->printer().receivedText(), "bc");
  }
  // Back from Held, because submit() waits without a time-out and nobody would release the last
  // write.
  device_->setCompletionMode(kOut, emu::CompletionMode::Async);
  URB after = bulkUrb(out_, a.data(), 1, 0);
  EXPECT_EQ(submit(pdo_, &after), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbTransactionError,
    ::testing::Values(ErrorCase{"Crc", USBD_STATUS_CRC, true},
                      ErrorCase{"TransactionError", USBD_STATUS_XACT_ERROR, true},
                      ErrorCase{"NoAnswer", USBD_STATUS_DEV_NOT_RESPONDING, true},
                      ErrorCase{"Babble", USBD_STATUS_BABBLE_DETECTED, true},
                      // The stack's own statuses are not the endpoint's.
                      ErrorCase{"ControllerInternal", USBD_STATUS_INTERNAL_HC_ERROR, false},
                      ErrorCase{"TimedOut", USBD_STATUS_TIMEOUT, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(UsbRules, AFailedControlRequestDoesNotHaltTheDefaultPipe) {
  configure();
  // Endpoint 0 is the default pipe. The second request is sent without a reset in between, and its
  // success shows there was no halt.
  device_->addFault(emu::UsbFault::failure(0, USBD_STATUS_CRC));
  Bytes device(18);
  URB first = descriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, 0, device.data(), 18);
  EXPECT_EQ(submit(pdo_, &first), STATUS_UNSUCCESSFUL);
  URB second = descriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, 0, device.data(), 18);
  EXPECT_EQ(submit(pdo_, &second), STATUS_SUCCESS);
}

// --- an unplug racing a submission ---

TEST_F(UsbRules, ATransferAcceptedJustBeforeAnUnplugNeverReachesThePrinter) {
  configure();
  device_->setCompletionMode(emu::CompletionMode::Inline);
  // Pulls the device out at the moment between the bus accepting the request and putting it into
  // the queue.
  bus_->setHook(emu::BusHook::BeforeQueue,
                [](emu::UsbDevice& device, PIRP) { device.disconnect(); });
  Bytes data(16, 0x5A);
  URB write = bulkUrb(out_, data.data(), 16, 0);
  BusRequest request(pdo_, &write);
  request.send();
  // Works whether the request ended inside send() or later: a notification event stays set once
  // signalled.
  ASSERT_TRUE(request.wait());
  EXPECT_EQ(request.status(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(write.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(write.UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);

  // Control transfers take the same path.
  bus_->setHook(emu::BusHook::BeforeQueue, {});
  Bytes device(18);
  URB descriptor = descriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, 0, device.data(), 18);
  EXPECT_EQ(submit(pdo_, &descriptor), STATUS_DEVICE_NOT_CONNECTED);

  EXPECT_EQ(device_->printer().receivedByteCount(), 0u);
  EXPECT_EQ(device_->queued(kOut), 0u);
  // The bus's own record must agree: no bulk transfer may be listed as successful.
  for (const emu::UsbTransfer& t : bus_->transfers()) {
    if (t.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
      EXPECT_NE(t.status, STATUS_SUCCESS) << t.describe();
    }
  }
}

TEST_F(UsbRules, AStopBetweenCheckAndQueueRefusesTheTransfer) {
  configure();
  bus_->setHook(emu::BusHook::BeforeQueue, [this](emu::UsbDevice&, PIRP) {
    // Clears itself first, so the stop is sent once and not again from within its own handling.
    bus_->setHook(emu::BusHook::BeforeQueue, {});
    ASSERT_EQ(sendPnp(IRP_MN_STOP_DEVICE).status, STATUS_SUCCESS);
  });
  Bytes data(4);
  URB write = bulkUrb(out_, data.data(), 4, 0);
  // The device is still plugged in but stopped, so the status differs from that of an unplug.
  EXPECT_EQ(submit(pdo_, &write), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(device_->printer().receivedByteCount(), 0u);
}

// --- two printers with one serial number ---

TEST_F(UsbRules, TheHubNamesASecondDeviceWithTheSameSerialAfterItsPort) {
  plug(emu::PrinterDescription{});  // the fixture's printer has the same serial
  emu::PnpResult id = sendPnp(IRP_MN_QUERY_ID, [](PIO_STACK_LOCATION s) {
    s->Parameters.QueryId.IdType = BusQueryInstanceID;
  });
  ASSERT_EQ(id.status, STATUS_SUCCESS);
  const auto* text = reinterpret_cast<const WCHAR*>(id.information);
  const auto* wide = reinterpret_cast<const char16_t*>(text);
  // Counts 16-bit units up to the terminator, which doesn't depend on how wide the host's wchar_t
  // is.
  const std::string instance = emu::narrow(text, std::char_traits<char16_t>::length(wide));
  // The ID was handed over in memory the requester must release; instance holds its own copy by
  // now.
  machine_.pnp().releaseInformation(IRP_MN_QUERY_ID, id.information);
  EXPECT_NE(instance, "VDZ0001");
  EXPECT_NE(instance.find(std::to_string(device_->port())), std::string::npos) << instance;

  // The requester fills in Size and Version before sending; the rest starts at zero.
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof caps;
  caps.Version = 1;
  const emu::PnpResult query = sendPnp(IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION s) {
    s->Parameters.DeviceCapabilities.Capabilities = &caps;
  });
  ASSERT_EQ(query.status, STATUS_SUCCESS);
  // False tells the Plug and Play manager that the instance ID is unique on this bus only, as
  // befits a name built from a port number.
  EXPECT_FALSE(caps.UniqueID);
}

// Runs the same situation through the whole driver stack, where both printers need a device
// instance and an interface link of their own.
class SharedSerial : public vodevuza::test::PrinterFixture {};

TEST_F(SharedSerial, BothPrintersOpenAndPrint) {
  // The fixture has plugged the first printer already; this one has the same default description
  // and so the same serial.
  emu::Devnode& second = Plug(emu::PrinterDescription{});
  ASSERT_EQ(second.state(), emu::DevnodeState::Started)
      << emu::statusName(second.lastFailure());
  // The first keeps the serial; the second is named after its port.
  EXPECT_EQ(printer().instancePath(), "USB\\VID_1209&PID_7007\\VDZ0001");
  EXPECT_NE(second.instancePath(), printer().instancePath());
  EXPECT_EQ(second.instancePath().find("VDZ0001"), std::string::npos);

  // Two empty links would also tell nothing apart, so both are checked for content before they are
  // compared.
  const std::string firstLink = InterfaceLink(printer());
  const std::string secondLink = InterfaceLink(second);
  ASSERT_FALSE(firstLink.empty());
  ASSERT_FALSE(secondLink.empty());
  EXPECT_NE(firstLink, secondLink);

  emu::UserFile one;
  emu::UserFile two;
  ASSERT_EQ(OpenPipe(printer(), vodevuza::test::kOutPipe, one), STATUS_SUCCESS);
  ASSERT_EQ(OpenPipe(second, vodevuza::test::kOutPipe, two), STATUS_SUCCESS);
  EXPECT_EQ(Write(one, std::string("first")).status, STATUS_SUCCESS);
  EXPECT_EQ(Write(two, std::string("second")).status, STATUS_SUCCESS);
  // Each text is found in its own printer, so the two links don't lead to the same device.
  EXPECT_EQ(printer().usbDevice()->printer().receivedText(), "first");
  EXPECT_EQ(second.usbDevice()->printer().receivedText(), "second");
}

TEST_F(SharedSerial, AUniqueSerialStillNamesTheDevice) {
  emu::PrinterDescription other;
  other.strings[2] = "VDZ0002";
  emu::Devnode& second = Plug(other);
  ASSERT_EQ(second.state(), emu::DevnodeState::Started);
  EXPECT_EQ(second.instancePath(), "USB\\VID_1209&PID_7007\\VDZ0002");
  // Same serial, other product: the device IDs differ, so it is unique too.
  emu::PrinterDescription product;
  // The serial is left at its default, VDZ0001, which the first printer also uses. With product
  // 0x7008 it still becomes the instance ID, so uniqueness is judged per device ID.
  product.device.productId = 0x7008;
  emu::Devnode& third = Plug(product);
  ASSERT_EQ(third.state(), emu::DevnodeState::Started);
  EXPECT_EQ(third.instancePath(), "USB\\VID_1209&PID_7008\\VDZ0001");
}

// --- recovering a pipe: abort, let the transfers complete, then reset ---

struct RecoveryCase {
  // A way to recover, the pipes it is applied to, and how often the verifier must report a reset
  // with transfers pending.
  const char* name;
  emu::testing::UsbRecovery how;
  bool bothPipes;
  std::size_t violations;
};

class UsbRecovery : public UsbRules, public ::testing::WithParamInterface<RecoveryCase> {};

// Leaves one read waiting on the IN pipe, recovers in the case's way, and counts the reports. The
// whole recovery is then repeated with nothing pending, which must add none.
TEST_P(UsbRecovery, AResetWithTransfersPendingThereIsAnError) {
  const RecoveryCase& c = GetParam();
  configure();
  Bytes buffer(64);
  URB readUrb = bulkUrb(in_, buffer.data(), 64, kShortOk);
  BusRequest read(pdo_, &readUrb);
  ASSERT_TRUE(sendWaitingRead(read));

  const std::vector<USBD_PIPE_HANDLE> pipes =
      c.bothPipes ? std::vector<USBD_PIPE_HANDLE>{out_, in_} : std::vector<USBD_PIPE_HANDLE>{in_};
  EXPECT_EQ(emu::testing::UsbRecover(pdo_, pipes, c.how), STATUS_SUCCESS);
  EXPECT_EQ(machine_.verifier().expect(emu::Rule::UsbResetWithPending), c.violations);
  // The read is still with the bus only if no abort and no port reset took it. It must be aborted
  // here, or BusRequest's destructor would fail the test and leak the IRP.
  if (!read.completed()) {
    // A pipe reset leaves the transfer where it was.
    EXPECT_EQ(c.how, emu::testing::UsbRecovery::ResetPipeOnly);
    EXPECT_EQ(emu::testing::UsbPipeRequest(pdo_, URB_FUNCTION_ABORT_PIPE, in_), STATUS_SUCCESS);
  }
  ASSERT_TRUE(read.completed());
  // Holds on each route: the recovery cancelled the read, or the abort just above did.
  EXPECT_EQ(read.status(), STATUS_CANCELLED);

  // The pipe works again, and resetting a pipe or port with nothing
  // pending is no error.
  device_->printer().pushInMessage("ok");
  URB again = bulkUrb(in_, buffer.data(), 64, kShortOk);
  EXPECT_EQ(submit(pdo_, &again), STATUS_SUCCESS);
  EXPECT_EQ(emu::testing::UsbRecover(pdo_, pipes, c.how), STATUS_SUCCESS);
  // The count runs over the whole test, so an unchanged value means the second recovery was not
  // reported.
  EXPECT_EQ(machine_.verifier().count(emu::Rule::UsbResetWithPending), c.violations);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbRecovery,
    ::testing::Values(
        RecoveryCase{"AbortThenResetPipe", emu::testing::UsbRecovery::AbortThenResetPipe, false, 0},
        RecoveryCase{"ResetPipeOnly", emu::testing::UsbRecovery::ResetPipeOnly, false, 1},
        // The OUT pipe has nothing pending: only the IN pipe's reset is wrong.
        RecoveryCase{"ResetBothPipesOnly", emu::testing::UsbRecovery::ResetPipeOnly, true, 1},
        RecoveryCase{"AbortThenResetPort", emu::testing::UsbRecovery::AbortThenResetPort, true, 0},
        RecoveryCase{"ResetPortOnly", emu::testing::UsbRecovery::ResetPortOnly, true, 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(UsbRules, ResettingOnePipeLeavesTheOtherAlone) {
  configure();
  Bytes buffer(64);
  URB readUrb = bulkUrb(in_, buffer.data(), 64, kShortOk);
  BusRequest read(pdo_, &readUrb);
  ASSERT_EQ(read.send(), STATUS_PENDING);
  // Gives the OUT pipe a real halt to clear while the read on the IN pipe stays pending.
  device_->haltEndpoint(kOut);
  EXPECT_EQ(emu::testing::UsbRecover(pdo_, {out_}, emu::testing::UsbRecovery::ResetPipeOnly),
            STATUS_SUCCESS);
  EXPECT_FALSE(read.completed());
  // The read from before the reset must receive this message, which proves it was neither
  // cancelled nor lost.
  device_->printer().pushInMessage("still here");
  ASSERT_TRUE(read.wait());
  EXPECT_EQ(read.status(), STATUS_SUCCESS);
  EXPECT_EQ(machine_.verifier().count(emu::Rule::UsbResetWithPending), 0u);
}

// Says which reset runs, where the transfer sent during it goes, and what status and number of
// reports must follow.
struct DuringResetCase {
  const char* name;
  bool port;            // reset the port, not the OUT pipe
  bool sameTarget;      // the transfer goes to what is being reset
  NTSTATUS status;
  std::size_t violations;
};

class UsbDuringReset : public UsbRules, public ::testing::WithParamInterface<DuringResetCase> {};

// The transfer is sent from inside the bus's reset by way of the hook, so its timing is fixed and
// doesn't depend on threads racing.
TEST_P(UsbDuringReset, ATransferSentWhileTheResetRunsIsRefused) {
  const DuringResetCase& c = GetParam();
  configure();
  // Pushed beforehand, so a read that is let through during the reset can finish; submit() inside
  // the hook would otherwise wait for data that nobody sends.
  device_->printer().pushInMessage("in");
  Bytes data(8, 3);
  Bytes buffer(64);
  // No case expects STATUS_PENDING, so the test also fails if the hook never ran.
  NTSTATUS during = STATUS_PENDING;
  bus_->setHook(emu::BusHook::DuringReset, [&](emu::UsbDevice&, PIRP) {
    URB urb = c.sameTarget ? bulkUrb(out_, data.data(), 8, 0)
                           : bulkUrb(in_, buffer.data(), 64, kShortOk);
    during = submit(pdo_, &urb);
  });
  const NTSTATUS reset =
      c.port ? emu::testing::UsbRecover(pdo_, {}, emu::testing::UsbRecovery::ResetPortOnly)
             : emu::testing::UsbPipeRequest(pdo_, URB_FUNCTION_RESET_PIPE, out_);
  // Cleared before the write below, and because the hook refers to locals of this test.
  bus_->setHook(emu::BusHook::DuringReset, {});
  EXPECT_EQ(reset, STATUS_SUCCESS);
  EXPECT_EQ(during, c.status);
  EXPECT_EQ(machine_.verifier().expect(emu::Rule::UsbResetWithPending), c.violations);
  if (c.sameTarget) {
    EXPECT_EQ(device_->printer().receivedByteCount(), 0u);
  }
  // Once the reset is over the pipe takes transfers again.
  URB after = bulkUrb(out_, data.data(), 8, 0);
  EXPECT_EQ(submit(pdo_, &after), STATUS_SUCCESS);
}

// A pipe reset shuts out its own pipe alone, so the IN read succeeds in PipeResetOtherPipe. A port
// reset refuses both directions, and one refused transfer makes one report.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbDuringReset,
    ::testing::Values(
        DuringResetCase{"PipeResetSamePipe", false, true, STATUS_DEVICE_BUSY, 1},
        DuringResetCase{"PipeResetOtherPipe", false, false, STATUS_SUCCESS, 0},
        DuringResetCase{"PortResetAnyPipe", true, false, STATUS_DEVICE_BUSY, 1},
        DuringResetCase{"PortResetOutPipe", true, true, STATUS_DEVICE_BUSY, 1}),
    [](const auto& info) { return info.param.name; });

// Sends an abort from within the cancellation of the read it is meant to abort. It must stay
// pending until that read has completed, since a driver resets the pipe as soon as its abort ends.
TEST_F(UsbRules, AbortWaitsForATransferItsCancelRoutineIsEnding) {
  configure();
  Bytes buffer(64);
  URB readUrb = bulkUrb(in_, buffer.data(), 64, kShortOk);
  BusRequest read(pdo_, &readUrb);
  ASSERT_TRUE(sendWaitingRead(read));

  // The abort arrives while IoCancelIrp is inside the bus's cancel routine,
  // before that routine has taken the transfer off the queue.
  URB abortUrb = pipeUrb(URB_FUNCTION_ABORT_PIPE, in_);
  BusRequest abort(pdo_, &abortUrb);
  // Starts as true, so the check after the cancel fails if the hook never reached its last lines.
  bool readDoneBeforeAbort = true;
  bus_->setHook(emu::BusHook::InCancel, [&](emu::UsbDevice&, PIRP irp) {
    // The hook is called with the IRP being cancelled; anything but the read is left alone.
    if (irp != read.irp()) return;
    EXPECT_EQ(abort.send(), STATUS_PENDING);
    readDoneBeforeAbort = read.completed();
    EXPECT_FALSE(abort.completed());
  });
  // Returns TRUE when a cancel routine was called. By the time it returns the read has ended, and
  // so has the abort that waited for it.
  EXPECT_TRUE(IoCancelIrp(read.irp()));
  bus_->setHook(emu::BusHook::InCancel, {});
  EXPECT_FALSE(readDoneBeforeAbort);
  ASSERT_TRUE(read.completed());
  ASSERT_TRUE(abort.completed());
  EXPECT_EQ(read.status(), STATUS_CANCELLED);
  EXPECT_EQ(abort.status(), STATUS_SUCCESS);
  EXPECT_EQ(abortUrb.UrbHeader.Status, USBD_STATUS_SUCCESS);

  // The bus ended the read before the abort.
  std::vector<USHORT> order;
  // Entries are in the order the requests ended, and the filter leaves out those of configure().
  for (const emu::UsbTransfer& t : bus_->transfers()) {
    if (t.irp == read.irp() || t.irp == abort.irp()) order.push_back(t.function);
  }
  EXPECT_EQ(order, (std::vector<USHORT>{URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER,
                                        URB_FUNCTION_ABORT_PIPE}));
  // Nothing was pending when the pipe was reset after it.
  EXPECT_EQ(emu::testing::UsbPipeRequest(pdo_, URB_FUNCTION_RESET_PIPE, in_), STATUS_SUCCESS);
  EXPECT_EQ(machine_.verifier().count(emu::Rule::UsbResetWithPending), 0u);
}

TEST_F(UsbRules, WithoutWaitingTheAbortMayCompleteFirst) {
  // Switches off the wait tested above, so that a driver can be tried against an abort that ends
  // too early.
  bus_->setAbortWaitsForCancelled(false);
  configure();
  Bytes buffer(64);
  URB readUrb = bulkUrb(in_, buffer.data(), 64, kShortOk);
  BusRequest read(pdo_, &readUrb);
  ASSERT_TRUE(sendWaitingRead(read));
  URB abortUrb = pipeUrb(URB_FUNCTION_ABORT_PIPE, in_);
  BusRequest abort(pdo_, &abortUrb);
  bus_->setHook(emu::BusHook::InCancel, [&](emu::UsbDevice&, PIRP irp) {
    if (irp != read.irp()) return;
    // Now the abort succeeds at once inside the hook, where the test before expects
    // STATUS_PENDING.
    EXPECT_EQ(abort.send(), STATUS_SUCCESS);
    EXPECT_FALSE(read.completed());  // the cancelled read ends after the abort
  });
  EXPECT_TRUE(IoCancelIrp(read.irp()));
  bus_->setHook(emu::BusHook::InCancel, {});
  // The order changed but nothing was lost: the cancel routine still finishes the read before
  // IoCancelIrp returns.
  ASSERT_TRUE(read.completed());
  EXPECT_EQ(read.status(), STATUS_CANCELLED);
}

// --- a suspended device takes no transfers ---

class UsbPower : public UsbRules, public ::testing::WithParamInterface<DEVICE_POWER_STATE> {
 protected:
  // Checks the device's own state besides the request's status, so a request that succeeds without
  // effect is noticed.
  void setPower(DEVICE_POWER_STATE state) {
    ASSERT_EQ(setDevicePower(state), STATUS_SUCCESS);
    ASSERT_EQ(device_->powerState(), state);
  }
};

// Separates two kinds of transfer: those sent while suspended fail at once, whereas the read
// queued before the suspend is kept and finishes after the return to D0.
TEST_P(UsbPower, TransfersFailUntilTheDeviceIsBackInD0) {
  configure();
  EXPECT_EQ(device_->powerState(), PowerDeviceD0);  // started: powered
  // A read sent at full power waits through the suspend.
  Bytes buffer(64);
  URB readUrb = bulkUrb(in_, buffer.data(), 64, kShortOk);
  BusRequest read(pdo_, &readUrb);
  ASSERT_TRUE(sendWaitingRead(read));

  setPower(GetParam());
  Bytes data(8, 1);
  URB write = bulkUrb(out_, data.data(), 8, 0);
  EXPECT_EQ(submit(pdo_, &write), STATUS_DEVICE_POWERED_OFF);
  EXPECT_EQ(write.UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
  Bytes descriptor(18);
  URB control = descriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, 0, descriptor.data(), 18);
  EXPECT_EQ(submit(pdo_, &control), STATUS_DEVICE_POWERED_OFF);
  // Data for the waiting read turns up during the suspend. settle() gives the bus the chance to
  // deliver it, so the read staying open is a real result and not a matter of timing.
  device_->printer().pushInMessage("woken");
  device_->settle();
  EXPECT_FALSE(read.completed());
  EXPECT_EQ(device_->printer().receivedByteCount(), 0u);

  setPower(PowerDeviceD0);
  ASSERT_TRUE(read.wait());
  EXPECT_EQ(read.status(), STATUS_SUCCESS);
  // The five bytes of "woken", which stayed in the printer until the device was powered again.
  EXPECT_EQ(readUrb.UrbBulkOrInterruptTransfer.TransferBufferLength, 5u);
  URB again = bulkUrb(out_, data.data(), 8, 0);
  EXPECT_EQ(submit(pdo_, &again), STATUS_SUCCESS);
  // Eight, not sixteen: the write refused during the suspend left nothing behind.
  EXPECT_EQ(device_->printer().receivedByteCount(), 8u);
}

// The enumeration starts with PowerDeviceUnspecified at 0 and D0 at 1, so D1 has the value 2 and
// the subtraction gives "D1".
INSTANTIATE_TEST_SUITE_P(States, UsbPower,
                         ::testing::Values(PowerDeviceD1, PowerDeviceD2, PowerDeviceD3),
                         [](const auto& info) { return "D" + std::to_string(info.param - 1); });

TEST_F(UsbRules, AbortStillWorksOnASuspendedDevice) {
  configure();
  Bytes buffer(64);
  URB readUrb = bulkUrb(in_, buffer.data(), 64, kShortOk);
  BusRequest read(pdo_, &readUrb);
  ASSERT_EQ(read.send(), STATUS_PENDING);
  ASSERT_EQ(setDevicePower(PowerDeviceD2), STATUS_SUCCESS);
  // An abort moves no data, so it isn't refused with STATUS_DEVICE_POWERED_OFF; a driver can still
  // empty its pipes after the suspend.
  EXPECT_EQ(emu::testing::UsbPipeRequest(pdo_, URB_FUNCTION_ABORT_PIPE, in_), STATUS_SUCCESS);
  ASSERT_TRUE(read.completed());
  EXPECT_EQ(read.status(), STATUS_CANCELLED);
}

// Arms a wake request and lowers the power in two steps: in D2 the request survives, in D3 the bus
// fails it.
TEST_F(UsbRules, D3EndsAPendingWaitWakeButD2KeepsIt) {
  PowerRequest wake(pdo_, IRP_MN_WAIT_WAKE, PowerSystemSleeping1);
  ASSERT_EQ(wake.send(), STATUS_PENDING);
  ASSERT_EQ(setDevicePower(PowerDeviceD2), STATUS_SUCCESS);
  EXPECT_FALSE(wake.completed());
  EXPECT_TRUE(device_->waitWakePending());

  ASSERT_EQ(setDevicePower(PowerDeviceD3), STATUS_SUCCESS);
  ASSERT_TRUE(wake.completed());
  EXPECT_EQ(wake.status(), STATUS_POWER_STATE_INVALID);
  EXPECT_FALSE(device_->waitWakePending());
  // With no wait-wake request left, a wake signal has nothing to complete and returns false. The
  // request sent next is GET_STATUS for the device: in its answer, bit 0 means self-powered and
  // bit 1, remote wakeup, is clear.
  EXPECT_FALSE(device_->signalWake());
  // The hub disarmed the device's remote wakeup.
  EXPECT_EQ(device_->printer().control(emu::SetupPacket{0x80, 0, 0, 0, 2}, {}).data,
            (Bytes{0x01, 0x00}));
}

// --- what the host controller touches must be resident ---

struct PoolCase {
  // The pools that the URB and its buffer come from, and the number of reports over the three
  // requests of the test.
  const char* name;
  POOL_TYPE urb;
  POOL_TYPE buffer;
  std::size_t violations;
};

class UsbResidentMemory : public UsbRules, public ::testing::WithParamInterface<PoolCase> {};

// Sends a bulk write, a bulk read and a descriptor request with memory from the given pools. Paged
// memory is reported but the requests still succeed, so the count is what tells the cases apart.
TEST_P(UsbResidentMemory, AUrbOrTransferBufferInPagedPoolIsAnError) {
  const PoolCase& c = GetParam();
  configure();
  // Gives the bulk read something to return, so that it can end.
  device_->printer().pushInMessage("reply");
  EXPECT_EQ(emu::testing::UsbBulkFromPool(pdo_, out_, c.urb, c.buffer, 16, 0), STATUS_SUCCESS);
  EXPECT_EQ(emu::testing::UsbBulkFromPool(pdo_, in_, c.urb, c.buffer, 64, kShortOk),
            STATUS_SUCCESS);
  EXPECT_EQ(emu::testing::UsbDescriptorFromPool(pdo_, c.urb, c.buffer), STATUS_SUCCESS);
  EXPECT_EQ(machine_.verifier().expect(emu::Rule::UsbBufferPaged), c.violations);
}

// The URB and the buffer are reported separately, once for each request: one of them paged gives 3
// reports, both give 3 + 3 = 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbResidentMemory,
    ::testing::Values(PoolCase{"NonPaged", NonPagedPool, NonPagedPool, 0},
                      PoolCase{"NonPagedCacheAligned", NonPagedPoolCacheAligned, NonPagedPool, 0},
                      PoolCase{"PagedBuffer", NonPagedPool, PagedPool, 3},
                      PoolCase{"PagedUrb", PagedPool, NonPagedPool, 3},
                      PoolCase{"BothPaged", PagedPool, PagedPool, 6}),
    [](const auto& info) { return info.param.name; });

TEST_F(UsbRules, AnMdlDescribesItsOwnBuffer) {
  configure();
  // Memory outside the pool (a caller's locked buffer) and an MDL over it
  // are none of the rule's business.
  Bytes data(32, 1);
  PMDL mdl = IoAllocateMdl(data.data(), 32, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  // Fills in the MDL's page list, which IoAllocateMdl leaves unset; it suits memory that stays
  // resident and needs no locking.
  MmBuildMdlForNonPagedPool(mdl);
  // The buffer pointer is null, so the MDL set on the next line is the one description of the
  // data.
  URB write = bulkUrb(out_, nullptr, 32, 0);
  write.UrbBulkOrInterruptTransfer.TransferBufferMDL = mdl;
  EXPECT_EQ(submit(pdo_, &write), STATUS_SUCCESS);
  // Freed after submit() has waited for the end, since the bus may use the MDL until then.
  IoFreeMdl(mdl);
  EXPECT_EQ(machine_.verifier().count(emu::Rule::UsbBufferPaged), 0u);
}

}  // namespace

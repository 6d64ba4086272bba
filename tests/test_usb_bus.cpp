// The emulated USB bus driven directly, as a client driver would drive it:
// IRPs with URBs sent to the PDO, no function driver.
#include "test_usb_requests.h"

namespace {

using namespace usbtest;

// Bit 7 of an endpoint address gives its direction, so 0x01 is OUT endpoint 1 and 0x82 is IN
// endpoint 2. Faults, halts, queues and completion modes are addressed by these values, while URBs
// carry the pipe handles out_ and in_.
constexpr std::uint8_t kOut = 0x01;
constexpr std::uint8_t kIn = 0x82;
// The second flag lets a read end early with success. The ShortNotAllowed case below leaves it out
// to get a data underrun instead.
constexpr ULONG kReadFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;

class UsbBus : public BusFixture {};

// Checks the same descriptors from two sides: the bytes that reach the caller's buffer, and the
// setup packet and byte counts the bus recorded for the transfer.
TEST_F(UsbBus, DescriptorsComeFromThePrinter) {
  // A USB device descriptor is 18 bytes long, so the buffer is filled exactly and the vectors can
  // be compared whole.
  Bytes device(18);
  URB urb = descriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, 0, device.data(), 18);
  ASSERT_EQ(submit(pdo_, &urb), STATUS_SUCCESS);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(device, emu::buildDeviceDescriptor(emu::PrinterDescription{}));

  // A 521-byte buffer for a 32-byte descriptor: the device sends what it has.
  const Bytes configuration = fetchConfigurationDescriptor(pdo_, 521);
  // Vector equality includes the size, so the helper must hand back just the 32 bytes received and
  // not its 521-byte buffer.
  EXPECT_EQ(configuration, emu::buildConfigurationDescriptor(emu::PrinterDescription{}));
  const emu::UsbTransfer t = lastTransfer();
  ASSERT_TRUE(t.setup);
  // 0x80 is a standard device-to-host request to the device, 6 is GET_DESCRIPTOR, and 0x0200
  // carries descriptor type 2 in its high byte and index 0 in its low byte. The last field is the
  // caller's buffer length, not the descriptor's size.
  EXPECT_EQ(*t.setup, (emu::SetupPacket{0x80, 6, 0x0200, 0, 521}));
  EXPECT_EQ(t.requested, 521u);
  EXPECT_EQ(t.transferred, 32u);

  Bytes text(64);
  URB string = descriptorUrb(USB_STRING_DESCRIPTOR_TYPE, 2, text.data(), 64);
  ASSERT_EQ(submit(pdo_, &string), STATUS_SUCCESS);
  // The bus writes the received length back into the URB. A string descriptor has two header bytes
  // and then UTF-16 text, so seven characters give 2 + 7 * 2 = 16 of the 64 bytes offered.
  EXPECT_EQ(string.UrbControlDescriptorRequest.TransferBufferLength, 16u);  // "Model 7"
}

TEST_F(UsbBus, SelectConfigurationFillsThePipeTable) {
  configure();
  const USBD_INTERFACE_INFORMATION& info = config_.info();
  EXPECT_NE(config_.handle, nullptr);
  EXPECT_EQ(config_.handle, device_->configurationHandle());
  EXPECT_NE(info.InterfaceHandle, nullptr);
  EXPECT_EQ(info.Class, 7);
  EXPECT_EQ(info.SubClass, 1);
  EXPECT_EQ(info.Protocol, 2);
  // The order matters as well as the contents, because pipe i is compared with entry i: the OUT
  // endpoint comes first.
  const struct {
    UCHAR address;
    USHORT packet;
  } expected[] = {{kOut, 64}, {kIn, 64}};
  for (ULONG i = 0; i < 2; ++i) {
    const USBD_PIPE_INFORMATION& pipe = config_.pipe(i);
    EXPECT_EQ(pipe.EndpointAddress, expected[i].address);
    EXPECT_EQ(pipe.PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(pipe.MaximumPacketSize, expected[i].packet);
    // configure() without an argument leaves pipes with this limit.
    // RefusesTransfersThatDoNotFitThePipe goes one byte past it, and the timing tests pass a
    // larger one.
    EXPECT_EQ(pipe.MaximumTransferSize, 4096u);
    EXPECT_EQ(pipe.PipeHandle, device_->pipeHandle(pipe.EndpointAddress));
  }
  EXPECT_NE(out_, in_);
  EXPECT_EQ(device_->printer().configurationValue(), 1);

  // Unconfiguring ends the pipes: their handles are refused from then on.
  URB none;
  // The build macro fills in just a few fields, so the URB is cleared first to keep stack garbage
  // out of the rest. The null configuration descriptor passed to it is what asks for the
  // unconfigured state.
  std::memset(&none, 0, sizeof none);
  UsbBuildSelectConfigurationRequest(&none, sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
  ASSERT_EQ(submit(pdo_, &none), STATUS_SUCCESS);
  EXPECT_FALSE(device_->configured());
  EXPECT_EQ(device_->printer().configurationValue(), 0);
  Bytes data(4);
  // out_ still holds the handle from before the unconfigure, which is the stale value this write
  // is meant to present.
  URB write = bulkUrb(out_, data.data(), 4, 0);
  EXPECT_EQ(submit(pdo_, &write), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(write.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

// Sends the same kind of write from a plain buffer, through an MDL and with no data at all, then
// checks that the printer saw one continuous byte stream but three separate transfers.
TEST_F(UsbBus, BulkOutReachesThePrinterFromABufferOrAnMdl) {
  configure();
  Bytes first = {1, 2, 3, 4, 5};
  URB write = bulkUrb(out_, first.data(), 5, 0);
  ASSERT_EQ(submit(pdo_, &write), STATUS_SUCCESS);
  EXPECT_EQ(write.UrbBulkOrInterruptTransfer.TransferBufferLength, 5u);

  Bytes second(300, 0x42);
  PMDL mdl = IoAllocateMdl(second.data(), 300, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  // IoAllocateMdl just describes the address range. This call fills in the page list, without
  // which the MDL could not be used for a transfer.
  MmBuildMdlForNonPagedPool(mdl);
  URB viaMdl = bulkUrb(out_, nullptr, 300, 0);
  // The buffer pointer stays null so that the data can be found only through the MDL.
  viaMdl.UrbBulkOrInterruptTransfer.TransferBufferMDL = mdl;
  ASSERT_EQ(submit(pdo_, &viaMdl), STATUS_SUCCESS);
  // The test allocated the MDL and frees it itself. It may do so here because submit() has
  // returned the request's final status.
  IoFreeMdl(mdl);

  // A zero-length write is a transfer too.
  URB empty = bulkUrb(out_, nullptr, 0, 0);
  ASSERT_EQ(submit(pdo_, &empty), STATUS_SUCCESS);

  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(device_->printer().received(), expected);
  // 5 + 300 + 0 bytes. The empty write adds nothing here but does count in the transfer total
  // below.
  EXPECT_EQ(device_->printer().receivedByteCount(), 305u);
  EXPECT_EQ(device_->printer().outTransferCount(), 3u);
}

// One bulk read: the printer holds a message of the given size, the caller offers a buffer of the
// given length, and the last three fields are what the read must report.
struct ReadCase {
  const char* name;
  std::size_t message;
  ULONG length;
  ULONG flags;
  NTSTATUS status;
  USBD_STATUS usbd;
  ULONG transferred;
};

class UsbBusRead : public UsbBus, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(UsbBusRead, AShortPacketEndsTheTransfer) {
  configure();
  Bytes message(GetParam().message);
  // Each byte holds its own index. The longest message is 138 bytes, so the values do not wrap,
  // and a read that started at the wrong offset or mixed up its packets would show.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
  device_->printer().pushInMessage(message);
  // The filler 0xEE is 238, above the highest index of 137, so a byte that was counted as
  // transferred but not written fails the comparison at the end.
  Bytes buffer(GetParam().length, 0xEE);
  URB read = bulkUrb(in_, buffer.data(), GetParam().length, GetParam().flags);
  EXPECT_EQ(submit(pdo_, &read), GetParam().status);
  EXPECT_EQ(read.UrbHeader.Status, GetParam().usbd);
  EXPECT_EQ(read.UrbBulkOrInterruptTransfer.TransferBufferLength, GetParam().transferred);
  for (ULONG i = 0; i < GetParam().transferred; ++i) ASSERT_EQ(buffer[i], i);
}

// With 64-byte packets a 138-byte message travels as 64 + 64 + 10. In WholeMessage the 10-byte
// packet ends the read before its 200 bytes are full. In OnePacket the buffer is full after the
// first packet. In ExactlyFull two whole packets fill the buffer and no short packet is needed to
// finish. The name function supplies the test names, which must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbBusRead,
    ::testing::Values(
        ReadCase{"WholeMessage", 138, 200, kReadFlags, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 138},
        ReadCase{"OnePacket", 138, 64, kReadFlags, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 64},
        ReadCase{"ExactlyFull", 128, 128, kReadFlags, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 128},
        // Without USBD_SHORT_TRANSFER_OK a short packet fails the transfer
        // (at full speed).
        ReadCase{"ShortNotAllowed", 10, 64, USBD_TRANSFER_DIRECTION_IN, STATUS_UNSUCCESSFUL,
                 USBD_STATUS_DATA_UNDERRUN, 10},
        // The device sends a whole packet into a smaller buffer.
        ReadCase{"Overrun", 138, 10, kReadFlags, STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_OVERRUN,
                 10}),
    [](const auto& info) { return info.param.name; });

// Each case breaks one rule and keeps the rest valid. The final byte count shows that the bus
// turned the writes away before any data reached the printer.
TEST_F(UsbBus, RefusesTransfersThatDoNotFitThePipe) {
  configure();
  // Larger than the 4097 bytes of the oversized case, so that case exceeds the pipe's limit and
  // not the memory behind it.
  Bytes buffer(8192);
  struct Case {
    const char* name;
    URB urb;
  } cases[] = {
      {"ReadOnTheOutPipe", bulkUrb(out_, buffer.data(), 64, kReadFlags)},
      {"WriteOnTheInPipe", bulkUrb(in_, buffer.data(), 64, 0)},
      {"BeyondMaximumTransferSize", bulkUrb(out_, buffer.data(), 4097, 0)},
      {"NoBuffer", bulkUrb(out_, nullptr, 64, 0)},
      {"UnknownPipe", bulkUrb(reinterpret_cast<USBD_PIPE_HANDLE>(0x1234), buffer.data(), 64, 0)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(submit(pdo_, &c.urb), STATUS_INVALID_PARAMETER);
    // The exact USBD code may differ from case to case, so just its error class is checked here.
    EXPECT_TRUE(USBD_ERROR(c.urb.UrbHeader.Status));
  }
  EXPECT_EQ(device_->printer().receivedByteCount(), 0u);
}

// Takes otherwise well-formed URBs and overwrites the length in their headers. Each must be
// refused with STATUS_INVALID_PARAMETER, and nothing may have been acted on by then.
TEST_F(UsbBus, LengthFieldsAreChecked) {
  configure();
  Bytes buffer(64);
  struct Case {
    const char* name;
    URB urb;
    USHORT length;
    USBD_STATUS usbd;
  } cases[] = {
      {"Bulk", bulkUrb(out_, buffer.data(), 4, 0), 80, USBD_STATUS_INVALID_PARAMETER},
      {"Descriptor", descriptorUrb(1, 0, buffer.data(), 18), 72, USBD_STATUS_INVALID_PARAMETER},
      {"Class", vendorOrClassUrb(URB_FUNCTION_CLASS_INTERFACE, kReadFlags, 1, buffer.data(), 1),
       24, USBD_STATUS_INVALID_PARAMETER},
      {"AbortPipe", pipeUrb(URB_FUNCTION_ABORT_PIPE, out_), 72, USBD_STATUS_INVALID_PARAMETER},
      {"ResetPipe", pipeUrb(URB_FUNCTION_RESET_PIPE, out_), 16, USBD_STATUS_INVALID_PARAMETER},
      {"SelectConfiguration", pipeUrb(URB_FUNCTION_SELECT_CONFIGURATION, nullptr), 16,
       USBD_STATUS_INVALID_PARAMETER},
      {"UnknownFunction", pipeUrb(0x2F, out_), 24, USBD_STATUS_INVALID_URB_FUNCTION},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the length the builder had set, and has to come before the URB is sent.
    c.urb.UrbHeader.Length = c.length;
    EXPECT_EQ(submit(pdo_, &c.urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(c.urb.UrbHeader.Status, c.usbd);
  }
  EXPECT_TRUE(device_->configured());  // the short select did not unconfigure
  EXPECT_EQ(device_->printer().receivedByteCount(), 0u);
}

// Follows each URB function to the request type byte of its setup packet: direction in bit 7, kind
// in bits 5 and 6, recipient in the low bits.
TEST_F(UsbBus, ClassAndVendorRequestsBecomeTheirSetupPackets) {
  configure();
  Bytes id(102, 0xEE);
  URB getId = vendorOrClassUrb(URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0,
                               id.data(), 102);
  ASSERT_EQ(submit(pdo_, &getId), STATUS_SUCCESS);
  // 0xA1 is 0x80 (device to host) + 0x20 (class) + 0x01 (interface). The 102 is the room offered,
  // while the length written back to the URB is that of the reply.
  EXPECT_EQ(*lastTransfer().setup, (emu::SetupPacket{0xA1, 0, 0, 0, 102}));
  const Bytes reply = emu::buildDeviceIdReply(emu::PrinterDescription{});
  EXPECT_EQ(getId.UrbControlVendorClassRequest.TransferBufferLength, reply.size());
  // Compares the reply's own bytes; whatever follows them in the 102-byte buffer is left out.
  EXPECT_TRUE(std::equal(reply.begin(), reply.end(), id.begin()));

  UCHAR flags = 0;
  URB vendor = vendorOrClassUrb(URB_FUNCTION_VENDOR_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0xFF,
                                &flags, 1);
  ASSERT_EQ(submit(pdo_, &vendor), STATUS_SUCCESS);
  // 0xC1 is 0x80 (device to host) + 0x40 (vendor) + 0x01 (interface).
  EXPECT_EQ(*lastTransfer().setup, (emu::SetupPacket{0xC1, 0xFF, 0, 0, 1}));
  EXPECT_EQ(flags, 0x01);

  // Gives the soft reset something to throw away, so that the zero count of pending messages
  // afterwards means something.
  device_->printer().pushInMessage("pending");
  URB reset = vendorOrClassUrb(URB_FUNCTION_CLASS_INTERFACE, 0, 2, nullptr, 0);
  ASSERT_EQ(submit(pdo_, &reset), STATUS_SUCCESS);
  // Without the direction flag bit 7 stays clear: 0x20 (class) + 0x01 (interface) = 0x21.
  EXPECT_EQ(*lastTransfer().setup, (emu::SetupPacket{0x21, 2, 0, 0, 0}));
  EXPECT_EQ(device_->printer().softResetCount(), 1u);
  EXPECT_EQ(device_->printer().pendingInMessages(), 0u);

  // A vendor request to the device rather than the interface is not one the
  // printer knows.
  URB toDevice = vendorOrClassUrb(URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN, 0xFF,
                                  &flags, 1);
  // A control request the printer does not recognise is answered with a stall, which reaches the
  // caller as a failed IRP with a stall status in the URB.
  EXPECT_EQ(submit(pdo_, &toDevice), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(toDevice.UrbHeader.Status, USBD_STATUS_STALL_PID);
}

// Separates the fault from its consequence: the stall itself is used up by one write, but the halt
// it leaves fails later writes until the pipe is reset.
TEST_F(UsbBus, AStallHaltsTheEndpointUntilResetPipe) {
  configure();
  // Strikes once. The second write fails because the endpoint is halted, and the third succeeds
  // without the faults being cleared.
  device_->addFault(emu::UsbFault::stall(kOut));
  Bytes data(10, 7);
  URB first = bulkUrb(out_, data.data(), 10, 0);
  EXPECT_EQ(submit(pdo_, &first), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(first.UrbHeader.Status, USBD_STATUS_STALL_PID);
  URB second = bulkUrb(out_, data.data(), 10, 0);
  EXPECT_EQ(submit(pdo_, &second), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(second.UrbHeader.Status, USBD_STATUS_STALL_PID);
  EXPECT_TRUE(device_->halted(kOut));

  USHORT status = 0;
  // Travels over the control endpoint, so it gets through while the bulk endpoint is halted. It
  // names the endpoint by address and not by pipe handle.
  URB endpoint = statusUrb(URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, kOut, &status);
  ASSERT_EQ(submit(pdo_, &endpoint), STATUS_SUCCESS);
  EXPECT_EQ(status, 1);  // halt

  URB reset = pipeUrb(URB_FUNCTION_RESET_PIPE, out_);
  ASSERT_EQ(submit(pdo_, &reset), STATUS_SUCCESS);
  EXPECT_FALSE(device_->halted(kOut));
  URB third = bulkUrb(out_, data.data(), 10, 0);
  EXPECT_EQ(submit(pdo_, &third), STATUS_SUCCESS);
  // Just the third write's bytes: the two stalled ones delivered nothing.
  EXPECT_EQ(device_->printer().receivedByteCount(), 10u);
}

TEST_F(UsbBus, PrinterJamStallsPartWayAndReportsTheBytesTaken) {
  emu::PrinterDescription jam;
  // 100 lies inside the second 64-byte packet, so the reported length has to be a byte count and
  // not a multiple of the packet size.
  jam.stallOutAfterBytes = 100;
  // Plugging comes before configure(), because the pipe handles the write uses belong to the
  // device that was configured.
  plug(jam);
  configure();
  Bytes data(4096, 1);
  URB write = bulkUrb(out_, data.data(), 4096, 0);
  EXPECT_EQ(submit(pdo_, &write), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(write.UrbHeader.Status, USBD_STATUS_STALL_PID);
  EXPECT_EQ(write.UrbBulkOrInterruptTransfer.TransferBufferLength, 100u);
}

// In Held mode a request stays in the endpoint's queue until the test releases it, which makes the
// order of completion visible step by step.
TEST_F(UsbBus, HeldRequestsGoOneByOneInOrder) {
  configure();
  device_->setCompletionMode(kOut, emu::CompletionMode::Held);
  Bytes a = {'a'}, b = {'b'}, c = {'c'};
  URB ua = bulkUrb(out_, a.data(), 1, 0), ub = bulkUrb(out_, b.data(), 1, 0),
      uc = bulkUrb(out_, c.data(), 1, 0);
  // The requests point at the URBs, and the URBs at the buffers, so all of them are locals that
  // outlive the last release.
  BusRequest ra(pdo_, &ua), rb(pdo_, &ub), rc(pdo_, &uc);
  EXPECT_EQ(ra.send(), STATUS_PENDING);
  EXPECT_EQ(rb.send(), STATUS_PENDING);
  EXPECT_EQ(rc.send(), STATUS_PENDING);
  EXPECT_EQ(device_->queued(kOut), 3u);
  // Queuing alone moves no data. The printer receives a request's bytes when that request is
  // released.
  EXPECT_EQ(device_->printer().receivedByteCount(), 0u);

  ASSERT_TRUE(device_->releaseOne(kOut));
  EXPECT_TRUE(ra.completed());
  EXPECT_FALSE(rb.completed());
  EXPECT_EQ(device_->printer().receivedText(), "a");
  EXPECT_EQ(device_->queued(kOut), 2u);

  // Returns how many requests it completed, here the two left after the single release.
  EXPECT_EQ(device_->releaseAll(kOut), 2u);
  EXPECT_TRUE(rb.completed());
  EXPECT_TRUE(rc.completed());
  EXPECT_EQ(device_->printer().receivedText(), "abc");
  // With an empty queue there is nothing to release, and the call reports that by returning false.
  EXPECT_FALSE(device_->releaseOne(kOut));
}

// Compares the thread, IRQL and return status for the inline and asynchronous modes. A driver's
// completion routine has to cope with both.
TEST_F(UsbBus, CompletionModesDecideWhereTheIrpCompletes) {
  configure();
  PKTHREAD test = KeGetCurrentThread();
  Bytes data(8);

  device_->setCompletionMode(emu::CompletionMode::Inline);
  URB inlineUrb = bulkUrb(out_, data.data(), 8, 0);
  BusRequest inlineRequest(pdo_, &inlineUrb);
  EXPECT_EQ(inlineRequest.send(), STATUS_SUCCESS);  // completed inside IoCallDriver
  EXPECT_TRUE(inlineRequest.completed());
  EXPECT_EQ(inlineRequest.completionThread(), test);
  // Even an inline completion runs at DISPATCH_LEVEL. The next check shows that the caller's own
  // IRQL is back at PASSIVE_LEVEL once the call returns.
  EXPECT_EQ(inlineRequest.completionIrql(), DISPATCH_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  device_->setCompletionMode(emu::CompletionMode::Async);
  URB asyncUrb = bulkUrb(out_, data.data(), 8, 0);
  BusRequest asyncRequest(pdo_, &asyncUrb);
  EXPECT_EQ(asyncRequest.send(), STATUS_PENDING);
  // The request finishes on another thread, so its status and completion data may be read only
  // after this wait.
  ASSERT_TRUE(asyncRequest.wait());
  EXPECT_EQ(asyncRequest.status(), STATUS_SUCCESS);
  EXPECT_NE(asyncRequest.completionThread(), test);  // the bus's thread
  EXPECT_EQ(asyncRequest.completionIrql(), DISPATCH_LEVEL);

  // Inline with nothing to read: the request waits for the device.
  URB readUrb = bulkUrb(in_, data.data(), 8, kReadFlags);
  BusRequest read(pdo_, &readUrb);
  // The mode counts from when the request is sent, so setting it after building the request is
  // early enough.
  device_->setCompletionMode(emu::CompletionMode::Inline);
  EXPECT_EQ(read.send(), STATUS_PENDING);
  // The arriving message finishes the waiting read. "hi" is a 2-byte short packet in an 8-byte
  // buffer, which kReadFlags allows.
  device_->printer().pushInMessage("hi");
  ASSERT_TRUE(read.wait());
  EXPECT_EQ(read.status(), STATUS_SUCCESS);
  EXPECT_EQ(readUrb.UrbBulkOrInterruptTransfer.TransferBufferLength, 2u);
}

// Two reads wait on the same endpoint, one of them moved onto the wire. The cancel must complete
// the queued one at once and leave the other to end normally.
TEST_F(UsbBus, CancelReachesAQueuedRequestButNotOneOnTheWire) {
  configure();
  device_->setCompletionMode(kIn, emu::CompletionMode::Held);
  Bytes buffer(64);
  URB queuedUrb = bulkUrb(in_, buffer.data(), 64, kReadFlags);
  URB wireUrb = bulkUrb(in_, buffer.data(), 64, kReadFlags);
  BusRequest wire(pdo_, &wireUrb);
  BusRequest queued(pdo_, &queuedUrb);
  ASSERT_EQ(wire.send(), STATUS_PENDING);
  ASSERT_EQ(queued.send(), STATUS_PENDING);
  // The oldest request goes onto the wire, so the order of the sends decides which one it is, not
  // the order of the declarations.
  ASSERT_EQ(device_->putOnWire(kIn), wire.irp());

  // IoCancelIrp returns TRUE when it found a cancel routine and called it, and that routine has
  // already completed the IRP by the time the call returns.
  EXPECT_TRUE(IoCancelIrp(queued.irp()));
  EXPECT_TRUE(queued.completed());
  EXPECT_EQ(queued.status(), STATUS_CANCELLED);
  EXPECT_EQ(queuedUrb.UrbHeader.Status, USBD_STATUS_CANCELED);

  EXPECT_FALSE(IoCancelIrp(wire.irp()));  // no cancel routine while on the wire
  EXPECT_FALSE(wire.completed());
  // A request on the wire still counts as queued until the device finishes it.
  EXPECT_EQ(device_->queued(kIn), 1u);
  device_->printer().pushInMessage("late");
  ASSERT_TRUE(device_->releaseOne(kIn));
  ASSERT_TRUE(wire.completed());
  // The cancel flag stays set in the IRP after the failed attempt, yet the transfer ends with its
  // data and a success status.
  EXPECT_EQ(wire.status(), STATUS_SUCCESS);
  EXPECT_EQ(wireUrb.UrbBulkOrInterruptTransfer.TransferBufferLength, 4u);
}

// The order is what matters: when the abort returns, the waiting reads have already been completed
// as cancelled.
TEST_F(UsbBus, AbortPipeEndsEveryQueuedRequestBeforeItself) {
  configure();
  Bytes buffer(64);
  URB one = bulkUrb(in_, buffer.data(), 64, kReadFlags);
  URB two = bulkUrb(in_, buffer.data(), 64, kReadFlags);
  BusRequest r1(pdo_, &one), r2(pdo_, &two);
  ASSERT_EQ(r1.send(), STATUS_PENDING);  // nothing to read: NAKed
  ASSERT_EQ(r2.send(), STATUS_PENDING);
  // Both reads must have reached the endpoint's queue before the abort, or it could miss one.
  // settle() then shows that they stay pending with no data to read.
  ASSERT_TRUE(device_->waitQueued(kIn, 2));
  device_->settle();
  EXPECT_FALSE(r1.completed());

  URB abort = pipeUrb(URB_FUNCTION_ABORT_PIPE, in_);
  BusRequest abortRequest(pdo_, &abort);
  EXPECT_EQ(abortRequest.send(), STATUS_SUCCESS);
  EXPECT_TRUE(r1.completed());
  EXPECT_TRUE(r2.completed());
  EXPECT_EQ(r1.status(), STATUS_CANCELLED);
  EXPECT_EQ(two.UrbHeader.Status, USBD_STATUS_CANCELED);
  EXPECT_EQ(device_->queued(kIn), 0u);
}

// Covers how a fault's statuses reach the caller. A fault given just a USBD status fails the IRP
// with STATUS_UNSUCCESSFUL, one given both passes both on, and one with a skip count lets that
// many requests through first.
TEST_F(UsbBus, FaultsOnAPipe) {
  configure();
  Bytes data(16);
  struct Case {
    const char* name;
    emu::UsbFault fault;
    NTSTATUS status;
    USBD_STATUS usbd;
  } cases[] = {
      {"GivenUsbdStatus", emu::UsbFault::failure(kOut, USBD_STATUS_DEV_NOT_RESPONDING),
       STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING},
      {"GivenBoth", emu::UsbFault::failure(kOut, STATUS_IO_TIMEOUT, USBD_STATUS_TIMEOUT),
       STATUS_IO_TIMEOUT, USBD_STATUS_TIMEOUT},
      {"SecondRequestOnly", emu::UsbFault::failure(kOut, USBD_STATUS_CRC).skipping(1),
       STATUS_SUCCESS, USBD_STATUS_SUCCESS},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without leftover faults and on a pipe that is not halted, so its result
    // depends on its own fault alone.
    device_->clearFaults();
    // A transaction error of the case before halted the pipe.
    URB reset = pipeUrb(URB_FUNCTION_RESET_PIPE, out_);
    ASSERT_EQ(submit(pdo_, &reset), STATUS_SUCCESS);
    device_->addFault(c.fault);
    URB write = bulkUrb(out_, data.data(), 16, 0);
    EXPECT_EQ(submit(pdo_, &write), c.status);
    EXPECT_EQ(write.UrbHeader.Status, c.usbd);
  }
  // The skipped fault hits the next one.
  URB write = bulkUrb(out_, data.data(), 16, 0);
  // The last case used up its skip of one on a write that succeeded, and the fault was not cleared
  // afterwards, so it strikes this write.
  EXPECT_EQ(submit(pdo_, &write), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(write.UrbHeader.Status, USBD_STATUS_CRC);

  // Pipe requests fail only when named.
  device_->addFault(emu::UsbFault::failFunction(URB_FUNCTION_ABORT_PIPE, STATUS_UNSUCCESSFUL));
  URB abort = pipeUrb(URB_FUNCTION_ABORT_PIPE, out_);
  EXPECT_EQ(submit(pdo_, &abort), STATUS_UNSUCCESSFUL);
}

// Waits run on the emulated clock, so their lengths can be stated exactly and a ten-second wait
// does not need ten real seconds.
TEST_F(UsbBus, DelaysAndSilenceUseEmulatedTime) {
  configure();
  device_->addFault(emu::UsbFault::delayed(kOut, 2 * emu::kSecond));
  Bytes data(4);
  URB write = bulkUrb(out_, data.data(), 4, 0);
  const std::int64_t start = machine_.clock().now();
  BusRequest delayed(pdo_, &write);
  EXPECT_EQ(delayed.send(), STATUS_PENDING);
  // Gives up after one of the two seconds and leaves the request pending. The next wait sees it
  // through to its completion.
  EXPECT_FALSE(delayed.wait(1 * emu::kSecond));
  ASSERT_TRUE(delayed.wait());
  EXPECT_EQ(delayed.status(), STATUS_SUCCESS);
  EXPECT_GE(machine_.clock().now() - start, 2 * emu::kSecond);

  // A read the printer answers late waits for data after its delay.
  device_->printer().setReply(emu::PrinterRequest::BulkIn, {emu::ReplyMode::Answer, emu::kMillisecond});
  Bytes buffer(64);
  URB late = bulkUrb(in_, buffer.data(), 64, kReadFlags);
  BusRequest lateRead(pdo_, &late);
  ASSERT_EQ(lateRead.send(), STATUS_PENDING);
  // Five milliseconds is well past the one-millisecond delay, so what holds the read back now is
  // the missing data.
  EXPECT_FALSE(lateRead.wait(5 * emu::kMillisecond));
  device_->printer().pushInMessage("x");
  ASSERT_TRUE(lateRead.wait());
  EXPECT_EQ(late.UrbBulkOrInterruptTransfer.TransferBufferLength, 1u);

  // A silent vendor request waits until it is cancelled.
  device_->printer().setReply(emu::PrinterRequest::VendorFlags, {emu::ReplyMode::Silence, 0});
  UCHAR flags = 0;
  URB vendor = vendorOrClassUrb(URB_FUNCTION_VENDOR_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0xFF,
                                &flags, 1);
  BusRequest silent(pdo_, &vendor);
  ASSERT_EQ(silent.send(), STATUS_PENDING);
  EXPECT_FALSE(silent.wait(10 * emu::kSecond));
  // TRUE means that the bus kept a cancel routine on the request while the printer stayed silent.
  EXPECT_TRUE(IoCancelIrp(silent.irp()));
  ASSERT_TRUE(silent.wait());
  EXPECT_EQ(silent.status(), STATUS_CANCELLED);

  // So does a transfer the bus NAKs for ever, until its pipe is aborted.
  device_->addFault(emu::UsbFault::nak(kOut));
  URB nakked = bulkUrb(out_, data.data(), 4, 0);
  BusRequest never(pdo_, &nakked);
  ASSERT_EQ(never.send(), STATUS_PENDING);
  EXPECT_FALSE(never.wait(10 * emu::kSecond));
  URB abort = pipeUrb(URB_FUNCTION_ABORT_PIPE, out_);
  // The abort itself is not held up by the NAK fault on the same pipe, and the transfer is
  // complete when it returns.
  EXPECT_EQ(submit(pdo_, &abort), STATUS_SUCCESS);
  EXPECT_TRUE(never.completed());
  EXPECT_EQ(never.status(), STATUS_CANCELLED);
  EXPECT_EQ(device_->printer().receivedByteCount(), 4u);  // only the delayed write
}

// A bulk write of the given size at the given speed, and the emulated time it must take on the
// wire.
struct TimingCase {
  const char* name;
  emu::UsbSpeed speed;
  ULONG bytes;
  std::int64_t wire;
};

class UsbBusTiming : public UsbBus, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(UsbBusTiming, TransfersTakeTheirFramesOnTheWire) {
  plug(emu::defaultPrinterDescription(GetParam().speed));
  // The 7000-byte case would be refused under the 4096-byte limit that configure() sets by
  // default.
  configure(65536);
  bus_->setTiming(true);
  Bytes data(GetParam().bytes);
  URB write = bulkUrb(out_, data.data(), GetParam().bytes, 0);
  ASSERT_EQ(submit(pdo_, &write), STATUS_SUCCESS);
  const emu::UsbTransfer t = lastTransfer();
  // The clock is emulated, so the difference between the two stamps can be compared for equality
  // and needs no tolerance.
  EXPECT_EQ(t.completed - t.submitted, GetParam().wire);
}

// Times are rounded up to whole frames. 64 packets at 19 a frame come to 3.4, so 4 ms, and a
// single 10-byte packet still takes a full 1 ms. 7000 bytes are 13 packets of 512 and one of 344,
// which makes the 14 that spill into a second microframe.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbBusTiming,
    ::testing::Values(
        // 64 packets of 64 bytes, 19 a frame: 4 frames of 1 ms.
        TimingCase{"FullSpeed4096", emu::UsbSpeed::Full, 4096, 4 * emu::kMillisecond},
        TimingCase{"FullSpeedOnePacket", emu::UsbSpeed::Full, 10, 1 * emu::kMillisecond},
        // 8 packets of 512 bytes fit one 125 us microframe; 14 need two.
        TimingCase{"HighSpeed4096", emu::UsbSpeed::High, 4096, 125 * emu::kMicrosecond},
        TimingCase{"HighSpeed7000", emu::UsbSpeed::High, 7000, 250 * emu::kMicrosecond}),
    [](const auto& info) { return info.param.name; });

// Walks through an unplug in the order a driver meets it: the pending read ends, later transfers
// are refused, cleanup requests still work, and the PDO goes once the removal is done.
TEST_F(UsbBus, DisconnectEndsPendingRequestsAndDropsThePort) {
  configure();
  emu::UsbDevice* removed = nullptr;
  // The handler refers to the local variable, so it must not be called after this test body has
  // ended.
  bus_->setRemovalHandler([&](emu::UsbDevice& device) { removed = &device; });
  Bytes buffer(64);
  URB read = bulkUrb(in_, buffer.data(), 64, kReadFlags);
  BusRequest pending(pdo_, &read);
  ASSERT_EQ(pending.send(), STATUS_PENDING);

  device_->disconnect();
  // The unplug ends the read with an error of its own, different from the cancelled status that an
  // abort gives.
  ASSERT_TRUE(pending.wait());
  EXPECT_EQ(pending.status(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(read.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(removed, device_);
  EXPECT_EQ(device_->portStatus(), 0u);

  URB write = bulkUrb(out_, buffer.data(), 4, 0);
  EXPECT_EQ(submit(pdo_, &write), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(write.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  // A driver cleaning up after the surprise removal can still abort.
  URB abort = pipeUrb(URB_FUNCTION_ABORT_PIPE, in_);
  EXPECT_EQ(submit(pdo_, &abort), STATUS_SUCCESS);
  // Starts nonzero so that the zero read back must have been written by the request.
  ULONG port = 0xFF;
  BusRequest status(pdo_, &port, IOCTL_INTERNAL_USB_GET_PORT_STATUS);
  EXPECT_EQ(status.send(), STATUS_SUCCESS);
  EXPECT_EQ(port, 0u);

  // Once its removal is over the bus deletes the PDO of the unplugged device.
  EXPECT_EQ(sendPnp(IRP_MN_SURPRISE_REMOVAL).status, STATUS_SUCCESS);
  EXPECT_EQ(sendPnp(IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
  // Counted after the removal but before the new plug. The total can stay the same only if the old
  // PDO is deleted in exchange for the new one.
  const std::size_t before = machine_.liveDevices();
  bus_->plug();
  EXPECT_EQ(machine_.liveDevices(), before);  // one gone, one new
}

TEST_F(UsbBus, PortStatusAndPortReset) {
  configure();
  // Reads the port bits the way a driver does, through the internal control code. The 0xFF start
  // value makes a request that wrote nothing show up in the comparison.
  auto portStatus = [&] {
    ULONG bits = 0xFF;
    BusRequest request(pdo_, &bits, IOCTL_INTERNAL_USB_GET_PORT_STATUS);
    EXPECT_EQ(request.send(), STATUS_SUCCESS);
    return bits;
  };
  EXPECT_EQ(portStatus(), ULONG{USBD_PORT_ENABLED | USBD_PORT_CONNECTED});
  device_->setPortEnabled(false);
  EXPECT_EQ(portStatus(), ULONG{USBD_PORT_CONNECTED});

  // Gives the port reset a stall to clear, since it must both enable the port again and end the
  // halt.
  device_->haltEndpoint(kOut);
  BusRequest reset(pdo_, nullptr, IOCTL_INTERNAL_USB_RESET_PORT);
  EXPECT_EQ(reset.send(), STATUS_SUCCESS);
  EXPECT_EQ(portStatus(), ULONG{USBD_PORT_ENABLED | USBD_PORT_CONNECTED});
  EXPECT_EQ(device_->portResets(), 1u);
  // The device keeps its configuration and loses its stalls.
  EXPECT_FALSE(device_->halted(kOut));
  Bytes data(4);
  URB write = bulkUrb(out_, data.data(), 4, 0);
  // out_ dates from before the reset, so success here shows that the configuration and its pipe
  // handles survived.
  EXPECT_EQ(submit(pdo_, &write), STATUS_SUCCESS);

  device_->addFault(emu::UsbFault::failControlCode(IOCTL_INTERNAL_USB_RESET_PORT, STATUS_UNSUCCESSFUL));
  BusRequest failing(pdo_, nullptr, IOCTL_INTERNAL_USB_RESET_PORT);
  EXPECT_EQ(failing.send(), STATUS_UNSUCCESSFUL);
}

// The request is carried out even at the wrong IRQL. The breach is seen only in the verifier's
// record.
TEST_F(UsbBus, PipeAndConfigurationRequestsWantPassiveLevel) {
  configure();
  URB reset = pipeUrb(URB_FUNCTION_RESET_PIPE, out_);
  BusRequest request(pdo_, &reset);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // The status is kept and compared after the IRQL has been lowered again, so that just the send
  // runs raised.
  const NTSTATUS status = request.send();
  KeLowerIrql(old);
  EXPECT_EQ(status, STATUS_SUCCESS);
  // Provoked on purpose: the reset at DISPATCH_LEVEL.
  EXPECT_EQ(machine_.verifier().expect(emu::Rule::IrqlTooHigh), 1u);
}

// The second device is plugged but gets no IRP_MN_START_DEVICE, so even a descriptor read is
// refused.
TEST_F(UsbBus, RequestsBeforeStartAreRefused) {
  emu::UsbDevice& second = bus_->plug();
  Bytes device(18);
  URB urb = descriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, 0, device.data(), 18);
  EXPECT_EQ(submit(second.pdo(), &urb), STATUS_DEVICE_NOT_READY);
  EXPECT_FALSE(second.started());
}

TEST_F(UsbBus, PlugAndPlayIdentityComesFromTheDescriptors) {
  // Reads one ID from the PDO and turns it into a narrow string. The lists of hardware and
  // compatible IDs are joined with a separator so that one comparison covers both their entries
  // and their order.
  auto queryId = [&](BUS_QUERY_ID_TYPE type) {
    const bool multi = type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs;
    emu::PnpResult r =
        sendPnp(IRP_MN_QUERY_ID, [type](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; });
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    std::string text;
    auto* id = reinterpret_cast<const WCHAR*>(r.information);
    // Every entry of a MULTI_SZ, separated by '|'.
    while (id != nullptr && *id != 0) {
      const std::size_t length = std::char_traits<char16_t>::length(reinterpret_cast<const char16_t*>(id));
      if (!text.empty()) text += "|";
      text += emu::narrow(id, length);
      // Steps over the terminator to the next entry. A list ends with an empty string, which stops
      // the loop, but a single ID has no such second terminator and must leave through the break
      // below.
      id += length + 1;
      if (!multi) break;
    }
    // The text has been copied by now. id points into this buffer, so the release must come after
    // the loop.
    machine_.pnp().releaseInformation(IRP_MN_QUERY_ID, r.information);
    return text;
  };
  EXPECT_EQ(queryId(BusQueryDeviceID), "USB\\VID_1209&PID_7007");
  // The list goes from the most specific ID, with the revision, to the more general one.
  EXPECT_EQ(queryId(BusQueryHardwareIDs), "USB\\VID_1209&PID_7007&REV_0100|USB\\VID_1209&PID_7007");
  EXPECT_EQ(queryId(BusQueryCompatibleIDs),
            "USB\\Class_07&SubClass_01&Prot_02|USB\\Class_07&SubClass_01|USB\\Class_07");
  EXPECT_EQ(queryId(BusQueryInstanceID), "VDZ0001");

  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof caps;
  caps.Version = 1;
  // Both start as all ones, the caller's "unknown", so the port number found in Address below must
  // come from the bus.
  caps.Address = caps.UINumber = 0xFFFFFFFF;
  ASSERT_EQ(sendPnp(IRP_MN_QUERY_CAPABILITIES,
                    [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; })
                .status,
            STATUS_SUCCESS);
  EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
  EXPECT_EQ(caps.DeviceState[PowerSystemSleeping1], PowerDeviceD2);
  EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
  // D2 is the deepest device state it can wake from and S1 the deepest system state, which agrees
  // with the state table above. PowerStatesAndWaitWake relies on both limits.
  EXPECT_EQ(caps.DeviceWake, PowerDeviceD2);
  EXPECT_EQ(caps.SystemWake, PowerSystemSleeping1);
  EXPECT_TRUE(caps.DeviceD2);
  EXPECT_TRUE(caps.WakeFromD2);
  EXPECT_TRUE(caps.Removable);
  EXPECT_FALSE(caps.SurpriseRemovalOK);
  EXPECT_EQ(caps.Address, device_->port());

  emu::PnpResult relations = sendPnp(IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION s) {
    s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
  });
  ASSERT_EQ(relations.status, STATUS_SUCCESS);
  auto* list = reinterpret_cast<PDEVICE_RELATIONS>(relations.information);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Count, 1u);
  // The target relation of a PDO is the PDO itself, as a list of one.
  EXPECT_EQ(list->Objects[0], pdo_);
  machine_.pnp().releaseInformation(IRP_MN_QUERY_DEVICE_RELATIONS, relations.information);
}

TEST_F(UsbBus, PowerStatesAndWaitWake) {
  EXPECT_EQ(setDevicePower(PowerDeviceD2), STATUS_SUCCESS);
  EXPECT_EQ(device_->powerState(), PowerDeviceD2);

  // The wait-wake request stays with the bus until the device wakes...
  PowerRequest wake(pdo_, IRP_MN_WAIT_WAKE, PowerSystemSleeping1);
  EXPECT_EQ(wake.send(), STATUS_PENDING);
  EXPECT_TRUE(device_->waitWakePending());
  // Asks the printer directly, past the bus, for its standard GET_STATUS. In the first byte bit 0
  // is self-powered and bit 1 is remote wakeup, so 0x03 means both are set.
  EXPECT_EQ(device_->printer().control(emu::SetupPacket{0x80, 0, 0, 0, 2}, {}).data,
            (Bytes{0x03, 0x00}));  // self-powered, remote wakeup armed
  PowerRequest second(pdo_, IRP_MN_WAIT_WAKE, PowerSystemSleeping1);
  EXPECT_EQ(second.send(), STATUS_DEVICE_BUSY);  // one at a time
  ASSERT_TRUE(device_->signalWake());
  EXPECT_TRUE(wake.completed());
  EXPECT_EQ(wake.status(), STATUS_SUCCESS);
  EXPECT_FALSE(device_->waitWakePending());

  // ...or it is cancelled.
  PowerRequest cancelled(pdo_, IRP_MN_WAIT_WAKE, PowerSystemSleeping1);
  EXPECT_EQ(cancelled.send(), STATUS_PENDING);
  EXPECT_TRUE(IoCancelIrp(cancelled.irp()));
  EXPECT_TRUE(cancelled.completed());
  EXPECT_EQ(cancelled.status(), STATUS_CANCELLED);
  // With the request cancelled there is nothing left to complete, and the call says so by
  // returning false.
  EXPECT_FALSE(device_->signalWake());
  // Bit 1 is clear again: remote wakeup ends with the wait-wake request that armed it.
  EXPECT_EQ(device_->printer().control(emu::SetupPacket{0x80, 0, 0, 0, 2}, {}).data,
            (Bytes{0x01, 0x00}));

  // Deeper than the device can wake the system from: refused.
  PowerRequest deep(pdo_, IRP_MN_WAIT_WAKE, PowerSystemSleeping3);
  EXPECT_EQ(deep.send(), STATUS_INVALID_DEVICE_STATE);
}

TEST_F(UsbBus, WaitWakeRefusedWithoutRemoteWake) {
  emu::PrinterDescription sleepy;
  sleepy.remoteWake = false;
  plug(sleepy);
  POWER_STATE s1;
  // The same S1 request is accepted in the test above, so the refusal comes from the missing
  // remote wake and not from the state asked for.
  s1.SystemState = PowerSystemSleeping1;
  EXPECT_EQ(machine_.pnp().sendPower(pdo_, IRP_MN_WAIT_WAKE, SystemPowerState, s1).status,
            STATUS_NOT_SUPPORTED);
}

}  // namespace

// The capture writer's byte layout, against records worked out by hand from
// the USBPcap format: the common 27-byte header (28 with a control
// transfer's stage), little-endian, then the data; and the pcap file and
// record headers around it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pcap.h"

namespace {

using emu::UsbUrbEvent;
using Bytes = std::vector<uint8_t>;

// Builds the submit or complete half of one control read, and the tests then change only the
// fields they are about. The IRP id has eight different bytes, so a wrong byte order or width
// shows up in the comparison. Both status fields keep their defaults, which the records expect to
// come out as four zero bytes.
UsbUrbEvent controlIn(UsbUrbEvent::Stage stage) {
  UsbUrbEvent event;
  event.stage = stage;
  event.irpId = 0x0102030405060708ull;
  event.port = 3;
  event.ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  event.function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  event.endpoint = 0x80;
  event.transfer = UsbUrbEvent::Transfer::Control;
  // The last field, 0x0012, is 18 and matches the requested length below. Written little-endian,
  // the packet becomes 80 06 00 01 00 00 12 00.
  event.setup = emu::SetupPacket{0x80, 0x06, 0x0100, 0x0000, 0x0012};
  event.requested = 18;
  return event;
}

// The bulk counterpart of controlIn, with no setup packet. Endpoint 0x01 has the direction bit
// 0x80 clear, so data goes down with the submit and the completion carries none. The data itself
// is left to the caller.
UsbUrbEvent bulkOut(UsbUrbEvent::Stage stage) {
  UsbUrbEvent event;
  event.stage = stage;
  event.irpId = 9;
  event.port = 3;
  event.ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  event.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  event.endpoint = 0x01;
  event.transfer = UsbUrbEvent::Transfer::Bulk;
  event.requested = 3;
  return event;
}

TEST(PcapLayout, FileHeaderNamesTheUsbPcapLinkType) {
  // The 24 bytes are the magic number A1B2C3D4 in little-endian order, version 2.4, two zero
  // fields, the snap length 0x00040000 (262144) and link type 0xF9 (249).
  EXPECT_EQ(lab::pcapFileHeader(),
            (Bytes{0xD4, 0xC3, 0xB2, 0xA1, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0xF9, 0x00, 0x00, 0x00}));
}

TEST(PcapLayout, ControlTransferIsItsSetupStageThenItsCompleteStage) {
  auto submit = lab::usbpcapPackets(controlIn(UsbUrbEvent::Stage::Submit));
  ASSERT_EQ(submit.size(), 1u);
  // The data length is 8, the size of the setup packet, and not the 18 bytes requested: a read has
  // no payload on its way down. The whole record is 28 + 8 = 36 bytes.
  EXPECT_EQ(submit[0], (Bytes{
                           0x1C, 0x00,                                      // header length 28
                           0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // IRP id
                           0x00, 0x00, 0x00, 0x00,                          // status
                           0x0B, 0x00,                                      // function
                           0x00,                                            // info: going down
                           0x01, 0x00, 0x03, 0x00,                          // bus 1, device 3
                           0x80, 0x02,                                      // endpoint, control
                           0x08, 0x00, 0x00, 0x00,                          // data length
                           0x00,                                            // stage: setup
                           0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00,  // setup packet
                       }));

  UsbUrbEvent done = controlIn(UsbUrbEvent::Stage::Complete);
  // The device returns 4 of the 18 bytes asked for, so the length field must follow the bytes that
  // came back and not the request.
  done.transferred = 4;
  done.data = {0x12, 0x01, 0x00, 0x02};
  auto complete = lab::usbpcapPackets(done);
  ASSERT_EQ(complete.size(), 1u);
  // The setup packet is not repeated on the way back. The data follows the 28-byte header
  // directly, which gives 32 bytes.
  EXPECT_EQ(complete[0], (Bytes{
                             0x1C, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                             0x00, 0x00, 0x00, 0x00, 0x0B, 0x00,
                             0x01,  // info: coming back
                             0x01, 0x00, 0x03, 0x00, 0x80, 0x02,
                             0x04, 0x00, 0x00, 0x00,
                             0x03,  // stage: complete
                             0x12, 0x01, 0x00, 0x02,
                         }));
}

TEST(PcapLayout, ControlOutDataFollowsItsSetupAsADataStage) {
  // Starts from the read and turns it round: endpoint 0x00 and request type 0x41 both have the
  // direction bit clear, and the setup length of 2 matches the two data bytes.
  UsbUrbEvent event = controlIn(UsbUrbEvent::Stage::Submit);
  event.function = URB_FUNCTION_VENDOR_INTERFACE;
  event.endpoint = 0x00;
  event.setup = emu::SetupPacket{0x41, 0x01, 0x0000, 0x0000, 0x0002};
  event.data = {0xAB, 0xCD};
  auto packets = lab::usbpcapPackets(event);
  // One event yields two packets here. The check is fatal because the lines below index both.
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].size(), 28u + 8u);
  // Offset 27 is the stage byte, the first byte after the common header: 2 + 8 + 4 + 2 + 1 + 2 + 2
  // + 1 + 1 + 4 = 27.
  EXPECT_EQ(packets[0][27], 0x00);
  EXPECT_EQ(packets[1], (Bytes{
                            0x1C, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                            0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00,
                            0x01, 0x00, 0x03, 0x00, 0x00, 0x02,
                            0x02, 0x00, 0x00, 0x00,
                            0x01,  // stage: data
                            0xAB, 0xCD,
                        }));
}

TEST(PcapLayout, BulkOutCarriesItsDataDownAndItsStatusBack) {
  UsbUrbEvent event = bulkOut(UsbUrbEvent::Stage::Submit);
  event.data = {0xAA, 0xBB, 0xCC};
  auto submit = lab::usbpcapPackets(event);
  ASSERT_EQ(submit.size(), 1u);
  // Without a stage byte the header stays at 27 bytes and the data starts at offset 27, so the
  // record is 30 bytes long.
  EXPECT_EQ(submit[0], (Bytes{
                           0x1B, 0x00,                                      // header length 27
                           0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // IRP id
                           0x00, 0x00, 0x00, 0x00,                          // status
                           0x09, 0x00,                                      // function
                           0x00,                                            // info
                           0x01, 0x00, 0x03, 0x00,                          // bus, device
                           0x01, 0x03,                                      // endpoint, bulk
                           0x03, 0x00, 0x00, 0x00,                          // data length
                           0xAA, 0xBB, 0xCC,
                       }));

  UsbUrbEvent done = bulkOut(UsbUrbEvent::Stage::Complete);
  // The two statuses differ on purpose. The record must hold the USBD one, C0000004, stored as 04
  // 00 00 C0; the IRP status C0000001 would give 01 00 00 C0.
  done.status = STATUS_UNSUCCESSFUL;
  done.usbdStatus = USBD_STATUS_STALL_PID;
  auto complete = lab::usbpcapPackets(done);
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0], (Bytes{
                             0x1B, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0x04, 0x00, 0x00, 0xC0,  // USBD_STATUS_STALL_PID
                             0x09, 0x00, 0x01, 0x01, 0x00, 0x03, 0x00, 0x01, 0x03,
                             0x00, 0x00, 0x00, 0x00,
                         }));
}

TEST(PcapLayout, RequestsThatMoveNoDataShowTheirFunctionAlone) {
  UsbUrbEvent abort = bulkOut(UsbUrbEvent::Stage::Submit);
  abort.function = URB_FUNCTION_ABORT_PIPE;
  // The requested length of 3 is still set from bulkOut, yet the packet must end with its header,
  // since this request transfers nothing.
  abort.transfer = UsbUrbEvent::Transfer::None;
  auto packets = lab::usbpcapPackets(abort);
  ASSERT_EQ(packets.size(), 1u);
  ASSERT_EQ(packets[0].size(), 27u);
  // The function follows the header length, IRP id and status, at 2 + 8 + 4 = 14. After it come
  // info at 16, bus at 17 and device at 19, so the endpoint is at 21 and the transfer type at 22.
  EXPECT_EQ(packets[0][14], 0x02);  // URB_FUNCTION_ABORT_PIPE
  EXPECT_EQ(packets[0][21], 0x01);
  EXPECT_EQ(packets[0][22], 0xFE);  // IRP information only

  // Port status and port reset are no URBs: nothing in the capture.
  UsbUrbEvent status;
  // Every other field keeps its default, so the control code alone has to keep this event out of
  // the capture.
  status.ioControlCode = IOCTL_INTERNAL_USB_GET_PORT_STATUS;
  EXPECT_TRUE(lab::usbpcapPackets(status).empty());
}

TEST(PcapLayout, RecordHeaderStampsEmulatedMicrosecondsAndCutsToTheSnapLength) {
  // 12345678 x 100 ns = 1.234567 s.
  Bytes record = lab::pcapRecord(Bytes{0x01, 0x02}, 12345678);
  // Dividing 12345678 by 10 gives 1234567 whole microseconds: 1 second and 234567, which is
  // 0x00039447 and is stored as 47 94 03 00. Both length fields are 2, as nothing is cut.
  EXPECT_EQ(record, (Bytes{0x01, 0x00, 0x00, 0x00, 0x47, 0x94, 0x03, 0x00, 0x02, 0x00, 0x00,
                           0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02}));

  // One hundred bytes over the limit make the stored length and the original length differ.
  Bytes huge(lab::kPcapSnapLength + 100, 0x5A);
  Bytes cut = lab::pcapRecord(huge, 0);
  // Fatal, because the iterators below need at least 16 bytes.
  ASSERT_EQ(cut.size(), 16u + lab::kPcapSnapLength);
  // Bytes 8 to 11 hold the captured length, 0x00040000, and bytes 12 to 15 the original one,
  // 0x00040064, because 100 is 0x64. A reader can tell from the difference that the packet was
  // cut.
  EXPECT_EQ(Bytes(cut.begin() + 8, cut.begin() + 16),
            (Bytes{0x00, 0x00, 0x04, 0x00, 0x64, 0x00, 0x04, 0x00}));
}

}  // namespace

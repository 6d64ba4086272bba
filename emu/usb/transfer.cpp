// Carrying a transfer URB to the device: setup packets for control requests,
// bulk data in and out, and the packets each takes on the wire.
#include <algorithm>
#include <cstring>

#include "bus_core.h"

namespace emu::usb {

namespace {

constexpr std::uint8_t kIn = 0x80;
constexpr std::uint8_t kStandard = 0x00;
constexpr std::uint8_t kClass = 0x20;
constexpr std::uint8_t kVendor = 0x40;
constexpr std::uint8_t kDevice = 0;
constexpr std::uint8_t kInterface = 1;
constexpr std::uint8_t kEndpoint = 2;
constexpr std::uint8_t kOther = 3;

SetupPacket vendorOrClass(const URB& urb, std::uint8_t type, std::uint8_t recipient) {
  const auto& r = urb.UrbControlVendorClassRequest;
  SetupPacket setup;
  const bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
  setup.requestType =
      static_cast<std::uint8_t>((in ? kIn : 0) | type | recipient | r.RequestTypeReservedBits);
  setup.request = r.Request;
  setup.value = r.Value;
  setup.index = r.Index;
  setup.length = static_cast<std::uint16_t>(r.TransferBufferLength);
  return setup;
}

SetupPacket getStatus(const URB& urb, std::uint8_t recipient) {
  const auto& r = urb.UrbControlGetStatusRequest;
  return SetupPacket{static_cast<std::uint8_t>(kIn | kStandard | recipient), USB_REQUEST_GET_STATUS,
                     0, r.Index, static_cast<std::uint16_t>(r.TransferBufferLength)};
}

}  // namespace

std::optional<SetupPacket> setupPacketFor(const URB& urb) {
  switch (urb.UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
      const auto& r = urb.UrbControlDescriptorRequest;
      return SetupPacket{kIn | kStandard | kDevice, USB_REQUEST_GET_DESCRIPTOR,
                         static_cast<std::uint16_t>((r.DescriptorType << 8) | r.Index),
                         r.LanguageId, static_cast<std::uint16_t>(r.TransferBufferLength)};
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE: return getStatus(urb, kDevice);
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE: return getStatus(urb, kInterface);
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT: return getStatus(urb, kEndpoint);
    case URB_FUNCTION_GET_STATUS_FROM_OTHER: return getStatus(urb, kOther);
    case URB_FUNCTION_VENDOR_DEVICE: return vendorOrClass(urb, kVendor, kDevice);
    case URB_FUNCTION_VENDOR_INTERFACE: return vendorOrClass(urb, kVendor, kInterface);
    case URB_FUNCTION_VENDOR_ENDPOINT: return vendorOrClass(urb, kVendor, kEndpoint);
    case URB_FUNCTION_VENDOR_OTHER: return vendorOrClass(urb, kVendor, kOther);
    case URB_FUNCTION_CLASS_DEVICE: return vendorOrClass(urb, kClass, kDevice);
    case URB_FUNCTION_CLASS_INTERFACE: return vendorOrClass(urb, kClass, kInterface);
    case URB_FUNCTION_CLASS_ENDPOINT: return vendorOrClass(urb, kClass, kEndpoint);
    case URB_FUNCTION_CLASS_OTHER: return vendorOrClass(urb, kClass, kOther);
    default: return std::nullopt;
  }
}

std::uint8_t* transferBufferOf(PVOID buffer, PMDL mdl) {
  if (mdl != nullptr)
    return static_cast<std::uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
  return static_cast<std::uint8_t*>(buffer);
}

Reply BusCore::replyFor(Port& port, const Pipe& pipe, const PendingUrb& entry) const {
  if (entry.setup) {
    if (auto request = port.printer->classify(*entry.setup)) return port.printer->reply(*request);
    return Reply{};
  }
  (void)pipe;
  return port.printer->reply(entry.in ? PrinterRequest::BulkIn : PrinterRequest::BulkOut);
}

BusCore::Outcome BusCore::perform(Port& port, Pipe& pipe, PendingUrb& entry, NTSTATUS& status,
                                  USBD_STATUS& usbd, ULONG& transferred) {
  status = STATUS_SUCCESS;
  usbd = USBD_STATUS_SUCCESS;
  transferred = 0;
  PURB urb = entry.urb;
  if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
    auto& t = urb->UrbBulkOrInterruptTransfer;
    const ULONG length = t.TransferBufferLength;
    std::uint8_t* buffer = length ? transferBufferOf(t.TransferBuffer, t.TransferBufferMDL) : nullptr;
    if (length != 0 && buffer == nullptr) {
      usbd = USBD_STATUS_INSUFFICIENT_RESOURCES;
      status = ntStatusForUsbd(usbd);
      return Outcome::Done;
    }
    const BulkResult result =
        entry.in ? port.printer->bulkIn(pipe.endpoint, std::span<std::uint8_t>(buffer, length),
                                        pipe.maxPacketSize)
                 : port.printer->bulkOut(pipe.endpoint,
                                         std::span<const std::uint8_t>(buffer, length));
    transferred = static_cast<ULONG>(result.bytes);
    switch (result.outcome) {
      case BulkResult::Outcome::NoData: return Outcome::Wait;
      case BulkResult::Outcome::Done:
        // A short packet (less than the endpoint's wMaxPacketSize: 64 bytes
        // at full speed, 512 at high speed) ends an IN transfer. The full-
        // speed host controllers (UHCI, OHCI) take it as an error unless
        // USBD_SHORT_TRANSFER_OK is set: the transfer fails with an
        // underrun, reporting the bytes that came, and the endpoint halts
        // until the pipe is reset. The high-speed controller ignores the
        // flag on bulk and interrupt endpoints and never fails a short
        // transfer.
        if (entry.in && transferred < length && (t.TransferFlags & USBD_SHORT_TRANSFER_OK) == 0 &&
            !port.highSpeed) {
          usbd = USBD_STATUS_DATA_UNDERRUN;
          break;
        }
        return Outcome::Done;
      case BulkResult::Outcome::Stalled:
        usbd = USBD_STATUS_STALL_PID;
        break;
      case BulkResult::Outcome::Overrun:
        usbd = USBD_STATUS_DATA_OVERRUN;
        break;
    }
    // Each halts the endpoint on the host side until RESET_PIPE.
    status = ntStatusForUsbd(usbd);
    pipe.halted = true;
    pipe.haltStatus = usbd;
    return Outcome::Done;
  }

  // A control transfer on the default pipe.
  auto& c = urb->UrbControlVendorClassRequest;
  const SetupPacket setup = *entry.setup;
  const ULONG length = c.TransferBufferLength;
  std::uint8_t* buffer = length ? transferBufferOf(c.TransferBuffer, c.TransferBufferMDL) : nullptr;
  if (length != 0 && buffer == nullptr) {
    usbd = USBD_STATUS_INSUFFICIENT_RESOURCES;
    status = ntStatusForUsbd(usbd);
    return Outcome::Done;
  }
  const bool in = (setup.requestType & kIn) != 0;
  const ControlResult result =
      port.printer->control(setup, in ? std::span<const std::uint8_t>()
                                      : std::span<const std::uint8_t>(buffer, length));
  if (result.stalled) {
    // A stalled control request fails alone; the default pipe does not halt.
    usbd = USBD_STATUS_STALL_PID;
    status = ntStatusForUsbd(usbd);
    return Outcome::Done;
  }
  if (in) {
    transferred = static_cast<ULONG>(std::min<std::size_t>(result.data.size(), length));
    if (transferred) std::memcpy(buffer, result.data.data(), transferred);
  } else {
    transferred = length;
  }
  return Outcome::Done;
}

std::uint32_t BusCore::packetsFor(const Pipe& pipe, const PendingUrb& entry, bool performed,
                                  NTSTATUS status, USBD_STATUS usbd, ULONG bytes) const {
  (void)status;
  if (!options.timing) return 0;
  // The host controller found no buffer: nothing went out.
  if (usbd == USBD_STATUS_INSUFFICIENT_RESOURCES) return 0;
  const std::uint64_t packetSize = std::max<USHORT>(pipe.maxPacketSize, 1);
  const auto data = static_cast<std::uint32_t>((bytes + packetSize - 1) / packetSize);
  // An IN transfer that ended early on a whole packet ended with a zero-
  // length one, which takes a slot like any short packet.
  const std::uint32_t zeroLength =
      performed && entry.in && bytes != 0 && bytes < entry.requested && bytes % packetSize == 0;
  if (entry.setup) {
    // Setup, data and status stages; a stall ends it after the setup.
    if (!performed || usbd == USBD_STATUS_STALL_PID) return 2;
    return 2 + data + zeroLength;
  }
  // A stall handshake takes the slot of the packet it refused.
  if (!performed) return 1;
  if (usbd == USBD_STATUS_STALL_PID) return data + 1;
  return std::max<std::uint32_t>(data, 1) + zeroLength;
}

}  // namespace emu::usb

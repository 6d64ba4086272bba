// The bus's observer: each request as a capture tool below the function
// driver would see it, once when the bus accepts it and once when it ends.
#include "bus_core.h"
#include "emu/machine.h"

namespace emu::usb {

namespace {

UsbUrbEvent::Transfer transferOf(USBD_PIPE_TYPE type) {
  switch (type) {
    case UsbdPipeTypeControl: return UsbUrbEvent::Transfer::Control;
    case UsbdPipeTypeIsochronous: return UsbUrbEvent::Transfer::Isochronous;
    case UsbdPipeTypeBulk: return UsbUrbEvent::Transfer::Bulk;
    case UsbdPipeTypeInterrupt: return UsbUrbEvent::Transfer::Interrupt;
  }
  return UsbUrbEvent::Transfer::None;
}

// The transfer buffer of a URB the bus has accepted as a transfer: bulk and
// interrupt transfers, or control transfers (whose buffer fields sit where
// the vendor-or-class request has them).
const std::uint8_t* bufferOf(PURB urb) {
  if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
    const auto& t = urb->UrbBulkOrInterruptTransfer;
    return transferBufferOf(t.TransferBuffer, t.TransferBufferMDL);
  }
  const auto& c = urb->UrbControlVendorClassRequest;
  return transferBufferOf(c.TransferBuffer, c.TransferBufferMDL);
}

std::vector<std::uint8_t> bytesOf(PURB urb, ULONG length) {
  if (length == 0) return {};
  const std::uint8_t* buffer = bufferOf(urb);
  if (buffer == nullptr) return {};
  return std::vector<std::uint8_t>(buffer, buffer + length);
}

}  // namespace

void BusCore::observeQueued(Port& port, const Pipe& pipe, const PendingUrb& entry) {
  UsbUrbEvent event;
  event.stage = UsbUrbEvent::Stage::Submit;
  event.irpId = nextIrpId++;
  observedIrps[entry.irp] = event.irpId;
  event.time = entry.submitted;
  event.port = port.number;
  event.ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  event.function = entry.urb->UrbHeader.Function;
  event.setup = entry.setup;
  event.endpoint = entry.setup ? static_cast<std::uint8_t>(entry.in ? 0x80 : 0x00)
                               : pipe.endpoint;
  event.transfer = transferOf(pipe.type);
  event.requested = entry.requested;
  if (!entry.in) event.data = bytesOf(entry.urb, entry.requested);
  observer(event);
}

void BusCore::observeSubmitted(Port& port, PIRP irp, USHORT function, std::uint8_t endpoint,
                               std::int64_t submitted) {
  UsbUrbEvent event;
  event.stage = UsbUrbEvent::Stage::Submit;
  event.irpId = nextIrpId++;
  observedIrps[irp] = event.irpId;
  event.time = submitted;
  event.port = port.number;
  event.ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  event.function = function;
  event.endpoint = endpoint;
  observer(event);
}

void BusCore::observeEnded(const UsbTransfer& transfer) {
  UsbUrbEvent event;
  event.port = transfer.port;
  event.ioControlCode = transfer.ioControlCode;
  event.function = transfer.function;
  event.setup = transfer.setup;
  event.requested = transfer.requested;
  if (transfer.setup) {
    event.transfer = UsbUrbEvent::Transfer::Control;
    event.endpoint = transfer.setup->requestType & 0x80;
  } else if (transfer.endpoint != 0 &&
             transfer.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
    event.endpoint = transfer.endpoint;
    event.transfer = UsbUrbEvent::Transfer::Bulk;
    for (const auto& port : ports) {
      if (port->number != transfer.port) continue;
      if (const Pipe* pipe = port->pipeFor(transfer.endpoint))
        event.transfer = transferOf(pipe->type);
    }
  } else {
    // Abort and reset name the pipe they act on.
    event.endpoint = transfer.endpoint;
  }

  auto seen = observedIrps.find(transfer.irp);
  if (seen == observedIrps.end()) {
    // Refused or answered without joining a queue: its submission is
    // reported now, with the time it came.
    event.stage = UsbUrbEvent::Stage::Submit;
    event.irpId = nextIrpId++;
    event.time = transfer.submitted;
    observer(event);
  } else {
    event.irpId = seen->second;
    observedIrps.erase(seen);
  }

  event.stage = UsbUrbEvent::Stage::Complete;
  event.time = transfer.completed;
  event.transferred = transfer.transferred;
  event.status = transfer.status;
  event.usbdStatus = transfer.usbdStatus;
  // Only a transfer that moved data has a URB worth reading: a refused one
  // may be too short to hold the transfer fields.
  const bool in = transfer.setup ? (transfer.setup->requestType & 0x80) != 0 : transfer.in;
  if (in && transfer.transferred != 0 && transfer.ioControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB &&
      transfer.irp != nullptr) {
    auto* irp = static_cast<PIRP>(const_cast<void*>(transfer.irp));
    auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    if (urb != nullptr) event.data = bytesOf(urb, transfer.transferred);
  }
  event.data.shrink_to_fit();
  observer(event);
}

}  // namespace emu::usb

namespace emu {

void UsbBus::setObserver(std::function<void(const UsbUrbEvent&)> observer) {
  std::lock_guard lock(core_->mutex);
  core_->observer = std::move(observer);
  if (!core_->observer) core_->observedIrps.clear();
}

}  // namespace emu

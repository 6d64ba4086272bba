// What the emulated USB bus tells an observer about each request it handles
// (UsbBus::setObserver): one event when a request is accepted by the bus and
// one when it ends, the way a capture tool below the function driver sees the
// traffic. A request the bus refuses or answers at once gives both events
// together.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <usb.h>
#include <usbioctl.h>

#include "emu/printer.h"

namespace emu {

struct UsbUrbEvent {
  enum class Stage : std::uint8_t { Submit, Complete };
  // The kind of transfer, or None for a request that is no transfer
  // (select configuration, abort and reset of a pipe, a non-URB control
  // code).
  enum class Transfer : std::uint8_t { Isochronous, Interrupt, Control, Bulk, None };

  Stage stage = Stage::Submit;
  // The same for a request's submission and its completion, never reused
  // during the bus's life (an IRP's address is).
  std::uint64_t irpId = 0;
  std::int64_t time = 0;  // emulated, 100 ns units
  unsigned port = 0;      // the hub port, which the lab also uses as the device address
  ULONG ioControlCode = 0;  // IOCTL_INTERNAL_USB_*
  USHORT function = 0;      // URB function (IOCTL_INTERNAL_USB_SUBMIT_URB only)
  // Endpoint address with the direction bit: 0x00 or 0x80 on the default
  // pipe (the setup packet's direction), the pipe's address otherwise.
  std::uint8_t endpoint = 0;
  Transfer transfer = Transfer::None;
  std::optional<SetupPacket> setup;  // control transfers
  // Submit: the OUT data the host sends. Complete: the IN data the device
  // returned. Empty otherwise.
  std::vector<std::uint8_t> data;
  ULONG requested = 0;    // TransferBufferLength asked for
  ULONG transferred = 0;  // bytes moved (Complete)
  NTSTATUS status = STATUS_SUCCESS;              // Complete
  USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;  // Complete; 0 on Submit

  bool in() const { return (endpoint & 0x80) != 0; }
};

}  // namespace emu

// Names and status mapping of the USB stack, and the fault constructors.
#include <cstdio>

#include "emu/machine.h"
#include "emu/usb_bus.h"

namespace emu {

namespace {

// Pads to eight hex digits, so 0x2c gives "0x0000002c": ten characters and the terminator, within
// the 16 bytes. A longer value would be cut short by snprintf, not written past the array.
std::string hexText(unsigned long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", value);
  return text;
}

}  // namespace

// The switch has no default label, so a compiler that checks enum switches can point out a mode
// added without a name. A value outside the enumerators falls through to "?".
const char* completionModeName(CompletionMode mode) {
  switch (mode) {
    case CompletionMode::Async: return "async";
    case CompletionMode::Inline: return "inline";
    case CompletionMode::Held: return "held";
  }
  return "?";
}

// How the USB stack turns a URB's status into the request's status: the
// statuses with an NT counterpart map to it, every other error is
// STATUS_UNSUCCESSFUL.
NTSTATUS ntStatusForUsbd(USBD_STATUS status) {
  switch (status) {
    case USBD_STATUS_SUCCESS: return STATUS_SUCCESS;
    case USBD_STATUS_PENDING: return STATUS_PENDING;
    // Three different faults share one NT status here, so the mapping can't be reversed. Code that
    // needs the exact cause has to keep the USBD status as well.
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE: return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_INSUFFICIENT_RESOURCES: return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_TIMEOUT: return STATUS_IO_TIMEOUT;
    case USBD_STATUS_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_BUFFER_TOO_SMALL: return STATUS_BUFFER_TOO_SMALL;
    case USBD_STATUS_ERROR_BUSY: return STATUS_DEVICE_BUSY;
    // USBD_SUCCESS tests the sign, so an unlisted status that isn't an error counts as success.
    // USBD_STATUS_STALL_PID is negative and unlisted, and becomes STATUS_UNSUCCESSFUL.
    default: return USBD_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  }
}

std::string usbdStatusName(USBD_STATUS status) {
  switch (status) {
// The label and its text come from the same token, so they can't drift apart. The macro is
// undefined after the list because urbFunctionName defines its own under the same name.
#define NAME(s) \
  case s: return #s;
    NAME(USBD_STATUS_SUCCESS)
    NAME(USBD_STATUS_PENDING)
    NAME(USBD_STATUS_CRC)
    NAME(USBD_STATUS_STALL_PID)
    NAME(USBD_STATUS_DEV_NOT_RESPONDING)
    NAME(USBD_STATUS_DATA_OVERRUN)
    NAME(USBD_STATUS_DATA_UNDERRUN)
    NAME(USBD_STATUS_BABBLE_DETECTED)
    NAME(USBD_STATUS_ENDPOINT_HALTED)
    NAME(USBD_STATUS_INVALID_URB_FUNCTION)
    NAME(USBD_STATUS_INVALID_PARAMETER)
    NAME(USBD_STATUS_ERROR_BUSY)
    NAME(USBD_STATUS_INVALID_PIPE_HANDLE)
    NAME(USBD_STATUS_NO_BANDWIDTH)
    NAME(USBD_STATUS_INTERNAL_HC_ERROR)
    NAME(USBD_STATUS_ERROR_SHORT_TRANSFER)
    NAME(USBD_STATUS_NOT_SUPPORTED)
    NAME(USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR)
    NAME(USBD_STATUS_INSUFFICIENT_RESOURCES)
    NAME(USBD_STATUS_SET_CONFIG_FAILED)
    NAME(USBD_STATUS_BUFFER_TOO_SMALL)
    NAME(USBD_STATUS_INTERFACE_NOT_FOUND)
    NAME(USBD_STATUS_TIMEOUT)
    NAME(USBD_STATUS_DEVICE_GONE)
    NAME(USBD_STATUS_CANCELED)
    NAME(USBD_STATUS_BAD_NUMBER_OF_ENDPOINTS)
    NAME(USBD_STATUS_BAD_ENDPOINT_ADDRESS)
#undef NAME
    default: return hexText(static_cast<ULONG>(status));
  }
}

// A function code outside the list is widened to eight hex digits, so its text starts with
// "0x0000".
std::string urbFunctionName(USHORT function) {
  switch (function) {
#define NAME(f) \
  case f: return #f;
    NAME(URB_FUNCTION_SELECT_CONFIGURATION)
    NAME(URB_FUNCTION_SELECT_INTERFACE)
    NAME(URB_FUNCTION_ABORT_PIPE)
    NAME(URB_FUNCTION_CONTROL_TRANSFER)
    NAME(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
    NAME(URB_FUNCTION_ISOCH_TRANSFER)
    NAME(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE)
    NAME(URB_FUNCTION_GET_STATUS_FROM_DEVICE)
    NAME(URB_FUNCTION_GET_STATUS_FROM_INTERFACE)
    NAME(URB_FUNCTION_GET_STATUS_FROM_ENDPOINT)
    NAME(URB_FUNCTION_GET_STATUS_FROM_OTHER)
    NAME(URB_FUNCTION_VENDOR_DEVICE)
    NAME(URB_FUNCTION_VENDOR_INTERFACE)
    NAME(URB_FUNCTION_VENDOR_ENDPOINT)
    NAME(URB_FUNCTION_VENDOR_OTHER)
    NAME(URB_FUNCTION_CLASS_DEVICE)
    NAME(URB_FUNCTION_CLASS_INTERFACE)
    NAME(URB_FUNCTION_CLASS_ENDPOINT)
    NAME(URB_FUNCTION_CLASS_OTHER)
    NAME(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL)
    NAME(URB_FUNCTION_SYNC_RESET_PIPE)
    NAME(URB_FUNCTION_SYNC_CLEAR_STALL)
#undef NAME
    default: return hexText(function);
  }
}

// Builds one line of text. A bulk read of 5 bytes out of 64 on port 1 starts "port 1
// URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ep 81 in 5/64 bytes", followed by the NT status and the
// USBD status.
std::string UsbTransfer::describe() const {
  std::string text = "port " + std::to_string(port) + " ";
  if (ioControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
    text += urbFunctionName(function);
    char detail[96];
    // A setup packet takes precedence over the endpoint, whatever the function. Requests with
    // neither, such as an abort, go straight to the byte counts.
    if (setup) {
      std::snprintf(detail, sizeof detail, " setup %02x %02x %04x %04x %04x", setup->requestType,
                    setup->request, setup->value, setup->index, setup->length);
      text += detail;
    } else if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
      std::snprintf(detail, sizeof detail, " ep %02x %s", endpoint, in ? "in" : "out");
      text += detail;
    }
    text += " " + std::to_string(transferred) + "/" + std::to_string(requested) + " bytes";
    text += " " + statusName(status) + " " + usbdStatusName(usbdStatus);
  } else {
    // Requests other than URB submissions show neither byte counts nor a USBD status. A control
    // code not named here appears in hex.
    text += ioControlCode == IOCTL_INTERNAL_USB_GET_PORT_STATUS ? "GET_PORT_STATUS"
            : ioControlCode == IOCTL_INTERNAL_USB_RESET_PORT    ? "RESET_PORT"
                                                                : hexText(ioControlCode);
    text += " " + statusName(status);
  }
  return text;
}

// Fields not assigned here keep the defaults of UsbFault, as in the other constructors below.
UsbFault UsbFault::stall(std::uint8_t endpoint) {
  UsbFault fault;
  fault.kind = Kind::Stall;
  fault.endpoint = endpoint;
  return fault;
}

UsbFault UsbFault::nak(std::uint8_t endpoint) {
  UsbFault fault;
  fault.kind = Kind::Nak;
  fault.endpoint = endpoint;
  return fault;
}

UsbFault UsbFault::delayed(std::uint8_t endpoint, std::int64_t delay) {
  UsbFault fault;
  fault.kind = Kind::Delay;
  fault.endpoint = endpoint;
  fault.delay = delay;
  return fault;
}

// Derives the NT status through ntStatusForUsbd so that the two agree: USBD_STATUS_DEVICE_GONE is
// paired with STATUS_DEVICE_NOT_CONNECTED.
UsbFault UsbFault::failure(std::uint8_t endpoint, USBD_STATUS usbdStatus) {
  return failure(endpoint, ntStatusForUsbd(usbdStatus), usbdStatus);
}

// Stores both statuses as given, without checking that they match, so a caller can build a pair
// that ntStatusForUsbd would not produce.
UsbFault UsbFault::failure(std::uint8_t endpoint, NTSTATUS ntStatus, USBD_STATUS usbdStatus) {
  UsbFault fault;
  fault.kind = Kind::Status;
  fault.endpoint = endpoint;
  fault.ntStatus = ntStatus;
  fault.usbdStatus = usbdStatus;
  return fault;
}

// Selects by URB function and leaves the endpoint at its default. The kind is the same as for
// failure(), so only the filled-in fields tell the two apart.
UsbFault UsbFault::failFunction(USHORT function, NTSTATUS ntStatus, USBD_STATUS usbdStatus) {
  UsbFault fault;
  fault.kind = Kind::Status;
  fault.function = function;
  fault.ntStatus = ntStatus;
  fault.usbdStatus = usbdStatus;
  return fault;
}

// Sets no USBD status; that field keeps its default.
UsbFault UsbFault::failControlCode(ULONG ioControlCode, NTSTATUS ntStatus) {
  UsbFault fault;
  fault.kind = Kind::Status;
  fault.ioControlCode = ioControlCode;
  fault.ntStatus = ntStatus;
  return fault;
}

// Returns a changed copy and leaves this fault as it was, so the result must be used. Calls can be
// chained in either order: stall(0x81).skipping(2).times(1) has skip 2 and count 1.
UsbFault UsbFault::skipping(std::uint32_t n) const {
  UsbFault fault = *this;
  fault.skip = n;
  return fault;
}

// A second call replaces the count and doesn't add to it: times(2).times(3) leaves 3.
UsbFault UsbFault::times(std::uint32_t n) const {
  UsbFault fault = *this;
  fault.count = n;
  return fault;
}

}  // namespace emu

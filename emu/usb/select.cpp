// SELECT_CONFIGURATION: checks the configuration descriptor the driver hands
// in (it came from the device, so it is untrusted) against the interface list
// of the URB, configures the device and fills in the pipe table.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <set>

#include <usbdlib.h>

#include "bus_core.h"
#include "descriptor_walk.h"

namespace emu::usb {

namespace {

// Derives the NTSTATUS from the USBD code, so the two results of a failed request always agree.
void fail(NTSTATUS& status, USBD_STATUS& usbd, USBD_STATUS why) {
  usbd = why;
  status = ntStatusForUsbd(why);
}

}  // namespace

// Collects completions in done instead of completing IRPs here, because the lock is held. endAll
// skips a transfer whose cancel routine is already running; it goes when the pipes are cleared,
// and cancelled() then completes its IRP without a queue entry. Waiting aborts are therefore ended
// with all set to true, as they could not wait for the queue any longer.
void BusCore::dropConfiguration(Port& port, std::vector<Completion>& done) {
  for (auto& [endpoint, pipe] : port.pipes) {
    endAll(port, pipe, STATUS_CANCELLED, USBD_STATUS_CANCELED, done);
    completeAborts(port, pipe, true, done);
  }
  port.pipes.clear();
  port.configuration = nullptr;
  port.configurationValue = 0;
}

// Runs under the bus lock. Every check comes before the device is touched, so a refused request
// leaves the earlier configuration, its pipes and the URB's interface records as they were.
void BusCore::selectConfiguration(Port& port, PURB urb, NTSTATUS& status, USBD_STATUS& usbd,
                                  std::vector<Completion>& done) {
  status = STATUS_SUCCESS;
  usbd = USBD_STATUS_SUCCESS;
  auto& select = urb->UrbSelectConfiguration;
  const std::size_t header = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
  // submitUrb does not check the length of this function, so it is done here before the fields
  // ahead of Interface are read. It also keeps the subtraction for left from wrapping.
  if (urb->UrbHeader.Length < header) return fail(status, usbd, USBD_STATUS_INVALID_PARAMETER);

  if (select.ConfigurationDescriptor == nullptr) {
    // Back to the unconfigured state.
    port.printer->control(SetupPacket{0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0}, {});
    dropConfiguration(port, done);
    select.ConfigurationHandle = nullptr;
    return;
  }

  const auto view = ConfigurationView::open(select.ConfigurationDescriptor,
                                            std::numeric_limits<std::size_t>::max());
  if (!view) return fail(status, usbd, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
  bool countLies = false;
  const auto entries = view->interfaces(nullptr, &countLies);
  if (!entries) {
    return fail(status, usbd,
                countLies ? USBD_STATUS_BAD_NUMBER_OF_ENDPOINTS
                          : USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
  }

  // Alternate settings repeat their interface number, so distinct numbers are counted: interface 0
  // with alternates 0 and 1 plus interface 1 makes three entries but a count of 2.
  std::set<UCHAR> declared;
  for (const InterfaceEntry& e : *entries) declared.insert(e.descriptor->bInterfaceNumber);
  if (declared.size() != view->header()->bNumInterfaces)
    return fail(status, usbd, USBD_STATUS_BAD_NUMBER_OF_INTERFACES);

  // The interface records of the URB, each as long as its Length says, all
  // inside the URB's Length.
  struct Chosen {
    PUSBD_INTERFACE_INFORMATION information;
    const InterfaceEntry* entry;
  };
  std::vector<Chosen> chosen;
  const std::size_t fixed = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
  auto* cursor = reinterpret_cast<std::uint8_t*>(&select.Interface);
  std::size_t left = urb->UrbHeader.Length - header;
  std::set<UCHAR> numbers;
  while (left > 0) {
    if (left < fixed) return fail(status, usbd, USBD_STATUS_INVALID_PARAMETER);
    auto* information = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
    // The lower bound guarantees that the walk advances, since a Length of 0 would loop forever.
    // The upper bound keeps left from wrapping.
    if (information->Length < fixed || information->Length > left)
      return fail(status, usbd, USBD_STATUS_INVALID_PARAMETER);
    const auto match = std::find_if(entries->begin(), entries->end(), [&](const InterfaceEntry& e) {
      return e.descriptor->bInterfaceNumber == information->InterfaceNumber &&
             e.descriptor->bAlternateSetting == information->AlternateSetting;
    });
    if (match == entries->end()) return fail(status, usbd, USBD_STATUS_INTERFACE_NOT_FOUND);
    // The fill loop below writes one pipe record per endpoint, so the room for them must be proven
    // here.
    if (information->Length < GET_USBD_INTERFACE_SIZE(match->endpoints.size()))
      return fail(status, usbd, USBD_STATUS_BUFFER_TOO_SMALL);
    // An interface can have only one alternate setting active, so a second record for the same
    // number is refused.
    if (!numbers.insert(information->InterfaceNumber).second)
      return fail(status, usbd, USBD_STATUS_INVALID_PARAMETER);
    chosen.push_back(Chosen{information, &*match});
    cursor += information->Length;
    left -= information->Length;
  }
  if (chosen.empty()) return fail(status, usbd, USBD_STATUS_INVALID_PARAMETER);

  // Addresses key port.pipes, so they must be unique across the chosen settings; unchosen
  // alternates may reuse them. 0x81 and 0x01 differ by direction and may coexist, while endpoint
  // number 0 belongs to the default pipe.
  std::set<UCHAR> addresses;
  for (const Chosen& c : chosen) {
    for (const EndpointEntry& e : c.entry->endpoints) {
      const UCHAR address = e.descriptor->bEndpointAddress;
      if ((address & USB_ENDPOINT_ADDRESS_MASK) == 0 || !addresses.insert(address).second)
        return fail(status, usbd, USBD_STATUS_BAD_ENDPOINT_ADDRESS);
    }
  }

  const UCHAR value = view->header()->bConfigurationValue;
  // The device is asked before the old pipes are dropped, so a stall leaves them in place.
  if (port.printer->control(SetupPacket{0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0}, {})
          .stalled)
    return fail(status, usbd, USBD_STATUS_SET_CONFIG_FAILED);

  // The pipes of an earlier configuration end here.
  dropConfiguration(port, done);
  port.configuration = newHandle();
  port.configurationValue = value;
  for (const Chosen& c : chosen) {
    PUSBD_INTERFACE_INFORMATION information = c.information;
    const USB_INTERFACE_DESCRIPTOR* interface = c.entry->descriptor;
    information->Class = interface->bInterfaceClass;
    information->SubClass = interface->bInterfaceSubClass;
    information->Protocol = interface->bInterfaceProtocol;
    information->InterfaceHandle = newHandle();
    information->NumberOfPipes = static_cast<ULONG>(c.entry->endpoints.size());
    for (std::size_t i = 0; i < c.entry->endpoints.size(); ++i) {
      const USB_ENDPOINT_DESCRIPTOR* e = c.entry->endpoints[i].descriptor;
      USBD_PIPE_INFORMATION& info = *(information->Pipes + i);
      // Bits 0 to 10 hold the packet size; the bits above are not part of it. 0x1400 gives 0x0400,
      // or 1024 bytes.
      info.MaximumPacketSize = static_cast<USHORT>(e->wMaxPacketSize & 0x07FF);
      info.EndpointAddress = e->bEndpointAddress;
      info.Interval = e->bInterval;
      info.PipeType = static_cast<USBD_PIPE_TYPE>(e->bmAttributes & USB_ENDPOINT_TYPE_MASK);
      info.PipeHandle = newHandle();
      // 0 asks for the default.
      if (info.MaximumTransferSize == 0) info.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
      Pipe pipe;
      pipe.endpoint = info.EndpointAddress;
      pipe.type = info.PipeType;
      pipe.maxPacketSize = info.MaximumPacketSize;
      // checkBulkTransfer refuses transfers longer than this.
      pipe.maxTransferSize = info.MaximumTransferSize;
      pipe.handle = info.PipeHandle;
      port.pipes[pipe.endpoint] = std::move(pipe);
    }
  }
  select.ConfigurationHandle = port.configuration;
}

}  // namespace emu::usb

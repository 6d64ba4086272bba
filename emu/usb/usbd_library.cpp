// The USBD library routines a client driver links against: parsing of the
// configuration descriptor and building of the select-configuration URB.
//
// The descriptors come from the device, so nothing in them is trusted: every
// walk is bounded by wTotalLength, zero or short lengths end it, and counts
// that do not match what follows make the routines fail (NULL) instead of
// sizing buffers from them.
#include <usbdlib.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "descriptor_walk.h"
#include "emu/machine.h"

namespace {

// "USBD" in a pool dump.
constexpr ULONG kUsbdPoolTag = 0x44425355;

// A device has at most 15 endpoints in each direction besides endpoint 0.
constexpr ULONG kMaximumEndpoints = 30;

std::optional<emu::usb::ConfigurationView> view(PUSB_CONFIGURATION_DESCRIPTOR descriptor) {
  return emu::usb::ConfigurationView::open(descriptor, std::numeric_limits<std::size_t>::max());
}

// The select-configuration URB for the given interface descriptors, each
// with room for its bNumEndpoints pipes. NULL when an interface declares an
// impossible number of endpoints or the pool is exhausted.
PURB buildSelectConfiguration(const char* routine, PUSB_CONFIGURATION_DESCRIPTOR descriptor,
                              const std::vector<const USB_INTERFACE_DESCRIPTOR*>& interfaces,
                              std::vector<PUSBD_INTERFACE_INFORMATION>* placed) {
  if (interfaces.empty()) return nullptr;
  // A test can make the routine itself fail, as well as the pool below it.
  if (emu::Machine::current().faults().shouldFail(routine, kUsbdPoolTag)) return nullptr;
  std::size_t size = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
  for (const USB_INTERFACE_DESCRIPTOR* interface : interfaces) {
    if (interface->bNumEndpoints > kMaximumEndpoints) return nullptr;
    size += GET_USBD_INTERFACE_SIZE(interface->bNumEndpoints);
  }
  // The interface record always holds its first pipe entry, even for an
  // interface without endpoints; keep the allocation large enough for it.
  const std::size_t allocation = size + sizeof(USBD_PIPE_INFORMATION);
  if (size > std::numeric_limits<USHORT>::max()) return nullptr;
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, allocation, kUsbdPoolTag));
  if (urb == nullptr) return nullptr;
  RtlZeroMemory(urb, allocation);
  urb->UrbHeader.Length = static_cast<USHORT>(size);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  urb->UrbSelectConfiguration.ConfigurationDescriptor = descriptor;
  auto* cursor = reinterpret_cast<std::uint8_t*>(&urb->UrbSelectConfiguration.Interface);
  for (const USB_INTERFACE_DESCRIPTOR* interface : interfaces) {
    auto* information = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
    information->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(interface->bNumEndpoints));
    information->InterfaceNumber = interface->bInterfaceNumber;
    information->AlternateSetting = interface->bAlternateSetting;
    information->NumberOfPipes = interface->bNumEndpoints;
    for (ULONG i = 0; i < interface->bNumEndpoints; ++i)
      (information->Pipes + i)->MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    if (placed) placed->push_back(information);
    cursor += information->Length;
  }
  return urb;
}

bool inside(const emu::usb::ConfigurationView& configuration, const void* pointer,
            std::size_t length) {
  const auto base = reinterpret_cast<std::uintptr_t>(configuration.bytes());
  const auto at = reinterpret_cast<std::uintptr_t>(pointer);
  return at >= base && at - base <= configuration.extent() &&
         configuration.extent() - (at - base) >= length;
}

}  // namespace

extern "C" {

VOID NTAPI USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation) {
  if (VersionInformation == nullptr) return;
  VersionInformation->USBDI_Version = USBDI_VERSION;
  VersionInformation->Supported_USB_Version = 0x0200;
}

PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol) {
  const auto configuration = view(ConfigurationDescriptor);
  if (!configuration) return nullptr;
  return const_cast<PUSB_INTERFACE_DESCRIPTOR>(configuration->findInterface(
      StartPosition, InterfaceNumber, AlternateSetting, InterfaceClass, InterfaceSubClass,
      InterfaceProtocol));
}

PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptor(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, UCHAR InterfaceNumber,
    UCHAR AlternateSetting) {
  return USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor,
                                             InterfaceNumber, AlternateSetting, -1, -1, -1);
}

PUSB_COMMON_DESCRIPTOR NTAPI USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                                   PVOID StartPosition, LONG DescriptorType) {
  if (DescriptorBuffer == nullptr || StartPosition == nullptr) return nullptr;
  const auto* bytes = static_cast<const std::uint8_t*>(DescriptorBuffer);
  const auto base = reinterpret_cast<std::uintptr_t>(bytes);
  const auto start = reinterpret_cast<std::uintptr_t>(StartPosition);
  if (start < base || start - base >= TotalLength) return nullptr;
  // Walk from the buffer's start so that only real descriptor boundaries
  // are looked at.
  std::size_t offset = 0;
  while (offset < TotalLength && TotalLength - offset >= 2) {
    const std::uint8_t length = bytes[offset];
    if (length < 2 || length > TotalLength - offset) return nullptr;
    if (offset >= start - base && (DescriptorType == -1 || bytes[offset + 1] == DescriptorType))
      return reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(const_cast<std::uint8_t*>(bytes + offset));
    offset += length;
  }
  return nullptr;
}

ULONG NTAPI USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor,
                                    PUCHAR BufferEnd) {
  if (InterfaceDescriptor == nullptr || BufferEnd == nullptr) return 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(InterfaceDescriptor);
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes);
  const auto end = reinterpret_cast<std::uintptr_t>(BufferEnd);
  if (end <= begin) return 0;
  const std::size_t available = end - begin;
  if (available < sizeof(USB_INTERFACE_DESCRIPTOR) || bytes[0] < sizeof(USB_INTERFACE_DESCRIPTOR) ||
      bytes[0] > available || bytes[1] != USB_INTERFACE_DESCRIPTOR_TYPE)
    return 0;
  // The interface descriptor, then everything up to the next interface.
  std::size_t offset = bytes[0];
  while (available - offset >= 2) {
    const std::uint8_t length = bytes[offset];
    if (length < 2 || length > available - offset) break;
    if (bytes[offset + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
    offset += length;
  }
  return static_cast<ULONG>(offset);
}

PURB NTAPI USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                             PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
  const auto configuration = view(ConfigurationDescriptor);
  if (!configuration || InterfaceList == nullptr) return nullptr;
  std::vector<const USB_INTERFACE_DESCRIPTOR*> interfaces;
  for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr;
       ++entry) {
    // Only interface descriptors of this configuration are taken.
    if (!inside(*configuration, entry->InterfaceDescriptor, sizeof(USB_INTERFACE_DESCRIPTOR)) ||
        entry->InterfaceDescriptor->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE ||
        entry->InterfaceDescriptor->bLength < sizeof(USB_INTERFACE_DESCRIPTOR) ||
        interfaces.size() >= 255)
      return nullptr;
    interfaces.push_back(entry->InterfaceDescriptor);
  }
  std::vector<PUSBD_INTERFACE_INFORMATION> placed;
  PURB urb = buildSelectConfiguration("USBD_CreateConfigurationRequestEx", ConfigurationDescriptor,
                                      interfaces, &placed);
  if (urb == nullptr) return nullptr;
  for (std::size_t i = 0; i < placed.size(); ++i) InterfaceList[i].Interface = placed[i];
  return urb;
}

PURB NTAPI USBD_CreateConfigurationRequest(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                           PUSHORT Siz) {
  if (Siz) *Siz = 0;
  const auto configuration = view(ConfigurationDescriptor);
  if (!configuration) return nullptr;
  const auto entries = configuration->interfaces();
  if (!entries) return nullptr;
  // The first alternate setting of every interface, in descriptor order.
  std::vector<const USB_INTERFACE_DESCRIPTOR*> interfaces;
  for (const emu::usb::InterfaceEntry& entry : *entries) {
    if (entry.descriptor->bAlternateSetting == 0) interfaces.push_back(entry.descriptor);
  }
  if (interfaces.empty() || interfaces.size() != ConfigurationDescriptor->bNumInterfaces)
    return nullptr;
  PURB urb = buildSelectConfiguration("USBD_CreateConfigurationRequest", ConfigurationDescriptor,
                                      interfaces, nullptr);
  if (urb != nullptr && Siz) *Siz = urb->UrbHeader.Length;
  return urb;
}

}  // extern "C"

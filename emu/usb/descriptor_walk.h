// Safe walking of configuration descriptors. They come from the device and
// are untrusted: every length is checked against the extent before a byte is
// read, and a malformed set ends in a clear failure, never a loop or a read
// past the buffer.
#pragma once

#include <usbspec.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu::usb {

struct EndpointEntry {
  const USB_ENDPOINT_DESCRIPTOR* descriptor = nullptr;
};

struct InterfaceEntry {
  const USB_INTERFACE_DESCRIPTOR* descriptor = nullptr;
  std::size_t offset = 0;  // from the start of the configuration descriptor
  std::vector<EndpointEntry> endpoints;  // the endpoint descriptors that follow it
};

class ConfigurationView {
 public:
  // `known` is how many bytes are known to be readable at `descriptor`
  // (SIZE_MAX when nothing is known). Fails when the header is not a
  // configuration descriptor, or claims more than is known to be there.
  static std::optional<ConfigurationView> open(const void* descriptor, std::size_t known,
                                               std::string* problem = nullptr);

  const USB_CONFIGURATION_DESCRIPTOR* header() const { return header_; }
  const std::uint8_t* bytes() const { return bytes_; }
  std::size_t extent() const { return extent_; }

  // Every interface with its endpoints, or empty (and `problem` set) when a
  // descriptor is malformed: too short for its kind or its header, running
  // past the total length, or an interface whose bNumEndpoints differs from
  // the endpoint descriptors that follow it.
  // `countLies` is set when the only fault is such a count.
  std::optional<std::vector<InterfaceEntry>> interfaces(std::string* problem = nullptr,
                                                        bool* countLies = nullptr) const;

  // The first interface descriptor at or after `start` that matches (-1 =
  // any). nullptr when none is found before the end or before a malformed
  // descriptor.
  const USB_INTERFACE_DESCRIPTOR* findInterface(const void* start, long number, long alternate,
                                                long interfaceClass, long subClass,
                                                long protocol) const;

 private:
  ConfigurationView(const std::uint8_t* bytes, std::size_t extent)
      : bytes_(bytes),
        header_(reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(bytes)),
        extent_(extent) {}

  const std::uint8_t* bytes_;
  const USB_CONFIGURATION_DESCRIPTOR* header_;
  std::size_t extent_;
};

}  // namespace emu::usb

/*
 * Checks a USB configuration descriptor and finds the interfaces and endpoints inside it.
 * ConfigurationView::open validates the header and fixes the extent that the two walks stay
 * within. The interfaces method is strict: the first malformed descriptor or wrong endpoint count
 * fails the whole listing with a text. The findInterface method is a filtered search that reports
 * nothing but a pointer or null. Results point into the viewed bytes, so those bytes must outlive
 * them.
 */
#include "descriptor_walk.h"

namespace emu::usb {

namespace {

// The text is optional: callers that pass null get only the empty result.
void say(std::string* problem, std::string text) {
  if (problem) *problem = std::move(text);
}

std::uint16_t totalLength(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[2] | (bytes[3] << 8));
}

}  // namespace

// The order of the checks matters: the known size is tested before any byte is read, and the
// declared lengths before they are relied on. A buffer of 64 bytes with a wTotalLength of 32 gives
// a view of 32; the rest is ignored.
std::optional<ConfigurationView> ConfigurationView::open(const void* descriptor, std::size_t known,
                                                         std::string* problem) {
  if (descriptor == nullptr) {
    say(problem, "no configuration descriptor");
    return std::nullopt;
  }
  if (known < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    say(problem, "configuration descriptor shorter than its header");
    return std::nullopt;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(descriptor);
  if (bytes[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
    say(problem, "not a configuration descriptor");
    return std::nullopt;
  }
  if (bytes[0] < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    say(problem, "configuration descriptor bLength below 9");
    return std::nullopt;
  }
  const std::size_t total = totalLength(bytes);
  // Guarantees that the first offset used by interfaces, the header's bLength, is not beyond the
  // extent.
  if (total < bytes[0]) {
    say(problem, "wTotalLength smaller than the configuration descriptor");
    return std::nullopt;
  }
  if (total > known) {
    say(problem, "wTotalLength larger than the buffer holding the descriptor");
    return std::nullopt;
  }
  return ConfigurationView(bytes, total);
}

std::optional<std::vector<InterfaceEntry>> ConfigurationView::interfaces(std::string* problem,
                                                                        bool* countLies) const {
  // Cleared first and set only for a wrong endpoint count, so a caller can tell that case from a
  // broken descriptor chain.
  if (countLies) *countLies = false;
  std::vector<InterfaceEntry> list;
  std::size_t offset = bytes_[0];
  while (offset < extent_) {
    if (extent_ - offset < 2) {
      say(problem, "stray byte at the end of the configuration");
      return std::nullopt;
    }
    const std::uint8_t length = bytes_[offset];
    const std::uint8_t type = bytes_[offset + 1];
    if (length < 2) {
      say(problem, "descriptor with bLength " + std::to_string(length) + " at offset " +
                       std::to_string(offset));
      return std::nullopt;
    }
    // Compared as a remainder: offset is below extent_ here, so the subtraction cannot wrap.
    // Ending exactly at the extent is allowed.
    if (length > extent_ - offset) {
      say(problem, "descriptor at offset " + std::to_string(offset) + " runs past wTotalLength");
      return std::nullopt;
    }
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
      if (length < sizeof(USB_INTERFACE_DESCRIPTOR)) {
        say(problem, "interface descriptor shorter than 9 bytes");
        return std::nullopt;
      }
      InterfaceEntry entry;
      entry.descriptor = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(bytes_ + offset);
      entry.offset = offset;
      list.push_back(entry);
    } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
      if (length < sizeof(USB_ENDPOINT_DESCRIPTOR)) {
        say(problem, "endpoint descriptor shorter than 7 bytes");
        return std::nullopt;
      }
      if (list.empty()) {
        say(problem, "endpoint descriptor before any interface");
        return std::nullopt;
      }
      // An endpoint belongs to the interface descriptor most recently seen. Alternate settings
      // have entries of their own, so each collects its own endpoints.
      list.back().endpoints.push_back(
          EndpointEntry{reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(bytes_ + offset)});
    } else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
      say(problem, "second configuration descriptor inside the configuration");
      return std::nullopt;
    }
    offset += length;
  }
  // Counts can be compared only after the walk, since an interface's endpoints end at the next
  // interface or at the extent. An interface declaring 3 with 2 following fails here.
  for (const InterfaceEntry& entry : list) {
    if (entry.endpoints.size() != entry.descriptor->bNumEndpoints) {
      say(problem, "interface " + std::to_string(entry.descriptor->bInterfaceNumber) +
                       " declares " + std::to_string(entry.descriptor->bNumEndpoints) +
                       " endpoints but " + std::to_string(entry.endpoints.size()) + " follow");
      if (countLies) *countLies = true;
      return std::nullopt;
    }
  }
  return list;
}

// Each criterion is a long so that -1, meaning any value, stays distinct from the byte values 0 to
// 255. The first interface in descriptor order that meets all five is returned.
const USB_INTERFACE_DESCRIPTOR* ConfigurationView::findInterface(const void* start, long number,
                                                                 long alternate,
                                                                 long interfaceClass,
                                                                 long subClass,
                                                                 long protocol) const {
  const auto* from = static_cast<const std::uint8_t*>(start);
  // A start outside the descriptor finds nothing; compared as addresses so
  // no pointer outside the buffer is formed.
  const auto base = reinterpret_cast<std::uintptr_t>(bytes_);
  const auto at = reinterpret_cast<std::uintptr_t>(from);
  if (at < base || at - base >= extent_) return nullptr;
  const std::size_t startOffset = at - base;
  // Walk from the beginning so that every descriptor boundary is one the
  // lengths really give; matching begins at the first one at or after start.
  std::size_t offset = 0;
  while (offset < extent_) {
    if (extent_ - offset < 2) return nullptr;
    const std::uint8_t length = bytes_[offset];
    // A bad length ends the search with null, but a match lying before it has already been
    // returned, unlike in interfaces, which rejects the whole configuration.
    if (length < 2 || length > extent_ - offset) return nullptr;
    // A start inside a descriptor skips to the next boundary: with descriptors at 9 and 18, a
    // start offset of 12 begins matching at 18.
    if (offset >= startOffset && bytes_[offset + 1] == USB_INTERFACE_DESCRIPTOR_TYPE &&
        length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      const auto* interface = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(bytes_ + offset);
      if ((number == -1 || interface->bInterfaceNumber == number) &&
          (alternate == -1 || interface->bAlternateSetting == alternate) &&
          (interfaceClass == -1 || interface->bInterfaceClass == interfaceClass) &&
          (subClass == -1 || interface->bInterfaceSubClass == subClass) &&
          (protocol == -1 || interface->bInterfaceProtocol == protocol))
        return interface;
    }
    offset += length;
  }
  return nullptr;
}

}  // namespace emu::usb

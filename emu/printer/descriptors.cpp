// Descriptor bytes of the virtual printer, built from its description.
#include <algorithm>

#include "emu/printer.h"

namespace emu {

namespace {

constexpr std::uint8_t kDeviceDescriptorType = 1;
constexpr std::uint8_t kConfigurationDescriptorType = 2;
constexpr std::uint8_t kStringDescriptorType = 3;
constexpr std::uint8_t kInterfaceDescriptorType = 4;
constexpr std::uint8_t kEndpointDescriptorType = 5;

// Writes the low byte first, as USB descriptors store 16-bit fields: 0x1234 goes out as 0x34,
// 0x12. The device ID reply is the exception with a big-endian length, so buildDeviceIdReply()
// writes its two bytes itself.
void putWord(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Appends extra descriptors in list order, with the length byte worked out here so that it matches
// the bytes that follow. A 3-byte body gives length 5; a body of 253 bytes or more gives 2 + 253 =
// 255, the largest length the byte can hold.
void putExtra(std::vector<std::uint8_t>& out, const std::vector<ExtraDescriptor>& extra) {
  for (const ExtraDescriptor& descriptor : extra) {
    // A descriptor's length is one byte: a longer body is cut, and the
    // JSON reader refuses it before it gets here.
    const std::size_t body = std::min<std::size_t>(descriptor.body.size(), 253);
    out.push_back(static_cast<std::uint8_t>(2 + body));
    out.push_back(descriptor.type);
    out.insert(out.end(), descriptor.body.begin(),
               descriptor.body.begin() + static_cast<std::ptrdiff_t>(body));
  }
}

// Decodes UTF-8 into UTF-16 code units; malformed bytes become U+FFFD.
std::vector<std::uint16_t> toUtf16(const std::string& text) {
  std::vector<std::uint16_t> units;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    // The bits taken from the lead byte replace this value. It stays for a stray continuation byte
    // (0x80 to 0xBF) or a lead of 0xF8 and above, which leave extra at 0 and are caught below.
    std::uint32_t code = 0xFFFD;
    std::size_t extra = 0;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      code = lead & 0x1F;
      extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      code = lead & 0x0F;
      extra = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      code = lead & 0x07;
      extra = 3;
    }
    ++i;
    if (lead >= 0x80 && extra == 0) {
      units.push_back(0xFFFD);
      continue;
    }
    bool valid = true;
    // Six bits come from each continuation byte: 0xC3 0xA9 starts with 0x03 and becomes (0x03 <<
    // 6) | 0x29 = 0xE9. On a mismatch i stays at the offending byte, which is then decoded as a
    // lead of its own, so 0xC3 0x41 gives U+FFFD followed by 'A'.
    for (std::size_t k = 0; k < extra; ++k) {
      if (i >= text.size() || (static_cast<std::uint8_t>(text[i]) & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      code = (code << 6) | (static_cast<std::uint8_t>(text[i]) & 0x3F);
      ++i;
    }
    if (!valid || code > 0x10FFFF) {
      units.push_back(0xFFFD);
    } else if (code >= 0x10000) {
      // Code points beyond 16 bits need a surrogate pair. For U+1F600 the remainder is 0xF600: its
      // upper bits, 0x3D, give 0xD83D and its lower ten bits, 0x200, give 0xDE00.
      code -= 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 + (code >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(code));
    }
  }
  return units;
}

}  // namespace

// One interface with two bulk endpoints (attributes 2): 0x01 takes host data, and 0x82 has the
// direction bit 0x80 set and sends data back. Bulk packets are 512 bytes at high speed; other
// speeds get 64 here.
ConfigurationDescription PrinterDescription::defaultConfiguration(UsbSpeed speed) {
  const std::uint16_t packet = speed == UsbSpeed::High ? 512 : 64;
  ConfigurationDescription configuration;
  InterfaceDescription printer;
  printer.endpoints.push_back(EndpointDescription{0x01, 2, packet, 0, {}});
  printer.endpoints.push_back(EndpointDescription{0x82, 2, packet, 0, {}});
  configuration.interfaces.push_back(std::move(printer));
  return configuration;
}

// The speed is stored and also passed on, because the endpoint packet sizes are fixed when the
// configuration is made. Changing speed later does not adjust them.
PrinterDescription defaultPrinterDescription(UsbSpeed speed) {
  PrinterDescription description;
  description.speed = speed;
  description.configuration = PrinterDescription::defaultConfiguration(speed);
  return description;
}

std::vector<std::uint8_t> buildDeviceDescriptor(const PrinterDescription& description) {
  // A raw descriptor replaces the built one byte for byte, without a check of its length or type,
  // so a description can present malformed descriptors on purpose.
  if (description.rawDeviceDescriptor) return *description.rawDeviceDescriptor;
  const DeviceDescriptorFields& d = description.device;
  std::vector<std::uint8_t> out;
  // The fields below must add up to this length of 18 bytes, counting the length byte itself and
  // two bytes for each putWord().
  out.push_back(18);
  out.push_back(kDeviceDescriptorType);
  putWord(out, d.bcdUSB);
  out.push_back(d.deviceClass);
  out.push_back(d.deviceSubClass);
  out.push_back(d.deviceProtocol);
  out.push_back(d.maxPacketSize0);
  putWord(out, d.vendorId);
  putWord(out, d.productId);
  putWord(out, d.bcdDevice);
  out.push_back(d.manufacturerIndex);
  out.push_back(d.productIndex);
  out.push_back(d.serialNumberIndex);
  out.push_back(d.numConfigurations);
  return out;
}

// Emits the whole set that a host reads in one request: the configuration header, then each
// interface followed by its endpoints, with extra descriptors directly after the one they belong
// to. The order matters, since a reader assigns endpoints to the interface before them.
std::vector<std::uint8_t> buildConfigurationDescriptor(const PrinterDescription& description) {
  if (description.rawConfigurationDescriptor) return *description.rawConfigurationDescriptor;
  const ConfigurationDescription& c = description.configuration;
  std::vector<std::uint8_t> out;
  out.push_back(9);
  out.push_back(kConfigurationDescriptorType);
  putWord(out, 0);  // wTotalLength, filled in below
  // The count follows the interface list unless the description overrides it, which lets the
  // device announce a number that differs from what it sends.
  out.push_back(c.numInterfaces.value_or(static_cast<std::uint8_t>(c.interfaces.size())));
  out.push_back(c.value);
  out.push_back(c.stringIndex);
  // Bit 7 is set in the computed value, 0x40 marks self power and 0x20 remote wakeup. A
  // self-powered device with remote wakeup gets 0xE0, unless an explicit attributes value takes
  // its place.
  const std::uint8_t attributes = static_cast<std::uint8_t>(
      0x80 | (description.selfPowered ? 0x40 : 0) | (description.remoteWake ? 0x20 : 0));
  out.push_back(c.attributes.value_or(attributes));
  out.push_back(c.maxPower);
  putExtra(out, c.extra);
  for (const InterfaceDescription& i : c.interfaces) {
    out.push_back(9);
    out.push_back(kInterfaceDescriptorType);
    out.push_back(i.number);
    out.push_back(i.alternateSetting);
    out.push_back(i.numEndpoints.value_or(static_cast<std::uint8_t>(i.endpoints.size())));
    out.push_back(i.interfaceClass);
    out.push_back(i.interfaceSubClass);
    out.push_back(i.interfaceProtocol);
    out.push_back(i.stringIndex);
    putExtra(out, i.extra);
    for (const EndpointDescription& e : i.endpoints) {
      out.push_back(7);
      out.push_back(kEndpointDescriptorType);
      out.push_back(e.address);
      out.push_back(e.attributes);
      putWord(out, e.maxPacketSize);
      out.push_back(e.interval);
      putExtra(out, e.extra);
    }
  }
  // The total is known once everything has been appended, so it is patched over the two
  // placeholder bytes. One interface with two endpoints and no extras gives 9 + 9 + 7 + 7 = 32,
  // stored as 0x20, 0x00. An override changes this field and leaves the bytes sent as they are.
  const std::uint16_t total =
      c.totalLength.value_or(static_cast<std::uint16_t>(std::min<std::size_t>(out.size(), 0xFFFF)));
  out[2] = static_cast<std::uint8_t>(total & 0xFF);
  out[3] = static_cast<std::uint8_t>(total >> 8);
  return out;
}

std::vector<std::uint8_t> buildDeviceIdReply(const PrinterDescription& description) {
  const DeviceIdReply& id = description.deviceId;
  if (id.raw) return *id.raw;
  // The length field is big-endian and counts its own two bytes.
  const std::size_t text = std::min<std::size_t>(id.text.size(), 0xFFFF - 2);
  // A 10-character text gives 12, sent as 0x00, 0x0C. An override alters the announced length
  // while the text still goes out in full up to the cap above.
  const std::uint16_t length = id.lengthField.value_or(static_cast<std::uint16_t>(text + 2));
  std::vector<std::uint8_t> out;
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length & 0xFF));
  out.insert(out.end(), id.text.begin(), id.text.begin() + static_cast<std::ptrdiff_t>(text));
  return out;
}

// An empty result means there is no such string, and the control handler turns it into a stall.
// String indexes start at 1, so index 1 reads strings[0]; index 0 is the language list.
std::vector<std::uint8_t> buildStringDescriptor(const PrinterDescription& description,
                                                std::uint8_t index) {
  std::vector<std::uint8_t> out;
  if (index == 0) {
    out = {4, kStringDescriptorType, 0x09, 0x04};  // US English only
    return out;
  }
  if (index > description.strings.size()) return out;
  std::vector<std::uint16_t> units = toUtf16(description.strings[index - 1]);
  // With 126 units the length is 2 + 2 * 126 = 254, which still fits the byte. The text "AB" gives
  // 6, 3, 0x41, 0, 0x42, 0.
  units.resize(std::min<std::size_t>(units.size(), 126));  // bLength is one byte
  out.push_back(static_cast<std::uint8_t>(2 + 2 * units.size()));
  out.push_back(kStringDescriptorType);
  for (std::uint16_t unit : units) putWord(out, unit);
  return out;
}

}  // namespace emu

// Host program of the Windows build: writes the tables of the test bus
// driver's virtual printer (vtprinter_tables.h) from the emulation's built-in
// printer description, so that the bus driver under Wine and the emulated bus
// answer for the same device.
//
//   gen_printer OUTPUT_HEADER
//
// The identifiers (device ID, hardware and compatible IDs, instance ID, device
// text, location) are derived from the descriptors the way the emulated hub
// derives them for a device on its port 1.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "emu/printer.h"

namespace {

std::string hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

void bytes(std::ostream& out, const std::string& name, const std::vector<std::uint8_t>& data) {
  out << "static const UCHAR " << name << "[" << std::max<std::size_t>(data.size(), 1) << "] = {";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i % 12 == 0) out << "\n   ";
    out << " 0x" << hex(data[i], 2) << ",";
  }
  if (data.empty()) out << " 0";
  out << "\n};\n";
  out << "#define " << name << "Length " << data.size() << "u\n";
}

// A UTF-16 string (or multi-string: parts joined by NULs) as a WCHAR array
// ending in one NUL more than the text has.
void wide(std::ostream& out, const std::string& name, const std::vector<std::string>& parts,
          bool multi) {
  std::vector<std::uint16_t> units;
  std::string shown;
  for (const std::string& part : parts) {
    for (unsigned char c : part) units.push_back(c < 0x80 ? c : 0xFFFD);
    units.push_back(0);
    shown += part + (multi ? "\\0" : "");
  }
  if (multi || parts.empty()) units.push_back(0);
  out << "/* " << shown << " */\n";
  out << "static const WCHAR " << name << "[" << units.size() << "] = {";
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (i % 12 == 0) out << "\n   ";
    out << " 0x" << hex(units[i], 4) << ",";
  }
  out << "\n};\n";
}

bool usableSerial(const std::string& serial) {
  if (serial.empty() || serial.size() > 126) return false;
  return std::all_of(serial.begin(), serial.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != ',' && c != '\\';
  });
}

unsigned word(const std::vector<std::uint8_t>& data, std::size_t offset) {
  return offset + 1 < data.size() ? unsigned(data[offset] | (data[offset + 1] << 8)) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: gen_printer OUTPUT_HEADER\n";
    return 2;
  }
  const emu::PrinterDescription d = emu::defaultPrinterDescription();
  const std::vector<std::uint8_t> device = emu::buildDeviceDescriptor(d);
  const std::vector<std::uint8_t> configuration = emu::buildConfigurationDescriptor(d);
  std::ostringstream out;
  out << "/* Generated at build time by gen_printer from the emulation's built-in\n"
         " * printer description. Do not edit. Test harness only. */\n"
         "#ifndef VTPRINTER_TABLES_H\n#define VTPRINTER_TABLES_H\n\n";

  bytes(out, "VtDeviceDescriptor", device);
  bytes(out, "VtConfigurationDescriptor", configuration);

  // String descriptors as sent, 0 (the language list) first.
  const std::size_t strings = d.strings.size() + 1;
  for (std::size_t i = 0; i < strings; ++i)
    bytes(out, "VtString" + std::to_string(i),
          emu::buildStringDescriptor(d, static_cast<std::uint8_t>(i)));
  out << "#define VT_STRING_COUNT " << strings << "u\n";
  out << "static const UCHAR* const VtStrings[" << strings << "] = {";
  for (std::size_t i = 0; i < strings; ++i) out << " VtString" << i << ",";
  out << " };\nstatic const ULONG VtStringLengths[" << strings << "] = {";
  for (std::size_t i = 0; i < strings; ++i) out << " VtString" << i << "Length,";
  out << " };\n\n";

  bytes(out, "VtDeviceIdReply", emu::buildDeviceIdReply(d));
  out << "#define VT_PORT_STATUS 0x" << hex(d.portStatus, 2) << "u\n";
  out << "#define VT_VENDOR_FLAGS 0x" << hex(d.vendorFlags, 2) << "u\n";
  bytes(out, "VtVendorValue", std::vector<std::uint8_t>(d.vendorValue.begin(), d.vendorValue.end()));
  out << "#define VT_DEVICE_STATUS 0x" << hex(d.deviceStatus, 4) << "u\n";
  out << "#define VT_INTERFACE_STATUS 0x" << hex(d.interfaceStatus, 4) << "u\n";
  out << "#define VT_ENDPOINT_STATUS 0x" << hex(d.endpointStatus, 4) << "u\n";
  out << "#define VT_HIGH_SPEED " << (d.speed == emu::UsbSpeed::High ? 1 : 0) << "\n";
  out << "#define VT_REMOTE_WAKE " << (d.remoteWake ? 1 : 0) << "\n";
  out << "#define VT_CONFIGURATION_VALUE " << unsigned(d.configuration.value) << "u\n\n";

  // Interfaces (number, class) and endpoints (address, attributes, packet).
  std::vector<std::uint8_t> interfaceNumbers, interfaceClasses;
  std::vector<std::uint8_t> addresses, attributes;
  std::vector<unsigned> packets;
  for (const emu::InterfaceDescription& i : d.configuration.interfaces) {
    interfaceNumbers.push_back(i.number);
    interfaceClasses.push_back(i.interfaceClass);
    for (const emu::EndpointDescription& e : i.endpoints) {
      addresses.push_back(e.address);
      attributes.push_back(e.attributes);
      packets.push_back(e.maxPacketSize);
    }
  }
  bytes(out, "VtInterfaceNumbers", interfaceNumbers);
  bytes(out, "VtInterfaceClasses", interfaceClasses);
  out << "#define VT_INTERFACE_COUNT " << interfaceNumbers.size() << "u\n";
  bytes(out, "VtEndpointAddresses", addresses);
  bytes(out, "VtEndpointAttributes", attributes);
  out << "static const USHORT VtEndpointPacketSizes[" << std::max<std::size_t>(packets.size(), 1)
      << "] = {";
  for (unsigned p : packets) out << " " << p << ",";
  if (packets.empty()) out << " 0";
  out << " };\n#define VT_ENDPOINT_COUNT " << addresses.size() << "u\n\n";

  // Messages the printer has queued on its IN endpoint from the start.
  for (std::size_t i = 0; i < d.inMessages.size(); ++i)
    bytes(out, "VtInMessage" + std::to_string(i), d.inMessages[i]);
  out << "#define VT_IN_MESSAGE_COUNT " << d.inMessages.size() << "u\n";
  out << "static const UCHAR* const VtInMessages[" << std::max<std::size_t>(d.inMessages.size(), 1)
      << "] = {";
  for (std::size_t i = 0; i < d.inMessages.size(); ++i) out << " VtInMessage" << i << ",";
  if (d.inMessages.empty()) out << " 0";
  out << " };\nstatic const ULONG VtInMessageLengths[" << std::max<std::size_t>(d.inMessages.size(), 1)
      << "] = {";
  for (std::size_t i = 0; i < d.inMessages.size(); ++i) out << " VtInMessage" << i << "Length,";
  if (d.inMessages.empty()) out << " 0";
  out << " };\n\n";

  // Power capabilities as the hub reports them.
  const emu::PowerCapabilities& p = d.power;
  out << "static const UCHAR VtDeviceStates[7] = {";
  for (std::uint8_t s : p.deviceState) out << " " << unsigned(s) << ",";
  out << " };\n";
  out << "#define VT_DEVICE_WAKE " << (d.remoteWake ? unsigned(p.deviceWake) : 0) << "\n";
  out << "#define VT_SYSTEM_WAKE " << (d.remoteWake ? unsigned(p.systemWake) : 0) << "\n";
  out << "#define VT_DEVICE_D1 " << (p.deviceD1 ? 1 : 0) << "\n";
  out << "#define VT_DEVICE_D2 " << (p.deviceD2 ? 1 : 0) << "\n";
  out << "#define VT_WAKE_FROM_D0 " << (d.remoteWake && p.wakeFromD0 ? 1 : 0) << "\n";
  out << "#define VT_WAKE_FROM_D1 " << (d.remoteWake && p.wakeFromD1 ? 1 : 0) << "\n";
  out << "#define VT_WAKE_FROM_D2 " << (d.remoteWake && p.wakeFromD2 ? 1 : 0) << "\n";
  out << "#define VT_WAKE_FROM_D3 " << (d.remoteWake && p.wakeFromD3 ? 1 : 0) << "\n\n";

  // Identity of the device on hub port 1.
  const unsigned vid = word(device, 8), pid = word(device, 10), revision = word(device, 12);
  unsigned cls = device.size() > 4 ? device[4] : 0;
  unsigned sub = device.size() > 5 ? device[5] : 0;
  unsigned prot = device.size() > 6 ? device[6] : 0;
  if (!d.configuration.interfaces.empty()) {
    cls = d.configuration.interfaces[0].interfaceClass;
    sub = d.configuration.interfaces[0].interfaceSubClass;
    prot = d.configuration.interfaces[0].interfaceProtocol;
  }
  auto stringAt = [&](std::size_t offset) -> std::string {
    const unsigned index = offset < device.size() ? device[offset] : 0;
    return index >= 1 && index <= d.strings.size() ? d.strings[index - 1] : std::string();
  };
  const std::string id = "USB\\VID_" + hex(vid, 4) + "&PID_" + hex(pid, 4);
  const std::string serial = stringAt(16);
  const std::string product = stringAt(15);
  wide(out, "VtDeviceIdText", {id}, false);
  wide(out, "VtHardwareIdsText", {id + "&REV_" + hex(revision, 4), id}, true);
  wide(out, "VtCompatibleIdsText",
       {"USB\\Class_" + hex(cls, 2) + "&SubClass_" + hex(sub, 2) + "&Prot_" + hex(prot, 2),
        "USB\\Class_" + hex(cls, 2) + "&SubClass_" + hex(sub, 2), "USB\\Class_" + hex(cls, 2)},
       true);
  wide(out, "VtInstanceIdText", {usableSerial(serial) ? serial : std::string("5&2d3c1a&0&1")},
       false);
  out << "#define VT_UNIQUE_ID " << (usableSerial(serial) ? 1 : 0) << "\n";
  wide(out, "VtDescriptionText", {product.empty() ? std::string("USB Printing Support") : product},
       false);
  wide(out, "VtLocationText", {"Port_#0001.Hub_#0001"}, false);
  out << "#define VT_PORT_NUMBER 1u\n";
  out << "\n#endif /* VTPRINTER_TABLES_H */\n";

  // Rewrite only on change, so that the driver is not rebuilt for nothing.
  const std::string text = out.str();
  {
    std::ifstream old(argv[1], std::ios::binary);
    std::ostringstream current;
    current << old.rdbuf();
    if (old && current.str() == text) return 0;
  }
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << text;
  return file ? 0 : 1;
}

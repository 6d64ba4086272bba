/*
 * Turns control codes and reply bytes into something a person or a JSON reader can use, and turns
 * command-line text into codes and bytes. One constant table ties each code to its name, usual
 * output length and reply shape; lookup, name parsing and the printed list all read it. A reply
 * goes through decodeReply, which picks a decoder by shape, and the decoder fills a Decoding with
 * the same facts twice: as JSON and as text lines. Decoders check the length before they read a
 * field, and report a short reply as a problem instead of failing. The parsers return nullopt and
 * set the error text when the input is wrong.
 */
#include "ioctl_decode.h"

#include <wdm.h>

#include <array>
#include <cctype>
#include <cstdio>

#include "cfk_ioctl.h"

namespace lab {

namespace {

using Json = nlohmann::ordered_json;

// The order here is the order in which the codes are listed. The array size is written out: a new
// entry needs a larger number, and a number that is too large would leave an entry with a null
// name, which parseControlCode would turn into a string. The length column is what a request asks
// for when the user gives none, and the shape has to match what the driver returns for that code.
const std::array<ControlCodeInfo, 14> kControlCodes = {{
    {"IOCTL_PAR_QUERY_DEVICE_ID", IOCTL_PAR_QUERY_DEVICE_ID,
     "the IEEE 1284 device ID text, without its length field", 1024, ReplyShape::DeviceIdText},
    {"IOCTL_VORLA_GET_DEVICE_ID", IOCTL_VORLA_GET_DEVICE_ID,
     "the IEEE 1284 device ID reply: 2-byte big-endian length, then the text", 1024,
     ReplyShape::DeviceIdWithLength},
    {"IOCTL_VORLA_GET_PORT_STATUS", IOCTL_VORLA_GET_PORT_STATUS,
     "the port status byte (paper empty, selected, no error)", 1, ReplyShape::PortStatus},
    {"IOCTL_VORLA_SOFT_RESET", IOCTL_VORLA_SOFT_RESET, "nothing; the printer is soft-reset", 0,
     ReplyShape::None},
    {"IOCTL_VORLA_GET_DEVICE_DESCRIPTOR", IOCTL_VORLA_GET_DEVICE_DESCRIPTOR,
     "the USB device descriptor", 18, ReplyShape::DeviceDescriptor},
    {"IOCTL_VORLA_GET_CONFIG_DESCRIPTOR", IOCTL_VORLA_GET_CONFIG_DESCRIPTOR,
     "the USB configuration descriptor with its interfaces and endpoints", 4096,
     ReplyShape::ConfigDescriptor},
    {"IOCTL_VORLA_RESET_PIPE", IOCTL_VORLA_RESET_PIPE, "nothing; the handle's pipe is reset", 0,
     ReplyShape::None},
    {"IOCTL_VORLA_RESET_PORT", IOCTL_VORLA_RESET_PORT,
     "nothing; the USB port is reset when it is connected but disabled", 0, ReplyShape::None},
    {"IOCTL_VORLA_GET_DEVICE_STATUS", IOCTL_VORLA_GET_DEVICE_STATUS,
     "the device's USB status word (self-powered, remote wakeup)", 2, ReplyShape::DeviceStatus},
    {"IOCTL_VORLA_GET_INTERFACE_STATUS", IOCTL_VORLA_GET_INTERFACE_STATUS,
     "the interface's USB status word", 2, ReplyShape::InterfaceStatus},
    {"IOCTL_VORLA_GET_ENDPOINT_STATUS", IOCTL_VORLA_GET_ENDPOINT_STATUS,
     "the USB status word of the handle's endpoint (halted)", 2, ReplyShape::EndpointStatus},
    {"IOCTL_VORLA_SET_USER_PARAMS", IOCTL_VORLA_SET_USER_PARAMS,
     "stores two 32-bit values (8 input bytes) and echoes them", 8, ReplyShape::UserParams},
    {"IOCTL_VORLA_GET_VENDOR_FLAGS", IOCTL_VORLA_GET_VENDOR_FLAGS,
     "the vendor flags, 32-bit little-endian, at the caller's address", 4, ReplyShape::Value32},
    {"IOCTL_VORLA_GET_VENDOR_VALUE", IOCTL_VORLA_GET_VENDOR_VALUE,
     "the vendor value, 32-bit little-endian, at the caller's address", 4, ReplyShape::Value32},
}};

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char above 0x7F can have.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// digits is a minimum, not a limit: hex(8, 2) gives "0x08", while hex(0x1234, 2) still gives all
// four digits. The buffer holds the longest 32-bit result, 10 characters and the terminator.
std::string hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

// Returns -1 for anything that is not a hex digit, and the callers use the sign as their test.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Little-endian fields of a descriptor; the caller has checked the length.
uint32_t le16(std::span<const uint8_t> bytes, size_t offset) {
  // The low byte comes first: bytes 10 01 give 0x0110.
  return static_cast<uint32_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// Each byte is widened before its shift; a byte of 0x80 or more moved up 24 places would not fit
// in a signed int.
uint32_t le32(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | (static_cast<uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<uint32_t>(bytes[offset + 2]) << 16) |
         (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}

// Each hex digit is printed as a decimal one: 0x0110 becomes "1.10" and 0x0200 becomes "2.00".
std::string bcd(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X.%02X", value >> 8, value & 0xFF);
  return text;
}

// Lines up the values after 22 columns. A longer name is kept whole and moves its value to the
// right. Leading spaces in the name count towards the width, so indented keys still line up.
std::string row(const std::string& name, const std::string& value) {
  std::string line = name;
  if (line.size() < 22) line.append(22 - line.size(), ' ');
  return line + " " + value;
}

// The common answer to a reply that cannot be decoded: the same sentence in the JSON and in the
// lines, so neither kind of output hides it.
Decoding tooShort(const char* what, size_t need, size_t have) {
  Decoding d;
  std::string problem = std::string(what) + " needs " + std::to_string(need) + " bytes, " +
                        std::to_string(have) + " returned";
  d.json = {{"problem", problem}};
  d.lines.push_back(problem);
  return d;
}

// The KEY:VALUE; pairs of a device ID text.
void decodeIdText(const std::string& text, Decoding& d) {
  // Remembers where this text's lines begin. The row with the whole text is inserted here after
  // the loop, above its pairs but below whatever the caller had already added, such as the length
  // field.
  const size_t first = d.lines.size();
  Json pairs = Json::array();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(';', start);
    // The last pair needs no closing semicolon; it runs to the end of the text.
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(start, end - start);
    // May step one past the end after the last pair, which the loop condition handles.
    start = end + 1;
    // Doubled semicolons produce empty pieces, which are skipped.
    if (pair.empty()) continue;
    // Splits at the first colon only, so "A:b:c" gives the key "A" and the value "b:c". A piece
    // with no colon becomes a key with a null value, whereas "A:" has a value that is present but
    // empty.
    size_t colon = pair.find(':');
    // With no colon, substr takes the whole piece as the key.
    std::string key = latin1ToUtf8(pair.substr(0, colon));
    if (colon == std::string::npos) {
      pairs.push_back({{"key", key}, {"value", nullptr}});
      d.lines.push_back("  " + key + " (no value)");
      continue;
    }
    std::string value = latin1ToUtf8(pair.substr(colon + 1));
    pairs.push_back({{"key", key}, {"value", value}});
    d.lines.push_back(row("  " + key, value));
  }
  d.lines.insert(d.lines.begin() + static_cast<std::ptrdiff_t>(first),
                 row("text", "\"" + latin1ToUtf8(text) + "\""));
  d.json["text"] = latin1ToUtf8(text);
  d.json["pairs"] = std::move(pairs);
}

// The text up to its first zero byte (the output past the reply is zeroed).
std::string idText(std::span<const uint8_t> bytes) {
  // Stops at the first zero so that the unused rest of a large output buffer does not become part
  // of the text.
  std::string text;
  for (uint8_t b : bytes) {
    if (b == 0) break;
    text += static_cast<char>(b);
  }
  return text;
}

// Decodes a length of two bytes, high byte first, and then the text. For a reply that starts 00
// 10, the length is 16, so the text is the 14 bytes from offset 2, or less if a zero byte comes
// earlier.
Decoding decodeDeviceIdWithLength(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return tooShort("the device ID's length field", 2, bytes.size());
  Decoding d;
  uint32_t claimed = (static_cast<uint32_t>(bytes[0]) << 8) | bytes[1];
  d.json["lengthField"] = claimed;
  std::string note;
  // The length counts its own two bytes.
  size_t end = claimed < 2 ? 2 : claimed;
  // A length of 0 or 1 has been raised to 2, which leaves an empty text and keeps end - 2 below
  // from wrapping round. A length beyond the reply is cut to the bytes present and noted; the JSON
  // keeps the number as the device sent it.
  if (end > bytes.size()) {
    note = " (more than the " + std::to_string(bytes.size()) + " bytes returned)";
    end = bytes.size();
  }
  d.lines.push_back(row("length field", std::to_string(claimed) + note));
  decodeIdText(idText(bytes.subspan(2, end - 2)), d);
  return d;
}

// For the reply without a length field: all of the bytes up to the first zero are text.
Decoding decodeDeviceIdText(std::span<const uint8_t> bytes) {
  Decoding d;
  d.json = Json::object();
  decodeIdText(idText(bytes), d);
  return d;
}

// Reads three flags from one byte. A value of 0x18 means selected and no error, with paper
// present. Bit 3 is set when there is no error, so a value of 0 does not mean that all is well.
Decoding decodePortStatus(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return tooShort("the port status", 1, 0);
  Decoding d;
  uint8_t status = bytes[0];
  bool paperEmpty = (status & 0x20) != 0;
  bool selected = (status & 0x10) != 0;
  bool noError = (status & 0x08) != 0;
  d.json = {{"value", status}, {"paperEmpty", paperEmpty}, {"selected", selected},
            {"noError", noError}};
  d.lines.push_back(row("value", hex(status, 2)));
  d.lines.push_back(row("paper empty (bit 5)", paperEmpty ? "yes" : "no"));
  d.lines.push_back(row("selected (bit 4)", selected ? "yes" : "no"));
  d.lines.push_back(row("no error (bit 3)", noError ? "yes" : "no"));
  return d;
}

// The fields that lie wholly in the bytes; a short reply says so.
Decoding decodeDeviceDescriptor(std::span<const uint8_t> bytes) {
  Decoding d;
  d.json = Json::object();
  struct Field {
    const char* name;
    size_t offset;
    int size;  // 1 or 2 bytes
    enum { Number, Hex, Bcd } form;
  };
  // Kept in ascending offset order, because the loop below stops at the first field that does not
  // fit.
  const Field fields[] = {
      {"bLength", 0, 1, Field::Number},           {"bDescriptorType", 1, 1, Field::Number},
      {"bcdUSB", 2, 2, Field::Bcd},               {"bDeviceClass", 4, 1, Field::Number},
      {"bDeviceSubClass", 5, 1, Field::Number},   {"bDeviceProtocol", 6, 1, Field::Number},
      {"bMaxPacketSize0", 7, 1, Field::Number},   {"idVendor", 8, 2, Field::Hex},
      {"idProduct", 10, 2, Field::Hex},           {"bcdDevice", 12, 2, Field::Bcd},
      {"iManufacturer", 14, 1, Field::Number},    {"iProduct", 15, 1, Field::Number},
      {"iSerialNumber", 16, 1, Field::Number},    {"bNumConfigurations", 17, 1, Field::Number},
  };
  for (const Field& f : fields) {
    // With 9 bytes, idVendor at offset 8 would need a tenth, so the output ends with
    // bMaxPacketSize0.
    if (f.offset + static_cast<size_t>(f.size) > bytes.size()) break;
    uint32_t value = f.size == 1 ? bytes[f.offset] : le16(bytes, f.offset);
    d.json[f.name] = value;
    // The JSON holds the plain number in each case; only the text line depends on the form.
    std::string shown = f.form == Field::Number ? std::to_string(value)
                        : f.form == Field::Hex  ? hex(value, 4)
                                                : bcd(value) + " (" + hex(value, 4) + ")";
    d.lines.push_back(row(f.name, shown));
  }
  // The fields that fitted are kept, and the problem is added after them.
  if (bytes.size() < 18) {
    std::string problem = "a device descriptor has 18 bytes, " + std::to_string(bytes.size()) +
                          " returned";
    d.json["problem"] = problem;
    d.lines.push_back("! " + problem);
  }
  return d;
}

// The transfer type is in the low two bits; the mask drops the others and keeps the index inside
// the table. Attributes of 0x02 give "bulk".
const char* endpointTypeName(uint8_t attributes) {
  static const char* const names[] = {"control", "isochronous", "bulk", "interrupt"};
  return names[attributes & 0x03];
}

// Walks the descriptors one by one, each only when its whole bLength lies in
// the bytes, and hangs each on the tree: the configuration, its interfaces,
// their endpoints; any other descriptor (or one too short for its type) under
// the node it follows, as its type and length.
Decoding decodeConfigDescriptor(std::span<const uint8_t> bytes) {
  Decoding d;
  Json configuration;  // null until the configuration descriptor
  Json stray = Json::array();  // descriptors before it
  Json problems = Json::array();
  // Where the last interface and endpoint are: the node an unknown
  // descriptor follows.
  enum class Last { None, Configuration, Interface, Endpoint } last = Last::None;
  std::vector<std::string>& lines = d.lines;

  // Files a descriptor under the node that last points to. The back() calls rely on last being set
  // to Interface or Endpoint only just after such a node was pushed. It does not change last, so
  // several unknown descriptors in a row all land under the same node. The line is indented by two
  // spaces per level to match the tree.
  auto other = [&](const Json& node, const std::string& line) {
    Json* owner = &stray;
    int depth = 0;
    if (last == Last::Configuration) {
      owner = &configuration["descriptors"];
      depth = 1;
    } else if (last == Last::Interface) {
      owner = &configuration["interfaces"].back()["descriptors"];
      depth = 2;
    } else if (last == Last::Endpoint) {
      owner = &configuration["interfaces"].back()["endpoints"].back()["descriptors"];
      depth = 3;
    }
    owner->push_back(node);
    lines.push_back(std::string(2 * depth, ' ') + line);
  };

  size_t offset = 0;
  // Each pass either moves on by one whole descriptor of at least 2 bytes or breaks off, so the
  // walk ends for any input.
  while (offset < bytes.size()) {
    size_t left = bytes.size() - offset;
    // The length and type bytes are both read below, so two bytes have to be there.
    if (left < 2) {
      problems.push_back("1 byte left at offset " + std::to_string(offset) +
                         ", too few for a descriptor header");
      break;
    }
    uint8_t length = bytes[offset];
    uint8_t type = bytes[offset + 1];
    // A length of 0 would keep the walk at the same place for ever, and 1 does not even cover the
    // type byte.
    if (length < 2) {
      problems.push_back("bLength " + std::to_string(length) + " at offset " +
                         std::to_string(offset) + "; the walk stops");
      break;
    }
    // Stops before the subspan below would reach past the reply. What was read up to here stays in
    // the result.
    if (length > left) {
      problems.push_back("the descriptor at offset " + std::to_string(offset) + " claims " +
                         std::to_string(length) + " bytes, " + std::to_string(left) +
                         " are left; the walk stops");
      break;
    }
    std::span<const uint8_t> desc = bytes.subspan(offset, length);
    std::string at = " at offset " + std::to_string(offset);
    // Moved on before the descriptor is looked at, so that each continue below goes to the next
    // one. The start is therefore offset - length from here on.
    offset += length;

    // Needs 9 bytes because desc[8] is read. Only the first configuration becomes the root; a
    // later one falls through and is listed as an ordinary descriptor.
    if (type == 2 && length >= 9 && configuration.is_null()) {
      uint8_t attributes = desc[7];
      configuration = {
          {"offset", offset - length},
          {"bLength", length},
          {"wTotalLength", le16(desc, 2)},
          {"bNumInterfaces", desc[4]},
          {"bConfigurationValue", desc[5]},
          {"iConfiguration", desc[6]},
          {"bmAttributes", attributes},
          {"selfPowered", (attributes & 0x40) != 0},
          {"remoteWakeup", (attributes & 0x20) != 0},
          {"bMaxPower", desc[8]},
          {"descriptors", Json::array()},
          {"interfaces", Json::array()},
      };
      std::string power = (attributes & 0x40) ? ", self-powered" : "";
      if (attributes & 0x20) power += ", remote wakeup";
      // The power field counts in steps of 2 mA, so a value of 49 is shown as 98 mA. The JSON
      // keeps the raw 49.
      lines.push_back("configuration " + std::to_string(desc[5]) + ": wTotalLength " +
                      std::to_string(le16(desc, 2)) + ", " + std::to_string(desc[4]) +
                      " interface(s), bmAttributes " + hex(attributes, 2) + power +
                      ", max power " + std::to_string(desc[8] * 2) + " mA");
      last = Last::Configuration;
      continue;
    }
    // Needs the configuration to hang on; an interface that comes before it goes to the stray
    // descriptors. Each alternate setting gets an entry of its own, even when the interface number
    // repeats.
    if (type == 4 && length >= 9 && !configuration.is_null()) {
      configuration["interfaces"].push_back({
          {"offset", offset - length},
          {"bLength", length},
          {"bInterfaceNumber", desc[2]},
          {"bAlternateSetting", desc[3]},
          {"bNumEndpoints", desc[4]},
          {"bInterfaceClass", desc[5]},
          {"bInterfaceSubClass", desc[6]},
          {"bInterfaceProtocol", desc[7]},
          {"iInterface", desc[8]},
          {"descriptors", Json::array()},
          {"endpoints", Json::array()},
      });
      lines.push_back("  interface " + std::to_string(desc[2]) + " alternate " +
                      std::to_string(desc[3]) + ": class " + std::to_string(desc[5]) +
                      ", subclass " + std::to_string(desc[6]) + ", protocol " +
                      std::to_string(desc[7]) + ", " + std::to_string(desc[4]) + " endpoint(s)");
      last = Last::Interface;
      continue;
    }
    // An endpoint belongs to the newest interface, so one has to exist. Since unknown descriptors
    // leave last alone, an endpoint that follows a class descriptor still finds its interface.
    if (type == 5 && length >= 7 && (last == Last::Interface || last == Last::Endpoint)) {
      uint8_t address = desc[2];
      uint8_t attributes = desc[3];
      // Bit 7 of the address gives the direction: 0x81 is an IN endpoint and 0x01 is an OUT
      // endpoint.
      const char* direction = (address & 0x80) ? "in" : "out";
      configuration["interfaces"].back()["endpoints"].push_back({
          {"offset", offset - length},
          {"bLength", length},
          {"bEndpointAddress", address},
          {"direction", direction},
          {"type", endpointTypeName(attributes)},
          {"bmAttributes", attributes},
          {"wMaxPacketSize", le16(desc, 4)},
          {"bInterval", desc[6]},
          {"descriptors", Json::array()},
      });
      lines.push_back("    endpoint " + hex(address, 2) + " " + upper(direction) + " " +
                      endpointTypeName(attributes) + ", max packet " +
                      std::to_string(le16(desc, 4)) + ", interval " + std::to_string(desc[6]));
      last = Last::Endpoint;
      continue;
    }
    // Anything else: its type and length only.
    Json node = {{"offset", offset - length}, {"bDescriptorType", type}, {"bLength", length}};
    std::string line = "descriptor type " + hex(type, 2) + ", " + std::to_string(length) +
                       " bytes" + at;
    // Repeats the conditions of the three branches above without their length tests. A descriptor
    // that gets here and matches can have failed on its length alone; a second configuration does
    // not match and gets no note.
    if ((type == 2 && configuration.is_null()) || (type == 4 && !configuration.is_null()) ||
        (type == 5 && (last == Last::Interface || last == Last::Endpoint))) {
      node["note"] = "too short for its type";
      line += " (too short for its type)";
    }
    other(node, line);
  }

  if (!configuration.is_null()) {
    uint32_t total = configuration["wTotalLength"].get<uint32_t>();
    // The descriptor's own total should equal the number of bytes returned. A total of 32 with 9
    // bytes back means that only the head of the set was read.
    if (total != bytes.size()) {
      problems.push_back("wTotalLength " + std::to_string(total) + ", " +
                         std::to_string(bytes.size()) + " bytes returned");
    }
  } else {
    problems.push_back("no configuration descriptor");
  }
  // Problems come after the tree in the text, each marked with "! ".
  for (const auto& problem : problems) lines.push_back("! " + problem.get<std::string>());
  // bytesWalked is smaller than the reply when the walk stopped early, which tells where the first
  // bad descriptor begins.
  d.json = {{"configuration", configuration},
            {"descriptors", stray},
            {"bytesWalked", offset},
            {"problems", problems}};
  return d;
}

// One decoder for three shapes, since all of them carry a 16-bit word. Device and endpoint words
// also get their named bits: for a device, 0x0001 reads as self-powered without remote wakeup. An
// interface word is shown as its value only.
Decoding decodeStatusWord(ReplyShape shape, std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return tooShort("a status word", 2, bytes.size());
  Decoding d;
  uint32_t word = le16(bytes, 0);
  d.json = {{"value", word}};
  d.lines.push_back(row("value", hex(word, 4)));
  if (shape == ReplyShape::DeviceStatus) {
    d.json["selfPowered"] = (word & 1) != 0;
    d.json["remoteWakeup"] = (word & 2) != 0;
    d.lines.push_back(row("self-powered (bit 0)", (word & 1) ? "yes" : "no"));
    d.lines.push_back(row("remote wakeup (bit 1)", (word & 2) ? "yes" : "no"));
  } else if (shape == ReplyShape::EndpointStatus) {
    d.json["halted"] = (word & 1) != 0;
    d.lines.push_back(row("halted (bit 0)", (word & 1) ? "yes" : "no"));
  }
  return d;
}

// Two 32-bit values, low byte first, at offsets 0 and 4. Bytes past the eighth are ignored.
Decoding decodeUserParams(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return tooShort("the user parameters", 8, bytes.size());
  Decoding d;
  uint32_t first = le32(bytes, 0);
  uint32_t second = le32(bytes, 4);
  d.json = {{"params", {first, second}}};
  d.lines.push_back(row("param 0", std::to_string(first) + " (" + hex(first, 8) + ")"));
  d.lines.push_back(row("param 1", std::to_string(second) + " (" + hex(second, 8) + ")"));
  return d;
}

// Used for both vendor replies. Bytes 01 02 00 00 give 513, shown as 0x00000201.
Decoding decodeValue32(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return tooShort("a 32-bit value", 4, bytes.size());
  Decoding d;
  uint32_t value = le32(bytes, 0);
  d.json = {{"value", value}};
  d.lines.push_back(row("value", std::to_string(value) + " (" + hex(value, 8) + ")"));
  return d;
}

}  // namespace

// The span refers to the constant table, so it stays valid for the whole run.
std::span<const ControlCodeInfo> controlCodes() { return kControlCodes; }

// Matches the full 32-bit code, so a code that differs only in its method or access bits is not
// found. The pointer goes into the table and must not be freed.
const ControlCodeInfo* findControlCode(uint32_t code) {
  for (const ControlCodeInfo& info : kControlCodes) {
    if (info.code == code) return &info;
  }
  return nullptr;
}

// The first character decides: a digit starts a number, anything else is looked up as a name. The
// number need not be in the table. error is written only on failure.
std::optional<uint32_t> parseControlCode(std::string_view text, std::string& error) {
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
    // The prefix counts only with something after it. "0x" alone is read as decimal and fails at
    // the x, so it cannot pass as 0.
    bool isHex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    uint64_t value = 0;
    bool ok = true;
    for (size_t i = isHex ? 2 : 0; i < text.size() && ok; ++i) {
      int digit = isHex ? hexDigit(text[i])
                        : (std::isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0' : -1);
      if (digit < 0) {
        ok = false;
        break;
      }
      value = value * (isHex ? 16 : 10) + static_cast<uint64_t>(digit);
      // Tested after each digit, so the 64-bit value never gets far enough to wrap, however long
      // the text is.
      if (value > 0xFFFFFFFFull) ok = false;
    }
    if (ok) return static_cast<uint32_t>(value);
    error = "'" + std::string(text) + "' is not a 32-bit number (0x... or decimal)";
    return std::nullopt;
  }
  std::string wanted = upper(text);
  for (const ControlCodeInfo& info : kControlCodes) {
    std::string name = info.name;
    // Case does not matter and the prefix may be left out: "soft_reset" finds
    // IOCTL_VORLA_SOFT_RESET through the longer prefix, and "par_query_device_id" finds
    // IOCTL_PAR_QUERY_DEVICE_ID through the shorter one.
    if (wanted == name || "IOCTL_" + wanted == name || "IOCTL_VORLA_" + wanted == name) {
      return info.code;
    }
  }
  error = "unknown control code '" + std::string(text) + "' (see ioctl --list)";
  return std::nullopt;
}

CodeFields codeFields(uint32_t code) {
  // In the order device type, function, method, access. The code 0x00220034 splits into device
  // type 0x22, function 13, method 0 and access 0.
  return {code >> 16, (code >> 2) & 0xFFF, code & 3, (code >> 14) & 3};
}

// Device types other than these two come back as a hex number, so the result is never empty.
std::string deviceTypeName(uint32_t deviceType) {
  if (deviceType == FILE_DEVICE_UNKNOWN) return "FILE_DEVICE_UNKNOWN";
  if (deviceType == FILE_DEVICE_PARALLEL_PORT) return "FILE_DEVICE_PARALLEL_PORT";
  return hex(deviceType, 4);
}

const char* methodName(uint32_t method) {
  static const char* const names[] = {"METHOD_BUFFERED", "METHOD_IN_DIRECT", "METHOD_OUT_DIRECT",
                                      "METHOD_NEITHER"};
  // The mask keeps any argument inside the table. printList skips the first 7 characters of the
  // name, so each entry has to begin with "METHOD_".
  return names[method & 3];
}

const char* accessName(uint32_t access) {
  static const char* const names[] = {"FILE_ANY_ACCESS", "FILE_READ_ACCESS", "FILE_WRITE_ACCESS",
                                      "FILE_READ_ACCESS|FILE_WRITE_ACCESS"};
  return names[access & 3];
}

// Bytes are pairs of digits, with blanks allowed between pairs but not inside one: "1b45" and "1b
// 45" give the same two bytes, while "1 b" fails. Empty text gives an empty vector, which is a
// success and not nullopt.
std::optional<std::vector<uint8_t>> parseHexBytes(std::string_view text, std::string& error) {
  std::vector<uint8_t> bytes;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    int high = hexDigit(text[i]);
    if (high < 0) {
      // Positions in the messages count from 1.
      error = "'" + std::string(1, text[i]) + "' at position " + std::to_string(i + 1) +
              " is not a hex digit";
      return std::nullopt;
    }
    // Tests for the end of the text first, so text[i + 1] is read only when it exists. A blank or
    // the end after one digit is told apart from a wrong character, because the two get different
    // messages.
    bool pairEnds = i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\t';
    int low = pairEnds ? -1 : hexDigit(text[i + 1]);
    if (!pairEnds && low < 0) {
      error = "'" + std::string(1, text[i + 1]) + "' at position " + std::to_string(i + 2) +
              " is not a hex digit";
      return std::nullopt;
    }
    // Reached only when the pair ended early, since a wrong second character has already returned.
    if (low < 0) {
      error = "odd number of hex digits: '" + std::string(1, text[i]) + "' at position " +
              std::to_string(i + 1) + " has no second digit";
      return std::nullopt;
    }
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    i += 2;
  }
  return bytes;
}

std::string hexLines(std::span<const uint8_t> bytes, const std::string& indent) {
  // Finds the end of the last nonzero byte. A run of more than 16 trailing zeros is replaced by a
  // count: 1024 bytes with the last nonzero one at offset 49 give four lines of hex and "... and
  // 974 zero bytes".
  size_t shown = bytes.size();
  while (shown > 0 && bytes[shown - 1] == 0) --shown;
  // A short run of zeros reads better printed.
  if (bytes.size() - shown <= 16) shown = bytes.size();
  std::string out;
  char two[4];
  for (size_t i = 0; i < shown; ++i) {
    // The line break goes before each line but the first, so the result has none at the end and
    // empty input gives an empty string.
    if (i % 16 == 0) out += (i == 0 ? "" : "\n") + indent;
    std::snprintf(two, sizeof two, i % 16 == 0 ? "%02x" : " %02x", bytes[i]);
    out += two;
  }
  if (shown < bytes.size()) {
    // When all the bytes are zero and were cut, this is the only line and needs no break before
    // it.
    out += (shown == 0 ? "" : "\n") + indent + "... and " + std::to_string(bytes.size() - shown) +
           " zero bytes";
  }
  return out;
}

// The decoders check the length themselves, so a reply of any size may be passed. A new shape
// needs a case here, or its replies come back undecoded.
Decoding decodeReply(ReplyShape shape, std::span<const uint8_t> bytes) {
  switch (shape) {
    case ReplyShape::DeviceIdWithLength: return decodeDeviceIdWithLength(bytes);
    case ReplyShape::DeviceIdText:       return decodeDeviceIdText(bytes);
    case ReplyShape::PortStatus:         return decodePortStatus(bytes);
    case ReplyShape::DeviceDescriptor:   return decodeDeviceDescriptor(bytes);
    case ReplyShape::ConfigDescriptor:   return decodeConfigDescriptor(bytes);
    case ReplyShape::DeviceStatus:
    case ReplyShape::InterfaceStatus:
    case ReplyShape::EndpointStatus:     return decodeStatusWord(shape, bytes);
    case ReplyShape::UserParams:         return decodeUserParams(bytes);
    case ReplyShape::Value32:            return decodeValue32(bytes);
    // Codes that return nothing get an empty Decoding, which the report shows as no decoded lines.
    case ReplyShape::None:               break;
  }
  return {};
}

// Each byte is taken as the code point of the same number, so there is no invalid input and the
// result is valid UTF-8, as the JSON output needs. Bytes from 0x80 up become two: 0xE9 turns into
// C3 A9.
std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace lab

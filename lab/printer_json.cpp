// Reading and writing the printer description as JSON.
#include "printer_json.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace lab {

using nlohmann::json;

// The base class is initialised before field_, so field is still intact while the message is built
// and is moved from only afterwards. Field "device.class" with problem "unknown field" gives
// "device.class: unknown field"; an empty field gives the problem alone, without a leading colon.
PrinterJsonError::PrinterJsonError(std::string field, const std::string& problem)
    : std::runtime_error(field.empty() ? problem : field + ": " + problem),
      field_(std::move(field)) {}

namespace {

// The path of the member being read, for error messages.
class Path {
 public:
  explicit Path(std::string text = {}) : text_(std::move(text)) {}
  // An empty path stands for the root, so the first member gets no leading dot: root / "device" /
  // "class" gives "device.class". The parent path is left unchanged and can be reused for its
  // other members.
  Path operator/(std::string_view member) const {
    return Path(text_.empty() ? std::string(member) : text_ + "." + std::string(member));
  }
  // An index follows without a dot: "strings" with index 2 gives "strings[2]".
  Path operator[](std::size_t index) const {
    return Path(text_ + "[" + std::to_string(index) + "]");
  }
  // Being noreturn, this lets the readers below end in a fail call without a return value after
  // it.
  [[noreturn]] void fail(const std::string& problem) const { throw PrinterJsonError(text_, problem); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Bounds the value quoted in an error message, so that a large array or object cannot flood it: a
// dump of 41 or more bytes is cut to 37 plus three dots, 40 in total.
std::string shown(const json& value) {
  std::string text = value.dump();
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

// Reads an object's members one by one and refuses members it does not know,
// so that a misspelt field name is an error rather than silently ignored.
class Members {
 public:
  // Refusing a non-object here is what lets find and finish assume an object.
  Members(const json& object, Path path) : object_(object), path_(std::move(path)) {
    if (!object_.is_object()) path_.fail("expected an object, got " + shown(object_));
  }
  // Records the name even when the member is absent, because finish judges every key by this list.
  // Returns nullptr for an absent member; a member holding JSON null is present and gives a valid
  // pointer.
  const json* find(const char* name) {
    known_.emplace_back(name);
    auto it = object_.find(name);
    return it == object_.end() ? nullptr : &*it;
  }
  Path at(const char* name) const { return path_ / name; }
  // Must run after the last find: a key nobody has asked for by then is reported as unknown, even
  // if a later line would have read it.
  void finish() const {
    for (auto it = object_.begin(); it != object_.end(); ++it) {
      bool known = false;
      for (const std::string& name : known_) known = known || name == it.key();
      if (!known) (path_ / it.key()).fail("unknown field");
    }
  }

 private:
  // A reference, not a copy, so the JSON value has to outlive this reader.
  const json& object_;
  Path path_;
  std::vector<std::string> known_;
};

// An unsigned integer given as a number or as a string ("0x1209", "64").
std::uint64_t readUnsigned(const json& value, const Path& path, std::uint64_t max) {
  const std::string range = "expected an integer from 0 to " + std::to_string(max);
  std::uint64_t number = 0;
  // Whole numbers without a minus sign are stored as unsigned by the JSON parser, so from parsed
  // text only negative integers reach the next branch.
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    path.fail(range + ", got " + shown(value));
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    std::size_t used = 0;
    try {
      // Base 0 takes the base from the prefix: "0x1209" is 4617, "64" is 64 and "010" is octal 8.
      // stoull throws when there are no digits or the value overflows, and both end in the same
      // range error.
      number = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
      path.fail(range + ", got " + shown(value));
    }
    // stoull stops quietly at the first character it cannot use and wraps a negative number to a
    // huge one. For "12abc" used is 2 while the size is 5, so the text is refused; a leading sign
    // is refused outright.
    if (used != text.size() || text.empty() || text[0] == '-' || text[0] == '+')
      path.fail(range + ", got " + shown(value));
  } else {
    // Floating-point numbers end up here as well, so 12.0 is refused although its value is whole.
    path.fail(range + ", got " + shown(value));
  }
  if (number > max) path.fail(range + ", got " + shown(value));
  return number;
}

// The field's own type sets the limit, so the cast cannot lose bits: an 8-bit field takes 255 and
// refuses 256. An absent member leaves the field untouched, which is how default values survive.
template <typename T>
void readInto(Members& members, const char* name, T& field) {
  if (const json* value = members.find(name))
    field = static_cast<T>(readUnsigned(*value, members.at(name), std::numeric_limits<T>::max()));
}

// Tells three cases apart: an absent member keeps the current value, null clears it, and a number
// sets it. A given 0 is therefore a real value and not the same as null.
template <typename T>
void readOptional(Members& members, const char* name, std::optional<T>& field) {
  if (const json* value = members.find(name)) {
    if (value->is_null()) {
      field.reset();
    } else {
      field = static_cast<T>(readUnsigned(*value, members.at(name), std::numeric_limits<T>::max()));
    }
  }
}

// Strict about the type: 0, 1 and "true" are refused rather than converted. An absent member keeps
// the current value.
void readBool(Members& members, const char* name, bool& field) {
  if (const json* value = members.find(name)) {
    if (!value->is_boolean()) members.at(name).fail("expected true or false, got " + shown(*value));
    field = value->get<bool>();
  }
}

void readString(Members& members, const char* name, std::string& field) {
  if (const json* value = members.find(name)) {
    if (!value->is_string()) members.at(name).fail("expected a string, got " + shown(*value));
    field = value->get<std::string>();
  }
}

// Returns 0 to 15 for a digit in either letter case and -1 for other characters; readBytes relies
// on the negative result to report them.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes given as a hex string ("12 01 00 02", separators optional) or as an
// array of integers.
std::vector<std::uint8_t> readBytes(const json& value, const Path& path) {
  std::vector<std::uint8_t> bytes;
  if (value.is_array()) {
    // Elements go through readUnsigned, so [18, "0x01"] is accepted too, and an error names the
    // index, as in "data[1]".
    for (std::size_t i = 0; i < value.size(); ++i)
      bytes.push_back(static_cast<std::uint8_t>(readUnsigned(value[i], path[i], 255)));
    return bytes;
  }
  if (!value.is_string())
    path.fail("expected bytes as a hex string or an array of integers, got " + shown(value));
  const std::string text = value.get<std::string>();
  // Holds the first digit of a byte until its second one arrives; -1 means that no digit is
  // waiting.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == ',' || c == '-' || c == '\n' || c == '\t') {
      // A separator may stand between bytes but not inside one: "12 01" and "1201" give the same
      // two bytes, while "1 2" is refused instead of being read as 0x12.
      if (high >= 0) path.fail("odd number of hex digits in a byte");
      continue;
    }
    const int digit = hexDigit(c);
    if (digit < 0) path.fail(std::string("not a hex digit: '") + c + "'");
    if (high < 0) {
      high = digit;
    } else {
      // For "12" the waiting digit is 1 and the new one 2, giving 1 * 16 + 2 = 18, which is 0x12.
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  // Catches a digit left over at the end, as in "120". An empty string passes and gives no bytes.
  if (high >= 0) path.fail("odd number of hex digits");
  return bytes;
}

// Writes a form readBytes accepts, so bytes survive a round trip: 0x12 and 0x01 become "12 01",
// and an empty vector becomes an empty string.
std::string hexText(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    if (i) text += ' ';
    text += digits;
  }
  return text;
}

// The result is a JSON string, which readUnsigned reads back through its 0x prefix: 4617 becomes
// "0x1209".
std::string hex16(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

std::string hex8(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

// Builds a new list, so a given "extra" replaces the earlier one as a whole; nothing is merged.
// Each descriptor needs a type, while its contents come from "data" or are zero-filled from
// "length".
std::vector<emu::ExtraDescriptor> readExtra(const json& value, const Path& path) {
  if (!value.is_array()) path.fail("expected an array of descriptors, got " + shown(value));
  std::vector<emu::ExtraDescriptor> list;
  for (std::size_t i = 0; i < value.size(); ++i) {
    Members members(value[i], path[i]);
    emu::ExtraDescriptor descriptor;
    const json* type = members.find("type");
    if (!type) path[i].fail("missing field \"type\"");
    descriptor.type = static_cast<std::uint8_t>(readUnsigned(*type, members.at("type"), 255));
    const json* data = members.find("data");
    const json* length = members.find("length");
    // Both members are looked up before this test, so each is already known to finish whichever
    // one is used.
    if (data && length) path[i].fail("give either \"data\" or \"length\", not both");
    if (data) descriptor.body = readBytes(*data, members.at("data"));
    if (length) {
      const auto total = readUnsigned(*length, members.at("length"), 255);
      // The length counts the whole descriptor including its two header bytes, length and type. A
      // length of 9 therefore gives a body of 7 zero bytes, and a value below 2 would make the
      // subtraction wrap around.
      if (total < 2) members.at("length").fail("a descriptor is at least 2 bytes long");
      descriptor.body.assign(total - 2, 0);
    }
    // A descriptor's length is a single byte that also counts the two header bytes, so 255 - 2 =
    // 253 is the largest body. The "length" form is already capped at that size, so a failure here
    // can only come from "data".
    if (descriptor.body.size() > 253)
      members.at("data").fail("a descriptor body holds at most 253 bytes");
    members.finish();
    list.push_back(std::move(descriptor));
  }
  return list;
}

// Always writes "data", even for a descriptor that was given by "length"; its zero bytes are then
// spelled out and read back as the same body.
json extraToJson(const std::vector<emu::ExtraDescriptor>& extra) {
  json list = json::array();
  for (const auto& descriptor : extra)
    list.push_back({{"type", hex8(descriptor.type)}, {"data", hexText(descriptor.body)}});
  return list;
}

// The results are the USB transfer type codes held in the low two bits of an endpoint's
// attributes. Unknown names and non-strings share the error at the end; a numeric value belongs in
// "attributes" instead.
std::uint8_t readEndpointType(const json& value, const Path& path) {
  if (value.is_string()) {
    const std::string name = value.get<std::string>();
    if (name == "control") return 0;
    if (name == "isochronous") return 1;
    if (name == "bulk") return 2;
    if (name == "interrupt") return 3;
  }
  path.fail("expected \"bulk\", \"interrupt\", \"isochronous\" or \"control\", got " + shown(value));
}

emu::EndpointDescription readEndpoint(const json& value, const Path& path) {
  Members members(value, path);
  emu::EndpointDescription endpoint;
  const json* address = members.find("address");
  // The address is the one member an endpoint must give; the others keep the values of a newly
  // constructed description.
  if (!address) path.fail("missing field \"address\"");
  endpoint.address = static_cast<std::uint8_t>(readUnsigned(*address, members.at("address"), 255));
  const json* type = members.find("type");
  const json* attributes = members.find("attributes");
  // Both members write the same byte: "type" sets just the transfer type, leaving the higher bits
  // zero, while "attributes" gives all eight bits. Accepting both would make one silently override
  // the other.
  if (type && attributes) path.fail("give either \"type\" or \"attributes\", not both");
  if (type) endpoint.attributes = readEndpointType(*type, members.at("type"));
  if (attributes)
    endpoint.attributes = static_cast<std::uint8_t>(readUnsigned(*attributes, members.at("attributes"), 255));
  readInto(members, "max_packet_size", endpoint.maxPacketSize);
  readInto(members, "interval", endpoint.interval);
  if (const json* extra = members.find("extra")) endpoint.extra = readExtra(*extra, members.at("extra"));
  members.finish();
  return endpoint;
}

emu::InterfaceDescription readInterface(const json& value, const Path& path,
                                        const emu::InterfaceDescription& defaults) {
  Members members(value, path);
  // Starts from a copy of the caller's defaults, so a member that is not mentioned keeps the value
  // chosen there.
  emu::InterfaceDescription interface = defaults;
  readInto(members, "number", interface.number);
  readInto(members, "alternate_setting", interface.alternateSetting);
  readInto(members, "class", interface.interfaceClass);
  readInto(members, "subclass", interface.interfaceSubClass);
  readInto(members, "protocol", interface.interfaceProtocol);
  readInto(members, "string_index", interface.stringIndex);
  // Kept apart from the endpoints list and not compared with it here, so a description can state a
  // count that differs from the list's size.
  readOptional(members, "num_endpoints", interface.numEndpoints);
  if (const json* extra = members.find("extra")) interface.extra = readExtra(*extra, members.at("extra"));
  if (const json* endpoints = members.find("endpoints")) {
    if (!endpoints->is_array())
      members.at("endpoints").fail("expected an array of endpoints, got " + shown(*endpoints));
    // A given list replaces the default endpoints altogether: [] yields an interface with none,
    // whereas leaving the member out keeps the defaults.
    interface.endpoints.clear();
    for (std::size_t i = 0; i < endpoints->size(); ++i)
      interface.endpoints.push_back(readEndpoint((*endpoints)[i], members.at("endpoints")[i]));
  }
  members.finish();
  return interface;
}

// Edits c in place, so it must already hold the defaults. total_length and num_interfaces are
// stored as given and not checked against the interfaces read below.
void readConfiguration(const json& value, const Path& path, emu::ConfigurationDescription& c) {
  Members members(value, path);
  readInto(members, "value", c.value);
  readInto(members, "string_index", c.stringIndex);
  readOptional(members, "attributes", c.attributes);
  readInto(members, "max_power", c.maxPower);
  readOptional(members, "total_length", c.totalLength);
  readOptional(members, "num_interfaces", c.numInterfaces);
  if (const json* extra = members.find("extra")) c.extra = readExtra(*extra, members.at("extra"));
  if (const json* interfaces = members.find("interfaces")) {
    if (!interfaces->is_array())
      members.at("interfaces").fail("expected an array of interfaces, got " + shown(*interfaces));
    // The first interface left partly unsaid is the built-in printer
    // interface; further ones start from an interface without endpoints.
    const emu::ConfigurationDescription builtIn = c;
    // The copy above has to be taken before this clear, because the loop still draws its defaults
    // from the old list.
    c.interfaces.clear();
    for (std::size_t i = 0; i < interfaces->size(); ++i) {
      emu::InterfaceDescription defaults;
      // With one interface in the old list, entry 0 inherits all of it, while entry 1 starts from
      // an empty description numbered 1. An empty array leaves the configuration without
      // interfaces.
      if (i < builtIn.interfaces.size()) {
        defaults = builtIn.interfaces[i];
      } else {
        defaults.number = static_cast<std::uint8_t>(i);
      }
      c.interfaces.push_back(readInterface((*interfaces)[i], members.at("interfaces")[i], defaults));
    }
  }
  members.finish();
}

// Checks only that each number fits its field's type; whether the value makes sense for a USB
// device is not tested. Numbers may be plain or strings, so 4617 and "0x1209" mean the same
// vendor_id.
void readDevice(const json& value, const Path& path, emu::DeviceDescriptorFields& d) {
  Members members(value, path);
  readInto(members, "bcd_usb", d.bcdUSB);
  readInto(members, "class", d.deviceClass);
  readInto(members, "subclass", d.deviceSubClass);
  readInto(members, "protocol", d.deviceProtocol);
  readInto(members, "max_packet_size0", d.maxPacketSize0);
  readInto(members, "vendor_id", d.vendorId);
  readInto(members, "product_id", d.productId);
  readInto(members, "bcd_device", d.bcdDevice);
  readInto(members, "manufacturer_index", d.manufacturerIndex);
  readInto(members, "product_index", d.productIndex);
  readInto(members, "serial_number_index", d.serialNumberIndex);
  readInto(members, "num_configurations", d.numConfigurations);
  members.finish();
}

void readDeviceId(const json& value, const Path& path, emu::DeviceIdReply& id) {
  if (value.is_string()) {
    // The short string form starts from a fresh reply, dropping a length field or raw bytes held
    // by the defaults. The object form below changes only the members it names.
    id = emu::DeviceIdReply{};
    id.text = value.get<std::string>();
    return;
  }
  Members members(value, path);
  readString(members, "text", id.text);
  readOptional(members, "length_field", id.lengthField);
  if (const json* raw = members.find("raw")) {
    if (raw->is_null()) {
      id.raw.reset();
    } else {
      id.raw = readBytes(*raw, members.at("raw"));
    }
  }
  members.finish();
  // An IEEE 1284 device ID begins with a 16-bit length that counts its own two bytes, which leaves
  // 65535 - 2 = 65533 bytes for the text.
  if (id.text.size() > 0xFFFD) members.at("text").fail("at most 65533 bytes");
}

// The position of a name is the numeric state it stands for, matching the Windows power state
// enumerations: "S0" is 1 and "S5" is 6. Reading and writing both index these tables, so
// reordering one changes the meaning of existing files.
constexpr const char* kSystemStateNames[7] = {"unspecified", "S0", "S1", "S2", "S3", "S4", "S5"};
constexpr const char* kDeviceStateNames[5] = {"unspecified", "D0", "D1", "D2", "D3"};

// Takes a name or the number behind it. Among the device states "D2" and 3 both give 3, because
// index 0 is "unspecified"; the string "3" is refused.
std::uint8_t readPowerState(const json& value, const Path& path, const char* const* names,
                            std::size_t count) {
  if (value.is_string()) {
    const std::string name = value.get<std::string>();
    for (std::size_t i = 0; i < count; ++i)
      if (name == names[i]) return static_cast<std::uint8_t>(i);
  }
  if (value.is_number_unsigned() && value.get<std::uint64_t>() < count)
    return static_cast<std::uint8_t>(value.get<std::uint64_t>());
  // Reached when neither form matched; the choices are taken from the table, so the message keeps
  // in step with it.
  std::string choices;
  for (std::size_t i = 0; i < count; ++i) choices += std::string(i ? ", " : "") + names[i];
  path.fail("expected one of " + choices + ", got " + shown(value));
}

void readPower(const json& value, const Path& path, emu::PowerCapabilities& power) {
  Members members(value, path);
  if (const json* states = members.find("device_state")) {
    // The nested object gets its own reader, so a misspelt state name is caught by its own finish
    // and reported under "device_state". States that are not listed keep their defaults.
    Members byState(*states, members.at("device_state"));
    for (std::size_t s = 0; s < 7; ++s) {
      if (const json* state = byState.find(kSystemStateNames[s]))
        power.deviceState[s] =
            readPowerState(*state, byState.at(kSystemStateNames[s]), kDeviceStateNames, 5);
    }
    byState.finish();
  }
  if (const json* wake = members.find("device_wake"))
    power.deviceWake = readPowerState(*wake, members.at("device_wake"), kDeviceStateNames, 5);
  if (const json* wake = members.find("system_wake"))
    power.systemWake = readPowerState(*wake, members.at("system_wake"), kSystemStateNames, 7);
  readBool(members, "device_d1", power.deviceD1);
  readBool(members, "device_d2", power.deviceD2);
  readBool(members, "wake_from_d0", power.wakeFromD0);
  readBool(members, "wake_from_d1", power.wakeFromD1);
  readBool(members, "wake_from_d2", power.wakeFromD2);
  readBool(members, "wake_from_d3", power.wakeFromD3);
  members.finish();
}

std::vector<std::uint8_t> readMessage(const json& value, const Path& path) {
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    // The string's bytes are taken as they are, without a terminating zero, so "ab" gives the two
    // bytes 0x61 and 0x62.
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  Members members(value, path);
  const json* text = members.find("text");
  const json* hex = members.find("hex");
  // Runs before the test below so that a misspelt key is reported by name, and not as a missing
  // "text" or "hex".
  members.finish();
  // The two tests are equal when both members are present or both are absent, and either case is
  // refused. Past this line, text is non-null whenever hex is null.
  if ((text != nullptr) == (hex != nullptr)) path.fail("give exactly one of \"text\" or \"hex\"");
  if (hex) return readBytes(*hex, members.at("hex"));
  if (!text->is_string()) members.at("text").fail("expected a string, got " + shown(*text));
  const std::string bytes = text->get<std::string>();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

emu::ReplyMode readReplyMode(const json& value, const Path& path) {
  if (value.is_string()) {
    const std::string name = value.get<std::string>();
    if (name == "answer") return emu::ReplyMode::Answer;
    if (name == "stall") return emu::ReplyMode::Stall;
    if (name == "silence") return emu::ReplyMode::Silence;
  }
  path.fail("expected \"answer\", \"stall\" or \"silence\", got " + shown(value));
}

// These names must match the ones readReplyMode accepts, or written descriptions could not be read
// back. The return after the switch covers a value outside the enumeration.
const char* replyModeName(emu::ReplyMode mode) {
  switch (mode) {
    case emu::ReplyMode::Answer: return "answer";
    case emu::ReplyMode::Stall: return "stall";
    case emu::ReplyMode::Silence: return "silence";
  }
  return "answer";
}

emu::Reply readReply(const json& value, const Path& path) {
  emu::Reply reply;
  if (value.is_string()) {
    // The short form "stall" means the same as {"mode": "stall"}; the delay keeps its initial
    // value.
    reply.mode = readReplyMode(value, path);
    return reply;
  }
  Members members(value, path);
  if (const json* mode = members.find("mode")) reply.mode = readReplyMode(*mode, members.at("mode"));
  if (const json* delay = members.find("delay_ms")) {
    // Emulated milliseconds, fractions allowed, kept in 100 ns units.
    if (!delay->is_number() || delay->get<double>() < 0 || !std::isfinite(delay->get<double>()) ||
        delay->get<double>() > 1e9)
      members.at("delay_ms").fail("expected a number of milliseconds from 0 to 1e9, got " +
                                  shown(*delay));
    // One millisecond is 10000 units of 100 ns, so 2.5 becomes 25000, and the upper limit of 1e9
    // becomes 1e13, which fits 64 bits. Rounding instead of truncating keeps a product that falls
    // just below a whole number from losing a unit.
    reply.delay = static_cast<std::int64_t>(std::llround(delay->get<double>() * 10000.0));
  }
  members.finish();
  return reply;
}

// Reverses readReply: a delay of 25000 units is written as 2.5, and a zero delay is left out.
json replyToJson(const emu::Reply& reply) {
  json out = {{"mode", replyModeName(reply.mode)}};
  if (reply.delay != 0) out["delay_ms"] = static_cast<double>(reply.delay) / 10000.0;
  return out;
}

}  // namespace

emu::PrinterDescription printerFromJson(const json& value) {
  const Path root;
  Members members(value, root);
  // The speed is read before everything else because it selects the default description that all
  // later members modify. Without the member, full speed applies.
  emu::UsbSpeed speed = emu::UsbSpeed::Full;
  if (const json* s = members.find("speed")) {
    // Comparing a JSON value that is not a string with text simply yields false, so numbers and
    // null reach the error branch too.
    if (*s == "full") {
      speed = emu::UsbSpeed::Full;
    } else if (*s == "high") {
      speed = emu::UsbSpeed::High;
    } else {
      members.at("speed").fail("expected \"full\" or \"high\", got " + shown(*s));
    }
  }
  emu::PrinterDescription d = emu::defaultPrinterDescription(speed);
  if (const json* device = members.find("device")) readDevice(*device, members.at("device"), d.device);
  if (const json* c = members.find("configuration"))
    readConfiguration(*c, members.at("configuration"), d.configuration);
  if (const json* strings = members.find("strings")) {
    if (!strings->is_array())
      members.at("strings").fail("expected an array of strings, got " + shown(*strings));
    // The given list replaces the default strings as a whole; entries are not merged by position.
    d.strings.clear();
    for (std::size_t i = 0; i < strings->size(); ++i) {
      if (!(*strings)[i].is_string())
        members.at("strings")[i].fail("expected a string, got " + shown((*strings)[i]));
      d.strings.push_back((*strings)[i].get<std::string>());
    }
  }
  // Raw bytes are stored beside the structured fields and do not switch them off: "device" and
  // "configuration" are still read and checked.
  if (const json* raw = members.find("raw_device_descriptor"))
    d.rawDeviceDescriptor = readBytes(*raw, members.at("raw_device_descriptor"));
  if (const json* raw = members.find("raw_configuration_descriptor"))
    d.rawConfigurationDescriptor = readBytes(*raw, members.at("raw_configuration_descriptor"));
  if (const json* id = members.find("device_id")) readDeviceId(*id, members.at("device_id"), d.deviceId);
  readInto(members, "port_status", d.portStatus);
  readInto(members, "vendor_flags", d.vendorFlags);
  if (const json* value4 = members.find("vendor_value")) {
    const auto bytes = readBytes(*value4, members.at("vendor_value"));
    // Has to come before the copy, which writes as many bytes as were read into the fixed field
    // d.vendorValue.
    if (bytes.size() != 4) members.at("vendor_value").fail("expected exactly 4 bytes");
    std::copy(bytes.begin(), bytes.end(), d.vendorValue.begin());
  }
  readInto(members, "device_status", d.deviceStatus);
  readInto(members, "interface_status", d.interfaceStatus);
  readInto(members, "endpoint_status", d.endpointStatus);
  readBool(members, "self_powered", d.selfPowered);
  readBool(members, "remote_wake", d.remoteWake);
  if (const json* power = members.find("power")) readPower(*power, members.at("power"), d.power);
  if (const json* messages = members.find("in_messages")) {
    if (!messages->is_array())
      members.at("in_messages").fail("expected an array of messages, got " + shown(*messages));
    // Messages are added in array order, behind those the default description may already hold.
    for (std::size_t i = 0; i < messages->size(); ++i)
      d.inMessages.push_back(readMessage((*messages)[i], members.at("in_messages")[i]));
  }
  readOptional(members, "stall_out_after_bytes", d.stallOutAfterBytes);
  readBool(members, "keep_received", d.keepReceived);
  if (const json* replies = members.find("replies")) {
    Members byRequest(*replies, members.at("replies"));
    // The accepted keys come from printerRequestName, so this loop relies on the request values
    // running from 0 to kPrinterRequestCount - 1. A listed request gets a newly built reply:
    // {"delay_ms": 5} does not inherit the default description's mode. Unlisted requests keep
    // their default reply.
    for (std::size_t i = 0; i < emu::kPrinterRequestCount; ++i) {
      const auto request = static_cast<emu::PrinterRequest>(i);
      const char* name = emu::printerRequestName(request);
      if (const json* reply = byRequest.find(name)) d.reply(request) = readReply(*reply, byRequest.at(name));
    }
    byRequest.finish();
  }
  // Comes last, since the members looked up along the way decide which top-level keys count as
  // known.
  members.finish();
  return d;
}

emu::PrinterDescription printerFromJsonText(std::string_view text) {
  json value;
  try {
    value = json::parse(text);
  } catch (const json::parse_error& error) {
    // The field stays empty because no member can be blamed yet; the library's own message tells
    // where parsing stopped.
    throw PrinterJsonError({}, std::string("not valid JSON: ") + error.what());
  }
  return printerFromJson(value);
}

std::optional<std::string> parsePrinterJson(std::string_view text, emu::PrinterDescription& out) {
  try {
    // The assignment happens only once the whole text has been read, so on failure out keeps its
    // previous value. Exceptions other than PrinterJsonError are not turned into a message and
    // pass through to the caller.
    out = printerFromJsonText(text);
    return std::nullopt;
  } catch (const PrinterJsonError& error) {
    return std::string(error.what());
  }
}

// Writes the member names that printerFromJson reads. Keys come out in alphabetical order, as
// nlohmann::json sorts them, and not in the order of the assignments below.
json printerToJson(const emu::PrinterDescription& d) {
  json out;
  out["speed"] = d.speed == emu::UsbSpeed::High ? "high" : "full";
  out["device"] = {
      {"bcd_usb", hex16(d.device.bcdUSB)},
      {"class", d.device.deviceClass},
      {"subclass", d.device.deviceSubClass},
      {"protocol", d.device.deviceProtocol},
      {"max_packet_size0", d.device.maxPacketSize0},
      {"vendor_id", hex16(d.device.vendorId)},
      {"product_id", hex16(d.device.productId)},
      {"bcd_device", hex16(d.device.bcdDevice)},
      {"manufacturer_index", d.device.manufacturerIndex},
      {"product_index", d.device.productIndex},
      {"serial_number_index", d.device.serialNumberIndex},
      {"num_configurations", d.device.numConfigurations},
  };
  const emu::ConfigurationDescription& c = d.configuration;
  json configuration = {{"value", c.value}, {"string_index", c.stringIndex}, {"max_power", c.maxPower}};
  // Optional values are written only when set. A reader then finds no key and keeps its own
  // default, which is not the same as reading null.
  if (c.attributes) configuration["attributes"] = hex8(*c.attributes);
  if (c.totalLength) configuration["total_length"] = *c.totalLength;
  if (c.numInterfaces) configuration["num_interfaces"] = *c.numInterfaces;
  configuration["extra"] = extraToJson(c.extra);
  json interfaces = json::array();
  for (const auto& i : c.interfaces) {
    json interface = {{"number", i.number},
                      {"alternate_setting", i.alternateSetting},
                      {"class", i.interfaceClass},
                      {"subclass", i.interfaceSubClass},
                      {"protocol", i.interfaceProtocol},
                      {"string_index", i.stringIndex}};
    if (i.numEndpoints) interface["num_endpoints"] = *i.numEndpoints;
    interface["extra"] = extraToJson(i.extra);
    json endpoints = json::array();
    // Attributes are written as a number and not as a "type" name, so bits above the two transfer
    // type bits are kept.
    for (const auto& e : i.endpoints) {
      endpoints.push_back({{"address", hex8(e.address)},
                           {"attributes", e.attributes},
                           {"max_packet_size", e.maxPacketSize},
                           {"interval", e.interval},
                           {"extra", extraToJson(e.extra)}});
    }
    interface["endpoints"] = endpoints;
    interfaces.push_back(interface);
  }
  configuration["interfaces"] = interfaces;
  out["configuration"] = configuration;
  out["strings"] = d.strings;
  if (d.rawDeviceDescriptor) out["raw_device_descriptor"] = hexText(*d.rawDeviceDescriptor);
  if (d.rawConfigurationDescriptor)
    out["raw_configuration_descriptor"] = hexText(*d.rawConfigurationDescriptor);
  json id = {{"text", d.deviceId.text}};
  if (d.deviceId.lengthField) id["length_field"] = *d.deviceId.lengthField;
  if (d.deviceId.raw) id["raw"] = hexText(*d.deviceId.raw);
  out["device_id"] = id;
  out["port_status"] = hex8(d.portStatus);
  out["vendor_flags"] = hex8(d.vendorFlags);
  // Copied into a vector because hexText accepts nothing else; the four bytes become text such as
  // "01 02 03 04".
  out["vendor_value"] =
      hexText(std::vector<std::uint8_t>(d.vendorValue.begin(), d.vendorValue.end()));
  out["device_status"] = hex16(d.deviceStatus);
  out["interface_status"] = hex16(d.interfaceStatus);
  out["endpoint_status"] = hex16(d.endpointStatus);
  out["self_powered"] = d.selfPowered;
  out["remote_wake"] = d.remoteWake;
  json states = json::object();
  for (std::size_t s = 0; s < 7; ++s) {
    const std::uint8_t state = d.power.deviceState[s];
    // The comparison guards the table lookup: a state of 5 or more has no name and is written as a
    // bare number.
    states[kSystemStateNames[s]] = state < 5 ? json(kDeviceStateNames[state]) : json(state);
  }
  out["power"] = {
      {"device_state", states},
      {"device_wake", d.power.deviceWake < 5 ? json(kDeviceStateNames[d.power.deviceWake])
                                             : json(d.power.deviceWake)},
      {"system_wake", d.power.systemWake < 7 ? json(kSystemStateNames[d.power.systemWake])
                                             : json(d.power.systemWake)},
      {"device_d1", d.power.deviceD1},
      {"device_d2", d.power.deviceD2},
      {"wake_from_d0", d.power.wakeFromD0},
      {"wake_from_d1", d.power.wakeFromD1},
      {"wake_from_d2", d.power.wakeFromD2},
      {"wake_from_d3", d.power.wakeFromD3},
  };
  json messages = json::array();
  // Messages are written as hex even if they were given as text, since dump throws on strings that
  // are not valid UTF-8 and a message may hold arbitrary bytes. "ab" becomes {"hex": "61 62"}.
  for (const auto& message : d.inMessages) messages.push_back({{"hex", hexText(message)}});
  out["in_messages"] = messages;
  if (d.stallOutAfterBytes) out["stall_out_after_bytes"] = *d.stallOutAfterBytes;
  out["keep_received"] = d.keepReceived;
  json replies = json::object();
  for (std::size_t i = 0; i < emu::kPrinterRequestCount; ++i) {
    const auto request = static_cast<emu::PrinterRequest>(i);
    replies[emu::printerRequestName(request)] = replyToJson(d.reply(request));
  }
  out["replies"] = replies;
  return out;
}

}  // namespace lab

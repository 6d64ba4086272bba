// The driver's control codes as the lab knows them: the table (name, number,
// what each returns and how much output it wants), the parts of a code, and
// decoders that turn the bytes a code returned into named facts. The
// decoders are pure: they read only the bytes they are given and never past
// them, whatever lengths those bytes claim.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lab {

// The known shapes of a control code's output.
enum class ReplyShape {
  None,                // no output
  DeviceIdWithLength,  // the IEEE 1284 reply as the printer sent it: 2-byte length, text
  DeviceIdText,        // the IEEE 1284 text alone
  PortStatus,          // the printer-class port status byte
  DeviceDescriptor,
  ConfigDescriptor,    // configuration descriptor and everything under it
  DeviceStatus,        // USB status words
  InterfaceStatus,
  EndpointStatus,
  UserParams,          // two 32-bit values
  Value32,             // one 32-bit little-endian value
};

struct ControlCodeInfo {
  const char* name;        // "IOCTL_VORLA_GET_DEVICE_ID"
  uint32_t code;
  const char* returns;     // what the code returns, in a few words
  uint32_t outputLength;   // the output length a caller would naturally give
  ReplyShape shape;
};

// Every control code the driver serves, in the order of their functions.
std::span<const ControlCodeInfo> controlCodes();
const ControlCodeInfo* findControlCode(uint32_t code);

// A control code by name (case-insensitive; "IOCTL_" or "IOCTL_VORLA_" may be
// left out) or by number (0x... or decimal, any 32-bit value). nullopt with
// `error` set when it is neither.
std::optional<uint32_t> parseControlCode(std::string_view text, std::string& error);

// The parts of a control code.
struct CodeFields {
  uint32_t deviceType;
  uint32_t function;
  uint32_t method;
  uint32_t access;
};
CodeFields codeFields(uint32_t code);
std::string deviceTypeName(uint32_t deviceType);  // "FILE_DEVICE_UNKNOWN", or hex
const char* methodName(uint32_t method);          // "METHOD_BUFFERED" ...
const char* accessName(uint32_t access);          // "FILE_ANY_ACCESS" ...
constexpr uint32_t kMethodNeither = 3;

// Hex bytes: pairs of hex digits, with spaces allowed between pairs
// ("01 00 00 00", "01000000 02000000"). nullopt with `error` set otherwise.
std::optional<std::vector<uint8_t>> parseHexBytes(std::string_view text, std::string& error);

// The bytes in hex for people: 16 to a line with `indent` in front; a run of
// zeros at the end is counted, not printed.
std::string hexLines(std::span<const uint8_t> bytes, const std::string& indent);

// What the bytes of a reply say.
struct Decoding {
  nlohmann::ordered_json json;     // null when the shape has nothing to decode
  std::vector<std::string> lines;  // the same facts for people, one a line
};
Decoding decodeReply(ReplyShape shape, std::span<const uint8_t> bytes);

// Latin-1 bytes (as device IDs come) as UTF-8.
std::string latin1ToUtf8(std::string_view bytes);

}  // namespace lab

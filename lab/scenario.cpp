// Reading a scenario file: every member checked before anything runs.
#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <set>

#include "emu/verifier.h"
#include "ioctl_decode.h"
#include "printer_json.h"

namespace lab {

using nlohmann::json;

// Parses a scenario's JSON text and checks it in full, so that a malformed file is refused with
// the place of its first problem before a step is run. parseScenario checks the top level, then
// takes the steps in file order: findKind looks up the step's row in the stepKinds table, and
// checkStep tests members and expectations against that row and then the rules between members. A
// Names object is carried from step to step, so a step can refer only to what an earlier one made.
// Problems leave as a ScenarioError, with a member path for content or a line and column for
// syntax.
ScenarioError::ScenarioError(std::string path, const std::string& problem)
    : std::runtime_error(path.empty() ? problem : path + ": " + problem), path_(std::move(path)) {}

// For text that is not JSON at all: there is no member to name yet, so the position stands in the
// message and in its own fields, and no path is set.
ScenarioError::ScenarioError(std::size_t line, std::size_t column, const std::string& problem)
    : std::runtime_error("line " + std::to_string(line) + ", column " + std::to_string(column) +
                         ": " + problem),
      line_(line),
      column_(column) {}

// Failures at the end count as much as failed steps. An outcome with no steps and no end failures
// passes, and whether the run was stopped early is not looked at here.
bool ScenarioOutcome::passed() const {
  if (!endFailures.empty()) return false;
  for (const StepOutcome& step : steps) {
    if (!step.failures.empty()) return false;
  }
  return true;
}

namespace {

// Quotes the offending value in an error message, cut to 37 bytes and three dots when its JSON
// text is longer than 40, so that a large object or array does not swamp the message.
std::string shown(const json& value) {
  std::string text = value.dump();
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

// What a member of a step holds.
enum class Arg {
  Count,          // an integer from 0 to 2^32 - 1
  Milliseconds,   // emulated milliseconds, 0 to a day
  Text,           // any string
  Flag,           // true or false
  Hex,            // bytes in hex
  Endpoint,       // 0x01, 130, "0x82", "out", "in"
  Code,           // a control code's name or number
  SleepState,     // "S1" .. "S5"
  Address,        // "null" or "invalid"
  Node,           // "printer" or "child"
  Access,         // "read", "write", "read_write"
  Name,           // a handle or request name
  Printer,        // a whole printer description
  PrinterMember,  // replies, in_messages, stall_out_after_bytes: checked together
  Tag,            // a pool tag: four characters or a number
};

// What an expectation compares.
enum class Expect {
  Status,  // an NTSTATUS name or 0x value
  Count,   // an unsigned integer
  Hex,     // bytes in hex
  Sha256,  // 64 hex digits
  Rules,   // verifier rule names
  Text,    // a string
  Field,   // any JSON value, compared with the step's field of that name
};

// One row of the step table. The args say which members are accepted and of what type, not which
// are required: that is tested in checkStep. The expects leave out "violations" and "injected",
// which checkStep adds for every kind. The pointers refer to string literals, so rows can be
// copied freely.
struct StepKind {
  const char* name;
  std::vector<std::pair<const char*, Arg>> args;
  std::vector<const char*> expects;
};

// Shared by the steps that can yield data: read uses it as it is, ioctl and await extend it
// through join.
const std::vector<const char*> kDataExpects = {"status",     "returned", "information",
                                               "out_hex",    "bytes",    "sha256",
                                               "prefix_hex", "text",     "took_ms"};

// Takes the first list by value, so extending it for one row leaves kDataExpects as it was.
std::vector<const char*> join(std::vector<const char*> a, const std::vector<const char*>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The one list of step kinds, built on the first call. findKind hands out pointers into it, so it
// must not change afterwards. Its order is the order of the names in error messages. A new row
// alone gets its member types checked; required members, rules between members and whether it
// needs a printer belong in checkStep.
const std::vector<StepKind>& stepKinds() {
  static const std::vector<StepKind> kinds = {
      // machine
      {"plug", {{"printer", Arg::Printer}}, {"status", "devnode", "child"}},
      {"unplug", {}, {"status", "devnode"}},
      {"remove", {{"node", Arg::Node}}, {"status", "devnode"}},
      {"query_remove", {{"node", Arg::Node}}, {"status", "devnode"}},
      {"cancel_remove", {{"node", Arg::Node}}, {"status", "devnode"}},
      {"query_stop", {{"node", Arg::Node}}, {"status", "devnode"}},
      {"cancel_stop", {{"node", Arg::Node}}, {"status", "devnode"}},
      {"stop", {{"node", Arg::Node}}, {"status", "devnode"}},
      {"start", {{"node", Arg::Node}}, {"status", "devnode"}},
      {"rebalance", {{"node", Arg::Node}}, {"status", "devnode"}},
      {"disable", {{"node", Arg::Node}}, {"status", "devnode"}},
      {"enable", {{"node", Arg::Node}}, {"status", "devnode"}},
      {"sleep", {{"state", Arg::SleepState}}, {"status", "system"}},
      {"wake", {}, {"status", "system"}},
      {"arm_wake", {{"state", Arg::SleepState}}, {"status"}},
      {"remote_wake", {}, {"signalled", "system"}},
      {"wait", {{"ms", Arg::Milliseconds}}, {"time_ms"}},
      // I/O
      {"open",
       {{"name", Arg::Text}, {"pipe", Arg::Count}, {"as", Arg::Name}, {"access", Arg::Access}},
       {"status", "path"}},
      {"close", {{"handle", Arg::Name}}, {"status"}},
      {"write",
       {{"handle", Arg::Name},
        {"bytes", Arg::Count},
        {"hex", Arg::Hex},
        {"file", Arg::Text},
        {"async", Arg::Flag},
        {"as", Arg::Name}},
       {"status", "returned", "information", "took_ms"}},
      {"read",
       {{"handle", Arg::Name}, {"length", Arg::Count}, {"async", Arg::Flag}, {"as", Arg::Name}},
       kDataExpects},
      {"ioctl",
       {{"handle", Arg::Name},
        {"code", Arg::Code},
        {"in_hex", Arg::Hex},
        {"out_length", Arg::Count},
        {"address", Arg::Address},
        {"async", Arg::Flag},
        {"as", Arg::Name}},
       join(kDataExpects, {"decoded"})},
      {"await",
       {{"request", Arg::Name}, {"timeout_ms", Arg::Milliseconds}},
       join(kDataExpects, {"done", "decoded"})},
      {"cancel", {{"request", Arg::Name}}, {"cancelled"}},
      {"print",
       {{"bytes", Arg::Count},
        {"hex", Arg::Hex},
        {"file", Arg::Text},
        {"timeout_ms", Arg::Milliseconds}},
       {"status", "sent", "writes", "short_writes", "pipe_resets", "timed_out", "took_ms"}},
      // printer
      {"printer",
       {{"replies", Arg::PrinterMember},
        {"in_messages", Arg::PrinterMember},
        {"stall_out_after_bytes", Arg::PrinterMember}},
       {}},
      {"hold", {{"endpoint", Arg::Endpoint}, {"count", Arg::Count}}, {"queued"}},
      {"release", {{"endpoint", Arg::Endpoint}, {"count", Arg::Count}}, {"released"}},
      {"fault",
       {{"routine", Arg::Text},
        {"site", Arg::Text},
        {"tag", Arg::Tag},
        {"nth", Arg::Count},
        {"count", Arg::Count}},
       {}},
      // inspection
      {"child",
       {},
       {"present", "state", "instance_path", "DeviceID", "HardwareIDs", "CompatibleIDs",
        "InstanceID", "Description", "Location", "PortName"}},
      {"received",
       {{"clear", Arg::Flag}},
       {"bytes", "sha256", "prefix_hex", "out_hex", "text", "written", "soft_resets"}},
      {"state",
       {},
       {"devnode", "handles", "Flags", "DeviceStarted", "StopPending", "RemovePending",
        "DeviceRemoved", "WaitWakeEnabled", "SelfPowerPending", "PendingIoCount", "OpenPipeCount",
        "PowerDownLevel", "DevicePower", "MaximumTransferSize", "VendorFlags", "pipes"}},
      {"power",
       {},
       {"system", "port", "pdo_recorded", "fdo_recorded", "wait_wake_pending", "wake_status",
        "requests"}},
      {"verifier", {}, {"recorded"}},
  };
  return kinds;
}

// The comparison is exact, case included. A null result means an unknown step, which parseScenario
// reports with the list of known names.
const StepKind* findKind(const std::string& name) {
  for (const StepKind& form : stepKinds()) {
    if (name == form.name) return &form;
  }
  return nullptr;
}

// The type hangs on the name alone, so a name is checked alike in whatever step uses it. Names not
// listed here fall to Field, whose value is not checked: "took_ms" or "devnode" may hold any JSON
// value. Whether the step knows the name at all is settled earlier, in checkStep.
Expect expectKind(const std::string& name) {
  if (name == "status" || name == "returned") return Expect::Status;
  if (name == "information" || name == "bytes" || name == "injected") return Expect::Count;
  if (name == "out_hex" || name == "prefix_hex") return Expect::Hex;
  if (name == "sha256") return Expect::Sha256;
  if (name == "violations") return Expect::Rules;
  if (name == "text") return Expect::Text;
  return Expect::Field;
}

std::string stepNameList() {
  std::string names;
  for (const StepKind& form : stepKinds())
    names += (names.empty() ? "" : ", ") + std::string(form.name);
  return names;
}

// Line and column (1-based) of a byte offset.
std::pair<std::size_t, std::size_t> lineAndColumn(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// Does not return, which lets callers read a value straight after a failed test and lets
// readPrinter end its catch block without a result. An empty path stands for the whole document.
[[noreturn]] void fail(const std::string& path, const std::string& problem) {
  throw ScenarioError(path, problem);
}

uint64_t readCount(const json& value, const std::string& path, uint64_t max) {
  // The JSON library keeps non-negative integers as unsigned, so -1, 1.0 and "1" all fail the
  // first test. That test must come first: it keeps get away from values of another type.
  if (!value.is_number_unsigned() || value.get<uint64_t>() > max) {
    fail(path, "expected an integer from 0 to " + std::to_string(max) + ", got " + shown(value));
  }
  return value.get<uint64_t>();
}

bool isHexDigits(const std::string& text) {
  // The lambda takes unsigned char because isxdigit is undefined for negative values. An empty
  // text counts as all digits, so callers check the length themselves.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

void checkHex(const json& value, const std::string& path) {
  if (!value.is_string()) fail(path, "expected bytes in hex (\"1b 45\"), got " + shown(value));
  std::string error;
  // The decoded bytes are dropped: this is a check, and the step keeps the text as it was written.
  if (!parseHexBytes(value.get<std::string>(), error)) fail(path, error);
}

// The list of names is for the message, quoted as they must be written in the file: "null",
// "invalid". Matching is exact, so "s1" is not taken for "S1".
void checkOneOf(const json& value, const std::string& path, const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "\"" : ", \"") + name + "\"";
  if (!value.is_string() ||
      std::find(names.begin(), names.end(), value.get<std::string>()) == names.end()) {
    fail(path, "expected one of " + list + ", got " + shown(value));
  }
}

void checkEndpoint(const json& value, const std::string& path) {
  // A number has to fit one byte, so 130 passes and 256 fails. A negative or fractional number is
  // not unsigned and falls through to the general message at the end.
  if (value.is_number_unsigned()) {
    readCount(value, path, 255);
    return;
  }
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text == "out" || text == "in") return;
    // Takes "0x" with one or two hex digits: "0x82" has four characters and passes, "0x" alone and
    // "0x123" do not. Decimal text such as "130" is refused, though the number 130 is accepted.
    if (text.size() > 2 && text.size() <= 4 && text[0] == '0' &&
        (text[1] == 'x' || text[1] == 'X') && isHexDigits(text.substr(2))) {
      return;
    }
  }
  fail(path,
       "expected an endpoint address (1, \"0x82\") or \"out\" or \"in\", got " + shown(value));
}

// The members of a description a "printer" step changes, read as the
// description reads them.
void checkPrinterChange(const json& value, const std::string& path) {
  // Reads the changes as if they were a whole description and drops the result. When the error
  // names a field, the field moves into the path and is taken off the message with the two
  // characters after it: for "replies" the message is kept from position 7 + 2 = 9, and the path
  // ends in ".replies". The message must therefore begin with the field name.
  try {
    printerFromJson(value);
  } catch (const PrinterJsonError& error) {
    fail(path + (error.field().empty() ? "" : "." + error.field()),
         std::string(error.what()).substr(error.field().empty() ? 0 : error.field().size() + 2));
  }
}

// Moves a field named by the error into the path in the same way as checkPrinterChange, but keeps
// the description. It serves the scenario's own printer as well as that of a "plug" step.
emu::PrinterDescription readPrinter(const json& value, const std::string& path) {
  try {
    return printerFromJson(value);
  } catch (const PrinterJsonError& error) {
    std::string field = error.field();
    std::string problem = error.what();
    if (!field.empty()) problem = problem.substr(field.size() + 2);
    fail(path + (field.empty() ? "" : "." + field), problem);
  }
}

// Checks one member by itself and either returns or throws. checkStep relies on this having passed
// before it reads a member with get, which would otherwise throw the library's own type error
// instead of a ScenarioError.
void checkArg(const json& value, Arg kind, const std::string& path) {
  switch (kind) {
    case Arg::Count:
      readCount(value, path, std::numeric_limits<uint32_t>::max());
      return;
    case Arg::Milliseconds:
      // Fractions are allowed, unlike for a count. The upper bound is 24 x 60 x 60 x 1000 =
      // 86400000.
      if (!value.is_number() || value.get<double>() < 0 || value.get<double>() > 86400000.0) {
        fail(path, "expected emulated milliseconds from 0 to 86400000, got " + shown(value));
      }
      return;
    case Arg::Text:
      if (!value.is_string()) fail(path, "expected a string, got " + shown(value));
      return;
    case Arg::Flag:
      if (!value.is_boolean()) fail(path, "expected true or false, got " + shown(value));
      return;
    case Arg::Hex:
      checkHex(value, path);
      return;
    case Arg::Endpoint:
      checkEndpoint(value, path);
      return;
    case Arg::Code: {
      std::string error;
      // A number is taken as the code itself if it fits 32 bits; a text has to be one that
      // parseControlCode accepts, and its error becomes the message.
      if (value.is_number_unsigned()) {
        readCount(value, path, std::numeric_limits<uint32_t>::max());
      } else if (!value.is_string()) {
        fail(path, "expected a control code's name or number, got " + shown(value));
      } else if (!parseControlCode(value.get<std::string>(), error)) {
        fail(path, error);
      }
      return;
    }
    case Arg::SleepState:
      checkOneOf(value, path, {"S1", "S2", "S3", "S4", "S5"});
      return;
    case Arg::Address:
      checkOneOf(value, path, {"null", "invalid"});
      return;
    case Arg::Node:
      checkOneOf(value, path, {"printer", "child"});
      return;
    case Arg::Access:
      checkOneOf(value, path, {"read", "write", "read_write"});
      return;
    case Arg::Name:
      // An empty name is refused here, so the name sets filled by checkStep hold no empty entry.
      if (!value.is_string() || value.get<std::string>().empty()) {
        fail(path, "expected a name, got " + shown(value));
      }
      return;
    case Arg::Printer:
      readPrinter(value, path);
      return;
    // Passes for now: checkStep gathers the three members into one object and has them checked
    // together.
    case Arg::PrinterMember:
      return;
    case Arg::Tag:
      // The length is counted in bytes and spaces count, so a three-letter tag has to be padded to
      // four.
      if (value.is_string() && value.get<std::string>().size() == 4) return;
      if (value.is_number_unsigned()) {
        readCount(value, path, std::numeric_limits<uint32_t>::max());
        return;
      }
      fail(path,
           "expected a pool tag of four characters (\"Wdm \") or a number, got " + shown(value));
  }
}

// Checks the form and not whether such a status exists. The hex form has at most 10 characters,
// "0x" and eight digits, as in "0xC0000001". A name needs something after "STATUS_", which is 7
// characters long, and may hold capitals, digits and underscores.
bool isStatusName(const std::string& text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return text.size() <= 10 && isHexDigits(text.substr(2));
  }
  if (text.rfind("STATUS_", 0) != 0 || text.size() == 7) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isupper(c) || std::isdigit(c) || c == '_';
  });
}

std::set<std::string> ruleNames() {
  std::set<std::string> names;
  // Counts through the enum's values, so it relies on them running without a gap from 0 to
  // AssertionFailed. A rule numbered after that one would be refused in scenarios as unknown.
  for (int rule = 0; rule <= static_cast<int>(emu::Rule::AssertionFailed); ++rule) {
    names.insert(emu::ruleName(static_cast<emu::Rule>(rule)));
  }
  return names;
}

// The counterpart of checkArg for expected values: it checks their form, so a mistyped digest or
// rule name is reported before the run and not as a failed step during it.
void checkExpect(const json& value, Expect kind, const std::string& path) {
  switch (kind) {
    case Expect::Status:
      if (!value.is_string() || !isStatusName(value.get<std::string>())) {
        fail(path,
             "expected an NTSTATUS name (\"STATUS_SUCCESS\") or value (\"0xC0000001\"), got " +
                 shown(value));
      }
      return;
    case Expect::Count:
      readCount(value, path, std::numeric_limits<uint64_t>::max());
      return;
    case Expect::Hex:
      checkHex(value, path);
      return;
    case Expect::Sha256:
      // A digest of 32 bytes is 64 hex digits, with no spaces between them, unlike the general hex
      // form. The length test is also what keeps out the empty string, which isHexDigits would
      // accept.
      if (!value.is_string() || value.get<std::string>().size() != 64 ||
          !isHexDigits(value.get<std::string>())) {
        fail(path, "expected a SHA-256 digest in 64 hex digits, got " + shown(value));
      }
      return;
    case Expect::Rules: {
      if (!value.is_array())
        fail(path, "expected an array of verifier rule names, got " + shown(value));
      static const std::set<std::string> known = ruleNames();
      for (std::size_t i = 0; i < value.size(); ++i) {
        // Points at the element itself, as in "steps[2].expect.violations[0]".
        const std::string at = path + "[" + std::to_string(i) + "]";
        if (!value[i].is_string())
          fail(at, "expected a verifier rule name, got " + shown(value[i]));
        if (known.count(value[i].get<std::string>()) == 0) {
          fail(at, "no verifier rule is named " + shown(value[i]));
        }
      }
      return;
    }
    case Expect::Text:
      if (!value.is_string()) fail(path, "expected a string, got " + shown(value));
      return;
    case Expect::Field:
      return;
  }
}

// Names a step gives ("as") and names it uses ("handle", "request"),
// checked in the order of the steps.
struct Names {
  // Names are added and not taken out again: a step may still use a handle after a "close" step,
  // or await a request twice, as far as this check goes.
  std::set<std::string> handles;
  std::set<std::string> requests;
  // Set by the first "plug" step and not cleared by "unplug" or "remove", so it tells that a
  // printer was plugged at some time, not that one is present.
  bool plugged = false;
};

// Must be called once for each step, in file order, because it both reads and extends names. It
// expects step.args to be an object already, and fills in step.printer and step.expect. The member
// types come first, as the rules after them read values without testing the type again.
void checkStep(ScenarioStep& step, const StepKind& form, const std::string& path, Names& names) {
  const json& object = step.args;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    // These three may stand in any step and so are not in the table; "note" and "expect" are
    // checked further down, "do" by the caller.
    if (key == "do" || key == "expect" || key == "note") continue;
    auto arg = std::find_if(form.args.begin(), form.args.end(),
                            [&](const auto& entry) { return key == entry.first; });
    if (arg == form.args.end()) {
      std::string known;
      for (const auto& entry : form.args)
        known += (known.empty() ? "" : ", ") + std::string(entry.first);
      fail(path + "." + key,
           "unknown member of a \"" + std::string(form.name) + "\" step" +
               (known.empty() ? " (it takes none)" : " (it takes " + known + ")"));
    }
    checkArg(it.value(), arg->second, path + "." + key);
  }
  if (object.contains("note") && !object["note"].is_string()) {
    fail(path + ".note", "expected a string, got " + shown(object["note"]));
  }

  const std::string kind = form.name;
  // A written "async": false counts the same as none, so it needs no "as".
  const bool async = object.contains("async") && object["async"].get<bool>();
  // Data to write: one of bytes, hex, file.
  if (kind == "write" || kind == "print") {
    // Adds up three booleans: none gives 0, bytes with hex gives 2, and both are refused.
    int given = object.contains("bytes") + object.contains("hex") + object.contains("file");
    if (given != 1) fail(path, "a \"" + kind + "\" step takes one of bytes, hex and file");
  }
  if (kind == "open" && object.contains("name") && object.contains("pipe")) {
    fail(path, "an \"open\" step takes a name or a pipe, not both");
  }
  if (kind == "read" && !object.contains("length")) fail(path, "a \"read\" step needs a length");
  if (kind == "ioctl" && !object.contains("code")) fail(path, "an \"ioctl\" step needs a code");
  if (kind == "wait" && !object.contains("ms")) fail(path, "a \"wait\" step needs ms");
  if (kind == "printer") {
    // Copies just the members that are present. Reading an absent key from a const object is not
    // allowed by the JSON library, hence the contains test before each copy.
    json change = json::object();
    for (const char* member : {"replies", "in_messages", "stall_out_after_bytes"}) {
      if (object.contains(member)) change[member] = object[member];
    }
    if (change.empty()) {
      fail(path, "a \"printer\" step changes replies, in_messages or stall_out_after_bytes");
    }
    checkPrinterChange(change, path);
  }
  if ((kind == "hold" || kind == "release") && !object.contains("endpoint")) {
    fail(path, "a \"" + kind + "\" step needs an endpoint");
  }
  if (kind == "fault" && !object.contains("routine") && !object.contains("site")) {
    fail(path, "a \"fault\" step needs a routine or a site");
  }
  if (kind == "ioctl" && object.contains("address") && async) {
    fail(path + ".address", "a request with an address under test is not sent async");
  }
  // "open" is left out because its "as" names a handle, not a request.
  if (object.contains("as") && (kind == "write" || kind == "read" || kind == "ioctl") && !async) {
    fail(path + ".as", "names an async request; add \"async\": true");
  }
  // Without a name no later "await" or "cancel" could refer to the request. This also ensures that
  // "as" exists where names.requests is extended below.
  if (async && !object.contains("as"))
    fail(path + ".async", "an async request needs a name (\"as\")");
  if (kind == "plug") {
    // checkArg has already read this description once as a check; here it is read again to keep
    // the result in the step.
    if (object.contains("printer"))
      step.printer = readPrinter(object["printer"], path + ".printer");
    names.plugged = true;
  }

  // What the step refers to must have been made before.
  const bool needsPrinter = kind != "plug" && kind != "wait" && kind != "sleep" && kind != "wake" &&
                            kind != "fault" && kind != "verifier" && kind != "power" &&
                            kind != "await" && kind != "cancel" && kind != "close" &&
                            kind != "received";
  if (needsPrinter && !names.plugged) {
    // Chooses the article by the first letter: "an "unplug" step", "a "stop" step".
    const char* article = std::string("aeiou").find(kind[0]) != std::string::npos ? "an" : "a";
    fail(path, std::string(article) + " \"" + kind +
                   "\" step needs a printer; no step before it plugs one");
  }
  if (kind == "close" || kind == "write" || kind == "read" || kind == "ioctl") {
    // An "open" without "as" and an I/O step without "handle" meet under the name "default". The
    // error path ends in ".handle" only if the member was written; otherwise it names the whole
    // step.
    const std::string handle = object.value("handle", "default");
    if (names.handles.count(handle) == 0) {
      fail(path + (object.contains("handle") ? ".handle" : ""),
           "no step before it opens a handle named \"" + handle + "\"" +
               (object.contains("handle") ? "" : " (the handle a step uses when it names none)"));
    }
  }
  if (kind == "open") names.handles.insert(object.value("as", "default"));
  if (async) names.requests.insert(object["as"].get<std::string>());
  if (kind == "await" || kind == "cancel") {
    if (!object.contains("request")) fail(path, "an \"" + kind + "\" step needs a request");
    const std::string request = object["request"].get<std::string>();
    if (names.requests.count(request) == 0) {
      fail(path + ".request", "no step before it sends an async request named \"" + request + "\"");
    }
  }

  // Expectations.
  if (object.contains("expect")) {
    const json& expect = object["expect"];
    if (!expect.is_object()) fail(path + ".expect", "expected an object, got " + shown(expect));
    // A copy, so that the two names valid for all steps do not grow the shared table at each call.
    std::vector<const char*> allowed = form.expects;
    allowed.push_back("violations");
    allowed.push_back("injected");
    for (auto it = expect.begin(); it != expect.end(); ++it) {
      const std::string& key = it.key();
      if (std::find_if(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; }) ==
          allowed.end()) {
        std::string known;
        for (const char* a : allowed) known += (known.empty() ? "" : ", ") + std::string(a);
        fail(path + ".expect." + key,
             "unknown expectation for a \"" + kind + "\" step (it knows " + known + ")");
      }
      checkExpect(it.value(), expectKind(key), path + ".expect." + key);
    }
    // The sole expectation left to an async write is "violations"; "injected" is refused as well.
    // The next block holds read and ioctl to the same rule.
    if (kind == "write" && object.contains("async") && async) {
      for (auto it = expect.begin(); it != expect.end(); ++it) {
        if (it.key() != "violations") {
          fail(path + ".expect." + it.key(),
               "an async request has no result yet; expect it in its \"await\" step");
        }
      }
    }
    if ((kind == "read" || kind == "ioctl") && async) {
      for (auto it = expect.begin(); it != expect.end(); ++it) {
        if (it.key() != "violations") {
          fail(path + ".expect." + it.key(),
               "an async request has no result yet; expect it in its \"await\" step");
        }
      }
    }
    // Stored after all its members have passed. A step without "expect" keeps the empty object
    // that parseScenario gave it.
    step.expect = expect;
  }
}

}  // namespace

// Gives the names in table order, as the error messages list them.
std::vector<std::string> scenarioStepNames() {
  std::vector<std::string> names;
  for (const StepKind& form : stepKinds()) names.emplace_back(form.name);
  return names;
}

// Throws a ScenarioError at the first problem, so a caller gets either a fully checked scenario or
// none. The directory is stored with it and not otherwise used here.
Scenario parseScenario(std::string_view text, const std::string& directory) {
  json document;
  try {
    document = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& error) {
    // The library counts bytes from 1 up to the one it stopped at.
    auto [line, column] = lineAndColumn(text, error.byte > 0 ? error.byte - 1 : 0);
    std::string problem = error.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    std::size_t colon = problem.find(": ");
    // The first ": " ends the library's prefix with its own position, which would repeat the line
    // and column given here. From the message above, "syntax error ..." is kept; a message without
    // ": " is kept whole.
    if (colon != std::string::npos) problem = problem.substr(colon + 2);
    throw ScenarioError(line, column, "not valid JSON: " + problem);
  }

  Scenario scenario;
  scenario.directory = directory;
  if (!document.is_object()) fail("", "expected a scenario object, got " + shown(document));
  // Unknown members are errors, not ignored, so a misspelled "clock_scale" cannot quietly leave
  // the default in force.
  for (auto it = document.begin(); it != document.end(); ++it) {
    const std::string& key = it.key();
    if (key != "printer" && key != "registry" && key != "clock_scale" && key != "steps" &&
        key != "description") {
      fail(key,
           "unknown member (a scenario has printer, registry, clock_scale, steps and "
           "description)");
    }
  }
  if (document.contains("description") && !document["description"].is_string()) {
    fail("description", "expected a string, got " + shown(document["description"]));
  }
  if (document.contains("printer")) scenario.printer = readPrinter(document["printer"], "printer");
  if (document.contains("registry")) {
    const json& registry = document["registry"];
    if (!registry.is_object()) fail("registry", "expected an object, got " + shown(registry));
    for (auto it = registry.begin(); it != registry.end(); ++it) {
      // Any string is accepted as a value; anything else must be an integer that fits 32 bits,
      // which rules out booleans, arrays and negative numbers.
      if (!it.value().is_string()) {
        readCount(it.value(), "registry." + it.key(), std::numeric_limits<uint32_t>::max());
      }
    }
    scenario.registry = registry;
  }
  if (document.contains("clock_scale")) {
    const json& scale = document["clock_scale"];
    // Both ends are allowed, 0 included, and so are fractions: 0.5 means half a real second for an
    // emulated one.
    if (!scale.is_number() || scale.get<double>() < 0 || scale.get<double>() > 10) {
      fail("clock_scale",
           "expected real seconds per emulated second from 0 to 10, got " + shown(scale));
    }
    scenario.clockScale = scale.get<double>();
  }
  // The member is required, but an empty array is accepted and gives a scenario without steps.
  if (!document.contains("steps")) fail("steps", "missing: a scenario needs its steps");
  const json& steps = document["steps"];
  if (!steps.is_array()) fail("steps", "expected an array of steps, got " + shown(steps));

  // Lives outside the loop so that what one step opens, sends or plugs is known to the steps after
  // it.
  Names names;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string path = "steps[" + std::to_string(i) + "]";
    const json& object = steps[i];
    if (!object.is_object())
      fail(path, "expected a step object ({\"do\": ...}), got " + shown(object));
    if (!object.contains("do")) fail(path, "a step needs \"do\" (one of " + stepNameList() + ")");
    if (!object["do"].is_string())
      fail(path + ".do", "expected a step name, got " + shown(object["do"]));
    const std::string kind = object["do"].get<std::string>();
    const StepKind* form = findKind(kind);
    if (form == nullptr) {
      fail(path + ".do", "unknown step \"" + kind + "\" (the steps are " + stepNameList() + ")");
    }
    ScenarioStep step;
    // Counted from 0, the same number as in the error path, so "steps[3]" and step 3 of the run's
    // output are the same step.
    step.index = i;
    step.kind = kind;
    // Must be set before checkStep, which reads the members from here. It is the whole step
    // object, "do", "note" and "expect" included.
    step.args = object;
    step.expect = json::object();
    checkStep(step, *form, path, names);
    scenario.steps.push_back(std::move(step));
  }
  return scenario;
}

}  // namespace lab

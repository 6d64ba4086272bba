// Playing a scenario: one machine, the driver loaded by Plug and Play, and the
// steps in order, each checked against its expectations and the verifier.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "cfk.h"
#include "child_view.h"
#include "emu/machine.h"
#include "emu/pnp_manager.h"
#include "emu/user.h"
#include "ioctl_decode.h"
#include "print_monitor.h"
#include "printer_json.h"
#include "record_view.h"
#include "scenario.h"

namespace lab {

namespace {

using Json = nlohmann::ordered_json;
using nlohmann::json;

// A step that cannot run: what it needs is not there.
struct StepProblem {
  std::string message;
};

// The hash is returned as lowercase or uppercase hex exactly as hexBytes writes it. A SHA-256
// digest sets length to 32, so only the first 32 bytes of the larger EVP_MAX_MD_SIZE array are
// used.
std::string sha256Of(const std::vector<uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return hexBytes(std::vector<uint8_t>(digest, digest + length));
}

std::vector<uint8_t> hexOf(const json& value) {
  std::string error;
  return *parseHexBytes(value.get<std::string>(), error);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The enumeration starts the working state at 1, so the S number is one less than the value:
// PowerSystemSleeping3 is 4 and gives "S3", PowerSystemShutdown is 6 and gives "S5". A value
// outside that range is shown as its plain number, without the S.
std::string systemStateName(SYSTEM_POWER_STATE state) {
  if (state >= PowerSystemWorking && state <= PowerSystemShutdown) {
    return "S" + std::to_string(state - 1);
  }
  return std::to_string(state);
}

std::string statusText(NTSTATUS status) { return emu::statusName(status); }

// Pattern data: byte k of a write is k modulo 251, so that a piece lost or
// sent twice does not line up with the packets.
std::vector<uint8_t> pattern(size_t length) {
  std::vector<uint8_t> bytes(length);
  // 251 is prime and so shares no factor with packet sizes that are powers of two. With 512-byte
  // packets the second one starts with 512 % 251 = 10 and the third with 20, which makes a dropped
  // or repeated packet change the bytes that follow.
  for (size_t k = 0; k < length; ++k) bytes[k] = static_cast<uint8_t>(k % 251);
  return bytes;
}

std::string interfaceLink(PDEVICE_OBJECT fdo) {
  const CFK_HEADER& header = static_cast<PDEVICE_EXTENSION>(fdo->DeviceExtension)->Header;
  // The scan is bounded by the array's length because a name that fills it has no terminator. An
  // empty name gives an empty string.
  size_t length = 0;
  while (length < CFK_TEXT_LENGTH && header.InterfaceName[length] != 0) ++length;
  return emu::narrow(header.InterfaceName, length);
}

// The first bulk pipe of the interface the driver selected in that
// direction, as the driver numbers its pipes; -1 when there is none.
int driverBulkPipe(PDEVICE_OBJECT fdo, bool in) {
  const CFK_CORE& core = static_cast<PDEVICE_EXTENSION>(fdo->DeviceExtension)->Core;
  // Without a selected interface there is no pipe list to search, and the caller gets the same -1
  // as for a missing pipe.
  if (core.Interface == nullptr) return -1;
  for (ULONG i = 0; i < core.Interface->NumberOfPipes; ++i) {
    const USBD_PIPE_INFORMATION& pipe = core.Interface->Pipes[i];
    // Bit 7 of an endpoint address is the USB direction: 0x81 is IN, 0x02 is OUT. The result is
    // the index in the pipe list rather than this address, since open builds the \PIPEnn name from
    // it.
    if (pipe.PipeType == UsbdPipeTypeBulk && ((pipe.EndpointAddress & 0x80) != 0) == in) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Does `actual` hold what `expected` asks? Objects: every member asked for,
// recursively (more members are fine). A string asked of an object with a
// "text" member compares that text. Power states may be given long or short.
bool matches(const Json& actual, const json& expected) {
  // This test has to come before the general object case, which would reject a number at once.
  // Both ends are inclusive and either may be left out: {"min": 1900} accepts 1900 and anything
  // above it.
  if (expected.is_object() && actual.is_number()) {
    // A range: {"min": 1900, "max": 2100}.
    const double value = actual.get<double>();
    if (expected.contains("min") && value < expected["min"].get<double>()) return false;
    if (expected.contains("max") && value > expected["max"].get<double>()) return false;
    return true;
  }
  if (expected.is_object()) {
    if (!actual.is_object()) return false;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      // The member is looked up only after contains has found it, because operator[] on a const
      // JSON object must not be given a missing key.
      if (!actual.contains(it.key()) || !matches(actual[it.key()], it.value())) return false;
    }
    return true;
  }
  // This is how an expectation such as a plain device ID string can be held against a child
  // answer, which is an object with both forms. A null text matches no string, so the hex is tried
  // next.
  if (expected.is_string() && actual.is_object() && actual.contains("text")) {
    // The text, or the bytes in hex as `ids --json` shows them.
    return matches(actual["text"], expected) ||
           (actual.contains("hex") && matches(actual["hex"], expected));
  }
  if (expected.is_array()) {
    // Unlike objects, arrays must match in full: same length, same order. An extra element in the
    // result is a mismatch.
    if (!actual.is_array() || actual.size() != expected.size()) return false;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (!matches(actual[i], expected[i])) return false;
    }
    return true;
  }
  if (expected.is_boolean() && actual.is_boolean())
    return expected.get<bool>() == actual.get<bool>();
  // Comparing as double lets an integer match a result held in floating point, so 5 matches 5.0.
  if (expected.is_number() && actual.is_number())
    return expected.get<double>() == actual.get<double>();
  // State flags are reported as JSON booleans, but a scenario may write them as 1 and 0. Any other
  // number, such as 2, matches neither.
  if (expected.is_number_unsigned() && actual.is_boolean()) {
    return expected.get<uint64_t>() == (actual.get<bool>() ? 1u : 0u);
  }
  if (expected.is_string() && actual.is_string()) {
    std::string want = expected.get<std::string>();
    const std::string have = actual.get<std::string>();
    // "PowerDevice" has 11 characters, so "PowerDeviceD3" has 13 and is cut to "D3", the short
    // form. Only the expected side is shortened; the result fields are already written with
    // shortPowerStateName.
    if (want.rfind("PowerDevice", 0) == 0 && want.size() == 13) want = want.substr(11);
    return want == have;
  }
  if (expected.is_null()) return actual.is_null();
  return false;
}

std::string describe(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // The replace handler matters here: by default dump throws on a string that is not valid UTF-8,
  // and text that came from a device need not be. The cut at 197 plus three dots keeps the message
  // to 200 bytes.
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > 200) text = text.substr(0, 197) + "...";
  return text;
}

// The same for the expected side, whose JSON type differs from the results'. It is not shortened,
// so the failure message shows the whole expectation.
std::string describe(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string shortHex(const std::vector<uint8_t>& bytes) {
  // Up to 64 bytes are shown whole. A 4000-byte buffer becomes its first 64 bytes in hex followed
  // by "... (4000 bytes)", so this text is for display and must not be used for comparing data.
  if (bytes.size() <= 64) return bytes.empty() ? "(none)" : hexBytes(bytes);
  std::vector<uint8_t> head(bytes.begin(), bytes.begin() + 64);
  return hexBytes(head) + "... (" + std::to_string(bytes.size()) + " bytes)";
}

// What one step did.
struct StepResult {
  Json fields = Json::object();
  // An absent value means the step had no data at all, while an empty vector means it had zero
  // bytes. check treats the two differently: the first fails any data expectation, the second can
  // satisfy "bytes": 0.
  std::optional<std::vector<uint8_t>> data;  // bytes read, returned or received
  std::vector<std::string> failures;
};

// An async request and the buffers it uses, kept until it ends.
struct Request {
  std::string kind;  // "write", "read", "ioctl"
  std::shared_ptr<emu::PendingIo> io;
  // The pending I/O is given a raw pointer into this vector, so once the request is sent it must
  // not be resized or destroyed until the request has ended.
  std::vector<uint8_t> buffer;  // what is written, or room for what is read
  std::vector<uint8_t> input;   // an ioctl's input
  // The length asked for, which can be less than the buffer's size: an ioctl with no output still
  // gets a buffer of one byte. Results are cut to this value.
  ULONG outputLength = 0;
  const ControlCodeInfo* info = nullptr;
  bool awaited = false;
  int64_t submitted = 0;  // emulated time
};

// A write the printer should have received (for "written").
struct Written {
  std::vector<uint8_t> data;
  // Empty while the write is pending. It is 0 for a write that failed, so such a write adds
  // nothing to what the printer is expected to hold.
  std::optional<size_t> moved;  // the bytes reported written, once known
  // Null for a print job, whose moved count is known when the entry is made.
  std::shared_ptr<Request> request;
};

// A wait-wake request the scenario sent, as the device's power policy
// owner does; its completion comes on another thread.
struct WakeRequest {
  // Guards completed and status, which Done sets on one thread while a "power" step reads them on
  // another.
  std::mutex mutex;
  bool completed = false;
  NTSTATUS status = STATUS_PENDING;
  // The context is the WakeRequest given to PoRequestPowerIrp, so that object must still exist
  // when this is called, however late the wake ends.
  static VOID Done(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK iosb) {
    auto* wake = static_cast<WakeRequest*>(context);
    std::lock_guard lock(wake->mutex);
    wake->completed = true;
    wake->status = iosb->Status;
  }
};

class Runner {
 public:
  Runner(const Scenario& scenario, emu::Machine& machine) : scenario_(scenario), machine_(machine) {
    emu::PnpManagerOptions options;
    options.driverEntry = DriverEntry;
    options.usb.timing = true;
    pnp_ = std::make_unique<emu::PnpManager>(options);
  }

  // Plays one step and judges it: runStep fills the fields and data, check compares them with the
  // expectations, and checkVerifier handles the violations. A step that cannot run is returned as
  // a failure rather than thrown.
  StepResult run(const ScenarioStep& step);
  emu::UsbBus& bus() { return pnp_->usbBus(); }
  // Cancels what is outstanding, closes the handles, takes the machine's
  // devices down; what went wrong, if anything.
  std::vector<std::string> finish();

 private:
  void runStep(const ScenarioStep& step, StepResult& result);
  emu::Devnode& printer();
  emu::Devnode& node(const json& args);
  PDEVICE_OBJECT fdo();
  emu::UsbDevice& usb();
  emu::UserFile& handle(const json& args);
  uint8_t endpoint(const json& value);
  std::vector<uint8_t> writeData(const json& args);
  void machineStep(const std::string& kind, const json& args, StepResult& result);
  void open(const json& args, StepResult& result);
  void transfer(const std::string& kind, const json& args, StepResult& result);
  void requestResult(Request& request, StepResult& result);
  void await(const json& args, StepResult& result);
  void print(const json& args, StepResult& result);
  void changePrinter(const json& change);
  void child(StepResult& result);
  void received(const json& args, StepResult& result);
  void state(StepResult& result);
  void power(StepResult& result);
  void check(const ScenarioStep& step, StepResult& result);
  void checkVerifier(const ScenarioStep& step, StepResult& result);

  const Scenario& scenario_;
  emu::Machine& machine_;
  std::unique_ptr<emu::PnpManager> pnp_;
  // Points at a device node obtained from pnp_. Each plug replaces it and an unplug leaves it set,
  // so later steps can still report the state of a printer that has gone.
  emu::Devnode* printer_ = nullptr;
  std::map<std::string, emu::UserFile> handles_;
  // The latest request under each name. Buffers live in the Request, so an entry that is replaced
  // while in flight has to move to retired_ first.
  std::map<std::string, std::shared_ptr<Request>> requests_;
  std::vector<std::shared_ptr<Request>> retired_;  // names given again: kept until they end
  // Kept in the order of the steps, because "written" joins these pieces in that order before
  // comparing them with what the printer received.
  std::vector<Written> written_;
  // Every wait-wake sent; they outlive the machine's devices.
  std::vector<std::unique_ptr<WakeRequest>> wakes_;
};

emu::Devnode& Runner::printer() {
  if (printer_ == nullptr) throw StepProblem{"no printer is plugged"};
  return *printer_;
}

// The printer is looked up first even for the child, since the child hangs off it. Any value other
// than "child", or none, means the printer itself.
emu::Devnode& Runner::node(const json& args) {
  emu::Devnode& plugged = printer();
  if (args.value("node", "printer") != "child") return plugged;
  emu::Devnode* port = plugged.child();
  if (port == nullptr) throw StepProblem{"the printer has no child port device"};
  return *port;
}

// A device node can be there without a function device, so steps that need the driver's extension
// go through here. The message carries the node's state, which shows how far it got.
PDEVICE_OBJECT Runner::fdo() {
  emu::Devnode& plugged = printer();
  PDEVICE_OBJECT device = plugged.fdo();
  if (device == nullptr) {
    throw StepProblem{std::string("the printer has no function device (its device node is ") +
                      emu::devnodeStateName(plugged.state()) + ")"};
  }
  return device;
}

emu::UsbDevice& Runner::usb() {
  emu::UsbDevice* device = printer().usbDevice();
  if (device == nullptr) throw StepProblem{"the printer has no USB port"};
  return *device;
}

// A step without "handle" uses "default", the same name open gives when it has no "as", so a
// scenario with one handle need not name it.
emu::UserFile& Runner::handle(const json& args) {
  const std::string name = args.value("handle", "default");
  auto it = handles_.find(name);
  if (it == handles_.end() || !it->second.isOpen()) {
    throw StepProblem{"handle \"" + name + "\" is not open" +
                      (it == handles_.end() ? " (its open failed)" : " (it was closed)")};
  }
  return it->second;
}

uint8_t Runner::endpoint(const json& value) {
  // A number is the endpoint address itself, direction bit included: 129 is 0x81.
  if (value.is_number_unsigned()) return static_cast<uint8_t>(value.get<unsigned>());
  const std::string text = value.get<std::string>();
  if (text == "out" || text == "in") {
    for (const emu::DeviceEndpoint& ep : usb().printer().endpoints()) {
      // The low two bits of the attributes are the transfer type, and 2 is bulk. The search goes
      // through the printer's own endpoints, not the driver's pipe list, so it needs no function
      // device and gives an address, not an index.
      if ((ep.attributes & 0x03) == 2 && ((ep.address & 0x80) != 0) == (text == "in")) {
        return ep.address;
      }
    }
    throw StepProblem{"the printer has no bulk " + std::string(text == "in" ? "IN" : "OUT") +
                      " endpoint"};
  }
  // Other text is read as hexadecimal with or without the prefix: "81" and "0x81" both give 0x81.
  return static_cast<uint8_t>(std::stoul(text, nullptr, 16));
}

std::vector<uint8_t> Runner::writeData(const json& args) {
  // The first source present wins, in the order bytes, hex, file. The last is taken without a
  // test, so one of the three must be there.
  if (args.contains("bytes")) return pattern(args["bytes"].get<size_t>());
  if (args.contains("hex")) return hexOf(args["hex"]);
  std::string path = args["file"].get<std::string>();
  // A relative path is taken from the scenario's directory, so directory "tests" and file
  // "job.bin" give "tests/job.bin". Absolute paths, and all paths when the directory is empty, are
  // used as written.
  if (!path.empty() && path[0] != '/' && !scenario_.directory.empty()) {
    path = scenario_.directory + "/" + path;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StepProblem{"cannot read '" + path + "'"};
  std::stringstream text;
  // An empty file puts nothing in the stream and str() is then empty, so it becomes a write of
  // zero bytes, not an error.
  text << in.rdbuf();
  const std::string bytes = text.str();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void Runner::machineStep(const std::string& kind, const json& args, StepResult& result) {
  emu::PnpManager& pnp = *pnp_;
  if (kind == "sleep" || kind == "wake" || kind == "remote_wake") {
    if (kind == "sleep") {
      const std::string state = args.value("state", "S3");
      // "S3" has the digit 3, and PowerSystemWorking + 3 is 4, which is PowerSystemSleeping3. This
      // is the reverse of systemStateName.
      auto system = static_cast<SYSTEM_POWER_STATE>(PowerSystemWorking + (state[1] - '0'));
      result.fields["status"] = statusText(pnp.sleep(system));
    } else if (kind == "wake") {
      result.fields["status"] = statusText(pnp.wake());
    } else {
      result.fields["signalled"] = pnp.remoteWake(printer());
    }
    // Power work may still be under way when the call above returns; it is settled so that the
    // state read next is the final one.
    machine_.pnp().settlePower();
    result.fields["system"] = systemStateName(pnp.systemState());
    return;
  }
  // Unplugging is always done to the printer, because only it has a USB port to be pulled from.
  // The other steps may address the child port device.
  emu::Devnode& target = kind == "unplug" ? printer() : node(args);
  if (kind == "unplug" && (target.usbDevice() == nullptr || !target.usbDevice()->connected())) {
    throw StepProblem{"the printer is unplugged already"};
  }
  // A node that is gone takes no further Plug and Play steps, so the step fails with a message
  // here and the manager is not called.
  if (target.state() == emu::DevnodeState::Removed ||
      target.state() == emu::DevnodeState::SurpriseRemoved) {
    throw StepProblem{target.name() + " is gone (" + emu::devnodeStateName(target.state()) +
                      "); plug another printer"};
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (kind == "unplug")
    status = pnp.unplug(target);
  else if (kind == "remove")
    status = pnp.remove(target);
  else if (kind == "query_remove")
    status = pnp.queryRemove(target);
  else if (kind == "cancel_remove")
    status = pnp.cancelRemove(target);
  else if (kind == "query_stop")
    status = pnp.queryStop(target);
  else if (kind == "cancel_stop")
    status = pnp.cancelStop(target);
  else if (kind == "stop")
    status = pnp.stop(target);
  else if (kind == "start")
    status = pnp.start(target);
  else if (kind == "rebalance")
    status = pnp.rebalance(target);
  else if (kind == "disable")
    status = pnp.disable(target);
  else if (kind == "enable")
    status = pnp.enable(target);
  // A refusal, say of a query_remove, is a result like any other. It fails the step only when the
  // step's "status" expectation disagrees.
  result.fields["status"] = statusText(status);
  result.fields["devnode"] = emu::devnodeStateName(target.state());
}

void Runner::open(const json& args, StepResult& result) {
  const std::string name = args.value("as", "default");
  auto existing = handles_.find(name);
  // A name may be opened again once its handle is closed; the new file then takes the old one's
  // place.
  if (existing != handles_.end() && existing->second.isOpen()) {
    throw StepProblem{"handle \"" + name + "\" is open already; close it first"};
  }
  PDEVICE_OBJECT device = fdo();
  std::string path = interfaceLink(device);
  if (args.contains("name")) {
    std::string file = args["name"].get<std::string>();
    // The leading backslash may be left out in the scenario: "PIPE01" and "\PIPE01" give the same
    // path. An empty name adds nothing and opens the interface path itself.
    if (!file.empty() && file[0] != '\\') file = "\\" + file;
    path += file;
  } else {
    // With neither name nor pipe the driver's first bulk OUT pipe is chosen. If it has none the
    // index is -1, no suffix is added, and the device is opened without naming a pipe.
    int pipe = args.contains("pipe") ? args["pipe"].get<int>() : driverBulkPipe(device, false);
    if (pipe >= 0) {
      char text[32];
      // The index is padded to two digits, so pipe 1 gives \PIPE01.
      std::snprintf(text, sizeof text, "\\PIPE%02d", pipe);
      path += text;
    }
  }
  ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE;
  const std::string asked = args.value("access", "read_write");
  if (asked == "read") access = GENERIC_READ;
  if (asked == "write") access = GENERIC_WRITE;
  emu::UserFile file;
  result.fields["status"] = statusText(machine_.user().open(path, file, access));
  result.fields["path"] = path;
  handles_[name] = std::move(file);
}

void Runner::transfer(const std::string& kind, const json& args, StepResult& result) {
  emu::UserFile& file = handle(args);
  // What the bus's thread is still doing for requests that have ended (a
  // completion routine's last lines) is let finish first, so that a request
  // takes the same path in the driver in every run: one that came in just
  // before would find the data path busy, wait in the driver's queue, and be
  // taken from it, not cancellable for that moment, by the completion.
  if (printer_ != nullptr && printer_->usbDevice() != nullptr) printer_->usbDevice()->settle();
  // Shared, since requests_, retired_ and written_ may each refer to it. The Request stays at one
  // address, and the pointers handed to the driver stay good, as long as one of them holds it.
  auto request = std::make_shared<Request>();
  request->kind = kind;
  // Taken after the settling above, so that took_ms counts this request and not what earlier ones
  // were still doing.
  request->submitted = machine_.clock().now();
  if (kind == "write") {
    request->buffer = writeData(args);
    request->io =
        file.writeAsync(request->buffer.data(), static_cast<ULONG>(request->buffer.size()));
    // Recorded before the outcome is known, with its own copy of the data. moved is filled in by
    // requestResult, or worked out by received for a write nobody awaited.
    written_.push_back({request->buffer, std::nullopt, request});
  } else if (kind == "read") {
    request->buffer.assign(args["length"].get<size_t>(), 0);
    request->outputLength = static_cast<ULONG>(request->buffer.size());
    request->io = file.readAsync(request->buffer.data(), request->outputLength);
  } else {
    std::string error;
    const json& code = args["code"];
    uint32_t number =
        code.is_number() ? code.get<uint32_t>() : *parseControlCode(code.get<std::string>(), error);
    request->info = findControlCode(number);
    if (args.contains("in_hex")) request->input = hexOf(args["in_hex"]);
    // An explicit out_length overrides the length known for the code, which allows a test with a
    // buffer that is too short or too long. A code not in the table gets 0.
    request->outputLength = args.contains("out_length")
                                ? args["out_length"].get<ULONG>()
                                : (request->info != nullptr ? request->info->outputLength : 0);
    // Never empty, so that "invalid" is an address even with no length.
    request->buffer.assign(std::max<ULONG>(request->outputLength, 1), 0);
    // Zero lengths go down with null pointers. The one-byte buffer made for a zero output length
    // is therefore not passed on in the ordinary path.
    const void* in = request->input.empty() ? nullptr : request->input.data();
    const ULONG inLength = static_cast<ULONG>(request->input.size());
    void* out = request->outputLength != 0 ? request->buffer.data() : nullptr;
    if (args.contains("address")) {
      // The low two bits of a control code are its transfer method. For the other methods the I/O
      // manager prepares the output buffer, so the driver would not meet the caller's address in
      // this way.
      if ((number & 3) != kMethodNeither) {
        throw StepProblem{"an address under test applies to METHOD_NEITHER codes only"};
      }
      // The input stays valid user memory; only the output address is
      // under test: none at all, or memory no process owns.
      std::unique_ptr<emu::UserMemory> inputMemory;
      // Has to stay in scope until ioctlRaw returns, since the input must be valid for the whole
      // call. It is left empty when there is no input.
      if (in != nullptr) inputMemory = std::make_unique<emu::UserMemory>(in, inLength, false);
      const bool null = args["address"] == "null";
      emu::IoResult got = file.ioctlRaw(
          number, in, inLength, null ? nullptr : request->buffer.data(), request->outputLength);
      result.fields["status"] = statusText(got.status);
      result.fields["information"] = got.information;
      // The count comes from the driver, so it is capped before it is used on the buffer: 100
      // reported for an output length of 64 shows 64. With a null address nothing could be stored,
      // so nothing is shown.
      const size_t shown = null ? 0 : std::min<size_t>(got.information, request->outputLength);
      result.data = std::vector<uint8_t>(request->buffer.begin(), request->buffer.begin() + shown);
      result.fields["out_hex"] = hexBytes(*result.data);
      // This form ends here because the call gives its result directly. It leaves no PendingIo to
      // wait for, and nothing is stored under a request name.
      return;
    }
    request->io = file.ioctlAsync(number, in, inLength, out, request->outputLength);
  }
  if (args.value("async", false)) {
    const std::string name = args["as"].get<std::string>();
    auto old = requests_.find(name);
    // A request whose name is taken over may still be in flight. Keeping it here keeps its buffers
    // alive and lets finish cancel it, though await and cancel now reach only the new one.
    if (old != requests_.end()) retired_.push_back(old->second);
    requests_[name] = request;
    result.fields["request"] = name;
    // May already be true: an async request can end before the call that sent it returns.
    result.fields["done"] = request->io->done();
    return;
  }
  // Waits with no time limit, the same -1 that await uses when no timeout_ms is given.
  request->io->wait(-1);
  requestResult(*request, result);
}

// The request must have ended, so both callers wait for it first. It turns the final status and
// byte count into fields and, for anything but a write, into data.
void Runner::requestResult(Request& request, StepResult& result) {
  request.awaited = true;
  const emu::IoResult got = request.io->result();
  result.fields["status"] = statusText(got.status);
  // What the driver answered when the request was sent. It can be STATUS_PENDING while "status",
  // the final result, is success, so a scenario can tell whether the request was queued.
  result.fields["returned"] = statusText(request.io->dispatchStatus());
  result.fields["information"] = got.information;
  result.fields["took_ms"] =
      static_cast<double>(machine_.clock().now() - request.submitted) / emu::kMillisecond;
  if (request.kind == "write") {
    for (Written& entry : written_) {
      // Matched by identity and not by name, since names can be reused. After a "received" step
      // with "clear" there may be no entry left, and the loop then changes nothing.
      if (entry.request.get() == &request) {
        // A failed write counts as 0 bytes whatever it reported, and a success is capped at the
        // data's size so that received never reads past its end.
        entry.moved =
            NT_SUCCESS(got.status) ? std::min<size_t>(got.information, entry.data.size()) : 0;
      }
    }
    return;
  }
  // Capped as above, because the count is the driver's word. It is not tied to the status: a
  // request that failed after moving some bytes still shows them.
  const size_t length = std::min<size_t>(got.information, request.outputLength);
  result.data = std::vector<uint8_t>(request.buffer.begin(), request.buffer.begin() + length);
  result.fields["out_hex"] = shortHex(*result.data);
  // The reply's layout is known only for codes in the table, and only a successful reply with
  // bytes in it is worth decoding.
  if (request.kind == "ioctl" && request.info != nullptr && NT_SUCCESS(got.status) &&
      !result.data->empty()) {
    Decoding decoding = decodeReply(request.info->shape, *result.data);
    if (!decoding.json.is_null()) result.fields["decoded"] = decoding.json;
  }
}

void Runner::await(const json& args, StepResult& result) {
  auto it = requests_.find(args["request"].get<std::string>());
  Request& request = *it->second;
  const int64_t timeout =
      args.contains("timeout_ms")
          ? static_cast<int64_t>(args["timeout_ms"].get<double>() * emu::kMillisecond)
          : -1;
  const bool done = request.io->wait(timeout);
  result.fields["done"] = done;
  // Running out of time does not fail the step by itself. The request stays under its name, so a
  // later step can cancel it or await it again.
  if (!done) {
    result.fields["status"] = "STATUS_PENDING";
    return;
  }
  requestResult(request, result);
}

void Runner::print(const json& args, StepResult& result) {
  // Called only for its check, so that a missing printer is reported before an unreadable job
  // file.
  printer();
  std::vector<uint8_t> job = writeData(args);
  PrintMonitor monitor(machine_, printer());
  monitor.setTimeout(
      args.contains("timeout_ms")
          ? static_cast<int64_t>(args["timeout_ms"].get<double>() * emu::kMillisecond)
          : PrintMonitor::kDefaultTimeout);
  NTSTATUS status = monitor.open();
  // The job never started, so only the status is given and nothing is added to written_.
  if (!NT_SUCCESS(status)) {
    result.fields["status"] = statusText(status);
    return;
  }
  // The clock starts after the monitor is open and is read before it closes, so took_ms covers the
  // printing alone.
  const int64_t begin = machine_.clock().now();
  PrintResult printed = monitor.print(job);
  result.fields["took_ms"] =
      static_cast<double>(machine_.clock().now() - begin) / emu::kMillisecond;
  monitor.close();
  result.fields["status"] = statusText(printed.status);
  result.fields["sent"] = printed.sent;
  result.fields["writes"] = printed.writes;
  result.fields["short_writes"] = printed.shortWrites;
  result.fields["pipe_resets"] = printed.pipeResets;
  result.fields["timed_out"] = printed.timedOut;
  // The amount sent is already known, so no request is attached. A job that stopped halfway still
  // counts the part that was sent.
  written_.push_back({job, static_cast<size_t>(printed.sent), nullptr});
}

void Runner::changePrinter(const json& change) {
  emu::Printer& model = usb().printer();
  // This yields a whole description, including values for members the step never named. That is
  // why replies and the stall point are copied only where change itself contains them.
  const emu::PrinterDescription parsed = printerFromJson(change);
  if (change.contains("replies")) {
    for (auto it = change["replies"].begin(); it != change["replies"].end(); ++it) {
      auto request = *emu::printerRequestFromName(it.key());
      model.setReply(request, parsed.reply(request));
    }
  }
  for (const std::vector<uint8_t>& message : parsed.inMessages) model.pushInMessage(message);
  if (change.contains("stall_out_after_bytes")) {
    // Counted from now: the printer takes this many more bytes, then jams.
    const uint64_t taken = model.receivedByteCount();
    std::optional<uint64_t> at;
    // If the printer has taken 10000 bytes and the step says 4096, the stall is set at 14096. When
    // the parsed value is absent, at stays empty and replaces the old stall point.
    if (parsed.stallOutAfterBytes) at = taken + *parsed.stallOutAfterBytes;
    model.update([&](emu::PrinterDescription& d) { d.stallOutAfterBytes = at; });
  }
}

void Runner::child(StepResult& result) {
  emu::Devnode* port = printer().child();
  result.fields["present"] = port != nullptr;
  if (port == nullptr) return;
  result.fields["state"] = emu::devnodeStateName(port->state());
  result.fields["instance_path"] = port->instancePath();
  // Only a started child is queried. Otherwise the result stops at presence, state and path, and
  // an expectation on an ID fails as a missing field.
  if (port->state() != emu::DevnodeState::Started) return;
  ChildAnswers answers = queryChild(machine_, *pnp_, *port);
  auto answer = [](const ChildAnswer& a) {
    Json out = answerToJson(a);
    // Null instead of an empty string when the query brought no bytes, so that a scenario can tell
    // no answer from an empty one.
    out["text"] = a.bytes ? Json(a.text()) : Json();
    return out;
  };
  result.fields["DeviceID"] = answer(answers.deviceId);
  result.fields["HardwareIDs"] = answer(answers.hardwareIds);
  result.fields["CompatibleIDs"] = answer(answers.compatibleIds);
  result.fields["InstanceID"] = answer(answers.instanceId);
  result.fields["Description"] = answer(answers.description);
  result.fields["Location"] = answer(answers.location);
  if (answers.portName) {
    std::u16string text;
    // The bytes are joined in pairs, low byte first: 0x4C 0x00 gives 0x004C, "L". The bound i + 1
    // leaves out an odd last byte, and the text ends at the first zero, while "hex" below shows
    // every byte.
    for (size_t i = 0; i + 1 < answers.portName->size(); i += 2) {
      char16_t c =
          static_cast<char16_t>((*answers.portName)[i] | ((*answers.portName)[i + 1] << 8));
      if (c == 0) break;
      text += c;
    }
    result.fields["PortName"] = {
        {"hex", hexBytes(*answers.portName)},
        {"text", emu::narrow(reinterpret_cast<const WCHAR*>(text.data()), text.size())}};
  } else {
    result.fields["PortName"] = nullptr;
  }
}

void Runner::received(const json& args, StepResult& result) {
  emu::Printer& model = usb().printer();
  result.data = model.received();
  result.fields["bytes"] = result.data->size();
  result.fields["sha256"] = sha256Of(*result.data);
  // Shortened for display; an out_hex expectation is compared with the full data in check.
  result.fields["out_hex"] = shortHex(*result.data);
  result.fields["soft_resets"] = model.softResetCount();
  std::vector<uint8_t> sent;
  bool known = true;
  for (const Written& entry : written_) {
    std::optional<size_t> moved = entry.moved;
    // An async write may have ended without an await. Its count is worked out here by the rule
    // requestResult uses, and only after done, because the result is not final before that.
    if (!moved && entry.request && entry.request->io->done()) {
      const emu::IoResult got = entry.request->io->result();
      moved = NT_SUCCESS(got.status) ? std::min<size_t>(got.information, entry.data.size()) : 0;
    }
    if (!moved) {
      // One write still pending is enough to make "written" false, since how much of it has
      // reached the printer cannot be told yet.
      known = false;
      continue;
    }
    // Only the part reported as moved is expected. A full write of 4000 bytes, a failed one of 100
    // and a short one that moved 64 of 512 add up to 4064 bytes.
    sent.insert(sent.end(), entry.data.begin(),
                entry.data.begin() + static_cast<ptrdiff_t>(*moved));
  }
  // Whether the printer received exactly what the writes that ended
  // reported written, in the order of their steps.
  result.fields["written"] = known && sent == *result.data;
  // Both sides are emptied together; clearing only one would make every later comparison fail. A
  // write still pending at this point is no longer counted when it ends.
  if (args.value("clear", false)) {
    model.clearReceived();
    written_.clear();
  }
}

void Runner::state(StepResult& result) {
  emu::Devnode& plugged = printer();
  // What the bus's threads are still doing for requests that have ended
  // (a completion routine's last lines) is let finish first.
  if (plugged.usbDevice() != nullptr) plugged.usbDevice()->settle();
  machine_.pnp().settlePower();
  result.fields["devnode"] = emu::devnodeStateName(plugged.state());
  result.fields["handles"] = plugged.openHandles();
  PDEVICE_OBJECT device = plugged.fdo();
  // The fields below live in the driver's extension, so without a function device only the node's
  // state and its handle count are given.
  if (device == nullptr) return;
  auto* record = static_cast<PDEVICE_EXTENSION>(device->DeviceExtension);
  const CFK_CORE& core = record->Core;
  result.fields["Flags"] = deviceFlagsText(device->Flags);
  // Tested against 0 so that the field is a JSON boolean. matches accepts true, false, 1 or 0 for
  // it.
  result.fields["DeviceStarted"] = core.DeviceStarted != 0;
  result.fields["StopPending"] = core.StopPending != 0;
  result.fields["RemovePending"] = core.RemovePending != 0;
  result.fields["DeviceRemoved"] = core.DeviceRemoved != 0;
  result.fields["WaitWakeEnabled"] = core.WaitWakeEnabled != 0;
  result.fields["SelfPowerPending"] = core.SelfPowerPending != 0;
  result.fields["PendingIoCount"] = core.PendingIoCount;
  result.fields["OpenPipeCount"] = core.OpenPipeCount;
  result.fields["PowerDownLevel"] = shortPowerStateName(core.PowerDownLevel);
  result.fields["DevicePower"] = shortPowerStateName(core.DevicePower);
  result.fields["MaximumTransferSize"] = core.MaximumTransferSize;
  result.fields["VendorFlags"] = record->Printer.VendorFlags;
  result.fields["pipes"] = core.Interface != nullptr ? core.Interface->NumberOfPipes : 0;
}

void Runner::power(StepResult& result) {
  machine_.pnp().settlePower();
  result.fields["system"] = systemStateName(pnp_->systemState());
  result.fields["requests"] = pnp_->powerRequests().size();
  // The system state and request count are given even with no printer; what follows needs its
  // node.
  if (printer_ == nullptr) return;
  result.fields["port"] = shortPowerStateName(printer_->busPowerState());
  const std::vector<emu::Devnode::PowerRecord> records = printer_->powerStates();
  if (!records.empty())
    result.fields["pdo_recorded"] = shortPowerStateName(records.front().devicePower);
  for (const emu::Devnode::PowerRecord& record : records) {
    // The null test matters after the function device is gone: fdo() is then null too, and a
    // record without a device would otherwise pass for it.
    if (record.device != nullptr && record.device == printer_->fdo()) {
      result.fields["fdo_recorded"] = shortPowerStateName(record.devicePower);
    }
  }
  if (!wakes_.empty()) {
    // Only the latest wait-wake is reported. The lock is needed because Done may be storing its
    // status at the same moment.
    std::lock_guard lock(wakes_.back()->mutex);
    result.fields["wake_status"] =
        wakes_.back()->completed ? Json(statusText(wakes_.back()->status)) : Json("STATUS_PENDING");
  }
  if (emu::UsbDevice* device = printer_->usbDevice()) {
    result.fields["wait_wake_pending"] = device->waitWakePending();
  }
}

void Runner::runStep(const ScenarioStep& step, StepResult& result) {
  const std::string& kind = step.kind;
  const json& args = step.args;
  if (kind == "plug") {
    // A description in the step takes precedence over the scenario's. Unlike the other steps this
    // needs no printer beforehand, and from here on printer_ means the new one.
    printer_ = &pnp_->plug(step.printer ? *step.printer : scenario_.printer);
    const bool started = printer_->state() == emu::DevnodeState::Started;
    // A printer that did not start is not a failed step in itself. The node's last failure becomes
    // the status, for the scenario to expect or not.
    result.fields["status"] = statusText(started ? STATUS_SUCCESS : printer_->lastFailure());
    result.fields["devnode"] = emu::devnodeStateName(printer_->state());
    emu::Devnode* port = printer_->child();
    result.fields["child"] = port != nullptr && port->state() == emu::DevnodeState::Started;
  } else if (kind == "arm_wake") {
    // The deepest system state the printer is to wake the machine from.
    POWER_STATE state;
    state.SystemState =
        static_cast<SYSTEM_POWER_STATE>(PowerSystemWorking + (args.value("state", "S1")[1] - '0'));
    PDEVICE_OBJECT device = fdo();
    // Created before the call because its address goes along as the context, and the completion
    // may come at any time after. Holding it by pointer keeps that address fixed when the vector
    // grows.
    wakes_.push_back(std::make_unique<WakeRequest>());
    // This is the answer to sending the request, usually STATUS_PENDING. How the wait ended is
    // shown as wake_status by a "power" step.
    result.fields["status"] = statusText(PoRequestPowerIrp(
        device, IRP_MN_WAIT_WAKE, state, WakeRequest::Done, wakes_.back().get(), nullptr));
    machine_.pnp().settlePower();
  } else if (kind == "wait") {
    emu::Event never;
    // Nothing sets this event, so the wait always lasts its full time. It runs on the emulated
    // clock, which clock_scale relates to real time.
    never.wait(static_cast<int64_t>(args["ms"].get<double>() * emu::kMillisecond));
    result.fields["time_ms"] = static_cast<double>(machine_.clock().now()) / emu::kMillisecond;
  } else if (kind == "open") {
    open(args, result);
  } else if (kind == "close") {
    result.fields["status"] = statusText(handle(args).close());
    // Closing can set off more work in the driver, including power changes, and the next step
    // should find it finished.
    pnp_->settle();
    machine_.pnp().settlePower();
  } else if (kind == "write" || kind == "read" || kind == "ioctl") {
    transfer(kind, args, result);
  } else if (kind == "await") {
    await(args, result);
  } else if (kind == "cancel") {
    result.fields["cancelled"] = requests_.at(args["request"].get<std::string>())->io->cancel();
  } else if (kind == "print") {
    print(args, result);
  } else if (kind == "printer") {
    json change = json::object();
    for (const char* member : {"replies", "in_messages", "stall_out_after_bytes"}) {
      if (args.contains(member)) change[member] = args[member];
    }
    changePrinter(change);
  } else if (kind == "hold") {
    const uint8_t ep = endpoint(args["endpoint"]);
    // The mode is changed before anything is counted, so requests that arrive from now on are
    // held.
    usb().setCompletionMode(ep, emu::CompletionMode::Held);
    if (args.contains("count")) {
      const size_t count = args["count"].get<size_t>();
      // The requests may come from another thread, hence the wait. If too few arrive, the step
      // fails but the endpoint stays held and "queued" tells how many there are.
      if (!usb().waitQueued(ep, count, 60 * emu::kSecond)) {
        result.failures.push_back("count: " + std::to_string(count) +
                                  " requests were to be held, " + std::to_string(usb().queued(ep)) +
                                  " came within 60 s");
      }
    }
    result.fields["queued"] = usb().queued(ep);
  } else if (kind == "release") {
    const uint8_t ep = endpoint(args["endpoint"]);
    size_t released = 0;
    if (args.contains("count")) {
      const size_t count = args["count"].get<size_t>();
      for (size_t i = 0; i < count; ++i) {
        if (!usb().releaseOne(ep)) {
          // The next request may still be on its way down.
          if (!usb().waitQueued(ep, 1, 60 * emu::kSecond) || !usb().releaseOne(ep)) break;
        }
        ++released;
      }
      if (released < count) {
        result.failures.push_back("count: " + std::to_string(count) + " requests to release, " +
                                  std::to_string(released) + " were held");
      }
    } else {
      // The end of the hold: the pipe goes back to the bus's way, and what
      // was held goes on.
      usb().setCompletionMode(ep, pnp_->usbBus().completionMode());
      // Done after the mode change. The other way round, a request arriving between the two calls
      // would be held with nothing left to release it.
      released = usb().releaseAll(ep);
    }
    result.fields["released"] = released;
  } else if (kind == "fault") {
    emu::FaultRule rule;
    rule.routine = args.value("routine", "");
    rule.site = args.value("site", "");
    rule.nth = args.value("nth", 1u);
    rule.count = args.value("count", 1u);
    if (args.contains("tag")) {
      const json& tag = args["tag"];
      if (tag.is_string()) {
        const std::string text = tag.get<std::string>();
        // Pool tags keep their first character in the lowest byte, so "Cfk1" becomes 0x316B6643.
        // Going through uint8_t stops a character above 0x7F from spreading its sign bit over the
        // other bytes.
        rule.tag = static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
                   static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
                   static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
                   static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
      } else {
        rule.tag = tag.get<uint32_t>();
      }
    }
    // This only arms the rule. The fault fires in whatever later step meets it, and run lists it
    // there.
    machine_.faults().add(rule);
  } else if (kind == "child") {
    child(result);
  } else if (kind == "received") {
    received(args, result);
  } else if (kind == "state") {
    state(result);
  } else if (kind == "power") {
    power(result);
  } else if (kind == "verifier") {
    Json recorded = Json::array();
    // Only reads the record. Nothing is marked as expected here, so an unexpected violation would
    // still be reported by checkVerifier.
    for (const emu::Violation& violation : machine_.verifier().all()) {
      recorded.push_back(emu::ruleName(violation.rule));
    }
    result.fields["recorded"] = recorded;
  } else {
    machineStep(kind, args, result);
  }
}

// Compares each expected member and collects every mismatch instead of stopping at the first, so
// one run shows all that differs in the step.
void Runner::check(const ScenarioStep& step, StepResult& result) {
  for (auto it = step.expect.begin(); it != step.expect.end(); ++it) {
    const std::string& key = it.key();
    const json& want = it.value();
    // Left to checkVerifier, which also has to look for violations the step did not expect.
    if (key == "violations") continue;
    auto failure = [&](const std::string& got) {
      result.failures.push_back(key + ": expected " + describe(want) + ", got " + got);
    };
    // These keys are compared with the raw bytes, because the field of the same name may be absent
    // or cut: out_hex shows no more than 64 bytes of a long read.
    if (key == "out_hex" || key == "prefix_hex" || key == "bytes" || key == "sha256" ||
        key == "text") {
      if (!result.data) {
        failure("no data (the step " +
                (result.fields.contains("status")
                     ? "ended with " + describe(result.fields["status"])
                     : std::string("returned none")) +
                ")");
        continue;
      }
      const std::vector<uint8_t>& data = *result.data;
      if (key == "bytes") {
        if (data.size() != want.get<uint64_t>()) failure(std::to_string(data.size()));
      } else if (key == "sha256") {
        const std::string have = sha256Of(data);
        // The expected hash may be written in either case; it is lowered before the comparison.
        if (have != lower(want.get<std::string>())) failure(have);
      } else if (key == "text") {
        const std::string have(data.begin(), data.end());
        if (have != want.get<std::string>()) failure(showBytes(data));
      } else {
        const std::vector<uint8_t> bytes = hexOf(want);
        // out_hex needs the whole data, prefix_hex only its start. The size is tested first
        // because std::equal would otherwise read past the end of shorter data.
        const bool ok = key == "out_hex" ? data == bytes
                                         : data.size() >= bytes.size() &&
                                               std::equal(bytes.begin(), bytes.end(), data.begin());
        if (!ok) failure(shortHex(data));
      }
      continue;
    }
    // A missing field fails even when null was expected, so a misnamed or unavailable field cannot
    // pass as null.
    if (!result.fields.contains(key)) {
      failure("nothing: the step has no " + key +
              (step.kind == "state"   ? " (the printer has no function device)"
               : step.kind == "child" ? " (no started child port device)"
                                      : ""));
      continue;
    }
    if (!matches(result.fields[key], want)) failure(describe(result.fields[key]));
  }
}

// First takes the violations the step expects, then treats whatever is left as failures. The order
// matters, since an expected one would otherwise be reported as an error.
void Runner::checkVerifier(const ScenarioStep& step, StepResult& result) {
  emu::Verifier& verifier = machine_.verifier();
  Json seen = Json::array();
  if (step.expect.contains("violations")) {
    for (const json& name : step.expect["violations"]) {
      emu::Rule rule = emu::Rule::AssertionFailed;
      // Turns the name back into a rule by trying each in turn. AssertionFailed serves as the
      // upper bound, so a rule added after it in the enumeration would not be found.
      for (int r = 0; r <= static_cast<int>(emu::Rule::AssertionFailed); ++r) {
        if (name == emu::ruleName(static_cast<emu::Rule>(r))) rule = static_cast<emu::Rule>(r);
      }
      // A result of 0 means no such violation was recorded. Otherwise the call also accounts for
      // it, which keeps it out of the errors read below.
      if (verifier.expect(rule) == 0) {
        result.failures.push_back("violations: expected " + name.get<std::string>() +
                                  ", none recorded");
      } else {
        seen.push_back(name.get<std::string>());
      }
    }
  }
  for (const emu::Violation& violation : verifier.errors()) {
    result.failures.push_back(std::string("violations: expected none, got ") +
                              emu::ruleName(violation.rule) + " [thread " + violation.thread +
                              "]: " + violation.message);
    seen.push_back(emu::ruleName(violation.rule));
    // Once reported it is marked as expected, so with keepGoing the same violation is not charged
    // to the next step or to the end of the run.
    verifier.expect(violation.rule);
  }
  result.fields["violations"] = seen;
}

StepResult Runner::run(const ScenarioStep& step) {
  StepResult result;
  // Remembered before the step, so that only entries from this index on belong to it: with 2
  // before and 3 after, entry 2 is the one that fired here.
  const size_t faults = machine_.faults().injected().size();
  try {
    runStep(step, result);
  } catch (const StepProblem& problem) {
    result.failures.push_back("cannot run: " + problem.message);
  }
  // The faults a "fault" step armed that fired during this step.
  const std::vector<emu::InjectedFault> injected = machine_.faults().injected();
  // An expectation on "injected" makes the fields appear even when nothing fired; without that,
  // "injected": 0 would fail as a missing field.
  if (injected.size() > faults || step.expect.contains("injected")) {
    Json list = Json::array();
    for (size_t i = faults; i < injected.size(); ++i) {
      char tag[16] = "";
      if (injected[i].tag != 0) {
        // Writes the tag's characters from the lowest byte up, the reverse of how a "fault" step
        // packs them. The text takes 11 characters and a terminator, which fits the 16.
        std::snprintf(tag, sizeof tag, " tag '%c%c%c%c'", injected[i].tag & 0xFF,
                      (injected[i].tag >> 8) & 0xFF, (injected[i].tag >> 16) & 0xFF,
                      (injected[i].tag >> 24) & 0xFF);
      }
      list.push_back(injected[i].routine + tag + " from " + injected[i].site);
    }
    result.fields["injected"] = list.size();
    result.fields["faults"] = list;
  }
  // Comes after the fault fields are set, since "injected" is checked like any other field.
  check(step, result);
  checkVerifier(step, result);
  return result;
}

std::vector<std::string> Runner::finish() {
  std::vector<std::string> failures;
  // What is still outstanding is cancelled and waited for, then every handle
  // is closed, as when a process ends.
  auto end = [&](const std::string& name, Request& request) {
    // A request that has ended, awaited or not, needs no cancel.
    if (request.io->done()) return;
    request.io->cancel();
    // The wait is bounded so that a request the driver never completes becomes a reported failure
    // and does not hang the run.
    if (!request.io->wait(60 * emu::kSecond)) {
      failures.push_back("request \"" + name + "\" did not end within 60 s of its cancel");
    }
  };
  for (auto& [name, request] : requests_) end(name, *request);
  for (auto& request : retired_) end("(an earlier one)", *request);
  for (auto& [name, file] : handles_) {
    if (file.isOpen()) file.close();
  }
  pnp_->settle();
  // Takes the devices down here, while wakes_, written_ and the request buffers still exist. Left
  // to the destructor, wakes_ would go before pnp_, because members are destroyed in reverse
  // order, and a late wait-wake completion would write into freed memory.
  pnp_.reset();
  return failures;
}

}  // namespace

ScenarioOutcome runScenario(const Scenario& scenario, const RunSettings& settings) {
  ScenarioOutcome outcome;
  emu::MachineOptions options;
  options.clockScale = scenario.clockScale;
  options.tracing = settings.trace;
  options.threadName = "lab";
  emu::Machine machine(options);
  // The values are written before the Runner exists, so they are in place when the driver is first
  // loaded. Strings keep their type; everything else is stored as a 32-bit number.
  for (auto it = scenario.registry.begin(); it != scenario.registry.end(); ++it) {
    if (it.value().is_string()) {
      machine.registry().setString(kMonitorKey, it.key(), it.value().get<std::string>());
    } else {
      machine.registry().setDword(kMonitorKey, it.key(), it.value().get<uint32_t>());
    }
  }
  {
    // The inner scope ends the Runner before machine.finish() below, as it refers to the machine
    // and its devices have to be gone before the final checks.
    Runner runner(scenario, machine);
    if (settings.onBus) settings.onBus(runner.bus());
    for (const ScenarioStep& step : scenario.steps) {
      if (settings.onStart) settings.onStart(step);
      StepResult result = runner.run(step);
      outcome.steps.push_back({step.index, step.kind, result.fields, result.failures});
      // Called once the outcome is stored, and before the decision to stop, so the failing step is
      // reported as well.
      if (settings.onStep) settings.onStep(outcome.steps.back());
      // A failure in the last step does not count as stopping early, because nothing was left to
      // run. The comparison is by address, as step refers to the element in the vector itself.
      if (!result.failures.empty() && !settings.keepGoing && &step != &scenario.steps.back()) {
        outcome.stopped = true;
        break;
      }
    }
    // Runs after an early stop too, so outstanding requests and open handles are cleaned up
    // whichever way the loop ended.
    outcome.endFailures = runner.finish();
  }
  if (settings.trace) std::cerr << "trace:\n" << machine.trace().tail(500);
  machine.finish();
  // Read after machine.finish() so that what the teardown records is included. Violations already
  // dealt with in a step were marked there and do not show up again.
  for (const emu::Violation& violation : machine.verifier().errors()) {
    outcome.endFailures.push_back(std::string("violations: expected none, got ") +
                                  emu::ruleName(violation.rule) + " [thread " + violation.thread +
                                  "]: " + violation.message);
  }
  return outcome;
}

}  // namespace lab

// `vodevuza-lab ioctl CODE`: plug the printer, let the driver start, open its
// device interface the way an application does, send one control code, and
// show what came back: status, Information, the output bytes and what they
// say. `--list` prints the driver's control-code table.
#include <cstdio>
#include <iostream>
#include <memory>

#include "cfk.h"
#include "child_view.h"
#include "commands.h"
#include "emu/machine.h"
#include "emu/pnp_manager.h"
#include "emu/user.h"
#include "ioctl_decode.h"
#include "pcap.h"
#include "print_monitor.h"
#include "record_view.h"

namespace lab {

namespace {

using Json = nlohmann::ordered_json;

// Eight upper-case digits, padded with zeros: 0x220034 gives "0x00220034".
std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// Pads the name to 14 columns, so values start in column 16 after the space. A longer name is not
// cut; it pushes its value to the right. An empty name gives a continuation row under the row
// before.
void printRow(const std::string& name, const std::string& value) {
  std::string line = name;
  if (line.size() < 14) line.append(14 - line.size(), ' ');
  std::cout << line << " " << value << "\n";
}

// Bytes in hex under a label, the lines after the first indented to match.
void printBytes(const std::string& label, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) {
    printRow(label, "none");
    return;
  }
  const std::string indent(15, ' ');
  // hexLines starts its first line with the 15-space indent; cutting label.size() characters off
  // the front makes room for the label itself. With "input", 5 spaces go and 10 stay, so the bytes
  // line up with the values of printRow. A label longer than 15 characters would eat into the hex
  // digits.
  std::cout << label << hexLines(bytes, indent).substr(label.size()) << "\n";
}

// Both forms walk controlCodes() in table order and split each code with codeFields, so the method
// shown comes from the code's own bits and not from a separate column that could drift away from
// it.
int printList(bool json) {
  if (json) {
    Json table = Json::array();
    for (const ControlCodeInfo& info : controlCodes()) {
      CodeFields fields = codeFields(info.code);
      table.push_back({{"name", info.name},
                       {"code", info.code},
                       {"codeHex", hex32(info.code)},
                       {"function", fields.function},
                       {"method", methodName(fields.method)},
                       {"outputLength", info.outputLength},
                       {"returns", info.returns}});
    }
    std::cout << table.dump() << "\n";
    return 0;
  }
  std::printf("%-34s %-10s %-9s %-8s %s\n", "name", "code", "method", "out-len", "returns");
  for (const ControlCodeInfo& info : controlCodes()) {
    // "METHOD_BUFFERED" reads as "BUFFERED" in the narrow column.
    std::string method = methodName(codeFields(info.code).method) + 7;
    // The strings behind c_str() are temporaries or locals that live until the call ends, which is
    // long enough for printf.
    std::printf("%-34s %-10s %-9s %-8u %s\n", info.name, hex32(info.code).c_str(), method.c_str(),
                info.outputLength, info.returns);
  }
  return 0;
}

// Hands back the exit status for bad input, so that a caller can report and return in one
// statement.
int badInput(const std::string& message) {
  std::cerr << "vodevuza-lab: " << message << "\n";
  return 2;
}

// The driver's interface link, as the function device registered it.
std::string interfaceLink(PDEVICE_OBJECT fdo) {
  // Reads the driver's own device extension directly, so this file has to be built with the same
  // structure layout as the driver. The scan stops at CFK_TEXT_LENGTH even when the name has no
  // terminator. The caller must pass the device object of a started device.
  const CFK_HEADER& header = static_cast<PDEVICE_EXTENSION>(fdo->DeviceExtension)->Header;
  size_t length = 0;
  while (length < CFK_TEXT_LENGTH && header.InterfaceName[length] != 0) ++length;
  return emu::narrow(header.InterfaceName, length);
}

// Pipes of the interface the driver selected; -1 when it has none installed.
long driverPipeCount(PDEVICE_OBJECT fdo) {
  // The signed result keeps "no interface" (-1) apart from an interface with zero pipes.
  const CFK_CORE& core = static_cast<PDEVICE_EXTENSION>(fdo->DeviceExtension)->Core;
  return core.Interface != nullptr ? static_cast<long>(core.Interface->NumberOfPipes) : -1;
}

// What one request did.
struct Outcome {
  std::string path;
  // Empty when the handle is opened by the bare interface name.
  std::optional<int> pipe;
  std::string pipeNote;  // why there is no pipe, when the default found none
  // Starts as success, so a run that never gets as far as opening the device does not report an
  // open failure.
  NTSTATUS openStatus = STATUS_SUCCESS;
  // Set once the request has gone out. Until then result holds no answer, and the report leaves
  // the status out or shows it as null.
  bool sent = false;
  emu::IoResult result;
  std::vector<uint8_t> output;  // the first Information bytes of the output
  // Kept as a flag because output is cut to the requested length and can no longer show the
  // excess.
  bool informationPastOutput = false;
  // The printer's port while the handle was open and once it was closed
  // (the driver lowers the printer when a handle is closed and no pipe is
  // left open).
  std::string powerWhileOpen;
  std::string powerAfterClose;
};


}  // namespace

// Works in three stages: check the options, run the request in an emulated machine, then report
// after the machine has finished. Returns 2 for bad input, an unreadable printer or a failed
// capture, 1 when the start, the open, the request or the verifier failed, and 0 otherwise.
int runIoctl(const IoctlOptions& options) {
  if (options.list) {
    if (!options.code.empty()) return badInput("ioctl: give either --list or a control code");
    return printList(options.common.json);
  }
  if (options.code.empty()) {
    return badInput("ioctl: a control code (NAME or NUMBER) or --list is required");
  }

  std::string error;
  std::optional<uint32_t> parsed = parseControlCode(options.code, error);
  if (!parsed) return badInput("ioctl: " + error);
  // Any 32-bit number is accepted. One that is not in the table leaves info null, so every use of
  // info below has to test it.
  const uint32_t code = *parsed;
  const ControlCodeInfo* info = findControlCode(code);
  const CodeFields fields = codeFields(code);

  std::vector<uint8_t> input;
  if (options.input) {
    auto bytes = parseHexBytes(*options.input, error);
    if (!bytes) return badInput("--in: " + error);
    input = std::move(*bytes);
  }
  // An explicit length wins, then the table's usual length, then 0 for a code the table does not
  // know. IOCTL_VORLA_GET_DEVICE_DESCRIPTOR without an explicit length therefore asks for 18
  // bytes.
  const uint32_t outputLength =
      options.outputLength ? *options.outputLength : (info != nullptr ? info->outputLength : 0);
  if (options.address && fields.method != kMethodNeither) {
    // For the other methods the I/O manager checks the caller's buffers
    // itself: no such request would reach the driver.
    return badInput(std::string("--address applies to METHOD_NEITHER codes only; ") +
                    (info != nullptr ? info->name : hex32(code)) + " is " +
                    methodName(fields.method));
  }
  auto description = loadPrinter(options.common);
  if (!description) return 2;
  BusCapture capture;
  if (!capture.open(options.common)) return 2;

  emu::MachineOptions machineOptions;
  machineOptions.clockScale = 0;
  machineOptions.tracing = options.common.trace;
  machineOptions.threadName = "lab";
  int exitStatus = 0;
  Outcome outcome;
  // Declared outside the block below, because the trace, finish() and the verifier's errors are
  // read after the PnpManager is gone.
  emu::Machine machine(machineOptions);
  {
    emu::PnpManagerOptions pnpOptions;
    pnpOptions.driverEntry = DriverEntry;
    pnpOptions.usb.timing = true;
    emu::PnpManager pnp(pnpOptions);
    capture.attach(pnp.usbBus());
    emu::Devnode& plugged = pnp.plug(*description);
    // A composite printer: the printer function the driver runs on.
    emu::Devnode* function = printerFunction(pnp, plugged);
    // Falls back to the plugged node when there is no printer function, so that the failure
    // message still has a node whose last failure it can name.
    emu::Devnode& node = function != nullptr ? *function : plugged;
    PDEVICE_OBJECT fdo = node.fdo();
    if (fdo == nullptr || node.state() != emu::DevnodeState::Started) {
      std::cerr << "vodevuza-lab: the driver did not start the printer: "
                << emu::statusName(node.lastFailure()) << "\n";
      exitStatus = 1;
    } else {
      // The handle: by default on the bulk OUT pipe, as a print monitor
      // opens it; a name with no pipe number gives a handle for control
      // codes only.
      if (options.pipe) {
        long pipes = driverPipeCount(fdo);
        // With 2 pipes, 0 and 1 pass and 2 is refused. With no interface the count is -1, so pipe
        // 0 is refused too, and the message shows 0 pipes and no range.
        if (*options.pipe >= pipes) {
          exitStatus = badInput("--pipe " + std::to_string(*options.pipe) + ": the printer has " +
                                std::to_string(pipes < 0 ? 0 : pipes) + " pipe(s)" +
                                (pipes > 0 ? " (0 to " + std::to_string(pipes - 1) + ")" : ""));
        } else {
          outcome.pipe = *options.pipe;
        }
      } else if (!options.noPipe) {
        // The bulk OUT pipe of the interface the driver selected, found in
        // the configuration descriptor the driver read.
        std::vector<uint8_t> configuration;
        // A failed read or a missing bulk OUT endpoint is not an error here. The handle is opened
        // without a pipe, and pipeNote carries the reason to the report.
        NTSTATUS read = readDriverConfiguration(machine, interfaceLink(fdo), configuration);
        // The configuration is parsed only after a successful read; -1 stands for no bulk OUT
        // pipe.
        int bulkOut = NT_SUCCESS(read) ? pipesFromConfiguration(configuration).bulkOut : -1;
        if (!NT_SUCCESS(read)) {
          outcome.pipeNote = "the driver's configuration descriptor could not be read: " +
                             emu::statusName(read);
        } else if (bulkOut >= 0) {
          outcome.pipe = bulkOut;
        } else {
          outcome.pipeNote = "the printer has no bulk OUT endpoint";
        }
      }
      // False only after a refused --pipe. That path still runs through remove() and finish()
      // below, so the driver is taken down in the same way.
      if (exitStatus == 0) {
        outcome.path = interfaceLink(fdo);
        if (outcome.pipe) {
          char name[32];
          // Two digits at least: pipe 1 adds "\PIPE01" to the interface link.
          std::snprintf(name, sizeof name, "\\PIPE%02d", *outcome.pipe);
          outcome.path += name;
        }
        emu::UserFile file;
        outcome.openStatus = machine.user().open(outcome.path, file);
        if (!NT_SUCCESS(outcome.openStatus)) {
          std::cerr << "vodevuza-lab: cannot open " << outcome.path << ": "
                    << emu::statusName(outcome.openStatus) << "\n";
          exitStatus = 1;
        } else {
          // Never empty, so that "invalid" is an address even with no length.
          std::vector<uint8_t> output(outputLength != 0 ? outputLength : 1, 0);
          // An empty input is passed as a null pointer with length 0, not as the data pointer of
          // an empty vector.
          const void* in = input.empty() ? nullptr : input.data();
          ULONG inLength = static_cast<ULONG>(input.size());
          // The ordinary path. With a length of 0 the output pointer is null, so the one spare
          // byte in the vector is never offered to the driver.
          if (!options.address) {
            outcome.result =
                file.ioctl(code, in, inLength, outputLength != 0 ? output.data() : nullptr,
                           outputLength);
          } else {
            // The input stays valid user memory; only the output address is
            // the one under test: none at all, or memory no process owns.
            std::unique_ptr<emu::UserMemory> inputMemory;
            // Held in a variable that outlives the ioctlRaw call, so the input range stays
            // registered while the driver works on it.
            if (in != nullptr) inputMemory = std::make_unique<emu::UserMemory>(in, inLength, false);
            // Any value other than "null" passes the real vector, which is writable but has no
            // UserMemory around it.
            void* out = *options.address == "null" ? nullptr : output.data();
            outcome.result = file.ioctlRaw(code, in, inLength, out, outputLength);
          }
          outcome.sent = true;
          // Information is the driver's own claim and may exceed the buffer. With a length of 18
          // and Information 40, 18 bytes are shown and the flag records the rest; without the cut,
          // the assign below would read past the vector.
          size_t shown = outcome.result.information;
          if (shown > outputLength) {
            outcome.informationPastOutput = true;
            shown = outputLength;
          }
          // The driver was given no buffer, so the vector holds only its initial zeros, and
          // showing them would look like a reply.
          if (options.address && *options.address == "null") shown = 0;
          outcome.output.assign(output.begin(), output.begin() + static_cast<ptrdiff_t>(shown));
          // The order matters: the first state is read while the handle is open, then the close
          // has to settle before the second is read. Reading earlier could miss a power change
          // that is still under way.
          outcome.powerWhileOpen = shortPowerStateName(node.usbDevice()->powerState());
          file.close();
          machine.pnp().settlePower();
          outcome.powerAfterClose = shortPowerStateName(node.usbDevice()->powerState());
        }
      }
    }
    // Runs on each path through the block, whether or not the driver started, and while the
    // PnpManager still exists.
    pnp.remove(plugged);
  }
  // Taken before finish(), so the tail ends with the run itself.
  if (options.common.trace) std::cerr << "trace:\n" << machine.trace().tail(500);
  // Comes before the loop over the errors, so that problems found while finishing are sorted as
  // well.
  std::string problems = machine.finish();
  bool leaked = false;
  bool violations = false;
  // Sorts the errors into leaks and everything else, because the report gives a separate verdict
  // for each.
  for (const emu::Violation& violation : machine.verifier().errors()) {
    switch (violation.rule) {
      case emu::Rule::LeakPool:
      case emu::Rule::LeakIrp:
      case emu::Rule::LeakMdl:
      case emu::Rule::LeakDevice:
      case emu::Rule::LeakThread:
      case emu::Rule::LeakHandle:
        leaked = true;
        break;
      default:
        violations = true;
        break;
    }
  }
  if (!problems.empty()) std::cerr << "verifier:\n" << problems;
  if (capture.active()) {
    std::cerr << "capture: " << capture.summary() << "\n";
    if (!capture.ok()) exitStatus = 2;
  }
  // Status 2 means that the input or the capture failed, so no report is printed. A failed start
  // or open has status 1 and still gets one.
  if (exitStatus == 2) return 2;

  const std::string name = info != nullptr ? info->name : "";
  const NTSTATUS status = outcome.result.status;
  Decoding decoding;
  // Decodes only a successful reply to a known code with at least one byte. Otherwise decoding
  // keeps its defaults and the report shows no decoded lines.
  if (outcome.sent && NT_SUCCESS(status) && info != nullptr && !outcome.output.empty()) {
    decoding = decodeReply(info->shape, outcome.output);
  }

  if (options.common.json) {
    // Values that do not exist for this run are null instead of missing: the name of an unknown
    // code, the pipe of a bare handle, and the status and power of a request that was not sent.
    Json report = {
        {"name", info != nullptr ? Json(name) : Json()},
        {"code", code},
        {"codeHex", hex32(code)},
        {"deviceType", fields.deviceType},
        {"deviceTypeName", deviceTypeName(fields.deviceType)},
        {"function", fields.function},
        {"method", methodName(fields.method)},
        {"access", accessName(fields.access)},
        {"path", outcome.path},
        {"pipe", outcome.pipe ? Json(*outcome.pipe) : Json()},
        {"input", hexBytes(input)},
        {"outputLength", outputLength},
        {"address", options.address ? Json(*options.address) : Json("user")},
        {"sent", outcome.sent},
        {"status", outcome.sent ? Json(emu::statusName(status)) : Json()},
        {"statusValue", outcome.sent ? Json(static_cast<uint32_t>(status)) : Json()},
        {"statusHex", outcome.sent ? Json(hex32(static_cast<uint32_t>(status))) : Json()},
        {"information", outcome.result.information},
        {"output", hexBytes(outcome.output)},
        {"decoded", decoding.json},
        {"verifierSilent", !violations},
        {"noLeaks", !leaked},
        {"power", outcome.sent ? Json{{"whileOpen", outcome.powerWhileOpen},
                                      {"afterClose", outcome.powerAfterClose}}
                               : Json()},
    };
    // The exception: this key appears only when the open failed.
    if (!NT_SUCCESS(outcome.openStatus)) report["openStatus"] = emu::statusName(outcome.openStatus);
    // The replace handler puts a substitute character in place of bytes that are not valid UTF-8;
    // the default handler would throw and lose the whole report.
    std::cout << report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    printRow("code", (info != nullptr ? name + " " : std::string("(not in the table) ")) +
                         hex32(code));
    char parts[160];
    std::snprintf(parts, sizeof parts, "device type 0x%04X (%s), function %u, %s, %s",
                  fields.deviceType, deviceTypeName(fields.deviceType).c_str(), fields.function,
                  methodName(fields.method), accessName(fields.access));
    printRow("", parts);
    if (!outcome.path.empty()) {
      std::string handle = outcome.path;
      // An empty note means that no pipe was asked for; otherwise the note says why the default
      // search found none.
      if (!outcome.pipe) {
        handle += outcome.pipeNote.empty() ? "  (no pipe)"
                                           : "  (no pipe: " + outcome.pipeNote + ")";
      }
      printRow("handle", handle);
    }
    if (outcome.sent) {
      printBytes("input", input);
      std::string address;
      if (options.address) {
        address = *options.address == "null" ? ", at address NULL"
                                             : ", at an address that is not user memory";
      }
      printRow("output length", std::to_string(outputLength) + address);
      printRow("status",
               emu::statusName(status) + " (" + hex32(static_cast<uint32_t>(status)) + ")");
      printRow("information",
               std::to_string(outcome.result.information) +
                   (outcome.informationPastOutput ? " (more than the output length)" : ""));
      printBytes("output", outcome.output);
      if (!decoding.lines.empty()) {
        std::cout << "decoded\n";
        for (const std::string& line : decoding.lines) std::cout << "  " << line << "\n";
      }
      // Shown only when closing the handle changed the power state; equal states would add
      // nothing.
      if (outcome.powerAfterClose != outcome.powerWhileOpen) {
        printRow("printer power", outcome.powerWhileOpen + " while the handle was open, " +
                                      outcome.powerAfterClose + " after it was closed");
      }
    }
    std::string verdict = "no violations, no leaks";
    // The problem text decides whether there is anything to report, and the two flags then word
    // it. Leaks alone read "no violations, LEAKS (on standard error)".
    if (!problems.empty()) {
      verdict = std::string(violations ? "VIOLATIONS" : "no violations") +
                (leaked ? ", LEAKS" : ", no leaks") + " (on standard error)";
    }
    printRow("verifier", verdict);
  }

  // A request the driver refused makes the command fail, though its report has been printed in
  // full.
  if (exitStatus == 0 && outcome.sent && !NT_SUCCESS(status)) exitStatus = 1;
  // Status 2 has already returned above, so this cannot turn a 2 into a 1.
  if (!problems.empty()) exitStatus = 1;
  return exitStatus;
}

}  // namespace lab

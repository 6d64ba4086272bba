// `vodevuza-lab ids`: for each IEEE 1284 device ID, plug a printer that
// answers it, let Plug and Play enumerate the child port device, and show the
// child's identifiers exactly as the driver returned them.
#include <fstream>
#include <iostream>

#include "cfk.h"
#include "child_view.h"
#include "commands.h"
#include "emu/machine.h"
#include "emu/pnp_manager.h"
#include "ioctl_decode.h"
#include "pcap.h"

namespace lab {

namespace {

// Appends to lines, so whatever the caller already holds stays in front. Empty lines are kept and
// become empty IDs. After a read error, the lines read so far remain in the vector.
bool readLines(const std::string& path, std::vector<std::string>& lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // Only the line end goes; every other byte stays as it stands.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  // Reaching the end of the file also ends the loop, with the stream in a failed state; only bad()
  // tells a real read error from that.
  return !in.bad();
}

void printText(const std::string& id, const ChildAnswers& answers) {
  std::cout << "ID  " << latin1ToUtf8(id) << "\n";
  auto row = [](const char* name, const ChildAnswer& answer) {
    std::cout << "    " << name << ": " << answer.text() << "  ["
              << emu::statusName(answer.status) << "]\n";
  };
  row("DeviceID     ", answers.deviceId);
  row("HardwareIDs  ", answers.hardwareIds);
  row("CompatibleIDs", answers.compatibleIds);
  row("InstanceID   ", answers.instanceId);
  row("Description  ", answers.description);
  row("Location     ", answers.location);
  std::cout << "    PortName     : " << (answers.portName ? hexBytes(*answers.portName) : "absent")
            << "\n";
}

}  // namespace

// Returns 2 when an input cannot be read or the capture fails, 1 when an ID got no child device or
// the verifier found problems, and 0 otherwise.
int runIds(const IdsOptions& options) {
  std::vector<std::string> ids = options.ids;
  if (options.file && !readLines(*options.file, ids)) {
    std::cerr << "vodevuza-lab: cannot read '" << *options.file << "'\n";
    return 2;
  }
  auto description = loadPrinter(options.common);
  if (!description) return 2;
  BusCapture capture;
  if (!capture.open(options.common)) return 2;

  emu::MachineOptions machineOptions;
  machineOptions.clockScale = 0;
  machineOptions.threadName = "lab";
  emu::Machine machine(machineOptions);
  int exitStatus = 0;
  {
    emu::PnpManagerOptions pnpOptions;
    pnpOptions.driverEntry = DriverEntry;
    // Lives in the inner block so that it is destroyed before machine.finish() collects the
    // verifier's problems.
    emu::PnpManager pnp(pnpOptions);
    capture.attach(pnp.usbBus());
    for (const std::string& id : ids) {
      // A fresh copy for each ID; raw and lengthField are cleared so that nothing the loaded
      // description set there goes along with the new text.
      emu::PrinterDescription printer = *description;
      printer.deviceId.text = id;
      printer.deviceId.raw.reset();
      printer.deviceId.lengthField.reset();
      emu::Devnode& node = pnp.plug(printer);
      emu::Devnode* child = node.child();
      ChildAnswers answers;
      // Without a child the answers keep their defaults and the ID still gets its output; the
      // failure shows in the exit status.
      if (child != nullptr) answers = queryChild(machine, pnp, *child);
      if (options.common.json) {
        nlohmann::ordered_json line = {
            {"id", latin1ToUtf8(id)},
            {"DeviceID", answerToJson(answers.deviceId)},
            {"HardwareIDs", answerToJson(answers.hardwareIds)},
            {"CompatibleIDs", answerToJson(answers.compatibleIds)},
            {"InstanceID", answerToJson(answers.instanceId)},
            {"Description", answerToJson(answers.description)},
            {"Location", answerToJson(answers.location)},
            {"PortName", answers.portName ? nlohmann::ordered_json(hexBytes(*answers.portName))
                                          : nlohmann::ordered_json()},
        };
        // dump() throws on text that is not UTF-8, which is why the ID goes through latin1ToUtf8
        // first.
        std::cout << line.dump() << "\n";
      } else {
        printText(id, answers);
      }
      if (child == nullptr) exitStatus = 1;
      // The printer goes and the bus settles before the next ID is plugged, so one printer is
      // present at a time.
      pnp.unplug(node);
      pnp.settle();
    }
  }
  std::string problems = machine.finish();
  if (!problems.empty()) {
    std::cerr << "verifier:\n" << problems;
    exitStatus = 1;
  }
  if (capture.active()) {
    std::cerr << "capture: " << capture.summary() << "\n";
    // Set last, so a failed capture replaces a 1 from the steps above.
    if (!capture.ok()) exitStatus = 2;
  }
  return exitStatus;
}

}  // namespace lab

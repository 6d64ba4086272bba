// The lab's demo: one emulated machine, the built-in (or a described)
// printer, the driver loaded by Plug and Play, a job printed through it, and
// the driver's state along the way.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cfk.h"
#include "child_view.h"
#include "commands.h"
#include "emu/machine.h"
#include "emu/pnp_manager.h"
#include "pcap.h"
#include "print_monitor.h"
#include "record_view.h"
#include "render.h"

namespace lab {

namespace {

// The demo's output: sections of named values, printed as text as they come,
// or collected and printed as one JSON object at the end (--json).
class Report {
 public:
  explicit Report(bool json) : json_(json) {}
  void heading(const std::string& text) {
    if (json_) {
      sections_.push_back({{"section", text}, {"values", nlohmann::ordered_json::array()}});
      return;
    }
    std::cout << "\n== " << text << " "
              << std::string(text.size() < 60 ? 60 - text.size() : 0, '=') << "\n";
  }
  void row(const std::string& name, const std::string& value) {
    if (json_) {
      if (sections_.empty()) heading("");
      sections_.back()["values"].push_back({{"name", name}, {"value", value}});
      return;
    }
    std::cout << "  " << name;
    for (size_t i = name.size(); i < 28; ++i) std::cout << ' ';
    std::cout << value << "\n";
  }
  void record(const std::string& title, PDEVICE_OBJECT device) {
    if (json_) {
      if (sections_.empty()) heading("");
      sections_.back()["record"] = recordToJson(device);
      return;
    }
    std::cout << "\n" << title << ":\n" << recordToText(device, "  ");
  }
  void text(const std::string& text) {
    if (json_) {
      if (sections_.empty()) heading("");
      sections_.back()["text"] = text;
      return;
    }
    std::cout << text;
  }
  void finish(bool clean) {
    if (!json_) return;
    nlohmann::ordered_json out = {{"sections", sections_}, {"verifierClean", clean}};
    std::cout << out.dump(2) << "\n";
  }

 private:
  bool json_;
  nlohmann::ordered_json sections_ = nlohmann::ordered_json::array();
};

// A small job of the kind a printer language driver would send.
std::vector<uint8_t> demoJob() {
  std::string job = "\x1B%-12345X@PJL JOB NAME=\"vodevuza demo\"\r\n@PJL ENTER LANGUAGE=PCL\r\n\x1B" "E";
  for (int line = 1; job.size() < 150000; ++line) {
    job += "Line " + std::to_string(line) +
           ": the quick brown fox jumps over the lazy dog, through a USB printer class driver.\r\n";
  }
  job += "\x1B" "E\x1B%-12345X@PJL EOJ\r\n\x1B%-12345X";
  return std::vector<uint8_t>(job.begin(), job.end());
}

void showChild(Report& report, emu::Machine& machine, emu::PnpManager& pnp,
               emu::Devnode& printer) {
  emu::Devnode* child = printer.child();
  if (child == nullptr) {
    report.row("child port device", "none");
    return;
  }
  report.row("child port device", child->name() + " (" + devnodeStateName(child->state()) + ")");
  report.row("instance path", child->instancePath());
  ChildAnswers answers = queryChild(machine, pnp, *child);
  report.row("BusQueryDeviceID", answers.deviceId.text());
  report.row("BusQueryHardwareIDs", answers.hardwareIds.text());
  report.row("BusQueryCompatibleIDs", answers.compatibleIds.text());
  report.row("BusQueryInstanceID", answers.instanceId.text());
  report.row("DeviceTextDescription", answers.description.text());
  report.row("DeviceTextLocation", answers.location.text());
  std::string port = "absent";
  if (answers.portName) {
    std::u16string text;
    for (size_t i = 0; i + 1 < answers.portName->size(); i += 2) {
      char16_t c = static_cast<char16_t>((*answers.portName)[i] | ((*answers.portName)[i + 1] << 8));
      if (c == 0) break;
      text += c;
    }
    port = emu::narrow(reinterpret_cast<const WCHAR*>(text.data()), text.size());
  }
  report.row("PortName (hardware key)", port);
}

// A composite printer as Plug and Play sees it: the device with the generic
// parent on it, and the function device nodes the parent made.
void showComposite(Report& report, emu::PnpManager& pnp, emu::Devnode& parent) {
  report.row("composite device", parent.name() + " " + parent.instancePath() + " (" +
                                     devnodeStateName(parent.state()) + ")");
  for (const std::string& name : pnp.requestNames(parent)) report.row("  request", name);
  for (emu::Devnode* function : parent.children()) {
    const emu::DeviceIdentity identity = function->identity();
    report.row("  function", function->name() + " " + function->instancePath() + " (" +
                                 devnodeStateName(function->state()) + ")");
    if (!identity.compatibleIds.empty())
      report.row("    compatible ID", identity.compatibleIds.front());
  }
}

// What the driver does after the job: the gate closing on a pending stop, a
// rebalance, and an unplug with a handle open.
void showGateRebalanceAndUnplug(Report& report, emu::Machine& machine, emu::PnpManager& pnp,
                                emu::Devnode& printer, const std::string& path) {
  report.heading("The gate: new work is refused while a stop is pending");
  report.row("IRP_MN_QUERY_STOP_DEVICE", emu::statusName(pnp.queryStop(printer)));
  {
    emu::UserFile file;
    report.row("open while stop pending", emu::statusName(machine.user().open(path, file)));
  }
  report.row("IRP_MN_CANCEL_STOP_DEVICE", emu::statusName(pnp.cancelStop(printer)));
  {
    emu::UserFile file;
    report.row("open after cancel-stop", emu::statusName(machine.user().open(path, file)));
  }

  report.heading("Rebalance: stop and start again");
  report.row("rebalance", emu::statusName(pnp.rebalance(printer)));
  showChild(report, machine, pnp, printer);

  report.heading("Unplug with a handle open");
  emu::UserFile held;
  report.row("open", emu::statusName(machine.user().open(path, held)));
  report.row("unplug", emu::statusName(pnp.unplug(printer)));
  report.row("device node", std::string(devnodeStateName(printer.state())));
  report.row("close the handle", emu::statusName(held.close()));
  pnp.settle();
  report.row("device node", std::string(devnodeStateName(printer.state())));
}

// The printer answers a status query on its bulk IN pipe; the reply is read
// through the driver, and a further read ends at the driver's read time-out.
void showBackChannel(Report& report, emu::Machine& machine, emu::Devnode& printer,
                     PrintMonitor& monitor) {
  report.heading("The back channel: the printer's status reply, read through the driver");
  if (!monitor.hasBackChannel()) {
    report.row("back channel", "none (no bulk IN pipe, or VendorFlags 0)");
    return;
  }
  const uint32_t readTimeout = 1000;
  machine.registry().setDword(kMonitorKey, kReadTimeoutValue, readTimeout);
  report.row("ReadTimeout (monitor key)", std::to_string(readTimeout) + " ms");
  std::string reply =
      "@PJL INFO STATUS\r\nCODE=10001\r\nDISPLAY=\"READY\"\r\nONLINE=TRUE\r\n";
  printer.usbDevice()->printer().pushInMessage(reply);
  report.row("printer queues", std::to_string(reply.size()) + " bytes on its IN endpoint");

  int64_t begin = machine.clock().now();
  BackChannelResult back = monitor.readBackChannel(2 * emu::kSecond);
  int64_t took = machine.clock().now() - begin;
  report.row("read", std::to_string(back.bytes.size()) + " bytes in " +
                         std::to_string(back.reads) + " reads");
  report.row("printer sent", showBytes(back.bytes));
  char last[96];
  std::snprintf(last, sizeof last, "%s at the read time-out (%.3f s for both reads)",
                emu::statusName(back.status).c_str(), static_cast<double>(took) / emu::kSecond);
  report.row("the read after the reply", last);
}

// The lab's PostScript test page goes through the port after the first job;
// the end of the demo renders what the printer received of it.
bool showTestPage(Report& report, emu::Devnode& printer, PrintMonitor& monitor,
                  std::vector<uint8_t>& received) {
  report.heading("The test page: a PostScript job through the port");
  const std::vector<uint8_t>& page = testPage();
  const size_t before = printer.usbDevice()->printer().received().size();
  PrintResult result = monitor.print(page);
  std::vector<uint8_t> all = printer.usbDevice()->printer().received();
  if (all.size() >= before)
    received.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  const bool whole = received == page;
  report.row("test page", std::to_string(page.size()) + " bytes of PostScript, " +
                              emu::statusName(result.status) + ", " +
                              (whole ? "identical" : "DIFFERENT"));
  return NT_SUCCESS(result.status) && whole;
}

// The test page as the printer would print it, when Ghostscript is there.
bool showRenderedPage(Report& report, const std::vector<uint8_t>& received) {
  report.heading("The page: what the printer received, through Ghostscript");
  std::error_code error;
  std::filesystem::path directory = std::filesystem::temp_directory_path(error);
  if (error) directory = "/tmp";
  // One file per run, so that demos run side by side never write each
  // other's picture.
  const std::string png =
      (directory / ("vodevuza-testpage-" + std::to_string(::getpid()) + ".png")).string();
  RenderResult page = renderFirstPage(received, png, kDefaultRenderDpi);
  if (page.status == 2) {
    report.row("page", "not rendered: " + page.message);
    return true;
  }
  report.row("page", page.status == 0 ? page.message : "FAILED: " + page.message);
  if (page.status == 0) report.row("same with print", "vodevuza-lab print FILE --render PAGE.png");
  return page.status == 0;
}

std::string systemStateName(SYSTEM_POWER_STATE state) {
  if (state >= PowerSystemWorking && state <= PowerSystemShutdown) {
    return "S" + std::to_string(state - 1);
  }
  return std::to_string(state);
}

// Where the machine, the driver and the bus stand.
void showPowerStates(Report& report, emu::Machine& machine, emu::PnpManager& pnp,
                     emu::Devnode& printer, const std::string& when) {
  machine.pnp().settlePower();
  PDEVICE_OBJECT fdo = printer.fdo();
  std::string driver = fdo == nullptr
                           ? "gone"
                           : shortPowerStateName(static_cast<PDEVICE_EXTENSION>(fdo->DeviceExtension)
                                                 ->Core.DevicePower);
  report.row(when, "system " + systemStateName(pnp.systemState()) + ", driver's DevicePower " +
                       driver + ", printer's port " + shortPowerStateName(printer.busPowerState()));
}

// The machine sleeps between two jobs and wakes again; the second job
// arrives whole, on the handle opened before the sleep.
bool showSleepAndWake(Report& report, emu::Machine& machine, emu::PnpManager& pnp,
                      emu::Devnode& printer, PrintMonitor& monitor) {
  report.heading("Sleep (S3) and wake between two jobs");
  showPowerStates(report, machine, pnp, printer, "before");
  report.row("sleep to S3", emu::statusName(pnp.sleep(PowerSystemSleeping3)));
  showPowerStates(report, machine, pnp, printer, "asleep");
  report.row("wake to S0", emu::statusName(pnp.wake()));
  showPowerStates(report, machine, pnp, printer, "awake");

  std::string text = "\x1B%-12345X@PJL JOB NAME=\"after the wake\"\r\n";
  while (text.size() < 20000) text += "Printed after the machine woke up again.\r\n";
  std::vector<uint8_t> second(text.begin(), text.end());
  const size_t before = printer.usbDevice()->printer().received().size();
  PrintResult result = monitor.print(second);
  std::vector<uint8_t> received = printer.usbDevice()->printer().received();
  const bool whole = received.size() == before + second.size() &&
                     std::equal(second.begin(), second.end(), received.begin() + before);
  report.row("second job", std::to_string(second.size()) + " bytes, " +
                               emu::statusName(result.status) + ", " +
                               (whole ? "identical" : "DIFFERENT"));
  return NT_SUCCESS(result.status) && whole;
}

}  // namespace

int runDemo(const CommonOptions& options) {
  auto description = loadPrinter(options);
  if (!description) return 2;
  BusCapture capture;
  if (!capture.open(options)) return 2;

  emu::MachineOptions machineOptions;
  machineOptions.clockScale = 0;  // emulated time moves when every thread waits
  machineOptions.tracing = options.trace;
  machineOptions.threadName = "lab";
  int exitStatus = 0;
  Report report(options.json);
  emu::Machine machine(machineOptions);
  // The job outlives the printer: a write given up on may read it until the
  // printer is gone.
  const std::vector<uint8_t> job = demoJob();
  std::vector<uint8_t> pageReceived;
  {
    report.heading("Boot: Plug and Play loads the driver");
    emu::PnpManagerOptions pnpOptions;
    pnpOptions.driverEntry = DriverEntry;
    pnpOptions.usb.timing = true;
    emu::PnpManager pnp(pnpOptions);
    capture.attach(pnp.usbBus());
    report.row("DriverEntry", emu::statusName(pnp.driverEntryStatus()));

    report.heading("Plug the printer into a USB port");
    emu::Devnode& plugged = pnp.plug(*description);
    // A composite printer: the driver runs on the printer function that the
    // generic parent made for it.
    emu::Devnode* function = printerFunction(pnp, plugged);
    if (function != nullptr && function != &plugged) showComposite(report, pnp, plugged);
    emu::Devnode& printer = function != nullptr ? *function : plugged;
    PDEVICE_OBJECT fdo = printer.fdo();
    // What is plugged in, as the driver read it from the device.
    std::string ids = driverDeviceIds(fdo);
    report.row("USB device", ids.empty() ? "unknown (the driver read no device descriptor)" : ids);
    report.row("IEEE 1284 device ID", description->deviceId.text);
    report.row("device node", printer.name() + " (" + devnodeStateName(printer.state()) + ")");
    for (const std::string& name : pnp.requestNames(printer)) report.row("  request", name);
    if (fdo == nullptr || printer.state() != emu::DevnodeState::Started) {
      report.row("start failed", emu::statusName(printer.lastFailure()));
      report.row("no port", noPortReason(machine, pnp, plugged));
      report.finish(false);
      return 1;
    }
    report.record("The function device and its record", fdo);

    report.heading("The child port device, as Plug and Play sees it");
    showChild(report, machine, pnp, printer);
    // Without a port there is nothing to print to: say why, and end after
    // the printer is taken out.
    const std::string noPort = noPortReason(machine, pnp, plugged);
    if (!noPort.empty()) report.row("no port", noPort);

    report.heading("Print a job through the port");
    PrintMonitor monitor(machine, printer);
    NTSTATUS status = noPort.empty() ? monitor.open() : STATUS_NO_SUCH_DEVICE;
    // The pipe's name, or the port when it was not found.
    size_t pipeName = monitor.path().rfind('\\');
    report.row("open " + (pipeName == std::string::npos ? std::string("the port")
                                                        : monitor.path().substr(pipeName)),
               emu::statusName(status));
    bool stuck = false;
    if (!NT_SUCCESS(status)) exitStatus = 1;  // no job printed
    if (NT_SUCCESS(status)) {
      int64_t begin = machine.clock().now();
      PrintResult result = monitor.print(job);
      int64_t busTime = machine.clock().now() - begin;
      std::vector<uint8_t> received = printer.usbDevice()->printer().received();
      report.row("job", std::to_string(job.size()) + " bytes in " +
                            std::to_string(result.writes) + " writes, " +
                            emu::statusName(result.status));
      if (result.timedOut) {
        report.row("job ended", timeoutMessage(result, monitor.timeout()));
        stuck = true;
      }
      report.row("printer received", std::to_string(received.size()) + " bytes, " +
                                  (received == job ? "identical" : "DIFFERENT"));
      char time[64];
      std::snprintf(time, sizeof time, "%.3f s of emulated bus time (full speed)",
                    static_cast<double>(busTime) / emu::kSecond);
      report.row("time", time);
      if (received != job) exitStatus = 1;
      report.row("OpenPipeCount while open",
          std::to_string(static_cast<PDEVICE_EXTENSION>(fdo->DeviceExtension)->Core.OpenPipeCount));
    }
    if (NT_SUCCESS(status) && !stuck) {
      if (!showTestPage(report, printer, monitor, pageReceived)) exitStatus = 1;
      showBackChannel(report, machine, printer, monitor);
      if (!showSleepAndWake(report, machine, pnp, printer, monitor)) exitStatus = 1;
    }
    monitor.close();
    if (NT_SUCCESS(status) && !stuck) {
      showPowerStates(report, machine, pnp, printer, "after the last close");
    }

    if (stuck) {
      // A printer that takes nothing is pulled out; that also ends a write
      // whose cancel did not.
      report.heading("The printer takes no data: unplug it");
      report.row("unplug", emu::statusName(pnp.unplug(printer)));
      bool ended = monitor.waitOutstanding(monitor.timeout());
      report.row("the given-up write", ended ? "ended" : "STILL PENDING");
      pnp.settle();
      report.row("device node", std::string(devnodeStateName(printer.state())));
      exitStatus = 1;
    } else if (!noPort.empty()) {
      report.heading("No port: unplug the printer");
      report.row("unplug", emu::statusName(pnp.unplug(plugged)));
      pnp.settle();
      report.row("device node", std::string(devnodeStateName(printer.state())));
    } else {
      showGateRebalanceAndUnplug(report, machine, pnp, printer, monitor.path());
    }
  }

  if (options.trace) {
    report.heading("Trace");
    report.text(machine.trace().tail(500));
  }
  report.heading("Verifier");
  std::string problems = machine.finish();
  if (problems.empty()) {
    report.row("verdict", "no violations, no leaks");
  } else {
    report.text(problems);
    exitStatus = 1;
  }
  if (!pageReceived.empty() && !showRenderedPage(report, pageReceived)) exitStatus = 1;
  if (capture.active()) {
    report.heading("Bus capture");
    report.row("capture", capture.summary());
    if (!capture.ok()) exitStatus = 2;
  }
  report.finish(problems.empty());
  return exitStatus;
}

}  // namespace lab

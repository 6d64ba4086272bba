// `vodevuza-lab print FILE`: prints a file the way the printing system would,
// through a small stand-in for the print monitor, and checks that the printer
// received it byte for byte.
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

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

// EVP_Digest sets length to the digest's real size, 32 bytes for SHA-256, so the result is 64
// lower-case hex digits. The buffer is sized for the largest digest the library has.
std::string sha256Hex(const std::vector<uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Two hex digits and the terminating zero.
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// False when the file cannot be opened. An empty file is a valid job: it gives true with no bytes.
bool readFile(const std::string& path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Redraws one line in place with a carriage return, and stays silent when standard output is not a
// terminal, so redirected output gets no bar. last_ is the percentage drawn last; -1 means nothing
// has been drawn yet, so that 0% is drawn too.
class ProgressBar {
 public:
  explicit ProgressBar(uint64_t total) : total_(total), enabled_(isatty(STDOUT_FILENO) != 0) {}
  void update(uint64_t done) {
    // An empty job has a total of 0, which would otherwise be a division by zero below.
    if (!enabled_ || total_ == 0) return;
    int percent = static_cast<int>(done * 100 / total_);
    // Writes that do not change the whole percentage draw nothing, which keeps a large job from
    // flooding the terminal.
    if (percent == last_) return;
    last_ = percent;
    // The bar has 50 cells, one for two percent: 37% gives 18 marks and 32 spaces. This needs done
    // to be no larger than total_, or the count of spaces would go negative.
    int filled = percent / 2;
    std::cout << "\r[" << std::string(filled, '#') << std::string(50 - filled, ' ') << "] "
              << percent << "%" << std::flush;
  }
  void finish() {
    // The line break is needed only when a bar was drawn; without it the report would start on the
    // bar's line.
    if (enabled_ && last_ >= 0) std::cout << "\n";
  }

 private:
  uint64_t total_;
  bool enabled_;
  int last_ = -1;
};

}  // namespace

// Expects a monitor whose port is already open. Sends the data, reads the back channel, closes the
// port and then compares and reports. Returns 0 when the job arrived intact on the printer
// interface, 1 when it did not or timed out, and 2 when the --out file could not be written.
int printJob(const PrintOptions& options, const std::vector<uint8_t>& data,
             emu::Machine& machine, emu::UsbDevice& printer, PrintMonitor& monitor) {
  int exitStatus = 0;
  ProgressBar progress(data.size());
  auto wallStart = std::chrono::steady_clock::now();
  // Emulated and wall time are both taken around the print call alone, so the back-channel read
  // and the close do not count in either.
  int64_t busStart = machine.clock().now();
  PrintResult result = monitor.print(data, [&](uint64_t sent) { progress.update(sent); });
  int64_t busTime = machine.clock().now() - busStart;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  progress.finish();

  // What the printer has to say after the job, when it can say anything.
  std::optional<BackChannelResult> back;
  // After a timed-out write the back channel is not read and the port is not closed here: the
  // write may still be outstanding, and runPrint deals with it after the removal.
  if (!result.timedOut && monitor.hasBackChannel()) {
    // The lab waits one emulated second longer than the driver's read time-out, so that the driver
    // gets to end the read first: 2000 ms gives a bound of 3 seconds. With no driver time-out, the
    // monitor's own one is the bound.
    int64_t bound = options.readTimeoutMs != 0
                        ? static_cast<int64_t>(options.readTimeoutMs) * emu::kMillisecond + emu::kSecond
                        : monitor.timeout();
    back = monitor.readBackChannel(bound);
  }

  // The driver lowers the printer when the port's handle is closed and no
  // pipe is left open: the port's power state while the job ran and after.
  std::string powerWhileOpen = shortPowerStateName(printer.powerState());
  // Starts out equal, so a timed-out job, which skips the close, reports no power change.
  std::string powerAfterClose = powerWhileOpen;
  if (!result.timedOut) {
    monitor.close();
    machine.pnp().settlePower();
    powerAfterClose = shortPowerStateName(printer.powerState());
  }

  std::string timedOut = timeoutMessage(result, monitor.timeout());
  if (!timedOut.empty()) std::cerr << "vodevuza-lab: " << timedOut << "\n";
  std::vector<uint8_t> received = printer.printer().received();
  std::string fileHash = sha256Hex(data);
  std::string receivedHash = sha256Hex(received);
  bool same = received == data;
  // Where the job went: the interface whose bulk OUT pipe the monitor
  // opened, whether the printer calls it a printer interface, and whether
  // every byte it took came in there.
  const PrinterPipes& pipes = monitor.pipes();
  const auto byEndpoint = printer.printer().receivedByEndpoint();
  // An endpoint that took no data may have no entry, which counts as 0 bytes.
  const auto onPipe = byEndpoint.find(pipes.outEndpoint);
  const uint64_t bytesOnPipe = onPipe == byEndpoint.end() ? 0 : onPipe->second;
  // The sign is checked before the cast, since -1 would turn into interface 255.
  const bool printerInterface =
      pipes.interfaceNumber >= 0 &&
      printer.printer().printerInterface(static_cast<uint8_t>(pipes.interfaceNumber));
  // Compares with the printer's total, so bytes taken on another endpoint show up: 5000 received
  // with 4096 on this pipe gives false. An empty job passes, as 0 equals 0.
  const bool toPrinterInterface = printerInterface && bytesOnPipe == received.size();
  if (options.out) {
    std::ofstream out(*options.out, std::ios::binary);
    out.write(reinterpret_cast<const char*>(received.data()),
              static_cast<std::streamsize>(received.size()));
    if (!out) {
      std::cerr << "vodevuza-lab: cannot write '" << *options.out << "'\n";
      exitStatus = 2;
    }
  }
  if (options.common.json) {
    // backChannel starts as null and is replaced below when a read took place, so the key is
    // present either way.
    nlohmann::json report = {
        {"file", options.file},
        {"bytes", data.size()},
        {"sent", result.sent},
        {"writes", result.writes},
        {"shortWrites", result.shortWrites},
        {"pipeResets", result.pipeResets},
        {"status", emu::statusName(result.status)},
        {"timedOut", result.timedOut},
        {"writeCancelled", result.writeCancelled},
        {"received", received.size()},
        {"sha256File", fileHash},
        {"sha256Received", receivedHash},
        {"identical", same},
        {"busSeconds", static_cast<double>(busTime) / emu::kSecond},
        {"wallSeconds", wall},
        {"port", monitor.portName()},
        {"path", monitor.path()},
        {"interface",
         {{"number", pipes.interfaceNumber},
          {"class", pipes.interfaceClass},
          {"endpoint", pipes.outEndpoint},
          {"printerClass", printerInterface},
          {"bytes", bytesOnPipe}}},
        {"toPrinterInterface", toPrinterInterface},
        {"backChannel", nullptr},
        {"power", {{"whileOpen", powerWhileOpen}, {"afterClose", powerAfterClose}}},
    };
    if (back) {
      report["backChannel"] = {
          {"bytes", back->bytes.size()},
          {"hex", hexBytes(back->bytes)},
          {"reads", back->reads},
          {"lastRead", emu::statusName(back->status)},
          {"cancelledByLab", back->cancelledByMonitor},
      };
    }
    std::cout << report.dump() << "\n";
  } else {
    std::printf("port               %s (%s)\n", monitor.portName().c_str(), monitor.path().c_str());
    std::printf("file               %s (%zu bytes)\n", options.file.c_str(), data.size());
    std::printf("interface          %d (class %02X%s), bulk OUT endpoint %02x\n",
                pipes.interfaceNumber, static_cast<unsigned>(pipes.interfaceClass & 0xFF),
                printerInterface ? ", printer" : ", NOT a printer interface", pipes.outEndpoint);
    std::printf("sent               %llu bytes in %llu writes (%llu short, %llu pipe resets)\n",
                static_cast<unsigned long long>(result.sent),
                static_cast<unsigned long long>(result.writes),
                static_cast<unsigned long long>(result.shortWrites),
                static_cast<unsigned long long>(result.pipeResets));
    // Printed for a failed job alone. The time-out text is added when there is one, otherwise the
    // status name stands by itself.
    if (!NT_SUCCESS(result.status))
      std::printf("job ended          %s%s%s\n", emu::statusName(result.status).c_str(),
                  timedOut.empty() ? "" : ": ", timedOut.c_str());
    std::printf("printer received   %zu bytes\n", received.size());
    std::printf("SHA-256 file       %s\n", fileHash.c_str());
    std::printf("SHA-256 received   %s  %s\n", receivedHash.c_str(),
                same ? "identical" : "DIFFERENT");
    if (back) {
      std::printf("back channel       %zu bytes in %llu reads, last %s%s\n", back->bytes.size(),
                  static_cast<unsigned long long>(back->reads), emu::statusName(back->status).c_str(),
                  back->cancelledByMonitor ? " (cancelled by the lab)" : "");
      if (!back->bytes.empty()) std::printf("printer sent       %s\n", showBytes(back->bytes).c_str());
    } else {
      std::printf("back channel       none (no bulk IN pipe, or VendorFlags 0)\n");
    }
    if (powerAfterClose != powerWhileOpen) {
      std::printf("printer power      %s while the job ran, %s after the last close\n",
                  powerWhileOpen.c_str(), powerAfterClose.c_str());
    }
    std::printf("time               %.3f s on the bus (emulated), %.3f s wall\n",
                static_cast<double>(busTime) / emu::kSecond, wall);
  }
  // A status of 2 from the --out file is kept. A final status of success from the writes is not
  // enough for 0: the bytes must match and must have come in on the printer interface.
  if ((!same || result.timedOut || !toPrinterInterface) && exitStatus == 0) exitStatus = 1;
  return exitStatus;
}

// Unreadable input, a bad printer description or a capture file that cannot be created returns 2
// before any machine is built. Later failures only change exitStatus, so that the teardown, the
// verifier's report, the render and the capture summary still run.
int runPrint(const PrintOptions& options) {
  std::vector<uint8_t> data;
  if (!readFile(options.file, data)) {
    std::cerr << "vodevuza-lab: cannot read '" << options.file << "'\n";
    return 2;
  }
  auto description = loadPrinter(options.common);
  if (!description) return 2;
  // Declared outside the machine's scope because the bus's observer points to it: the bus, with
  // its teardown traffic, has to be gone before the capture closes its file.
  BusCapture capture;
  if (!capture.open(options.common)) return 2;

  emu::MachineOptions machineOptions;
  machineOptions.clockScale = 0;
  machineOptions.tracing = options.common.trace;
  machineOptions.threadName = "lab";
  int exitStatus = 0;
  std::vector<uint8_t> received;  // for --render, once the machine is gone
  {
    // The nested scopes fix the order of destruction: the monitor goes first, then the Plug and
    // Play manager, and the machine last. The trace and machine.finish() come between the two
    // scopes, so they also cover the manager's teardown.
    emu::Machine machine(machineOptions);
    {
      emu::PnpManagerOptions pnpOptions;
      pnpOptions.driverEntry = DriverEntry;
      pnpOptions.usb.timing = true;  // emulated time follows the wire
      emu::PnpManager pnp(pnpOptions);
      // Attached before the printer is plugged in, so that the traffic of its enumeration is
      // recorded too.
      capture.attach(pnp.usbBus());
      // Set before the plug, so that the value is there whenever the driver comes to read it. A
      // value of 0 is written as well, rather than left out.
      machine.registry().setDword(kMonitorKey, kReadTimeoutValue, options.readTimeoutMs);
      emu::Devnode& plugged = pnp.plug(*description);
      // A composite printer: the printer function the driver runs on.
      emu::Devnode* function = printerFunction(pnp, plugged);
      emu::Devnode& node = function != nullptr ? *function : plugged;
      PrintMonitor monitor(machine, node);
      // Multiplied as a double and then cut to whole units, so fractions of a second work: 0.5
      // becomes half of kSecond.
      monitor.setTimeout(static_cast<int64_t>(options.timeoutSeconds * emu::kSecond));
      // When the device did not start there is no port to open, so the reason it failed takes the
      // place of an open status and goes through the same error path.
      NTSTATUS status = node.state() == emu::DevnodeState::Started ? monitor.open()
                                                                   : node.lastFailure();
      if (!NT_SUCCESS(status)) {
        std::cerr << "vodevuza-lab: cannot open the printer's port: " << emu::statusName(status)
                  << "\n";
        std::string why = noPortReason(machine, pnp, plugged);
        if (!why.empty()) std::cerr << "vodevuza-lab: no port: " << why << "\n";
        exitStatus = 1;
      } else {
        exitStatus = printJob(options, data, machine, *node.usbDevice(), monitor);
        // Copied now because the device goes away with the removal below, while the page is
        // rendered after the machine is gone.
        if (options.render) received = node.usbDevice()->printer().received();
      }
      // Reached on all paths, including after printJob has closed the port itself, so close must
      // accept a second call. For a timed-out job this is the first close. It comes before the
      // removal, and the wait for a leftover write comes after it.
      monitor.close();
      pnp.remove(plugged);
      // A write whose cancel did not end it ends when its pipe is aborted on
      // the removal; the job's buffer lives until then.
      if (monitor.writeOutstanding() && !monitor.waitOutstanding(monitor.timeout())) {
        std::cerr << "vodevuza-lab: the given-up write did not end when the printer was "
                     "removed\n";
        exitStatus = 1;
      }
    }
    // On standard error, so that --json output stays one object.
    if (options.common.trace) std::cerr << "trace:\n" << machine.trace().tail(500);
    // A verifier problem turns a success into 1 but leaves an earlier failure status as it is.
    std::string problems = machine.finish();
    if (!problems.empty()) {
      std::cerr << "verifier:\n" << problems;
      if (exitStatus == 0) exitStatus = 1;
    }
  }
  if (options.render) {
    // On standard error with --json, as the capture's line below.
    std::ostream& report = options.common.json ? std::cerr : std::cout;
    // Runs even when the job failed, on whatever the printer took. If the port never opened,
    // received is still empty.
    RenderResult page = renderFirstPage(received, *options.render, options.renderDpi);
    if (page.status == 0) {
      report << "page               " << page.message << "\n";
    } else {
      std::cerr << "vodevuza-lab: --render: " << page.message << "\n";
      // A render status of 2 replaces any earlier one, while another failure replaces only 0:
      // after a job that ended with 1, a render status of 2 gives 2, and after a 2, a render
      // status of 1 leaves 2.
      if (page.status == 2 || exitStatus == 0) exitStatus = page.status;
    }
  }
  // Printed after the machine is gone, so the packet count includes the bus's teardown.
  if (capture.active()) {
    // On standard error with --json, so that the output stays one object.
    (options.common.json ? std::cerr : std::cout) << "capture            " << capture.summary()
                                                  << "\n";
    // A capture that failed partway ends the command with 2 whatever the job's own result was.
    if (!capture.ok()) exitStatus = 2;
  }
  return exitStatus;
}

}  // namespace lab

// vodevuza-lab: plug a virtual printer into the emulated machine, let Plug and
// Play load the driver, and talk to the printer through it.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "commands.h"
#include "emu/machine.h"

namespace {

// What the verifier holds besides the deadlock itself, and the trace's tail
// when tracing is on: what led up to the stop.
void reportMachine() {
  emu::Machine* machine = emu::Machine::currentOrNull();
  if (machine == nullptr) return;
  std::string records;
  for (const emu::Violation& violation : machine->verifier().errors()) {
    if (violation.rule == emu::Rule::Deadlock) continue;
    records += std::string("  ") + emu::ruleName(violation.rule) + " [thread " +
               violation.thread + "]: " + violation.message + "\n";
  }
  if (!records.empty()) std::fprintf(stderr, "verifier:\n%s", records.c_str());
  if (machine->options().tracing) {
    std::fprintf(stderr, "trace:\n%s", machine->trace().tail(200).c_str());
  }
}

// An emulation that stops (a deadlock, a bug check) ends the command with a
// message and status 1; a deadlock says which thread waits on what, as the
// watchdog found them. Nothing catches these errors: by the time one reaches
// the lab, the emulated threads have given up their waits in the middle of
// driver code, so tearing the machine down would complete requests into
// frames that are gone. Thrown with no handler, the error comes here with
// the stack as it stood, and the process ends where it is.
[[noreturn]] void onTerminate() {
  std::cout.flush();
  std::fflush(stdout);
  if (std::exception_ptr error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const emu::DeadlockError& deadlock) {
      std::fprintf(stderr, "vodevuza-lab: the emulated machine stopped: %s", deadlock.what());
      reportMachine();
      std::_Exit(1);
    } catch (const emu::BugCheckError& bugCheck) {
      std::fprintf(stderr, "vodevuza-lab: bug check 0x%08X: %s\n",
                   static_cast<unsigned>(bugCheck.code), bugCheck.what());
      reportMachine();
      std::_Exit(1);
    } catch (const std::exception& other) {
      std::fprintf(stderr, "vodevuza-lab: stopped by an error: %s\n", other.what());
      reportMachine();
      std::_Exit(1);
    } catch (...) {
    }
  }
  std::fputs("vodevuza-lab: terminated\n", stderr);
  std::abort();
}

int run(CLI::App& app, int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(onTerminate);
  CLI::App app{"vodevuza-lab: the VODEVUZA driver on an emulated machine"};
  return run(app, argc, argv);
}

namespace {

int run(CLI::App& app, int argc, char** argv) {
  app.require_subcommand(0, 1);

  lab::CommonOptions common;
  auto addCommon = [&common](CLI::App* command) {
    command->add_option("--printer", common.printerFile,
                        "printer description (JSON); the built-in printer when left out");
    command->add_flag("--json", common.json, "machine-readable output");
    command->add_flag("--trace", common.trace, "print the emulation's trace");
    command->add_option("--pcap", common.pcapFile,
                        "write the USB traffic as a capture file (USBPcap) for Wireshark or "
                        "tshark");
  };

  CLI::App* demo = app.add_subcommand("demo", "run the demo on the printer (the default)");
  addCommon(demo);
  CLI::App* printer = app.add_subcommand("printer", "print the printer description as JSON");
  addCommon(printer);

  lab::PrintOptions print;
  CLI::App* printCommand = app.add_subcommand("print", "print a file through the driver");
  printCommand->add_option("FILE", print.file, "the job to print")->required();
  printCommand->add_option("--out", print.out, "save what the printer received");
  printCommand
      ->add_option("--timeout", print.timeoutSeconds,
                   "emulated seconds the printer may take no data before the write is "
                   "cancelled (0: wait for ever)")
      ->check(CLI::Validator(
          [](const std::string& text) {
            double seconds = -1;
            return CLI::detail::lexical_cast(text, seconds) && seconds >= 0 && seconds <= 86400
                       ? std::string()
                       : "expected emulated seconds from 0 to 86400, got " + text;
          },
          "SECONDS"))
      ->capture_default_str();
  printCommand
      ->add_option("--read-timeout", print.readTimeoutMs,
                   "the driver's read time-out in milliseconds for reading the printer's "
                   "back channel after the job (0: none)")
      ->check(CLI::Range(0u, 86400000u))
      ->capture_default_str();
  CLI::Option* renderOption = printCommand->add_option(
      "--render", print.render,
      "write the first page of what the printer received as a PNG (PostScript or PDF, "
      "through Ghostscript)");
  printCommand->add_option("--render-dpi", print.renderDpi, "resolution of the --render page")
      ->check(CLI::Range(10, 1200))
      ->needs(renderOption)
      ->capture_default_str();
  addCommon(printCommand);

  lab::IdsOptions idsOptions;
  CLI::App* ids = app.add_subcommand("ids", "show the child's identifiers for 1284 device IDs");
  ids->add_option("ID", idsOptions.ids, "IEEE 1284 device ID texts");
  ids->add_option("--file", idsOptions.file, "a file of device IDs, one a line");
  addCommon(ids);

  lab::IoctlOptions ioctlOptions;
  CLI::App* ioctl = app.add_subcommand("ioctl", "send one control code through the driver");
  ioctl->add_option("CODE", ioctlOptions.code,
                    "control code: a name from --list (the IOCTL_ or IOCTL_VORLA_ prefix may be "
                    "left out) or a number (0x... or decimal)");
  ioctl->add_flag("--list", ioctlOptions.list, "print the driver's control codes");
  ioctl->add_option("--in", ioctlOptions.input, "input bytes in hex (\"01 00 00 00\")");
  ioctl->add_option("--out-len", ioctlOptions.outputLength,
                    "output length (default: the code's natural size)")
      ->check(CLI::Range(0u, lab::kMaxIoctlOutput));
  CLI::Option* pipeOption =
      ioctl->add_option("--pipe", ioctlOptions.pipe, "open the interface on pipe N")
          ->check(CLI::Range(0, 9999));
  ioctl->add_flag("--no-pipe", ioctlOptions.noPipe, "open the interface without a pipe name")
      ->excludes(pipeOption);
  ioctl->add_option("--address", ioctlOptions.address,
                    "METHOD_NEITHER codes: pass a NULL output address, or one that is not user "
                    "memory")
      ->check(CLI::IsMember({"null", "invalid"}));
  addCommon(ioctl);

  lab::RunOptions runOptions;
  CLI::App* runCommand = app.add_subcommand("run", "play scenario files (docs/scenarios.md)");
  runCommand->add_option("SCENARIO", runOptions.files, "scenario files (JSON)")->required();
  runCommand->add_flag("--keep-going", runOptions.keepGoing,
                       "after a failed expectation, run the scenario's other steps too");
  addCommon(runCommand);

  // Bad input is one line on standard error.
  app.failure_message([](const CLI::App*, const CLI::Error& error) {
    return std::string("vodevuza-lab: ") + error.what() + "\n";
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help and the like end with 0; a bad command line is bad input.
    return app.exit(error) == 0 ? 0 : 2;
  }

  if (ids->parsed()) {
    idsOptions.common = common;
    return lab::runIds(idsOptions);
  }

  if (printCommand->parsed()) {
    print.common = common;
    return lab::runPrint(print);
  }

  if (ioctl->parsed()) {
    ioctlOptions.common = common;
    return lab::runIoctl(ioctlOptions);
  }

  if (runCommand->parsed()) {
    runOptions.common = common;
    return lab::runScenarios(runOptions);
  }

  if (printer->parsed()) return lab::runPrinter(common);
  return lab::runDemo(common);
}

}  // namespace

// vodevuza-lab: plug a virtual printer into the emulated machine, let Plug and
// Play load the driver, and talk to the printer through it.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "commands.h"
#include "emu/machine.h"

namespace {

// An emulation that stops ends the command with a message and status 1: a
// deadlock says which thread waits on what, as the watchdog found them.
int reportStopped(const std::exception& error) {
  std::cout.flush();
  if (const auto* bugCheck = dynamic_cast<const emu::BugCheckError*>(&error)) {
    std::fprintf(stderr, "vodevuza-lab: bug check 0x%08X: %s\n",
                 static_cast<unsigned>(bugCheck->code), bugCheck->what());
  } else if (dynamic_cast<const emu::DeadlockError*>(&error) != nullptr) {
    std::fprintf(stderr, "vodevuza-lab: the emulated machine stopped: %s", error.what());
  } else {
    std::fprintf(stderr, "vodevuza-lab: stopped by an error: %s\n", error.what());
  }
  std::fflush(stderr);
  return 1;
}

// The same for an error met while a failing command was being torn down
// (a wait in a destructor): the process ends at once, with status 1.
[[noreturn]] void onTerminate() {
  if (std::exception_ptr error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::_Exit(reportStopped(e));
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
  try {
    return run(app, argc, argv);
  } catch (const std::exception& error) {
    return reportStopped(error);
  }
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
  addCommon(printCommand);

  lab::IdsOptions idsOptions;
  CLI::App* ids = app.add_subcommand("ids", "show the child's identifiers for 1284 device IDs");
  ids->add_option("ID", idsOptions.ids, "IEEE 1284 device ID texts");
  ids->add_option("--file", idsOptions.file, "a file of device IDs, one a line");
  addCommon(ids);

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

  if (printer->parsed()) return lab::runPrinter(common);
  return lab::runDemo(common);
}

}  // namespace

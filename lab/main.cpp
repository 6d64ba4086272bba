// vodevuza-lab: plug a virtual printer into the emulated machine, let Plug and
// Play load the driver, and talk to the printer through it.
#include <CLI/CLI.hpp>

#include <iostream>

#include "commands.h"

int main(int argc, char** argv) {
  CLI::App app{"vodevuza-lab: the VODEVUZA driver on an emulated machine"};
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
  addCommon(printCommand);

  lab::IdsOptions idsOptions;
  CLI::App* ids = app.add_subcommand("ids", "show the child's identifiers for 1284 device IDs");
  ids->add_option("ID", idsOptions.ids, "IEEE 1284 device ID texts");
  ids->add_option("--file", idsOptions.file, "a file of device IDs, one a line");
  addCommon(ids);

  CLI11_PARSE(app, argc, argv);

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

/*
 * Loads the printer description named in the options, or a value-initialised one when no file is
 * named, and prints it as JSON. Errors and the capture summary go to stderr, so stdout holds
 * nothing but the JSON document.
 */
#include <fstream>
#include <iostream>
#include <sstream>

#include "commands.h"
#include "pcap.h"
#include "printer_json.h"

namespace lab {

std::optional<emu::PrinterDescription> loadPrinter(const CommonOptions& options) {
  if (!options.printerFile) return emu::PrinterDescription{};
  std::ifstream in(*options.printerFile, std::ios::binary);
  if (!in) {
    std::cerr << "vodevuza-lab: cannot read printer description '" << *options.printerFile
              << "'\n";
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  emu::PrinterDescription description;
  if (auto error = parsePrinterJson(text.str(), description)) {
    std::cerr << "vodevuza-lab: " << *options.printerFile << ": " << *error << "\n";
    return std::nullopt;
  }
  return description;
}

int runPrinter(const CommonOptions& options) {
  auto description = loadPrinter(options);
  // Exit code 2 covers an unreadable file, a refused description and a failed capture.open;
  // loadPrinter has already printed its own message.
  if (!description) return 2;
  // Nothing is plugged in: a capture of no traffic.
  BusCapture capture;
  if (!capture.open(options)) return 2;
  std::cout << printerToJson(*description).dump(2) << "\n";
  if (capture.active()) std::cerr << "capture: " << capture.summary() << "\n";
  return 0;
}

}  // namespace lab

// The lab's subcommands. Each returns the process exit status: 0 on success,
// 1 when what it checked did not hold, 2 for bad input (file, description).
// An emulation that stops (a deadlock, a bug check) ends the command with 1
// as well, from main.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu/printer.h"

namespace lab {

struct CommonOptions {
  std::optional<std::string> printerFile;  // --printer P.json
  bool json = false;                       // --json
  bool trace = false;                      // --trace
  std::optional<std::string> pcapFile;     // --pcap FILE: the USB traffic as a capture
};

// Reads --printer (or the built-in printer). On a bad file prints the error
// and returns nullopt; the caller exits with status 2.
std::optional<emu::PrinterDescription> loadPrinter(const CommonOptions& options);

struct PrintOptions {
  CommonOptions common;
  std::string file;
  std::optional<std::string> out;  // --out RECEIVED
  // --timeout SECONDS: emulated time the printer may take nothing before the
  // write is cancelled and the job given up; 0 waits for ever.
  double timeoutSeconds = 5;
  // --read-timeout MS: the driver's read time-out ("ReadTimeout" in the print
  // monitor's key) for the reads of the back channel after the job; 0 leaves
  // reads without one, and the lab then cancels a read after --timeout.
  uint32_t readTimeoutMs = 1000;
  // --render PNG: the first page of what the printer received, through
  // Ghostscript; --render-dpi its resolution.
  std::optional<std::string> render;
  int renderDpi = 72;
};


struct IdsOptions {
  CommonOptions common;
  std::vector<std::string> ids;     // device ID texts given on the command line
  std::optional<std::string> file;  // --file LIST: one ID a line
};

struct IoctlOptions {
  CommonOptions common;
  std::string code;                      // NAME or NUMBER; empty with --list
  bool list = false;                     // --list: the control-code table
  std::optional<std::string> input;      // --in HEX
  std::optional<uint32_t> outputLength;  // --out-len N; the code's natural size when left out
  std::optional<int> pipe;               // --pipe N; the bulk OUT pipe when left out
  bool noPipe = false;                   // --no-pipe: a handle without a pipe name
  std::optional<std::string> address;    // --address null|invalid (METHOD_NEITHER codes)
};

struct RunOptions {
  CommonOptions common;            // --printer: instead of each file's "printer"
  std::vector<std::string> files;  // scenario files, played in order
  bool keepGoing = false;          // --keep-going: run every step after a failed one
};

// The largest --out-len.
inline constexpr uint32_t kMaxIoctlOutput = 1u << 20;

int runPrinter(const CommonOptions& options);
int runIds(const IdsOptions& options);
int runPrint(const PrintOptions& options);
int runDemo(const CommonOptions& options);
int runIoctl(const IoctlOptions& options);
int runScenarios(const RunOptions& options);

}  // namespace lab

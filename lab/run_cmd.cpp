// `vodevuza-lab run SCENARIO.json ...`: play scenario files (docs/scenarios.md)
// and say, step by step, what happened and which expectation did not hold.
// Exit 0 when every expectation of every file held, 1 when one failed, 2 when
// a file is malformed (it is not run).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "commands.h"
#include "pcap.h"
#include "scenario.h"

namespace lab {

namespace {

using Json = nlohmann::ordered_json;

// Plays scenario files one after another and reports them as text lines or as one JSON document.
// runScenarios loads an optional printer and opens the capture once, then reads, parses and runs
// each file, with callbacks that attach the capture to the bus, note the step being started and
// report the finished one. The noted step is shared with the terminate handler, which prints it if
// the process ends during a run. Failure messages go to standard error in both output forms, and a
// file that cannot be read or parsed does not stop those after it.
std::string summary(const Json& fields) {
  std::string text;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it.key() == "violations" && it.value().empty()) continue;
    std::string value =
        it.value().is_string()
            ? it.value().get<std::string>()
            : it.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // 57 bytes and three dots make 60; the cut on the whole line works the same way, 107 and three
    // making 110.
    if (value.size() > 60) value = value.substr(0, 57) + "...";
    text += (text.empty() ? "" : ", ") + it.key() + " " + value;
  }
  // The whole of it is in --json.
  if (text.size() > 110) text = text.substr(0, 107) + "...";
  return text;
}

// The step being played, for the message when the emulation stops the
// process in the middle of it (a deadlock, a bug check).
std::string playing;
std::terminate_handler previousTerminate = nullptr;

[[noreturn]] void onTerminate() {
  if (!playing.empty()) std::fprintf(stderr, "vodevuza-lab: stopped in %s\n", playing.c_str());
  // A terminate handler must not return. The earlier handler normally ends the process; abort
  // covers the case where there was none or it came back.
  if (previousTerminate != nullptr) previousTerminate();
  std::abort();
}

std::string directoryOf(const std::string& file) {
  size_t slash = file.rfind('/');
  // Examples: "a/b.json" gives "a", "b.json" gives an empty string, and "/b.json" gives "/", where
  // the slash is kept so that the root does not look like a bare file name.
  return slash == std::string::npos ? std::string() : file.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

int runScenarios(const RunOptions& options) {
  std::optional<emu::PrinterDescription> printer;
  if (options.common.printerFile) {
    printer = loadPrinter(options.common);
    if (!printer) return 2;
  }
  // One capture for the whole run: the scenarios' traffic one after the
  // other, each from its own machine's time 0.
  BusCapture capture;
  if (!capture.open(options.common)) return 2;
  previousTerminate = std::set_terminate(onTerminate);
  // Inside the loop 2 outranks 1: an unreadable or malformed file sets 2 whatever came before,
  // while a failed expectation sets 1 only over 0.
  int exitStatus = 0;
  Json files = Json::array();
  for (const std::string& file : options.files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "vodevuza-lab: cannot read scenario '" << file << "'\n";
      files.push_back({{"file", file}, {"error", "cannot read the file"}});
      exitStatus = 2;
      continue;
    }
    std::stringstream text;
    text << in.rdbuf();
    Scenario scenario;
    try {
      scenario = parseScenario(text.str(), directoryOf(file));
    } catch (const ScenarioError& error) {
      std::cerr << "vodevuza-lab: " << file << ": " << error.what() << "\n";
      Json entry = {{"file", file}, {"error", error.what()}};
      if (!error.path().empty()) entry["path"] = error.path();
      if (error.line() != 0) {
        entry["line"] = error.line();
        entry["column"] = error.column();
      }
      files.push_back(entry);
      exitStatus = 2;
      continue;
    }

    // Replaces the printer after parsing, so the file's own description must still be valid even
    // when it is not used.
    if (printer) scenario.printer = *printer;
    if (!options.common.json) std::cout << "scenario " << file << "\n";
    RunSettings settings;
    settings.keepGoing = options.keepGoing;
    settings.trace = options.common.trace;
    // The callbacks hold references to locals of this function and of this loop pass, so settings
    // must not be kept beyond the pass.
    settings.onBus = [&](emu::UsbBus& bus) { capture.attach(bus); };
    Json steps = Json::array();
    settings.onStep = [&](const StepOutcome& step) {
      for (const std::string& failure : step.failures) {
        std::cerr << "vodevuza-lab: " << file << ": step " << step.index << " (" << step.kind
                  << "): " << failure << "\n";
      }
      if (options.common.json) {
        steps.push_back({{"index", step.index},
                         {"do", step.kind},
                         {"passed", step.failures.empty()},
                         {"result", step.result},
                         {"failures", step.failures}});
        return;
      }
      std::string line = "  [" + std::to_string(step.index) + "]";
      // Pads the index to 8 columns and the kind to 23, so results line up: "  [3]" gets three
      // spaces. A longer index just shifts its line.
      if (line.size() < 8) line.append(8 - line.size(), ' ');
      line += step.kind;
      if (line.size() < 23) line.append(23 - line.size(), ' ');
      // What the step did; for a step that could not run, why.
      std::string what = summary(step.result);
      if (what.empty() && !step.failures.empty()) what = step.failures.front();
      // std::endl flushes, so the lines of finished steps are already out if a later step ends the
      // process.
      std::cout << line << " " << (step.failures.empty() ? "ok    " : "FAILED") << "  " << what
                << std::endl;
    };
    settings.onStart = [&](const ScenarioStep& step) {
      playing = file + ": step " + std::to_string(step.index) + " (" + step.kind + ")";
    };
    ScenarioOutcome outcome = runScenario(scenario, settings);
    // Cleared once the run is over, so that a termination between files is not blamed on this
    // file's last step.
    playing.clear();

    for (const std::string& failure : outcome.endFailures) {
      std::cerr << "vodevuza-lab: " << file << ": at the end: " << failure << "\n";
    }
    const bool passed = outcome.passed();
    if (!passed && exitStatus == 0) exitStatus = 1;
    if (options.common.json) {
      files.push_back({{"file", file},
                       {"passed", passed},
                       {"stopped", outcome.stopped},
                       {"steps", steps},
                       {"endFailures", outcome.endFailures}});
      continue;
    }
    if (outcome.stopped) {
      std::cout << "  (stopped after the failed step; --keep-going runs the rest)\n";
    }
    std::cout << "  end                  " << (outcome.endFailures.empty() ? "ok    " : "FAILED")
              << "  teardown and verifier\n";
    std::cout << (passed ? "passed" : "FAILED") << ": " << outcome.steps.size() << " of "
              << scenario.steps.size() << " steps run\n";
  }
  if (options.common.json) {
    Json report = {{"passed", exitStatus == 0}, {"exitStatus", exitStatus}, {"files", files}};
    // Truncated texts can end in the middle of a UTF-8 character; the replace handler substitutes
    // such bytes, where the default would throw and lose the report.
    std::cout << report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }
  // Goes to standard error, which leaves standard output to the report.
  if (capture.active()) {
    std::cerr << "capture: " << capture.summary() << "\n";
    if (!capture.ok() && exitStatus == 0) exitStatus = 2;
  }
  return exitStatus;
}

}  // namespace lab

// Scenario files: a whole story for the emulated machine, written as JSON
// instead of C++ (docs/scenarios.md).
//
//   {"printer": {...}, "registry": {"ReadTimeout": 2000}, "clock_scale": 0.01,
//    "steps": [{"do": "plug"}, {"do": "open"}, {"do": "write", "bytes": 4000,
//               "expect": {"information": 4000}}, ...]}
//
// parseScenario checks the whole file before anything runs: JSON syntax (with
// line and column), every member of every step and expectation (an unknown
// one is named by its path, "steps[3].expect.colour"), and that every handle
// and request a step names was made by an earlier step. runScenario then
// plays the steps on a fresh machine and checks each step's expectations and
// the verifier after every step and at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "emu/printer.h"
#include "emu/usb_bus.h"

namespace lab {

// A malformed scenario. what() is the whole message; path() the member at
// fault ("steps[2].bytes"), empty for a JSON syntax error, whose line and
// column are then set (1-based).
class ScenarioError : public std::runtime_error {
 public:
  ScenarioError(std::string path, const std::string& problem);
  ScenarioError(std::size_t line, std::size_t column, const std::string& problem);
  const std::string& path() const { return path_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  std::string path_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

struct ScenarioStep {
  std::size_t index = 0;
  std::string kind;       // the "do"
  nlohmann::json args;    // the step's object, checked
  nlohmann::json expect;  // the "expect" object (empty object when none)
  // A printer description given to "plug", read ahead.
  std::optional<emu::PrinterDescription> printer;
};

struct Scenario {
  std::string directory;  // where "file" members are found ("" for the current one)
  emu::PrinterDescription printer;
  nlohmann::json registry = nlohmann::json::object();
  double clockScale = 0;
  std::vector<ScenarioStep> steps;
};

// Throws ScenarioError.
Scenario parseScenario(std::string_view text, const std::string& directory = {});

struct StepOutcome {
  std::size_t index = 0;
  std::string kind;
  nlohmann::ordered_json result;      // what the step did, by field
  std::vector<std::string> failures;  // "status: expected X, got Y"
};

struct ScenarioOutcome {
  std::vector<StepOutcome> steps;        // the steps that ran
  std::vector<std::string> endFailures;  // after the last step: teardown, leaks
  bool stopped = false;                  // a failure ended the run before the last step
  bool passed() const;
};

struct RunSettings {
  bool keepGoing = false;  // go on to the end after a failed step
  bool trace = false;      // record the emulation's trace
  // Called after each step, as it ends (so that what ran is shown even when
  // the emulation stops the process in a later step).
  std::function<void(const StepOutcome&)> onStep;
  // Called before each step starts.
  std::function<void(const ScenarioStep&)> onStart;
  // Called once the scenario's bus exists, before the first step (--pcap).
  std::function<void(emu::UsbBus&)> onBus;
};

ScenarioOutcome runScenario(const Scenario& scenario, const RunSettings& settings);

// The names every step kind answers to, in the order the docs list them.
std::vector<std::string> scenarioStepNames();

}  // namespace lab

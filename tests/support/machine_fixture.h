// A fresh emulated machine per test, with the verifier's end checks.
//
//   class MyTest : public emu::testing::MachineTest {};
//   TEST_F(MyTest, Something) { machine().pnp()...; }
//
// TearDown runs the machine's end checks (leaks, live threads) and fails the
// test when the verifier holds anything unacknowledged, printing the report
// and the tail of the trace. A test that provokes a rule on purpose
// acknowledges it with machine().verifier().expect(rule) before it ends
// (leak rules are recorded by the end checks: call finishMachine() first).
// Override options() for other machine options; the default runs with
// emulated time frozen except for idle skips (deterministic time-outs) and
// tracing on.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "emu/machine.h"

namespace emu::testing {

inline MachineOptions deterministicOptions() {
  MachineOptions options;
  options.clockScale = 0;
  options.tracing = true;
  return options;
}

// Runs the end checks of the machine and records a test failure for every
// unacknowledged verifier error, with the trace tail.
inline void expectVerifierClean(Machine &machine) {
  std::string report = machine.finish();
  if (!report.empty()) {
    ADD_FAILURE() << "emulation verifier:\n"
                  << report << "trace tail:\n"
                  << machine.trace().tail(40);
  }
}

class MachineTest : public ::testing::Test {
 protected:
  virtual MachineOptions options() const { return deterministicOptions(); }
  void SetUp() override { machine_ = std::make_unique<Machine>(options()); }
  void TearDown() override {
    if (machine_) {
      expectVerifierClean(*machine_);
      machine_.reset();
    }
  }
  Machine &machine() { return *machine_; }
  // Runs the end checks now, so a test can acknowledge the leaks it made on
  // purpose; returns the report of what is unacknowledged.
  std::string finishMachine() { return machine_->finish(); }

 private:
  std::unique_ptr<Machine> machine_;
};

}  // namespace emu::testing

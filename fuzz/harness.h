// What every fuzz target shares: a fresh emulated machine per input with the
// driver loaded, and the end of an input, where anything the verifier holds
// (a broken rule, a leak at teardown, a request left outstanding) aborts the
// process so that libFuzzer keeps the input as a finding.
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
//     return fuzz::Run([&](fuzz::Session &s) {
//       emu::Devnode &node = s.pnp().plug(description);
//       ...
//     });
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cfk.h"
#include "cfk_ioctl.h"
#include "emu/machine.h"
#include "emu/pnp_manager.h"
#include "emu/printer.h"
#include "emu/registry.h"
#include "emu/usb_bus.h"
#include "emu/user.h"

namespace fuzz {

// Emulated time in 100 ns units.
constexpr int64_t kMillisecond = 10000;
constexpr int64_t kSecond = 1000 * kMillisecond;

class Session {
 public:
  Session();
  ~Session();
  emu::Machine &machine() { return *machine_; }
  emu::PnpManager &pnp() { return *pnp_; }
  // The printer interface's symbolic link of a node ("" when it has none).
  std::string InterfaceLink(emu::Devnode &node);
  // Removes every device and unloads the driver, then runs the end checks;
  // aborts on anything the verifier reports.
  void Finish();

 private:
  std::unique_ptr<emu::Machine> machine_;
  std::unique_ptr<emu::PnpManager> pnp_;
  bool finished_ = false;
};

// Runs one input: a session, the body, the end checks. Anything thrown out of
// the body (an emulated bug check, a deadlock the watchdog found) aborts.
int Run(const std::function<void(Session &)> &body);

// Stops the process with a message, so that libFuzzer records the input.
[[noreturn]] void Fail(const std::string &what, Session *session = nullptr);

// The print monitor's key, where the driver finds its read time-out.
extern const char kMonitorKey[];

// The control codes the driver knows.
extern const ULONG kControlCodes[];
extern const size_t kControlCodeCount;

}  // namespace fuzz

/*
 * Gives each fuzz input its own emulated machine with the driver loaded, and turns trouble into a
 * process abort. Run builds a Session, hands it to the body and then finishes it. A failed driver
 * entry, a non-empty verifier report or a std::exception ends in Fail, which does not return.
 */
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace fuzz {

const char kMonitorKey[] =
    "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Control\\Print\\Monitors\\DA RED Avid";

const ULONG kControlCodes[] = {
    IOCTL_PAR_QUERY_DEVICE_ID,        IOCTL_VORLA_GET_DEVICE_ID,
    IOCTL_VORLA_GET_PORT_STATUS,      IOCTL_VORLA_SOFT_RESET,
    IOCTL_VORLA_GET_DEVICE_DESCRIPTOR, IOCTL_VORLA_GET_CONFIG_DESCRIPTOR,
    IOCTL_VORLA_RESET_PIPE,           IOCTL_VORLA_RESET_PORT,
    IOCTL_VORLA_GET_DEVICE_STATUS,    IOCTL_VORLA_GET_INTERFACE_STATUS,
    IOCTL_VORLA_GET_ENDPOINT_STATUS,  IOCTL_VORLA_SET_USER_PARAMS,
    IOCTL_VORLA_GET_VENDOR_FLAGS,     IOCTL_VORLA_GET_VENDOR_VALUE,
};
const size_t kControlCodeCount = sizeof(kControlCodes) / sizeof(kControlCodes[0]);

namespace {

emu::MachineOptions FuzzOptions() {
  emu::MachineOptions options;
  options.clockScale = 0;  // time moves by idle skips only: time-outs cost nothing
  options.tracing = true;
  options.traceCapacity = 400;
  options.threadName = "fuzz";
  return options;
}

}  // namespace

Session::Session() : machine_(std::make_unique<emu::Machine>(FuzzOptions())) {
  emu::PnpManagerOptions options;
  options.driverEntry = DriverEntry;
  pnp_ = std::make_unique<emu::PnpManager>(options);
  if (pnp_->driverEntryStatus() != STATUS_SUCCESS) {
    Fail("DriverEntry: " + emu::statusName(pnp_->driverEntryStatus()), this);
  }
}

Session::~Session() {
  // Still unfinished here when the body threw: the teardown then runs during unwinding, before the
  // handler in Run reports the exception.
  if (!finished_) Finish();
}

std::string Session::InterfaceLink(emu::Devnode &node) {
  return machine_->user().interfaceOf(GUID_CLASS_VODEVUZA, node.instancePath());
}

void Session::Finish() {
  // Set first, so that the destructor does not repeat a teardown that threw.
  finished_ = true;
  // The manager goes before the machine's final check, so that what it releases is not reported as
  // left over.
  pnp_.reset();
  std::string report = machine_->finish();
  if (!report.empty()) Fail("emulation verifier:\n" + report, this);
  machine_.reset();
}

void Fail(const std::string &what, Session *session) {
  std::fprintf(stderr, "==== fuzz finding: %s\n", what.c_str());
  (void)session;
  if (emu::Machine::currentOrNull() != nullptr) {
    std::fprintf(stderr, "trace tail:\n%s\n", emu::Machine::current().trace().tail(60).c_str());
  }
  std::fflush(stderr);
  std::abort();
}

int Run(const std::function<void(Session &)> &body) {
  Session *current = nullptr;
  try {
    Session session;
    current = &session;
    body(session);
    session.Finish();
  } catch (const std::exception &e) {
    // The session is already destroyed here, so current may be passed on but not dereferenced.
    Fail(std::string("exception: ") + e.what(), current);
  }
  return 0;
}

}  // namespace fuzz

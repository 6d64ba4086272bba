// Every allocation and fallible call the driver makes over the whole life of
// a printer, failed once in turn.
//
// The life: DriverEntry, add-device and start with the child's enumeration,
// opens, writes of 1, 4096 and 65536 bytes, a read that times out, each
// control code, sleep and wake, query-stop and cancel, rebalance, surprise
// removal, an orderly removal of a second printer, unload. One run records
// every place (routine, pool tag, calling routines) that a fallible call came
// from; then the life runs again once per place with the call there failing
// at its first use, and at its second where there is one. Each run must end
// with the verifier silent (no request completed twice or never, no leak, no
// rule broken), without a deadlock, and with the failure seen by the step
// that hit it. The places are found, not listed: one a later change adds is
// swept as well.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cfk.h"
#include "cfk_ioctl.h"
#include "emu/machine.h"
#include "emu/pnp_manager.h"
#include "emu/usb_bus.h"
#include "emu/user.h"
#include "machine_fixture.h"
#include "printer_fixture.h"

namespace {

const char kMonitorKey[] =
    "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Control\\Print\\Monitors\\DA RED Avid";

// What one step of the life saw.
struct StepResult {
  std::string name;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  size_t faultsBefore = 0;  // faults injected before the step began
  size_t faultsAfter = 0;   // ... and when it ended

  bool operator==(const StepResult &o) const {
    return status == o.status && information == o.information;
  }
};

struct Control {
  const char *name;
  ULONG code;
  ULONG input;
  ULONG output;
  bool onPipe;  // sent on the handle of the bulk OUT pipe
};
constexpr Control kControls[] = {
    {"PAR_QUERY_DEVICE_ID", IOCTL_PAR_QUERY_DEVICE_ID, 0, 256, false},
    {"GET_DEVICE_ID", IOCTL_VORLA_GET_DEVICE_ID, 0, 256, false},
    {"GET_PORT_STATUS", IOCTL_VORLA_GET_PORT_STATUS, 0, 1, false},
    {"SOFT_RESET", IOCTL_VORLA_SOFT_RESET, 0, 0, false},
    {"GET_DEVICE_DESCRIPTOR", IOCTL_VORLA_GET_DEVICE_DESCRIPTOR, 0, 18, false},
    {"GET_CONFIG_DESCRIPTOR", IOCTL_VORLA_GET_CONFIG_DESCRIPTOR, 0, 256, false},
    {"RESET_PIPE", IOCTL_VORLA_RESET_PIPE, 0, 0, true},
    {"RESET_PORT", IOCTL_VORLA_RESET_PORT, 0, 0, false},
    {"GET_DEVICE_STATUS", IOCTL_VORLA_GET_DEVICE_STATUS, 0, 2, false},
    {"GET_INTERFACE_STATUS", IOCTL_VORLA_GET_INTERFACE_STATUS, 0, 2, false},
    {"GET_ENDPOINT_STATUS", IOCTL_VORLA_GET_ENDPOINT_STATUS, 0, 2, true},
    {"SET_USER_PARAMS", IOCTL_VORLA_SET_USER_PARAMS, 8, 8, false},
    {"GET_VENDOR_FLAGS", IOCTL_VORLA_GET_VENDOR_FLAGS, 0, 4, false},
    {"GET_VENDOR_VALUE", IOCTL_VORLA_GET_VENDOR_VALUE, 0, 4, false},
};

// One whole life on a fresh machine. The machine's watchdog throws out of a
// wait that can never end; that ends the run as a hang.
class Life {
 public:
  Life() : machine_(emu::testing::deterministicOptions()) {}

  // Runs every step; 'prepare' runs on the fresh machine before the first.
  void Run(const std::function<void(emu::Machine &)> &prepare) {
    prepare(machine_);
    try {
      Steps();
    } catch (const emu::DeadlockError &e) {
      hang_ = e.what();
    }
    CloseAll();
    pnp_.reset();
  }

  // The verifier's report of the end checks ("" = clean).
  std::string Finish() { return machine_.finish(); }

  emu::Machine &machine() { return machine_; }
  const std::vector<StepResult> &steps() const { return steps_; }
  const std::string &hang() const { return hang_; }

 private:
  void Step(const char *name, const std::function<emu::IoResult()> &body) {
    StepResult r;
    r.name = name;
    r.faultsBefore = machine_.faults().injected().size();
    emu::IoResult result = body();
    r.status = result.status;
    r.information = result.information;
    r.faultsAfter = machine_.faults().injected().size();
    steps_.push_back(r);
  }
  void Step(const char *name, const std::function<NTSTATUS()> &body) {
    Step(name, [&] { return emu::IoResult{body(), 0}; });
  }
  static NTSTATUS Node(emu::Devnode *node) {
    return node->state() == emu::DevnodeState::Started ? STATUS_SUCCESS
           : NT_SUCCESS(node->lastFailure())           ? STATUS_UNSUCCESSFUL
                                                       : node->lastFailure();
  }
  std::string Link() {
    std::vector<std::string> links = machine_.user().interfaces(GUID_CLASS_VODEVUZA);
    return links.empty() ? std::string("\\??\\no-interface") : links.front();
  }
  void CloseAll() {
    for (emu::UserFile *file : {&out_, &in_, &plain_}) {
      if (file->isOpen()) file->close();
    }
    if (pnp_) pnp_->settle();
  }

  void Steps() {
    Step("driver entry", [&] {
      emu::PnpManagerOptions options;
      options.driverEntry = DriverEntry;
      options.vetoOpenHandles = false;
      pnp_ = std::make_unique<emu::PnpManager>(options);
      return pnp_->driverEntryStatus();
    });
    if (!NT_SUCCESS(pnp_->driverEntryStatus())) return;
    emu::Devnode *node = nullptr;
    Step("add-device and start", [&] {
      node = &pnp_->plug();
      return Node(node);
    });
    Step("open", [&] {
      std::string link = Link();
      NTSTATUS status = machine_.user().open(link + "\\PIPE0", out_);
      if (NT_SUCCESS(status)) status = machine_.user().open(link + "\\PIPE1", in_);
      if (NT_SUCCESS(status)) status = machine_.user().open(link, plain_);
      return status;
    });
    // Each write starts once the one before has left the driver altogether
    // (its completion routine too), so that it takes the same path in every
    // run.
    auto settled = [&] {
      if (node->usbDevice() != nullptr) node->usbDevice()->settle();
    };
    for (ULONG length : {1u, 4096u, 65536u}) {
      std::string name = "write " + std::to_string(length);
      Step(name.c_str(), [&] {
        settled();
        std::vector<std::uint8_t> data(length, 0x5A);
        return out_.isOpen() ? out_.write(data.data(), length)
                             : emu::IoResult{STATUS_INVALID_HANDLE, 0};
      });
    }
    // A write that finds the one before it still on the bus waits in the
    // driver's queue and is started from that one's completion.
    Step("write behind a write", [&] {
      emu::UsbDevice *device = node->usbDevice();
      if (!out_.isOpen() || device == nullptr) return emu::IoResult{STATUS_INVALID_HANDLE, 0};
      settled();
      constexpr std::uint8_t kOut = 0x01;
      const emu::CompletionMode mode = device->completionMode(kOut);
      std::vector<std::uint8_t> data(2, 0x5A);
      device->setCompletionMode(kOut, emu::CompletionMode::Held);
      std::shared_ptr<emu::PendingIo> first = out_.writeAsync(data.data(), 1);
      // Nothing reaches the bus when the first write's allocation failed.
      device->waitQueued(kOut, 1, emu::kSecond);
      std::shared_ptr<emu::PendingIo> second = out_.writeAsync(data.data() + 1, 1);
      device->setCompletionMode(kOut, mode);
      device->releaseAll(kOut);
      first->wait();
      second->wait();
      const emu::IoResult a = first->result();
      const emu::IoResult b = second->result();
      return emu::IoResult{NT_SUCCESS(a.status) ? b.status : a.status,
                           a.information + b.information};
    });
    Step("read with time-out", [&] {
      if (!in_.isOpen()) return emu::IoResult{STATUS_INVALID_HANDLE, 0};
      // A read whose time-out could not be set up waits for the printer;
      // the application then cancels it, as it would.
      std::vector<std::uint8_t> buffer(64);
      std::shared_ptr<emu::PendingIo> read = in_.readAsync(buffer.data(), 64);
      if (!read->wait(emu::kSecond)) {
        read->cancel();
        read->wait();
      }
      return read->result();
    });
    for (const Control &c : kControls) {
      Step(c.name, [&] {
        emu::UserFile &file = c.onPipe ? out_ : plain_;
        if (!file.isOpen()) return emu::IoResult{STATUS_INVALID_HANDLE, 0};
        std::vector<std::uint8_t> input(c.input, 1);
        std::vector<std::uint8_t> output(c.output, 0xEE);
        return file.ioctl(c.code, c.input ? input.data() : nullptr, c.input,
                          c.output ? output.data() : nullptr, c.output);
      });
    }
    Step("sleep", [&] { return pnp_->sleep(PowerSystemSleeping3); });
    Step("wake", [&] { return pnp_->wake(); });
    Step("query-stop and cancel", [&] {
      NTSTATUS status = pnp_->queryStop(*node);
      NTSTATUS cancel = pnp_->cancelStop(*node);
      return NT_SUCCESS(status) ? cancel : status;
    });
    Step("rebalance", [&] {
      NTSTATUS status = pnp_->rebalance(*node);
      return NT_SUCCESS(status) ? Node(node) : status;
    });
    Step("write after rebalance", [&] {
      return out_.isOpen() ? out_.write("x", 1) : emu::IoResult{STATUS_INVALID_HANDLE, 0};
    });
    Step("surprise removal", [&] { return pnp_->unplug(*node); });
    Step("write after surprise removal", [&] {
      return out_.isOpen() ? out_.write("x", 1) : emu::IoResult{STATUS_INVALID_HANDLE, 0};
    });
    Step("removal after close", [&] {
      CloseAll();
      return STATUS_SUCCESS;
    });
    emu::Devnode *second = nullptr;
    Step("second printer", [&] {
      second = &pnp_->plug();
      return Node(second);
    });
    Step("orderly removal", [&] { return pnp_->remove(*second); });
    Step("unload", [&] {
      pnp_.reset();
      return STATUS_SUCCESS;
    });
  }

  emu::Machine machine_;
  std::unique_ptr<emu::PnpManager> pnp_;
  emu::UserFile out_, in_, plain_;
  std::vector<StepResult> steps_;
  std::string hang_;
};

void Prepare(emu::Machine &machine) {
  machine.registry().setDword(kMonitorKey, "ReadTimeout", 20);  // ms
}

// A place of the driver that calls a fallible routine: the routine, its pool
// tag and the calling routines of the driver, innermost first, up to where
// the emulation or the test begins (what called the driver there varies).
struct Place {
  std::string routine;
  uint32_t tag = 0;
  std::string callers;
  uint64_t calls = 0;

  std::string describe() const {
    char tagText[16] = "";
    if (tag != 0) {
      std::snprintf(tagText, sizeof tagText, " '%c%c%c%c'", char(tag), char(tag >> 8),
                    char(tag >> 16), char(tag >> 24));
    }
    return routine + tagText + " from " + callers;
  }
};

// Four routines: a build that inlines less (ThreadSanitizer's) keeps a small
// helper such as CfkCallUsbd as a frame of its own, and three would end
// before the routine that tells two places apart (the ID strings' request
// from the vendor flags' one).
std::string CallersOf(const std::string &chain) {
  constexpr size_t kDepth = 4;
  std::string out;
  size_t at = 0;
  for (size_t depth = 0; depth < kDepth && at <= chain.size(); ++depth) {
    size_t end = chain.find(" <- ", at);
    std::string frame = chain.substr(at, end == std::string::npos ? std::string::npos : end - at);
    bool outside = frame.rfind("emu::", 0) == 0 || frame.rfind("std::", 0) == 0 ||
                   frame.rfind("testing::", 0) == 0 || frame.rfind("0x", 0) == 0 ||
                   frame.find("::") != std::string::npos || frame == "?";
    if (outside && depth > 0) break;
    if (!out.empty()) out += " <- ";
    out += frame;
    if (end == std::string::npos) break;
    at = end + 4;
  }
  return out;
}

std::vector<Place> Places(const std::vector<emu::FaultSite> &sites) {
  std::vector<Place> places;
  for (const emu::FaultSite &s : sites) {
    Place p{s.routine, s.tag, CallersOf(s.site), s.calls};
    bool merged = false;
    for (Place &q : places) {
      if (q.routine == p.routine && q.tag == p.tag && q.callers == p.callers) {
        q.calls += p.calls;
        merged = true;
      }
    }
    if (!merged) places.push_back(p);
  }
  return places;
}

// Places whose failure the step that hits it does not see, on purpose: the
// driver goes on without what it could not get, or answers the failure to the
// Plug and Play or power manager, which goes on without it.
struct Fallback {
  const char *callers;  // start of the place's calling routines
  const char *why;
};
constexpr Fallback kFallbacks[] = {
    {"CfkQueryCapabilities", "add-device keeps the default capabilities"},
    {"CfkCreateChildDevice", "the printer starts without its child"},
    {"CfkBuildIdStrings", "the printer starts without the strings of its device ID"},
    {"CfkClassOrVendorRequest <- CfkBuildIdStrings", "the same, for the ID's request"},
    {"CfkSendInternalRequest <- CfkClassOrVendorRequest <- CfkBuildIdStrings", "the same"},
    {"CfkFormatIdStrings", "the same, for their formatting"},
    {"CfkFdoStart", "the vendor flags read at start are taken as 0"},
    {"CfkClassOrVendorRequest <- VRLReadVendorFlags", "the same"},
    {"CfkCallUsbdTimed <- CfkClassOrVendorRequest <- VRLReadVendorFlags", "the same"},
    {"CfkQueryBusRelations", "the manager is refused the relations and keeps the old ones"},
    {"CfkAnswerText", "the child's query fails to the manager; the printer stays up"},
    {"CfkChildQueryId", "the same"},
    {"CfkSelfRequestPower <- CfkOpenPipe", "the open goes on when the printer could not be raised"},
    {"VRLRead", "a read whose watchdog could not start goes on without a time-out"},
    {"CfkProcessChildPowerIrp", "a system set-power request may not fail"},
    {"CfkSetSystemPower", "the same"},
    {"CfkReleaseDevice", "a removal may not fail"},
};

// The routines of a chain "A <- B <- C", in order.
std::vector<std::string> RoutinesOf(const std::string& chain) {
  std::vector<std::string> names;
  const std::string arrow = " <- ";
  size_t at = 0;
  for (;;) {
    size_t next = chain.find(arrow, at);
    names.push_back(chain.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) return names;
    at = next + arrow.size();
  }
}

const Fallback *FallbackOf(std::string callers) {
  // The driver's pool wrapper is a frame of its own where it is not a jump.
  const std::string wrapper = "CfkAllocatePool <- ";
  if (callers.rfind(wrapper, 0) == 0) callers.erase(0, wrapper.size());
  const std::vector<std::string> chain = RoutinesOf(callers);
  // A place is a fallback's when it starts at the fallback's first routine and
  // passes through the others in order: a build that inlines less (the
  // sanitizers') shows routines in between that another build folds away.
  for (const Fallback &f : kFallbacks) {
    const std::vector<std::string> wanted = RoutinesOf(f.callers);
    if (chain.empty() || chain.front() != wanted.front()) continue;
    size_t next = 1;
    for (size_t i = 1; i < chain.size() && next < wanted.size(); ++i) {
      if (chain[i] == wanted[next]) ++next;
    }
    if (next == wanted.size()) return &f;
  }
  return nullptr;
}

TEST(FaultSweep, EveryFallibleCallOfAPrintersLifeFailedOnce) {
  std::vector<Place> places;
  std::vector<StepResult> expected;
  {
    Life baseline;
    baseline.Run([](emu::Machine &m) {
      Prepare(m);
      m.faults().recordSites(true);
    });
    places = Places(baseline.machine().faults().sites());
    ASSERT_EQ(baseline.hang(), "");
    ASSERT_EQ(baseline.Finish(), "");
    expected = baseline.steps();
  }
  // Without faults every step succeeds but those that cannot: the read
  // times out, and a pipe handle of before the stop is stale after it.
  for (const StepResult &s : expected) {
    EXPECT_TRUE(NT_SUCCESS(s.status) || s.name == "read with time-out" ||
                s.name == "write after rebalance" || s.name == "write after surprise removal")
        << s.name << ": " << emu::statusName(s.status);
  }
  ASSERT_GT(places.size(), 10u);

  size_t runs = 0, failed = 0, unreached = 0;
  for (const Place &place : places) {
    for (uint64_t use = 1; use <= std::min<uint64_t>(place.calls, 2); ++use) {
      SCOPED_TRACE(place.describe() + ", use " + std::to_string(use));
      // Which path a request takes can depend on the order in which the
      // emulation's threads ran (a write that finds the data path busy is
      // started later from a completion): a place missed is tried again.
      std::unique_ptr<Life> life;
      for (int attempt = 0; attempt < 4; ++attempt) {
        runs++;
        life.reset();
        life = std::make_unique<Life>();
        life->Run([&](emu::Machine &m) {
          Prepare(m);
          m.faults().add(emu::FaultRule::nthCall(place.routine, use)
                             .withTag(place.tag)
                             .withCallers(place.callers));
        });
        EXPECT_EQ(life->hang(), "");
        std::string report = life->Finish();
        EXPECT_EQ(report, "") << life->machine().trace().tail(40);
        if (!life->machine().faults().injected().empty()) break;
      }
      if (life->machine().faults().injected().empty()) {
        std::printf("fault sweep: not reached: %s, use %u\n", place.describe().c_str(),
                    unsigned(use));
        unreached++;
        continue;
      }
      failed++;
      // The step that hit the failure saw it: its status or its byte count
      // differs from the run without faults.
      const std::vector<StepResult> &steps = life->steps();
      for (size_t i = 0; i < steps.size() && i < expected.size(); ++i) {
        if (steps[i].faultsBefore == 0 && steps[i].faultsAfter > 0 &&
            FallbackOf(place.callers) == nullptr) {
          EXPECT_FALSE(steps[i] == expected[i])
              << "step '" << steps[i].name << "' hid the failure: "
              << emu::statusName(steps[i].status) << ", " << steps[i].information << " bytes";
        }
      }
    }
  }
  std::printf("fault sweep: %zu sites found, %zu failures injected (first and second uses) in %zu "
              "runs, %zu not reached again\n",
              places.size(), failed, runs, unreached);
  EXPECT_GT(failed, places.size());
}

}  // namespace

namespace {

using vodevuza::test::kOutPipe;
using vodevuza::test::PrinterFixture;

class SweepFindings : public PrinterFixture {};

// A pipe reset that could not be asked for (no pool for its request, no
// request to carry it) fails to the caller instead of reporting success.
TEST_F(SweepFindings, ResetPipeWithoutResourcesFails) {
  const std::pair<const char *, const char *> faults[] = {
      {"ExAllocatePoolWithTag", "CfkResetPipe"},
      {"IoBuildDeviceIoControlRequest", "CfkResetPipe"},
  };
  emu::UserFile out = OpenPipe(kOutPipe);
  for (const auto &[routine, site] : faults) {
    SCOPED_TRACE(routine);
    size_t id = machine().faults().add(emu::FaultRule::nthCall(routine, 1).withSite(site));
    emu::IoResult result = out.ioctl(IOCTL_VORLA_RESET_PIPE, nullptr, 0, nullptr, 0);
    EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES) << emu::statusName(result.status);
    EXPECT_EQ(result.information, 0u);
    machine().faults().remove(id);
    EXPECT_EQ(out.ioctl(IOCTL_VORLA_RESET_PIPE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
  }
  EXPECT_EQ(machine().faults().injected().size(), 2u);
  out.close();
}

// The child cannot get the device power request it asks for on a system
// sleep or wake: the system request still succeeds (none may fail), the
// transition goes through, and the printer works afterwards.
TEST_F(SweepFindings, ChildSystemPowerSucceedsWhenItsDeviceRequestIsRefused) {
  for (int use : {1, 2}) {  // the sleep's, then the wake's
    SCOPED_TRACE(use);
    size_t id = machine().faults().add(
        emu::FaultRule::nthCall("PoRequestPowerIrp", use).withSite("CfkProcessChildPowerIrp"));
    EXPECT_EQ(pnp().sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(pnp().wake(), STATUS_SUCCESS);
    machine().faults().remove(id);
  }
  EXPECT_EQ(machine().faults().injected().size(), 2u);
  emu::UserFile out = OpenPipe(kOutPipe);
  EXPECT_EQ(Write(out, "after").status, STATUS_SUCCESS);
  EXPECT_EQ(ReceivedText(), "after");
  out.close();
}

}  // namespace

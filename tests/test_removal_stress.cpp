// Removal at random points: a seeded stress over whole printer lives.
//
// Every round plugs the printer, then runs a print job, reads, control
// requests and sleep/wake transitions on their own threads, each opening its
// own handle, while another thread opens and closes short-lived handles
// throughout, so that opens race the removal and the last close; at a moment
// chosen by the round's seed takes the printer away: a surprise removal or
// an orderly removal when the threads have done a given number of requests,
// or an unplug right before the bus queues its N-th transfer (a small N
// lands inside the start). Each round checks that every request came back
// once with a status that fits, that the printer received a prefix of the
// job in order, and that the machine ends with no leak and no verifier report
// (a hang shows as a deadlock report from the machine's watchdog).
//
// VODEVUZA_STRESS_ROUNDS (default 100) and VODEVUZA_STRESS_SEED (default 1)
// choose the rounds; round i uses seed SEED + i, so a failing round is
// replayed alone with ROUNDS=1 and the seed it prints (scripts/stress).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cfk.h"
#include "cfk_ioctl.h"
#include "emu/machine.h"
#include "emu/pnp_manager.h"
#include "emu/threads.h"
#include "emu/usb_bus.h"
#include "emu/user.h"
#include "machine_fixture.h"

namespace {

uint64_t EnvNumber(const char *name, uint64_t fallback) {
  const char *text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

// How long (emulated) a reader waits for an answer before it cancels.
constexpr int64_t kReadPatience = 20 * emu::kMillisecond;

enum class Removal { Unplug, Remove, UnplugAtTransfer };

const char *RemovalName(Removal removal) {
  switch (removal) {
    case Removal::Unplug: return "surprise removal";
    case Removal::Remove: return "orderly removal";
    case Removal::UnplugAtTransfer: return "unplug before a transfer";
  }
  return "?";
}

// What one round does, all drawn from its seed.
struct RoundPlan {
  uint64_t seed = 0;
  Removal removal = Removal::Unplug;
  uint32_t removeAfterRequests = 0;  // Unplug, Remove: requests done by then
  uint32_t unplugAtTransfer = 0;     // UnplugAtTransfer: the bus's N-th transfer
  std::vector<uint32_t> writes;      // lengths of the job's writes
  uint32_t reads = 0;
  uint32_t controls = 0;
  uint32_t sleeps = 0;
  uint32_t opens = 0;                // short-lived handles of the opener thread

  static RoundPlan From(uint64_t seed, bool sleeps) {
    std::mt19937_64 random(seed);
    auto pick = [&](uint32_t low, uint32_t high) {
      return std::uniform_int_distribution<uint32_t>(low, high)(random);
    };
    RoundPlan plan;
    plan.seed = seed;
    plan.removal = static_cast<Removal>(pick(0, 2));
    uint32_t writes = pick(2, 12);
    for (uint32_t i = 0; i < writes; ++i) {
      // Mostly small, sometimes longer than one transfer of the driver.
      plan.writes.push_back(pick(0, 3) == 0 ? pick(4096, CFK_MAX_WRITE_LENGTH) : pick(1, 4096));
    }
    plan.reads = pick(1, 6);
    plan.controls = pick(2, 10);
    plan.sleeps = pick(0, 2);
    if (!sleeps) plan.sleeps = 0;
    uint32_t total = writes + plan.reads + plan.controls + plan.sleeps;
    plan.removeAfterRequests = pick(0, total);
    plan.unplugAtTransfer = pick(1, 40);
    plan.opens = pick(1, 8);
    return plan;
  }

  std::string Describe() const {
    return std::string(RemovalName(removal)) + " (after " + std::to_string(removeAfterRequests) +
           " requests / at transfer " + std::to_string(unplugAtTransfer) + "), " +
           std::to_string(writes.size()) + " writes, " + std::to_string(reads) + " reads, " +
           std::to_string(controls) + " control requests, " + std::to_string(sleeps) +
           " sleeps, " + std::to_string(opens) + " short-lived opens";
  }
};

// Statuses a request may end with while its printer goes away under it.
bool FitsRemoval(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS:
    case STATUS_DEVICE_REMOVED:
    case STATUS_DELETE_PENDING:
    case STATUS_INVALID_DEVICE_REQUEST:  // a handle left open on a removed device
    case STATUS_NO_SUCH_DEVICE:
    case STATUS_DEVICE_NOT_CONNECTED:
    case STATUS_CANCELLED:
    case STATUS_IO_TIMEOUT:
    case STATUS_UNSUCCESSFUL:
    case STATUS_INVALID_DEVICE_STATE:
    case STATUS_DEVICE_NOT_READY:
    case STATUS_DEVICE_BUSY:
    case STATUS_DEVICE_POWERED_OFF:
    case STATUS_POWER_STATE_INVALID:
      return true;
    default:
      return false;
  }
}

class Round {
 public:
  explicit Round(const RoundPlan &plan) : plan_(plan), random_(plan.seed ^ 0x5eed) {
    machine_ = std::make_unique<emu::Machine>(emu::testing::deterministicOptions());
    emu::PnpManagerOptions options;
    options.driverEntry = DriverEntry;
    // An orderly removal with handles open is vetoed, as the system's user
    // side does; VODEVUZA_STRESS_OPEN_REMOVAL=1 sends it out regardless, so
    // the removal lands under the requests of the open handles.
    options.vetoOpenHandles = EnvNumber("VODEVUZA_STRESS_OPEN_REMOVAL", 0) == 0;
    pnp_ = std::make_unique<emu::PnpManager>(options);
  }

  void Run() {
    ASSERT_EQ(pnp_->driverEntryStatus(), STATUS_SUCCESS);
    if (plan_.removal == Removal::UnplugAtTransfer) {
      pnp_->usbBus().setHook(emu::BusHook::BeforeQueue, [this](emu::UsbDevice &device, PIRP) {
        if (transfers_.fetch_add(1) + 1 == plan_.unplugAtTransfer) device.disconnect();
      });
    }
    try {
      node_ = &pnp_->plug();
      pnp_->settle();
      if (node_->state() == emu::DevnodeState::Started) RunRequests();
    } catch (const std::exception &error) {
      ADD_FAILURE() << error.what() << "trace tail:\n" << machine_->trace().tail(60);
      throw;
    }

    pnp_->usbBus().setHook(emu::BusHook::BeforeQueue, {});
    if (writer_.isOpen()) writer_.close();
    if (reader_.isOpen()) reader_.close();
    if (control_.isOpen()) control_.close();
    pnp_->settle();
    CheckJob();
    std::string tail = machine_->trace().tail(60);
    pnp_.reset();  // removes what is left, unloads the driver
    std::string report = machine_->finish();
    EXPECT_TRUE(report.empty()) << "emulation verifier:\n"
                                << report << "trace tail:\n"
                                << tail;
    machine_.reset();
  }

 private:
  void RunRequests() {
    std::vector<std::string> links = machine_->user().interfaces(GUID_CLASS_VODEVUZA);
    ASSERT_EQ(links.size(), 1u);
    link_ = links.front();
    size_t total = 0;
    for (uint32_t length : plan_.writes) total += length;
    job_.resize(total);
    for (uint8_t &byte : job_) byte = static_cast<uint8_t>(random_());
    // Every thread opens its own handle, and the opener's come and go
    // meanwhile: an open may land at any point of the removal, the last
    // close before the remove included.
    {
      emu::SystemThread writer("writer", [this] { WriteJob(); });
      emu::SystemThread reader("reader", [this] { ReadReplies(); });
      emu::SystemThread control("control", [this] { SendControls(); });
      emu::SystemThread power("power", [this] { SleepAndWake(); });
      emu::SystemThread opener("opener", [this] { OpenAndClose(); });
      EXPECT_TRUE(writer.join());
      EXPECT_TRUE(reader.join());
      EXPECT_TRUE(control.join());
      EXPECT_TRUE(power.join());
      EXPECT_TRUE(opener.join());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string &failure : failures_) ADD_FAILURE() << failure;
  }

  // Counts a request that has come back; the one that reaches the plan's
  // count takes the printer away, from its own thread.
  void Done() {
    uint32_t done = requests_.fetch_add(1) + 1;
    if (done != plan_.removeAfterRequests) return;
    if (plan_.removal == Removal::Unplug) {
      Expect("unplug", pnp_->unplug(*node_), {STATUS_SUCCESS});
    } else if (plan_.removal == Removal::Remove) {
      NTSTATUS status = pnp_->remove(*node_);
      // A busy driver may refuse the query-remove; the printer stays then.
      if (!NT_SUCCESS(status) && status != STATUS_DEVICE_BUSY && status != STATUS_UNSUCCESSFUL)
        Fail("remove ended with " + emu::statusName(status));
    }
  }

  void Expect(const char *what, NTSTATUS status, std::set<NTSTATUS> allowed) {
    if (allowed.count(status) == 0) Fail(std::string(what) + " ended with " + emu::statusName(status));
  }
  void Fail(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back(std::move(text));
  }
  void CheckResult(const std::string &what, const emu::IoResult &result, ULONG length) {
    if (!FitsRemoval(result.status))
      Fail(what + " ended with " + emu::statusName(result.status));
    if (result.information > length)
      Fail(what + " reports " + std::to_string(result.information) + " bytes of " +
           std::to_string(length));
    if (!NT_SUCCESS(result.status) && result.information != 0 && result.status != STATUS_IO_TIMEOUT &&
        result.status != STATUS_CANCELLED && result.status != STATUS_DEVICE_NOT_CONNECTED &&
        result.status != STATUS_DEVICE_REMOVED)
      Fail(what + " failed with " + emu::statusName(result.status) + " but reports bytes");
  }

  NTSTATUS Open(long pipe, emu::UserFile &file) {
    std::string path = link_;
    if (pipe >= 0) path += "\\" + std::to_string(pipe);
    NTSTATUS status = machine_->user().open(path, file);
    Expect("open", status, {STATUS_SUCCESS, STATUS_DELETE_PENDING, STATUS_NO_SUCH_DEVICE,
                            STATUS_DEVICE_REMOVED, STATUS_OBJECT_NAME_NOT_FOUND,
                            STATUS_DEVICE_NOT_CONNECTED, STATUS_INVALID_DEVICE_STATE,
                            STATUS_DEVICE_NOT_READY, STATUS_UNSUCCESSFUL});
    return status;
  }

  // A short write is no failure: the count says how much reached the
  // printer, and the writer sends the rest again, as a spooler does (a few
  // times, then it gives up on the job).
  void WriteJob() {
    emu::UserFile &file = writer_;
    if (!NT_SUCCESS(Open(0, file))) return;
    size_t offset = 0;
    uint32_t retries = 0;
    for (size_t next = 0; next < plan_.writes.size();) {
      ULONG length = plan_.writes[next] - static_cast<ULONG>(offset - start_of(next));
      emu::IoResult result = file.write(job_.data() + offset, length);
      CheckResult("write of " + std::to_string(length), result, length);
      Done();
      if (!NT_SUCCESS(result.status)) break;
      offset += result.information;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        confirmed_ = offset;
      }
      if (result.information == length) {
        ++next;
        retries = 0;
      } else if (++retries > 3) {
        break;
      }
    }
    Expect("close of the job", file.close(), {STATUS_SUCCESS});
  }

  size_t start_of(size_t write) const {
    size_t offset = 0;
    for (size_t i = 0; i < write; ++i) offset += plan_.writes[i];
    return offset;
  }

  void ReadReplies() {
    emu::UserFile &file = reader_;
    if (!NT_SUCCESS(Open(1, file))) return;
    for (uint32_t i = 0; i < plan_.reads; ++i) {
      // The printer has nothing to say unless asked: a read that is still
      // waiting after a while is cancelled, as an application gives up.
      std::vector<uint8_t> buffer(64);
      std::shared_ptr<emu::PendingIo> read = file.readAsync(buffer.data(), 64);
      if (!read->wait(kReadPatience)) {
        read->cancel();
        read->wait();
      }
      emu::IoResult result = read->result();
      CheckResult("read", result, 64);
      Done();
      if (!NT_SUCCESS(result.status) && result.status != STATUS_IO_TIMEOUT) break;
    }
    Expect("close of the reader", file.close(), {STATUS_SUCCESS});
  }

  void SendControls() {
    emu::UserFile &file = control_;
    if (!NT_SUCCESS(Open(-1, file))) return;
    for (uint32_t i = 0; i < plan_.controls; ++i) {
      bool status = i % 2 == 0;
      std::vector<uint8_t> buffer(status ? 1 : 256, 0xEE);
      ULONG code = status ? IOCTL_VORLA_GET_PORT_STATUS : IOCTL_VORLA_GET_DEVICE_ID;
      emu::IoResult result =
          file.ioctl(code, nullptr, 0, buffer.data(), static_cast<ULONG>(buffer.size()));
      CheckResult(status ? "port status" : "device ID", result, static_cast<ULONG>(buffer.size()));
      Done();
    }
    Expect("close of the control handle", file.close(), {STATUS_SUCCESS});
  }

  // Handles that live for one request at most, on a pipe or on the device
  // itself; each open counts as a request for the moment of the removal.
  void OpenAndClose() {
    std::mt19937_64 random(plan_.seed ^ 0x0be5);
    for (uint32_t i = 0; i < plan_.opens; ++i) {
      long pipe = static_cast<long>(random() % 3) - 1;
      emu::UserFile file;
      NTSTATUS status = Open(pipe, file);
      Done();
      if (!NT_SUCCESS(status)) continue;
      if (pipe < 0) {
        UCHAR port = 0;
        CheckResult("port status on a short-lived handle",
                    file.ioctl(IOCTL_VORLA_GET_PORT_STATUS, nullptr, 0, &port, 1), 1);
      }
      Expect("close of a short-lived handle", file.close(), {STATUS_SUCCESS});
    }
  }

  void SleepAndWake() {
    for (uint32_t i = 0; i < plan_.sleeps; ++i) {
      NTSTATUS slept = pnp_->sleep(PowerSystemSleeping3);
      Expect("sleep", slept, {STATUS_SUCCESS, STATUS_UNSUCCESSFUL, STATUS_DEVICE_BUSY,
                              STATUS_INVALID_DEVICE_STATE});
      Done();
      if (pnp_->systemState() != PowerSystemWorking)
        Expect("wake", pnp_->wake(), {STATUS_SUCCESS});
    }
  }

  // The printer holds a prefix of the job, at least every byte of the
  // writes that succeeded.
  void CheckJob() {
    if (node_->usbDevice() == nullptr) return;
    std::vector<uint8_t> received = node_->usbDevice()->printer().received();
    ASSERT_LE(received.size(), job_.size()) << "the printer received more than was sent";
    for (size_t i = 0; i < received.size(); ++i) {
      ASSERT_EQ(received[i], job_[i]) << "the printer's byte " << i << " differs from the job";
    }
    EXPECT_GE(received.size(), confirmed_) << "bytes of successful writes are missing";
  }

  RoundPlan plan_;
  std::mt19937_64 random_;
  std::unique_ptr<emu::Machine> machine_;
  std::unique_ptr<emu::PnpManager> pnp_;
  emu::Devnode *node_ = nullptr;
  std::string link_;
  emu::UserFile writer_, reader_, control_;
  std::vector<uint8_t> job_;
  std::atomic<uint32_t> requests_{0};
  std::atomic<uint32_t> transfers_{0};
  std::mutex mutex_;
  std::vector<std::string> failures_;
  size_t confirmed_ = 0;
};

TEST(RemovalStress, EveryRoundEndsCleanly) {
  uint64_t rounds = EnvNumber("VODEVUZA_STRESS_ROUNDS", 100);
  uint64_t seed = EnvNumber("VODEVUZA_STRESS_SEED", 1);
  // Sleep and wake transitions among the requests; VODEVUZA_STRESS_SLEEPS=0
  // leaves them out.
  bool sleeps = EnvNumber("VODEVUZA_STRESS_SLEEPS", 1) != 0;
  uint64_t failed = 0;
  uint64_t ran = 0;
  for (uint64_t i = 0; i < rounds; ++i, ++ran) {
    RoundPlan plan = RoundPlan::From(seed + i, sleeps);
    bool before = ::testing::Test::HasFailure();
    {
      SCOPED_TRACE("round seed " + std::to_string(plan.seed) + ": " + plan.Describe());
      try {
        Round round(plan);
        round.Run();
      } catch (const std::exception &error) {
        ADD_FAILURE() << error.what();
      }
    }
    if (!before && ::testing::Test::HasFailure()) {
      ++failed;
      std::string settings;
      if (!sleeps) settings += "VODEVUZA_STRESS_SLEEPS=0 ";
      if (EnvNumber("VODEVUZA_STRESS_OPEN_REMOVAL", 0) != 0) settings += "VODEVUZA_STRESS_OPEN_REMOVAL=1 ";
      std::printf("removal stress: round with seed %llu failed; replay with: %sscripts/stress 1 %llu\n",
                  static_cast<unsigned long long>(plan.seed), settings.c_str(),
                  static_cast<unsigned long long>(plan.seed));
      std::fflush(stdout);
      ++ran;
      break;  // the first failing round is the one to replay
    }
  }
  std::printf("removal stress: %llu rounds from seed %llu, %llu failed\n",
              static_cast<unsigned long long>(ran), static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(failed));
}

}  // namespace

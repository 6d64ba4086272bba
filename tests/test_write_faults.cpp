// Faults of the write path that a printer which stops taking data, a Plug
// and Play query that is then cancelled, a transfer error in the middle of a
// staged write and a pipe or port reset bring out: cancelling a staged write,
// queued writes surviving a cancelled query, the byte count of a staged write
// with a hole, and resets that wait for the pipe's transfers to end.
//
// The driver runs above a filter device of the test (tests/support/
// usb_filter.h), which sees every request it sends to the bus, with what the
// bus holds pending at that moment, and can keep a request back to end it
// itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cfk.h"
#include "emu/machine.h"
#include "emu/threads.h"
#include "emu/usb_bus.h"
#include "machine_fixture.h"
#include "usb_filter.h"

namespace {

using vodevuza::test::UsbFilter;
using Seen = UsbFilter::Seen;

constexpr std::uint8_t kOut = 0x01;  // pipe 0 of the built-in printer

std::vector<std::uint8_t> Pattern(size_t length, unsigned seed = 0) {
  std::vector<std::uint8_t> data(length);
  for (size_t i = 0; i < length; i++) {
    data[i] = static_cast<std::uint8_t>((i * 13 + 5 + seed * 29) % 253);
  }
  return data;
}

std::vector<std::uint8_t> Concat(const std::vector<std::vector<std::uint8_t>> &parts) {
  std::vector<std::uint8_t> all;
  for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

bool StartsWith(const std::vector<std::uint8_t> &bytes, const std::vector<std::uint8_t> &data,
                size_t length) {
  return bytes.size() >= length && std::equal(data.begin(), data.begin() + static_cast<long>(length),
                                              bytes.begin());
}

// The printer plugged, the test's filter on its PDO, the driver added above
// it and started, and a handle open on the bulk OUT pipe.
class FilterRig {
 public:
  FilterRig() : machine_(emu::testing::deterministicOptions()) {
    bus_ = std::make_unique<emu::UsbBus>();
    driver_ = machine_.pnp().loadDriver("VODEVUZA", DriverEntry);
    device_ = &bus_->plug();
    filter_ = std::make_unique<UsbFilter>(*device_);
    started_ = driver_ != nullptr &&
               machine_.pnp().addDevice(driver_, device_->pdo()) == STATUS_SUCCESS &&
               machine_.pnp().sendPnp(device_->pdo(), IRP_MN_START_DEVICE).status ==
                   STATUS_SUCCESS;
    if (started_) {
      fdo_ = filter_->device()->AttachedDevice;
      std::vector<std::string> links = machine_.user().interfaces(GUID_CLASS_VODEVUZA);
      started_ = links.size() == 1 &&
                 machine_.user().open(links[0] + "\\PIPE0", out_) == STATUS_SUCCESS;
    }
    filter_->clearSeen();
  }

  // Closes, removes and unloads; the verifier's report ("" = clean).
  std::string Finish() {
    if (out_.isOpen()) out_.close();
    if (fdo_ != nullptr) {
      machine_.pnp().sendPnp(device_->pdo(), IRP_MN_REMOVE_DEVICE);
      fdo_ = nullptr;
    }
    filter_.reset();
    bus_.reset();
    if (driver_ != nullptr) {
      machine_.pnp().unloadDriver(driver_);
      driver_ = nullptr;
    }
    return machine_.finish();
  }

  ~FilterRig() {
    if (bus_ != nullptr) Finish();
  }

  bool started() const { return started_; }
  emu::Machine &machine() { return machine_; }
  emu::UsbDevice &device() { return *device_; }
  emu::Printer &printer() { return device_->printer(); }
  UsbFilter &filter() { return *filter_; }
  emu::UserFile &out() { return out_; }
  PDEVICE_OBJECT fdo() const { return fdo_; }
  PCFK_CORE core() { return CfkGetCore(fdo_); }
  NTSTATUS Pnp(UCHAR minor) { return machine_.pnp().sendPnp(device_->pdo(), minor).status; }

 private:
  emu::Machine machine_;
  std::unique_ptr<emu::UsbBus> bus_;
  std::unique_ptr<UsbFilter> filter_;
  PDRIVER_OBJECT driver_ = nullptr;
  emu::UsbDevice *device_ = nullptr;
  PDEVICE_OBJECT fdo_ = nullptr;
  emu::UserFile out_;
  bool started_ = false;
};

constexpr std::int64_t kPatience = 100 * emu::kMillisecond;  // emulated

//
// Cancelling a staged write.
//

struct CancelCase {
  const char *name;
  std::uint32_t chunksTaken;  // chunks the printer takes before it stops
  NTSTATUS status;
  ULONG_PTR information;
};

class StagedWriteCancel : public ::testing::TestWithParam<CancelCase> {};

// A printer that stops taking data (offline, out of paper: it NAKs every
// further packet) holds a staged write on the bus for ever. CancelIo must get
// it back: it ends with the bytes that went out, or STATUS_CANCELLED when none
// did, and the write queued behind it goes out after it.
TEST_P(StagedWriteCancel, CancelEndsAStagedWriteThePrinterStoppedTaking) {
  const CancelCase &c = GetParam();
  FilterRig rig;
  ASSERT_TRUE(rig.started());
  rig.device().addFault(emu::UsbFault::nak(kOut).skipping(c.chunksTaken).times(0));
  const ULONG length = 3 * CFK_CHUNK_SIZE + 500;
  std::vector<std::uint8_t> data = Pattern(length, 1);
  std::vector<std::uint8_t> behind = Pattern(100, 2);

  auto write = rig.out().writeAsync(data.data(), length);
  rig.device().settle();
  ASSERT_EQ(rig.device().queued(kOut), 4u - c.chunksTaken);
  // The chunk at the front of the pipe is NAKed for good and holds the ones
  // behind it; the printer would take a write that came after them.
  rig.device().clearFaults();
  auto next = rig.out().writeAsync(behind.data(), 100);
  EXPECT_EQ(write->dispatchStatus(), STATUS_PENDING);
  EXPECT_EQ(next->dispatchStatus(), STATUS_PENDING);
  EXPECT_FALSE(write->done());

  EXPECT_TRUE(write->cancel());
  ASSERT_TRUE(write->wait(kPatience));
  EXPECT_EQ(write->result().status, c.status) << emu::statusName(write->result().status);
  EXPECT_EQ(write->result().information, c.information);

  ASSERT_TRUE(next->wait(kPatience));
  EXPECT_EQ(next->result().status, STATUS_SUCCESS);
  EXPECT_EQ(next->result().information, 100u);
  std::vector<std::uint8_t> sent(data.begin(), data.begin() + static_cast<long>(c.information));
  EXPECT_EQ(rig.printer().received(), Concat({sent, behind}));
  rig.device().settle();
  EXPECT_EQ(rig.core()->StagedIrp, nullptr);
  EXPECT_EQ(rig.core()->StagedChunks, nullptr);
  EXPECT_EQ(rig.core()->StagedOutstanding, 0);
  EXPECT_EQ(rig.Finish(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Taken, StagedWriteCancel,
    ::testing::Values(CancelCase{"Nothing", 0, STATUS_CANCELLED, 0},
                      CancelCase{"OneChunk", 1, STATUS_SUCCESS, CFK_CHUNK_SIZE},
                      CancelCase{"ThreeChunks", 3, STATUS_SUCCESS, 3 * CFK_CHUNK_SIZE}),
    [](const ::testing::TestParamInfo<CancelCase> &info) { return std::string(info.param.name); });

// A chunk already on the wire cannot be cancelled: the cancel takes the
// chunks behind it back, and the write ends when that chunk has finished.
TEST(StagedWriteCancelOnWire, TheChunkOnTheWireFinishesTheWrite) {
  FilterRig rig;
  ASSERT_TRUE(rig.started());
  rig.device().setCompletionMode(kOut, emu::CompletionMode::Held);
  std::vector<std::uint8_t> data = Pattern(4 * CFK_CHUNK_SIZE, 3);

  auto write = rig.out().writeAsync(data.data(), 4 * CFK_CHUNK_SIZE);
  ASSERT_TRUE(rig.device().waitQueued(kOut, 4));
  ASSERT_NE(rig.device().putOnWire(kOut), nullptr);

  EXPECT_TRUE(write->cancel());
  EXPECT_EQ(rig.device().queued(kOut), 1u);
  EXPECT_FALSE(write->done());
  ASSERT_TRUE(rig.device().releaseOne(kOut));
  ASSERT_TRUE(write->wait(kPatience));
  EXPECT_EQ(write->result().status, STATUS_SUCCESS);
  EXPECT_EQ(write->result().information, CFK_CHUNK_SIZE);
  EXPECT_EQ(rig.printer().receivedByteCount(), CFK_CHUNK_SIZE);
  EXPECT_EQ(rig.Finish(), "");
}

// The cancel races the last chunk's completion, and in some rounds the
// surprise removal's cancelling of the chunks too, with the first chunk on
// the wire in some of them. Whoever wins, the write is
// completed once, with a prefix of its bytes, and nothing is touched after
// it has gone (the verifier and AddressSanitizer watch).
TEST(StagedWriteCancelRace, CancelAgainstTheLastChunkAndTheRemoval) {
  constexpr int kRounds = 48;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    FilterRig rig;
    ASSERT_TRUE(rig.started());
    rig.device().setCompletionMode(kOut, emu::CompletionMode::Held);
    const ULONG length = 2 * CFK_CHUNK_SIZE;
    std::vector<std::uint8_t> data = Pattern(length, static_cast<unsigned>(round));
    auto write = rig.out().writeAsync(data.data(), length);
    ASSERT_TRUE(rig.device().waitQueued(kOut, 2));
    const bool firstAnswered = round % 2 == 0;
    if (firstAnswered) {
      ASSERT_TRUE(rig.device().releaseOne(kOut));
    }
    const bool removal = round % 3 == 0;
    // The first chunk on the wire: neither cancel can take it back.
    if (!firstAnswered && round % 4 == 1) {
      ASSERT_NE(rig.device().putOnWire(kOut), nullptr);
    }

    {
      emu::SystemThread releaser("releaser", [&] { rig.device().releaseAll(kOut); });
      emu::SystemThread canceller("canceller", [&] { write->cancel(); });
      std::unique_ptr<emu::SystemThread> remover;
      if (removal) {
        remover = std::make_unique<emu::SystemThread>(
            "remover", [&] { rig.Pnp(IRP_MN_SURPRISE_REMOVAL); });
      }
      ASSERT_TRUE(releaser.join());
      ASSERT_TRUE(canceller.join());
      if (remover) {
        ASSERT_TRUE(remover->join());
      }
    }
    ASSERT_TRUE(write->wait(kPatience));
    const emu::IoResult result = write->result();
    if (result.status == STATUS_CANCELLED) {
      EXPECT_FALSE(firstAnswered);
      EXPECT_EQ(result.information, 0u);
    } else {
      EXPECT_EQ(result.status, STATUS_SUCCESS) << emu::statusName(result.status);
      EXPECT_TRUE(result.information == CFK_CHUNK_SIZE || result.information == length ||
                  (!firstAnswered && result.information == 0))
          << result.information;
    }
    EXPECT_TRUE(StartsWith(rig.printer().received(), data, result.information));
    EXPECT_EQ(rig.Finish(), "");
  }
}

//
// Queued writes and a Plug and Play query that is cancelled.
//

struct QueryCase {
  const char *name;
  UCHAR query;
  UCHAR cancel;  // 0: the query is followed by the stop or removal itself
  UCHAR follow;
  ULONG firstLength;
};

class QueuedWritesAndQueries : public ::testing::TestWithParam<QueryCase> {};

// One write on the bus, two waiting behind it, and a query-stop or
// query-remove that is accepted while the first is still on the bus. The
// first ends during the query; the queued writes must wait, and go out whole
// when the query is cancelled. A stop or removal that does follow ends them
// with nothing sent.
TEST_P(QueuedWritesAndQueries, QueuedWritesWaitThroughTheQuery) {
  const QueryCase &c = GetParam();
  FilterRig rig;
  ASSERT_TRUE(rig.started());
  rig.device().setCompletionMode(kOut, emu::CompletionMode::Held);
  std::vector<std::uint8_t> first = Pattern(c.firstLength, 4);
  std::vector<std::uint8_t> second = Pattern(2 * CFK_CHUNK_SIZE + 7, 5);
  std::vector<std::uint8_t> third = Pattern(33, 6);

  auto w1 = rig.out().writeAsync(first.data(), c.firstLength);
  ASSERT_TRUE(rig.device().waitQueued(kOut, c.firstLength > CFK_CHUNK_SIZE ? 2 : 1));
  auto w2 = rig.out().writeAsync(second.data(), static_cast<ULONG>(second.size()));
  auto w3 = rig.out().writeAsync(third.data(), static_cast<ULONG>(third.size()));

  ASSERT_EQ(rig.Pnp(c.query), STATUS_SUCCESS);
  rig.device().setCompletionMode(kOut, emu::CompletionMode::Async);
  rig.device().releaseAll(kOut);
  ASSERT_TRUE(w1->wait(kPatience));
  EXPECT_EQ(w1->result().status, STATUS_SUCCESS);
  EXPECT_EQ(w1->result().information, c.firstLength);
  rig.device().settle();
  EXPECT_FALSE(w2->done()) << emu::statusName(w2->result().status);
  EXPECT_FALSE(w3->done()) << emu::statusName(w3->result().status);
  EXPECT_EQ(rig.printer().received(), first);

  if (c.cancel != 0) {
    ASSERT_EQ(rig.Pnp(c.cancel), STATUS_SUCCESS);
    ASSERT_TRUE(w2->wait(kPatience));
    ASSERT_TRUE(w3->wait(kPatience));
    EXPECT_EQ(w2->result().status, STATUS_SUCCESS);
    EXPECT_EQ(w2->result().information, second.size());
    EXPECT_EQ(w3->result().status, STATUS_SUCCESS);
    EXPECT_EQ(w3->result().information, third.size());
    EXPECT_EQ(rig.printer().received(), Concat({first, second, third}));
  } else {
    ASSERT_EQ(rig.Pnp(c.follow), STATUS_SUCCESS);
    for (const auto &w : {w2, w3}) {
      ASSERT_TRUE(w->wait(kPatience));
      EXPECT_EQ(w->result().status, STATUS_DELETE_PENDING);
      EXPECT_EQ(w->result().information, 0u);
    }
    EXPECT_EQ(rig.printer().received(), first);
  }
  EXPECT_EQ(rig.Finish(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Queries, QueuedWritesAndQueries,
    ::testing::Values(
        QueryCase{"CancelledQueryStop", IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE, 0, 100},
        QueryCase{"CancelledQueryRemove", IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE,
                  0, 100},
        QueryCase{"CancelledQueryRemoveOfAStagedWrite", IRP_MN_QUERY_REMOVE_DEVICE,
                  IRP_MN_CANCEL_REMOVE_DEVICE, 0, 2 * CFK_CHUNK_SIZE},
        QueryCase{"QueryStopThenStop", IRP_MN_QUERY_STOP_DEVICE, 0, IRP_MN_STOP_DEVICE, 100}),
    [](const ::testing::TestParamInfo<QueryCase> &info) { return std::string(info.param.name); });

//
// The byte count of a staged write.
//

struct HoleCase {
  const char *name;
  std::uint32_t chunk;  // the chunk the filter ends itself
  NTSTATUS status;
  USBD_STATUS usbdStatus;
  ULONG moved;          // bytes that chunk moved
  ULONG_PTR reported;   // what the write reports
};

constexpr ULONG kHoleLength = 3 * CFK_CHUNK_SIZE + 1000;

class StagedWriteCount : public ::testing::TestWithParam<HoleCase> {};

// A chunk that moves less than its length (a bus error that does not halt
// the pipe) while the chunks after it go through: the write reports the bytes
// up to that chunk's end, never the sum, so the writer does not carry on from
// behind a hole.
TEST_P(StagedWriteCount, TheCountEndsAtTheFirstShortChunk) {
  const HoleCase &c = GetParam();
  FilterRig rig;
  ASSERT_TRUE(rig.started());
  rig.filter().keep(UsbFilter::bulkOut(kOut).skipping(c.chunk));
  std::vector<std::uint8_t> data = Pattern(kHoleLength, 7);

  auto write = rig.out().writeAsync(data.data(), kHoleLength);
  ASSERT_TRUE(rig.filter().waitKept(1));
  rig.device().settle();  // the other chunks have reached the printer
  EXPECT_FALSE(write->done());
  rig.filter().end(0, c.status, c.usbdStatus, c.moved);

  ASSERT_TRUE(write->wait(kPatience));
  EXPECT_EQ(write->result().status, STATUS_SUCCESS);
  EXPECT_EQ(write->result().information, c.reported);
  // The chunks before the one the filter ended reached the printer in order.
  EXPECT_TRUE(StartsWith(rig.printer().received(), data, c.chunk * CFK_CHUNK_SIZE));
  EXPECT_EQ(rig.Finish(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, StagedWriteCount,
    ::testing::Values(
        HoleCase{"MiddleChunkFails", 1, STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING, 0,
                 CFK_CHUNK_SIZE},
        HoleCase{"MiddleChunkShort", 2, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 100,
                 2 * CFK_CHUNK_SIZE + 100},
        HoleCase{"FirstChunkFails", 0, STATUS_UNSUCCESSFUL, USBD_STATUS_XACT_ERROR, 0, 0},
        HoleCase{"LastChunkShort", 3, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 10,
                 3 * CFK_CHUNK_SIZE + 10},
        HoleCase{"MiddleChunkWhole", 1, STATUS_SUCCESS, USBD_STATUS_SUCCESS, CFK_CHUNK_SIZE,
                 kHoleLength}),
    [](const ::testing::TestParamInfo<HoleCase> &info) { return std::string(info.param.name); });

//
// Pipe and port resets.
//

bool IsPipeReset(const Seen &s) {
  return s.ioControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB && s.function == URB_FUNCTION_RESET_PIPE;
}
bool IsPortReset(const Seen &s) { return s.ioControlCode == IOCTL_INTERNAL_USB_RESET_PORT; }
bool IsAbort(const Seen &s, std::uint8_t endpoint) {
  return s.ioControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB && s.function == URB_FUNCTION_ABORT_PIPE &&
         s.endpoint == endpoint;
}
bool IsTransfer(const Seen &s) {
  return s.ioControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB &&
         s.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
}

// The platform's rule for a reset: the pipe's transfers (every pipe's, for
// a port reset) are aborted and have ended before the reset goes down, and no
// new transfer goes down until it has completed. Returns how many resets
// there were.
size_t ExpectResetsFollowTheRule(const std::vector<Seen> &seen) {
  size_t resets = 0;
  for (size_t i = 0; i < seen.size(); i++) {
    const Seen &reset = seen[i];
    if (reset.event != Seen::Event::Sent || !(IsPipeReset(reset) || IsPortReset(reset))) continue;
    resets++;
    const bool port = IsPortReset(reset);
    SCOPED_TRACE(std::string(port ? "port reset" : "pipe reset") + " at " + std::to_string(i));
    EXPECT_EQ(port ? reset.pendingOnDevice : reset.pendingOnPipe, 0u);
    // The abort of the pipe before it.
    size_t abort = i;
    while (abort > 0 && !IsAbort(seen[abort - 1], kOut)) abort--;
    EXPECT_GT(abort, 0u) << "no abort before the reset";
    if (abort == 0) continue;
    // Nothing sent from the abort until the reset has completed.
    for (size_t j = abort; j < seen.size(); j++) {
      const Seen &s = seen[j];
      if (j > i && s.event == Seen::Event::Completed && (IsPipeReset(s) || IsPortReset(s))) break;
      EXPECT_FALSE(s.event == Seen::Event::Sent && IsTransfer(s) &&
                   (port || s.endpoint == reset.endpoint))
          << "a transfer went down during the reset, at " << j;
    }
  }
  return resets;
}

// A staged write whose sending breaks off (a chunk request cannot be
// allocated) recovers the pipe with a reset: the chunks it had sent are
// still on the bus and must be aborted first.
TEST(PipeResets, WriteRecoveryAbortsItsChunksBeforeTheReset) {
  FilterRig rig;
  ASSERT_TRUE(rig.started());
  rig.device().setCompletionMode(kOut, emu::CompletionMode::Held);
  std::vector<std::uint8_t> data = Pattern(4 * CFK_CHUNK_SIZE, 8);
  rig.machine().faults().add(emu::FaultRule::nthCall("IoAllocateIrp", 3));

  auto write = rig.out().writeAsync(data.data(), 4 * CFK_CHUNK_SIZE);
  rig.device().releaseAll(kOut);  // (if the chunks were left on the bus)
  ASSERT_TRUE(write->wait(kPatience));
  EXPECT_EQ(rig.machine().faults().injected().size(), 1u);
  EXPECT_EQ(ExpectResetsFollowTheRule(rig.filter().seen()), 1u);
  // Nothing reached the printer: the write reports the failure that broke
  // its sending off.
  EXPECT_EQ(write->result().status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(write->result().information, 0u);
  EXPECT_EQ(rig.printer().receivedByteCount(), 0u);

  // The pipe works again.
  rig.device().setCompletionMode(kOut, emu::CompletionMode::Async);
  EXPECT_EQ(rig.out().write(data.data(), 4 * CFK_CHUNK_SIZE).information, 4 * CFK_CHUNK_SIZE);
  EXPECT_EQ(rig.printer().received(), data);
  EXPECT_EQ(rig.Finish(), "");
}

// The reset-pipe control code while a write is on the bus and another waits
// behind it: the write on the bus is aborted (it ends with what went out),
// the reset goes down with nothing pending, and the queued write follows it.
TEST(PipeResets, ResetPipeControlCodeAbortsTheWriteOnTheBus) {
  FilterRig rig;
  ASSERT_TRUE(rig.started());
  rig.device().setCompletionMode(kOut, emu::CompletionMode::Held);
  std::vector<std::uint8_t> first = Pattern(3 * CFK_CHUNK_SIZE, 9);
  std::vector<std::uint8_t> second = Pattern(200, 10);
  auto w1 = rig.out().writeAsync(first.data(), 3 * CFK_CHUNK_SIZE);
  ASSERT_TRUE(rig.device().waitQueued(kOut, 3));
  ASSERT_TRUE(rig.device().releaseOne(kOut));
  auto w2 = rig.out().writeAsync(second.data(), 200);

  emu::IoResult reset = rig.out().ioctl(IOCTL_VORLA_RESET_PIPE, nullptr, 0, nullptr, 0);
  EXPECT_EQ(reset.status, STATUS_SUCCESS);
  ASSERT_TRUE(w1->wait(kPatience));
  EXPECT_EQ(w1->result().status, STATUS_SUCCESS);
  EXPECT_EQ(w1->result().information, CFK_CHUNK_SIZE);

  ASSERT_TRUE(rig.device().waitQueued(kOut, 1, kPatience));
  rig.device().releaseAll(kOut);
  ASSERT_TRUE(w2->wait(kPatience));
  EXPECT_EQ(w2->result().information, 200u);
  EXPECT_EQ(ExpectResetsFollowTheRule(rig.filter().seen()), 1u);
  std::vector<std::uint8_t> sent(first.begin(), first.begin() + CFK_CHUNK_SIZE);
  EXPECT_EQ(rig.printer().received(), Concat({sent, second}));
  EXPECT_EQ(rig.Finish(), "");
}

// A write that arrives while a reset of its pipe is under way (the filter
// holds the reset) sends nothing until the reset has completed.
TEST(PipeResets, AWriteDuringAResetWaitsForIt) {
  FilterRig rig;
  ASSERT_TRUE(rig.started());
  rig.filter().keep(UsbFilter::urb(URB_FUNCTION_RESET_PIPE));
  std::vector<std::uint8_t> data = Pattern(CFK_CHUNK_SIZE + 10, 11);

  emu::IoResult reset;
  emu::SystemThread resetter("resetter", [&] {
    reset = rig.out().ioctl(IOCTL_VORLA_RESET_PIPE, nullptr, 0, nullptr, 0);
  });
  ASSERT_TRUE(rig.filter().waitKept(1));
  auto write = rig.out().writeAsync(data.data(), static_cast<ULONG>(data.size()));
  rig.device().settle();
  EXPECT_EQ(write->dispatchStatus(), STATUS_PENDING);
  EXPECT_FALSE(write->done());
  for (const Seen &s : rig.filter().seen()) EXPECT_FALSE(IsTransfer(s));

  rig.filter().pass(0);
  ASSERT_TRUE(resetter.join());
  EXPECT_EQ(reset.status, STATUS_SUCCESS);
  ASSERT_TRUE(write->wait(kPatience));
  EXPECT_EQ(write->result().status, STATUS_SUCCESS);
  EXPECT_EQ(write->result().information, data.size());
  EXPECT_EQ(rig.printer().received(), data);
  EXPECT_EQ(ExpectResetsFollowTheRule(rig.filter().seen()), 1u);
  EXPECT_EQ(rig.Finish(), "");
}

// The port-reset control code on a disabled port while a write is on the
// bus: the open pipes are aborted first, and the port is reset with nothing
// pending on the device.
TEST(PipeResets, PortResetAbortsTheOpenPipesFirst) {
  FilterRig rig;
  ASSERT_TRUE(rig.started());
  rig.device().setCompletionMode(kOut, emu::CompletionMode::Held);
  std::vector<std::uint8_t> data = Pattern(2 * CFK_CHUNK_SIZE, 12);
  auto write = rig.out().writeAsync(data.data(), 2 * CFK_CHUNK_SIZE);
  ASSERT_TRUE(rig.device().waitQueued(kOut, 2));
  rig.device().setPortEnabled(false);

  emu::IoResult reset = rig.out().ioctl(IOCTL_VORLA_RESET_PORT, nullptr, 0, nullptr, 0);
  EXPECT_EQ(reset.status, STATUS_SUCCESS);
  EXPECT_EQ(rig.device().portResets(), 1u);
  ASSERT_TRUE(write->wait(kPatience));
  EXPECT_EQ(write->result().status, STATUS_SUCCESS);
  EXPECT_EQ(write->result().information, 0u);
  EXPECT_EQ(ExpectResetsFollowTheRule(rig.filter().seen()), 1u);

  rig.device().setCompletionMode(kOut, emu::CompletionMode::Async);
  EXPECT_EQ(rig.out().write(data.data(), 2 * CFK_CHUNK_SIZE).information, 2 * CFK_CHUNK_SIZE);
  EXPECT_EQ(rig.printer().received(), data);
  EXPECT_EQ(rig.Finish(), "");
}

// An abort that fails leaves the pipe as it is: no reset goes down with
// transfers that may still be pending, and the write path goes on.
TEST(PipeResets, AFailedAbortSendsNoReset) {
  FilterRig rig;
  ASSERT_TRUE(rig.started());
  rig.device().addFault(emu::UsbFault::failFunction(URB_FUNCTION_ABORT_PIPE, STATUS_UNSUCCESSFUL));
  std::vector<std::uint8_t> data = Pattern(CFK_CHUNK_SIZE + 1, 16);

  // The control code succeeds whatever the USB stack did.
  EXPECT_EQ(rig.out().ioctl(IOCTL_VORLA_RESET_PIPE, nullptr, 0, nullptr, 0).status,
            STATUS_SUCCESS);
  for (const Seen &s : rig.filter().seen()) EXPECT_FALSE(IsPipeReset(s));
  emu::IoResult write = rig.out().write(data.data(), static_cast<ULONG>(data.size()));
  EXPECT_EQ(write.status, STATUS_SUCCESS);
  EXPECT_EQ(write.information, data.size());
  EXPECT_EQ(rig.printer().received(), data);
  EXPECT_EQ(rig.Finish(), "");
}

// A lower driver may fail a transfer at once, completing it at PASSIVE_LEVEL
// inside the call that sent it. The write queued behind it then starts from
// inside that sending, and if its own sending breaks off it must not wait
// for a reset of the pipe, which waits for the sending around it to end.
TEST(PipeResets, AWriteStartedInsideAnotherOnesSendingDoesNotWaitForAReset) {
  FilterRig rig;
  ASSERT_TRUE(rig.started());
  emu::Event reached;
  emu::Event go;
  rig.filter().keep(
      UsbFilter::bulkOut(kOut).failingAtOnce(STATUS_UNSUCCESSFUL).holding(reached, go));
  std::vector<std::uint8_t> a = Pattern(100, 13);
  std::vector<std::uint8_t> b = Pattern(2 * CFK_CHUNK_SIZE, 14);

  emu::IoResult ra;
  emu::SystemThread writer("writer", [&] { ra = rig.out().write(a.data(), 100); });
  ASSERT_TRUE(reached.wait(kPatience));
  auto wb = rig.out().writeAsync(b.data(), 2 * CFK_CHUNK_SIZE);
  ASSERT_EQ(wb->dispatchStatus(), STATUS_PENDING);
  // The second chunk request of the queued write cannot be allocated.
  rig.machine().faults().add(emu::FaultRule::nthCall("IoAllocateIrp", 2));

  go.set();
  ASSERT_TRUE(writer.join(kPatience));
  ASSERT_TRUE(wb->wait(kPatience));
  EXPECT_EQ(ra.status, STATUS_SUCCESS);
  EXPECT_EQ(ra.information, 0u);
  EXPECT_EQ(wb->result().status, STATUS_SUCCESS);
  EXPECT_EQ(wb->result().information, CFK_CHUNK_SIZE);
  EXPECT_EQ(rig.machine().faults().injected().size(), 1u);
  EXPECT_EQ(rig.printer().received(), std::vector<std::uint8_t>(b.begin(), b.begin() + CFK_CHUNK_SIZE));
  EXPECT_EQ(rig.Finish(), "");
}

// A removal closes the gate while a write is still handing a chunk to the
// bus. It must not abort the pipe and pass on before that hand-over is
// done: a transfer sent after the pipe was aborted (or the remove reached the
// bus) would outlive the abort and go to a device that is leaving.
TEST(PipeResets, ARemovalWaitsForTheChunkBeingSentBeforeItAbortsThePipe) {
  FilterRig rig;
  ASSERT_TRUE(rig.started());
  emu::Event reached;
  emu::Event go;
  rig.filter().keep(UsbFilter::bulkOut(kOut).skipping(1).holding(reached, go));
  std::vector<std::uint8_t> data = Pattern(3 * CFK_CHUNK_SIZE, 15);

  emu::IoResult write;
  emu::SystemThread writer("writer", [&] {
    write = rig.out().write(data.data(), static_cast<ULONG>(data.size()));
  });
  ASSERT_TRUE(reached.wait(kPatience));  // the second chunk is in the sending call
  NTSTATUS removal = STATUS_PENDING;
  emu::SystemThread remover("remover", [&] { removal = rig.Pnp(IRP_MN_SURPRISE_REMOVAL); });

  // The removal waits for the sending to end: no abort has gone down yet.
  EXPECT_FALSE(remover.join(kPatience));
  for (const Seen &s : rig.filter().seen()) EXPECT_FALSE(IsAbort(s, kOut));

  go.set();
  ASSERT_TRUE(rig.filter().waitKept(1));
  ASSERT_TRUE(remover.join(kPatience));
  EXPECT_EQ(removal, STATUS_SUCCESS);
  // No transfer after the abort: the gate stopped the third chunk.
  bool aborted = false;
  for (const Seen &s : rig.filter().seen()) {
    if (s.event != Seen::Event::Sent) continue;
    aborted = aborted || IsAbort(s, kOut);
    EXPECT_FALSE(aborted && IsTransfer(s));
  }
  EXPECT_TRUE(aborted);

  // The kept chunk cannot be cancelled; it ends when the test ends it.
  rig.filter().end(0, STATUS_CANCELLED, USBD_STATUS_CANCELED, 0);
  ASSERT_TRUE(writer.join(kPatience));
  EXPECT_EQ(write.status, STATUS_SUCCESS);
  EXPECT_EQ(write.information, CFK_CHUNK_SIZE);
  EXPECT_EQ(rig.printer().received(),
            std::vector<std::uint8_t>(data.begin(), data.begin() + CFK_CHUNK_SIZE));
  EXPECT_EQ(rig.Finish(), "");
}

// A staged write whose last chunk ends it while its dispatch is still
// sending (or recovering) keeps the data path until the dispatch is done:
// the write queued behind it starts only then. Otherwise the dispatch could
// return the status of that next write, and its recovery (abort, then
// reset) could cut the next write's chunks off the pipe.
TEST(PipeResets, AStagedWriteKeepsTheDataPathUntilItsDispatchHasFinished) {
  struct Case {
    const char *what;
    bool firstChunkHeldOnBus;  // else the filter ends it in full first
    bool nextRefused;          // the next write's first chunk fails at once
  };
  for (const Case c : {Case{"the recovery aborts the write's own chunk", true, false},
                       Case{"the next write ends at once with a failure", true, true},
                       Case{"the write ended before its recovery", false, false}}) {
    SCOPED_TRACE(c.what);
    FilterRig rig;
    ASSERT_TRUE(rig.started());
    rig.device().setCompletionMode(kOut, emu::CompletionMode::Held);
    emu::Event reached;
    emu::Event go;
    if (!c.firstChunkHeldOnBus) rig.filter().keep(UsbFilter::bulkOut(kOut));
    rig.filter().keep(UsbFilter::bulkOut(kOut)
                          .skipping(c.firstChunkHeldOnBus ? 1 : 0)
                          .failingAtOnce(STATUS_UNSUCCESSFUL)
                          .holding(reached, go));
    std::vector<std::uint8_t> a = Pattern(2 * CFK_CHUNK_SIZE, 16);
    std::vector<std::uint8_t> b = Pattern(2 * CFK_CHUNK_SIZE, 17);

    emu::IoResult ra;
    emu::SystemThread writer("writer", [&] { ra = rig.out().write(a.data(), 2 * CFK_CHUNK_SIZE); });
    ASSERT_TRUE(reached.wait(kPatience));
    auto wb = rig.out().writeAsync(b.data(), 2 * CFK_CHUNK_SIZE);
    ASSERT_EQ(wb->dispatchStatus(), STATUS_PENDING);
    if (!c.firstChunkHeldOnBus) {
      rig.filter().end(0, STATUS_SUCCESS, USBD_STATUS_SUCCESS, CFK_CHUNK_SIZE);
    }
    if (c.nextRefused) {
      rig.filter().keep(UsbFilter::bulkOut(kOut).failingAtOnce(STATUS_UNSUCCESSFUL));
    }
    go.set();
    ASSERT_TRUE(writer.join(kPatience));
    // Returned and completed alike (the verifier checks it at the end).
    EXPECT_EQ(ra.status, STATUS_SUCCESS);
    EXPECT_EQ(ra.information, c.firstChunkHeldOnBus ? 0u : CFK_CHUNK_SIZE);
    rig.device().releaseAll(kOut);
    ASSERT_TRUE(wb->wait(kPatience));
    EXPECT_EQ(wb->result().status, c.nextRefused ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
    EXPECT_EQ(wb->result().information, c.nextRefused ? 0u : b.size());
    // The first write's chunk never reached the printer (held, then aborted;
    // or ended by the filter): the printer has the second write whole.
    EXPECT_EQ(rig.printer().received(),
              c.nextRefused ? std::vector<std::uint8_t>{} : b);
    EXPECT_EQ(rig.Finish(), "");
  }
}

}  // namespace

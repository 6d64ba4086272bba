// The bus timing model: the host controller's schedule of (micro)frames,
// shared round robin by the busy pipes. Every expected time below is worked
// out by hand from docs/usb-schedule.md, in frames (F): 1 ms at full speed,
// 125 us at high speed, with 19 or 13 packet slots each.
#include "test_usb_requests.h"

namespace {

using namespace usbtest;

constexpr ULONG kReadFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;

std::int64_t frameOf(emu::UsbSpeed speed) {
  return speed == emu::UsbSpeed::High ? 125 * emu::kMicrosecond : emu::kMillisecond;
}

const char* speedName(emu::UsbSpeed speed) { return speed == emu::UsbSpeed::High ? "High" : "Full"; }

class UsbSchedule : public BusFixture {
 protected:
  void SetUp() override {}

  // A timed bus with one started, configured printer of the speed.
  void start(emu::UsbSpeed speed, std::int64_t turnaround = 0) {
    speed_ = speed;
    emu::UsbBusOptions options;
    options.timing = true;
    options.turnaround = turnaround;
    bus_.emplace(options);
    plug(emu::defaultPrinterDescription(speed));
    configure(65536);
    alignToFrame();
  }

  std::int64_t frame() const { return frameOf(speed_); }
  std::int64_t now() const { return emu::Machine::current().clock().now(); }

  // Moves the clock to the next frame boundary (if it is not on one) and
  // takes that as the test's time 0.
  void alignToFrame() {
    const std::int64_t past = now() % frame();
    if (past != 0) machine_.clock().advance(frame() - past);
    start_ = now();
  }

  // Sends every request at the same emulated instant, waits for all, and
  // gives when each completed, from time 0.
  std::vector<std::int64_t> run(std::vector<URB>& urbs) {
    std::vector<std::unique_ptr<BusRequest>> requests;
    for (URB& urb : urbs) {
      requests.push_back(std::make_unique<BusRequest>(pdo_, &urb));
      EXPECT_EQ(requests.back()->send(), STATUS_PENDING);
    }
    std::vector<std::int64_t> times;
    for (auto& request : requests) {
      EXPECT_TRUE(request->wait());
      EXPECT_EQ(request->status(), STATUS_SUCCESS);
      times.push_back(completedAt(request->irp()));
    }
    return times;
  }

  std::int64_t completedAt(const void* irp) const {
    for (const emu::UsbTransfer& t : bus_->transfers()) {
      if (t.irp == irp) return t.completed - start_;
    }
    ADD_FAILURE() << "no transfer of the IRP in the log";
    return -1;
  }

  std::vector<std::int64_t> frames(std::initializer_list<std::int64_t> counts) const {
    std::vector<std::int64_t> times;
    for (std::int64_t n : counts) times.push_back(n * frame());
    return times;
  }

  emu::UsbSpeed speed_ = emu::UsbSpeed::Full;
  std::int64_t start_ = 0;
  Bytes data_ = Bytes(65536, 0x5A);
};

struct SingleCase {
  emu::UsbSpeed speed;
  ULONG bytes;
  std::int64_t frames;
};

class UsbScheduleSingle : public UsbSchedule, public ::testing::WithParamInterface<SingleCase> {};

// Alone on the bus, a transfer of n packets takes ceil(n / slots) frames.
TEST_P(UsbScheduleSingle, ATransferTakesTheFramesOfItsPackets) {
  start(GetParam().speed);
  std::vector<URB> urbs{bulkUrb(out_, data_.data(), GetParam().bytes, 0)};
  EXPECT_EQ(run(urbs), frames({GetParam().frames}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbScheduleSingle,
    ::testing::Values(
        // 4096 bytes: 64 packets of 64 in frames of 19 (19+19+19+7) at full
        // speed, 8 packets of 512 in one microframe of 13 at high speed.
        SingleCase{emu::UsbSpeed::Full, 4096, 4}, SingleCase{emu::UsbSpeed::High, 4096, 1},
        // 1 byte: one short packet, one frame.
        SingleCase{emu::UsbSpeed::Full, 1, 1}, SingleCase{emu::UsbSpeed::High, 1, 1},
        // A zero-length transfer still sends a packet.
        SingleCase{emu::UsbSpeed::High, 0, 1},
        // 14 packets (13 full, one short): the short one spills over.
        SingleCase{emu::UsbSpeed::High, 13 * 512 + 1, 2}),
    [](const auto& info) {
      return std::string(speedName(info.param.speed)) + std::to_string(info.param.bytes);
    });

// Sixteen 4096-byte transfers queued on one pipe follow each other packet
// after packet: the i-th ends with packet 8i (high speed) or 64i (full
// speed), in frame floor((packet - 1) / slots), and completes at that
// frame's end. Rounded up one by one they would take 16 and 64 frames.
TEST_F(UsbSchedule, QueuedTransfersOfAPipeShareTheirFrames) {
  const struct {
    emu::UsbSpeed speed;
    std::initializer_list<std::int64_t> frames;
  } cases[] = {
      {emu::UsbSpeed::High, {1, 2, 2, 3, 4, 4, 5, 5, 6, 7, 7, 8, 8, 9, 10, 10}},
      {emu::UsbSpeed::Full,
       {4, 7, 11, 14, 17, 21, 24, 27, 31, 34, 38, 41, 44, 48, 51, 54}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(speedName(c.speed));
    start(c.speed);
    std::vector<URB> urbs;
    for (int i = 0; i < 16; ++i) urbs.push_back(bulkUrb(out_, data_.data() + 4096 * i, 4096, 0));
    EXPECT_EQ(run(urbs), frames(c.frames));
    EXPECT_EQ(device_->printer().received(), Bytes(data_.begin(), data_.end()));
    bus_.reset();
  }
}

// Thirteen 1-byte transfers fill a microframe: each short packet takes a
// whole slot, so the fourteenth waits for the next microframe.
TEST_F(UsbSchedule, AShortPacketTakesAWholeSlot) {
  start(emu::UsbSpeed::High);
  std::vector<URB> urbs;
  for (int i = 0; i < 14; ++i) urbs.push_back(bulkUrb(out_, data_.data(), 1, 0));
  EXPECT_EQ(run(urbs), frames({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}));
}

// Two busy pipes take the slots in turn, one packet each. Two 4096-byte
// transfers at high speed: microframe 0 gives A 7 packets and B 6, microframe
// 1 gives B, A (its 8th), B (its 8th): both complete at 2F, where first come
// first served would have finished A at 1F. At full speed the 128 packets
// alternate through frames 0..6 (19 each): both end in frame 6, at 7F.
TEST_F(UsbSchedule, TwoPipesShareTheBusRoundRobin) {
  const struct {
    emu::UsbSpeed speed;
    std::int64_t frames;
  } cases[] = {{emu::UsbSpeed::High, 2}, {emu::UsbSpeed::Full, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(speedName(c.speed));
    // Two endpoints of one printer: its OUT pipe and its IN pipe, which
    // reads a 4000-byte message (7 full packets and a short one: 8).
    start(c.speed);
    const ULONG in = c.speed == emu::UsbSpeed::High ? 4000 : 4090;
    device_->printer().pushInMessage(Bytes(in, 0x33));
    Bytes buffer(4096);
    std::vector<URB> urbs{bulkUrb(out_, data_.data(), 4096, 0),
                          bulkUrb(in_, buffer.data(), 4096, kReadFlags)};
    EXPECT_EQ(run(urbs), frames({c.frames, c.frames}));

    // Two printers on the bus, one OUT transfer each.
    alignToFrame();
    USBD_PIPE_HANDLE first = out_;
    PDEVICE_OBJECT firstPdo = pdo_;
    plug(emu::defaultPrinterDescription(c.speed));
    configure(65536);
    alignToFrame();
    URB a = bulkUrb(first, data_.data(), 4096, 0);
    URB b = bulkUrb(out_, data_.data(), 4096, 0);
    BusRequest ra(firstPdo, &a);
    BusRequest rb(pdo_, &b);
    ASSERT_EQ(ra.send(), STATUS_PENDING);
    ASSERT_EQ(rb.send(), STATUS_PENDING);
    ASSERT_TRUE(ra.wait());
    ASSERT_TRUE(rb.wait());
    EXPECT_EQ(completedAt(ra.irp()), c.frames * frame());
    EXPECT_EQ(completedAt(rb.irp()), c.frames * frame());
    bus_.reset();
  }
}

// A full-speed and a high-speed device have a schedule each: neither takes
// the other's slots, and each transfer takes what it would alone.
TEST_F(UsbSchedule, DevicesOfTheTwoSpeedsDoNotShareSlots) {
  start(emu::UsbSpeed::High);
  USBD_PIPE_HANDLE highOut = out_;
  PDEVICE_OBJECT highPdo = pdo_;
  plug(emu::defaultPrinterDescription(emu::UsbSpeed::Full));
  configure(65536);
  speed_ = emu::UsbSpeed::Full;  // frames of the slower device for the alignment
  alignToFrame();
  URB high = bulkUrb(highOut, data_.data(), 4096, 0);
  URB full = bulkUrb(out_, data_.data(), 4096, 0);
  BusRequest rh(highPdo, &high);
  BusRequest rf(pdo_, &full);
  ASSERT_EQ(rh.send(), STATUS_PENDING);
  ASSERT_EQ(rf.send(), STATUS_PENDING);
  ASSERT_TRUE(rh.wait());
  ASSERT_TRUE(rf.wait());
  EXPECT_EQ(completedAt(rh.irp()), frameOf(emu::UsbSpeed::High));
  EXPECT_EQ(completedAt(rf.irp()), 4 * frameOf(emu::UsbSpeed::Full));
}

// A control transfer takes its setup, data and status packets (3 for an
// 18-byte device descriptor) from the same slots, in turn with a bulk
// transfer: the bulk transfer, which alone would fit one frame (12 of 13
// packets at high speed, 18 of 19 at full speed), spills into the next.
TEST_F(UsbSchedule, AControlTransferTakesSlotsBetweenBulkPackets) {
  const struct {
    emu::UsbSpeed speed;
    ULONG bulk;
  } cases[] = {{emu::UsbSpeed::High, 12 * 512}, {emu::UsbSpeed::Full, 18 * 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(speedName(c.speed));
    start(c.speed);
    Bytes descriptor(18);
    std::vector<URB> urbs{
        bulkUrb(out_, data_.data(), c.bulk, 0),
        descriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, 0, descriptor.data(), 18)};
    EXPECT_EQ(run(urbs), frames({2, 1}));
    alignToFrame();
    std::vector<URB> alone{bulkUrb(out_, data_.data(), c.bulk, 0)};
    EXPECT_EQ(run(alone), frames({1}));
    bus_.reset();
  }
}

// The turnaround delays each completion routine, not the wire: a transfer
// queued behind goes on in the next microframe. A transfer sent from the
// completion of the one before (one in flight) starts at the next boundary:
// at once without a turnaround, a microframe later with one.
TEST_F(UsbSchedule, TheTurnaroundDelaysTheCompletionRoutine) {
  const std::int64_t turnaround = 30 * emu::kMicrosecond;
  const std::int64_t f = frameOf(emu::UsbSpeed::High);
  const struct {
    std::int64_t turnaround;
    std::vector<std::int64_t> queued;  // two 8-packet transfers queued
    std::int64_t resubmitted;          // one sent after the first completed
  } cases[] = {{0, {f, 2 * f}, 2 * f}, {turnaround, {f + turnaround, 2 * f + turnaround}, 3 * f + turnaround}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.turnaround);
    start(emu::UsbSpeed::High, c.turnaround);
    std::vector<URB> urbs{bulkUrb(out_, data_.data(), 4096, 0),
                          bulkUrb(out_, data_.data(), 4096, 0)};
    EXPECT_EQ(run(urbs), c.queued);

    alignToFrame();
    URB first = bulkUrb(out_, data_.data(), 4096, 0);
    ASSERT_EQ(submit(pdo_, &first), STATUS_SUCCESS);
    EXPECT_EQ(now() - start_, f + c.turnaround);
    URB second = bulkUrb(out_, data_.data(), 4096, 0);
    BusRequest again(pdo_, &second);
    ASSERT_EQ(again.send(), STATUS_PENDING);
    ASSERT_TRUE(again.wait());
    EXPECT_EQ(completedAt(again.irp()), c.resubmitted);
    bus_.reset();
  }
}

// Submitted during a frame, a transfer waits for the next one; submitted at
// the very start of a frame, it goes in that frame.
TEST_F(UsbSchedule, ATransferSubmittedMidFrameStartsInTheNext) {
  for (emu::UsbSpeed speed : {emu::UsbSpeed::High, emu::UsbSpeed::Full}) {
    SCOPED_TRACE(speedName(speed));
    start(speed);
    machine_.clock().advance(frame() / 2);
    std::vector<URB> urbs{bulkUrb(out_, data_.data(), 1, 0)};
    EXPECT_EQ(run(urbs), frames({2}));
    machine_.clock().advance(frame() - 1);
    std::vector<URB> late{bulkUrb(out_, data_.data(), 1, 0)};
    EXPECT_EQ(run(late), frames({4}));
    bus_.reset();
  }
}

// A stall takes the slot of the packet it refused; what was queued behind it
// fails with the halt in order, at the end of the same microframe.
TEST_F(UsbSchedule, AStallEndsInItsFrameAndWhatFollowsFailsInOrder) {
  start(emu::UsbSpeed::High);
  device_->addFault(emu::UsbFault::stall(0x01).skipping(1));
  std::vector<URB> urbs{bulkUrb(out_, data_.data(), 4096, 0), bulkUrb(out_, data_.data(), 4096, 0),
                        bulkUrb(out_, data_.data(), 4096, 0)};
  std::vector<std::unique_ptr<BusRequest>> requests;
  for (URB& urb : urbs) {
    requests.push_back(std::make_unique<BusRequest>(pdo_, &urb));
    ASSERT_EQ(requests.back()->send(), STATUS_PENDING);
  }
  for (auto& request : requests) ASSERT_TRUE(request->wait());
  EXPECT_EQ(requests[0]->status(), STATUS_SUCCESS);
  EXPECT_EQ(urbs[1].UrbHeader.Status, USBD_STATUS_STALL_PID);
  EXPECT_EQ(urbs[2].UrbHeader.Status, USBD_STATUS_STALL_PID);
  std::vector<const void*> order;
  for (const emu::UsbTransfer& t : bus_->transfers()) {
    if (t.completed >= start_ && t.endpoint == 0x01) order.push_back(t.irp);
  }
  EXPECT_EQ(order, (std::vector<const void*>{requests[0]->irp(), requests[1]->irp(),
                                             requests[2]->irp()}));
  for (auto& request : requests) EXPECT_EQ(completedAt(request->irp()), frame());
  URB reset = pipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, out_);
  EXPECT_EQ(submit(pdo_, &reset), STATUS_SUCCESS);
}

// A delay reply holds a transfer off the wire: it is picked up at the first
// boundary after the delay and takes its frame from there.
TEST_F(UsbSchedule, ADelayedTransferStartsAfterItsDelay) {
  start(emu::UsbSpeed::High);
  device_->addFault(emu::UsbFault::delayed(0x01, emu::kMillisecond + 1));
  std::vector<URB> urbs{bulkUrb(out_, data_.data(), 4096, 0)};
  // Ready just after 8 microframes: picked up in the 10th, done at its end.
  EXPECT_EQ(run(urbs), frames({10}));
}

}  // namespace

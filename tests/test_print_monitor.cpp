// The lab's print-monitor stand-in against printers that take their data
// slowly or not at all: the time-out counts emulated time in which the
// printer took nothing, and a write given up on is cancelled and waited for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "print_monitor.h"
#include "printer_fixture.h"

namespace {

using emu::kSecond;
using emu::PrinterRequest;
using emu::Reply;
using emu::ReplyMode;
using vodevuza::test::PrinterFixture;

class PrintMonitorTest : public PrinterFixture {
 protected:
  void ConfigureManager(emu::PnpManagerOptions &options) const override {
    options.usb.timing = true;  // emulated time follows the wire, as in the lab
  }

  // Opens a monitor on the printer with the time-out, or fails the test.
  std::unique_ptr<lab::PrintMonitor> OpenMonitor(int64_t timeout) {
    auto monitor = std::make_unique<lab::PrintMonitor>(machine(), printer());
    monitor->setTimeout(timeout);
    NTSTATUS status = monitor->open();
    EXPECT_EQ(status, STATUS_SUCCESS) << emu::statusName(status);
    return monitor;
  }
};

struct StuckCase {
  std::string name;
  Reply bulkOut;
  size_t jobLength;
  int64_t timeout;
  bool timesOut;
  int64_t minimumTime;  // emulated time the job takes at least
};

class PrintMonitorTimeout : public PrintMonitorTest,
                            public ::testing::WithParamInterface<StuckCase> {};

// Pieces of up to 4096 bytes go down as one transfer, which a cancel reaches.
// The slow printer answers each 4096-byte transfer a second late: a 64 KiB
// piece takes sixteen seconds, but data moves every second.
INSTANTIATE_TEST_SUITE_P(
    Printers, PrintMonitorTimeout,
    ::testing::Values(
        StuckCase{"Silent", {ReplyMode::Silence, 0}, 4096, 2 * kSecond, true, 2 * kSecond},
        StuckCase{"AnswersTooLate", {ReplyMode::Answer, 3 * kSecond}, 3000, 2 * kSecond, true,
                  2 * kSecond},
        StuckCase{"SlowButMoving", {ReplyMode::Answer, 1 * kSecond}, 65536, 2 * kSecond, false,
                  16 * kSecond},
        StuckCase{"NoTimeOutWaitsForTheLateAnswer", {ReplyMode::Answer, 3 * kSecond}, 3000, 0,
                  false, 3 * kSecond}),
    [](const ::testing::TestParamInfo<StuckCase> &info) { return info.param.name; });

TEST_P(PrintMonitorTimeout, GivesUpOnlyWhenNothingMovedForTheTimeOut) {
  const StuckCase &c = GetParam();
  model().setReply(PrinterRequest::BulkOut, c.bulkOut);
  std::vector<uint8_t> job = Pattern(c.jobLength);
  auto monitor = OpenMonitor(c.timeout);

  int64_t start = machine().clock().now();
  lab::PrintResult result = monitor->print(job);
  int64_t elapsed = machine().clock().now() - start;

  EXPECT_EQ(result.timedOut, c.timesOut);
  EXPECT_GE(elapsed, c.minimumTime);
  if (c.timesOut) {
    EXPECT_EQ(result.status, STATUS_IO_TIMEOUT);
    EXPECT_TRUE(result.writeCancelled);
    EXPECT_FALSE(monitor->writeOutstanding());
    // Given up when the time-out had passed, not later.
    EXPECT_EQ(elapsed, c.timeout);
    EXPECT_EQ(result.sent, 0u);
    EXPECT_EQ(model().receivedByteCount(), 0u);
    EXPECT_EQ(lab::timeoutMessage(result, c.timeout),
              "printer took no data for 2 s; write cancelled");
  } else {
    EXPECT_EQ(result.status, STATUS_SUCCESS) << emu::statusName(result.status);
    EXPECT_EQ(result.sent, job.size());
    EXPECT_EQ(Received(), job);
    EXPECT_EQ(lab::timeoutMessage(result, c.timeout), "");
  }
  monitor->close();
}

// A piece longer than one transfer goes down in chunks the driver sends
// itself. Whether or not its cancel ends it, the job ends at the time-out and
// the write is back once the printer is removed, with nothing left behind.
TEST_F(PrintMonitorTest, StagedWriteToASilentPrinterEndsTheJobAndComesBack) {
  model().setReply(PrinterRequest::BulkOut, {ReplyMode::Silence, 0});
  std::vector<uint8_t> job = Pattern(lab::PrintMonitor::kPieceSize);
  auto monitor = OpenMonitor(2 * kSecond);

  lab::PrintResult result = monitor->print(job);

  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.status, STATUS_IO_TIMEOUT);
  EXPECT_EQ(result.writes, 1u);
  EXPECT_EQ(result.writeCancelled, !monitor->writeOutstanding());
  monitor->close();
  EXPECT_EQ(pnp().remove(printer()), STATUS_SUCCESS);
  EXPECT_TRUE(monitor->waitOutstanding(2 * kSecond));
  EXPECT_FALSE(monitor->writeOutstanding());
}

// A piece over 4096 bytes goes out staged: the cancel reaches its chunks.
TEST_F(PrintMonitorTest, StagedWriteToASilentPrinterIsCancelled) {
  model().setReply(PrinterRequest::BulkOut, {ReplyMode::Silence, 0});
  std::vector<uint8_t> job = Pattern(lab::PrintMonitor::kPieceSize);
  auto monitor = OpenMonitor(2 * kSecond);

  int64_t start = machine().clock().now();
  lab::PrintResult result = monitor->print(job);

  EXPECT_TRUE(result.timedOut);
  EXPECT_TRUE(result.writeCancelled);
  EXPECT_FALSE(monitor->writeOutstanding());
  EXPECT_EQ(machine().clock().now() - start, 2 * kSecond);
  monitor->close();
}

}  // namespace

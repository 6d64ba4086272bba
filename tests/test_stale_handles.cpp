// Handles that outlive a restart of the function device: a rebalance (query-
// stop, stop, start) selects the configuration again and gives the pipes new
// handles, so a file object bound to a pipe before it names a pipe of a
// configuration that no longer exists. Every request that works on the
// handle's pipe must be refused with STATUS_INVALID_HANDLE, so that the
// writer reopens, and none of them may reach the bus; a handle opened after
// the restart, and one bound to no pipe, go on working.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cfk.h"
#include "emu/pnp_manager.h"
#include "emu/usb_bus.h"
#include "printer_fixture.h"

namespace {

using vodevuza::test::kInPipe;
using vodevuza::test::kOutPipe;
using vodevuza::test::PrinterFixture;

class StaleHandleTest : public PrinterFixture {
 protected:
  // Requests that reached the bus since the last clear.
  size_t BusRequests() { return pnp().usbBus().transfers().size(); }
};

struct PipeRequest {
  const char *name;
  emu::IoResult (*send)(emu::UserFile &file);
};

emu::IoResult WriteSome(emu::UserFile &file) {
  static const char kText[] = "after the restart";
  return file.write(kText, sizeof(kText) - 1);
}

emu::IoResult ReadSome(emu::UserFile &file) {
  std::vector<uint8_t> buffer(64, 0);
  return file.read(buffer.data(), static_cast<ULONG>(buffer.size()));
}

emu::IoResult ResetPipe(emu::UserFile &file) {
  return file.ioctl(IOCTL_VORLA_RESET_PIPE, nullptr, 0, nullptr, 0);
}

emu::IoResult EndpointStatus(emu::UserFile &file) {
  uint8_t word[2] = {0xEE, 0xEE};
  return file.ioctl(IOCTL_VORLA_GET_ENDPOINT_STATUS, nullptr, 0, word, sizeof(word));
}

const PipeRequest kPipeRequests[] = {
    {"write", WriteSome},
    {"read", ReadSome},
    {"reset pipe", ResetPipe},
    {"endpoint status", EndpointStatus},
};

TEST_F(StaleHandleTest, RequestsOnAPipeOfAnEarlierStartFailWithInvalidHandle) {
  for (ULONG pipe : {kOutPipe, kInPipe}) {
    for (const PipeRequest &request : kPipeRequests) {
      SCOPED_TRACE(std::string(request.name) + " on pipe " + std::to_string(pipe));
      emu::UserFile before = OpenPipe(pipe);
      ASSERT_EQ(pnp().rebalance(printer()), STATUS_SUCCESS);
      pnp().usbBus().clearTransfers();
      model().clearReceived();

      emu::IoResult result = request.send(before);
      EXPECT_EQ(result.status, STATUS_INVALID_HANDLE);
      EXPECT_EQ(result.information, 0u);
      EXPECT_EQ(BusRequests(), 0u) << "nothing may be sent for a stale handle";
      EXPECT_EQ(model().receivedByteCount(), 0u);
      EXPECT_EQ(before.close(), STATUS_SUCCESS);
    }
  }
}

// The refusal is by the configuration the handle was bound under, not by the
// pipe number: a handle opened after the restart on the same pipe works, and
// so does a handle without a pipe for the control codes that need none.
TEST_F(StaleHandleTest, HandlesOpenedAfterTheRestartAndHandlesWithoutAPipeWork) {
  emu::UserFile before = OpenPipe(kOutPipe);
  emu::UserFile control = OpenPipe(-1);
  ASSERT_EQ(Write(before, std::string("first")).status, STATUS_SUCCESS);

  ASSERT_EQ(pnp().rebalance(printer()), STATUS_SUCCESS);
  emu::UserFile after = OpenPipe(kOutPipe);
  model().clearReceived();

  EXPECT_EQ(Write(before, std::string("stale")).status, STATUS_INVALID_HANDLE);
  emu::IoResult written = Write(after, std::string("fresh"));
  EXPECT_EQ(written.status, STATUS_SUCCESS);
  EXPECT_EQ(written.information, 5u);
  EXPECT_EQ(ResetPipe(after).status, STATUS_SUCCESS);
  EXPECT_EQ(ReceivedText(), "fresh");

  uint8_t word[2] = {0xEE, 0xEE};
  EXPECT_EQ(control.ioctl(IOCTL_VORLA_GET_DEVICE_STATUS, nullptr, 0, word, 2).status,
            STATUS_SUCCESS);
  EXPECT_EQ(Write(control, std::string("x")).status, STATUS_INVALID_HANDLE);

  // A second restart leaves the handle of the first one just as stale, and
  // makes the one opened in between stale too.
  ASSERT_EQ(pnp().rebalance(printer()), STATUS_SUCCESS);
  EXPECT_EQ(Write(before, std::string("stale")).status, STATUS_INVALID_HANDLE);
  EXPECT_EQ(Write(after, std::string("stale")).status, STATUS_INVALID_HANDLE);
  EXPECT_EQ(ReceivedText(), "fresh");

  EXPECT_EQ(before.close(), STATUS_SUCCESS);
  EXPECT_EQ(after.close(), STATUS_SUCCESS);
  EXPECT_EQ(control.close(), STATUS_SUCCESS);
  EXPECT_EQ(record()->Core.OpenPipeCount, 0u);
}

}  // namespace

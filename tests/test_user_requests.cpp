// The application side's requests as the I/O manager sends them to the
// driver: a handle closed while writes are still outstanding, object names at
// the length a counted string can hold, and direct-I/O buffers larger than one
// MDL can describe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "printer_fixture.h"

namespace {

using vodevuza::test::kOutPipe;
using vodevuza::test::PrinterFixture;

constexpr std::uint8_t kOutEndpoint = 0x01;  // pipe 0 of the built-in printer

class UserRequestTest : public PrinterFixture {
 protected:
  // The requests on the function device as they enter its dispatch routines
  // and as their final step ends them, e.g. "write>", "write<SUCCESS",
  // for the majors a handle's life is made of.
  std::vector<std::string> FileRequests() {
    std::vector<std::string> out;
    std::map<const void *, std::string> names;  // IRP -> the major it entered with
    for (const emu::TraceEvent &e : machine().trace().events()) {
      if (e.kind == emu::TraceKind::Dispatch && e.device == fdo()) {
        const char *name = nullptr;
        switch (e.major) {
          case IRP_MJ_CREATE: name = "create"; break;
          case IRP_MJ_CLEANUP: name = "cleanup"; break;
          case IRP_MJ_CLOSE: name = "close"; break;
          case IRP_MJ_WRITE: name = "write"; break;
          default: continue;
        }
        names[e.irp] = name;
        out.push_back(std::string(name) + ">");
      } else if (e.kind == emu::TraceKind::Complete && e.text == "final step" && names.count(e.irp)) {
        out.push_back(names[e.irp] + "<" + emu::statusName(e.status));
        names.erase(e.irp);
      }
    }
    return out;
  }

  // The IRQL the close entered the driver at; -1 when it did not.
  int CloseIrql() {
    for (const emu::TraceEvent &e : machine().trace().events()) {
      if (e.kind == emu::TraceKind::Dispatch && e.device == fdo() && e.major == IRP_MJ_CLOSE) {
        return static_cast<int>(e.irql);
      }
    }
    return -1;
  }
};

//
// Closing a handle with requests outstanding.
//

// Three writes, the first on the bus and two queued in the driver behind it,
// when the handle is closed: the cleanup goes at once (the driver has no
// cleanup routine, and the close does not look at its status); the file object
// stays, with its name and pipe, for the queued writes to start from, and so
// does its reference on the device; the close follows the last write's end.
TEST_F(UserRequestTest, CloseWaitsForTheLastOutstandingWrite) {
  usb().setCompletionMode(kOutEndpoint, emu::CompletionMode::Held);
  emu::UserFile out = OpenPipe(kOutPipe);
  ASSERT_TRUE(out.isOpen());
  const std::vector<uint8_t> first = Pattern(100, 1);
  const std::vector<uint8_t> second = Pattern(200, 2);
  const std::vector<uint8_t> third = Pattern(300, 3);
  PDEVICE_OBJECT pdo = printer().pdo();
  const LONG referencesOpen = pdo->ReferenceCount;
  ASSERT_EQ(referencesOpen, 1);
  machine().trace().clear();

  auto a = out.writeAsync(first.data(), 100);
  ASSERT_TRUE(usb().waitQueued(kOutEndpoint, 1));
  auto b = out.writeAsync(second.data(), 200);
  auto c = out.writeAsync(third.data(), 300);
  EXPECT_EQ(b->dispatchStatus(), STATUS_PENDING);
  EXPECT_EQ(c->dispatchStatus(), STATUS_PENDING);
  EXPECT_EQ(usb().queued(kOutEndpoint), 1u);

  EXPECT_EQ(out.close(), STATUS_SUCCESS);
  EXPECT_FALSE(out.isOpen());
  EXPECT_FALSE(out.released());
  EXPECT_EQ(out.closeStatus(), STATUS_PENDING);
  EXPECT_EQ(pdo->ReferenceCount, referencesOpen);
  EXPECT_EQ(printer().openHandles(), 1u);
  EXPECT_EQ(CfkGetCore(fdo())->OpenPipeCount, 1u);  // no close has reached the driver
  EXPECT_EQ(out.write(first.data(), 1).status, STATUS_INVALID_HANDLE);

  // Each write starts from the queue when the one before it ends; the last
  // one's end lets the close go.
  ASSERT_TRUE(usb().releaseOne(kOutEndpoint));
  ASSERT_TRUE(a->wait());
  ASSERT_TRUE(usb().waitQueued(kOutEndpoint, 1));
  ASSERT_TRUE(usb().releaseOne(kOutEndpoint));
  ASSERT_TRUE(b->wait());
  ASSERT_TRUE(usb().waitQueued(kOutEndpoint, 1));
  EXPECT_FALSE(out.released());
  EXPECT_EQ(CfkGetCore(fdo())->OpenPipeCount, 1u);
  ASSERT_TRUE(usb().releaseOne(kOutEndpoint));
  ASSERT_TRUE(c->wait());
  ASSERT_TRUE(out.waitReleased());

  EXPECT_EQ(out.closeStatus(), STATUS_SUCCESS);
  EXPECT_EQ(CloseIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(pdo->ReferenceCount, 0);
  EXPECT_EQ(printer().openHandles(), 0u);
  EXPECT_EQ(CfkGetCore(fdo())->OpenPipeCount, 0u);
  const std::pair<std::shared_ptr<emu::PendingIo>, ULONG> writes[] = {{a, 100}, {b, 200}, {c, 300}};
  for (const auto &[write, length] : writes) {
    EXPECT_EQ(write->result().status, STATUS_SUCCESS);
    EXPECT_EQ(write->result().information, length);
  }
  std::vector<uint8_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  expected.insert(expected.end(), third.begin(), third.end());
  EXPECT_EQ(Received(), expected);
  EXPECT_EQ(FileRequests(), (std::vector<std::string>{
                                "write>", "write>", "write>",
                                "cleanup>", "cleanup<STATUS_INVALID_DEVICE_REQUEST",
                                "write<STATUS_SUCCESS", "write<STATUS_SUCCESS",
                                "write<STATUS_SUCCESS", "close>", "close<STATUS_SUCCESS"}));
}

// A printer that never answers: the writes stay until they are cancelled,
// as the closing application's thread would cancel them, and the close goes
// only when the last cancelled one has ended; a write the driver had already
// sent ends with what reached the printer, the queued one as cancelled.
TEST_F(UserRequestTest, CloseFollowsTheCancelOfTheLastWrite) {
  usb().addFault(emu::UsbFault::nak(kOutEndpoint));
  emu::UserFile out = OpenPipe(kOutPipe);
  const std::vector<uint8_t> data = Pattern(64);
  auto sent = out.writeAsync(data.data(), 64);
  ASSERT_TRUE(usb().waitQueued(kOutEndpoint, 1));
  auto queued = out.writeAsync(data.data(), 64);

  EXPECT_EQ(out.close(), STATUS_SUCCESS);
  EXPECT_TRUE(queued->cancel());
  ASSERT_TRUE(queued->wait());
  EXPECT_EQ(queued->result().status, STATUS_CANCELLED);
  EXPECT_FALSE(out.released());
  EXPECT_EQ(printer().openHandles(), 1u);

  EXPECT_TRUE(sent->cancel());
  ASSERT_TRUE(sent->wait());
  ASSERT_TRUE(out.waitReleased());
  EXPECT_EQ(sent->result().status, STATUS_SUCCESS);
  EXPECT_EQ(sent->result().information, 0u);
  EXPECT_EQ(out.closeStatus(), STATUS_SUCCESS);
  EXPECT_EQ(CloseIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(printer().openHandles(), 0u);
  EXPECT_EQ(CfkGetCore(fdo())->OpenPipeCount, 0u);
}

// With nothing outstanding the close goes at once, inside close(), and its
// status is what close() returns.
TEST_F(UserRequestTest, CloseOfAnIdleHandleGoesAtOnce) {
  emu::UserFile out = OpenPipe(kOutPipe);
  EXPECT_EQ(Write(out, "done").status, STATUS_SUCCESS);
  machine().trace().clear();
  EXPECT_EQ(out.close(), STATUS_SUCCESS);
  EXPECT_TRUE(out.released());
  EXPECT_EQ(out.closeStatus(), STATUS_SUCCESS);
  EXPECT_EQ(printer().pdo()->ReferenceCount, 0);
  EXPECT_EQ(FileRequests(), (std::vector<std::string>{"cleanup>", "cleanup<STATUS_INVALID_DEVICE_REQUEST",
                                                      "close>", "close<STATUS_SUCCESS"}));
}

// Pulled out with a closed handle's writes still outstanding: the surprise
// removal ends them, and the removal waits for the file object, whose
// reference still holds the device, until its close has gone.
TEST_F(UserRequestTest, RemovalAfterSurpriseWaitsForTheDeferredClose) {
  usb().setCompletionMode(kOutEndpoint, emu::CompletionMode::Held);
  emu::UserFile out = OpenPipe(kOutPipe);
  const std::vector<uint8_t> data = Pattern(100);
  auto sent = out.writeAsync(data.data(), 100);
  ASSERT_TRUE(usb().waitQueued(kOutEndpoint, 1));
  auto queued = out.writeAsync(data.data(), 100);
  EXPECT_EQ(out.close(), STATUS_SUCCESS);
  const PDEVICE_OBJECT stack[] = {fdo(), printer().pdo()};
  machine().trace().clear();

  EXPECT_EQ(pnp().unplug(printer()), STATUS_SUCCESS);
  ASSERT_TRUE(sent->wait());
  ASSERT_TRUE(queued->wait());
  ASSERT_TRUE(out.waitReleased());
  pnp().settle();

  // Nothing reached the printer: the one on the bus ends with no bytes; the
  // queued one either starts and meets the unplugged port the same way, or
  // the surprise removal finds it still queued.
  EXPECT_EQ(sent->result().status, STATUS_SUCCESS);
  EXPECT_EQ(sent->result().information, 0u);
  EXPECT_TRUE(queued->result().status == STATUS_SUCCESS ||
              queued->result().status == STATUS_DELETE_PENDING)
      << emu::statusName(queued->result().status);
  EXPECT_EQ(queued->result().information, 0u);
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(out.closeStatus(), STATUS_SUCCESS);
  // The close reached the driver before the removal (whether before or after
  // the surprise removal depends on when the bus ends the writes).
  std::vector<std::string> order;
  for (const emu::TraceEvent &e : machine().trace().events()) {
    if (e.kind != emu::TraceKind::Dispatch ||
        std::find(std::begin(stack), std::end(stack), e.device) == std::end(stack)) {
      continue;
    }
    if (e.major == IRP_MJ_CLOSE) order.push_back("close");
    if (e.major == IRP_MJ_PNP && e.minor == IRP_MN_REMOVE_DEVICE) order.push_back("remove");
  }
  order.erase(std::unique(order.begin(), order.end()), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"close", "remove"}));
}

//
// Object names.
//

struct NameCase {
  const char *what;
  const char *prefix;     // what the path starts with instead of "\??\"
  long extra;             // characters beyond the longest name: > 0 too long
  bool remainderOnly;     // extra counts from the longest remainder FileName can hold
};

class NameLengthTest : public UserRequestTest, public ::testing::WithParamInterface<NameCase> {};

// A name of the interface path, a backslash and a run of 'x' ending in the
// pipe number 0, `total` characters long with "\??\" counted.
std::string LongName(const std::string &link, size_t total) {
  std::string path = link + "\\";
  path += std::string(total - path.size() - 1, 'x');
  return path + "0";
}

// The whole name, "\??\" counted, may be 32767 characters long; one more and
// the open is refused before any request reaches the driver, however the
// path is spelled and however much of it is the file name.
TEST_P(NameLengthTest, TheLongestNameOpensAndALongerOneIsRefused) {
  const NameCase &c = GetParam();
  const std::string link = InterfaceLink();
  ASSERT_EQ(link.rfind("\\??\\", 0), 0u);
  size_t total = emu::kMaxObjectNameCharacters + c.extra;
  if (c.remainderOnly) total = link.size() + 32767 + c.extra;  // the remainder alone overflows
  std::string path = LongName(link, total);
  path.replace(0, 4, c.prefix);
  machine().trace().clear();

  emu::UserFile file;
  NTSTATUS status = machine().user().open(path, file);
  if (total <= emu::kMaxObjectNameCharacters) {
    ASSERT_EQ(status, STATUS_SUCCESS) << emu::statusName(status);
    // The driver sees the whole remainder, and binds the pipe it names.
    EXPECT_EQ(file.fileObject()->FileName.Length, (total - link.size()) * sizeof(WCHAR));
    EXPECT_EQ(CfkGetCore(fdo())->OpenPipeCount, 1u);
    EXPECT_EQ(file.close(), STATUS_SUCCESS);
  } else {
    EXPECT_EQ(status, STATUS_NAME_TOO_LONG) << emu::statusName(status);
    EXPECT_FALSE(file.isOpen());
    EXPECT_TRUE(FileRequests().empty());
    EXPECT_EQ(printer().openHandles(), 0u);
    EXPECT_EQ(CfkGetCore(fdo())->OpenPipeCount, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boundary, NameLengthTest,
    ::testing::Values(NameCase{"Longest", "\\??\\", 0, false},
                      NameCase{"LongestWin32Spelling", "\\\\.\\", 0, false},
                      NameCase{"OneTooMany", "\\??\\", 1, false},
                      NameCase{"OneTooManyWin32Spelling", "\\\\?\\", 1, false},
                      // Byte lengths 65536 and 65538: wrapped to 0 and 2, the
                      // driver would see an empty name or a lone backslash.
                      NameCase{"RemainderWrapsToEmpty", "\\??\\", 1, true},
                      NameCase{"RemainderWrapsToOneCharacter", "\\??\\", 2, true}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.what); });

//
// Direct-I/O buffers and the MDL limit.
//

static_assert(emu::kMaxMdlPages == 16376);
static_assert(emu::kMaxMdlBytes == 67076096);

struct BufferCase {
  const char *what;
  ULONG offset;  // from a page boundary
  ULONG length;
  bool reachesDriver;
};

class MdlLimitTest : public UserRequestTest, public ::testing::WithParamInterface<BufferCase> {};

// A write whose buffer spans more pages than one MDL can describe fails with
// STATUS_INSUFFICIENT_RESOURCES from the I/O manager: no IRP reaches the
// driver, no MDL or pool block is left. A large write within the limit
// reaches the driver, which refuses it as longer than it takes.
TEST_P(MdlLimitTest, AWriteBeyondOneMdlFailsBeforeTheDriver) {
  const BufferCase &c = GetParam();
  emu::UserFile out = OpenPipe(kOutPipe);
  // Not touched: the pages of an untouched allocation are never committed.
  const size_t size = static_cast<size_t>(emu::kMaxMdlBytes) + 2 * PAGE_SIZE;
  std::unique_ptr<uint8_t[]> memory(new uint8_t[size]);
  uintptr_t aligned = (reinterpret_cast<uintptr_t>(memory.get()) + PAGE_SIZE - 1) &
                      ~static_cast<uintptr_t>(PAGE_SIZE - 1);
  const uint8_t *buffer = reinterpret_cast<const uint8_t *>(aligned) + c.offset;
  const size_t poolBefore = machine().livePoolBlocks();
  machine().trace().clear();

  emu::IoResult result = out.write(buffer, c.length);
  EXPECT_EQ(result.status, c.reachesDriver ? STATUS_INVALID_PARAMETER : STATUS_INSUFFICIENT_RESOURCES)
      << emu::statusName(result.status);
  EXPECT_EQ(result.information, 0u);
  const std::vector<std::string> requests =
      c.reachesDriver ? std::vector<std::string>{"write>", "write<STATUS_INVALID_PARAMETER"}
                      : std::vector<std::string>{};
  EXPECT_EQ(FileRequests(), requests);
  EXPECT_EQ(machine().liveMdls(), 0u);
  EXPECT_EQ(machine().livePoolBlocks(), poolBefore);
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(Write(out, "after").status, STATUS_SUCCESS);
  EXPECT_EQ(ReceivedText(), "after");
}

INSTANTIATE_TEST_SUITE_P(
    Boundary, MdlLimitTest,
    ::testing::Values(BufferCase{"EightMegabytes", 0, 8u << 20, true},
                      BufferCase{"ExactlyTheLimit", 0, emu::kMaxMdlBytes, true},
                      BufferCase{"OneByteBeyond", 0, emu::kMaxMdlBytes + 1, false},
                      // The limit in bytes, but one page more from an offset.
                      BufferCase{"LimitFromAnOffset", 1, emu::kMaxMdlBytes, false},
                      BufferCase{"FourGigabytesLess1", 0, 0xFFFFFFFFu, false}),
    [](const ::testing::TestParamInfo<BufferCase> &info) { return std::string(info.param.what); });

}  // namespace

// The write path as a whole: what the dispatch routine returns when the
// chunks complete inside it or after it, long jobs and concurrent writers
// whose bytes must reach the printer exact and unmixed, stop and orderly
// removal while writes are on the bus and in the driver's queue, and failed
// allocations on the single-transfer path and in a write started from the
// queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bus_record.h"
#include "printer_fixture.h"

namespace {

using vodevuza::test::kOutPipe;
using vodevuza::test::PrinterFixture;

constexpr std::uint8_t kOut = 0x01;  // pipe 0 of the built-in printer

// A small seeded generator, so a failing size sequence can be replayed.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [low, high].
  ULONG between(ULONG low, ULONG high) {
    return low + static_cast<ULONG>(next() % (static_cast<std::uint64_t>(high - low) + 1));
  }

 private:
  std::uint64_t state_;
};

ULONG ChunksOf(ULONG length) {
  return length <= CFK_CHUNK_SIZE ? 1 : (length + CFK_CHUNK_SIZE - 1) / CFK_CHUNK_SIZE;
}

// Write sizes adding up to `total`: the sizes at the edges of the paths
// first, then random ones from 0 to the longest write.
std::vector<ULONG> JobSizes(std::uint64_t total, std::uint64_t seed) {
  const ULONG edges[] = {0, 1, CFK_CHUNK_SIZE - 1, CFK_CHUNK_SIZE, CFK_CHUNK_SIZE + 1,
                         2 * CFK_CHUNK_SIZE, CFK_MAX_WRITE_LENGTH - 1, CFK_MAX_WRITE_LENGTH};
  std::vector<ULONG> sizes;
  Random random(seed);
  std::uint64_t sum = 0;
  for (size_t i = 0; sum < total; i++) {
    ULONG size = i < std::size(edges) ? edges[i] : random.between(0, CFK_MAX_WRITE_LENGTH);
    size = static_cast<ULONG>(std::min<std::uint64_t>(size, total - sum));
    sizes.push_back(size);
    sum += size;
  }
  return sizes;
}

// Compares without printing megabytes: the first differing offset.
::testing::AssertionResult SameBytes(const std::vector<std::uint8_t> &received,
                                     const std::vector<std::uint8_t> &expected) {
  size_t common = std::min(received.size(), expected.size());
  auto mismatch = std::mismatch(received.begin(), received.begin() + static_cast<long>(common),
                                expected.begin());
  if (mismatch.first != received.begin() + static_cast<long>(common)) {
    return ::testing::AssertionFailure()
           << "bytes differ at offset " << (mismatch.first - received.begin()) << " of "
           << expected.size();
  }
  if (received.size() != expected.size()) {
    return ::testing::AssertionFailure() << received.size() << " bytes received, "
                                         << expected.size() << " expected";
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::uint8_t> Concat(std::initializer_list<const std::vector<std::uint8_t> *> parts,
                                 size_t lastLength = SIZE_MAX) {
  std::vector<std::uint8_t> all;
  size_t index = 0;
  for (const std::vector<std::uint8_t> *part : parts) {
    size_t take = ++index == parts.size() ? std::min(lastLength, part->size()) : part->size();
    all.insert(all.end(), part->begin(), part->begin() + static_cast<long>(take));
  }
  return all;
}

size_t BulkOutTransfers(emu::UsbBus &bus) { return emu::testing::BulkLengths(bus, kOut).size(); }

class WriteIntegrityTest : public PrinterFixture {
 protected:
  void ConfigureManager(emu::PnpManagerOptions &options) const override {
    // Removal and stop come while the writer's handle is still open.
    options.vetoOpenHandles = false;
  }
  PCFK_CORE core() { return &record()->Core; }

  // The last chunk's completion routine clears the staged write's fields
  // after it has completed the write, so the writer may wake before they are
  // clear: wait until the bus has finished its work first.
  void ExpectNoStagedWrite() {
    usb().settle();
    EXPECT_EQ(core()->StagedOutstanding, 0);
    EXPECT_EQ(core()->StagedIrp, nullptr);
    EXPECT_EQ(core()->StagedChunks, nullptr);
  }
};

//
// What the dispatch routine returns.
//

struct DispatchCase {
  const char *name;
  ULONG length;
  emu::CompletionMode mode;
  int lateChunk;  // this chunk answers 5 ms late; -1: none
  NTSTATUS dispatch;
};

// A staged write whose chunks have all completed by the time its dispatch
// routine decides has already been completed with success: the routine must
// return that, and must not have marked the request pending (the verifier
// holds it to both). Any chunk still out means STATUS_PENDING.
TEST_F(WriteIntegrityTest, DispatchReturnsSuccessOnlyWhenEveryChunkCompletedInsideIt) {
  const DispatchCase cases[] = {
      {"inline, two chunks", CFK_CHUNK_SIZE + 1, emu::CompletionMode::Inline, -1, STATUS_SUCCESS},
      {"inline, sixteen chunks", CFK_MAX_WRITE_LENGTH, emu::CompletionMode::Inline, -1,
       STATUS_SUCCESS},
      {"inline, the last chunk late", 3 * CFK_CHUNK_SIZE, emu::CompletionMode::Inline, 2,
       STATUS_PENDING},
      {"inline, the first chunk late", 3 * CFK_CHUNK_SIZE, emu::CompletionMode::Inline, 0,
       STATUS_PENDING},
      {"held, two chunks", CFK_CHUNK_SIZE + 1, emu::CompletionMode::Held, -1, STATUS_PENDING},
      {"held, sixteen chunks", CFK_MAX_WRITE_LENGTH, emu::CompletionMode::Held, -1,
       STATUS_PENDING},
  };
  emu::UserFile out = OpenPipe(kOutPipe);
  std::uint8_t seed = 1;
  for (const DispatchCase &c : cases) {
    SCOPED_TRACE(c.name);
    model().clearReceived();
    usb().clearFaults();
    usb().setCompletionMode(kOut, c.mode);
    if (c.lateChunk >= 0) {
      usb().addFault(emu::UsbFault::delayed(kOut, 5 * emu::kMillisecond)
                         .skipping(static_cast<std::uint32_t>(c.lateChunk)));
    }
    std::vector<std::uint8_t> data = Pattern(c.length, seed++);

    auto write = out.writeAsync(data.data(), c.length);

    EXPECT_EQ(write->dispatchStatus(), c.dispatch) << emu::statusName(write->dispatchStatus());
    EXPECT_EQ(write->done(), c.dispatch == STATUS_SUCCESS);
    if (c.mode == emu::CompletionMode::Held) {
      EXPECT_EQ(core()->StagedOutstanding, static_cast<LONG>(ChunksOf(c.length)));
      usb().releaseAll(kOut);
    }
    ASSERT_TRUE(write->wait());
    EXPECT_EQ(write->result().status, STATUS_SUCCESS);
    EXPECT_EQ(write->result().information, c.length);
    EXPECT_TRUE(SameBytes(Received(), data));
    ExpectNoStagedWrite();
  }
  usb().clearFaults();
  usb().setCompletionMode(kOut, emu::CompletionMode::Async);
}

//
// Integrity of long jobs and of concurrent writers.
//

struct JobCase {
  const char *name;
  emu::CompletionMode mode;
  size_t outstanding;  // writes the writer keeps going at once
  std::uint64_t bytes;
  std::uint64_t seed;
};

class LongJob : public WriteIntegrityTest, public ::testing::WithParamInterface<JobCase> {};

// A job in writes of random sizes arrives byte for byte in the order it was
// written, whether the writer waits for each write or keeps several going
// (the later ones then wait in the driver's queue).
TEST_P(LongJob, ArrivesExactInWritesOfRandomSizes) {
  const JobCase &c = GetParam();
  std::vector<ULONG> sizes = JobSizes(c.bytes, c.seed);
  std::vector<std::uint8_t> job = Pattern(static_cast<size_t>(c.bytes), static_cast<uint8_t>(c.seed));
  usb().setCompletionMode(kOut, c.mode);
  emu::UserFile out = OpenPipe(kOutPipe);

  struct InFlight {
    std::shared_ptr<emu::PendingIo> write;
    ULONG length;
    size_t index;
  };
  std::deque<InFlight> inFlight;
  size_t failures = 0;
  auto finishOldest = [&] {
    InFlight oldest = inFlight.front();
    inFlight.pop_front();
    ASSERT_TRUE(oldest.write->wait());
    emu::IoResult result = oldest.write->result();
    if (result.status != STATUS_SUCCESS || result.information != oldest.length) {
      ADD_FAILURE() << "write " << oldest.index << " of " << oldest.length << " bytes ended with "
                    << emu::statusName(result.status) << " and " << result.information;
      failures++;
    }
  };
  size_t offset = 0;
  for (size_t i = 0; i < sizes.size() && failures < 5; i++) {
    if (inFlight.size() == c.outstanding) finishOldest();
    inFlight.push_back({out.writeAsync(job.data() + offset, sizes[i]), sizes[i], i});
    offset += sizes[i];
  }
  while (!inFlight.empty()) finishOldest();

  ASSERT_EQ(offset, job.size());
  EXPECT_TRUE(SameBytes(Received(), job));
  size_t transfers = 0;
  for (ULONG size : sizes) transfers += ChunksOf(size);
  EXPECT_EQ(BulkOutTransfers(pnp().usbBus()), transfers);
  ExpectNoStagedWrite();
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, LongJob,
    ::testing::Values(
        JobCase{"AsyncOneAtATime", emu::CompletionMode::Async, 1, 10u << 20, 1},
        JobCase{"AsyncFourOutstanding", emu::CompletionMode::Async, 4, 10u << 20, 2},
        JobCase{"InlineFourOutstanding", emu::CompletionMode::Inline, 4, 2u << 20, 3}),
    [](const ::testing::TestParamInfo<JobCase> &info) { return std::string(info.param.name); });

// A record as the writer threads send it: a header naming the thread, its
// sequence number and the record's length, then bytes that depend on all
// three and on their offset.
constexpr std::uint32_t kRecordMagic = 0x43455256;  // "VREC"
constexpr ULONG kRecordHeader = 16;

std::uint8_t RecordByte(std::uint32_t thread, std::uint32_t sequence, ULONG offset) {
  return static_cast<std::uint8_t>(thread * 61 + sequence * 13 + offset * 7 + (offset >> 8));
}

std::vector<std::uint8_t> MakeRecord(std::uint32_t thread, std::uint32_t sequence, ULONG length) {
  std::vector<std::uint8_t> record(length);
  const std::uint32_t header[4] = {kRecordMagic, thread, sequence, length};
  std::memcpy(record.data(), header, sizeof header);
  for (ULONG i = kRecordHeader; i < length; i++) record[i] = RecordByte(thread, sequence, i);
  return record;
}

// Walks the received stream record by record: each one whole and in one
// piece, each thread's records in the order it wrote them.
::testing::AssertionResult ParseRecords(const std::vector<std::uint8_t> &stream,
                                        const std::vector<std::uint32_t> &expectedPerThread) {
  std::vector<std::uint32_t> next(expectedPerThread.size(), 0);
  size_t offset = 0;
  size_t records = 0;
  while (offset < stream.size()) {
    if (stream.size() - offset < kRecordHeader) {
      return ::testing::AssertionFailure() << "stray " << stream.size() - offset
                                           << " bytes at offset " << offset;
    }
    std::uint32_t header[4];
    std::memcpy(header, stream.data() + offset, sizeof header);
    const std::uint32_t thread = header[1], sequence = header[2], length = header[3];
    if (header[0] != kRecordMagic || thread >= next.size() || length < kRecordHeader ||
        length > CFK_MAX_WRITE_LENGTH || length > stream.size() - offset) {
      return ::testing::AssertionFailure()
             << "no record header at offset " << offset << " (record " << records << ")";
    }
    if (sequence != next[thread]) {
      return ::testing::AssertionFailure() << "thread " << thread << " record " << sequence
                                           << " arrived where record " << next[thread]
                                           << " was due, at offset " << offset;
    }
    for (ULONG i = kRecordHeader; i < length; i++) {
      if (stream[offset + i] != RecordByte(thread, sequence, i)) {
        return ::testing::AssertionFailure() << "thread " << thread << " record " << sequence
                                             << " is broken at its byte " << i;
      }
    }
    next[thread]++;
    offset += length;
    records++;
  }
  for (size_t t = 0; t < next.size(); t++) {
    if (next[t] != expectedPerThread[t]) {
      return ::testing::AssertionFailure() << "thread " << t << ": " << next[t]
                                           << " records arrived, " << expectedPerThread[t]
                                           << " were written";
    }
  }
  return ::testing::AssertionSuccess();
}

class ConcurrentWriters : public WriteIntegrityTest,
                          public ::testing::WithParamInterface<emu::CompletionMode> {};

// Four threads write whole records at once, each on a handle of its own to
// the same pipe: no record may be split by the bytes of another.
TEST_P(ConcurrentWriters, EveryRecordArrivesInOnePiece) {
  constexpr std::uint32_t kThreads = 4;
  constexpr std::uint32_t kRecords = 24;
  usb().setCompletionMode(kOut, GetParam());

  std::vector<emu::UserFile> files(kThreads);
  for (emu::UserFile &file : files) ASSERT_EQ(OpenPipe(printer(), kOutPipe, file), STATUS_SUCCESS);
  std::vector<std::vector<emu::IoResult>> results(kThreads, std::vector<emu::IoResult>(kRecords));
  std::vector<std::vector<ULONG>> lengths(kThreads);
  const ULONG edges[] = {kRecordHeader, CFK_CHUNK_SIZE, CFK_CHUNK_SIZE + 1, CFK_MAX_WRITE_LENGTH};
  for (std::uint32_t t = 0; t < kThreads; t++) {
    Random random(100 + t);
    for (std::uint32_t s = 0; s < kRecords; s++) {
      lengths[t].push_back(s < std::size(edges) ? edges[(s + t) % std::size(edges)]
                                                : random.between(kRecordHeader, CFK_MAX_WRITE_LENGTH));
    }
  }

  {
    std::vector<std::unique_ptr<emu::SystemThread>> writers;
    for (std::uint32_t t = 0; t < kThreads; t++) {
      writers.push_back(std::make_unique<emu::SystemThread>("writer" + std::to_string(t), [&, t] {
        for (std::uint32_t s = 0; s < kRecords; s++) {
          std::vector<std::uint8_t> record = MakeRecord(t, s, lengths[t][s]);
          results[t][s] = files[t].write(record.data(), static_cast<ULONG>(record.size()));
        }
      }));
    }
    for (auto &writer : writers) ASSERT_TRUE(writer->join());
  }

  for (std::uint32_t t = 0; t < kThreads; t++) {
    for (std::uint32_t s = 0; s < kRecords; s++) {
      EXPECT_EQ(results[t][s].status, STATUS_SUCCESS) << t << "/" << s;
      EXPECT_EQ(results[t][s].information, lengths[t][s]) << t << "/" << s;
    }
  }
  EXPECT_TRUE(ParseRecords(Received(), std::vector<std::uint32_t>(kThreads, kRecords)));
  ExpectNoStagedWrite();
  for (emu::UserFile &file : files) EXPECT_EQ(file.close(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Bus, ConcurrentWriters,
                         ::testing::Values(emu::CompletionMode::Async, emu::CompletionMode::Inline),
                         [](const ::testing::TestParamInfo<emu::CompletionMode> &info) {
                           return std::string(emu::completionModeName(info.param));
                         });

//
// Removal and stop with writes in flight.
//

emu::PrinterDescription PrinterNamed(const std::string &serial) {
  emu::PrinterDescription description;
  description.strings[2] = serial;
  return description;
}

bool EndedUnsent(const std::shared_ptr<emu::PendingIo> &write) {
  emu::IoResult result = write->result();
  return write->done() && result.information == 0 &&
         (result.status == STATUS_DELETE_PENDING || result.status == STATUS_CANCELLED);
}

// An orderly removal while one write is on the bus (held there, partly
// answered, perhaps with a chunk that cannot be cancelled) and two more wait
// in the driver's queue. The removal ends only after the write on the bus has
// been completed with the bytes that went out; the queued writes end without
// sending anything. Round after round in one machine, with a new printer each
// time, so that the driver touching a removed device shows (under
// AddressSanitizer as a use after free). In some rounds the test keeps
// answering chunks while the removal runs.
TEST_F(WriteIntegrityTest, OrderlyRemovalWaitsForTheWriteOnTheBusAndEndsTheQueuedOnes) {
  constexpr int kRounds = 50;
  const ULONG firstLengths[] = {CFK_MAX_WRITE_LENGTH, 3 * CFK_CHUNK_SIZE + 100, 100};
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    emu::Devnode &node = round == 0 ? printer() : Plug(PrinterNamed("VDZW" + std::to_string(round)));
    ASSERT_EQ(node.state(), emu::DevnodeState::Started);
    emu::UsbDevice &device = *node.usbDevice();
    emu::UserFile out;
    ASSERT_EQ(OpenPipe(node, kOutPipe, out), STATUS_SUCCESS);
    device.setCompletionMode(kOut, emu::CompletionMode::Held);
    pnp().usbBus().clearTransfers();

    const ULONG length = firstLengths[round % std::size(firstLengths)];
    const ULONG chunks = ChunksOf(length);
    std::vector<std::uint8_t> first = Pattern(length, static_cast<std::uint8_t>(round));
    std::vector<std::uint8_t> small = Pattern(10, 0xA0);
    std::vector<std::uint8_t> staged = Pattern(2 * CFK_CHUNK_SIZE, 0xB0);
    auto write = out.writeAsync(first.data(), length);
    ASSERT_TRUE(device.waitQueued(kOut, chunks));
    std::vector<std::shared_ptr<emu::PendingIo>> queued;
    for (int i = 0; i < 2; i++) {
      bool smallFirst = round % 2 == 0;
      const std::vector<std::uint8_t> &data = (i == 0) == smallFirst ? small : staged;
      queued.push_back(out.writeAsync(data.data(), static_cast<ULONG>(data.size())));
      EXPECT_EQ(queued.back()->dispatchStatus(), STATUS_PENDING);
    }
    EXPECT_EQ(device.queued(kOut), chunks);  // the queued writes sent nothing

    // At least one chunk stays on the bus, so the queued writes wait.
    const ULONG answered = static_cast<ULONG>(round / 3) % chunks;
    for (ULONG i = 0; i < answered; i++) ASSERT_TRUE(device.releaseOne(kOut));
    const bool onWire = round % 4 == 1 && answered < chunks;
    if (onWire) {
      ASSERT_NE(device.putOnWire(kOut), nullptr);
    }
    const bool racing = round % 5 == 3;

    auto removal = pnp().removeAsync(node);
    if (racing) {
      while (!removal->done() && device.releaseOne(kOut)) {
      }
    }
    ASSERT_TRUE(removal->wait());
    EXPECT_EQ(removal->status(), STATUS_SUCCESS);
    EXPECT_EQ(node.state(), emu::DevnodeState::Removed);
    EXPECT_EQ(node.fdo(), nullptr);

    // Ended before the device went: with success and the bytes that went out.
    EXPECT_TRUE(write->done());
    EXPECT_EQ(write->result().status, STATUS_SUCCESS);
    const ULONG_PTR sent = write->result().information;
    if (!racing) {
      EXPECT_EQ(sent, std::min<ULONG_PTR>(length, ULONG_PTR{answered} * CFK_CHUNK_SIZE));
    }
    std::vector<std::uint8_t> expected(first.begin(), first.begin() + static_cast<long>(sent));
    for (size_t i = 0; i < queued.size(); i++) {
      const auto &w = queued[i];
      EXPECT_TRUE(w->done());
      if (racing && w->result().status == STATUS_SUCCESS) {
        // The last chunk was answered before the removal closed the gate,
        // so the queue moved on; what it sent follows the first write.
        EXPECT_EQ(sent, length);
        const std::vector<std::uint8_t> &data = (i == 0) == (round % 2 == 0) ? small : staged;
        expected.insert(expected.end(), data.begin(),
                        data.begin() + static_cast<long>(w->result().information));
        continue;
      }
      EXPECT_TRUE(EndedUnsent(w)) << emu::statusName(w->result().status) << ", "
                                  << w->result().information;
    }
    EXPECT_TRUE(SameBytes(device.printer().received(), expected));
    if (!racing) {
      // Every transfer on the pipe was a chunk of the first write.
      EXPECT_EQ(BulkOutTransfers(pnp().usbBus()), chunks);
    }
    out.close();
  }
}

// Holds the completion of a request of the test's own at the I/O manager's
// final step, so the test can act while the driver is in the middle of
// completing it.
struct HeldCompletion {
  emu::Event reached;
  emu::Event go;
  NTSTATUS status = STATUS_PENDING;
};

NTSTATUS NTAPI HoldAtCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto *held = static_cast<HeldCompletion *>(context);
  held->status = irp->IoStatus.Status;
  held->reached.set();
  held->go.wait();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// While the removal ends the queued writes one after another, the writer
// cancels a write further back in the queue. Whoever wins, that write is
// completed once, and the removal must not look at it after its cancel
// routine has completed (and so freed) it.
TEST_F(WriteIntegrityTest, AQueuedWriteCancelledWhileTheRemovalEndsTheQueue) {
  emu::UserFile out = OpenPipe(kOutPipe);
  usb().setCompletionMode(kOut, emu::CompletionMode::Held);
  std::vector<std::uint8_t> data = Pattern(100);
  auto onBus = out.writeAsync(data.data(), 100);
  ASSERT_TRUE(usb().waitQueued(kOut, 1));

  // The first queued write is the test's own request, so its completion can
  // be held; the second is the writer's.
  PDEVICE_OBJECT top = fdo();
  PIRP own = IoAllocateIrp(top->StackSize, FALSE);
  PMDL mdl = IoAllocateMdl(data.data(), 10, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  own->MdlAddress = mdl;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(own);
  next->MajorFunction = IRP_MJ_WRITE;
  next->FileObject = out.fileObject();
  next->Parameters.Write.Length = 10;
  HeldCompletion held;
  IoSetCompletionRoutine(own, HoldAtCompletion, &held, TRUE, TRUE, TRUE);
  ASSERT_EQ(IoCallDriver(top, own), STATUS_PENDING);
  auto behind = out.writeAsync(data.data(), 20);
  ASSERT_EQ(behind->dispatchStatus(), STATUS_PENDING);

  auto removal = pnp().removeAsync(printer());
  ASSERT_TRUE(held.reached.wait());
  EXPECT_EQ(held.status, STATUS_DELETE_PENDING);
  behind->cancel();  // may find the write already taken by the removal
  held.go.set();
  ASSERT_TRUE(removal->wait());
  EXPECT_EQ(removal->status(), STATUS_SUCCESS);

  EXPECT_TRUE(EndedUnsent(behind)) << emu::statusName(behind->result().status);
  ASSERT_TRUE(onBus->wait());
  EXPECT_EQ(onBus->result().status, STATUS_SUCCESS);
  EXPECT_EQ(onBus->result().information, 0u);
  EXPECT_EQ(model().receivedByteCount(), 0u);
  own->MdlAddress = nullptr;
  IoFreeMdl(mdl);
  IoFreeIrp(own);
  out.close();
}

struct StopCase {
  const char *name;
  ULONG firstLength;              // the write on the bus
  bool answeredBetweenQueryAndStop;  // its transfer is answered after the query-stop
  bool stopRefused;               // a staged write on the bus refuses the query-stop
};

// A stop (rebalance) while one write is on the bus and two wait in the
// driver's queue. A staged write on the bus refuses the stop, and the queue
// goes on untouched; otherwise the queued writes end without sending a byte,
// and after the restart a new handle writes, with nothing of the ended
// writes mixed into what the printer got.
TEST_F(WriteIntegrityTest, StopWithWritesQueuedEndsThemUnsentOrIsRefused) {
  const StopCase cases[] = {
      {"one transfer on the bus, stopped under it", 100, false, false},
      {"one transfer on the bus, answered before the stop", 100, true, false},
      {"a staged write on the bus", 3 * CFK_CHUNK_SIZE + 1, false, true},
  };
  for (const StopCase &c : cases) {
    SCOPED_TRACE(c.name);
    model().clearReceived();
    emu::UserFile out = OpenPipe(kOutPipe);
    usb().setCompletionMode(kOut, emu::CompletionMode::Held);
    std::vector<std::uint8_t> first = Pattern(c.firstLength, 1);
    std::vector<std::uint8_t> second = Pattern(2 * CFK_CHUNK_SIZE + 7, 2);
    std::vector<std::uint8_t> third = Pattern(33, 3);
    auto w1 = out.writeAsync(first.data(), c.firstLength);
    ASSERT_TRUE(usb().waitQueued(kOut, ChunksOf(c.firstLength)));
    auto w2 = out.writeAsync(second.data(), static_cast<ULONG>(second.size()));
    auto w3 = out.writeAsync(third.data(), static_cast<ULONG>(third.size()));

    std::vector<std::uint8_t> expected;
    if (c.stopRefused) {
      EXPECT_EQ(pnp().rebalance(printer()), STATUS_UNSUCCESSFUL);
      EXPECT_EQ(printer().state(), emu::DevnodeState::Started);
      usb().setCompletionMode(kOut, emu::CompletionMode::Async);
      usb().releaseAll(kOut);
      for (const auto &w : {w1, w2, w3}) {
        ASSERT_TRUE(w->wait());
        EXPECT_EQ(w->result().status, STATUS_SUCCESS);
      }
      EXPECT_EQ(w2->result().information, second.size());
      EXPECT_EQ(w3->result().information, third.size());
      expected = Concat({&first, &second, &third});
      EXPECT_TRUE(SameBytes(Received(), expected));
      model().clearReceived();
      expected.clear();
      // Now idle, the device stops and starts.
      EXPECT_EQ(pnp().rebalance(printer()), STATUS_SUCCESS);
    } else {
      ASSERT_EQ(pnp().queryStop(printer()), STATUS_SUCCESS);
      if (c.answeredBetweenQueryAndStop) {
        // The queued writes are started in turn and refused by the gate.
        ASSERT_TRUE(usb().releaseOne(kOut));
      }
      ASSERT_EQ(pnp().stop(printer()), STATUS_SUCCESS);
      ASSERT_TRUE(w1->wait());
      EXPECT_EQ(w1->result().status, STATUS_SUCCESS);
      EXPECT_EQ(w1->result().information, c.answeredBetweenQueryAndStop ? c.firstLength : 0u);
      for (const auto &w : {w2, w3}) {
        ASSERT_TRUE(w->wait());
        EXPECT_TRUE(EndedUnsent(w)) << emu::statusName(w->result().status);
      }
      expected = Concat({&first}, static_cast<size_t>(w1->result().information));
      ASSERT_EQ(pnp().start(printer()), STATUS_SUCCESS);
    }
    ASSERT_EQ(printer().state(), emu::DevnodeState::Started);
    out.close();

    usb().setCompletionMode(kOut, emu::CompletionMode::Async);
    emu::UserFile after = OpenPipe(kOutPipe);
    std::vector<std::uint8_t> fourth = Pattern(3 * CFK_CHUNK_SIZE + 5, 4);
    emu::IoResult result = Write(after, fourth);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, fourth.size());
    expected.insert(expected.end(), fourth.begin(), fourth.end());
    EXPECT_TRUE(SameBytes(Received(), expected));
    ExpectNoStagedWrite();
    after.close();
  }
}

//
// Failed allocations.
//

// The single transfer's URB cannot be allocated: the write fails at once with
// nothing sent, and the next write goes through.
TEST_F(WriteIntegrityTest, SingleTransferWithoutItsUrbFailsAndTheNextWriteGoesThrough) {
  emu::UserFile out = OpenPipe(kOutPipe);
  for (ULONG length : {0u, 1u, 100u, static_cast<ULONG>(CFK_CHUNK_SIZE)}) {
    SCOPED_TRACE(length);
    // The write before may still be handing the data path on; this one must
    // find it free, so that it is started, not queued.
    usb().settle();
    model().clearReceived();
    pnp().usbBus().clearTransfers();
    std::vector<std::uint8_t> data = Pattern(length, 5);
    size_t before = machine().faults().injected().size();
    size_t rule = machine().faults().add(emu::FaultRule::nthCall("ExAllocatePoolWithTag", 1));

    auto write = out.writeAsync(data.data(), length);
    ASSERT_TRUE(write->wait());
    machine().faults().remove(rule);

    EXPECT_EQ(machine().faults().injected().size(), before + 1);
    EXPECT_EQ(write->result().status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(write->dispatchStatus(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(write->result().information, 0u);
    EXPECT_EQ(BulkOutTransfers(pnp().usbBus()), 0u);

    emu::IoResult again = out.write(data.data(), length);
    EXPECT_EQ(again.status, STATUS_SUCCESS);
    EXPECT_EQ(again.information, length);
    EXPECT_TRUE(SameBytes(Received(), data));
    EXPECT_EQ(core()->SimpleUrb, nullptr);
  }
}

// A write that waited in the queue is started by the completion of the one
// before it, at DISPATCH_LEVEL. Each of its allocations failed once in turn:
// it ends with the bytes that went out, or with the failure when none did,
// and the write queued behind it still goes out whole, after it.
TEST_F(WriteIntegrityTest, AWriteStartedFromTheQueueSurvivesEachFailedAllocation) {
  const ULONG lengths[] = {100, 2 * CFK_CHUNK_SIZE + 5};
  const char *routines[] = {"ExAllocatePoolWithTag", "IoAllocateIrp", "IoAllocateMdl"};
  emu::UserFile out = OpenPipe(kOutPipe);

  for (ULONG length : lengths) {
    std::vector<std::uint8_t> first = Pattern(100, 1);
    std::vector<std::uint8_t> second = Pattern(length, 2);
    std::vector<std::uint8_t> third = Pattern(50, 3);
    for (const char *routine : routines) {
      // How many calls the write makes, measured on a clean run.
      std::uint64_t callsBefore = machine().faults().calls(routine);
      ASSERT_EQ(Write(out, second).status, STATUS_SUCCESS);
      const std::uint64_t calls = machine().faults().calls(routine) - callsBefore;

      for (std::uint64_t n = 1; n <= calls; n++) {
        SCOPED_TRACE(std::to_string(length) + " bytes, " + routine + " call " + std::to_string(n));
        model().clearReceived();
        usb().setCompletionMode(kOut, emu::CompletionMode::Held);
        auto w1 = out.writeAsync(first.data(), 100);
        ASSERT_TRUE(usb().waitQueued(kOut, 1));
        auto w2 = out.writeAsync(second.data(), length);
        auto w3 = out.writeAsync(third.data(), 50);
        size_t before = machine().faults().injected().size();
        size_t rule = machine().faults().add(emu::FaultRule::nthCall(routine, n));

        usb().setCompletionMode(kOut, emu::CompletionMode::Async);
        usb().releaseAll(kOut);
        for (const auto &w : {w1, w2, w3}) ASSERT_TRUE(w->wait());
        machine().faults().remove(rule);

        EXPECT_EQ(machine().faults().injected().size(), before + 1);
        EXPECT_EQ(w1->result().status, STATUS_SUCCESS);
        EXPECT_EQ(w1->result().information, 100u);
        emu::IoResult r2 = w2->result();
        if (r2.status == STATUS_SUCCESS) {
          EXPECT_LT(r2.information, length);
        } else {
          EXPECT_EQ(r2.status, STATUS_INSUFFICIENT_RESOURCES);
          EXPECT_EQ(r2.information, 0u);
        }
        EXPECT_EQ(w3->result().status, STATUS_SUCCESS);
        EXPECT_EQ(w3->result().information, 50u);
        std::vector<std::uint8_t> sent(second.begin(),
                                       second.begin() + static_cast<long>(r2.information));
        EXPECT_TRUE(SameBytes(Received(), Concat({&first, &sent, &third})));
        ExpectNoStagedWrite();
      }
    }
  }
}

}  // namespace

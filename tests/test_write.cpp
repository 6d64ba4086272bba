// The write path on the emulated USB bus with the built-in printer: single
// transfers and staged chunks, the bytes that reach the printer, short counts,
// the order of concurrent writes, removal during a write and failed
// allocations. The driver is added and started by hand, as in the USB call
// tests, so a test can hold the bus or pull the plug at an exact moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bus_record.h"
#include "cfk.h"
#include "emu/machine.h"
#include "emu/usb_bus.h"

namespace {

constexpr std::uint8_t kOut = 0x01;  // pipe 0 of the built-in printer

std::vector<std::uint8_t> Pattern(size_t length, unsigned seed = 0)
{
    std::vector<std::uint8_t> data(length);
    for (size_t i = 0; i < length; i++) {
        data[i] = static_cast<std::uint8_t>((i * 7 + 3 + seed * 31) % 251);
    }
    return data;
}

emu::MachineOptions FrozenClock()
{
    emu::MachineOptions options;
    options.clockScale = 0;
    return options;
}

// One machine with the printer plugged, the driver started and a handle open
// on the bulk OUT pipe. Several can be made one after another in a test.
class WriteRig {
public:
    explicit WriteRig(emu::PrinterDescription description = emu::defaultPrinterDescription())
        : machine_(FrozenClock())
    {
        bus_ = std::make_unique<emu::UsbBus>();
        driver_ = machine_.pnp().loadDriver("VODEVUZA", DriverEntry);
        device_ = &bus_->plug(description);
        started_ = driver_ != nullptr &&
                   machine_.pnp().addDevice(driver_, device_->pdo()) == STATUS_SUCCESS &&
                   machine_.pnp().sendPnp(device_->pdo(), IRP_MN_START_DEVICE).status ==
                       STATUS_SUCCESS;
        if (started_) {
            fdo_ = device_->pdo()->AttachedDevice;
            std::vector<std::string> links = machine_.user().interfaces(GUID_CLASS_VODEVUZA);
            started_ = !links.empty() &&
                       machine_.user().open(links[0] + "\\PIPE0", out_) == STATUS_SUCCESS;
            link_ = links.empty() ? "" : links[0];
        }
        bus_->clearTransfers();
    }

    // Closes, removes and unloads; returns the verifier's report ("" = clean).
    std::string Finish()
    {
        if (out_.isOpen()) {
            out_.close();
        }
        if (fdo_ != nullptr) {
            machine_.pnp().sendPnp(device_->pdo(), IRP_MN_REMOVE_DEVICE);
            fdo_ = nullptr;
        }
        bus_.reset();
        if (driver_ != nullptr) {
            machine_.pnp().unloadDriver(driver_);
            driver_ = nullptr;
        }
        return machine_.finish();
    }

    ~WriteRig()
    {
        if (bus_ != nullptr) {
            Finish();
        }
    }

    bool started() const { return started_; }
    emu::Machine &machine() { return machine_; }
    emu::UsbDevice &device() { return *device_; }
    emu::Printer &printer() { return device_->printer(); }
    emu::UserFile &out() { return out_; }
    PCFK_CORE core() { return CfkGetCore(fdo_); }
    const std::string &link() const { return link_; }

    // Lengths of the bulk OUT transfers the bus has ended, in order.
    std::vector<ULONG> OutLengths() const { return emu::testing::BulkLengths(*bus_, kOut); }

    size_t Count(USHORT function) const { return emu::testing::CountFunction(*bus_, function); }

private:
    emu::Machine machine_;
    std::unique_ptr<emu::UsbBus> bus_;
    PDRIVER_OBJECT driver_ = nullptr;
    emu::UsbDevice *device_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    emu::UserFile out_;
    std::string link_;
    bool started_ = false;
};

struct SizeCase {
    ULONG length;
    std::vector<ULONG> transfers;  // bulk OUT lengths on the bus
};

class WriteSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(WriteSizes, SplitsIntoChunksAndDeliversEveryByte)
{
    const SizeCase &c = GetParam();
    WriteRig rig;
    ASSERT_TRUE(rig.started());
    std::vector<std::uint8_t> data = Pattern(c.length);

    emu::IoResult result = rig.out().write(data.data(), c.length);
    // The last chunk's completion clears the staging after it completed the
    // write: let the bus thread finish before looking at the record.
    rig.device().settle();

    EXPECT_EQ(result.status, STATUS_SUCCESS) << emu::statusName(result.status);
    EXPECT_EQ(result.information, c.length);
    EXPECT_EQ(rig.OutLengths(), c.transfers);
    EXPECT_EQ(rig.printer().received(), data);
    EXPECT_EQ(rig.core()->StagedOutstanding, 0);
    EXPECT_EQ(rig.core()->StagedIrp, nullptr);
    EXPECT_EQ(rig.core()->StagedChunks, nullptr);
    EXPECT_EQ(rig.Finish(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, WriteSizes,
    ::testing::Values(SizeCase{0, {0}}, SizeCase{1, {1}}, SizeCase{4096, {4096}},
                      SizeCase{4097, {4096, 1}}, SizeCase{12288, {4096, 4096, 4096}},
                      SizeCase{65536, std::vector<ULONG>(16, 4096)}),
    [](const ::testing::TestParamInfo<SizeCase> &info) {
        return "Bytes" + std::to_string(info.param.length);
    });

TEST(WriteRefused, TooLongOrWithoutPipe)
{
    WriteRig rig;
    ASSERT_TRUE(rig.started());
    std::vector<std::uint8_t> data = Pattern(65537);
    emu::UserFile noPipe;
    ASSERT_EQ(rig.machine().user().open(rig.link(), noPipe), STATUS_SUCCESS);

    EXPECT_EQ(rig.out().write(data.data(), 65537).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(noPipe.write(data.data(), 10).status, STATUS_INVALID_HANDLE);
    // The handle is checked before the size.
    EXPECT_EQ(noPipe.write(data.data(), 65537).status, STATUS_INVALID_HANDLE);
    EXPECT_TRUE(rig.OutLengths().empty());
    EXPECT_EQ(rig.printer().receivedByteCount(), 0u);

    noPipe.close();
    EXPECT_EQ(rig.Finish(), "");
}

// All chunks of a staged write are on the bus at once; the write ends when
// the last one has completed.
TEST(StagedWrite, SendsEveryChunkBeforeAnyCompletes)
{
    WriteRig rig;
    ASSERT_TRUE(rig.started());
    rig.device().setCompletionMode(kOut, emu::CompletionMode::Held);
    std::vector<std::uint8_t> data = Pattern(16384);

    auto write = rig.out().writeAsync(data.data(), 16384);
    ASSERT_TRUE(rig.device().waitQueued(kOut, 4));
    EXPECT_EQ(write->dispatchStatus(), STATUS_PENDING);
    EXPECT_EQ(rig.core()->StagedOutstanding, 4);
    EXPECT_FALSE(write->done());

    rig.device().releaseAll(kOut);
    ASSERT_TRUE(write->wait());
    EXPECT_EQ(write->result().status, STATUS_SUCCESS);
    EXPECT_EQ(write->result().information, 16384u);
    EXPECT_EQ(rig.printer().received(), data);
    EXPECT_EQ(rig.Finish(), "");
}

// Writes that arrive while one is in flight wait for it, in order, so their
// bytes never mix on the pipe; a waiting write can be cancelled.
TEST(WriteQueue, WritesGoOutWholeAndInArrivalOrder)
{
    WriteRig rig;
    ASSERT_TRUE(rig.started());
    rig.device().setCompletionMode(kOut, emu::CompletionMode::Held);
    std::vector<std::uint8_t> first = Pattern(8192, 1);
    std::vector<std::uint8_t> second = Pattern(100, 2);
    std::vector<std::uint8_t> cancelled = Pattern(5000, 3);
    std::vector<std::uint8_t> third = Pattern(4097, 4);

    auto a = rig.out().writeAsync(first.data(), 8192);
    ASSERT_TRUE(rig.device().waitQueued(kOut, 2));
    auto b = rig.out().writeAsync(second.data(), 100);
    auto c = rig.out().writeAsync(cancelled.data(), 5000);
    auto d = rig.out().writeAsync(third.data(), 4097);
    EXPECT_EQ(b->dispatchStatus(), STATUS_PENDING);
    EXPECT_EQ(rig.device().queued(kOut), 2u);  // only the first write is on the bus

    EXPECT_TRUE(c->cancel());
    ASSERT_TRUE(c->wait());
    EXPECT_EQ(c->result().status, STATUS_CANCELLED);
    EXPECT_EQ(c->result().information, 0u);

    // Release one transfer at a time: the next write starts only when the
    // one before it has completed.
    EXPECT_TRUE(rig.device().releaseOne(kOut));
    EXPECT_EQ(rig.device().queued(kOut), 1u);
    EXPECT_TRUE(rig.device().releaseOne(kOut));
    ASSERT_TRUE(a->wait());
    ASSERT_TRUE(rig.device().waitQueued(kOut, 1));
    EXPECT_FALSE(b->done());
    EXPECT_TRUE(rig.device().releaseOne(kOut));
    ASSERT_TRUE(b->wait());
    ASSERT_TRUE(rig.device().waitQueued(kOut, 2));
    rig.device().releaseAll(kOut);
    ASSERT_TRUE(d->wait());

    for (const auto &w : {a, b, d}) {
        EXPECT_EQ(w->result().status, STATUS_SUCCESS);
    }
    std::vector<std::uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(rig.printer().received(), expected);
    EXPECT_EQ(rig.OutLengths(), (std::vector<ULONG>{4096, 4096, 100, 4096, 1}));
    EXPECT_EQ(rig.Finish(), "");
}

// A printer that stops taking data: the write succeeds with the bytes that
// reached it, on both paths, and the dispatch reports what the request ended
// with.
TEST(WriteShortCount, StalledPrinterGivesTheBytesItTook)
{
    for (ULONG length : {3000u, 20000u}) {
        emu::PrinterDescription description = emu::defaultPrinterDescription();
        description.stallOutAfterBytes = 1000;
        WriteRig rig(description);
        ASSERT_TRUE(rig.started());
        std::vector<std::uint8_t> data = Pattern(length);

        auto write = rig.out().writeAsync(data.data(), length);
        ASSERT_TRUE(write->wait());

        EXPECT_EQ(write->result().status, STATUS_SUCCESS) << length;
        EXPECT_LT(write->result().information, length);
        EXPECT_EQ(write->result().information, rig.printer().receivedByteCount());
        EXPECT_TRUE(write->dispatchStatus() == STATUS_PENDING ||
                    write->dispatchStatus() == write->result().status);
        std::vector<std::uint8_t> received = rig.printer().received();
        EXPECT_TRUE(std::equal(received.begin(), received.end(), data.begin()));
        EXPECT_EQ(rig.Finish(), "") << length;
    }
}

// The lower driver failing a single transfer at once: the write still
// completes with success and no bytes, and the dispatch must not report the
// lower driver's failure for it.
TEST(WriteShortCount, TransferFailedAtOnceOnSinglePath)
{
    WriteRig rig;
    ASSERT_TRUE(rig.started());
    rig.device().setCompletionMode(emu::CompletionMode::Inline);
    rig.device().addFault(emu::UsbFault::failure(kOut, USBD_STATUS_DEV_NOT_RESPONDING));
    std::vector<std::uint8_t> data = Pattern(100);

    auto write = rig.out().writeAsync(data.data(), 100);
    ASSERT_TRUE(write->wait());

    EXPECT_EQ(write->result().status, STATUS_SUCCESS);
    EXPECT_EQ(write->result().information, 0u);
    EXPECT_TRUE(write->dispatchStatus() == STATUS_PENDING ||
                write->dispatchStatus() == STATUS_SUCCESS)
        << emu::statusName(write->dispatchStatus());
    EXPECT_EQ(rig.Finish(), "");
}

// Surprise removal while a staged write is on the bus: the chunks still
// queued are cancelled, the write ends with the bytes that went out, and a
// write waiting behind it ends without sending anything.
TEST(WriteRemoval, SurpriseRemovalDuringStagedWrite)
{
    WriteRig rig;
    ASSERT_TRUE(rig.started());
    rig.device().setCompletionMode(kOut, emu::CompletionMode::Held);
    std::vector<std::uint8_t> data = Pattern(65536);
    std::vector<std::uint8_t> waiting = Pattern(10);

    auto write = rig.out().writeAsync(data.data(), 65536);
    ASSERT_TRUE(rig.device().waitQueued(kOut, 16));
    auto behind = rig.out().writeAsync(waiting.data(), 10);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(rig.device().releaseOne(kOut));
    }

    emu::PnpResult removal = rig.machine().pnp().sendPnp(rig.device().pdo(),
                                                         IRP_MN_SURPRISE_REMOVAL);
    EXPECT_EQ(removal.status, STATUS_SUCCESS);

    // CfkCancelStagedChunks returned only after the write was completed.
    EXPECT_TRUE(write->done());
    ASSERT_TRUE(write->wait());
    EXPECT_EQ(write->result().status, STATUS_SUCCESS);
    EXPECT_EQ(write->result().information, 3u * 4096u);
    ASSERT_TRUE(behind->wait());
    EXPECT_EQ(behind->result().status, STATUS_DELETE_PENDING);
    EXPECT_EQ(rig.printer().receivedByteCount(), 3u * 4096u);
    EXPECT_EQ(rig.core()->StagedOutstanding, 0);
    EXPECT_EQ(rig.core()->StagedChunks, nullptr);
    EXPECT_EQ(rig.out().write(waiting.data(), 10).status, STATUS_DELETE_PENDING);
    EXPECT_EQ(rig.Finish(), "");
}

// Every allocation a staged write makes, failed once in turn: the write ends
// with the bytes that went out (or the failure when none did), nothing leaks,
// and the next write goes through whole.
TEST(WriteAllocationFailures, EachAllocationFailedOnce)
{
    const ULONG length = 3 * 4096 + 5;
    const char *routines[] = {"ExAllocatePoolWithTag", "IoAllocateIrp", "IoAllocateMdl"};

    for (const char *routine : routines) {
        uint64_t callsPerWrite;
        {
            WriteRig rig;
            ASSERT_TRUE(rig.started());
            std::vector<std::uint8_t> data = Pattern(length);
            uint64_t before = rig.machine().faults().calls(routine);
            ASSERT_EQ(rig.out().write(data.data(), length).status, STATUS_SUCCESS);
            callsPerWrite = rig.machine().faults().calls(routine) - before;
            ASSERT_EQ(rig.Finish(), "");
        }
        ASSERT_GT(callsPerWrite, 0u) << routine;

        for (uint64_t n = 1; n <= callsPerWrite; n++) {
            WriteRig rig;
            ASSERT_TRUE(rig.started());
            std::vector<std::uint8_t> data = Pattern(length);
            rig.machine().faults().add(emu::FaultRule::nthCall(routine, n));

            emu::IoResult result = rig.out().write(data.data(), length);

            SCOPED_TRACE(std::string(routine) + " call " + std::to_string(n));
            EXPECT_EQ(rig.machine().faults().injected().size(), 1u);
            if (result.status == STATUS_SUCCESS) {
                EXPECT_EQ(result.information, rig.printer().receivedByteCount());
                EXPECT_LT(result.information, length);
            } else {
                EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES);
                EXPECT_EQ(result.information, 0u);
                EXPECT_EQ(rig.printer().receivedByteCount(), 0u);
            }
            std::vector<std::uint8_t> received = rig.printer().received();
            EXPECT_TRUE(std::equal(received.begin(), received.end(), data.begin()));
            EXPECT_EQ(rig.core()->StagedOutstanding, 0);

            rig.printer().clearReceived();
            emu::IoResult again = rig.out().write(data.data(), length);
            EXPECT_EQ(again.status, STATUS_SUCCESS);
            EXPECT_EQ(again.information, length);
            EXPECT_EQ(rig.printer().received(), data);
            EXPECT_EQ(rig.Finish(), "");
        }
    }
}

// OpenPipeCount is 0 exactly when no handle uses a pipe, whatever the order of
// opens, closes and the pipe abort of a surprise removal.
TEST(PipeHandles, CountFollowsEveryHandleOfAPipe)
{
    WriteRig rig;
    ASSERT_TRUE(rig.started());
    const std::string pipe0 = rig.link() + "\\PIPE0";
    emu::UserFile second;
    emu::UserFile third;

    ASSERT_EQ(rig.machine().user().open(pipe0, second), STATUS_SUCCESS);
    EXPECT_EQ(rig.core()->OpenPipeCount, 2u);
    rig.out().close();  // the first handle goes, the second still uses the pipe
    EXPECT_EQ(rig.core()->OpenPipeCount, 1u);
    EXPECT_EQ(rig.core()->PipeOpenFlags[0], 1);
    second.close();
    EXPECT_EQ(rig.core()->OpenPipeCount, 0u);
    EXPECT_EQ(rig.core()->PipeOpenFlags[0], 0);

    ASSERT_EQ(rig.machine().user().open(pipe0, second), STATUS_SUCCESS);
    ASSERT_EQ(rig.machine().user().open(pipe0, third), STATUS_SUCCESS);
    EXPECT_EQ(rig.core()->OpenPipeCount, 2u);
    EXPECT_EQ(rig.machine().pnp().sendPnp(rig.device().pdo(), IRP_MN_SURPRISE_REMOVAL).status,
              STATUS_SUCCESS);
    EXPECT_EQ(rig.core()->OpenPipeCount, 0u);  // the aborted pipe is used by no handle
    EXPECT_EQ(second.close(), STATUS_SUCCESS);
    EXPECT_EQ(third.close(), STATUS_SUCCESS);
    EXPECT_EQ(rig.core()->OpenPipeCount, 0u);
    EXPECT_EQ(rig.Finish(), "");
}

}  // namespace

// The read path on the emulated USB bus with the built-in printer: packets
// asked for one at a time, short packets and full buffers, the read time-out
// from the print monitor's key, reads one after another, the time-out racing
// the completion, a stalled IN pipe, and removal while reads and their
// watchdogs are under way. The driver is added and started by hand, so a
// test can hold the bus or pull the plug at an exact moment.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus_record.h"
#include "cfk.h"
#include "emu/machine.h"
#include "emu/registry.h"
#include "emu/threads.h"
#include "emu/usb_bus.h"
#include "emu/user.h"

namespace {

constexpr std::uint8_t kIn = 0x82;  // pipe 1 of the built-in printer
constexpr std::uint8_t kInterruptIn = 0x83;
const char kMonitorKey[] =
    "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Control\\Print\\Monitors\\DA RED Avid";

std::vector<std::uint8_t> Pattern(size_t length, unsigned seed = 0)
{
    std::vector<std::uint8_t> data(length);
    for (size_t i = 0; i < length; i++) {
        data[i] = static_cast<std::uint8_t>((i * 7 + 3 + seed * 31) % 251);
    }
    return data;
}

emu::MachineOptions Options(emu::PlatformVersion platform = emu::PlatformVersion::Windows2000)
{
    emu::MachineOptions options;
    options.clockScale = 0;
    options.platform = platform;
    return options;
}

// The built-in printer with an interrupt IN endpoint as pipe 2.
emu::PrinterDescription WithInterruptPipe()
{
    emu::PrinterDescription description = emu::defaultPrinterDescription();
    emu::EndpointDescription interrupt;
    interrupt.address = kInterruptIn;
    interrupt.attributes = 3;
    interrupt.maxPacketSize = 8;
    interrupt.interval = 10;
    description.configuration.interfaces[0].endpoints.push_back(interrupt);
    return description;
}

// A read from a thread of its own, for reads that block their caller.
class ReaderThread {
public:
    ReaderThread(emu::UserFile &file, ULONG length)
        : buffer_(length),
          thread_("reader", [this, &file, length] { result_ = file.read(buffer_.data(), length); })
    {
    }
    bool wait(int64_t timeout = -1) { return thread_.join(timeout); }
    emu::IoResult result() const { return result_; }
    std::string text() const
    {
        return std::string(buffer_.begin(), buffer_.begin() + result_.information);
    }

private:
    std::vector<std::uint8_t> buffer_;
    emu::IoResult result_;
    emu::SystemThread thread_;  // last: starts once the rest is in place
};

// One machine with the printer plugged, the driver started and a handle open
// on the bulk IN pipe.
class ReadRig {
public:
    explicit ReadRig(emu::PrinterDescription description = emu::defaultPrinterDescription(),
                     emu::MachineOptions options = Options())
        : machine_(options)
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
            link_ = links.empty() ? "" : links[0];
            started_ = !links.empty() && Open(1, in_) == STATUS_SUCCESS;
        }
        bus_->clearTransfers();
    }

    ~ReadRig()
    {
        if (bus_ != nullptr) {
            Finish();
        }
    }

    // Closes, removes and unloads; returns the verifier's report ("" = clean).
    std::string Finish()
    {
        if (in_.isOpen()) {
            in_.close();
        }
        Remove();
        bus_.reset();
        if (driver_ != nullptr) {
            machine_.pnp().unloadDriver(driver_);
            driver_ = nullptr;
        }
        return machine_.finish();
    }

    void Remove()
    {
        if (fdo_ != nullptr) {
            machine_.pnp().sendPnp(device_->pdo(), IRP_MN_REMOVE_DEVICE);
            fdo_ = nullptr;
        }
    }

    NTSTATUS Open(long pipe, emu::UserFile &file)
    {
        std::string path = pipe < 0 ? link_ : link_ + "\\PIPE" + std::to_string(pipe);
        return machine_.user().open(path, file);
    }

    bool started() const { return started_; }
    emu::Machine &machine() { return machine_; }
    emu::UsbDevice &device() { return *device_; }
    emu::Printer &printer() { return device_->printer(); }
    emu::UserFile &in() { return in_; }
    PPRINTER_PART part() { return CfkGetPrinterPart(fdo_); }
    int64_t now() { return machine_.clock().now(); }

    void SetTimeout(ULONG milliseconds)
    {
        machine_.registry().setDword(kMonitorKey, "ReadTimeout", milliseconds);
    }

    // Lengths asked for by the bulk IN transfers the bus has ended, in order.
    std::vector<ULONG> InLengths() const { return emu::testing::BulkLengths(*bus_, kIn); }

    size_t Count(USHORT function) const { return emu::testing::CountFunction(*bus_, function); }

    size_t CountControlCode(ULONG code) const
    {
        return emu::testing::CountControlCode(*bus_, code);
    }

    uint64_t ThreadsStarted() { return machine_.faults().calls("PsCreateSystemThread"); }

    // Nothing of a read is left in the record.
    void ExpectIdle()
    {
        device().settle();
        EXPECT_EQ(part()->PendingReads, 0);
        EXPECT_EQ(part()->ReadsInFlight, nullptr);
    }

private:
    emu::Machine machine_;
    std::unique_ptr<emu::UsbBus> bus_;
    PDRIVER_OBJECT driver_ = nullptr;
    emu::UsbDevice *device_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    emu::UserFile in_;
    std::string link_;
    bool started_ = false;
};

// ---------------------------------------------------------------------------
// Packets: what is asked for, and what the read returns.
// ---------------------------------------------------------------------------

struct ShapeCase {
    const char *name;
    ULONG length;
    std::vector<std::vector<std::uint8_t>> messages;  // queued before the read
    NTSTATUS status;
    ULONG information;
    std::vector<ULONG> asked;  // bulk IN lengths on the bus
};

class ReadShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ReadShapes, AsksPacketByPacketAndReturnsWhatArrived)
{
    const ShapeCase &c = GetParam();
    ReadRig rig;
    ASSERT_TRUE(rig.started());
    for (const auto &message : c.messages) {
        rig.printer().pushInMessage(message);
    }
    std::vector<std::uint8_t> buffer(c.length + 1, 0xEE);

    emu::IoResult result = rig.in().read(buffer.data(), c.length);

    EXPECT_EQ(result.status, c.status) << emu::statusName(result.status);
    EXPECT_EQ(result.information, c.information);
    EXPECT_EQ(rig.InLengths(), c.asked);
    if (c.status == STATUS_SUCCESS && !c.messages.empty()) {
        std::vector<std::uint8_t> got(buffer.begin(), buffer.begin() + c.information);
        std::vector<std::uint8_t> sent(c.messages[0].begin(),
                                       c.messages[0].begin() + c.information);
        EXPECT_EQ(got, sent);
    }
    // Nothing beyond the caller's length is written.
    EXPECT_EQ(buffer[c.length], 0xEE);
    rig.ExpectIdle();
    EXPECT_EQ(rig.Finish(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, ReadShapes,
    ::testing::Values(
        ShapeCase{"Empty", 0, {Pattern(10)}, STATUS_SUCCESS, 0, {}},
        ShapeCase{"TooLong", 65537, {Pattern(10)}, STATUS_INVALID_PARAMETER, 0, {}},
        // 64, 64 and a short packet of 10.
        ShapeCase{"ShortThirdPacket", 200, {Pattern(138)}, STATUS_SUCCESS, 138, {64, 64, 64}},
        // Two full packets fill the buffer: no third is asked for.
        ShapeCase{"TwoFullPackets", 128, {Pattern(128)}, STATUS_SUCCESS, 128, {64, 64}},
        ShapeCase{"SmallerThanAPacket", 10, {Pattern(10)}, STATUS_SUCCESS, 10, {10}},
        // The room left after a full packet is smaller than the next one:
        // the whole read fails, and the bytes of the first packet are not
        // reported.
        ShapeCase{"LastPacketOverruns", 100, {Pattern(300)},
                  emu::ntStatusForUsbd(USBD_STATUS_DATA_OVERRUN), 0, {64, 36}},
        ShapeCase{"Largest", 65536, {Pattern(1000)}, STATUS_SUCCESS, 1000,
                  std::vector<ULONG>(16, 64)},
        // The device sends a full packet into a smaller room: the bus fails
        // it, and the read ends with that failure and nothing.
        ShapeCase{"SmallerThanThePacketSent", 10, {Pattern(30)},
                  emu::ntStatusForUsbd(USBD_STATUS_DATA_OVERRUN), 0, {10}}),
    [](const ::testing::TestParamInfo<ShapeCase> &info) { return info.param.name; });

TEST(ReadHandles, InterruptPipeOrNoPipeIsRefused)
{
    ReadRig rig(WithInterruptPipe());
    ASSERT_TRUE(rig.started());
    emu::UserFile interrupt;
    emu::UserFile noPipe;
    ASSERT_EQ(rig.Open(2, interrupt), STATUS_SUCCESS);
    ASSERT_EQ(rig.Open(-1, noPipe), STATUS_SUCCESS);
    rig.printer().pushInMessage(Pattern(5));
    std::vector<std::uint8_t> buffer(64);

    EXPECT_EQ(interrupt.read(buffer.data(), 64).status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(noPipe.read(buffer.data(), 64).status, STATUS_INVALID_HANDLE);
    EXPECT_TRUE(rig.InLengths().empty());
    EXPECT_EQ(rig.ThreadsStarted(), 0u);

    interrupt.close();
    noPipe.close();
    EXPECT_EQ(rig.Finish(), "");
}

// Without the vendor flag nothing is sent and no thread starts.
TEST(ReadVendorFlagsZero, AnswersAtOnceWithNothing)
{
    emu::PrinterDescription description = emu::defaultPrinterDescription();
    description.vendorFlags = 0;
    ReadRig rig(description);
    ASSERT_TRUE(rig.started());
    rig.printer().pushInMessage(Pattern(5));
    std::vector<std::uint8_t> buffer(64, 0xEE);
    uint64_t threads = rig.ThreadsStarted();

    emu::IoResult result = rig.in().read(buffer.data(), 64);

    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 0u);
    EXPECT_TRUE(rig.InLengths().empty());
    EXPECT_EQ(rig.ThreadsStarted(), threads);
    EXPECT_EQ(rig.printer().pendingInMessages(), 1u);
    EXPECT_EQ(rig.Finish(), "");
}

// A read still waits first for the one in flight (from before the flag went
// to 0).
TEST(ReadVendorFlagsZero, WaitsForTheReadInFlight)
{
    ReadRig rig;
    ASSERT_TRUE(rig.started());
    rig.device().setCompletionMode(kIn, emu::CompletionMode::Held);
    std::vector<std::uint8_t> first(64);
    std::vector<std::uint8_t> second(64);
    auto a = rig.in().readAsync(first.data(), 64);
    ASSERT_TRUE(rig.device().waitQueued(kIn, 1));
    rig.part()->VendorFlags = 0;

    ReaderThread b(rig.in(), 64);
    EXPECT_FALSE(b.wait(emu::kSecond));

    rig.printer().pushInMessage(Pattern(3));
    ASSERT_TRUE(rig.device().releaseOne(kIn));
    ASSERT_TRUE(a->wait());
    ASSERT_TRUE(b.wait());
    EXPECT_EQ(a->result().information, 3u);
    EXPECT_EQ(b.result().status, STATUS_SUCCESS);
    EXPECT_EQ(b.result().information, 0u);
    EXPECT_EQ(rig.InLengths().size(), 1u);
    rig.ExpectIdle();
    EXPECT_EQ(rig.Finish(), "");
}

// ---------------------------------------------------------------------------
// The time-out.
// ---------------------------------------------------------------------------

TEST(ReadTimeout, SilentPrinterIsCancelledAfterTheTimeOut)
{
    ReadRig rig;
    ASSERT_TRUE(rig.started());
    rig.SetTimeout(2000);
    std::vector<std::uint8_t> buffer(200);

    int64_t before = rig.now();
    emu::IoResult result = rig.in().read(buffer.data(), 200);

    EXPECT_EQ(result.status, STATUS_CANCELLED) << emu::statusName(result.status);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(rig.now() - before, 2 * emu::kSecond);
    rig.ExpectIdle();
    EXPECT_EQ(rig.Finish(), "");
}

TEST(ReadTimeout, BytesThatArrivedEndTheReadAtOnce)
{
    ReadRig rig;
    ASSERT_TRUE(rig.started());
    rig.SetTimeout(2000);
    rig.printer().pushInMessage(Pattern(5));
    std::vector<std::uint8_t> buffer(200);

    int64_t before = rig.now();
    emu::IoResult result = rig.in().read(buffer.data(), 200);

    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 5u);
    EXPECT_LT(rig.now() - before, 2 * emu::kSecond);
    rig.ExpectIdle();
    EXPECT_EQ(rig.Finish(), "");
}

// A read cancelled by its watchdog after some packets keeps their bytes.
TEST(ReadTimeout, CancelAfterFullPacketsKeepsTheirBytes)
{
    ReadRig rig;
    ASSERT_TRUE(rig.started());
    rig.SetTimeout(2000);
    rig.device().setCompletionMode(kIn, emu::CompletionMode::Held);
    rig.printer().pushInMessage(Pattern(64));
    std::vector<std::uint8_t> buffer(200);

    auto read = rig.in().readAsync(buffer.data(), 200);
    ASSERT_TRUE(rig.device().waitQueued(kIn, 1));
    ASSERT_TRUE(rig.device().releaseOne(kIn));  // the full packet
    ASSERT_TRUE(rig.device().waitQueued(kIn, 1));  // the next one waits

    ASSERT_TRUE(read->wait());
    EXPECT_EQ(read->result().status, STATUS_SUCCESS);
    EXPECT_EQ(read->result().information, 64u);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 64), Pattern(64));
    rig.ExpectIdle();
    EXPECT_EQ(rig.Finish(), "");
}

struct NoTimeoutCase {
    std::string name;
    std::function<void(emu::Registry &)> set;
    emu::PlatformVersion platform;
};

class ReadWithoutTimeout : public ::testing::TestWithParam<NoTimeoutCase> {};

// Whatever is stored, only a four-byte REG_DWORD other than 0 limits a read;
// nothing else is ever written over the driver's variable.
TEST_P(ReadWithoutTimeout, WaitsForThePrinter)
{
    const NoTimeoutCase &c = GetParam();
    ReadRig rig(emu::defaultPrinterDescription(), Options(c.platform));
    ASSERT_TRUE(rig.started());
    c.set(rig.machine().registry());
    std::vector<std::uint8_t> buffer(64);

    auto read = rig.in().readAsync(buffer.data(), 64);
    EXPECT_FALSE(read->wait(3600 * emu::kSecond));
    rig.printer().pushInMessage(Pattern(7));

    ASSERT_TRUE(read->wait());
    EXPECT_EQ(read->result().status, STATUS_SUCCESS);
    EXPECT_EQ(read->result().information, 7u);
    rig.ExpectIdle();
    EXPECT_EQ(rig.Finish(), "");
}

std::vector<NoTimeoutCase> NoTimeoutCases()
{
    auto bytes = [](std::vector<std::uint8_t> data) {
        return [data](emu::Registry &r) { r.setValue(kMonitorKey, "ReadTimeout", REG_BINARY, data); };
    };
    std::vector<NoTimeoutCase> cases;
    for (emu::PlatformVersion platform :
         {emu::PlatformVersion::Windows2000, emu::PlatformVersion::Windows8}) {
        bool old = platform == emu::PlatformVersion::Windows2000;
        auto add = [&](std::string name, std::function<void(emu::Registry &)> set) {
            cases.push_back({name + (old ? "OnWindows2000" : "OnWindows8"), set, platform});
        };
        add("NoKey", [](emu::Registry &) {});
        add("NoValue", [](emu::Registry &r) { r.createKey(kMonitorKey); });
        add("Zero", [](emu::Registry &r) { r.setDword(kMonitorKey, "ReadTimeout", 0); });
        add("String", [](emu::Registry &r) { r.setString(kMonitorKey, "ReadTimeout", "2000"); });
        add("Binary", bytes({0xD0, 0x07, 0x00, 0x00}));
        add("LongDword", [](emu::Registry &r) {
            r.setValue(kMonitorKey, "ReadTimeout", REG_DWORD, {0xD0, 0x07, 0, 0, 0, 0, 0, 0});
        });
        add("ShortDword", [](emu::Registry &r) {
            r.setValue(kMonitorKey, "ReadTimeout", REG_DWORD, {0xD0, 0x07});
        });
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Values, ReadWithoutTimeout, ::testing::ValuesIn(NoTimeoutCases()),
                         [](const ::testing::TestParamInfo<NoTimeoutCase> &info) {
                             return info.param.name;
                         });

// The registry helper on its own: only a REG_DWORD of four bytes is stored.
TEST(ReadRegistry, OnlyAFourByteDwordIsStored)
{
    struct Case {
        const char *name;
        std::function<void(emu::Registry &)> set;
        BOOLEAN result;
        ULONG value;
    };
    const Case cases[] = {
        {"dword", [](emu::Registry &r) { r.setDword(kMonitorKey, "ReadTimeout", 1234); }, TRUE, 1234},
        {"no key", [](emu::Registry &) {}, TRUE, 77},
        {"no value", [](emu::Registry &r) { r.createKey(kMonitorKey); }, FALSE, 77},
        {"string", [](emu::Registry &r) { r.setString(kMonitorKey, "ReadTimeout", "1234"); }, FALSE, 77},
        {"binary",
         [](emu::Registry &r) { r.setValue(kMonitorKey, "ReadTimeout", REG_BINARY, {1, 2, 3, 4}); },
         FALSE, 77},
        {"long dword",
         [](emu::Registry &r) {
             r.setValue(kMonitorKey, "ReadTimeout", REG_DWORD, {1, 2, 3, 4, 5, 6, 7, 8});
         },
         FALSE, 77},
    };
    for (emu::PlatformVersion platform :
         {emu::PlatformVersion::Windows2000, emu::PlatformVersion::Windows8}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            emu::Machine machine(Options(platform));
            c.set(machine.registry());
            std::u16string key = emu::widen(kMonitorKey);
            std::u16string name = emu::widen("ReadTimeout");
            ULONG value = 77;

            BOOLEAN result = VRLQueryRegistryDword(reinterpret_cast<PCWSTR>(key.c_str()),
                                                   reinterpret_cast<PCWSTR>(name.c_str()), &value);

            EXPECT_EQ(result, c.result);
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(machine.finish(), "");
        }
    }
    // A key path longer than 255 characters is not looked up.
    emu::Machine machine(Options());
    std::string longKey = std::string("\\REGISTRY\\Machine\\") + std::string(240, 'k');
    machine.registry().setDword(longKey, "ReadTimeout", 5);
    std::u16string key = emu::widen(longKey);
    std::u16string name = emu::widen("ReadTimeout");
    ULONG value = 77;
    EXPECT_EQ(VRLQueryRegistryDword(reinterpret_cast<PCWSTR>(key.c_str()),
                                    reinterpret_cast<PCWSTR>(name.c_str()), &value),
              FALSE);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(machine.finish(), "");
}

// ---------------------------------------------------------------------------
// Reads one after another.
// ---------------------------------------------------------------------------

TEST(ReadOrder, SecondReadWaitsUntilTheFirstHasCompleted)
{
    ReadRig rig;
    ASSERT_TRUE(rig.started());
    rig.device().setCompletionMode(kIn, emu::CompletionMode::Held);
    std::vector<std::uint8_t> first(64);

    auto a = rig.in().readAsync(first.data(), 64);
    ASSERT_TRUE(rig.device().waitQueued(kIn, 1));
    ReaderThread b(rig.in(), 64);
    EXPECT_FALSE(b.wait(emu::kSecond));
    EXPECT_EQ(rig.device().queued(kIn), 1u);
    EXPECT_EQ(rig.part()->PendingReads, 1);

    rig.printer().pushInMessage("abc");
    rig.printer().pushInMessage("de");
    ASSERT_TRUE(rig.device().releaseOne(kIn));
    ASSERT_TRUE(a->wait());
    ASSERT_TRUE(rig.device().waitQueued(kIn, 1));
    ASSERT_TRUE(rig.device().releaseOne(kIn));
    ASSERT_TRUE(b.wait());

    EXPECT_EQ(a->result().information, 3u);
    EXPECT_EQ(std::string(first.begin(), first.begin() + 3), "abc");
    EXPECT_EQ(b.result().status, STATUS_SUCCESS);
    EXPECT_EQ(b.text(), "de");
    rig.ExpectIdle();
    EXPECT_EQ(rig.Finish(), "");
}

// Two reads that arrive together may both be in flight: each gets whole
// messages, and the count only goes idle when both have ended.
TEST(ReadOrder, TwoReadsArrivingTogetherBothEnd)
{
    ReadRig rig;
    ASSERT_TRUE(rig.started());
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        ReaderThread a(rig.in(), 64);
        ReaderThread b(rig.in(), 64);
        rig.printer().pushInMessage("one");
        rig.printer().pushInMessage("two");

        ASSERT_TRUE(a.wait());
        ASSERT_TRUE(b.wait());
        EXPECT_EQ(a.result().status, STATUS_SUCCESS);
        EXPECT_EQ(b.result().status, STATUS_SUCCESS);
        std::string got = a.text() + b.text();
        EXPECT_TRUE(got == "onetwo" || got == "twoone") << got;
        rig.ExpectIdle();
        EXPECT_EQ(rig.printer().pendingInMessages(), 0u);
    }
    EXPECT_EQ(rig.Finish(), "");
}

// ---------------------------------------------------------------------------
// The time-out racing the completion.
// ---------------------------------------------------------------------------

// The read completes right as its watchdog times out, and the next read is
// already on the bus before the watchdog goes on: neither is cancelled.
TEST(ReadRace, CompletionInTheTimeOutWindowIsNotCancelled)
{
    ReadRig rig;
    ASSERT_TRUE(rig.started());
    rig.SetTimeout(2000);
    rig.device().setCompletionMode(kIn, emu::CompletionMode::Held);
    for (int round = 0; round < 25; round++) {
        SCOPED_TRACE(round);
        std::vector<std::uint8_t> first(64);
        std::vector<std::uint8_t> second(64);
        rig.printer().pushInMessage("ab");
        emu::inNextWaitTimeoutWindow([&rig] {
            EXPECT_TRUE(rig.device().releaseOne(kIn));
            // The later read is on the bus before the watchdog goes on.
            EXPECT_TRUE(rig.device().waitQueued(kIn, 1));
        });

        auto a = rig.in().readAsync(first.data(), 64);
        ASSERT_TRUE(a->wait());
        auto b = rig.in().readAsync(second.data(), 64);
        ASSERT_TRUE(rig.device().waitQueued(kIn, 1));
        int64_t started = rig.now();
        // The first watchdog has run its course; the second read is intact.
        EXPECT_FALSE(b->wait(emu::kSecond));
        EXPECT_EQ(rig.device().queued(kIn), 1u);

        rig.printer().pushInMessage("xyz");
        ASSERT_TRUE(rig.device().releaseOne(kIn));
        ASSERT_TRUE(b->wait());
        EXPECT_LT(rig.now() - started, 2 * emu::kSecond);

        EXPECT_EQ(a->result().status, STATUS_SUCCESS);
        EXPECT_EQ(a->result().information, 2u);
        EXPECT_EQ(b->result().status, STATUS_SUCCESS);
        EXPECT_EQ(b->result().information, 3u);
        rig.ExpectIdle();
    }
    EXPECT_EQ(rig.Finish(), "");
}

// The printer answers at the very moment the time-out expires: whichever
// wins, the read ends once, either with the message or cancelled with none
// of it.
TEST(ReadRace, AnswerAtTheTimeOutEndsTheReadOnce)
{
    ReadRig rig;
    ASSERT_TRUE(rig.started());
    rig.SetTimeout(100);
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        if (rig.printer().pendingInMessages() == 0) {
            rig.printer().pushInMessage(Pattern(20, round));
        }
        rig.device().addFault(emu::UsbFault::delayed(kIn, 100 * emu::kMillisecond));
        std::vector<std::uint8_t> buffer(64);

        emu::IoResult result = rig.in().read(buffer.data(), 64);

        if (result.status == STATUS_SUCCESS) {
            EXPECT_EQ(result.information, 20u);
        } else {
            EXPECT_EQ(result.status, STATUS_CANCELLED) << emu::statusName(result.status);
            EXPECT_EQ(result.information, 0u);
        }
        rig.device().clearFaults();
        rig.ExpectIdle();
    }
    EXPECT_EQ(rig.Finish(), "");
}

// ---------------------------------------------------------------------------
// A stalled IN pipe.
// ---------------------------------------------------------------------------

TEST(ReadStall, PipeIsResetAndThePortCheckedWhenTheResetFails)
{
    for (bool resetFails : {false, true}) {
        SCOPED_TRACE(resetFails ? "reset fails" : "reset works");
        ReadRig rig;
        ASSERT_TRUE(rig.started());
        rig.device().setCompletionMode(kIn, emu::CompletionMode::Inline);
        rig.device().addFault(emu::UsbFault::stall(kIn));
        if (resetFails) {
            rig.device().addFault(
                emu::UsbFault::failFunction(URB_FUNCTION_RESET_PIPE, STATUS_UNSUCCESSFUL));
        }
        std::vector<std::uint8_t> buffer(64);

        emu::IoResult result = rig.in().read(buffer.data(), 64);

        EXPECT_FALSE(NT_SUCCESS(result.status)) << emu::statusName(result.status);
        EXPECT_EQ(result.information, 0u);
        EXPECT_EQ(rig.Count(URB_FUNCTION_RESET_PIPE), 1u);
        EXPECT_EQ(rig.CountControlCode(IOCTL_INTERNAL_USB_GET_PORT_STATUS), resetFails ? 1u : 0u);
        if (!resetFails) {
            EXPECT_FALSE(rig.device().halted(kIn));
            rig.printer().pushInMessage("ok");
            emu::IoResult again = rig.in().read(buffer.data(), 64);
            EXPECT_EQ(again.status, STATUS_SUCCESS);
            EXPECT_EQ(again.information, 2u);
        }
        rig.ExpectIdle();
        EXPECT_EQ(rig.Finish(), "");
    }
}

// ---------------------------------------------------------------------------
// Removal while reads and watchdogs are under way.
// ---------------------------------------------------------------------------

enum class Removal { Remove, SurpriseThenRemove, UnplugThenRemove };
enum class Moment { Pending, AfterAPacket, WatchdogWaiting, SecondReadWaiting };

struct RemovalCase {
    const char *name;
    Removal removal;
    Moment moment;
};

class ReadRemoval : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(ReadRemoval, EndsTheReadsAndLeavesNothingRunning)
{
    const RemovalCase &c = GetParam();
    for (int round = 0; round < 15; round++) {
        SCOPED_TRACE(round);
        ReadRig rig;
        ASSERT_TRUE(rig.started());
        if (c.moment == Moment::WatchdogWaiting) {
            rig.SetTimeout(60000);
        }
        rig.device().setCompletionMode(kIn, emu::CompletionMode::Held);
        std::vector<std::uint8_t> buffer(200);
        std::unique_ptr<ReaderThread> second;

        auto read = rig.in().readAsync(buffer.data(), 200);
        ASSERT_TRUE(rig.device().waitQueued(kIn, 1));
        ULONG arrived = 0;
        if (c.moment == Moment::AfterAPacket) {
            rig.printer().pushInMessage(Pattern(100));
            ASSERT_TRUE(rig.device().releaseOne(kIn));
            ASSERT_TRUE(rig.device().waitQueued(kIn, 1));
            arrived = 64;
        }
        if (c.moment == Moment::SecondReadWaiting) {
            second = std::make_unique<ReaderThread>(rig.in(), 200);
            EXPECT_FALSE(second->wait(emu::kMillisecond));
        }

        switch (c.removal) {
        case Removal::Remove:
            break;
        case Removal::SurpriseThenRemove:
            EXPECT_EQ(rig.machine().pnp().sendPnp(rig.device().pdo(), IRP_MN_SURPRISE_REMOVAL).status,
                      STATUS_SUCCESS);
            // Surprise removal has ended the read already.
            EXPECT_TRUE(read->done());
            break;
        case Removal::UnplugThenRemove:
            rig.device().disconnect();
            EXPECT_EQ(rig.machine().pnp().sendPnp(rig.device().pdo(), IRP_MN_SURPRISE_REMOVAL).status,
                      STATUS_SUCCESS);
            break;
        }
        rig.Remove();

        ASSERT_TRUE(read->wait());
        NTSTATUS status = read->result().status;
        if (c.removal == Removal::UnplugThenRemove) {
            // Gone before the abort: the packet on the bus ends with the
            // device, and the read with it.
            EXPECT_TRUE(status == STATUS_DEVICE_NOT_CONNECTED ||
                        (arrived != 0 && status == STATUS_SUCCESS) || status == STATUS_CANCELLED)
                << emu::statusName(status);
        } else if (arrived != 0) {
            EXPECT_EQ(status, STATUS_SUCCESS) << emu::statusName(status);
            EXPECT_EQ(read->result().information, arrived);
            EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + arrived),
                      Pattern(arrived));
        } else {
            EXPECT_EQ(status, STATUS_CANCELLED) << emu::statusName(status);
            EXPECT_EQ(read->result().information, 0u);
        }
        if (second != nullptr) {
            ASSERT_TRUE(second->wait());
            EXPECT_EQ(second->result().status, STATUS_DELETE_PENDING)
                << emu::statusName(second->result().status);
        }
        EXPECT_EQ(rig.Finish(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ReadRemoval,
    ::testing::Values(
        RemovalCase{"RemoveWhilePending", Removal::Remove, Moment::Pending},
        RemovalCase{"RemoveAfterAPacket", Removal::Remove, Moment::AfterAPacket},
        RemovalCase{"RemoveDuringWatchdogWait", Removal::Remove, Moment::WatchdogWaiting},
        RemovalCase{"RemoveWithASecondReadWaiting", Removal::Remove, Moment::SecondReadWaiting},
        RemovalCase{"SurpriseWhilePending", Removal::SurpriseThenRemove, Moment::Pending},
        RemovalCase{"SurpriseAfterAPacket", Removal::SurpriseThenRemove, Moment::AfterAPacket},
        RemovalCase{"SurpriseDuringWatchdogWait", Removal::SurpriseThenRemove,
                    Moment::WatchdogWaiting},
        RemovalCase{"SurpriseWithASecondReadWaiting", Removal::SurpriseThenRemove,
                    Moment::SecondReadWaiting},
        RemovalCase{"UnplugWhilePending", Removal::UnplugThenRemove, Moment::Pending},
        RemovalCase{"UnplugAfterAPacket", Removal::UnplugThenRemove, Moment::AfterAPacket},
        RemovalCase{"UnplugDuringWatchdogWait", Removal::UnplugThenRemove,
                    Moment::WatchdogWaiting}),
    [](const ::testing::TestParamInfo<RemovalCase> &info) { return info.param.name; });

// After a surprise removal no read starts.
TEST(ReadRemoval, ReadAfterSurpriseRemovalIsRefused)
{
    ReadRig rig;
    ASSERT_TRUE(rig.started());
    ASSERT_EQ(rig.machine().pnp().sendPnp(rig.device().pdo(), IRP_MN_SURPRISE_REMOVAL).status,
              STATUS_SUCCESS);
    rig.printer().pushInMessage("late");
    std::vector<std::uint8_t> buffer(64);

    EXPECT_EQ(rig.in().read(buffer.data(), 64).status, STATUS_DELETE_PENDING);
    EXPECT_TRUE(rig.InLengths().empty());
    EXPECT_EQ(rig.Finish(), "");
}

}  // namespace

namespace {

// Every allocation of a read, and its watchdog thread, failed once in turn:
// the read fails with nothing moved, or goes on (without a time-out when only
// its watchdog could not be set up); nothing leaks.
TEST(ReadAllocationFailures, EachFailedOnce)
{
    const char *routines[] = {"ExAllocatePoolWithTag", "IoAllocateMdl", "PsCreateSystemThread"};
    for (const char *routine : routines) {
        uint64_t callsPerRead;
        {
            ReadRig rig;
            ASSERT_TRUE(rig.started());
            rig.SetTimeout(2000);
            rig.printer().pushInMessage("abc");
            std::vector<std::uint8_t> buffer(64);
            uint64_t before = rig.machine().faults().calls(routine);
            ASSERT_EQ(rig.in().read(buffer.data(), 64).status, STATUS_SUCCESS);
            callsPerRead = rig.machine().faults().calls(routine) - before;
            ASSERT_EQ(rig.Finish(), "");
        }
        ASSERT_GT(callsPerRead, 0u) << routine;

        for (uint64_t n = 1; n <= callsPerRead; n++) {
            SCOPED_TRACE(std::string(routine) + " call " + std::to_string(n));
            ReadRig rig;
            ASSERT_TRUE(rig.started());
            rig.SetTimeout(2000);
            rig.printer().pushInMessage("abc");
            std::vector<std::uint8_t> buffer(64);
            rig.machine().faults().add(emu::FaultRule::nthCall(routine, n));

            emu::IoResult result = rig.in().read(buffer.data(), 64);

            EXPECT_EQ(rig.machine().faults().injected().size(), 1u);
            if (result.status == STATUS_SUCCESS) {
                EXPECT_EQ(result.information, 3u);
                EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "abc");
            } else {
                EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES);
                EXPECT_EQ(result.information, 0u);
                EXPECT_TRUE(rig.InLengths().empty());
            }
            rig.ExpectIdle();
            EXPECT_EQ(rig.Finish(), "");
        }
    }
}

}  // namespace

namespace {

// Reads running freely on their own thread, with short time-outs and a
// printer that answers some of them, while the printer is surprise removed
// at a different moment each round; the handle is then closed and the device
// removed, as Plug and Play does. Every read ends with a status a read can
// have, and nothing is left running.
TEST(ReadRemoval, SurpriseRemovalWhileReadsRunFreely)
{
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        ReadRig rig;
        ASSERT_TRUE(rig.started());
        rig.SetTimeout(1 + round % 3);
        for (int i = 0; i < round % 5; i++) {
            rig.printer().pushInMessage(Pattern(60 + 5 * i, i));
        }
        std::atomic<bool> removing{false};
        std::vector<NTSTATUS> statuses;
        emu::SystemThread reader("reader", [&] {
            std::vector<std::uint8_t> buffer(200);
            for (int i = 0; i < 1000 && !removing; i++) {
                emu::IoResult r = rig.in().read(buffer.data(), 200);
                statuses.push_back(r.status);
                if (r.status != STATUS_SUCCESS && r.status != STATUS_CANCELLED) {
                    break;
                }
            }
        });
        rig.machine().clock().advance((round % 4) * emu::kMillisecond);
        removing = true;
        if (round % 2 == 1) {
            rig.device().disconnect();
        }
        EXPECT_EQ(rig.machine().pnp().sendPnp(rig.device().pdo(), IRP_MN_SURPRISE_REMOVAL).status,
                  STATUS_SUCCESS);
        ASSERT_TRUE(reader.join());
        for (NTSTATUS status : statuses) {
            EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED ||
                        status == STATUS_DELETE_PENDING || status == STATUS_DEVICE_NOT_CONNECTED)
                << emu::statusName(status);
        }
        rig.in().close();
        EXPECT_EQ(rig.Finish(), "");
    }
}

}  // namespace

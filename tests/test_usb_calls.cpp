// Calls to the USB stack below the function device and the device's
// configuration, on the emulated USB bus with the built-in printer. The driver
// is added and started by hand (no Plug and Play manager), so a test can pull
// the plug or break the port without a removal following.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cfk.h"
#include "emu/machine.h"
#include "emu/usb_bus.h"
#include "machine_fixture.h"
#include "timeout_window.h"

namespace {

// GET_DESCRIPTOR is request 6 and carries the descriptor type in the high byte of its value:
// 0x0200 >> 8 = 2 for a configuration. Transfers without a setup packet fail the first test, so
// the packet is not looked at for them.
bool IsConfigurationDescriptorRequest(const emu::UsbTransfer &transfer) {
  return transfer.setup && transfer.setup->request == 6 && (transfer.setup->value >> 8) == 2;
}

// The same test for type 1, the device descriptor, whose value is 0x0100.
bool IsDeviceDescriptorRequest(const emu::UsbTransfer &transfer) {
  return transfer.setup && transfer.setup->request == 6 && (transfer.setup->value >> 8) == 1;
}

// Builds the device stack by hand. SetUp makes a bus and loads the driver, Start plugs a printer
// and starts the driver on it, and Stop removes the driver's device again. Tests that run several
// cases call Start and Stop in pairs, because Start overwrites the pointers to the previous
// device.
class UsbCallsTest : public emu::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    bus_ = std::make_unique<emu::UsbBus>();
    driver_ = machine().pnp().loadDriver("VODEVUZA", DriverEntry);
    ASSERT_NE(driver_, nullptr);
  }

  // Plugs a printer, adds the driver's device above it and starts it.
  void Start(emu::PrinterDescription description = emu::defaultPrinterDescription()) {
    device_ = &bus_->plug(description);
    ASSERT_EQ(machine().pnp().addDevice(driver_, device_->pdo()), STATUS_SUCCESS);
    // The device attached directly above the PDO is the one the driver has just created in its
    // AddDevice routine.
    fdo_ = device_->pdo()->AttachedDevice;
    core_ = CfkGetCore(fdo_);
    ASSERT_EQ(machine().pnp().sendPnp(device_->pdo(), IRP_MN_START_DEVICE).status,
              STATUS_SUCCESS);
  }

  // Removes the driver's device; the printer stays plugged.
  void Stop() {
    // The null check makes a second call harmless: a test may have stopped the device already, and
    // TearDown calls this again.
    if (fdo_ != nullptr) {
      EXPECT_EQ(machine().pnp().sendPnp(device_->pdo(), IRP_MN_REMOVE_DEVICE).status,
                STATUS_SUCCESS);
      // The removal ends the device and its core record, so neither pointer may be used after it.
      fdo_ = nullptr;
      core_ = nullptr;
    }
  }

  void TearDown() override {
    // The order follows who depends on whom: the driver's device is removed while its bus still
    // exists, then the bus goes, and the driver is unloaded last.
    Stop();
    bus_.reset();
    if (driver_ != nullptr) {
      machine().pnp().unloadDriver(driver_);
    }
    MachineTest::TearDown();
  }

  std::vector<ULONG> ConfigurationRequestLengths() const {
    std::vector<ULONG> lengths;
    for (const emu::UsbTransfer &transfer : bus_->transfers()) {
      // Filtered by port because Stop leaves its printer plugged, so the bus can hold transfers of
      // printers from earlier cases.
      if (transfer.port == device_->port() && IsConfigurationDescriptorRequest(transfer)) {
        lengths.push_back(transfer.requested);
      }
    }
    return lengths;
  }

  std::string InterfaceLink() {
    std::vector<std::string> links = machine().user().interfaces(GUID_CLASS_VODEVUZA);
    EXPECT_EQ(links.size(), 1u);
    // EXPECT_EQ does not end the function, so an empty list has to be handled before the first
    // element is taken.
    return links.empty() ? std::string() : links[0];
  }

  NTSTATUS FetchConfiguration() {
    // The fetch replaces the descriptor buffer in the core record, and the configuration lock is
    // held around it.
    CfkAcquireConfigLock(fdo_);
    NTSTATUS status = CfkGetConfigurationDescriptor(fdo_);
    CfkReleaseConfigLock(fdo_);
    return status;
  }

  std::unique_ptr<emu::UsbBus> bus_;
  emu::UsbDevice *device_ = nullptr;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT fdo_ = nullptr;
  PCFK_CORE core_ = nullptr;
};

// A get-device-descriptor request of the test's own, for the submit routines.
struct DescriptorRequest {
  struct _URB_CONTROL_DESCRIPTOR_REQUEST urb {};
  USB_DEVICE_DESCRIPTOR descriptor{};

  DescriptorRequest() {
    PURB request = reinterpret_cast<PURB>(&urb);
    // The URB points at the descriptor inside the same object, so the object must stay in place
    // and alive until the request has ended.
    UsbBuildGetDescriptorRequest(request, (USHORT)sizeof(urb), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 &descriptor, NULL, sizeof(descriptor), NULL);
  }
  PURB get() { return reinterpret_cast<PURB>(&urb); }
};

//
// Synchronous submission.
//

TEST_F(UsbCallsTest, TimedSubmissionGivesUpAfterOneSecond) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    bool timed;
    int64_t deviceDelay;
    NTSTATUS expected;
    int64_t minElapsed, maxElapsed;
  };
  const Case cases[] = {
      {false, 0, STATUS_SUCCESS, 0, 0},
      {true, 0, STATUS_SUCCESS, 0, 0},
      {false, 2 * emu::kSecond, STATUS_SUCCESS, 2 * emu::kSecond, 2 * emu::kSecond},
      {true, 2 * emu::kSecond, STATUS_CANCELLED, emu::kSecond, 2 * emu::kSecond - 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "timed=" << c.timed << " delay=" << c.deviceDelay);
    if (c.deviceDelay != 0) {
      // Endpoint 0 is the control endpoint, over which the descriptor request travels.
      device_->addFault(emu::UsbFault::delayed(0, c.deviceDelay));
    }
    DescriptorRequest request;
    int64_t before = machine().clock().now();
    NTSTATUS status = c.timed ? CfkCallUsbdTimed(fdo_, request.get()) : CfkCallUsbd(fdo_, request.get());
    int64_t elapsed = machine().clock().now() - before;

    EXPECT_EQ(status, c.expected) << emu::statusName(status);
    EXPECT_GE(elapsed, c.minElapsed);
    EXPECT_LE(elapsed, c.maxElapsed);
    // A cancelled request has no descriptor to check.
    if (NT_SUCCESS(c.expected)) {
      EXPECT_EQ(request.descriptor.bDescriptorType, USB_DEVICE_DESCRIPTOR_TYPE);
    }
    // Keeps one case's delay from reaching the next.
    device_->clearFaults();
  }
}

//
// Port status and port reset.
//

TEST_F(UsbCallsTest, PortIsResetOnlyWhenConnectedButNotEnabled) {
  struct Case {
    const char *name;
    bool disable;
    bool unplug;
    ULONG expectedPortStatus;
    uint32_t expectedResets;
  };
  const Case cases[] = {
      {"connected and enabled", false, false, USBD_PORT_CONNECTED | USBD_PORT_ENABLED, 0},
      {"connected, not enabled", true, false, USBD_PORT_CONNECTED, 1},
      {"not connected", false, true, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case plugs a new printer, so its count of port resets starts from zero.
    ASSERT_NO_FATAL_FAILURE(Start());
    if (c.disable) {
      device_->setPortEnabled(false);
    }
    if (c.unplug) {
      device_->disconnect();
    }
    ULONG portStatus = 0xFFFF;
    EXPECT_EQ(CfkGetPortStatus(fdo_, &portStatus), STATUS_SUCCESS);
    EXPECT_EQ(portStatus, c.expectedPortStatus);

    // The routine finds out the port's state for itself and succeeds in all three cases, so the
    // reset count is what tells them apart.
    EXPECT_EQ(CfkResetIfPortDisabled(fdo_, NULL), STATUS_SUCCESS);
    EXPECT_EQ(device_->portResets(), c.expectedResets);
    if (c.disable) {
      EXPECT_EQ(device_->portStatus(), static_cast<ULONG>(USBD_PORT_CONNECTED | USBD_PORT_ENABLED));
    }
    Stop();
  }
}

TEST_F(UsbCallsTest, FailedPortStatusQueryLeavesTheStatusZeroAndResetsNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A disabled port is the one that would be reset, so the zero count at the end shows that a
  // failed query stops the routine before that step.
  device_->setPortEnabled(false);
  // Two failures, one for the direct query and one for the query made by CfkResetIfPortDisabled.
  device_->addFault(emu::UsbFault::failControlCode(IOCTL_INTERNAL_USB_GET_PORT_STATUS,
                                                   STATUS_IO_DEVICE_ERROR)
                        .times(2));
  ULONG portStatus = 0xFFFF;
  EXPECT_EQ(CfkGetPortStatus(fdo_, &portStatus), STATUS_IO_DEVICE_ERROR);
  // The output is cleared even on failure: the 0xFFFF put there beforehand is gone.
  EXPECT_EQ(portStatus, 0u);
  EXPECT_EQ(CfkResetIfPortDisabled(fdo_, NULL), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(device_->portResets(), 0u);
}

// Through the control code: a reset that fails ends the request once, with
// the reset's failure, completed by the dispatch routine.
TEST_F(UsbCallsTest, FailedPortResetEndsTheControlRequestOnceWithItsStatus) {
  ASSERT_NO_FATAL_FAILURE(Start());
  emu::UserFile file;
  ASSERT_EQ(machine().user().open(InterfaceLink(), file), STATUS_SUCCESS);
  // With the port enabled no reset would be sent, and the fault below would have nothing to fail.
  device_->setPortEnabled(false);
  device_->addFault(
      emu::UsbFault::failControlCode(IOCTL_INTERNAL_USB_RESET_PORT, STATUS_UNSUCCESSFUL));

  emu::IoResult result = file.ioctl(IOCTL_VORLA_RESET_PORT, nullptr, 0, nullptr, 0);
  EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(result.information, 0u);

  // The port is still disabled; now the reset goes through.
  result = file.ioctl(IOCTL_VORLA_RESET_PORT, nullptr, 0, nullptr, 0);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(device_->portResets(), 1u);
  EXPECT_EQ(file.close(), STATUS_SUCCESS);
}

//
// Descriptors.
//

// Pads the configuration with class descriptors to the given total length.
emu::PrinterDescription PrinterWithConfigurationOf(size_t totalLength) {
  emu::PrinterDescription description = emu::defaultPrinterDescription();
  size_t length = emu::buildConfigurationDescriptor(description).size();
  // Adds descriptors until the total is reached. From the 32-byte default, 600 needs 568 more: 255
  // + 255 + 58.
  while (length < totalLength) {
    // A descriptor states its length in one byte, hence the limit of 255. Two of its bytes are the
    // length and the type, so the last piece must be at least 2 bytes long.
    size_t piece = std::min<size_t>(255, totalLength - length);
    description.configuration.extra.push_back(
        emu::ExtraDescriptor{0x24, std::vector<std::uint8_t>(piece - 2, 0)});
    length += piece;
  }
  return description;
}

TEST_F(UsbCallsTest, ConfigurationDescriptorIsReadWithItsFullLength) {
  struct Case {
    size_t totalLength;
    std::vector<ULONG> requests;
    ULONG bufferLength;
  };
  // The first request asks for 521 bytes. If the descriptor's wTotalLength is larger, as with 600,
  // a second request asks for that length. The buffer length recorded is that of the last request,
  // so it is 521 even for a 32-byte descriptor.
  const Case cases[] = {
      {32, {521}, 521},
      {521, {521}, 521},
      {600, {521, 600}, 600},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.totalLength);
    emu::PrinterDescription description = PrinterWithConfigurationOf(c.totalLength);
    // Checks the padding helper first, so that a wrong total is not mistaken for a driver error.
    ASSERT_EQ(emu::buildConfigurationDescriptor(description).size(), c.totalLength);
    ASSERT_NO_FATAL_FAILURE(Start(description));

    // At start, and again at every fetch, which replaces the buffer.
    EXPECT_EQ(ConfigurationRequestLengths(), c.requests);
    EXPECT_EQ(core_->ConfigDescriptorLength, c.bufferLength);
    EXPECT_EQ(core_->ConfigDescriptor->wTotalLength, c.totalLength);
    bus_->clearTransfers();
    EXPECT_EQ(FetchConfiguration(), STATUS_SUCCESS);
    EXPECT_EQ(ConfigurationRequestLengths(), c.requests);
    EXPECT_EQ(core_->ConfigDescriptorLength, c.bufferLength);

    Stop();
  }
}

TEST_F(UsbCallsTest, DeviceThatSendsNoConfigurationIsAskedOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Changed only after the start, which needs a proper configuration descriptor to succeed.
  device_->printer().update([](emu::PrinterDescription &description) {
    description.rawConfigurationDescriptor = std::vector<std::uint8_t>{};
  });
  bus_->clearTransfers();

  // The status is left unchecked. The test is about how many requests go out and what the buffer
  // holds.
  FetchConfiguration();
  // A total length of zero is not more than 521, so no second request follows.
  EXPECT_EQ(ConfigurationRequestLengths(), std::vector<ULONG>{521});
  ASSERT_NE(core_->ConfigDescriptor, nullptr);
  // Bytes the device did not send read as zero.
  EXPECT_EQ(core_->ConfigDescriptor->wTotalLength, 0);
  EXPECT_EQ(core_->ConfigDescriptor->bLength, 0);
}

TEST_F(UsbCallsTest, DeviceDescriptorIsReadOnceAndCached) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NE(core_->DeviceDescriptor, nullptr);
  // Kept as a pointer: the same address after the second call shows that the descriptor was
  // neither freed nor read anew.
  PUSB_DEVICE_DESCRIPTOR cached = core_->DeviceDescriptor;
  EXPECT_EQ(cached->bLength, 18);
  EXPECT_EQ(cached->bDescriptorType, USB_DEVICE_DESCRIPTOR_TYPE);
  EXPECT_EQ(cached->idVendor, emu::defaultPrinterDescription().device.vendorId);

  bus_->clearTransfers();
  EXPECT_EQ(CfkGetDeviceDescriptor(fdo_), STATUS_SUCCESS);
  EXPECT_EQ(core_->DeviceDescriptor, cached);
  for (const emu::UsbTransfer &transfer : bus_->transfers()) {
    EXPECT_FALSE(IsDeviceDescriptorRequest(transfer)) << transfer.describe();
  }
}

// Compares the driver's pipe table with what the bus holds: the same configuration and pipe
// handles, the driver's 4096-byte limit on both pipes, and no pipe marked open yet.
TEST_F(UsbCallsTest, SelectionGivesEveryPipeTheDriversTransferSize) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NE(core_->Interface, nullptr);
  ASSERT_NE(core_->PipeOpenFlags, nullptr);
  EXPECT_EQ(core_->ConfigurationHandle, device_->configurationHandle());
  ASSERT_EQ(core_->Interface->NumberOfPipes, 2u);
  for (ULONG i = 0; i < core_->Interface->NumberOfPipes; i++) {
    const USBD_PIPE_INFORMATION &pipe = core_->Interface->Pipes[i];
    EXPECT_EQ(pipe.MaximumTransferSize, 4096u);
    EXPECT_EQ(pipe.PipeHandle, device_->pipeHandle(pipe.EndpointAddress));
    EXPECT_EQ(core_->PipeOpenFlags[i], 0);
  }
  // The order is relied on elsewhere: an open of "\\PIPE0" or "\\PIPE1" marks the flag with that
  // index.
  EXPECT_EQ(core_->Interface->Pipes[0].EndpointAddress, 0x01);
  EXPECT_EQ(core_->Interface->Pipes[1].EndpointAddress, 0x82);
}

//
// Pipe abort, unconfigure and release.
//

TEST_F(UsbCallsTest, FailedAbortLeavesThatPipeAndTheLaterOnesOpen) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string link = InterfaceLink();
  emu::UserFile out, in;
  ASSERT_EQ(machine().user().open(link + "\\PIPE0", out), STATUS_SUCCESS);
  ASSERT_EQ(machine().user().open(link + "\\PIPE1", in), STATUS_SUCCESS);
  ASSERT_EQ(core_->OpenPipeCount, 2u);

  // Fails one abort. It hits pipe 0, and pipe 1 keeps its flag because the routine stops there.
  // The next call finds both pipes still marked and can finish the work.
  device_->addFault(emu::UsbFault::failFunction(URB_FUNCTION_ABORT_PIPE, STATUS_UNSUCCESSFUL));
  EXPECT_EQ(CfkAbortPipes(fdo_), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(core_->PipeOpenFlags[0], 1);
  EXPECT_EQ(core_->PipeOpenFlags[1], 1);
  EXPECT_EQ(core_->OpenPipeCount, 2u);

  EXPECT_EQ(CfkAbortPipes(fdo_), STATUS_SUCCESS);
  EXPECT_EQ(core_->PipeOpenFlags[0], 0);
  EXPECT_EQ(core_->PipeOpenFlags[1], 0);
  // An abort clears the flags and the count although both handles are still open, which is why the
  // closes below must not count down a second time.
  EXPECT_EQ(core_->OpenPipeCount, 0u);

  // Nothing left to abort: no request goes out.
  bus_->clearTransfers();
  EXPECT_EQ(CfkAbortPipes(fdo_), STATUS_SUCCESS);
  EXPECT_TRUE(bus_->transfers().empty());

  // Closing the aborted handles changes no count.
  EXPECT_EQ(out.close(), STATUS_SUCCESS);
  EXPECT_EQ(in.close(), STATUS_SUCCESS);
  EXPECT_EQ(core_->OpenPipeCount, 0u);
}

TEST_F(UsbCallsTest, UnconfigureKeepsDescriptorsAndTables) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Kept to show that the table is the same block afterwards and not a new one with equal
  // contents.
  PUSBD_INTERFACE_INFORMATION interfaceInfo = core_->Interface;
  EXPECT_EQ(CfkUnconfigureDevice(fdo_), STATUS_SUCCESS);
  EXPECT_FALSE(device_->configured());
  EXPECT_EQ(core_->Interface, interfaceInfo);
  EXPECT_NE(core_->ConfigDescriptor, nullptr);
  EXPECT_NE(core_->DeviceDescriptor, nullptr);
}

TEST_F(UsbCallsTest, ReleaseEmptiesTheRecordAndASecondReleaseFindsNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Counted before the release so that the test sees memory actually returned and not just
  // pointers cleared.
  size_t blocks = machine().livePoolBlocks();

  CfkReleaseDevice(fdo_);
  EXPECT_EQ(core_->DeviceDescriptor, nullptr);
  EXPECT_EQ(core_->ConfigDescriptor, nullptr);
  EXPECT_EQ(core_->ConfigDescriptorLength, 0u);
  EXPECT_EQ(core_->Interface, nullptr);
  EXPECT_EQ(core_->PipeOpenFlags, nullptr);
  EXPECT_EQ(core_->StagedChunks, nullptr);
  EXPECT_TRUE(machine().user().interfaces(GUID_CLASS_VODEVUZA).empty());
  size_t afterFirst = machine().livePoolBlocks();
  EXPECT_LT(afterFirst, blocks);

  CfkReleaseDevice(fdo_);
  // An equal count shows that the second release freed nothing more, which depends on the first
  // one having nulled each pointer it freed.
  EXPECT_EQ(machine().livePoolBlocks(), afterFirst);

  bus_->clearTransfers();
  // The pipe tables are gone by now, so the abort has to accept null tables and send nothing.
  EXPECT_EQ(CfkAbortPipes(fdo_), STATUS_SUCCESS);
  EXPECT_TRUE(bus_->transfers().empty());
}

// Every pool allocation of these operations, failed one at a time, ends the
// operation with STATUS_INSUFFICIENT_RESOURCES; the end checks find no leak.
TEST_F(UsbCallsTest, EveryFailedAllocationIsReportedAndLeaksNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());

  struct Case {
    const char *name;
    // Selects which allocations may fail: those with this pool tag, or with 0 those made inside
    // USBD_CreateConfigurationRequest.
    uint32_t tag;
    std::function<NTSTATUS()> run;
  };
  const Case cases[] = {
      {"device descriptor", CFK_POOL_TAG,
       [&] {
         // The descriptor is cached, so it is dropped first. Otherwise the call would find it
         // there and allocate nothing.
         if (core_->DeviceDescriptor != nullptr) {
           CfkFreePool(core_->DeviceDescriptor);
           core_->DeviceDescriptor = nullptr;
         }
         return CfkGetDeviceDescriptor(fdo_);
       }},
      {"configuration descriptor", CFK_POOL_TAG, [&] { return FetchConfiguration(); }},
      {"configure", CFK_POOL_TAG, [&] { return CfkConfigureDevice(fdo_); }},
      {"configure, select request", 0, [&] { return CfkConfigureDevice(fdo_); }},
      {"reset pipe", CFK_POOL_TAG, [&] { return CfkResetPipe(fdo_, &core_->Interface->Pipes[0]); }},
      {"abort pipes", CFK_POOL_TAG,
       [&] {
         // Both pipes open, as two handles leave them.
         core_->PipeOpenFlags[0] = core_->PipeOpenFlags[1] = 1;
         core_->OpenPipeCount = 2;
         return CfkAbortPipes(fdo_);
       }},
      {"unconfigure", CFK_POOL_TAG, [&] { return CfkUnconfigureDevice(fdo_); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unsigned failures = 0;
    // Fails the first matching allocation, then the second, and so on. Once n exceeds the number
    // the operation makes, no fault is injected, the run must succeed and the loop ends. 20 is an
    // upper bound that stops an endless search.
    for (uint64_t n = 1; n < 20; n++) {
      emu::FaultRule rule = emu::FaultRule::nthCall("ExAllocatePoolWithTag", n);
      if (c.tag != 0) {
        rule = rule.withTag(c.tag);
      } else {
        rule = rule.withSite("USBD_CreateConfigurationRequest");
      }
      size_t injectedBefore = machine().faults().injected().size();
      size_t id = machine().faults().add(rule);
      NTSTATUS status = c.run();
      // Removed before the result is looked at, so the rule cannot reach the next run.
      machine().faults().remove(id);
      if (machine().faults().injected().size() == injectedBefore) {
        EXPECT_EQ(status, STATUS_SUCCESS) << emu::statusName(status);
        break;
      }
      failures++;
      EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << n;
    }
    // Without this a filter that matches no allocation would pass on its first run, with nothing
    // tested.
    EXPECT_GT(failures, 0u);
  }
  // The pipe tables are still a matching pair, with nothing open.
  ASSERT_NE(core_->Interface, nullptr);
  ASSERT_NE(core_->PipeOpenFlags, nullptr);
  EXPECT_EQ(core_->OpenPipeCount, 0u);
}

// The lower driver completes the timed request in the window between the end
// of the one-second wait and the cancel: the request must still be alive when
// it is cancelled, and the result is the status the lower driver gave it, as
// for a request that is cancelled while the lower driver holds it.
TEST_F(UsbCallsTest, TimedSubmissionCompletedRightAtTheTimeOutIsCancelledWhileAlive) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Stands in for the USB stack, so that the test decides when the timed request is completed.
  emu::testing::HoldingDevice lower;
  // Puts the real lower device back on every way out. It is declared after the holding device and
  // so is destroyed before it, and the removal in TearDown then goes to the real bus.
  struct Restore {
    PCFK_CORE core;
    PDEVICE_OBJECT bus;
    ~Restore() { core->LowerDevice = bus; }
  } restore{core_, core_->LowerDevice};
  core_->LowerDevice = lower.device();

  struct Case {
    const char *name;
    bool completedInWindow;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"completed right after the time-out", true, STATUS_DEVICE_DATA_ERROR},
      {"still held at the time-out", false, STATUS_CANCELLED},
  };
  int sent = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Armed before the call, because the window opens while CfkCallUsbdTimed is still running. In
    // the other case nothing is armed and the request is held until it is cancelled.
    if (c.completedInWindow) lower.completeInNextTimeoutWindow(STATUS_DEVICE_DATA_ERROR);
    size_t irpsBefore = machine().liveIrps();
    DescriptorRequest request;
    int64_t before = machine().clock().now();
    NTSTATUS status = CfkCallUsbdTimed(fdo_, request.get());
    EXPECT_EQ(status, c.expected) << emu::statusName(status);
    // Both cases take the full second exactly, since the completion comes after the wait has
    // ended.
    EXPECT_EQ(machine().clock().now() - before, emu::kSecond);
    // One request per case: a time-out does not lead to a retry.
    EXPECT_EQ(lower.received(), ++sent);
    // The IRP has to be gone after either outcome, and the next line checks that it was not
    // touched once it was no longer valid.
    EXPECT_EQ(machine().liveIrps(), irpsBefore);
    EXPECT_EQ(machine().verifier().count(emu::Rule::IrpInvalid), 0u);
  }
}

}  // namespace

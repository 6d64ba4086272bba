// The bus's observer, which a capture is built on: every request the driver
// sends is reported once as it reaches the bus and once as it ends, under an
// id of its own, with the OUT data as the host sent it and the IN data as
// the device returned it.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "emu/usb_bus.h"
#include "printer_fixture.h"
#include "test_usb_requests.h"

namespace {

using emu::UsbUrbEvent;
using vodevuza::test::kInPipe;
using vodevuza::test::kOutPipe;
using vodevuza::test::PrinterFixture;

// Gathers the bus's events into events_, with mutex_ held both where the observer appends and
// where a test reads. Tests don't look at the raw list to match ends: Requests() pairs the events
// by irpId, and the tests check the pairs.
class UsbObserverTest : public PrinterFixture {
 protected:
  // Leaves plugging to the tests, which call Plug() once SetUp() has installed the observer. The
  // requests sent while the printer is being set up, such as SELECT_CONFIGURATION, are then in the
  // record too.
  bool PlugAtSetUp() const override { return false; }

  void SetUp() override {
    PrinterFixture::SetUp();
    pnp().usbBus().setObserver([this](const UsbUrbEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    });
  }
  void TearDown() override {
    // The observer holds this and writes to events_, so it goes before the base tears the rest
    // down.
    pnp().usbBus().setObserver({});
    PrinterFixture::TearDown();
  }

  // Returns a copy made under the lock, so a caller can walk it without holding mutex_ while the
  // bus may still be appending.
  std::vector<UsbUrbEvent> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The events paired by id; fails the test on a completion without a
  // submission, a second submission or completion, or a completion before
  // its submission.
  struct Request {
    UsbUrbEvent submit;
    UsbUrbEvent complete;
    // While this is false, complete is a default event and its fields mean nothing.
    bool ended = false;
  };
  // The result is in order of submission. For submit 7, submit 8, complete 7, index becomes {7: 0,
  // 8: 1} and the completion lands in requests[0], leaving requests[1] open. Positions are kept
  // rather than pointers because push_back may move the elements.
  std::vector<Request> Requests() {
    std::vector<Request> requests;
    std::map<std::uint64_t, size_t> index;
    for (const UsbUrbEvent& event : Events()) {
      if (event.stage == UsbUrbEvent::Stage::Submit) {
        EXPECT_EQ(index.count(event.irpId), 0u) << "id " << event.irpId << " submitted twice";
        index[event.irpId] = requests.size();
        requests.push_back(Request{event, {}, false});
        continue;
      }
      auto it = index.find(event.irpId);
      if (it == index.end()) {
        // ADD_FAILURE and EXPECT let the function go on; an ASSERT would not compile here, as it
        // returns without a value. The continue keeps the end iterator from being dereferenced
        // below.
        ADD_FAILURE() << "id " << event.irpId << " completed without a submission";
        continue;
      }
      Request& request = requests[it->second];
      EXPECT_FALSE(request.ended) << "id " << event.irpId << " completed twice";
      // Equal times are allowed: a request answered at once ends at the time it was submitted.
      EXPECT_LE(request.submit.time, event.time);
      EXPECT_EQ(request.submit.function, event.function);
      EXPECT_EQ(request.submit.endpoint, event.endpoint);
      request.complete = event;
      request.ended = true;
    }
    return requests;
  }

 private:
  std::mutex mutex_;
  std::vector<UsbUrbEvent> events_;
};

// Runs one print job twice and one read through the driver, then rebuilds both data streams from
// the events alone and compares them with what was written and read.
TEST_F(UsbObserverTest, EveryRequestIsSubmittedAndCompletedOnceWithItsData) {
  Plug();
  std::vector<uint8_t> job = Pattern(10000, 7);
  {
    emu::UserFile out = OpenPipe(kOutPipe);
    ASSERT_EQ(Write(out, job).status, STATUS_SUCCESS);
    ASSERT_EQ(Write(out, job).status, STATUS_SUCCESS);  // IRPs reused, ids not
  }
  model().pushInMessage("READY");
  {
    emu::UserFile in = OpenPipe(kInPipe);
    char reply[64] = {};
    emu::IoResult read = in.read(reply, sizeof reply);
    ASSERT_EQ(read.status, STATUS_SUCCESS);
    ASSERT_EQ(std::string(reply, read.information), "READY");
  }

  std::vector<Request> requests = Requests();
  std::vector<uint8_t> sent;
  std::vector<uint8_t> read;
  // The checks in the loop depend on meeting a certain request. These flags make the test fail
  // when that request was never reported, instead of passing because nothing was checked.
  bool deviceDescriptor = false;
  bool deviceId = false;
  bool selected = false;
  for (const Request& request : requests) {
    SCOPED_TRACE(emu::urbFunctionName(request.submit.function));
    EXPECT_TRUE(request.ended) << "id " << request.submit.irpId << " never completed";
    const UsbUrbEvent& done = request.complete;
    if (request.submit.function == URB_FUNCTION_SELECT_CONFIGURATION) {
      // Answered at once: no transfer, both ends at the same time.
      selected = true;
      EXPECT_EQ(request.submit.transfer, UsbUrbEvent::Transfer::None);
      EXPECT_EQ(request.submit.time, done.time);
      EXPECT_EQ(done.usbdStatus, USBD_STATUS_SUCCESS);
    }
    if (request.submit.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
      EXPECT_EQ(request.submit.transfer, UsbUrbEvent::Transfer::Bulk);
      // Data is expected at one end only: an OUT transfer has it in the submission and an empty
      // completion, an IN transfer the reverse.
      if (!request.submit.in()) {
        EXPECT_EQ(request.submit.endpoint, 0x01);
        EXPECT_EQ(request.submit.data.size(), request.submit.requested);
        EXPECT_TRUE(done.data.empty());
        // Joining the pieces makes the check independent of how the driver splits a 10000-byte
        // write into transfers; the total must be 20000 bytes in order.
        sent.insert(sent.end(), request.submit.data.begin(), request.submit.data.end());
      } else {
        EXPECT_EQ(request.submit.endpoint, 0x82);
        EXPECT_TRUE(request.submit.data.empty());
        EXPECT_EQ(done.data.size(), done.transferred);
        read.insert(read.end(), done.data.begin(), done.data.end());
      }
    }
    if (request.submit.setup) {
      EXPECT_EQ(request.submit.transfer, UsbUrbEvent::Transfer::Control);
      // For a control transfer the endpoint is number 0 plus the direction bit of the request
      // type: 0xA1 & 0x80 gives 0x80, and a host-to-device type gives 0.
      EXPECT_EQ(request.submit.endpoint, request.submit.setup->requestType & 0x80);
      const emu::SetupPacket& setup = *request.submit.setup;
      // The high byte of value is the descriptor type and the low byte its index, so 0x0100 asks
      // for device descriptor 0, which is 18 bytes long.
      if (setup.requestType == 0x80 && setup.request == USB_REQUEST_GET_DESCRIPTOR &&
          setup.value == 0x0100) {
        deviceDescriptor = true;
        ASSERT_EQ(done.data.size(), 18u);
        EXPECT_EQ(done.data[0], 18);
        EXPECT_EQ(done.data[1], USB_DEVICE_DESCRIPTOR_TYPE);
      }
      // 0xA1 with request 0 is the printer class's GET_DEVICE_ID. Its answer starts with a
      // two-byte length, which is skipped to reach the text; a completion without data is passed
      // over.
      if (setup.requestType == 0xA1 && setup.request == 0 && !done.data.empty()) {
        deviceId = true;
        std::string text(done.data.begin() + 2, done.data.end());
        EXPECT_NE(text.find("MFG:"), std::string::npos) << text;
      }
    }
  }
  EXPECT_TRUE(deviceDescriptor);
  EXPECT_TRUE(deviceId);
  EXPECT_TRUE(selected);
  std::vector<uint8_t> twice = job;
  twice.insert(twice.end(), job.begin(), job.end());
  EXPECT_EQ(sent, twice);
  EXPECT_EQ(std::string(read.begin(), read.end()), "READY");
}

TEST_F(UsbObserverTest, ACancelledTransferEnds) {
  Plug();
  emu::UserFile in = OpenPipe(kInPipe);
  // Set before the read is sent, so the bus keeps the transfer and the cancel has something to
  // end.
  usb().setCompletionMode(0x82, emu::CompletionMode::Held);
  char buffer[16];
  auto pending = in.readAsync(buffer, sizeof buffer);
  // Waits until the transfer is in the device's queue, so the cancel meets it on the bus and not
  // on its way there.
  ASSERT_TRUE(usb().waitQueued(0x82, 1));
  EXPECT_TRUE(pending->cancel());
  ASSERT_TRUE(pending->wait());
  EXPECT_EQ(pending->result().status, STATUS_CANCELLED);
  in.close();

  // Other bulk transfers may be in the record, so the loop looks for one that was cancelled and
  // this flag proves it was found.
  bool cancelled = false;
  for (const Request& request : Requests()) {
    EXPECT_TRUE(request.ended) << emu::urbFunctionName(request.submit.function);
    if (request.submit.function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) continue;
    if (request.complete.usbdStatus != USBD_STATUS_CANCELED) continue;
    cancelled = true;
    EXPECT_EQ(request.submit.endpoint, 0x82);
    EXPECT_TRUE(request.complete.data.empty());
    EXPECT_EQ(request.complete.transferred, 0u);
  }
  EXPECT_TRUE(cancelled);
}

TEST_F(UsbObserverTest, NothingIsReportedOnceTheObserverIsRemoved) {
  // Undoes what SetUp() installed, before Plug() causes the first requests; an empty function
  // turns reporting off.
  pnp().usbBus().setObserver({});
  Plug();
  emu::UserFile out = OpenPipe(kOutPipe);
  ASSERT_EQ(Write(out, "quiet").status, STATUS_SUCCESS);
  EXPECT_TRUE(Events().empty());
}

// An abort is reported as submitted before the transfers it cancels end,
// and as completed after them: the order a reader of the capture needs.
class UsbObserverOrder : public usbtest::BusFixture {
 protected:
  void SetUp() override {
    usbtest::BusFixture::SetUp();
    // The base SetUp() has already plugged and started the printer, so the record begins with what
    // the test itself sends.
    bus_->setObserver([this](const UsbUrbEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    });
  }
  std::mutex mutex_;
  std::vector<UsbUrbEvent> events_;
};

TEST_F(UsbObserverOrder, AnAbortSurroundsTheTransfersItCancels) {
  configure();
  usbtest::Bytes buffer(64);
  const ULONG read = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
  URB one = usbtest::bulkUrb(in_, buffer.data(), 64, read);
  URB two = usbtest::bulkUrb(in_, buffer.data(), 64, read);
  usbtest::BusRequest r1(pdo_, &one), r2(pdo_, &two);
  ASSERT_EQ(r1.send(), STATUS_PENDING);  // nothing to read: NAKed
  ASSERT_EQ(r2.send(), STATUS_PENDING);
  // Both reads must be queued before the abort, or it might find just one to cancel.
  ASSERT_TRUE(device_->waitQueued(0x82, 2));
  URB abort = usbtest::pipeUrb(URB_FUNCTION_ABORT_PIPE, in_);
  usbtest::BusRequest abortRequest(pdo_, &abort);
  ASSERT_EQ(abortRequest.send(), STATUS_SUCCESS);
  // Removed before mutex_ is taken for the rest of the test: an event arriving then on this thread
  // would lock a non-recursive mutex twice.
  bus_->setObserver({});

  std::vector<std::string> order;
  std::lock_guard lock(mutex_);
  std::map<std::uint64_t, std::string> names;
  for (const UsbUrbEvent& event : events_) {
    // Drops the control requests of configure(), which don't use endpoint 0x82.
    if (event.endpoint != 0x82) continue;
    // The lookup inserts an empty name first, so names.size() already counts the new id: the first
    // read becomes "read1" and the second "read2". The same id finds its name again on completion.
    std::string& name = names[event.irpId];
    if (name.empty())
      name = event.function == URB_FUNCTION_ABORT_PIPE ? "abort"
                                                       : "read" + std::to_string(names.size());
    order.push_back(name + (event.stage == UsbUrbEvent::Stage::Submit ? " down" : " up"));
    if (event.function == URB_FUNCTION_ABORT_PIPE) {
      EXPECT_EQ(event.transfer, UsbUrbEvent::Transfer::None);
    } else if (event.stage == UsbUrbEvent::Stage::Complete) {
      EXPECT_EQ(event.usbdStatus, USBD_STATUS_CANCELED);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"read1 down", "read2 down", "abort down", "read1 up",
                                             "read2 up", "abort up"}));
}

// What the bus refuses at once is reported submitted and ended together,
// and nothing is read from it: not from a URB too short for its function,
// nor from a buffer no transfer moved.
TEST_F(UsbObserverOrder, RefusedRequestsEndAtOnceAndNothingIsReadFromThem) {
  configure();
  usbtest::Bytes data(32, 0x55);
  URB badPipe = usbtest::bulkUrb(reinterpret_cast<USBD_PIPE_HANDLE>(0x1234), data.data(), 32, 0);
  usbtest::BusRequest r1(pdo_, &badPipe);
  EXPECT_EQ(r1.send(), STATUS_INVALID_PARAMETER);
  URB shortUrb = usbtest::bulkUrb(out_, data.data(), 32, 0);
  // The length now covers the header alone. The function code is still within it, but the pipe
  // handle, buffer and transfer length lie beyond what the URB claims to hold.
  shortUrb.UrbHeader.Length = sizeof(struct _URB_HEADER);
  usbtest::BusRequest r2(pdo_, &shortUrb);
  EXPECT_EQ(r2.send(), STATUS_INVALID_PARAMETER);
  bus_->setObserver({});

  std::lock_guard lock(mutex_);
  std::vector<UsbUrbEvent> bulk;
  for (const UsbUrbEvent& event : events_)
    if (event.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) bulk.push_back(event);
  // Two refused requests with two events each. It is an ASSERT because the loop reads bulk[i + 1].
  ASSERT_EQ(bulk.size(), 4u);
  // Steps by pairs: 0 and 1 belong to the bad pipe handle, 2 and 3 to the short URB. Neighbours
  // sharing an id show that each request ended before the next was submitted.
  for (size_t i = 0; i < bulk.size(); i += 2) {
    EXPECT_EQ(bulk[i].stage, UsbUrbEvent::Stage::Submit);
    EXPECT_EQ(bulk[i + 1].stage, UsbUrbEvent::Stage::Complete);
    EXPECT_EQ(bulk[i].irpId, bulk[i + 1].irpId);
    EXPECT_NE(bulk[i + 1].usbdStatus, USBD_STATUS_SUCCESS);
    EXPECT_TRUE(bulk[i].data.empty());
    EXPECT_TRUE(bulk[i + 1].data.empty());
  }
  EXPECT_NE(bulk[0].irpId, bulk[2].irpId);
}

}  // namespace

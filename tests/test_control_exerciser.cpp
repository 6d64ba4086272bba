// A device path exerciser for the control interface: every control code with
// every shape of buffer on handles with and without a pipe, output addresses
// that are no user memory for the codes that take the requester's own
// address, random codes of every device type, function, method and access,
// several application threads at once with reads and writes in flight, and
// the ways out: query-stop and query-remove with their cancels, a stop and a
// restart, a surprise removal.
//
// Every answer is held against an oracle that knows, from the code, the
// handle, the lengths and the kind of output address, which statuses are
// allowed, the Information of a success and how many control transfers it
// costs; the bus's record must add up to exactly that. The verifier is on
// throughout, and the fixture's teardown fails a test on any message or leak.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cfk.h"
#include "emu/machine.h"
#include "emu/pnp_manager.h"
#include "emu/registry.h"
#include "emu/threads.h"
#include "emu/usb_bus.h"
#include "emu/user.h"
#include "printer_fixture.h"

namespace {

using vodevuza::test::kInPipe;
using vodevuza::test::kOutPipe;
using vodevuza::test::PrinterFixture;

constexpr uint8_t kFill = 0xEE;      // what the requester's buffers hold before
constexpr uint8_t kKernelFill = 0x5C;  // what the kernel block holds
constexpr size_t kGuard = 16;        // bytes past the output that nobody may touch
constexpr size_t kKernelBlockSize = 128;
constexpr ULONG kBlockTag = 0x43664578;  // "xEfC" in memory
constexpr ULONG kConfigFirstFetch = 521;  // what the driver asks for first
constexpr ULONG kMaxControlTransfer = 0xFFFF;
const char kMonitorKey[] =
    "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Control\\Print\\Monitors\\DA RED Avid";
const char kReply[] = "exerciser reply";  // one short packet on the IN pipe

// A small seeded generator, so a failing run can be replayed.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  ULONG below(ULONG bound) { return static_cast<ULONG>(next() % bound); }
  ULONG between(ULONG low, ULONG high) { return low + below(high - low + 1); }

 private:
  uint64_t state_;
};

// The seed of the randomized parts: VODEVUZA_EXERCISER_SEED replays a run.
uint64_t BaseSeed() {
  const char *text = std::getenv("VODEVUZA_EXERCISER_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 0) : 0x5EEDC0DEull;
}

//
// The control interface as the oracle knows it.
//

struct ControlCode {
  ULONG code;
  const char *name;
};

const ControlCode kCodes[] = {
    {IOCTL_PAR_QUERY_DEVICE_ID, "PAR_QUERY_DEVICE_ID"},
    {IOCTL_VORLA_GET_DEVICE_ID, "GET_DEVICE_ID"},
    {IOCTL_VORLA_GET_PORT_STATUS, "GET_PORT_STATUS"},
    {IOCTL_VORLA_SOFT_RESET, "SOFT_RESET"},
    {IOCTL_VORLA_GET_DEVICE_DESCRIPTOR, "GET_DEVICE_DESCRIPTOR"},
    {IOCTL_VORLA_GET_CONFIG_DESCRIPTOR, "GET_CONFIG_DESCRIPTOR"},
    {IOCTL_VORLA_RESET_PIPE, "RESET_PIPE"},
    {IOCTL_VORLA_RESET_PORT, "RESET_PORT"},
    {IOCTL_VORLA_GET_DEVICE_STATUS, "GET_DEVICE_STATUS"},
    {IOCTL_VORLA_GET_INTERFACE_STATUS, "GET_INTERFACE_STATUS"},
    {IOCTL_VORLA_GET_ENDPOINT_STATUS, "GET_ENDPOINT_STATUS"},
    {IOCTL_VORLA_SET_USER_PARAMS, "SET_USER_PARAMS"},
    {IOCTL_VORLA_GET_VENDOR_FLAGS, "GET_VENDOR_FLAGS"},
    {IOCTL_VORLA_GET_VENDOR_VALUE, "GET_VENDOR_VALUE"},
};
static_assert(std::size(kCodes) == 14);

bool InTable(ULONG code) {
  return std::any_of(std::begin(kCodes), std::end(kCodes),
                     [code](const ControlCode &c) { return c.code == code; });
}

ULONG MethodOf(ULONG code) { return code & 3; }
ULONG AccessOf(ULONG code) { return (code >> 14) & 3; }

enum class Handle { NoPipe, OutPipe, InPipe, StalePipe };
enum class Address { User, Null, Unmapped, KernelBlock, DeviceExtension };
const char *HandleName(Handle h) {
  switch (h) {
    case Handle::NoPipe: return "handle without pipe";
    case Handle::OutPipe: return "OUT pipe handle";
    case Handle::InPipe: return "IN pipe handle";
    case Handle::StalePipe: return "pipe handle of an earlier start";
  }
  return "?";
}
const char *AddressName(Address a) {
  switch (a) {
    case Address::User: return "user buffer";
    case Address::Null: return "NULL";
    case Address::Unmapped: return "unregistered buffer";
    case Address::KernelBlock: return "pool block";
    case Address::DeviceExtension: return "device extension";
  }
  return "?";
}

// Whether the device takes requests: started and not stopping or going
// (Open), refusing them (Closed), or changing between the two while the
// request runs (Racing; Going when the change is an unplug).
enum class Gate { Open, Closed, Racing, Going };

struct Request {
  ULONG code = 0;
  Handle handle = Handle::NoPipe;
  ULONG input = 0;
  ULONG output = 0;
  Address address = Address::User;

  std::string describe() const {
    std::ostringstream text;
    auto known = std::find_if(std::begin(kCodes), std::end(kCodes),
                              [this](const ControlCode &c) { return c.code == code; });
    if (known != std::end(kCodes)) {
      text << known->name;
    } else {
      text << "code 0x" << std::hex << code << std::dec << " (method " << MethodOf(code)
           << ", access " << AccessOf(code) << ")";
    }
    text << " on " << HandleName(handle) << ", input " << input << ", output " << output;
    if (MethodOf(code) == METHOD_NEITHER) text << " at " << AddressName(address);
    return text.str();
  }
};

// What the built-in printer answers, from its description.
struct Facts {
  std::vector<uint8_t> idReply;  // length field and text
  std::vector<uint8_t> deviceDescriptor;
  std::vector<uint8_t> configDescriptor;
  uint8_t portStatus = 0;
  uint8_t vendorFlags = 0;
  std::array<uint8_t, 4> vendorValue{};
  uint16_t deviceStatus = 0, interfaceStatus = 0, endpointStatus = 0;
  // Control transfers of one fetch of the configuration descriptor.
  unsigned configFetches = 1;

  static Facts Of(const emu::PrinterDescription &d) {
    Facts f;
    f.idReply = emu::buildDeviceIdReply(d);
    f.deviceDescriptor = emu::buildDeviceDescriptor(d);
    f.configDescriptor = emu::buildConfigurationDescriptor(d);
    f.portStatus = d.portStatus;
    f.vendorFlags = d.vendorFlags;
    f.vendorValue = d.vendorValue;
    f.deviceStatus = d.deviceStatus;
    f.interfaceStatus = d.interfaceStatus;
    f.endpointStatus = d.endpointStatus;
    f.configFetches = f.configDescriptor.size() <= kConfigFirstFetch ? 1 : 2;
    return f;
  }
};

// The lengths a code takes exactly: its input and its output.
std::pair<ULONG, ULONG> ExactLengths(ULONG code, const Facts &f) {
  switch (code) {
    case IOCTL_PAR_QUERY_DEVICE_ID: return {0, static_cast<ULONG>(f.idReply.size() - 2)};
    case IOCTL_VORLA_GET_DEVICE_ID: return {0, static_cast<ULONG>(f.idReply.size())};
    case IOCTL_VORLA_GET_PORT_STATUS: return {0, 1};
    case IOCTL_VORLA_GET_DEVICE_DESCRIPTOR:
      return {0, static_cast<ULONG>(f.deviceDescriptor.size())};
    case IOCTL_VORLA_GET_CONFIG_DESCRIPTOR:
      return {0, static_cast<ULONG>(f.configDescriptor.size())};
    case IOCTL_VORLA_GET_DEVICE_STATUS:
    case IOCTL_VORLA_GET_INTERFACE_STATUS:
    case IOCTL_VORLA_GET_ENDPOINT_STATUS: return {0, 2};
    case IOCTL_VORLA_SET_USER_PARAMS: return {8, 8};
    case IOCTL_VORLA_GET_VENDOR_FLAGS:
    case IOCTL_VORLA_GET_VENDOR_VALUE: return {0, 4};
    default: return {0, 0};
  }
}

// Zero-length, one byte short, exact and oversized; a shape that would
// repeat another length is left out.
std::vector<ULONG> ShapesOf(ULONG exact) {
  std::vector<ULONG> lengths{0};
  if (exact >= 2) lengths.push_back(exact - 1);
  if (exact >= 1) lengths.push_back(exact);
  lengths.push_back(exact + 13);
  return lengths;
}

bool IsDeviceIdCode(ULONG code) {
  return code == IOCTL_PAR_QUERY_DEVICE_ID || code == IOCTL_VORLA_GET_DEVICE_ID;
}

// The output lengths a sweep gives a code: the shapes, and for the device ID
// codes also the lengths around the most one control transfer carries.
std::vector<ULONG> OutputShapesOf(ULONG code, ULONG exact) {
  std::vector<ULONG> lengths = ShapesOf(exact);
  if (IsDeviceIdCode(code)) {
    for (ULONG n : {kMaxControlTransfer - 2, kMaxControlTransfer - 1, kMaxControlTransfer,
                    kMaxControlTransfer + 1}) {
      lengths.push_back(n);
    }
  }
  return lengths;
}

// wLength of the one control transfer a device ID code sends.
ULONG DeviceIdTransferLength(const Request &r) {
  ULONG wanted = r.code == IOCTL_PAR_QUERY_DEVICE_ID ? r.output + 2 : r.output;
  return std::min(wanted, kMaxControlTransfer);
}

struct Outcome {
  std::vector<NTSTATUS> allowed;
  ULONG_PTR information = 0;      // on success
  unsigned controlTransfers = 0;  // on success
  bool touchesBus = false;        // whether the code asks the device at all
};

Outcome Refused(NTSTATUS status) { return Outcome{{status}, 0, 0, false}; }
Outcome Served(ULONG_PTR information, unsigned transfers) {
  return Outcome{{STATUS_SUCCESS}, information, transfers, transfers != 0};
}

// The answer of a started device that takes requests.
Outcome OpenGateOutcome(const Request &r, const Facts &f) {
  const ULONG out = r.output;
  const bool stale = r.handle == Handle::StalePipe;
  switch (r.code) {
    case IOCTL_PAR_QUERY_DEVICE_ID:
    case IOCTL_VORLA_GET_DEVICE_ID:
      // The transfer is sized by the output, also when that is 0.
      return Served(out, 1);
    case IOCTL_VORLA_GET_PORT_STATUS:
      return out < 1 ? Refused(STATUS_BUFFER_TOO_SMALL) : Served(1, 1);
    case IOCTL_VORLA_SOFT_RESET: return Served(0, 1);
    case IOCTL_VORLA_GET_DEVICE_DESCRIPTOR:  // cached since the start
      return out < f.deviceDescriptor.size() ? Refused(STATUS_BUFFER_TOO_SMALL)
                                             : Served(f.deviceDescriptor.size(), 0);
    case IOCTL_VORLA_GET_CONFIG_DESCRIPTOR:
      return out < f.configDescriptor.size() ? Refused(STATUS_BUFFER_TOO_SMALL)
                                             : Served(f.configDescriptor.size(), f.configFetches);
    case IOCTL_VORLA_RESET_PIPE:
      if (r.handle == Handle::NoPipe) return Refused(STATUS_INVALID_PARAMETER);
      if (stale) return Refused(STATUS_INVALID_HANDLE);
      return Served(0, 0);  // abort and reset of the pipe: no control transfer
    case IOCTL_VORLA_RESET_PORT:
      return Served(0, 0);  // the port is enabled: its status is asked, no reset
    case IOCTL_VORLA_GET_DEVICE_STATUS:
    case IOCTL_VORLA_GET_INTERFACE_STATUS:
      return out < 2 ? Refused(STATUS_BUFFER_TOO_SMALL) : Served(2, 1);
    case IOCTL_VORLA_GET_ENDPOINT_STATUS:
      if (out < 2) return Refused(STATUS_BUFFER_TOO_SMALL);
      return stale ? Refused(STATUS_INVALID_HANDLE) : Served(2, 1);
    case IOCTL_VORLA_SET_USER_PARAMS:
      if (r.input < 8) return Refused(STATUS_INVALID_PARAMETER);
      if (out != 0 && out < 8) return Refused(STATUS_BUFFER_TOO_SMALL);
      return Served(out != 0 ? 8 : 0, 0);
    case IOCTL_VORLA_GET_VENDOR_FLAGS:  // cached since the start
      if (out < 4) return Refused(STATUS_BUFFER_TOO_SMALL);
      return r.address != Address::User ? Refused(STATUS_ACCESS_VIOLATION) : Served(4, 0);
    case IOCTL_VORLA_GET_VENDOR_VALUE:
      if ((f.vendorFlags & 1) == 0) return Refused(STATUS_NOT_SUPPORTED);
      if (out < 4) return Refused(STATUS_BUFFER_TOO_SMALL);
      return r.address != Address::User ? Refused(STATUS_ACCESS_DENIED) : Served(4, 1);
    default: {
      Outcome refused = Refused(STATUS_INVALID_PARAMETER);
      // The I/O manager may refuse a code whose access the handle lacks
      // before the driver sees it.
      if (AccessOf(r.code) != FILE_ANY_ACCESS) refused.allowed.push_back(STATUS_ACCESS_DENIED);
      return refused;
    }
  }
}

Outcome Oracle(const Request &r, const Facts &f, Gate gate) {
  Outcome open = OpenGateOutcome(r, f);
  Outcome closed = Refused(STATUS_DELETE_PENDING);
  if (!InTable(r.code) && AccessOf(r.code) != FILE_ANY_ACCESS) {
    closed.allowed.push_back(STATUS_ACCESS_DENIED);
  }
  switch (gate) {
    case Gate::Open: return open;
    case Gate::Closed: return closed;
    case Gate::Racing:
    case Gate::Going:
      for (NTSTATUS s : closed.allowed) open.allowed.push_back(s);
      // A request that asks the device just as it is pulled out fails. A
      // configuration fetch that failed so leaves no total behind to refuse
      // a short output with before asking.
      if (gate == Gate::Going &&
          (open.touchesBus || r.code == IOCTL_VORLA_GET_CONFIG_DESCRIPTOR)) {
        open.allowed.push_back(STATUS_DEVICE_NOT_CONNECTED);
      }
      return open;
  }
  return open;
}

bool Allowed(const Outcome &o, NTSTATUS status) {
  return std::find(o.allowed.begin(), o.allowed.end(), status) != o.allowed.end();
}

// The bytes a success puts into the requester's output, Information of them.
std::vector<uint8_t> ExpectedOutput(const Request &r, const Facts &f,
                                    const std::vector<uint8_t> &input) {
  auto le16 = [](uint16_t w) { return std::vector<uint8_t>{uint8_t(w & 0xFF), uint8_t(w >> 8)}; };
  switch (r.code) {
    case IOCTL_VORLA_GET_DEVICE_ID:
    case IOCTL_PAR_QUERY_DEVICE_ID: {
      // The reply cut to what one transfer carries, zeros after it.
      const size_t skip = r.code == IOCTL_PAR_QUERY_DEVICE_ID ? 2 : 0;
      const size_t carried = std::min<size_t>(size_t(r.output) + skip, kMaxControlTransfer);
      std::vector<uint8_t> bytes(r.output, 0);
      for (size_t i = skip; i < f.idReply.size() && i < carried; i++) {
        bytes[i - skip] = f.idReply[i];
      }
      return bytes;
    }
    case IOCTL_VORLA_GET_PORT_STATUS: return {f.portStatus};
    case IOCTL_VORLA_GET_DEVICE_DESCRIPTOR: return f.deviceDescriptor;
    case IOCTL_VORLA_GET_CONFIG_DESCRIPTOR: return f.configDescriptor;
    case IOCTL_VORLA_GET_DEVICE_STATUS: return le16(f.deviceStatus);
    case IOCTL_VORLA_GET_INTERFACE_STATUS: return le16(f.interfaceStatus);
    case IOCTL_VORLA_GET_ENDPOINT_STATUS: return le16(f.endpointStatus);
    case IOCTL_VORLA_SET_USER_PARAMS:
      return r.output != 0 ? std::vector<uint8_t>(input.begin(), input.begin() + 8)
                           : std::vector<uint8_t>{};
    case IOCTL_VORLA_GET_VENDOR_FLAGS: return {f.vendorFlags, 0, 0, 0};
    case IOCTL_VORLA_GET_VENDOR_VALUE:
      return {f.vendorValue[3], f.vendorValue[2], f.vendorValue[1], f.vendorValue[0]};
    default: return {};
  }
}

// Kernel memory a requester names as its output: a pool block and the
// driver's own record. Neither may be written.
struct KernelTargets {
  uint8_t *block = nullptr;
  PDEVICE_OBJECT fdo = nullptr;
};

// The input every request carries: SET_USER_PARAMS keeps its first 8 bytes.
uint8_t InputByte(size_t i) { return static_cast<uint8_t>(0xA0 + i * 7); }
ULONG FirstUserParam() {
  return ULONG(InputByte(0)) | ULONG(InputByte(1)) << 8 | ULONG(InputByte(2)) << 16 |
         ULONG(InputByte(3)) << 24;
}

//
// One request, sent and checked.
//

struct Checked {
  NTSTATUS status = STATUS_PENDING;
  bool succeeded = false;
  unsigned controlTransfers = 0;  // the oracle's count for a success
  std::string problem;           // empty when the answer is one the rules allow
};

// A soft reset flushes the replies the printer has not sent yet; `refill`
// queues one again, so that a read in flight on another thread gets one.
Checked Exercise(emu::UserFile &file, const Request &r, const Facts &f, Gate gate,
                 const KernelTargets &kernel, emu::Printer &refill) {
  const Outcome expected = Oracle(r, f, gate);
  std::vector<uint8_t> input(std::max<size_t>(r.input, 1));
  for (size_t i = 0; i < input.size(); i++) input[i] = InputByte(i);
  std::vector<uint8_t> output(size_t(r.output) + kGuard, kFill);

  void *target = output.data();
  std::vector<uint8_t> kernelBefore;
  bool raw = r.address != Address::User;
  switch (r.address) {
    case Address::User:
    case Address::Unmapped: break;
    case Address::Null: target = nullptr; break;
    case Address::KernelBlock: target = kernel.block; break;
    case Address::DeviceExtension: target = kernel.fdo->DeviceExtension; break;
  }
  size_t kernelLength = 0;
  if (r.address == Address::KernelBlock) {
    kernelLength = kKernelBlockSize;
  } else if (r.address == Address::DeviceExtension) {
    kernelLength = sizeof(CFK_HEADER);
  }
  if (kernelLength != 0) {
    const uint8_t *k = static_cast<const uint8_t *>(target);
    kernelBefore.assign(k, k + kernelLength);
  }

  emu::IoResult result = raw ? file.ioctlRaw(r.code, input.data(), r.input, target, r.output)
                             : file.ioctl(r.code, input.data(), r.input, target, r.output);

  if (r.code == IOCTL_VORLA_SOFT_RESET && result.status == STATUS_SUCCESS) {
    refill.pushInMessage(kReply);
  }

  Checked checked;
  checked.status = result.status;
  checked.succeeded = result.status == STATUS_SUCCESS;
  std::ostringstream problem;
  if (!Allowed(expected, result.status)) {
    problem << "status " << emu::statusName(result.status) << " is not one of {";
    for (NTSTATUS s : expected.allowed) problem << " " << emu::statusName(s);
    problem << " }; ";
  }
  if (result.information > r.output) {
    problem << "Information " << result.information << " above the output length; ";
  }
  if (!checked.succeeded && result.information != 0) {
    problem << "Information " << result.information << " on a failure; ";
  }
  if (checked.succeeded && Allowed(expected, STATUS_SUCCESS)) {
    checked.controlTransfers = expected.controlTransfers;
    if (result.information != expected.information) {
      problem << "Information " << result.information << ", expected " << expected.information
              << "; ";
    }
  }
  // What a requester can see of its output: the bytes up to Information as
  // the code defines them, and nothing past it.
  if (r.address == Address::User || r.address == Address::Unmapped) {
    size_t written = checked.succeeded && r.address == Address::User ? result.information : 0;
    written = std::min(written, output.size());
    if (written != 0) {
      std::vector<uint8_t> want = ExpectedOutput(r, f, input);
      want.resize(written, 0);
      if (!std::equal(want.begin(), want.end(), output.begin())) {
        problem << "output bytes differ from what the code returns; ";
      }
    }
    for (size_t i = written; i < output.size(); i++) {
      if (output[i] != kFill) {
        problem << "output byte " << i << " past Information " << written << " was written; ";
        break;
      }
    }
  }
  if (kernelLength != 0 &&
      std::memcmp(kernelBefore.data(), target, kernelLength) != 0) {
    problem << "kernel memory at the output address was written; ";
  }
  if (!problem.str().empty()) checked.problem = r.describe() + ": " + problem.str();
  return checked;
}

// A request for a thread of the randomized runs: a table code with a
// random shape (and, for the codes that take the requester's address, a
// random kind of address), or a code outside the table of any device type,
// function, method and access, with random lengths.
Request RandomRequest(Random &random, Handle handle, const Facts &f) {
  auto shaped = [&random](ULONG exact) -> ULONG {
    switch (random.below(8)) {
      case 0: return 0;
      case 1: return exact > 0 ? exact - 1 : 0;
      case 2:
      case 3: return exact;
      case 4: return exact + random.between(1, 64);
      case 5: return random.below(4096);
      case 6: return random.below(3) == 0 ? random.between(65530, 65540) : random.below(300);
      default: return random.below(16);
    }
  };
  Request r;
  r.handle = handle;
  if (random.below(2) == 0) {
    r.code = kCodes[random.below(std::size(kCodes))].code;
    auto [input, output] = ExactLengths(r.code, f);
    r.input = shaped(input);
    r.output = shaped(output);
    if (MethodOf(r.code) == METHOD_NEITHER && random.below(3) == 0) {
      // The pool block only: the device extension changes under other threads.
      const Address bad[] = {Address::Null, Address::Unmapped, Address::KernelBlock};
      r.address = bad[random.below(3)];
    }
    return r;
  }
  do {
    // Near the table as often as anywhere: a table that looks at only part
    // of the code shows up there.
    ULONG deviceType = random.below(3) == 0 ? random.below(0x10000)
                       : random.below(2) == 0 ? FILE_DEVICE_UNKNOWN
                                              : FILE_DEVICE_PARALLEL_PORT;
    ULONG function = random.below(3) == 0 ? random.below(0x1000)
                     : random.below(2) == 0 ? random.below(16)
                                            : 0x800 + random.below(4);
    r.code = CTL_CODE(deviceType, function, random.below(4), random.below(4));
  } while (InTable(r.code));
  r.input = random.below(600);
  r.output = random.below(600);
  // The driver may not look at buffers of a code it does not know; for the
  // requester's own addresses, hand it some that are no user memory.
  if (MethodOf(r.code) == METHOD_NEITHER && random.below(2) == 0) {
    r.address = random.below(2) == 0 ? Address::Unmapped : Address::Null;
  }
  return r;
}

class ControlExerciserTest : public PrinterFixture {
 protected:
  void ConfigureManager(emu::PnpManagerOptions &options) const override {
    // The query-remove and removal come while the handles are still open.
    options.vetoOpenHandles = false;
  }

  void SetUp() override {
    PrinterFixture::SetUp();
    if (HasFatalFailure()) return;
    facts_ = Facts::Of(model().description());
    kernel_.block = static_cast<uint8_t *>(
        ExAllocatePoolWithTag(NonPagedPool, kKernelBlockSize, kBlockTag));
    ASSERT_NE(kernel_.block, nullptr);
    std::memset(kernel_.block, kKernelFill, kKernelBlockSize);
    kernel_.fdo = fdo();
    // A read the printer has nothing for ends after 20 ms of emulated time.
    machine().registry().setDword(kMonitorKey, "ReadTimeout", 20);
  }

  void TearDown() override {
    if (kernel_.block != nullptr) {
      for (size_t i = 0; i < kKernelBlockSize; i++) {
        if (kernel_.block[i] != kKernelFill) {
          ADD_FAILURE() << "the pool block named as output was written at byte " << i;
          break;
        }
      }
      ExFreePoolWithTag(kernel_.block, kBlockTag);
    }
    PrinterFixture::TearDown();
  }

  size_t ControlTransfers(NTSTATUS onlyStatus = STATUS_PENDING) {
    size_t n = 0;
    for (const emu::UsbTransfer &t : pnp().usbBus().transfers()) {
      if (t.setup && (onlyStatus == STATUS_PENDING || t.status == onlyStatus)) n++;
    }
    return n;
  }

  // One request at a time on each handle: every table code with every
  // buffer shape and, for the codes that take the requester's address,
  // every kind of address. Alone on the bus it checks each request's
  // traffic.
  void Sweep(const std::vector<std::pair<Handle, emu::UserFile *>> &handles, Gate gate,
             bool threadsRunning) {
    for (const auto &[handle, file] : handles) {
      for (const Request &r : SweepRequests(handle)) {
        if (!threadsRunning) pnp().usbBus().clearTransfers();
        Checked checked = Exercise(*file, r, facts_, gate, kernel_, model());
        EXPECT_EQ(checked.problem, "");
        if (threadsRunning) continue;
        if (checked.succeeded) {
          EXPECT_EQ(ControlTransfers(), checked.controlTransfers) << r.describe();
          if (IsDeviceIdCode(r.code)) {
            // The transfer is sized by the output, also when that is 0.
            for (const emu::UsbTransfer &t : pnp().usbBus().transfers()) {
              if (t.setup) {
                EXPECT_EQ(t.setup->length, DeviceIdTransferLength(r)) << r.describe();
              }
            }
          }
        } else {
          EXPECT_TRUE(pnp().usbBus().transfers().empty())
              << r.describe() << ": refused with " << emu::statusName(checked.status)
              << " after asking the bus";
        }
        if (r.code == IOCTL_VORLA_SET_USER_PARAMS && checked.succeeded) {
          EXPECT_EQ(record()->Printer.UserParams[0], FirstUserParam());
        }
      }
    }
  }

  std::vector<Request> SweepRequests(Handle handle) const {
    std::vector<Request> requests;
    for (const ControlCode &c : kCodes) {
      auto [exactIn, exactOut] = ExactLengths(c.code, facts_);
      std::vector<Address> addresses{Address::User};
      if (MethodOf(c.code) == METHOD_NEITHER) {
        addresses = {Address::User, Address::Null, Address::Unmapped, Address::KernelBlock,
                     Address::DeviceExtension};
      }
      for (ULONG in : ShapesOf(exactIn)) {
        for (ULONG out : OutputShapesOf(c.code, exactOut)) {
          for (Address address : addresses) requests.push_back({c.code, handle, in, out, address});
        }
      }
    }
    return requests;
  }

  // Control transfers of a sweep on these handles with the gate open.
  size_t SweepCost(const std::vector<std::pair<Handle, emu::UserFile *>> &handles) const {
    size_t cost = 0;
    for (const auto &entry : handles) {
      for (const Request &r : SweepRequests(entry.first)) {
        cost += Oracle(r, facts_, Gate::Open).controlTransfers;
      }
    }
    return cost;
  }

  // Application threads: control requests on their own handles, a writer on
  // the OUT pipe and a reader on the IN pipe, all at once until `stop` is
  // set or each has done its share. Problems are collected, not asserted,
  // so that the main thread reports them with the seed.
  class Workers {
   public:
    Workers(ControlExerciserTest &test, std::vector<std::pair<Handle, emu::UserFile *>> handles,
            emu::UserFile &out, emu::UserFile &in, uint64_t seed, unsigned iterations, Gate gate)
        : test_(test), seed_(seed), iterations_(iterations), gates_{gate} {
      unsigned index = 0;
      for (const auto &[handle, file] : handles) {
        threads_.push_back(std::make_unique<emu::SystemThread>(
            "requester " + std::to_string(index),
            [this, handle, file, index] { Requester(handle, *file, index); }));
        index++;
      }
      threads_.push_back(
          std::make_unique<emu::SystemThread>("writer", [this, &out] { Writer(out); }));
      threads_.push_back(
          std::make_unique<emu::SystemThread>("reader", [this, &in] { Reader(in); }));
    }
    ~Workers() {
      Stop();
      Join();
    }

    // The gates follow each other; a request judges by every gate from the
    // one it started under to the one it ended under.
    void SetGate(Gate gate) {
      std::lock_guard<std::mutex> lock(mutex_);
      gates_.push_back(gate);
    }
    void Stop() {
      stop_.store(true);
      writerResumed_.set();
    }
    // Holds the writer between two writes, so that nothing of its is staged
    // until ResumeWriter; returns once it waits (or has ended).
    void ParkWriter() {
      park_.store(true);
      writerParked_.wait();
    }
    void ResumeWriter() {
      writerParked_.reset();
      park_.store(false);
      writerResumed_.set();
    }
    void Join() {
      for (auto &thread : threads_) thread->join();
    }
    std::vector<std::string> problems() {
      std::lock_guard<std::mutex> lock(mutex_);
      return problems_;
    }
    // Control transfers the oracle expects for the successful requests.
    unsigned expectedTransfers() const { return expectedTransfers_.load(); }
    unsigned requests() const { return requests_.load(); }
    unsigned bytesWritten() const { return bytesWritten_.load(); }
    unsigned repliesRead() const { return repliesRead_.load(); }

   private:
    size_t GateCount() {
      std::lock_guard<std::mutex> lock(mutex_);
      return gates_.size();
    }
    Gate GatesSince(size_t count) {
      std::lock_guard<std::mutex> lock(mutex_);
      Gate first = gates_[count - 1];
      bool same = true, going = false;
      for (size_t i = count - 1; i < gates_.size(); i++) {
        same = same && gates_[i] == first;
        going = going || gates_[i] == Gate::Going;
      }
      return same ? first : going ? Gate::Going : Gate::Racing;
    }

    void Report(const std::string &text) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (problems_.size() < 20) problems_.push_back(text);
    }

    void Requester(Handle handle, emu::UserFile &file, unsigned index) {
      Random random(seed_ + index * 0x1000193ull);
      for (unsigned i = 0; i < iterations_ && !stop_.load(); i++) {
        Request r = RandomRequest(random, handle, test_.facts_);
        // A request that saw the gate change may have the answer of any
        // gate it saw.
        size_t before = GateCount();
        Checked checked =
            Exercise(file, r, test_.facts_, Gate::Going, test_.kernel_, test_.model());
        Gate gate = GatesSince(before);
        if (checked.problem.empty() && !Allowed(Oracle(r, test_.facts_, gate), checked.status)) {
          checked.problem = r.describe() + ": " + emu::statusName(checked.status) +
                            " is not allowed at that moment of the device";
        }
        requests_++;
        if (checked.succeeded) expectedTransfers_ += checked.controlTransfers;
        if (!checked.problem.empty()) {
          Report("requester " + std::to_string(index) + " request " + std::to_string(i) + ": " +
                 checked.problem);
        }
      }
    }

    void Writer(emu::UserFile &out) {
      Random random(seed_ ^ 0x77726974ull);
      std::vector<uint8_t> data(3 * CFK_CHUNK_SIZE + 5);
      for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13 + 1);
      for (unsigned i = 0; i < iterations_ / 4 && !stop_.load(); i++) {
        if (park_.load()) {
          writerParked_.set();
          writerResumed_.wait();
          writerResumed_.reset();
        }
        ULONG length = random.between(1, static_cast<ULONG>(data.size()));
        emu::IoResult result = out.write(data.data(), length);
        // A pipe reset aborts what is on the pipe, and a write whose
        // transfers were cut short tells how many bytes reached the printer;
        // a write refused while the device is stopping or going moved none.
        const bool refused = result.status == STATUS_DELETE_PENDING ||
                             result.status == STATUS_DEVICE_NOT_CONNECTED;
        bool allowed = result.information <= length &&
                       (result.status == STATUS_SUCCESS || (refused && result.information == 0));
        bytesWritten_ += static_cast<unsigned>(result.information);
        if (!allowed) {
          Report("write " + std::to_string(i) + " of " + std::to_string(length) + " bytes: " +
                 emu::statusName(result.status) + ", Information " +
                 std::to_string(result.information));
        }
      }
      writerParked_.set();
    }

    void Reader(emu::UserFile &in) {
      const size_t replyLength = sizeof(kReply) - 1;
      for (unsigned i = 0; i < iterations_ / 4 && !stop_.load(); i++) {
        if (test_.model().pendingInMessages() < 2) test_.model().pushInMessage(kReply);
        std::vector<uint8_t> buffer(200, kFill);
        emu::IoResult result = in.read(buffer.data(), static_cast<ULONG>(buffer.size()));
        // A reply, or nothing when a soft reset flushed it, a pipe reset
        // aborted the read or its time-out came first.
        bool allowed;
        if (result.status == STATUS_SUCCESS) {
          allowed = result.information == replyLength &&
                    std::equal(kReply, kReply + replyLength, buffer.begin());
          repliesRead_++;
        } else {
          allowed = result.information == 0 &&
                    (result.status == STATUS_CANCELLED || result.status == STATUS_DELETE_PENDING ||
                     result.status == STATUS_DEVICE_NOT_CONNECTED);
        }
        if (!allowed) {
          Report("read " + std::to_string(i) + ": " + emu::statusName(result.status) +
                 ", Information " + std::to_string(result.information));
        }
      }
    }

    ControlExerciserTest &test_;
    uint64_t seed_;
    unsigned iterations_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> park_{false};
    emu::Event writerParked_;
    emu::Event writerResumed_;
    std::atomic<unsigned> expectedTransfers_{0};
    std::atomic<unsigned> requests_{0};
    std::atomic<unsigned> bytesWritten_{0};
    std::atomic<unsigned> repliesRead_{0};
    std::mutex mutex_;
    std::vector<Gate> gates_;
    std::vector<std::string> problems_;
    std::vector<std::unique_ptr<emu::SystemThread>> threads_;
  };

  Facts facts_;
  KernelTargets kernel_;
};

std::string Joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) text += line + "\n";
  return text;
}

//
// One request at a time: exact statuses, Information, output bytes and bus
// traffic for every code, buffer shape, address kind and handle kind, and
// for random codes outside the table.
//

TEST_F(ControlExerciserTest, EveryCodeAndBufferShapeOnEveryHandleGetsExactlyItsAnswer) {
  emu::UserFile control = OpenPipe(-1);
  emu::UserFile out = OpenPipe(kOutPipe);
  emu::UserFile in = OpenPipe(kInPipe);
  // A close may have left a power change with the power manager's thread;
  // its reference is the driver's until that thread is done.
  machine().pnp().settlePower();
  const LONG idleCount = record()->Core.PendingIoCount;
  Sweep({{Handle::NoPipe, &control}, {Handle::OutPipe, &out}, {Handle::InPipe, &in}},
        Gate::Open, false);

  const uint64_t seed = BaseSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Random random(seed);
  emu::UserFile *files[] = {&control, &out, &in};
  const Handle kinds[] = {Handle::NoPipe, Handle::OutPipe, Handle::InPipe};
  unsigned outside = 0;
  for (unsigned i = 0; outside < 600; i++) {
    unsigned which = random.below(3);
    Request r = RandomRequest(random, kinds[which], facts_);
    if (InTable(r.code)) continue;
    outside++;
    pnp().usbBus().clearTransfers();
    Checked checked = Exercise(*files[which], r, facts_, Gate::Open, kernel_, model());
    EXPECT_EQ(checked.problem, "") << "request " << i;
    EXPECT_TRUE(pnp().usbBus().transfers().empty()) << r.describe() << " reached the bus";
  }
  machine().pnp().settlePower();
  EXPECT_EQ(record()->Core.PendingIoCount, idleCount) << "a request kept its reference";
}

//
// Several application threads at once, with writes and reads in flight, on
// the bus as it completes by itself and inside the call.
//

class ControlExerciserConcurrentTest
    : public ControlExerciserTest,
      public ::testing::WithParamInterface<emu::CompletionMode> {};

TEST_P(ControlExerciserConcurrentTest, RandomRequestsFromSeveralThreadsMatchTheOracle) {
  usb().setCompletionMode(GetParam());
  const uint64_t seed = BaseSeed() + static_cast<uint64_t>(GetParam());
  SCOPED_TRACE("seed " + std::to_string(seed));

  emu::UserFile control1 = OpenPipe(-1);
  emu::UserFile control2 = OpenPipe(-1);
  emu::UserFile outControl = OpenPipe(kOutPipe);
  emu::UserFile inControl = OpenPipe(kInPipe);
  emu::UserFile writer = OpenPipe(kOutPipe);
  emu::UserFile reader = OpenPipe(kInPipe);
  pnp().usbBus().clearTransfers();
  model().clearReceived();
  // A close may have left a power change with the power manager's thread;
  // its reference is the driver's until that thread is done.
  machine().pnp().settlePower();
  const LONG idleCount = record()->Core.PendingIoCount;

  unsigned expected;
  {
    Workers workers(*this,
                    {{Handle::NoPipe, &control1},
                     {Handle::NoPipe, &control2},
                     {Handle::OutPipe, &outControl},
                     {Handle::InPipe, &inControl}},
                    writer, reader, seed, 300, Gate::Open);
    workers.Join();
    EXPECT_EQ(workers.problems(), std::vector<std::string>{}) << Joined(workers.problems());
    EXPECT_EQ(workers.requests(), 4u * 300u);
    // Every byte a write reports reached the printer, and no other.
    EXPECT_EQ(model().receivedByteCount(), workers.bytesWritten());
    EXPECT_GT(workers.repliesRead(), 0u);
    expected = workers.expectedTransfers();
  }
  usb().settle();
  // Every control transfer is one a successful request accounts for.
  EXPECT_EQ(ControlTransfers(), expected);
  machine().pnp().settlePower();
  EXPECT_EQ(record()->Core.PendingIoCount, idleCount) << "a request kept its reference";
}

INSTANTIATE_TEST_SUITE_P(BusModes, ControlExerciserConcurrentTest,
                         ::testing::Values(emu::CompletionMode::Async,
                                           emu::CompletionMode::Inline),
                         [](const ::testing::TestParamInfo<emu::CompletionMode> &info) {
                           return std::string(emu::completionModeName(info.param));
                         });

//
// The ways out, with the threads running: requests during an accepted
// query-stop or query-remove are refused and work again after the cancel; a
// stopped device refuses them and a restart leaves pipe handles stale; after
// a surprise removal they are refused until the handles close and the device
// goes.
//

TEST_F(ControlExerciserTest, QueriesCancelsRestartAndSurpriseRemovalWhileThreadsRun) {
  const uint64_t seed = BaseSeed() ^ 0x51u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  emu::UserFile control = OpenPipe(-1);
  emu::UserFile out = OpenPipe(kOutPipe);
  emu::UserFile in = OpenPipe(kInPipe);
  emu::UserFile control1 = OpenPipe(-1);
  emu::UserFile outControl = OpenPipe(kOutPipe);
  emu::UserFile inControl = OpenPipe(kInPipe);
  emu::UserFile writer = OpenPipe(kOutPipe);
  emu::UserFile reader = OpenPipe(kInPipe);
  const std::vector<std::pair<Handle, emu::UserFile *>> mine{
      {Handle::NoPipe, &control}, {Handle::OutPipe, &out}, {Handle::InPipe, &in}};
  pnp().usbBus().clearTransfers();

  unsigned expected = 0;
  {
    Workers workers(*this,
                    {{Handle::NoPipe, &control1},
                     {Handle::OutPipe, &outControl},
                     {Handle::InPipe, &inControl}},
                    writer, reader, seed, 100000, Gate::Open);
    for (unsigned round = 0; round < 3; round++) {
      SCOPED_TRACE("round " + std::to_string(round));
      // A query-stop is refused while a write is on the bus (and its cancel
      // follows at once); the writer leaves gaps between its writes. Should
      // none of the tries meet a gap, the writer is held between two writes
      // for the last one.
      workers.SetGate(Gate::Racing);
      NTSTATUS query = STATUS_UNSUCCESSFUL;
      for (unsigned attempt = 0; attempt < 100 && query != STATUS_SUCCESS; attempt++) {
        query = pnp().queryStop(printer());
      }
      if (query != STATUS_SUCCESS) {
        workers.ParkWriter();
        query = pnp().queryStop(printer());
        workers.ResumeWriter();
      }
      ASSERT_EQ(query, STATUS_SUCCESS) << emu::statusName(query);
      workers.SetGate(Gate::Closed);
      Sweep(mine, Gate::Closed, true);
      workers.SetGate(Gate::Racing);
      ASSERT_EQ(pnp().cancelStop(printer()), STATUS_SUCCESS);
      workers.SetGate(Gate::Open);
      Sweep(mine, Gate::Open, true);

      workers.SetGate(Gate::Racing);
      ASSERT_EQ(pnp().queryRemove(printer()), STATUS_SUCCESS);
      workers.SetGate(Gate::Closed);
      Sweep(mine, Gate::Closed, true);
      workers.SetGate(Gate::Racing);
      ASSERT_EQ(pnp().cancelRemove(printer()), STATUS_SUCCESS);
      workers.SetGate(Gate::Open);
      Sweep(mine, Gate::Open, true);
    }
    workers.Stop();
    workers.Join();
    EXPECT_EQ(workers.problems(), std::vector<std::string>{}) << Joined(workers.problems());
    expected = workers.expectedTransfers();
  }
  usb().settle();
  // Two sweeps with the gate open in each round.
  EXPECT_EQ(ControlTransfers(), expected + 2 * 3 * SweepCost(mine));

  // Stopped: nothing is taken. Started again: the pipe handles name pipes of
  // the earlier configuration.
  ASSERT_EQ(pnp().stop(printer()), STATUS_SUCCESS);
  Sweep(mine, Gate::Closed, false);
  ASSERT_EQ(pnp().start(printer()), STATUS_SUCCESS);
  Sweep({{Handle::NoPipe, &control}, {Handle::StalePipe, &out}, {Handle::StalePipe, &in}},
        Gate::Open, false);
  for (emu::UserFile *stale : {&out, &in, &outControl, &inControl, &writer, &reader}) {
    EXPECT_EQ(stale->close(), STATUS_SUCCESS);
  }
  out = OpenPipe(kOutPipe);
  in = OpenPipe(kInPipe);
  outControl = OpenPipe(kOutPipe);
  inControl = OpenPipe(kInPipe);
  writer = OpenPipe(kOutPipe);
  reader = OpenPipe(kInPipe);

  // The unplug, with the threads still at it.
  pnp().usbBus().clearTransfers();
  {
    Workers workers(*this,
                    {{Handle::NoPipe, &control1},
                     {Handle::OutPipe, &outControl},
                     {Handle::InPipe, &inControl}},
                    writer, reader, seed + 1, 100000, Gate::Going);
    ASSERT_EQ(pnp().unplug(printer()), STATUS_SUCCESS);
    workers.SetGate(Gate::Closed);
    Sweep(mine, Gate::Closed, true);
    workers.Stop();
    workers.Join();
    EXPECT_EQ(workers.problems(), std::vector<std::string>{}) << Joined(workers.problems());
    expected = workers.expectedTransfers();
  }
  // Requests the unplug cut short asked the bus and failed; every transfer
  // that succeeded belongs to a request that did.
  EXPECT_EQ(ControlTransfers(STATUS_SUCCESS), expected);
  pnp().usbBus().clearTransfers();
  Sweep(mine, Gate::Closed, false);
  EXPECT_EQ(printer().state(), emu::DevnodeState::SurpriseRemoved);

  for (emu::UserFile *file :
       {&control, &out, &in, &control1, &outControl, &inControl, &writer, &reader}) {
    EXPECT_EQ(file->close(), STATUS_SUCCESS);
  }
  pnp().settle();
  EXPECT_EQ(printer().state(), emu::DevnodeState::Removed);
  EXPECT_EQ(printer().fdo(), nullptr);
}

//
// Found by the threaded runs above: a read that arrives while the IN pipe is
// being reset must not send its transfer into the reset (or between the
// abort and the reset, which would then find it pending). It waits for the
// reset and then gets the printer's reply.
//

TEST_F(ControlExerciserTest, AReadWaitsForAResetOfItsPipe) {
  emu::UserFile in = OpenPipe(kInPipe);
  emu::UserFile reader = OpenPipe(kInPipe);
  model().pushInMessage(kReply);

  std::vector<uint8_t> buffer(64, kFill);
  emu::IoResult read;
  std::unique_ptr<emu::SystemThread> readerThread;
  emu::Event readDone;
  pnp().usbBus().setHook(emu::BusHook::DuringReset, [&](emu::UsbDevice &, PIRP) {
    if (readerThread) return;
    readerThread = std::make_unique<emu::SystemThread>("reader", [&] {
      read = reader.read(buffer.data(), static_cast<ULONG>(buffer.size()));
      readDone.set();
    });
    // A read that waits for the reset does not end here; give one that
    // does not the time to reach the bus.
    readDone.wait(10 * emu::kMillisecond);
  });
  emu::IoResult reset = in.ioctl(IOCTL_VORLA_RESET_PIPE, nullptr, 0, nullptr, 0);
  pnp().usbBus().setHook(emu::BusHook::DuringReset, {});
  EXPECT_EQ(reset.status, STATUS_SUCCESS);
  ASSERT_NE(readerThread, nullptr);
  ASSERT_TRUE(readerThread->join());

  EXPECT_EQ(read.status, STATUS_SUCCESS) << emu::statusName(read.status);
  const size_t replyLength = sizeof(kReply) - 1;
  EXPECT_EQ(read.information, replyLength);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + replyLength), kReply);
}

}  // namespace

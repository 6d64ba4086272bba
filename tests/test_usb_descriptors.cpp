// Configuration descriptors come from the device and are not to be trusted:
// the USBD library routines and SELECT_CONFIGURATION end every malformed one
// in a clear failure, never a loop or a read past what wTotalLength covers.
// Descriptor buffers here are exactly as long as they claim, so the
// sanitizer build catches any read beyond.
#include <algorithm>
#include <random>

#include "emu/faults.h"
#include "test_usb_requests.h"

namespace {

using namespace usbtest;

#if defined(__i386__)
// The select-configuration URB of the built-in printer on the 32-bit platform:
// 60 bytes with one pipe, 20 more for the second.
static_assert(GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 2) == 80);
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 60);
#endif

// The tests index into this 32-byte result by fixed offset: configuration at 0, interface at 9,
// endpoints at 18 and 25. A change to the default PrinterDescription that moves any of these would
// make the edits below hit other fields.
Bytes builtIn() { return emu::buildConfigurationDescriptor(emu::PrinterDescription{}); }

// A printer with a second (vendor) interface with one interrupt endpoint.
Bytes twoInterfaces() {
  emu::PrinterDescription d;
  emu::InterfaceDescription vendor;
  vendor.number = 1;
  vendor.interfaceClass = 0xFF;
  vendor.interfaceSubClass = 0;
  vendor.interfaceProtocol = 0;
  // Address 0x83, transfer type 3 (interrupt), packet size 8 and interval 10.
  // EveryInterfaceOfAConfigurationIsSelected expects the address, type and interval back in the
  // pipe record.
  vendor.endpoints.push_back(emu::EndpointDescription{0x83, 3, 8, 10, {}});
  d.configuration.interfaces.push_back(vendor);
  return emu::buildConfigurationDescriptor(d);
}

// 600 bytes: the printer interface followed by class descriptors.
Bytes longDescriptor() {
  emu::PrinterDescription d;
  // Each extra descriptor gains a two-byte header, so the sizes are 255, 253 and 60; with the 32
  // bytes of the plain printer that makes 600. 255 is the most a one-byte length can say, and 600
  // needs the high byte of wTotalLength.
  d.configuration.interfaces[0].extra = {{0x24, Bytes(253, 1)}, {0x24, Bytes(251, 2)}};
  d.configuration.interfaces[0].endpoints[1].extra = {{0x25, Bytes(58, 3)}};
  return emu::buildConfigurationDescriptor(d);
}

// Writes wTotalLength in little-endian order and changes only the claim, not the buffer: 64
// becomes 0x40, 0x00. The buffer must hold at least four bytes.
void setTotal(Bytes& b, std::uint16_t total) {
  b[2] = static_cast<std::uint8_t>(total & 0xFF);
  b[3] = static_cast<std::uint8_t>(total >> 8);
}

// The buffer a driver would hold: at least wTotalLength bytes, zero past
// what the device sent.
Bytes asHeld(Bytes b) {
  // Below four bytes there is no wTotalLength to read. The buffer only ever grows: a claim of 64
  // on 32 bytes adds 32 zeros, so a walk meets a zero length at offset 32, while a claim of 18
  // leaves all 32 bytes in place.
  if (b.size() >= 4) {
    const std::size_t total = b[2] | (b[3] << 8);
    if (total > b.size()) b.resize(total, 0);
  }
  return b;
}

// The pointer looks into the vector's own storage, so the vector must outlive it and must not be
// resized while it is in use.
PUSB_CONFIGURATION_DESCRIPTOR config(Bytes& b) {
  return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(b.data());
}

// The two flags differ when the interface is intact but something after it is broken. The creates
// flag also decides whether submitting a hand-built URB for the descriptor should succeed.
struct HostileCase {
  const char* name;
  Bytes descriptor;
  bool creates;        // USBD_CreateConfigurationRequest makes a URB
  bool findsInterface; // USBD_ParseConfigurationDescriptorEx finds one
};

// Works on a copy, so one good descriptor can serve as the base of several cases.
Bytes mutated(Bytes b, const std::function<void(Bytes&)>& change) {
  change(b);
  return b;
}

std::vector<HostileCase> hostileCases() {
  // Offsets in the built-in descriptor: 0, 9, 18 and 25 hold the lengths of the configuration, the
  // interface and the two endpoints; 4 is the interface count and 13 the endpoint count. A length
  // of 9 at offset 25 would end at 34, past the 32 bytes. A total of 18 ends right after the
  // interface, which can therefore still be found, while 12 cuts through it.
  return {
      {"Valid", builtIn(), true, true},
      {"Long600", longDescriptor(), true, true},
      {"ZeroLengthEndpoint", mutated(builtIn(), [](Bytes& b) { b[18] = 0; }), false, true},
      {"ZeroLengthInterface", mutated(builtIn(), [](Bytes& b) { b[9] = 0; }), false, false},
      {"ShortInterface", mutated(builtIn(), [](Bytes& b) { b[9] = 5; }), false, false},
      {"EndpointRunsPastTheEnd", mutated(builtIn(), [](Bytes& b) { b[25] = 9; }), false, true},
      {"TotalLengthLargerThanSent", mutated(builtIn(), [](Bytes& b) { setTotal(b, 64); }), false,
       true},
      {"TotalLengthEndsBeforeTheEndpoints", mutated(builtIn(), [](Bytes& b) { setTotal(b, 18); }),
       false, true},
      {"TotalLengthInsideTheInterface", mutated(builtIn(), [](Bytes& b) { setTotal(b, 12); }),
       false, false},
      {"TotalLengthBelowTheHeader", mutated(builtIn(), [](Bytes& b) { setTotal(b, 5); }), false,
       false},
      {"EndpointCountLies", mutated(builtIn(), [](Bytes& b) { b[13] = 5; }), false, true},
      {"InterfaceCountLies", mutated(builtIn(), [](Bytes& b) { b[4] = 2; }), false, true},
      {"NoInterfaceAtAll", Bytes{9, 2, 9, 0, 0, 1, 0, 0xC0, 1}, false, false},
      {"ConfigurationLengthShort", mutated(builtIn(), [](Bytes& b) { b[0] = 4; }), false, false},
      {"NotAConfiguration", mutated(builtIn(), [](Bytes& b) { b[1] = 1; }), false, false},
  };
}

class UsbDescriptors : public BusFixture, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(UsbDescriptors, LibraryRoutinesFailClearly) {
  Bytes held = asHeld(GetParam().descriptor);
  // Starts nonzero so that the zero expected on failure must have been written by the routine.
  USHORT size = 0xFFFF;
  PURB urb = USBD_CreateConfigurationRequest(config(held), &size);
  EXPECT_EQ(urb != nullptr, GetParam().creates);
  if (urb != nullptr) {
    // Both descriptors that are accepted have one interface with two endpoints, so one size fits
    // both.
    EXPECT_EQ(size, GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 2));
    EXPECT_EQ(urb->UrbHeader.Length, size);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbSelectConfiguration.Interface.NumberOfPipes, 2u);
    // The URB comes from pool and belongs to the caller.
    ExFreePool(urb);
  } else {
    EXPECT_EQ(size, 0);
  }
  // Each -1 matches any value, so this asks for the first interface of any kind. Where one is
  // found it must be at offset 9, directly after the configuration header.
  PUSB_INTERFACE_DESCRIPTOR found =
      USBD_ParseConfigurationDescriptorEx(config(held), config(held), -1, -1, -1, -1, -1);
  EXPECT_EQ(found != nullptr, GetParam().findsInterface);
  if (found) {
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(found), held.data() + 9);
  }
}

TEST_P(UsbDescriptors, SelectConfigurationFailsClearly) {
  configure();  // a good configuration first: a failed selection must not lose it
  // The handle serves as a marker: a successful selection replaces it, and a refused one must
  // leave the same handle in force.
  const USBD_PIPE_HANDLE before = device_->pipeHandle(0x01);
  Bytes held = asHeld(GetParam().descriptor);
  // A select URB for interface 0 with two pipes, as a driver that did not
  // check the descriptor would build it.
  const USHORT size = GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 2);
  // Room for the whole URB union, so the compiler sees every member in bounds.
  Bytes storage(std::max<size_t>(size, sizeof(URB)), 0);
  auto* urb = reinterpret_cast<PURB>(storage.data());
  UsbBuildSelectConfigurationRequest(urb, size, config(held));
  // The build macro does not fill in the interface record, so its length and pipe count are set
  // here. The interface number and alternate setting stay 0 from the zeroed storage.
  urb->UrbSelectConfiguration.Interface.Length = GET_USBD_INTERFACE_SIZE(2);
  urb->UrbSelectConfiguration.Interface.NumberOfPipes = 2;
  const NTSTATUS status = submit(pdo_, urb);
  if (GetParam().creates) {
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_NE(device_->pipeHandle(0x01), before);
  } else {
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_TRUE(USBD_ERROR(urb->UrbHeader.Status));
    EXPECT_EQ(device_->pipeHandle(0x01), before);
  }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, UsbDescriptors, ::testing::ValuesIn(hostileCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(BusFixture, SelectConfigurationChecksTheUrbAgainstTheDescriptor) {
  Bytes descriptor = builtIn();
  // Each case spoils one thing in an otherwise good request for interface 0 with two pipes. A null
  // change stands for the case that needs a second interface record.
  struct Case {
    const char* name;
    std::function<void(PURB)> change;
    USHORT length;
    NTSTATUS status;
    USBD_STATUS usbd;
  } cases[] = {
      {"InterfaceNotInTheDescriptor",
       [](PURB u) { u->UrbSelectConfiguration.Interface.InterfaceNumber = 3; },
       GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 2), STATUS_UNSUCCESSFUL,
       USBD_STATUS_INTERFACE_NOT_FOUND},
      {"InterfaceRecordTooShortForItsPipes",
       [](PURB u) { u->UrbSelectConfiguration.Interface.Length = GET_USBD_INTERFACE_SIZE(1); },
       GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 1), STATUS_BUFFER_TOO_SMALL,
       USBD_STATUS_BUFFER_TOO_SMALL},
      {"InterfaceRecordBeyondTheUrb",
       [](PURB u) { u->UrbSelectConfiguration.Interface.Length = GET_USBD_INTERFACE_SIZE(3); },
       GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 2), STATUS_INVALID_PARAMETER,
       USBD_STATUS_INVALID_PARAMETER},
      {"SameInterfaceTwice", nullptr, GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 4),
       STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 64 spare bytes lie outside the length the URB states but inside the allocation, so the
    // three-pipe record that overruns the URB still points at memory the test owns.
    Bytes storage(c.length + 64, 0);
    auto* urb = reinterpret_cast<PURB>(storage.data());
    UsbBuildSelectConfigurationRequest(urb, c.length, config(descriptor));
    auto& first = urb->UrbSelectConfiguration.Interface;
    first.Length = GET_USBD_INTERFACE_SIZE(2);
    first.NumberOfPipes = 2;
    if (c.change) {
      c.change(urb);
    } else {
      // Interface records lie back to back, each found by adding the length of the one before. The
      // second keeps interface number 0 from the zeroed storage and so repeats the first.
      auto* second = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(
          reinterpret_cast<std::uint8_t*>(&first) + first.Length);
      second->Length = GET_USBD_INTERFACE_SIZE(2);
    }
    EXPECT_EQ(submit(pdo_, urb), c.status);
    EXPECT_EQ(urb->UrbHeader.Status, c.usbd);
    // No case may configure the device, so each one starts from the same state as the first.
    EXPECT_FALSE(device_->configured());
  }

  // Two endpoints with one address are not a configuration either.
  Bytes twice = mutated(descriptor, [](Bytes& b) { b[27] = 0x01; });
  const USHORT size = GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 2);
  Bytes storage(std::max<size_t>(size, sizeof(URB)), 0);
  auto* urb = reinterpret_cast<PURB>(storage.data());
  UsbBuildSelectConfigurationRequest(urb, size, config(twice));
  // Byte 27 is the address of the endpoint at offset 25, now equal to the first endpoint's 0x01.
  // The pipe count stays 0 here, and the duplicate address is still the error expected.
  urb->UrbSelectConfiguration.Interface.Length = GET_USBD_INTERFACE_SIZE(2);
  EXPECT_FALSE(NT_SUCCESS(submit(pdo_, urb)));
  EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_BAD_ENDPOINT_ADDRESS);
}

TEST_F(BusFixture, EveryInterfaceOfAConfigurationIsSelected) {
  Bytes descriptor = twoInterfaces();
  // The device must report the same two-interface configuration that the URB is built from.
  plug([] {
    emu::PrinterDescription d;
    d.rawConfigurationDescriptor = twoInterfaces();
    return d;
  }());
  USHORT size = 0;
  PURB urb = USBD_CreateConfigurationRequest(config(descriptor), &size);
  ASSERT_NE(urb, nullptr);
  // Two interfaces with three pipes in all: two on the printer and one on the vendor interface.
  EXPECT_EQ(size, GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 3));
  ASSERT_EQ(submit(pdo_, urb), STATUS_SUCCESS);
  auto& first = urb->UrbSelectConfiguration.Interface;
  auto* second = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(
      reinterpret_cast<std::uint8_t*>(&first) + first.Length);
  EXPECT_EQ(first.NumberOfPipes, 2u);
  EXPECT_EQ(second->InterfaceNumber, 1);
  EXPECT_EQ(second->Class, 0xFF);
  ASSERT_EQ(second->NumberOfPipes, 1u);
  EXPECT_EQ(second->Pipes[0].PipeType, UsbdPipeTypeInterrupt);
  EXPECT_EQ(second->Pipes[0].EndpointAddress, 0x83);
  EXPECT_EQ(second->Pipes[0].Interval, 10);
  ExFreePool(urb);
}

TEST_F(BusFixture, ParsingRoutinesWalkOnlyRealDescriptorBoundaries) {
  Bytes b = twoInterfaces();  // config 0, printer 9, endpoints 18 and 25, vendor 32, endpoint 41
  auto* c = config(b);
  auto at = [&](std::size_t offset) { return static_cast<PVOID>(b.data() + offset); };
  auto* printer = USBD_ParseConfigurationDescriptorEx(c, c, -1, -1, 7, 1, -1);
  EXPECT_EQ(static_cast<PVOID>(printer), at(9));
  // Offset 10 is inside the printer interface, so the search resumes at the next boundary, 18,
  // passes both endpoints and stops at the vendor interface.
  EXPECT_EQ(static_cast<PVOID>(USBD_ParseConfigurationDescriptorEx(c, at(10), -1, -1, -1, -1, -1)),
            at(32));
  EXPECT_EQ(static_cast<PVOID>(USBD_ParseConfigurationDescriptor(c, 1, 0)), at(32));
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, c, -1, -1, 8, -1, -1), nullptr);
  // From inside the vendor interface the next boundary is the endpoint at 41, and no interface
  // follows it.
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, at(33), -1, -1, -1, -1, -1), nullptr);
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, b.data() + b.size(), -1, -1, -1, -1, -1), nullptr);

  EXPECT_EQ(static_cast<PVOID>(USBD_ParseDescriptors(c, c->wTotalLength, c, USB_ENDPOINT_DESCRIPTOR_TYPE)),
            at(18));
  // A start inside a descriptor moves on to the next boundary.
  EXPECT_EQ(static_cast<PVOID>(USBD_ParseDescriptors(c, c->wTotalLength, at(19), USB_ENDPOINT_DESCRIPTOR_TYPE)),
            at(25));
  // With a total of 20 the endpoint at 18 is cut off, as it needs bytes up to 25, so it does not
  // count as found.
  EXPECT_EQ(USBD_ParseDescriptors(c, 20, c, USB_ENDPOINT_DESCRIPTOR_TYPE), nullptr);

  // The interface and its two endpoints, 9 + 7 + 7 = 23, stopping at the vendor interface. With
  // the second endpoint's length zeroed below, only 9 + 7 = 16 remain.
  EXPECT_EQ(USBD_GetInterfaceLength(printer, b.data() + b.size()), 23u);
  b[25] = 0;  // a zero length ends the walk
  EXPECT_EQ(USBD_GetInterfaceLength(printer, b.data() + b.size()), 16u);
  EXPECT_EQ(USBD_ParseDescriptors(c, c->wTotalLength, at(19), USB_ENDPOINT_DESCRIPTOR_TYPE), nullptr);
}

TEST_F(BusFixture, CreateConfigurationRequestFailsWhenThePoolDoes) {
  Bytes b = builtIn();
  // Each rule fails one call only: first the allocation inside the routine, then the routine
  // itself. The last call succeeds because both rules are used up.
  machine_.faults().add(emu::FaultRule::nthCall("ExAllocatePoolWithTag", 1));
  USHORT size = 0xFFFF;
  EXPECT_EQ(USBD_CreateConfigurationRequest(config(b), &size), nullptr);
  EXPECT_EQ(size, 0);
  machine_.faults().add(emu::FaultRule::nthCall("USBD_CreateConfigurationRequest", 1));
  EXPECT_EQ(USBD_CreateConfigurationRequest(config(b), &size), nullptr);
  PURB urb = USBD_CreateConfigurationRequest(config(b), &size);
  ASSERT_NE(urb, nullptr);
  ExFreePool(urb);
}

// Random damage to good descriptors, bounded and seeded: nothing may crash,
// hang or read past wTotalLength, and what the library accepts the bus
// either configures or refuses with an error.
TEST_F(BusFixture, RandomlyDamagedDescriptors) {
  // The fixed seed makes every run damage the same bytes, so a failure can be repeated.
  std::mt19937 random(20240601);
  const Bytes seeds[] = {builtIn(), twoInterfaces(), longDescriptor()};
  int created = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes b = seeds[round % 3];
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int k = 0; k < changes; ++k) b[random() % b.size()] = static_cast<std::uint8_t>(random());
    // About one round in four is also cut short, to between 4 bytes and one less than its size,
    // which keeps wTotalLength present for asHeld to read.
    if (random() % 4 == 0) b.resize(4 + random() % (b.size() - 4));
    Bytes held = asHeld(b);
    USHORT size = 0;
    PURB urb = USBD_CreateConfigurationRequest(config(held), &size);
    if (PUSB_INTERFACE_DESCRIPTOR i =
            USBD_ParseConfigurationDescriptorEx(config(held), config(held), -1, -1, -1, -1, -1))
      (void)USBD_GetInterfaceLength(i, held.data() + held.size());
    (void)USBD_ParseDescriptors(held.data(), static_cast<ULONG>(held.size()), held.data(), -1);
    if (urb == nullptr) continue;
    ++created;
    // Only every tenth round goes to the bus. As 10 and 3 share no factor, those rounds still take
    // all three seeds in turn. Configuring may succeed or fail, but the NTSTATUS and the URB
    // status must agree.
    if (round % 10 == 0) {
      const NTSTATUS status = submit(pdo_, urb);
      EXPECT_EQ(NT_SUCCESS(status), USBD_SUCCESS(urb->UrbHeader.Status));
    }
    ExFreePool(urb);
  }
  // If every damaged descriptor were refused, the checks on accepted ones would never run and the
  // test would pass without meaning.
  EXPECT_GT(created, 0);
}

}  // namespace

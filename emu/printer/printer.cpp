// The running model of the virtual printer: answers setup packets, takes bulk
// OUT data and hands out bulk IN data, keeps endpoint halts.
#include <algorithm>
#include <cstring>
#include <new>

#include "emu/printer.h"

namespace emu {

namespace {

// Indexed by the numeric value of PrinterRequest, so the order must follow the enum. Both name
// lookups below rely on it.
constexpr const char* kRequestNames[kPrinterRequestCount] = {
    "device_descriptor", "configuration_descriptor", "string_descriptor", "get_status",
    "device_id",         "port_status",              "soft_reset",        "vendor_flags",
    "vendor_value",      "bulk_out",                 "bulk_in",
};

// Setup packet fields.
constexpr std::uint8_t kDirectionIn = 0x80;
// Bits 5 and 6 of the request type byte hold the type, the low five bits the recipient and bit 7
// the direction. 0xA1, for example, is an IN class request to an interface.
constexpr std::uint8_t kTypeMask = 0x60;
constexpr std::uint8_t kTypeStandard = 0x00;
constexpr std::uint8_t kTypeClass = 0x20;
constexpr std::uint8_t kTypeVendor = 0x40;
constexpr std::uint8_t kRecipientMask = 0x1F;
constexpr std::uint8_t kRecipientDevice = 0;
constexpr std::uint8_t kRecipientInterface = 1;
constexpr std::uint8_t kRecipientEndpoint = 2;

// Standard requests.
constexpr std::uint8_t kGetStatus = 0;
constexpr std::uint8_t kClearFeature = 1;
constexpr std::uint8_t kSetFeature = 3;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kGetConfiguration = 8;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint8_t kGetInterface = 10;
constexpr std::uint8_t kSetInterface = 11;
constexpr std::uint16_t kFeatureEndpointHalt = 0;
constexpr std::uint16_t kFeatureRemoteWakeup = 1;

// Printer-class requests.
constexpr std::uint8_t kGetDeviceId = 0;
constexpr std::uint8_t kGetPortStatus = 1;
constexpr std::uint8_t kSoftReset = 2;

// Vendor requests of the printers this driver serves.
constexpr std::uint8_t kVendorValue = 0;
constexpr std::uint8_t kVendorFlags = 0xFF;

// Refuses a request. Handlers that accept a request without returning data use a default
// ControlResult{} instead.
ControlResult stall() { return ControlResult{true, {}}; }

// Cuts the data to the length the host asked for; shorter data is returned as it is. A host that
// asks for 8 bytes of the 18-byte device descriptor gets the first 8.
ControlResult answer(std::vector<std::uint8_t> data, std::uint16_t length) {
  if (data.size() > length) data.resize(length);
  return ControlResult{false, std::move(data)};
}

ControlResult word(std::uint16_t value, std::uint16_t length) {
  return answer({static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>(value >> 8)},
                length);
}

// Walks a descriptor set that may be hostile: stops at the first descriptor
// that is too short or does not fit.
std::vector<DeviceEndpoint> findEndpoints(const std::vector<std::uint8_t>& bytes) {
  std::vector<DeviceEndpoint> endpoints;
  std::size_t offset = 0;
  // Two bytes must remain, as both the length and the type are read before the descriptor's size
  // is known.
  while (offset + 2 <= bytes.size()) {
    const std::uint8_t length = bytes[offset];
    // A length of 0 would leave offset where it is and loop forever, and one past the end would
    // read outside the buffer. Endpoints found before that point are kept.
    if (length < 2 || offset + length > bytes.size()) break;
    // Type 5 is an endpoint descriptor. Requiring 7 bytes keeps the reads up to offset + 5 inside
    // it; the packet size is little-endian, so 0x00, 0x02 means 512.
    if (bytes[offset + 1] == 5 && length >= 7) {
      DeviceEndpoint endpoint;
      endpoint.address = bytes[offset + 2];
      endpoint.attributes = bytes[offset + 3];
      endpoint.maxPacketSize =
          static_cast<std::uint16_t>(bytes[offset + 4] | (bytes[offset + 5] << 8));
      endpoints.push_back(endpoint);
    }
    offset += length;
  }
  return endpoints;
}

// The interface descriptors of a descriptor set that may be hostile, walked
// as findEndpoints() does: what the device sends is what it is.
std::vector<Printer::DeviceInterface> findInterfaces(const std::vector<std::uint8_t>& bytes) {
  std::vector<Printer::DeviceInterface> interfaces;
  std::size_t offset = 0;
  while (offset + 2 <= bytes.size()) {
    const std::uint8_t length = bytes[offset];
    if (length < 2 || offset + length > bytes.size()) break;
    // Type 4 is an interface descriptor, 9 bytes in its standard form. There is one entry for each
    // alternate setting, so the same interface number can appear several times in the result.
    if (bytes[offset + 1] == 4 && length >= 9) {
      Printer::DeviceInterface interface;
      interface.number = bytes[offset + 2];
      interface.alternateSetting = bytes[offset + 3];
      interface.interfaceClass = bytes[offset + 5];
      interface.interfaceSubClass = bytes[offset + 6];
      interface.interfaceProtocol = bytes[offset + 7];
      interfaces.push_back(interface);
    }
    offset += length;
  }
  return interfaces;
}

}  // namespace

// Returns nullptr for a value outside the enum's range, so callers must check before using the
// result as a string.
const char* printerRequestName(PrinterRequest request) {
  const auto index = static_cast<std::size_t>(request);
  return index < kPrinterRequestCount ? kRequestNames[index] : nullptr;
}

// The match is exact and case-sensitive; an unknown name gives nullopt.
std::optional<PrinterRequest> printerRequestFromName(std::string_view name) {
  for (std::size_t i = 0; i < kPrinterRequestCount; ++i) {
    if (name == kRequestNames[i]) return static_cast<PrinterRequest>(i);
  }
  return std::nullopt;
}

// The messages of the description are copied into the queue with nothing sent yet. No lock is
// needed for rebuildLocked() here, because no other thread can know the object during
// construction.
Printer::Printer(PrinterDescription description) : description_(std::move(description)) {
  for (const auto& message : description_.inMessages) inQueue_.push_back(InMessage{message, 0});
  stallOutAt_ = description_.stallOutAfterBytes;
  rebuildLocked();
}

// Must run after every change to description_ that can affect the descriptors. Endpoints and
// interfaces are parsed back from the finished bytes and not taken from the description, so a raw
// descriptor also decides what the printer answers on. Methods ending in Locked expect mutex_ to
// be held.
void Printer::rebuildLocked() {
  deviceDescriptor_ = buildDeviceDescriptor(description_);
  configurationDescriptor_ = buildConfigurationDescriptor(description_);
  endpoints_ = findEndpoints(configurationDescriptor_);
  interfaces_ = findInterfaces(configurationDescriptor_);
  // An interface the descriptors no longer name keeps no alternate setting.
  std::erase_if(alternates_, [this](const auto& entry) {
    return !interfaceLocked(entry.first, entry.second);
  });
}

// Looks for the exact pair of number and alternate setting. Callers that just want to know whether
// an interface exists pass alternate 0.
bool Printer::interfaceLocked(std::uint8_t number, std::uint8_t alternate) const {
  return std::any_of(interfaces_.begin(), interfaces_.end(), [&](const DeviceInterface& i) {
    return i.number == number && i.alternateSetting == alternate;
  });
}

// An interface without an entry is in setting 0, which is why clearing alternates_ is enough to
// put all interfaces back to their default.
std::uint8_t Printer::alternateLocked(std::uint8_t number) const {
  auto it = alternates_.find(number);
  return it == alternates_.end() ? 0 : it->second;
}

// Names the kind of a request from its type, direction and number, plus the high byte of value for
// descriptors. Recipient, index and device state are not looked at, so control() may still stall a
// packet that gets a name here. It reads no members and so takes no lock.
std::optional<PrinterRequest> Printer::classify(const SetupPacket& setup) const {
  const std::uint8_t type = setup.requestType & kTypeMask;
  const bool in = (setup.requestType & kDirectionIn) != 0;
  if (type == kTypeStandard && in && setup.request == kGetDescriptor) {
    switch (setup.value >> 8) {
      case 1: return PrinterRequest::DeviceDescriptor;
      case 2: return PrinterRequest::ConfigurationDescriptor;
      case 3: return PrinterRequest::StringDescriptor;
      default: return std::nullopt;
    }
  }
  if (type == kTypeStandard && in && setup.request == kGetStatus) return PrinterRequest::GetStatus;
  if (type == kTypeClass) {
    if (in && setup.request == kGetDeviceId) return PrinterRequest::DeviceId;
    if (in && setup.request == kGetPortStatus) return PrinterRequest::PortStatus;
    if (!in && setup.request == kSoftReset) return PrinterRequest::SoftReset;
  }
  if (type == kTypeVendor && in) {
    if (setup.request == kVendorFlags) return PrinterRequest::VendorFlags;
    if (setup.request == kVendorValue) return PrinterRequest::VendorValue;
  }
  return std::nullopt;
}

Reply Printer::reply(PrinterRequest request) const {
  std::lock_guard lock(mutex_);
  return description_.reply(request);
}

// Takes the lock once for the whole request, so an answer is built from one consistent state. The
// type bits choose the handler, and the reserved type 0x60 is stalled.
ControlResult Printer::control(const SetupPacket& setup, std::span<const std::uint8_t> outData) {
  (void)outData;  // none of the printer's requests carries host-to-device data
  std::lock_guard lock(mutex_);
  switch (setup.requestType & kTypeMask) {
    case kTypeStandard: return standardRequestLocked(setup);
    case kTypeClass: return classRequestLocked(setup);
    case kTypeVendor: return vendorRequestLocked(setup);
    default: return stall();
  }
}

// Descriptors can be read before a configuration is selected; interface requests and the status of
// endpoints other than 0 need one. A request with the wrong direction or recipient is stalled
// without changing state.
ControlResult Printer::standardRequestLocked(const SetupPacket& setup) {
  const bool in = (setup.requestType & kDirectionIn) != 0;
  const std::uint8_t recipient = setup.requestType & kRecipientMask;
  switch (setup.request) {
    case kGetDescriptor: {
      if (!in || recipient != kRecipientDevice) return stall();
      // The high byte of value is the descriptor type and the low byte its index: 0x0302 asks for
      // string 2.
      const std::uint8_t index = setup.value & 0xFF;
      switch (setup.value >> 8) {
        case 1: return answer(deviceDescriptor_, setup.length);
        case 2:
          if (index != 0) return stall();  // one configuration
          return answer(configurationDescriptor_, setup.length);
        case 3: {
          std::vector<std::uint8_t> string = buildStringDescriptor(description_, index);
          if (string.empty()) return stall();
          return answer(std::move(string), setup.length);
        }
        default: return stall();  // no qualifier or other-speed descriptors
      }
    }
    case kGetStatus: {
      if (!in || setup.value != 0 || setup.length != 2) return stall();
      switch (recipient) {
        case kRecipientDevice: return word(description_.deviceStatus, setup.length);
        case kRecipientInterface: {
          // The range check comes before the cast, because 0x0100 would otherwise be taken for
          // interface 0.
          if (setup.index > 0xFF || !interfaceLocked(static_cast<std::uint8_t>(setup.index), 0) ||
              configurationValue_ == 0)
            return stall();
          return word(description_.interfaceStatus, setup.length);
        }
        case kRecipientEndpoint: {
          const auto address = static_cast<std::uint8_t>(setup.index & 0xFF);
          // Endpoint 0, in either direction, is the control pipe itself: it is in no descriptor
          // and answers in the unconfigured state too.
          if ((address & 0x7F) != 0 && (!endpointLocked(address) || configurationValue_ == 0))
            return stall();
          const bool halt = std::find(haltedEndpoints_.begin(), haltedEndpoints_.end(), address) !=
                            haltedEndpoints_.end();
          // Bit 0 reports the halt. It is added to the described status, so a description can set
          // other bits or show a halt that bulk transfers do not see.
          return word(static_cast<std::uint16_t>(description_.endpointStatus | (halt ? 1 : 0)),
                      setup.length);
        }
        default: return stall();
      }
    }
    case kClearFeature:
    case kSetFeature: {
      if (in) return stall();
      const bool set = setup.request == kSetFeature;
      if (recipient == kRecipientEndpoint && setup.value == kFeatureEndpointHalt) {
        const auto address = static_cast<std::uint8_t>(setup.index & 0xFF);
        // A halt request for endpoint 0 is accepted and has no effect; it is not recorded.
        if ((address & 0x7F) == 0) return ControlResult{};
        if (!endpointLocked(address)) return stall();
        auto it = std::find(haltedEndpoints_.begin(), haltedEndpoints_.end(), address);
        // Adding an address just when it is absent keeps the list free of duplicates, so a single
        // erase is enough to clear a halt. bulkOut() and setHalted() keep the same rule.
        if (set && it == haltedEndpoints_.end()) haltedEndpoints_.push_back(address);
        if (!set && it != haltedEndpoints_.end()) haltedEndpoints_.erase(it);
        return ControlResult{};
      }
      if (recipient == kRecipientDevice && setup.value == kFeatureRemoteWakeup) {
        // Refused unless the description offers remote wakeup. The flag is bit 1 of deviceStatus,
        // stored in the description itself, so the next GET_STATUS and description() both show it.
        if (!description_.remoteWake) return stall();
        description_.deviceStatus = static_cast<std::uint16_t>(
            set ? (description_.deviceStatus | 0x0002) : (description_.deviceStatus & ~0x0002));
        return ControlResult{};
      }
      return stall();
    }
    case kGetConfiguration:
      if (!in) return stall();
      return answer({configurationValue_}, setup.length);
    case kSetConfiguration: {
      if (in) return stall();
      const auto value = static_cast<std::uint8_t>(setup.value & 0xFF);
      // Accepts 0, which unconfigures the device, or the value of the one described configuration.
      // Selecting the current value again still clears halts and alternate settings.
      if (value != 0 && value != description_.configuration.value) return stall();
      configurationValue_ = value;
      haltedEndpoints_.clear();
      alternates_.clear();
      return ControlResult{};
    }
    case kGetInterface:
      // The number is checked through its setting 0, but the answer is the setting currently
      // selected.
      if (!in || configurationValue_ == 0 || setup.index > 0xFF ||
          !interfaceLocked(static_cast<std::uint8_t>(setup.index), 0))
        return stall();
      return answer({alternateLocked(static_cast<std::uint8_t>(setup.index))}, setup.length);
    case kSetInterface:
      // Any alternate setting the descriptors list for the interface.
      if (in || configurationValue_ == 0 || setup.index > 0xFF || setup.value > 0xFF ||
          !interfaceLocked(static_cast<std::uint8_t>(setup.index),
                           static_cast<std::uint8_t>(setup.value)))
        return stall();
      alternates_[static_cast<std::uint8_t>(setup.index)] = static_cast<std::uint8_t>(setup.value);
      return ControlResult{};
    default: return stall();
  }
}

// The interface in its current alternate setting is of the printer class,
// as the descriptors the device sends say (the raw ones when given).
bool Printer::printerInterfaceLocked(std::uint16_t number) const {
  // Larger numbers are refused before the cast so that they cannot wrap onto an existing
  // interface. Class 7 below is the USB printer class, and it must hold for the setting now
  // selected: an interface that is a printer in setting 0 alone stops being one after a switch to
  // setting 1.
  if (number > 0xFF) return false;
  const auto interface = static_cast<std::uint8_t>(number);
  const std::uint8_t alternate = alternateLocked(interface);
  return std::any_of(interfaces_.begin(), interfaces_.end(), [&](const DeviceInterface& i) {
    return i.number == interface && i.alternateSetting == alternate && i.interfaceClass == 7;
  });
}

// Returns a copy, since update() can replace the list as soon as the lock is released.
std::vector<Printer::DeviceInterface> Printer::interfaces() const {
  std::lock_guard lock(mutex_);
  return interfaces_;
}

bool Printer::printerInterface(std::uint8_t number) const {
  std::lock_guard lock(mutex_);
  return printerInterfaceLocked(number);
}

std::uint8_t Printer::alternateSetting(std::uint8_t number) const {
  std::lock_guard lock(mutex_);
  return alternateLocked(number);
}

ControlResult Printer::classRequestLocked(const SetupPacket& setup) {
  const bool in = (setup.requestType & kDirectionIn) != 0;
  // Interface requests are answered only in the configured state.
  if ((setup.requestType & kRecipientMask) != kRecipientInterface || configurationValue_ == 0)
    return stall();
  switch (setup.request) {
    case kGetDeviceId:
      // wIndex: interface in the high byte, alternate setting in the low byte.
      if (!in || !printerInterfaceLocked(setup.index >> 8)) return stall();
      return answer(buildDeviceIdReply(description_), setup.length);
    case kGetPortStatus:
      if (!in || !printerInterfaceLocked(setup.index & 0xFF)) return stall();
      return answer({description_.portStatus}, setup.length);
    case kSoftReset:
      if (in || !printerInterfaceLocked(setup.index & 0xFF)) return stall();
      // Flushes what the printer was about to send and clears its stalls.
      inQueue_.clear();
      haltedEndpoints_.clear();
      // Records how many bytes had been received when the reset came, which lets a reader place it
      // within the print data. The received data and its counters are kept.
      softResets_.push_back(receivedCount_);
      return ControlResult{};
    default: return stall();
  }
}

// Vendor requests here are reads from an interface in the configured state. The interface number
// in index is not examined.
ControlResult Printer::vendorRequestLocked(const SetupPacket& setup) {
  const bool in = (setup.requestType & kDirectionIn) != 0;
  if ((setup.requestType & kRecipientMask) != kRecipientInterface || configurationValue_ == 0 ||
      !in)
    return stall();
  switch (setup.request) {
    case kVendorFlags: return answer({description_.vendorFlags}, setup.length);
    case kVendorValue:
      return answer(std::vector<std::uint8_t>(description_.vendorValue.begin(),
                                              description_.vendorValue.end()),
                    setup.length);
    default: return stall();
  }
}

// The pointer refers into endpoints_ and becomes invalid when rebuildLocked() replaces that list,
// so it must not be kept after the lock is released.
const DeviceEndpoint* Printer::endpointLocked(std::uint8_t address) const {
  for (const DeviceEndpoint& endpoint : endpoints_) {
    if (endpoint.address == address) return &endpoint;
  }
  return nullptr;
}

// Tells whether the descriptors list the address, whatever the configuration or halt state.
bool Printer::hasEndpoint(std::uint8_t endpoint) const {
  std::lock_guard lock(mutex_);
  return endpointLocked(endpoint) != nullptr;
}

std::vector<DeviceEndpoint> Printer::endpoints() const {
  std::lock_guard lock(mutex_);
  return endpoints_;
}

// Accepts data for a listed OUT endpoint that is not halted while the device is configured;
// otherwise the transfer is stalled and nothing is counted. A planned stall can cut a transfer
// short, in which case the bytes before it are kept and reported together with the stall.
BulkResult Printer::bulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  BulkResult result;
  if (!endpointLocked(endpoint) || (endpoint & 0x80) != 0 || configurationValue_ == 0 ||
      std::find(haltedEndpoints_.begin(), haltedEndpoints_.end(), endpoint) !=
          haltedEndpoints_.end()) {
    result.outcome = BulkResult::Outcome::Stalled;
    return result;
  }
  std::size_t take = data.size();
  bool stallNow = false;
  if (stallOutAt_) {
    // The limit is a position in the total stream, summed over all OUT endpoints. With a limit of
    // 100 and 90 bytes received, a 64-byte transfer has room for 10: those are taken and the
    // endpoint halts. A transfer that ends exactly at the limit passes, and the next one with data
    // stalls with 0 bytes.
    const std::uint64_t room = *stallOutAt_ > receivedCount_ ? *stallOutAt_ - receivedCount_ : 0;
    if (room < take) {
      take = static_cast<std::size_t>(room);
      stallNow = true;
    }
  }
  // Received data is either stored or folded into the running hash, depending on keepReceived.
  // This comes before the counters, so if storing throws for lack of memory, they still match what
  // was stored.
  if (description_.keepReceived)
    received_.append(data.first(take));
  else
    receivedHash_ = receivedHashOf(data.first(take), receivedHash_);
  receivedCount_ += take;
  receivedByEndpoint_[endpoint] += take;
  // Counts transfers that got this far, including one cut short by the planned stall, but not
  // those refused above.
  ++outTransfers_;
  result.bytes = take;
  if (stallNow) {
    stallOutAt_.reset();  // one jam; after the pipe reset the printer takes data again
    haltedEndpoints_.push_back(endpoint);
    result.outcome = BulkResult::Outcome::Stalled;
  }
  return result;
}

// Sends the front message packet by packet until a short packet ends it or the buffer is full. One
// call does not go on to the next message. With 64-byte packets and a 512-byte buffer, a 130-byte
// message goes as 64 + 64 + 2 and ends with shortPacket set.
BulkResult Printer::bulkIn(std::uint8_t endpoint, std::span<std::uint8_t> buffer,
                           std::uint16_t maxPacketSize) {
  std::lock_guard lock(mutex_);
  BulkResult result;
  if (!endpointLocked(endpoint) || (endpoint & 0x80) == 0 || configurationValue_ == 0 ||
      std::find(haltedEndpoints_.begin(), haltedEndpoints_.end(), endpoint) !=
          haltedEndpoints_.end()) {
    result.outcome = BulkResult::Outcome::Stalled;
    return result;
  }
  if (inQueue_.empty()) {
    result.outcome = BulkResult::Outcome::NoData;
    return result;
  }
  // A packet size of 0 would move nothing and could never count as a short packet, so the loop
  // below would not end; at least 1 is used.
  const std::size_t packetSize = std::max<std::size_t>(maxPacketSize, 1);
  // The reference is invalid once the front entry is erased, so both erasing branches leave the
  // loop without touching it again.
  InMessage& message = inQueue_.front();
  std::size_t moved = 0;
  for (;;) {
    const std::size_t left = message.bytes.size() - message.sent;
    const std::size_t packet = std::min(packetSize, left);
    const std::size_t room = buffer.size() - moved;
    if (packet > room) {
      // The device sends a whole packet; what does not fit is lost and the
      // host reports an overrun.
      std::copy_n(message.bytes.begin() + static_cast<std::ptrdiff_t>(message.sent), room,
                  buffer.begin() + static_cast<std::ptrdiff_t>(moved));
      moved += room;
      // Advances by the whole packet, not by what was copied. With 64-byte packets, a 100-byte
      // buffer and a 200-byte message, the second packet has room for 36 bytes: sent becomes 128
      // and 28 bytes are gone.
      message.sent += packet;
      result.outcome = BulkResult::Outcome::Overrun;
      result.bytes = moved;
      // If the lost packet was the short one that ends the message, the message is finished. After
      // a full-size packet it stays queued, with the rest or a zero-length packet still to come.
      if (message.sent == message.bytes.size() && packet < packetSize) inQueue_.erase(inQueue_.begin());
      return result;
    }
    std::copy_n(message.bytes.begin() + static_cast<std::ptrdiff_t>(message.sent), packet,
                buffer.begin() + static_cast<std::ptrdiff_t>(moved));
    moved += packet;
    message.sent += packet;
    if (packet < packetSize) {  // a short packet (maybe zero-length) ends the message
      inQueue_.erase(inQueue_.begin());
      result.shortPacket = true;
      break;
    }
    // A 128-byte message read into a 128-byte buffer with 64-byte packets stops here with nothing
    // left but is still queued. The next call sends a zero-length packet, which removes it and
    // reports 0 bytes with shortPacket set.
    if (moved == buffer.size()) break;  // buffer full; a zero-length packet may still be owed
  }
  result.bytes = moved;
  return result;
}

bool Printer::halted(std::uint8_t endpoint) const {
  std::lock_guard lock(mutex_);
  return std::find(haltedEndpoints_.begin(), haltedEndpoints_.end(), endpoint) !=
         haltedEndpoints_.end();
}

// Sets or clears a halt from the program's side. Unlike the SET_FEATURE request, it does not check
// that the address is in the descriptors.
void Printer::setHalted(std::uint8_t endpoint, bool halted) {
  std::lock_guard lock(mutex_);
  auto it = std::find(haltedEndpoints_.begin(), haltedEndpoints_.end(), endpoint);
  if (halted && it == haltedEndpoints_.end()) haltedEndpoints_.push_back(endpoint);
  if (!halted && it != haltedEndpoints_.end()) haltedEndpoints_.erase(it);
}

// Returns the device to the unconfigured state, so bulk transfers stall until a configuration is
// selected. Queued messages, received data and a pending planned stall survive.
void Printer::portReset() {
  std::lock_guard lock(mutex_);
  configurationValue_ = 0;
  haltedEndpoints_.clear();
  alternates_.clear();
}

std::uint8_t Printer::configurationValue() const {
  std::lock_guard lock(mutex_);
  return configurationValue_;
}

// Has the same side effects as the SET_CONFIGURATION request, but takes the value as given without
// comparing it with the description.
void Printer::setConfigurationValue(std::uint8_t value) {
  std::lock_guard lock(mutex_);
  configurationValue_ = value;
  haltedEndpoints_.clear();
  alternates_.clear();
}

void Printer::setInDataListener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  inDataListener_ = std::move(listener);
}

// Calls a copy of the listener after releasing the lock, so the listener may itself call methods
// such as bulkIn() that take it. A listener replaced by another thread at that moment can still
// get one last call.
void Printer::notifyInData() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    listener = inDataListener_;
  }
  if (listener) listener();
}

PrinterDescription Printer::description() const {
  std::lock_guard lock(mutex_);
  return description_;
}

// Runs change with the mutex held, so the callback should work on the description it is given and
// not call back into the printer. The caches are rebuilt before the lock is released, and the
// listener is called after that.
void Printer::update(const std::function<void(PrinterDescription&)>& change) {
  bool data = false;
  {
    std::lock_guard lock(mutex_);
    // Just the entries beyond the old size are queued: growing from 2 to 3 messages queues index
    // 2. Editing or removing older entries leaves the queue as it is.
    const auto messages = description_.inMessages.size();
    change(description_);
    // Messages added through the description join the IN queue.
    for (std::size_t i = messages; i < description_.inMessages.size(); ++i) {
      inQueue_.push_back(InMessage{description_.inMessages[i], 0});
      data = true;
    }
    // Every update arms the planned stall again from the description, even after it has already
    // fired. Its position is still compared with the total received so far.
    stallOutAt_ = description_.stallOutAfterBytes;
    rebuildLocked();
  }
  if (data) notifyInData();
}

void Printer::setReply(PrinterRequest request, Reply reply) {
  std::lock_guard lock(mutex_);
  description_.reply(request) = reply;
}

// Adds to the queue alone; the description's inMessages stay unchanged. The lock is released
// before notifyInData(), which takes it itself.
void Printer::pushInMessage(std::vector<std::uint8_t> message) {
  {
    std::lock_guard lock(mutex_);
    inQueue_.push_back(InMessage{std::move(message), 0});
  }
  notifyInData();
}

void Printer::pushInMessage(std::string_view text) {
  pushInMessage(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// A partly sent message still counts, as does one whose bytes are all sent but whose closing
// zero-length packet is still owed.
std::size_t Printer::pendingInMessages() const {
  std::lock_guard lock(mutex_);
  return inQueue_.size();
}

// Holds what bulkOut() stored, so data that arrived while keepReceived was off is missing here and
// shows up in the byte count and hash instead.
std::vector<std::uint8_t> Printer::received() const {
  std::lock_guard lock(mutex_);
  const std::span<const std::uint8_t> bytes = received_.bytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::string Printer::receivedText() const {
  std::lock_guard lock(mutex_);
  const std::span<const std::uint8_t> bytes = received_.bytes();
  return std::string(bytes.begin(), bytes.end());
}

// Reserves memory ahead of a transfer so that bulkOut() need not grow the buffer while data
// arrives. It does nothing when data is hashed and not stored.
void Printer::prepareToReceive(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (description_.keepReceived) received_.prepare(bytes);
}

void Printer::Kept::reserve(std::size_t more) {
  if (length_ + more <= capacity_) return;
  // Doubling keeps the number of copies low over many small appends. With 4096 bytes of capacity
  // and 4000 used, 200 more gives 8192, while 10000 more gives 14000, the exact need.
  const std::size_t capacity = std::max({capacity_ * 2, length_ + more, std::size_t{4096}});
  // On failure realloc leaves the old block in place, so data_ is not overwritten until the result
  // is checked. On success the block may have moved, and spans taken earlier from bytes() are no
  // longer valid.
  void* grown = std::realloc(data_, capacity);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(grown);
  capacity_ = capacity;
}

// The empty case returns first, so memcpy is not called with a null pointer. touched_ marks the
// end of the memory written so far, which prepare() uses to skip pages that are already resident.
void Printer::Kept::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  reserve(bytes.size());
  std::memcpy(data_ + length_, bytes.data(), bytes.size());
  length_ += bytes.size();
  touched_ = std::max(touched_, length_);
}

void Printer::Kept::prepare(std::size_t bytes) {
  reserve(bytes);
  constexpr std::size_t kPage = 4096;
  const std::size_t end = length_ + bytes;
  // One write per page makes it resident; the byte is overwritten when
  // the data arrives.
  for (std::size_t at = std::max(touched_, length_); at < end; at += kPage) data_[at] = 0;
  touched_ = std::max(touched_, end);
}

std::uint64_t Printer::receivedByteCount() const {
  std::lock_guard lock(mutex_);
  return receivedCount_;
}

std::uint64_t Printer::receivedHash() const {
  std::lock_guard lock(mutex_);
  return receivedHash_;
}

// Each byte is XORed in and the result multiplied, wrapping at 64 bits. Passing the previous hash
// back in continues it, so the result depends on the bytes and their order, not on how they were
// split into transfers.
std::uint64_t Printer::receivedHashOf(std::span<const std::uint8_t> bytes, std::uint64_t hash) {
  for (std::uint8_t byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
  return hash;
}

std::map<std::uint8_t, std::uint64_t> Printer::receivedByEndpoint() const {
  std::lock_guard lock(mutex_);
  return receivedByEndpoint_;
}

std::uint64_t Printer::outTransferCount() const {
  std::lock_guard lock(mutex_);
  return outTransfers_;
}

// Soft reset offsets are cleared too, since they are positions in a stream that now restarts at 0.
// A planned stall that has not fired stays armed and is measured from the new start. Halts and
// queued IN messages are not touched.
void Printer::clearReceived() {
  std::lock_guard lock(mutex_);
  received_.clear();
  receivedCount_ = 0;
  receivedHash_ = kHashStart;
  receivedByEndpoint_.clear();
  outTransfers_ = 0;
  softResets_.clear();
}

std::uint32_t Printer::softResetCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint32_t>(softResets_.size());
}

// One entry for each soft reset since the last clearReceived(), in order of arrival. Two resets
// without data between them give the same offset twice.
std::vector<std::uint64_t> Printer::softResetOffsets() const {
  std::lock_guard lock(mutex_);
  return softResets_;
}

}  // namespace emu

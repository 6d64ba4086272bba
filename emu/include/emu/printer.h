// The virtual USB printer: a plain description (what the device is and how it
// answers) and the running model the emulated bus talks to.
//
// The description is data only, so that tests build it in C++ and the lab reads
// it from JSON. A default-constructed PrinterDescription is the built-in
// printer: a full-speed, bidirectional printer-class device with one bulk OUT
// and one bulk IN endpoint.
//
// The model knows nothing of IRPs or URBs; the bus turns URBs into setup
// packets and bulk transfers and asks the model. The model is thread-safe: the
// bus calls it from its threads while a test pushes data or reads what arrived.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

// How the device answers one kind of request.
enum class ReplyMode : std::uint8_t {
  Answer,   // answers as described
  Stall,    // STALL handshake (halts a bulk endpoint; fails one control request)
  Silence,  // never answers (NAK forever): the request stays until cancelled
};

struct Reply {
  ReplyMode mode = ReplyMode::Answer;
  // Emulated time, in 100 ns units, that passes before the answer (or the
  // stall). While it runs the request is pending and can be cancelled.
  std::int64_t delay = 0;

  friend bool operator==(const Reply&, const Reply&) = default;
};

// The requests whose answer can be shaped with a Reply.
enum class PrinterRequest : std::uint8_t {
  DeviceDescriptor,
  ConfigurationDescriptor,
  StringDescriptor,
  GetStatus,
  DeviceId,      // class GET_DEVICE_ID
  PortStatus,    // class GET_PORT_STATUS
  SoftReset,     // class SOFT_RESET
  VendorFlags,   // vendor request 0xFF
  VendorValue,   // vendor request 0
  BulkOut,
  BulkIn,
};
inline constexpr std::size_t kPrinterRequestCount = 11;

// Stable lower-case names ("device_descriptor", "bulk_out" ...), used by the
// JSON form and the trace. nullptr for an out-of-range value.
const char* printerRequestName(PrinterRequest request);
std::optional<PrinterRequest> printerRequestFromName(std::string_view name);

enum class UsbSpeed : std::uint8_t { Full, High };

// A class- or vendor-specific descriptor placed after another one:
// bLength = 2 + body.size() (at most 255), bDescriptorType = type.
struct ExtraDescriptor {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> body;
  friend bool operator==(const ExtraDescriptor&, const ExtraDescriptor&) = default;
};

struct EndpointDescription {
  std::uint8_t address = 0;      // bit 7 set for IN
  std::uint8_t attributes = 2;   // transfer type in bits 0-1: 2 bulk, 3 interrupt
  std::uint16_t maxPacketSize = 64;
  std::uint8_t interval = 0;
  std::vector<ExtraDescriptor> extra;
  friend bool operator==(const EndpointDescription&, const EndpointDescription&) = default;
};

struct InterfaceDescription {
  std::uint8_t number = 0;
  std::uint8_t alternateSetting = 0;
  std::uint8_t interfaceClass = 7;     // printer
  std::uint8_t interfaceSubClass = 1;  // printers
  std::uint8_t interfaceProtocol = 2;  // bidirectional
  std::uint8_t stringIndex = 0;
  // bNumEndpoints as sent; when empty, the number of endpoints below. Set it
  // to make the descriptor lie.
  std::optional<std::uint8_t> numEndpoints;
  std::vector<ExtraDescriptor> extra;  // after the interface descriptor
  std::vector<EndpointDescription> endpoints;
  friend bool operator==(const InterfaceDescription&, const InterfaceDescription&) = default;
};

struct ConfigurationDescription {
  std::uint8_t value = 1;
  std::uint8_t stringIndex = 0;
  // bmAttributes as sent; when empty 0x80 | self-powered 0x40 | remote wake
  // 0x20, from the description's selfPowered and remoteWake.
  std::optional<std::uint8_t> attributes;
  std::uint8_t maxPower = 1;  // in 2 mA units
  // wTotalLength and bNumInterfaces as sent; when empty, the true values.
  std::optional<std::uint16_t> totalLength;
  std::optional<std::uint8_t> numInterfaces;
  std::vector<ExtraDescriptor> extra;  // right after the configuration descriptor
  std::vector<InterfaceDescription> interfaces;
  friend bool operator==(const ConfigurationDescription&, const ConfigurationDescription&) = default;
};

struct DeviceDescriptorFields {
  std::uint16_t bcdUSB = 0x0200;
  std::uint8_t deviceClass = 0;  // class given per interface
  std::uint8_t deviceSubClass = 0;
  std::uint8_t deviceProtocol = 0;
  std::uint8_t maxPacketSize0 = 64;
  std::uint16_t vendorId = 0x1209;
  std::uint16_t productId = 0x7007;
  std::uint16_t bcdDevice = 0x0100;
  std::uint8_t manufacturerIndex = 1;
  std::uint8_t productIndex = 2;
  std::uint8_t serialNumberIndex = 3;
  std::uint8_t numConfigurations = 1;
  friend bool operator==(const DeviceDescriptorFields&, const DeviceDescriptorFields&) = default;
};

// The reply to GET_DEVICE_ID: a two-byte big-endian length (which counts
// itself) and the IEEE 1284 device ID text.
struct DeviceIdReply {
  std::string text = "MFG:Acme;MDL:Model 7;CMD:PCL,PJL;CLS:PRINTER;";
  // Sent instead of the computed length, to make the length field lie.
  std::optional<std::uint16_t> lengthField;
  // The whole reply as is (length field included); overrides the two above.
  std::optional<std::vector<std::uint8_t>> raw;
  friend bool operator==(const DeviceIdReply&, const DeviceIdReply&) = default;
};

// What the hub reports in the device's DEVICE_CAPABILITIES.
struct PowerCapabilities {
  // DEVICE_POWER_STATE (0 unspecified, 1 D0 ... 4 D3) for each
  // SYSTEM_POWER_STATE (index 0 unspecified, 1 S0 working ... 6 S5 shutdown).
  std::array<std::uint8_t, 7> deviceState{0, 1, 3, 4, 4, 4, 4};
  std::uint8_t deviceWake = 3;  // D2
  std::uint8_t systemWake = 2;  // S1
  bool deviceD1 = false;
  bool deviceD2 = true;
  bool wakeFromD0 = false;
  bool wakeFromD1 = false;
  bool wakeFromD2 = true;
  bool wakeFromD3 = false;
  friend bool operator==(const PowerCapabilities&, const PowerCapabilities&) = default;
};

struct PrinterDescription {
  UsbSpeed speed = UsbSpeed::Full;
  DeviceDescriptorFields device;
  ConfigurationDescription configuration = defaultConfiguration(UsbSpeed::Full);
  // String descriptors 1..n (UTF-8 here, sent as UTF-16), language 0x0409.
  std::vector<std::string> strings{"Acme", "Model 7", "VDZ0001"};
  // Descriptor bytes sent as they are, instead of those built from the fields
  // (to feed hostile descriptors). The device's own endpoints are then those
  // found in the raw configuration descriptor.
  std::optional<std::vector<std::uint8_t>> rawDeviceDescriptor;
  std::optional<std::vector<std::uint8_t>> rawConfigurationDescriptor;

  DeviceIdReply deviceId;
  std::uint8_t portStatus = 0x18;  // selected, no error, paper present
  std::uint8_t vendorFlags = 0x01;                          // vendor request 0xFF
  std::array<std::uint8_t, 4> vendorValue{0x12, 0x34, 0x56, 0x78};  // vendor request 0
  // GET_STATUS words. The endpoint word also carries the halt bit (bit 0) of
  // the endpoint asked about.
  std::uint16_t deviceStatus = 0x0001;  // self-powered
  std::uint16_t interfaceStatus = 0;
  std::uint16_t endpointStatus = 0;
  bool selfPowered = true;
  bool remoteWake = true;  // bmAttributes bit; wait-wake requests need it
  PowerCapabilities power;

  // Data the printer sends back on its IN endpoint, message by message; each
  // message ends in a short packet (a zero-length one when its length is a
  // multiple of the packet size).
  std::vector<std::vector<std::uint8_t>> inMessages;
  // The printer takes this many bytes in all on its OUT endpoint, then stalls
  // it once (a paper jam). Empty: never.
  std::optional<std::uint64_t> stallOutAfterBytes;
  // Keep the bytes received on OUT (otherwise only their count and a running
  // hash of them, Printer::receivedHash()).
  bool keepReceived = true;

  std::array<Reply, kPrinterRequestCount> replies{};

  Reply& reply(PrinterRequest request) { return replies[static_cast<std::size_t>(request)]; }
  const Reply& reply(PrinterRequest request) const {
    return replies[static_cast<std::size_t>(request)];
  }

  // The printer interface with its bulk OUT (0x01) and bulk IN (0x82)
  // endpoints, 64-byte packets at full speed, 512 at high speed.
  static ConfigurationDescription defaultConfiguration(UsbSpeed speed);
  friend bool operator==(const PrinterDescription&, const PrinterDescription&) = default;
};

// The built-in printer (at the given speed).
PrinterDescription defaultPrinterDescription(UsbSpeed speed = UsbSpeed::Full);

// Descriptor bytes as the device sends them.
std::vector<std::uint8_t> buildDeviceDescriptor(const PrinterDescription& description);
std::vector<std::uint8_t> buildConfigurationDescriptor(const PrinterDescription& description);
std::vector<std::uint8_t> buildDeviceIdReply(const PrinterDescription& description);
// String descriptor `index` (0 = language list); empty when there is none.
std::vector<std::uint8_t> buildStringDescriptor(const PrinterDescription& description,
                                                std::uint8_t index);

// A control transfer's setup packet.
struct SetupPacket {
  std::uint8_t requestType = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;
  friend bool operator==(const SetupPacket&, const SetupPacket&) = default;
};

struct ControlResult {
  bool stalled = false;
  std::vector<std::uint8_t> data;  // IN data stage, at most setup.length bytes
};

struct BulkResult {
  enum class Outcome : std::uint8_t {
    Done,     // bytes moved; an IN transfer ended (short packet or buffer full)
    Stalled,  // the endpoint halted (bytes moved before the stall, if any)
    NoData,   // IN with nothing to send: NAK until data is pushed
    Overrun,  // IN: the device sent a packet larger than the room left
  };
  Outcome outcome = Outcome::Done;
  std::size_t bytes = 0;
  bool shortPacket = false;  // IN: ended in a short packet
};

// The endpoints the device has (found in the configuration it sends).
struct DeviceEndpoint {
  std::uint8_t address = 0;
  std::uint8_t attributes = 0;
  std::uint16_t maxPacketSize = 0;
};

class Printer {
 public:
  explicit Printer(PrinterDescription description = {});
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // --- wire side (the bus) ---

  // Which shaped request a setup packet is; empty for one the model treats
  // without a Reply (SET_CONFIGURATION, CLEAR_FEATURE ...) or does not know.
  std::optional<PrinterRequest> classify(const SetupPacket& setup) const;
  Reply reply(PrinterRequest request) const;
  // Carries out a control transfer (the Reply has already been applied by the
  // bus). Unknown requests stall, as a device does.
  ControlResult control(const SetupPacket& setup, std::span<const std::uint8_t> outData);
  BulkResult bulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data);
  // Makes the memory for the next `bytes` bytes to keep ready, so that the
  // bulkOut that keeps them takes no page fault: the bus's thread calls it
  // without the bus's lock, which bulkOut is called under.
  void prepareToReceive(std::size_t bytes);
  BulkResult bulkIn(std::uint8_t endpoint, std::span<std::uint8_t> buffer,
                    std::uint16_t maxPacketSize);
  bool hasEndpoint(std::uint8_t endpoint) const;
  std::vector<DeviceEndpoint> endpoints() const;
  // The interface descriptors of the configuration the device sends (the raw
  // one when the description gives it), every alternate setting.
  struct DeviceInterface {
    std::uint8_t number = 0;
    std::uint8_t alternateSetting = 0;
    std::uint8_t interfaceClass = 0;
    std::uint8_t interfaceSubClass = 0;
    std::uint8_t interfaceProtocol = 0;
  };
  std::vector<DeviceInterface> interfaces() const;
  // The interface, in its current alternate setting, is of the printer class
  // (7): the device answers printer-class requests on it.
  bool printerInterface(std::uint8_t number) const;
  std::uint8_t alternateSetting(std::uint8_t number) const;
  // Bytes taken on each bulk OUT endpoint since the last clearReceived().
  std::map<std::uint8_t, std::uint64_t> receivedByEndpoint() const;
  bool halted(std::uint8_t endpoint) const;
  void setHalted(std::uint8_t endpoint, bool halted);
  // Port reset: unconfigured, halts cleared. Buffers are kept.
  void portReset();
  std::uint8_t configurationValue() const;
  void setConfigurationValue(std::uint8_t value);
  // Called (outside the model's lock) whenever IN data becomes available.
  void setInDataListener(std::function<void()> listener);

  // --- test side ---

  PrinterDescription description() const;
  // Changes the description in place (replies, port status, vendor bytes,
  // device ID ...). Descriptors are rebuilt from it on the next request.
  void update(const std::function<void(PrinterDescription&)>& change);
  void setReply(PrinterRequest request, Reply reply);
  void pushInMessage(std::vector<std::uint8_t> message);
  void pushInMessage(std::string_view text);
  std::size_t pendingInMessages() const;
  std::vector<std::uint8_t> received() const;
  std::string receivedText() const;
  std::uint64_t receivedByteCount() const;
  // 64-bit FNV-1a of the bytes received on OUT since the last clearReceived(),
  // kept only when the description does not keep the bytes themselves
  // (receivedHashOf() of the data sent, so a long job can be checked).
  std::uint64_t receivedHash() const;
  static std::uint64_t receivedHashOf(std::span<const std::uint8_t> bytes,
                                      std::uint64_t hash = kHashStart);
  static constexpr std::uint64_t kHashStart = 14695981039346656037ull;
  std::uint64_t outTransferCount() const;
  void clearReceived();
  std::uint32_t softResetCount() const;
  // Offsets into received() at which each soft reset happened.
  std::vector<std::uint64_t> softResetOffsets() const;

 private:
  struct InMessage {
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0;
  };
  void rebuildLocked();
  void notifyInData();
  ControlResult standardRequestLocked(const SetupPacket& setup);
  ControlResult classRequestLocked(const SetupPacket& setup);
  ControlResult vendorRequestLocked(const SetupPacket& setup);
  bool printerInterfaceLocked(std::uint16_t index) const;
  bool interfaceLocked(std::uint8_t number, std::uint8_t alternate) const;
  std::uint8_t alternateLocked(std::uint8_t number) const;
  const DeviceEndpoint* endpointLocked(std::uint8_t address) const;

  mutable std::mutex mutex_;
  PrinterDescription description_;
  std::vector<std::uint8_t> deviceDescriptor_;
  std::vector<std::uint8_t> configurationDescriptor_;
  std::vector<DeviceEndpoint> endpoints_;
  std::vector<DeviceInterface> interfaces_;
  std::map<std::uint8_t, std::uint8_t> alternates_;  // SET_INTERFACE, by interface
  std::map<std::uint8_t, std::uint64_t> receivedByEndpoint_;
  std::vector<std::uint8_t> haltedEndpoints_;
  std::vector<InMessage> inQueue_;
  // What is kept of the bytes received: they grow by realloc, which moves
  // a large block's pages instead of copying them, and the pages ahead of
  // the end are touched in advance (prepareToReceive).
  class Kept {
   public:
    Kept() = default;
    ~Kept() { std::free(data_); }
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    void append(std::span<const std::uint8_t> bytes);
    void prepare(std::size_t bytes);
    std::span<const std::uint8_t> bytes() const { return {data_, length_}; }
    void clear() { length_ = 0; }

   private:
    void reserve(std::size_t more);
    std::uint8_t* data_ = nullptr;
    std::size_t length_ = 0;
    std::size_t capacity_ = 0;
    std::size_t touched_ = 0;  // the bytes from the start whose pages are touched
  };
  Kept received_;
  std::uint64_t receivedCount_ = 0;
  std::uint64_t receivedHash_ = kHashStart;
  std::uint64_t outTransfers_ = 0;
  std::vector<std::uint64_t> softResets_;
  std::uint8_t configurationValue_ = 0;
  std::optional<std::uint64_t> stallOutAt_;
  std::function<void()> inDataListener_;
};

}  // namespace emu

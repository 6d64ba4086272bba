// The USBPcap capture writer behind --pcap.
#include "pcap.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include "commands.h"
#include "emu/usb_bus.h"

namespace lab {

namespace {

// The record header's transfer types and control stages.
constexpr uint8_t kTransferIsochronous = 0;
constexpr uint8_t kTransferInterrupt = 1;
constexpr uint8_t kTransferControl = 2;
constexpr uint8_t kTransferBulk = 3;
// A request that moves no data (select configuration, abort, reset): its
// function is all a reader shows.
constexpr uint8_t kTransferIrpInfo = 0xFE;
constexpr uint8_t kStageSetup = 0;
constexpr uint8_t kStageData = 1;
constexpr uint8_t kStageComplete = 3;
// The info byte: set when the request travels back up (its completion).
constexpr uint8_t kInfoCompletion = 0x01;
// The common header is 27 bytes; a control transfer's adds its stage.
constexpr uint16_t kHeaderLength = 27;
constexpr uint16_t kControlHeaderLength = 28;

// Shifting puts the low byte first whatever the host's byte order: put16 writes 249 as F9 00. The
// file header, the record headers and the packet headers all depend on this order.
void put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}
void put64(std::vector<uint8_t>& out, uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The return after the switch covers a value outside the enumeration. With no default case, a
// compiler can still warn when a new enumerator has no case here.
uint8_t transferByte(emu::UsbUrbEvent::Transfer transfer) {
  switch (transfer) {
    case emu::UsbUrbEvent::Transfer::Isochronous: return kTransferIsochronous;
    case emu::UsbUrbEvent::Transfer::Interrupt: return kTransferInterrupt;
    case emu::UsbUrbEvent::Transfer::Control: return kTransferControl;
    case emu::UsbUrbEvent::Transfer::Bulk: return kTransferBulk;
    case emu::UsbUrbEvent::Transfer::None: return kTransferIrpInfo;
  }
  return kTransferIrpInfo;
}

// The order of the pushes is the header's layout: 2 + 8 + 4 + 2 + 1 + 2 + 2 + 1 + 1 + 4 = 27
// bytes, and 28 with a stage. The stage decides both the length written first and the byte pushed
// last; if the two disagreed, a reader would look for the data at the wrong offset.
std::vector<uint8_t> packet(const emu::UsbUrbEvent& event, uint16_t bus,
                            std::optional<uint8_t> stage, const std::vector<uint8_t>& data) {
  const bool completion = event.stage == emu::UsbUrbEvent::Stage::Complete;
  std::vector<uint8_t> out;
  out.reserve(kControlHeaderLength + data.size());
  put16(out, stage ? kControlHeaderLength : kHeaderLength);
  put64(out, event.irpId);
  // A submission has no outcome yet, so its status field is 0.
  put32(out, completion ? static_cast<uint32_t>(event.usbdStatus) : 0u);
  put16(out, event.function);
  out.push_back(completion ? kInfoCompletion : 0);
  put16(out, bus);
  put16(out, static_cast<uint16_t>(event.port));
  out.push_back(event.endpoint);
  out.push_back(transferByte(event.transfer));
  // Counts the data alone, without the header or the stage byte.
  put32(out, static_cast<uint32_t>(data.size()));
  if (stage) out.push_back(*stage);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace

std::vector<uint8_t> pcapFileHeader() {
  std::vector<uint8_t> out;
  put32(out, 0xA1B2C3D4u);  // microsecond timestamps, written little-endian
  put16(out, 2);            // version 2.4
  put16(out, 4);
  put32(out, 0);  // time zone
  put32(out, 0);  // accuracy
  put32(out, kPcapSnapLength);
  put32(out, kLinkTypeUsbPcap);
  return out;
}

std::vector<std::vector<uint8_t>> usbpcapPackets(const emu::UsbUrbEvent& event, uint16_t bus) {
  if (event.ioControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) return {};
  const bool completion = event.stage == emu::UsbUrbEvent::Stage::Complete;
  if (event.transfer != emu::UsbUrbEvent::Transfer::Control || !event.setup)
    return {packet(event, bus, std::nullopt, event.data)};
  if (completion) return {packet(event, bus, kStageComplete, event.data)};
  const emu::SetupPacket& setup = *event.setup;
  // The setup packet in its wire form, with the 16-bit fields low byte first: a value of 0x0100
  // becomes 00 01.
  const std::vector<uint8_t> setupBytes = {
      setup.requestType,
      setup.request,
      static_cast<uint8_t>(setup.value),
      static_cast<uint8_t>(setup.value >> 8),
      static_cast<uint8_t>(setup.index),
      static_cast<uint8_t>(setup.index >> 8),
      static_cast<uint8_t>(setup.length),
      static_cast<uint8_t>(setup.length >> 8),
  };
  std::vector<std::vector<uint8_t>> packets = {packet(event, bus, kStageSetup, setupBytes)};
  // Without data on the submission, the setup packet stands alone.
  if (!event.data.empty()) packets.push_back(packet(event, bus, kStageData, event.data));
  return packets;
}

std::vector<uint8_t> pcapRecord(const std::vector<uint8_t>& packet, int64_t time) {
  // Ten 100 ns units make a microsecond, and a time of zero or less is stamped 0. A time of
  // 25,000,000 gives 2,500,000 microseconds, written below as 2 seconds and 500,000 microseconds.
  const uint64_t micros = time > 0 ? static_cast<uint64_t>(time) / 10 : 0;
  // A packet of 300,027 bytes is stored as its first 262,144, while the second length field still
  // says 300,027.
  const uint32_t captured =
      packet.size() > kPcapSnapLength ? kPcapSnapLength : static_cast<uint32_t>(packet.size());
  std::vector<uint8_t> out;
  out.reserve(16 + captured);
  put32(out, static_cast<uint32_t>(micros / 1000000));
  put32(out, static_cast<uint32_t>(micros % 1000000));
  put32(out, captured);
  put32(out, static_cast<uint32_t>(packet.size()));
  out.insert(out.end(), packet.begin(), packet.begin() + captured);
  return out;
}

BusCapture::~BusCapture() {
  if (file_ != nullptr) std::fclose(file_);
}

// Without --pcap this succeeds and leaves file_ null, which turns attach and write into no-ops, so
// callers need no special case.
bool BusCapture::open(const CommonOptions& options) {
  return !options.pcapFile || open(*options.pcapFile);
}

bool BusCapture::open(const std::string& path) {
  path_ = path;
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    std::cerr << "vodevuza-lab: cannot create capture '" << path << "': " << std::strerror(errno)
              << "\n";
    return false;
  }
  // The header is flushed at once, so the file can be opened even if no traffic follows. On
  // failure file_ goes back to null, which keeps active() false and the destructor from closing
  // the file twice.
  const std::vector<uint8_t> header = pcapFileHeader();
  if (std::fwrite(header.data(), 1, header.size(), file_) != header.size() ||
      std::fflush(file_) != 0) {
    std::cerr << "vodevuza-lab: cannot write capture '" << path << "'\n";
    std::fclose(file_);
    file_ = nullptr;
    return false;
  }
  return true;
}

void BusCapture::attach(emu::UsbBus& bus) {
  if (file_ == nullptr) return;
  // The observer holds a plain pointer to this object, so the capture must outlive the bus and
  // must not move; copying is deleted for it.
  bus.setObserver([this](const emu::UsbUrbEvent& event) { write(event); });
}

void BusCapture::write(const emu::UsbUrbEvent& event) {
  // After one failed write ok_ stays false and later events are dropped, so the message appears
  // once and no record follows a partly written one.
  if (file_ == nullptr || !ok_) return;
  for (const std::vector<uint8_t>& packet : usbpcapPackets(event)) {
    const std::vector<uint8_t> record = pcapRecord(packet, event.time);
    // Flushed record by record, so that a run the emulation stops (a
    // deadlock) leaves the traffic up to the stop.
    if (std::fwrite(record.data(), 1, record.size(), file_) != record.size() ||
        std::fflush(file_) != 0) {
      std::cerr << "vodevuza-lab: cannot write capture '" << path_ << "'\n";
      ok_ = false;
      return;
    }
    // Counts packets, not bus events: a control submission with OUT data adds two.
    ++packets_;
  }
}

std::string BusCapture::summary() const {
  return path_ + " (" + std::to_string(packets_) + " packets); open it with `tshark -r " + path_ +
         "` or in Wireshark";
}

}  // namespace lab

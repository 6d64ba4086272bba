// --pcap FILE: the run's USB traffic as a capture file that Wireshark and
// tshark open, in the link type Windows capture tools write (USBPcap, 249).
// Each request is a submission record (host to device) and a completion
// record; a control transfer is its setup stage on submission and its
// complete stage, with any IN data, on completion; OUT data goes with the
// submission, IN data with the completion. Timestamps are emulated time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "emu/usb_observer.h"

namespace emu {
class UsbBus;
}

namespace lab {

struct CommonOptions;

inline constexpr uint32_t kLinkTypeUsbPcap = 249;
// The largest record a reader takes; longer transfers are cut to it (the
// record still gives their whole length).
inline constexpr uint32_t kPcapSnapLength = 262144;

// The 24-byte file header.
std::vector<uint8_t> pcapFileHeader();
// The packets one bus event gives, each a USBPcap header and its data
// (without the file's record header): two for the submission of a control
// transfer with OUT data (setup and data stages), one otherwise; none for
// what is no URB (port status and reset).
std::vector<std::vector<uint8_t>> usbpcapPackets(const emu::UsbUrbEvent& event, uint16_t bus = 1);
// A packet with the file's record header in front, stamped at `time`
// (emulated 100 ns units) and cut to the snap length.
std::vector<uint8_t> pcapRecord(const std::vector<uint8_t>& packet, int64_t time);

// A capture being written. Open it before the machine exists and attach it
// to the bus once there is one; it stays valid until the bus is gone (the
// bus's own teardown is recorded too), and closes the file when destroyed.
class BusCapture {
 public:
  BusCapture() = default;
  ~BusCapture();
  BusCapture(const BusCapture&) = delete;
  BusCapture& operator=(const BusCapture&) = delete;

  // Creates --pcap's file when the option is given; false (with a message on
  // standard error) when it cannot be written. The caller exits with 2.
  bool open(const CommonOptions& options);
  bool open(const std::string& path);
  bool active() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }
  // Starts recording the bus's traffic (nothing when not active).
  void attach(emu::UsbBus& bus);
  void write(const emu::UsbUrbEvent& event);
  uint64_t packets() const { return packets_; }
  // False once a write failed (the message was printed then).
  bool ok() const { return ok_; }
  // "capture: FILE (N packets); open it with `tshark -r FILE` or Wireshark"
  std::string summary() const;

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  uint64_t packets_ = 0;
  bool ok_ = true;
};

}  // namespace lab

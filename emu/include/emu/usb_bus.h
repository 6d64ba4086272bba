// The emulated USB bus: a bus driver of the emulation with one hub port, and
// so one physical device object (PDO), per plugged device. The PDO serves the
// USB stack's internal control codes (URBs, port status, port reset) and its
// Plug and Play and power requests, and carries the traffic to a virtual
// printer (emu/printer.h).
//
// Usage:
//   emu::Machine machine;
//   emu::UsbBus bus;                              // on the current machine
//   emu::UsbDevice& printer = bus.plug();         // the built-in printer
//   PDEVICE_OBJECT pdo = printer.pdo();           // for AddDevice, IoCallDriver ...
//   printer.setCompletionMode(0x82, emu::CompletionMode::Held);
//   ... a read goes down ...
//   printer.waitQueued(0x82, 1);
//   printer.printer().pushInMessage("hello");
//   printer.releaseOne(0x82);                      // returns once it completed
//   printer.addFault(emu::UsbFault::stall(0x01));  // next OUT transfer stalls
//   printer.disconnect();                          // pending URBs end, port drops
//   for (const emu::UsbTransfer& t : bus.transfers()) ...
//
// Pipes are named by endpoint address; 0 is the default (control) pipe, which
// carries descriptor, status, class and vendor requests.
//
// Completion: every pipe has a queue. Async (default): the bus's completion
// thread completes URBs at DISPATCH_LEVEL. Inline: a URB the device can answer
// at once is completed inside IoCallDriver (at DISPATCH_LEVEL; what must wait
// continues on the bus thread). Held: URBs wait in the queue until the test
// releases them, one by one or all. Queued URBs carry a cancel routine; one
// put "on the wire" has none, so IoCancelIrp fails on it until it is
// released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <usb.h>
#include <usbioctl.h>

#include "emu/printer.h"
#include "emu/usb_observer.h"

namespace emu {

namespace usb {
class BusCore;
struct Port;
}  // namespace usb

enum class CompletionMode : std::uint8_t { Async, Inline, Held };
const char* completionModeName(CompletionMode mode);

// The NT status the USB stack reports for a URB status.
NTSTATUS ntStatusForUsbd(USBD_STATUS status);
// "USBD_STATUS_STALL_PID", or the hex value.
std::string usbdStatusName(USBD_STATUS status);
// "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER", or the hex value.
std::string urbFunctionName(USHORT function);

// A fault of the transport, applied to requests as they reach the device
// (after any hold). The printer's own answers are shaped in its description.
struct UsbFault {
  enum class Kind : std::uint8_t {
    Stall,   // STALL handshake: a bulk endpoint halts until RESET_PIPE
    Nak,     // no answer until the request is cancelled or aborted
    Status,  // fails with the given statuses, nothing moved
    Delay,   // answers after the given emulated time
  };
  Kind kind = Kind::Status;
  // What it applies to; empty matches all. `ioControlCode` selects the
  // internal control code (IOCTL_INTERNAL_USB_SUBMIT_URB when empty, so
  // port-status and port-reset requests are matched only when named).
  std::optional<std::uint8_t> endpoint;  // 0: the default pipe
  std::optional<USHORT> function;        // URB_FUNCTION_*
  std::optional<ULONG> ioControlCode;
  std::uint32_t skip = 0;   // let this many matching requests pass first
  std::uint32_t count = 1;  // then apply to this many; 0: to every later one
  NTSTATUS ntStatus = STATUS_UNSUCCESSFUL;
  USBD_STATUS usbdStatus = USBD_STATUS_INTERNAL_HC_ERROR;
  std::int64_t delay = 0;  // Kind::Delay, emulated 100 ns units

  static UsbFault stall(std::uint8_t endpoint);
  static UsbFault nak(std::uint8_t endpoint);
  static UsbFault delayed(std::uint8_t endpoint, std::int64_t delay);
  // The NT status is the one the stack maps the USBD status to.
  static UsbFault failure(std::uint8_t endpoint, USBD_STATUS usbdStatus);
  static UsbFault failure(std::uint8_t endpoint, NTSTATUS ntStatus, USBD_STATUS usbdStatus);
  // A URB function on any pipe (ABORT_PIPE, RESET_PIPE, SELECT_CONFIGURATION ...).
  static UsbFault failFunction(USHORT function, NTSTATUS ntStatus,
                               USBD_STATUS usbdStatus = USBD_STATUS_INTERNAL_HC_ERROR);
  // IOCTL_INTERNAL_USB_GET_PORT_STATUS or IOCTL_INTERNAL_USB_RESET_PORT.
  static UsbFault failControlCode(ULONG ioControlCode, NTSTATUS ntStatus);
  UsbFault skipping(std::uint32_t n) const;
  UsbFault times(std::uint32_t n) const;  // 0: every one
};

// One request as the bus handled it, recorded when it ended.
struct UsbTransfer {
  std::int64_t submitted = 0;  // emulated time
  std::int64_t completed = 0;
  unsigned port = 0;
  ULONG ioControlCode = 0;  // IOCTL_INTERNAL_USB_*
  USHORT function = 0;      // URB function (SUBMIT_URB only)
  std::uint8_t endpoint = 0;
  bool in = false;
  std::optional<SetupPacket> setup;  // control transfers, as sent to the device
  ULONG requested = 0;               // TransferBufferLength asked for
  ULONG transferred = 0;             // bytes moved
  NTSTATUS status = STATUS_SUCCESS;
  USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;
  const void* irp = nullptr;
  std::string describe() const;
};

// Points of the bus's work a test can hook (UsbBus::setHook).
enum class BusHook : std::uint8_t {
  BeforeQueue,  // a transfer was accepted and is about to join its pipe's queue
  InCancel,     // the bus's cancel routine runs, before it looks for the transfer
  DuringReset,  // a reset-pipe or reset-port request is under way
};

struct UsbBusOptions {
  CompletionMode completion = CompletionMode::Async;
  // Bus timing model: transfers take the time their packets need on the wire
  // (full speed: 64-byte packets, at most 19 per 1 ms frame; high speed:
  // 512-byte packets, at most 13 per 125 us microframe), in emulated time.
  bool timing = false;
  std::int64_t turnaround = 0;  // emulated time (100 ns units) between a transfer's completion
                                // on the wire and its completion routine running
  // URB_FUNCTION_ABORT_PIPE completes only after every transfer it cancelled
  // has completed, even one whose cancel routine was already running. Off:
  // such a transfer may complete after the abort, which the USB stack's
  // documentation allows, to show a driver that takes the abort's
  // completion for the end of its transfers.
  bool abortWaitsForCancelled = true;
  std::size_t transferLogCapacity = 100000;
};

class UsbDevice {
 public:
  PDEVICE_OBJECT pdo() const;
  Printer& printer();
  const Printer& printer() const;
  unsigned port() const;

  // --- completion ---
  // For every pipe of the device (overrides the bus's mode).
  void setCompletionMode(CompletionMode mode);
  // For one pipe, by endpoint address; kept across configurations.
  void setCompletionMode(std::uint8_t endpoint, CompletionMode mode);
  CompletionMode completionMode(std::uint8_t endpoint) const;
  // URB requests waiting on the pipe (held, delayed, NAKed, on the wire).
  std::size_t queued(std::uint8_t endpoint) const;
  std::vector<PIRP> queuedIrps(std::uint8_t endpoint) const;
  // Emulated wait until at least `count` requests are queued on the pipe;
  // false on time-out (timeout < 0: none).
  bool waitQueued(std::uint8_t endpoint, std::size_t count, std::int64_t timeout = -1);
  // Lets the oldest held request of the pipe go on; returns once the bus has
  // handled it (completed it, or found that it must wait on the device).
  // false when nothing was held.
  bool releaseOne(std::uint8_t endpoint);
  std::size_t releaseAll(std::uint8_t endpoint);
  // Takes the oldest held request of the pipe "on the wire": its cancel
  // routine is removed, so IoCancelIrp returns FALSE for it, until
  // releaseOne() lets it finish. nullptr when nothing was held.
  PIRP putOnWire(std::uint8_t endpoint);
  // Emulated wait until the bus has nothing left to do for the device
  // (requests that wait on the device or on a hold stay queued).
  void settle();

  // --- faults ---
  std::size_t addFault(UsbFault fault);
  void removeFault(std::size_t id);
  void clearFaults();
  // Halts a bulk endpoint now, as a STALL would.
  void haltEndpoint(std::uint8_t endpoint);
  bool halted(std::uint8_t endpoint) const;

  // --- port ---
  // Unplugs the device: pending requests end with STATUS_DEVICE_NOT_CONNECTED
  // (USBD_STATUS_DEVICE_GONE), the port reports not connected, new requests
  // fail the same way (pipe aborts still succeed), and the bus's removal
  // handler is called so Plug and Play can see the surprise removal.
  void disconnect();
  bool connected() const;
  // A connected port can be disabled (an error on the hub); IOCTL_INTERNAL_
  // USB_RESET_PORT enables it again.
  void setPortEnabled(bool enabled);
  ULONG portStatus() const;
  std::uint32_t portResets() const;

  // --- Plug and Play and power as the PDO saw them ---
  bool started() const;
  bool removed() const;
  bool configured() const;
  USBD_CONFIGURATION_HANDLE configurationHandle() const;
  // Handle of the pipe of the current configuration; nullptr if none.
  USBD_PIPE_HANDLE pipeHandle(std::uint8_t endpoint) const;
  DEVICE_POWER_STATE powerState() const;
  bool waitWakePending() const;
  // Completes the held wait-wake request with STATUS_SUCCESS (the device
  // signalled a wake); false when none is held.
  bool signalWake();

 private:
  friend class usb::BusCore;
  friend class UsbBus;
  UsbDevice(usb::BusCore* core, usb::Port* port) : core_(core), port_(port) {}
  usb::BusCore* core_;
  usb::Port* port_;
};

class UsbBus {
 public:
  explicit UsbBus(UsbBusOptions options = {});
  // Ends what is still pending (as an unplug does) and deletes the PDOs that
  // no driver is attached to.
  ~UsbBus();
  UsbBus(const UsbBus&) = delete;
  UsbBus& operator=(const UsbBus&) = delete;

  PDRIVER_OBJECT driverObject() const;
  // Plugs a printer into the next free port and creates its PDO. The PDO is
  // not started: Plug and Play (or the test) sends IRP_MN_START_DEVICE.
  UsbDevice& plug(PrinterDescription description = {});
  std::vector<UsbDevice*> devices() const;
  UsbDevice* deviceFor(PDEVICE_OBJECT pdo) const;

  void setCompletionMode(CompletionMode mode);  // default for every pipe
  CompletionMode completionMode() const;
  void setTiming(bool on);
  bool timing() const;
  void setAbortWaitsForCancelled(bool on);  // see UsbBusOptions

  // Called (on the thread that calls disconnect()) after a device is
  // unplugged, so Plug and Play can send the surprise removal.
  void setRemovalHandler(std::function<void(UsbDevice&)> handler);
  // Calls `hook` (empty: none) at a point of the bus's work, on the thread
  // doing it and with no bus lock held, so that a test can put an unplug or
  // another request exactly there. The IRP is the one being handled.
  void setHook(BusHook point, std::function<void(UsbDevice&, PIRP)> hook);

  // Calls `observer` (empty: none) when a request reaches the bus and when it
  // ends (emu/usb_observer.h). It runs on the thread doing the bus's work
  // with the bus's lock held, so it must not call into the bus; it returns
  // quickly (a capture writes a record). Once this returns with an empty
  // observer, the old one is no longer called.
  void setObserver(std::function<void(const UsbUrbEvent&)> observer);

  // Every request the bus has ended, in order (bounded by the options).
  std::vector<UsbTransfer> transfers() const;
  void clearTransfers();

 private:
  std::shared_ptr<usb::BusCore> core_;
};

}  // namespace emu

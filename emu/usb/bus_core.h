// Internal state of the emulated USB bus, shared by the files of emu/usb.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <usb.h>
#include <usbioctl.h>

#include "emu/pnp.h"
#include "emu/threads.h"
#include "emu/usb_bus.h"
#include "emu/block_cache.h"
#include "emu/spin_mutex.h"

namespace emu::usb {

class BusCore;
class CompositeParent;
class CompositeBus;

// One URB request while the bus holds it.
struct PendingUrb {
  PIRP irp = nullptr;
  PURB urb = nullptr;
  std::uint64_t serial = 0;
  std::int64_t submitted = 0;
  std::uint8_t endpoint = 0;
  bool in = false;
  ULONG requested = 0;
  std::optional<SetupPacket> setup;

  bool cancelArmed = false;  // our cancel routine is set on the IRP
  bool released = false;     // held mode: the test let it go
  bool onWire = false;       // no cancel routine until released
  bool examined = false;     // faults and replies applied
  bool delayed = false;      // waits for readyAt
  std::int64_t readyAt = 0;
  bool nakForever = false;   // no answer: only cancel, abort or unplug end it
  bool waitingForData = false;  // IN transfer NAKed until the device has data
  bool cancelling = false;   // IoCancelIrp took our cancel routine; it ends the entry
  // What the first look decided, carried out once any delay is over.
  enum class Plan : std::uint8_t { Perform, Stall, Fail } plan = Plan::Perform;
  NTSTATUS failStatus = STATUS_SUCCESS;
  USBD_STATUS failUsbd = USBD_STATUS_SUCCESS;
  // Timing model: data has moved and its packets are in the host
  // controller's schedule (packetsLeft of them still to go, from the frame
  // eligibleFrame on); once the last has gone, the completion comes at
  // completeAt.
  bool onSchedule = false;
  std::uint32_t packetsLeft = 0;
  std::int64_t eligibleFrame = 0;
  bool completing = false;
  std::int64_t completeAt = 0;
  NTSTATUS doneStatus = STATUS_SUCCESS;
  USBD_STATUS doneUsbd = USBD_STATUS_SUCCESS;
  ULONG doneBytes = 0;
};

// An abort that waits for the transfers its cancel routines are ending.
struct PendingAbort {
  PIRP irp = nullptr;
  PURB urb = nullptr;
  std::int64_t submitted = 0;
  std::deque<std::shared_ptr<PendingUrb>> waitingFor;
};

struct Pipe {
  std::uint8_t endpoint = 0;  // 0: the default pipe
  USBD_PIPE_TYPE type = UsbdPipeTypeControl;
  USHORT maxPacketSize = 64;
  ULONG maxTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
  USBD_PIPE_HANDLE handle = nullptr;
  std::deque<std::shared_ptr<PendingUrb>> queue;
  bool halted = false;
  USBD_STATUS haltStatus = USBD_STATUS_SUCCESS;
  bool resetting = false;  // a reset-pipe request is under way
  std::vector<PendingAbort> aborts;
  bool timerPosted = false;
  std::int64_t timerAt = 0;
  bool pumpPosted = false;  // a pump is queued and has not started yet
};

struct Fault {
  std::size_t id = 0;
  UsbFault rule;
  std::uint32_t seen = 0;
  std::uint32_t applied = 0;
};

struct Port {
  unsigned number = 0;
  PDEVICE_OBJECT pdo = nullptr;
  std::unique_ptr<Printer> printer;
  std::unique_ptr<UsbDevice> handle;

  bool connected = true;
  bool enabled = true;
  bool started = false;
  bool removed = false;
  bool deleted = false;
  bool highSpeed = false;
  bool resetting = false;  // a port reset is under way
  std::uint32_t portResets = 0;
  std::string instancePath;  // as the hub reported it

  Pipe defaultPipe;
  std::map<std::uint8_t, Pipe> pipes;  // of the current configuration
  USBD_CONFIGURATION_HANDLE configuration = nullptr;
  UCHAR configurationValue = 0;
  std::optional<CompletionMode> mode;  // device-wide
  std::map<std::uint8_t, CompletionMode> pipeModes;

  std::vector<Fault> faults;

  DEVICE_POWER_STATE power = PowerDeviceUnspecified;
  PIRP waitWake = nullptr;

  // A composite device: the generic parent and its function PDOs.
  std::shared_ptr<CompositeParent> parent;

  Pipe* pipeFor(std::uint8_t endpoint);
  Pipe* pipeByHandle(USBD_PIPE_HANDLE handle);
  std::vector<Pipe*> allPipes();
};

// The host controller's schedule for the devices of one speed: (micro)frames
// of a fixed length, each with room for so many bulk-sized packets, shared
// round robin by the pipes that have packets to send (schedule.cpp).
struct Schedule {
  std::int64_t frameLength = 0;  // 100 ns units
  std::uint32_t slots = 0;       // packets per (micro)frame
  bool highSpeed = false;
  std::int64_t committed = 0;    // frames before this one are decided
  // The pipe whose turn comes next: (port number, endpoint address).
  std::pair<unsigned, unsigned> cursor{0, 0};
  bool tickPosted = false;
  std::int64_t tickAt = 0;
};

// A completion to carry out once the bus lock is released.
struct Completion {
  PIRP irp = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  bool power = false;  // PoStartNextPowerIrp first
};

// The bus driver object's dispatch, handed to the core while it lives.
class BusDriverAdapter final : public BusDriver {
 public:
  explicit BusDriverAdapter(std::weak_ptr<BusCore> core) : core_(std::move(core)) {}
  NTSTATUS dispatchPnp(PDEVICE_OBJECT pdo, PIRP irp) override;
  NTSTATUS dispatchPower(PDEVICE_OBJECT pdo, PIRP irp) override;
  NTSTATUS dispatchInternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp) override;
  NTSTATUS defaultPnp(PDEVICE_OBJECT pdo, PIRP irp) { return BusDriver::dispatchPnp(pdo, irp); }

 private:
  std::weak_ptr<BusCore> core_;
};

class BusCore : public std::enable_shared_from_this<BusCore> {
 public:
  explicit BusCore(UsbBusOptions options);
  ~BusCore();
  void attach();  // creates the driver object and the worker; after make_shared
  void shutdown();

  UsbDevice& plug(PrinterDescription description);
  // Deletes the PDOs of unplugged devices whose removal is over and that no
  // driver sits on any more. PASSIVE_LEVEL.
  void collectGone();
  Port* portFor(PDEVICE_OBJECT pdo);  // lock held

  // Dispatch entries.
  NTSTATUS internalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp);
  NTSTATUS pnp(PDEVICE_OBJECT pdo, PIRP irp);
  NTSTATUS power(PDEVICE_OBJECT pdo, PIRP irp);

  // Harness (lock not held on entry).
  CompletionMode modeFor(const Port& port, const Pipe& pipe) const;  // lock held
  void setMode(Port* port, std::optional<std::uint8_t> endpoint, CompletionMode mode);
  std::size_t queued(Port& port, std::uint8_t endpoint);
  std::vector<PIRP> queuedIrps(Port& port, std::uint8_t endpoint);
  bool waitQueued(Port& port, std::uint8_t endpoint, std::size_t count, std::int64_t timeout);
  std::size_t release(Port& port, std::uint8_t endpoint, std::size_t count);
  PIRP putOnWire(Port& port, std::uint8_t endpoint);
  void settle();
  std::size_t addFault(Port& port, UsbFault fault);
  void removeFault(Port& port, std::size_t id);
  void clearFaults(Port& port);
  void haltEndpoint(Port& port, std::uint8_t endpoint);
  bool halted(Port& port, std::uint8_t endpoint);
  void disconnect(Port& port);
  void setPortEnabled(Port& port, bool enabled);
  ULONG portStatus(const Port& port) const;  // lock held
  bool signalWake(Port& port);
  void inDataArrived(Port* port);

  mutable SpinThenBlockMutex mutex;
  UsbBusOptions options;
  PDRIVER_OBJECT driver = nullptr;
  std::shared_ptr<BusDriverAdapter> adapter;
  std::vector<std::unique_ptr<Port>> ports;
  std::function<void(UsbDevice&)> removalHandler;
  std::map<BusHook, std::function<void(UsbDevice&, PIRP)>> hooks;
  std::atomic<std::size_t> hookCount{0};  // hooks.size(), read without the lock
  std::deque<UsbTransfer> log;
  Schedule fullSpeed{10000, 19, false};  // 1 ms frames of 19 packets
  Schedule highSpeed{1250, 13, true};    // 125 us microframes of 13 packets
  std::unique_ptr<Worker> worker;
  std::unique_ptr<Event> changed;  // set whenever a queue changes
  // observer.cpp: the capture hook, and the id of each request it has seen
  // submitted but not yet ended.
  std::function<void(const UsbUrbEvent&)> observer;
  std::map<const void*, std::uint64_t> observedIrps;
  std::uint64_t nextIrpId = 1;
  void observeQueued(Port& port, const Pipe& pipe, const PendingUrb& entry);  // lock held
  void observeEnded(const UsbTransfer& transfer);                             // lock held
  // A request that is no transfer but ends others before it ends itself
  // (an abort): its submission comes first.
  void observeSubmitted(Port& port, PIRP irp, USHORT function, std::uint8_t endpoint,
                      std::int64_t submitted);  // lock held
  // The driver of composite devices' function PDOs, made with the first one.
  std::shared_ptr<CompositeBus> compositeBus;
  PDRIVER_OBJECT compositeDriver = nullptr;

 private:
  // urb.cpp: submission, queues, cancel.
  // Lock held: the problem with a bulk or interrupt transfer's URB, and
  // its pipe.
  USBD_STATUS checkBulkTransfer(Port& port, PURB urb, Pipe*& pipe);
  NTSTATUS submitUrb(Port& port, PIRP irp, PURB urb);
  static void checkResident(PIRP irp, PURB urb);
  NTSTATUS failUrb(Port& port, PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS usbd);
  void runHook(BusHook point, Port& port, PIRP irp);  // lock not held
  static bool suspendedLocked(const Port& port);  // lock held: not in D0
  NTSTATUS queueTransfer(Port& port, Pipe& pipe, PIRP irp, PURB urb);
  Pipe* pipeRequestTarget(Port& port, PURB urb, NTSTATUS& status,
                          USBD_STATUS& usbd);  // lock held
  NTSTATUS abortPipe(Port& port, PIRP irp, PURB urb);
  // Completes the aborts of the pipe whose transfers have all ended (all:
  // every one, when the pipe goes away).
  void completeAborts(Port& port, Pipe& pipe, bool all,
                      std::vector<Completion>& done);  // lock held
  NTSTATUS resetPipe(Port& port, PIRP irp, PURB urb);
  void schedulePump(Port& port, Pipe& pipe);  // lock held
  void armTimer(Port& port, Pipe& pipe, std::int64_t at);  // lock held
  void pump(Port* port, USBD_PIPE_HANDLE handle);
  bool step(Port& port, Pipe& pipe, std::vector<Completion>& done);  // lock held
  bool own(PendingUrb& entry);    // lock held; false: its cancel routine has it
  bool rearm(Port& port, Pipe& pipe, const std::shared_ptr<PendingUrb>& entry,
             std::vector<Completion>& done);  // lock held
  void examine(Port& port, Pipe& pipe, PendingUrb& entry);  // lock held
  void finish(Port& port, Pipe& pipe, std::shared_ptr<PendingUrb> entry, NTSTATUS status,
              USBD_STATUS usbd, ULONG transferred, std::vector<Completion>& done);  // lock held
  void endAll(Port& port, Pipe& pipe, NTSTATUS status, USBD_STATUS usbd,
              std::vector<Completion>& done);  // lock held
  static VOID NTAPI cancelRoutine(PDEVICE_OBJECT device, PIRP irp);
  static VOID NTAPI cancelWaitWake(PDEVICE_OBJECT device, PIRP irp);
  void cancelled(PIRP irp);
  // select.cpp
  void selectConfiguration(Port& port, PURB urb, NTSTATUS& status, USBD_STATUS& usbd,
                           std::vector<Completion>& done);  // lock held
  void dropConfiguration(Port& port, std::vector<Completion>& done);  // lock held
  // transfer.cpp
  enum class Outcome : std::uint8_t { Done, Wait };
  Outcome perform(Port& port, Pipe& pipe, PendingUrb& entry, NTSTATUS& status, USBD_STATUS& usbd,
                  ULONG& transferred);  // lock held
  Reply replyFor(Port& port, const Pipe& pipe, const PendingUrb& entry) const;
  // The packets the transfer takes on the wire (0: it never went there, or
  // the timing model is off).
  std::uint32_t packetsFor(const Pipe& pipe, const PendingUrb& entry, bool performed,
                           NTSTATUS status, USBD_STATUS usbd, ULONG bytes) const;
  // schedule.cpp
  Schedule& scheduleFor(const Port& port);
  // Puts a transfer whose data has moved on the wire; it completes when the
  // schedule has sent its packets.
  void schedule(Port& port, Pipe& pipe, const std::shared_ptr<PendingUrb>& entry,
                std::uint32_t packets);  // lock held
  // Decides the (micro)frames that began before `now`, and sets a timer for
  // the end of the next one in which a transfer completes.
  void advanceSchedule(Schedule& schedule, std::int64_t now);  // lock held
  std::optional<std::int64_t> runFrames(Schedule& schedule, std::int64_t untilFrame,
                                        bool commit);  // lock held
  void postTickAt(Schedule& schedule, std::int64_t at);  // lock held

  void complete(std::vector<Completion>& done);  // lock not held
  void record(Port& port, ULONG code, USHORT function, std::uint8_t endpoint, bool in,
              std::optional<SetupPacket> setup, ULONG requested, ULONG transferred,
              NTSTATUS status, USBD_STATUS usbd, const void* irp, std::int64_t submitted);
  Fault* matchFault(Port& port, ULONG code, std::optional<USHORT> function,
                    std::optional<std::uint8_t> endpoint, bool transfer);  // lock held
  void* newHandle();

  std::uintptr_t nextHandle_ = 0x5b000;
  std::uint64_t nextSerial_ = 1;
  std::size_t nextFault_ = 1;
  bool shuttingDown_ = false;
};

// The statuses a host controller reports for a failed transaction (CRC,
// bit stuffing, toggle, stall, no answer, overrun, underrun, babble ...):
// each halts the endpoint until its pipe is reset. The stack's own
// statuses (cancelled, device gone, time-out ...) do not.
inline bool haltsEndpoint(USBD_STATUS status) {
  return USBD_HALTED(status) && (static_cast<ULONG>(status) & 0x0FFFFF00u) == 0;
}

// Setup packet of a control URB; empty for functions that are not control
// transfers.
std::optional<SetupPacket> setupPacketFor(const URB& urb);
// Transfer buffer of a transfer URB (its MDL when there is one).
std::uint8_t* transferBufferOf(PVOID buffer, PMDL mdl);

}  // namespace emu::usb

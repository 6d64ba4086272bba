// The Plug and Play manager: what the system does between "a printer was
// plugged in" and "the printer is running", and on the way out again.
//
// It loads the function driver once (its DriverEntry) and then, for every
// device a bus reports, builds a device node: the device's IDs, AddDevice,
// IRP_MN_START_DEVICE, and the device's bus relations. Every child named in
// the relations is enumerated in turn (IDs, texts, capabilities, its device
// node and instance key) and started without a function driver of its own
// when it allows a raw start (RawDeviceOK).
//
// Every request to a device node is sent from the manager's own thread, one
// at a time, at PASSIVE_LEVEL; the calls below post the work to that thread
// and wait for it (an emulated wait, so a driver that hangs is reported by
// the deadlock watchdog instead of hanging the test).
//
// Usage:
//   emu::Machine machine;
//   emu::PnpManagerOptions options;
//   options.driverEntry = DriverEntry;                // the driver under test
//   emu::PnpManager pnp(options);                     // loads the driver
//   emu::Devnode& printer = pnp.plug();               // the built-in printer, started
//   emu::Devnode* port = printer.child();             // its child port device, started
//   pnp.rebalance(printer);                           // query-stop, stop, start
//   pnp.remove(printer);                              // query-remove, remove
//   emu::Devnode& second = pnp.plug();
//   pnp.unplug(second);  // surprise removal now, the remove once no handle is open
//   pnp.sleep(PowerSystemSleeping3);                  // query, then set S3, children first
//   pnp.wake();                                       // set S0, parents first
//
// Orders follow the platform: children are asked and removed before their
// parent; a device's removal relations are asked for before its
// query-remove, and the devices named there go before it; query-remove and
// query-stop come before remove and stop, and a refused query is followed
// by its cancel; every successful start is followed by the capabilities,
// IRP_MN_QUERY_PNP_DEVICE_STATE and the bus relations; a device whose
// drivers report it failed, or that disappears from its parent's
// relations, gets IRP_MN_SURPRISE_REMOVAL when it was started, and
// IRP_MN_REMOVE_DEVICE once no handle on it is open. Relations lists, IDs
// and texts that drivers hand back are released by the manager.
//
// Every request the manager sends is kept in requests() and, when tracing is
// on, recorded in the machine's trace (kind Pnp). One manager per machine: it
// takes the machine's relations-invalidation and file-release hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wdm.h>

#include "emu/pnp.h"
#include "emu/usb_bus.h"

namespace emu {

namespace detail {
class PnpManagerState;
}  // namespace detail

enum class DevnodeState : std::uint8_t {
  Enumerated,       // reported and identified; no driver started on it yet
  EnumerationFailed,  // its device or instance ID could not be read
  AddFailed,        // AddDevice failed: no function device
  Started,
  StartFailed,      // the start failed (the stack is then removed, see options)
  NoDriver,         // a child that allows no raw start and has no function driver
  StopQueried,
  Stopped,
  RemoveQueried,
  SurpriseRemoved,  // gone; the remove waits for the last open handle
  Removed,          // IRP_MN_REMOVE_DEVICE sent
  Disabled,         // left unstarted (or removed) on request, until enabled
};
const char *devnodeStateName(DevnodeState state);

// What a device told about itself when it was enumerated.
struct DeviceIdentity {
  std::string deviceId;
  std::string instanceId;
  std::vector<std::string> hardwareIds;
  std::vector<std::string> compatibleIds;
  std::string description;
  std::string location;
  NTSTATUS deviceIdStatus = STATUS_NOT_SUPPORTED;
  NTSTATUS instanceIdStatus = STATUS_NOT_SUPPORTED;
  NTSTATUS hardwareIdsStatus = STATUS_NOT_SUPPORTED;
  NTSTATUS compatibleIdsStatus = STATUS_NOT_SUPPORTED;
  NTSTATUS descriptionStatus = STATUS_NOT_SUPPORTED;
  NTSTATUS locationStatus = STATUS_NOT_SUPPORTED;
};

class PnpManager;

// A device node. Owned by the manager and valid as long as it lives, also
// after the device is gone (state Removed), so tests can look back at it.
class Devnode {
 public:
  ~Devnode();
  Devnode(const Devnode &) = delete;
  Devnode &operator=(const Devnode &) = delete;

  const std::string &name() const { return name_; }  // "printer0", "printer0.port1"
  DevnodeState state() const;
  // The physical device object; nullptr once the node is gone for good (the
  // object may have been deleted by its bus driver).
  PDEVICE_OBJECT pdo() const;
  // The function device attached above the PDO, nullptr for a raw child or
  // once the stack is removed.
  PDEVICE_OBJECT fdo() const;
  Devnode *parent() const { return parent_; }
  // Children reported by the device's latest bus relations.
  std::vector<Devnode *> children() const;
  // The first of those that is started, else the first of them; nullptr if none.
  Devnode *child() const;
  // "<device ID>\<instance ID>", empty until known.
  std::string instancePath() const;
  // "\Registry\Machine\...\Enum\<instance path>", empty until created; the
  // driver's PLUGPLAY_REGKEY_DEVICE key is its "Device Parameters" subkey.
  std::string instanceKey() const;
  DeviceIdentity identity() const;
  DEVICE_CAPABILITIES capabilities() const;  // the latest answer
  // The status of the latest failure of AddDevice, of a start, stop or
  // removal request (or their queries and cancels), or of the device and
  // instance ID queries; STATUS_SUCCESS if none.
  NTSTATUS lastFailure() const;
  // The USB port of a plugged printer; nullptr for other nodes.
  UsbDevice *usbDevice() const { return usb_; }
  // File objects open on the node's device stack.
  size_t openHandles() const;
  // The PNP_DEVICE_STATE flags of the latest IRP_MN_QUERY_PNP_DEVICE_STATE
  // answer (sent after every start and after IoInvalidateDeviceState); 0
  // when the stack did not answer.
  PNP_DEVICE_STATE deviceState() const;

  // --- power ---
  // What the drivers of the node's stack told PoSetPowerState, one entry per
  // device object from the PDO up (0 where a driver never did).
  struct PowerRecord {
    PDEVICE_OBJECT device = nullptr;
    SYSTEM_POWER_STATE system = PowerSystemUnspecified;
    DEVICE_POWER_STATE devicePower = PowerDeviceUnspecified;
  };
  std::vector<PowerRecord> powerStates() const;
  // The device power state the bus driver last set the PDO to (for a
  // printer: its USB port); PowerDeviceUnspecified when unknown.
  DEVICE_POWER_STATE busPowerState() const;

 private:
  friend class PnpManager;
  friend class detail::PnpManagerState;
  struct State;
  Devnode(PnpManager &manager, std::string name, Devnode *parent, UsbDevice *usb);
  PnpManager &manager_;
  std::string name_;
  Devnode *parent_;
  UsbDevice *usb_;
  std::unique_ptr<State> state_;
};

// One request the manager sent, in the order it sent them.
struct PnpRequestRecord {
  uint64_t sequence = 0;
  std::string devnode;  // Devnode::name()
  PDEVICE_OBJECT pdo = nullptr;
  UCHAR minor = 0;
  // The ID type (IRP_MN_QUERY_ID), relation type (IRP_MN_QUERY_DEVICE_RELATIONS)
  // or text type (IRP_MN_QUERY_DEVICE_TEXT); 0 otherwise.
  int detail = 0;
  bool completed = false;
  NTSTATUS status = STATUS_PENDING;
  // "printer0 IRP_MN_QUERY_ID(BusQueryDeviceID) -> STATUS_SUCCESS"
  std::string describe() const;
};

// "IRP_MN_START_DEVICE", or the hex value.
std::string pnpMinorName(UCHAR minor);

// One system power request the manager sent in a sleep or wake transition.
struct PowerRequestRecord {
  uint64_t sequence = 0;
  std::string devnode;
  UCHAR minor = 0;  // IRP_MN_QUERY_POWER or IRP_MN_SET_POWER
  SYSTEM_POWER_STATE state = PowerSystemUnspecified;
  bool completed = false;  // false: still outstanding when the time-out ran out
  NTSTATUS status = STATUS_PENDING;
  // "printer0 IRP_MN_SET_POWER S3 -> STATUS_SUCCESS"
  std::string describe() const;
};

// An operation running on the manager's thread.
class PnpOperation {
 public:
  virtual ~PnpOperation() = default;
  virtual bool done() const = 0;
  // Emulated wait for the end; false on time-out (timeout < 0: none).
  virtual bool wait(int64_t timeout = -1) = 0;
  // The operation's status (valid once done); rethrows what it threw.
  virtual NTSTATUS status() = 0;
};

struct PnpManagerOptions {
  std::string serviceName = "VODEVUZA";
  PDRIVER_INITIALIZE driverEntry = nullptr;  // required
  // A failed start is followed by IRP_MN_REMOVE_DEVICE to the stack, as the
  // platform does. Off: the node stays StartFailed with its stack in place
  // until it is removed (so a test can look at the driver's record).
  bool removeAfterFailedStart = true;
  // An orderly removal (or disable) of a device that still has open handles
  // is vetoed with STATUS_DEVICE_BUSY before any request goes out, as the
  // platform's user side does when an application keeps its handle. Off:
  // the requests go out and the handles stay open on a removed device.
  bool vetoOpenHandles = true;
  // Called on the manager's thread once it has decided that the removes of
  // a subtree go out, right before the first IRP_MN_REMOVE_DEVICE: for a
  // device reported missing, when no handle is left; for an orderly removal,
  // when every stack has accepted the query-remove and no handle is open
  // (none was opened since the check before the query). From then until the
  // removal ends the stacks of the subtree admit no new open. For tests that
  // line an open up against that decision.
  std::function<void(Devnode &)> removalDecided;
  // The USB bus the manager plugs printers into; the manager makes its own
  // (with `usb`) when none is given. Its removal handler is the manager's.
  UsbBus *usbBus = nullptr;
  UsbBusOptions usb;
  // IDs the driver is installed for. A child device (a function of a
  // composite printer) that names one of them among its hardware or
  // compatible IDs gets the driver; the printer plugged in always does,
  // unless it is composite: the generic parent then serves it.
  std::vector<std::string> driverIds = {"USB\\Class_07&SubClass_01&Prot_01",
                                        "USB\\Class_07&SubClass_01&Prot_02"};
  // Locale of device-text queries.
  LCID locale = 0x0409;
  // How long (emulated, 100 ns units) a sleep or wake transition waits for
  // each device's system power request before the verifier reports the
  // device as holding the transition up (PowerTransitionStuck).
  int64_t powerTimeout = 60LL * 10000000;
};

class PnpManager {
 public:
  explicit PnpManager(PnpManagerOptions options);
  // Removes what is still present (children first), unloads the driver and
  // (when the manager made it) takes the USB bus down. Close handles first.
  ~PnpManager();
  PnpManager(const PnpManager &) = delete;
  PnpManager &operator=(const PnpManager &) = delete;

  PDRIVER_OBJECT driver() const;
  NTSTATUS driverEntryStatus() const;
  UsbBus &usbBus();

  // --- arrival ---
  // Plugs a printer into the USB bus and brings it up: its IDs, AddDevice,
  // start, bus relations and the children found there.
  Devnode &plug(PrinterDescription description = {});
  // The same for a PDO of another bus (created with Pnp::createPdo), as
  // when a bus reports a new device. The bus driver deletes the PDO.
  Devnode &enumerate(PDEVICE_OBJECT pdo, std::string name = {});
  // Asks the node for its bus relations again (as IoInvalidateDeviceRelations
  // does): new children are enumerated and started, missing ones removed.
  NTSTATUS reenumerate(Devnode &node);

  // --- orderly removal and stop (children first) ---
  // Query-remove to the node and everything below it, children first. When
  // one refuses, cancel-remove goes to every node asked (the refusing one
  // too, parents first) and the refusal is returned.
  NTSTATUS queryRemove(Devnode &node);
  NTSTATUS cancelRemove(Devnode &node);
  // Query-remove (unless the node is already RemoveQueried), then remove,
  // children first.
  NTSTATUS remove(Devnode &node);
  std::shared_ptr<PnpOperation> removeAsync(Devnode &node);
  // Query-stop to the node alone; a refusal is followed by cancel-stop.
  NTSTATUS queryStop(Devnode &node);
  NTSTATUS cancelStop(Devnode &node);
  NTSTATUS stop(Devnode &node);  // query-stop first unless StopQueried
  // Start of a stopped (or not yet started) node, then its bus relations.
  NTSTATUS start(Devnode &node);
  // Query-stop, stop, start, bus relations: what a resource rebalance does.
  NTSTATUS rebalance(Devnode &node);

  // --- surprise removal ---
  // Pulls the printer out of its USB port: surprise removal of the node and
  // its children now (children first), the removal once no handle is open.
  NTSTATUS unplug(Devnode &node);
  // The same for a node of another bus: the bus reports it gone.
  NTSTATUS reportMissing(Devnode &node);

  // --- disable and enable ---
  // Query-remove and remove of the node alone (with its children); it stays
  // disabled, also when its parent reports it again, until enable().
  NTSTATUS disable(Devnode &node);
  // Clears the disabled mark and brings the node up again: a node still
  // reported is enumerated and started anew; otherwise the parent is asked
  // for its relations. Returns the status of the start.
  NTSTATUS enable(Devnode &node);

  // --- system power ---
  // Takes the machine from S0 to `state` (S1..S5): IRP_MN_QUERY_POWER to
  // every started device node, children before their parents, then
  // IRP_MN_SET_POWER in the same order, each waited for. A refused query
  // ends the transition: every node queried (the refusing one too) gets
  // IRP_MN_SET_POWER S0, parents first, and the refusal is returned. A
  // request not completed within options.powerTimeout is reported
  // (PowerTransitionStuck) and the transition ends with STATUS_IO_TIMEOUT;
  // once the set-power pass has begun the machine counts as asleep.
  // STATUS_INVALID_PARAMETER for another state, STATUS_INVALID_DEVICE_STATE
  // when not in S0.
  NTSTATUS sleep(SYSTEM_POWER_STATE state);
  // Back to S0: IRP_MN_SET_POWER S0 to every started node, parents first
  // (no query before S0). A stuck node is reported and the others still get
  // theirs; STATUS_IO_TIMEOUT then. Nothing is sent when already in S0.
  NTSTATUS wake();
  SYSTEM_POWER_STATE systemState() const;
  // The printer signals a remote wake: the bus completes its pending
  // wait-wake with STATUS_SUCCESS and, when the machine sleeps, the machine
  // wakes (as wake()). false (nothing happens) when no wait-wake is pending
  // or the node is no printer: a device not armed for wake cannot wake
  // anything.
  bool remoteWake(Devnode &node);
  // The system power requests of sleep and wake transitions, in order.
  std::vector<PowerRequestRecord> powerRequests() const;

  // --- notification ---
  // What registering for target device change notification on an open
  // handle does: IRP_MN_QUERY_DEVICE_RELATIONS (TargetDeviceRelation) to
  // the top of the file's device stack, whose PDO answers with a one-entry
  // list naming itself, referenced; the reference is dropped again. The
  // status of the query, or STATUS_INVALID_DEVICE_REQUEST when the answer
  // names no PDO of a known device node (a verifier error).
  NTSTATUS registerTargetNotification(PFILE_OBJECT file);

  // --- tools for tests ---
  // Sends one request to the top of the node's stack from the manager's
  // thread, without changing the node's state; the caller releases what the
  // answer carries (Pnp::releaseInformation).
  PnpResult send(Devnode &node, UCHAR minor,
                 const std::function<void(PIO_STACK_LOCATION)> &setup = {});
  std::shared_ptr<PnpOperation> sendAsync(Devnode &node, UCHAR minor,
                                          std::function<void(PIO_STACK_LOCATION)> setup = {});
  // Emulated wait until the manager has sent (not necessarily finished) a
  // request of that minor code to the node; false on time-out.
  bool waitSent(const Devnode &node, UCHAR minor, int64_t timeout = -1);
  // Emulated wait until the manager's thread has nothing left to do,
  // including removals that became due when the last handle closed.
  void settle();

  std::vector<Devnode *> devnodes() const;  // every node ever made, in order
  Devnode *find(PDEVICE_OBJECT anyDeviceOfTheStack) const;  // present nodes only
  std::vector<PnpRequestRecord> requests() const;
  // Requests sent to one node, as "IRP_MN_START_DEVICE" names (plus
  // "(BusRelations)" and the like for the typed queries).
  std::vector<std::string> requestNames(const Devnode &node) const;
  void clearRequests();

  using Impl = detail::PnpManagerState;

 private:
  friend class Devnode;
  std::unique_ptr<Impl> impl_;
};

}  // namespace emu

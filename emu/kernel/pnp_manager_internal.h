// Internal state of the Plug and Play manager, shared by pnp_manager.cpp
// (device nodes, the manager's thread, requests) and pnp_manager_tree.cpp
// (enumeration, start, stop and removal orders).
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emu/pnp_manager.h"
#include "internal.h"

namespace emu {

struct Devnode::State {
  DevnodeState state = DevnodeState::Enumerated;
  // The state a query-remove or query-stop left, for its cancel.
  DevnodeState beforeQuery = DevnodeState::Started;
  PDEVICE_OBJECT pdo = nullptr;  // nullptr once the node is gone for good
  // Plugged or enumerated by the manager: gets the function driver. Children
  // found in bus relations are started raw.
  bool root = false;
  // The bus reports the device missing: once no handle is open it gets its
  // final remove and is forgotten.
  bool missing = false;
  // IRP_MN_REMOVE_DEVICE went to the node since its last start. A node still
  // reported by its bus keeps its PDO and gets another remove when it is
  // reported missing.
  bool removeSent = false;
  std::vector<Devnode *> children;
  unsigned childrenMade = 0;
  std::string instancePath;
  std::string instanceKey;
  DeviceIdentity identity;
  DEVICE_CAPABILITIES capabilities{};
  NTSTATUS lastFailure = STATUS_SUCCESS;
  // The latest answer to IRP_MN_QUERY_PNP_DEVICE_STATE.
  PNP_DEVICE_STATE deviceState = 0;
  // Its drivers reported it failed: surprise removal, then the remove; the
  // node stays with its bus.
  bool failed = false;
  // Other nodes its drivers named as removal relations at the last
  // query-remove: they go before it.
  std::vector<Devnode *> removalRelations;
};

namespace detail {

std::string pnpDetailName(UCHAR minor, int detail);

class PnpManagerState {
 public:
  PnpManagerState(PnpManager &manager, PnpManagerOptions options);
  ~PnpManagerState();

  PnpManager &owner;
  PnpManagerOptions options;
  Machine &machine;
  std::unique_ptr<UsbBus> ownBus;
  UsbBus *bus = nullptr;
  std::unique_ptr<Worker> worker;
  PDRIVER_OBJECT driver = nullptr;
  NTSTATUS entryStatus = STATUS_UNSUCCESSFUL;

  // Guards what follows and every Devnode::State. Never held while calling
  // into the emulation (its waits take the scheduler lock, and the
  // scheduler evaluates waitSent() under that lock with this one inside).
  mutable std::mutex mutex;
  std::thread::id workerThread;
  std::vector<std::unique_ptr<Devnode>> nodes;
  std::vector<PnpRequestRecord> log;
  uint64_t sequence = 0;
  std::set<std::string> disabledPaths;  // lower case
  std::set<std::string> keyedPaths;     // instance keys made so far, lower case
  // The prefix each parent gives the instance IDs of its children that are
  // unique only on their bus, by the parent's instance path (lower case);
  // kept like the value in the parent's key, so a parent plugged in again
  // gives its children the same instance paths.
  std::map<std::string, std::string> parentIdPrefixes;
  std::vector<Devnode *> pendingRemovals;  // tops of subtrees reported missing
  SYSTEM_POWER_STATE systemState = PowerSystemWorking;
  std::vector<PowerRequestRecord> powerLog;
  unsigned printers = 0;
  unsigned others = 0;
  // What the user side's file-release hook reaches; cut off at teardown.
  struct FileHookTarget {
    std::mutex mutex;
    PnpManagerState *state = nullptr;
  };
  std::shared_ptr<FileHookTarget> fileHookTarget = std::make_shared<FileHookTarget>();

  // --- the manager's thread (pnp_manager.cpp) ---
  bool onManagerThread() const;
  std::shared_ptr<PnpOperation> post(std::function<NTSTATUS()> job);
  NTSTATUS run(std::function<NTSTATUS()> job);

  // --- nodes and requests (pnp_manager.cpp) ---
  PnpResult request(Devnode &node, UCHAR minor, int detail = 0,
                    const std::function<void(PIO_STACK_LOCATION)> &setup = {});
  static int detailOf(UCHAR minor, const std::function<void(PIO_STACK_LOCATION)> &setup);
  void setState(Devnode &node, DevnodeState state);
  DevnodeState stateOf(const Devnode &node) const;
  PDEVICE_OBJECT pdoOf(const Devnode &node) const;
  Devnode &makeNode(std::string name, Devnode *parent, UsbDevice *usb, PDEVICE_OBJECT pdo,
                    bool root);
  size_t openHandles(const Devnode &node) const;
  // The decision that the removal of the nodes goes out, taken under the
  // object lock that the open routine admits a file object under: counts
  // the handles open on their stacks (a create in progress is one) and,
  // when there are none or the count does not matter (vetoOnHandles false),
  // marks their PDOs so that no open is admitted any more. Returns the count.
  size_t decideRemoval(const std::vector<Devnode *> &nodes, bool vetoOnHandles);
  // The removal ended or was called off: the PDOs that are left admit opens again.
  void endRemoval(const std::vector<Devnode *> &nodes);
  Devnode *findNode(PDEVICE_OBJECT anyDeviceOfTheStack) const;

  // --- events from outside (pnp_manager.cpp) ---
  void usbDeviceGone(UsbDevice &device);
  void relationsInvalidated(PDEVICE_OBJECT device, DEVICE_RELATION_TYPE type);
  void stateInvalidated(PDEVICE_OBJECT pdo);
  void installFileHook();
  void removeFileHook();

  // --- enumeration, start, stop, removal (pnp_manager_tree.cpp) ---
  NTSTATUS arrive(Devnode &root);
  NTSTATUS bringUp(Devnode &node);
  NTSTATUS startNode(Devnode &node);
  NTSTATUS restartNode(Devnode &node);
  NTSTATUS queryBusRelations(Devnode &node);
  NTSTATUS queryDeviceState(Devnode &node);
  NTSTATUS targetNotification(PFILE_OBJECT file);
  void queryCapabilities(Devnode &node);
  NTSTATUS queryRemoveTree(Devnode &node);
  NTSTATUS cancelRemoveTree(Devnode &node);
  NTSTATUS orderlyRemove(Devnode &node);
  NTSTATUS queryStopNode(Devnode &node);
  NTSTATUS cancelStopNode(Devnode &node);
  NTSTATUS stopNode(Devnode &node);
  NTSTATUS gone(Devnode &node);
  void runDueRemovals();
  NTSTATUS disableNode(Devnode &node);
  NTSTATUS enableNode(Devnode &node);
  void shutdown();

  // --- system power (pnp_manager_power.cpp) ---
  NTSTATUS sleepTo(SYSTEM_POWER_STATE state);
  NTSTATUS wakeUp();

 private:
  std::vector<Devnode *> startedChildrenFirst();
  // Sends a system power request to the node's stack and waits for it for
  // at most options.powerTimeout; false (reported) when it did not end.
  bool systemPowerRequest(Devnode &node, UCHAR minor, SYSTEM_POWER_STATE state, NTSTATUS *status);

  bool identify(Devnode &node, bool *keyMadeAfterHardwareIds);
  void enumerateChild(Devnode &child);
  void installChild(Devnode &child, bool queryHardwareIdsAgain);
  NTSTATUS queryId(Devnode &node, BUS_QUERY_ID_TYPE type, std::string *single,
                   std::vector<std::string> *multiple);
  NTSTATUS queryText(Devnode &node, DEVICE_TEXT_TYPE type, std::string *text);
  void createKey(Devnode &node);
  std::string uniquePath(Devnode &node, const std::string &path);
  std::string parentIdPrefix(Devnode &child);
  bool instancePathFor(Devnode &node, const DeviceIdentity &identity, std::string *path);
  void failStart(Devnode &node);
  void surpriseTree(Devnode &node);
  std::vector<Devnode *> queryRemovalRelations(Devnode &node);
  std::vector<Devnode *> removalOrder(Devnode &node);
  void finalRemove(Devnode &node);
  void removeTree(Devnode &node, bool gone);
  void forgetTree(Devnode &node);
  std::vector<Devnode *> childrenFirst(Devnode &node) const;
  std::vector<Devnode *> parentsFirst(Devnode &node) const;
  bool isDisabled(const std::string &path) const;
  bool present(const Devnode &node) const;
  bool rootOf(const Devnode &node) const;
  // The device's compatible IDs name USB\COMPOSITE: the generic parent
  // serves it, and its children are its functions.
  bool compositeParent(const Devnode &node) const;
  bool compositeParentLocked(const Devnode &node) const;  // mutex held
  // One of the node's hardware or compatible IDs is one the driver is
  // installed for (PnpManagerOptions::driverIds).
  bool driverInstalledFor(const Devnode &node) const;
};

}  // namespace detail
}  // namespace emu

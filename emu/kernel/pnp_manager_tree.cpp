// What the Plug and Play manager sends, and in which order: enumeration and
// start of new devices, bus relations, stop and rebalance, orderly and
// surprise removal, disable and enable. Everything here runs on the
// manager's thread.
#include <algorithm>
#include <cstdio>

#include "pnp_manager_internal.h"

namespace emu::detail {

namespace {

std::string readText(const WCHAR *text) {
  size_t length = 0;
  while (text[length] != 0) length++;
  return narrow(text, length);
}

std::vector<std::string> readMultiText(const WCHAR *text) {
  std::vector<std::string> entries;
  while (*text != 0) {
    size_t length = 0;
    while (text[length] != 0) length++;
    entries.push_back(narrow(text, length));
    text += length + 1;
  }
  return entries;
}

bool startedLike(DevnodeState state) {
  return state == DevnodeState::Started || state == DevnodeState::StopQueried ||
         state == DevnodeState::Stopped || state == DevnodeState::RemoveQueried;
}

DEVICE_CAPABILITIES freshCapabilities() {
  // As the platform hands them to the stack: everything unknown.
  DEVICE_CAPABILITIES capabilities{};
  capabilities.Size = sizeof(DEVICE_CAPABILITIES);
  capabilities.Version = 1;
  capabilities.Address = 0xFFFFFFFF;
  capabilities.UINumber = 0xFFFFFFFF;
  return capabilities;
}

}  // namespace

// ---------------------------------------------------------------------------
// Small pieces used below
// ---------------------------------------------------------------------------
bool PnpManagerState::isDisabled(const std::string &path) const {
  std::lock_guard lock(mutex);
  return !path.empty() && disabledPaths.count(lower(path)) != 0;
}

bool PnpManagerState::present(const Devnode &node) const {
  std::lock_guard lock(mutex);
  return node.state_->pdo != nullptr;
}

bool PnpManagerState::rootOf(const Devnode &node) const {
  std::lock_guard lock(mutex);
  return node.state_->root;
}

bool PnpManagerState::compositeParent(const Devnode &node) const {
  std::lock_guard lock(mutex);
  return compositeParentLocked(node);
}

bool PnpManagerState::compositeParentLocked(const Devnode &node) const {
  for (const std::string &id : node.state_->identity.compatibleIds) {
    if (lower(id) == "usb\\composite") return true;
  }
  return false;
}

bool PnpManagerState::driverInstalledFor(const Devnode &node) const {
  std::lock_guard lock(mutex);
  const DeviceIdentity &identity = node.state_->identity;
  for (const std::string &wanted : options.driverIds) {
    for (const auto *list : {&identity.hardwareIds, &identity.compatibleIds}) {
      for (const std::string &id : *list) {
        if (lower(id) == lower(wanted)) return true;
      }
    }
  }
  return false;
}

// The node and everything below it that is still present, children before
// their parent.
std::vector<Devnode *> PnpManagerState::childrenFirst(Devnode &node) const {
  std::vector<Devnode *> order;
  std::function<void(Devnode &)> walk = [&](Devnode &at) {
    std::vector<Devnode *> children;
    {
      std::lock_guard lock(mutex);
      children = at.state_->children;
    }
    for (Devnode *child : children) walk(*child);
    if (present(at)) order.push_back(&at);
  };
  walk(node);
  return order;
}

std::vector<Devnode *> PnpManagerState::parentsFirst(Devnode &node) const {
  std::vector<Devnode *> order = childrenFirst(node);
  std::reverse(order.begin(), order.end());
  return order;
}

NTSTATUS PnpManagerState::queryId(Devnode &node, BUS_QUERY_ID_TYPE type, std::string *single,
                                  std::vector<std::string> *multiple) {
  PnpResult result = request(node, IRP_MN_QUERY_ID, type,
                             [type](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; });
  if (!NT_SUCCESS(result.status)) return result.status;
  if (result.information == 0) return STATUS_NOT_SUPPORTED;  // success, but no ID
  const auto *text = reinterpret_cast<const WCHAR *>(result.information);
  if (single != nullptr) *single = readText(text);
  if (multiple != nullptr) *multiple = readMultiText(text);
  machine.pnp().releaseInformation(IRP_MN_QUERY_ID, result.information);
  return result.status;
}

NTSTATUS PnpManagerState::queryText(Devnode &node, DEVICE_TEXT_TYPE type, std::string *text) {
  LCID locale = options.locale;
  PnpResult result = request(node, IRP_MN_QUERY_DEVICE_TEXT, type, [type, locale](PIO_STACK_LOCATION s) {
    s->Parameters.QueryDeviceText.DeviceTextType = type;
    s->Parameters.QueryDeviceText.LocaleId = locale;
  });
  if (!NT_SUCCESS(result.status)) return result.status;
  if (result.information == 0) return STATUS_NOT_SUPPORTED;
  *text = readText(reinterpret_cast<const WCHAR *>(result.information));
  machine.pnp().releaseInformation(IRP_MN_QUERY_DEVICE_TEXT, result.information);
  return result.status;
}

void PnpManagerState::queryCapabilities(Devnode &node) {
  DEVICE_CAPABILITIES capabilities = freshCapabilities();
  PnpResult result = request(node, IRP_MN_QUERY_CAPABILITIES, 0, [&](PIO_STACK_LOCATION s) {
    s->Parameters.DeviceCapabilities.Capabilities = &capabilities;
  });
  if (!NT_SUCCESS(result.status)) return;
  std::lock_guard lock(mutex);
  node.state_->capabilities = capabilities;
}

void PnpManagerState::createKey(Devnode &node) {
  PDEVICE_OBJECT pdo = pdoOf(node);
  std::string key = machine.pnp().createInstanceKey(pdo);
  std::lock_guard lock(mutex);
  node.state_->instanceKey = key;
  keyedPaths.insert(lower(node.state_->instancePath));
}

// A device that claims a unique instance ID but repeats one already
// present is told apart by a prefix of its parent all the same.
std::string PnpManagerState::uniquePath(Devnode &node, const std::string &path) {
  auto taken = [&](const std::string &candidate) {
    std::lock_guard lock(mutex);
    for (const auto &other : nodes) {
      if (other.get() != &node && other->state_->pdo != nullptr &&
          lower(other->state_->instancePath) == lower(candidate)) {
        return true;
      }
    }
    return false;
  };
  if (!taken(path)) return path;
  std::string parentPath = node.parent() != nullptr ? node.parent()->instancePath() : "";
  uint32_t hash = 2166136261u;
  for (char c : lower(parentPath)) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  size_t slash = path.rfind('\\');
  std::string deviceId = path.substr(0, slash);
  std::string instanceId = path.substr(slash + 1);
  for (unsigned n = 0;; n++) {
    char prefix[32];
    std::snprintf(prefix, sizeof(prefix), "1&%08x&%u&", hash, n);
    std::string candidate = deviceId + "\\" + prefix + instanceId;
    if (!taken(candidate)) return candidate;
  }
}

namespace {

// Longest device instance path the platform takes, with its terminating
// zero, and what it keeps of that for the prefix of a parent.
constexpr size_t kMaxDeviceIdLength = 200;
constexpr size_t kParentPrefixReserve = 28;

uint32_t crc32(const std::string &text) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : text) {
    crc ^= static_cast<uint8_t>(c);
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace

// The prefix a parent puts in front of the instance IDs of its children
// that are unique only on their bus: "<level>&<hash of the parent's instance
// path>&<count>&", the count telling apart parents whose paths hash alike.
// A parent keeps its prefix, so its children keep their instance paths.
std::string PnpManagerState::parentIdPrefix(Devnode &child) {
  Devnode *parent = child.parent();
  std::string parentPath = parent != nullptr ? parent->instancePath() : std::string();
  unsigned level = 0;
  for (Devnode *up = parent; up != nullptr; up = up->parent()) level++;
  std::lock_guard lock(mutex);
  auto known = parentIdPrefixes.find(lower(parentPath));
  if (known != parentIdPrefixes.end()) return known->second;
  uint32_t hash = crc32(lower(parentPath));
  for (unsigned count = 0;; count++) {
    char prefix[48];
    std::snprintf(prefix, sizeof(prefix), "%x&%08x&%u&", level + 1, hash, count);
    bool taken = std::any_of(parentIdPrefixes.begin(), parentIdPrefixes.end(),
                             [&](const auto &entry) { return entry.second == prefix; });
    if (taken) continue;
    parentIdPrefixes.emplace(lower(parentPath), prefix);
    return prefix;
  }
}

// The device instance path of a child from its IDs and its UniqueID
// capability. An instance ID unique only on its bus gets its parent's
// prefix, and then device ID and instance ID together must stay under
// MAX_DEVICE_ID_LEN less what the prefix takes; otherwise the whole path
// must stay under MAX_DEVICE_ID_LEN. A device whose IDs are too long is
// refused: false, and it is not installed.
bool PnpManagerState::instancePathFor(Devnode &node, const DeviceIdentity &identity,
                                      std::string *path) {
  bool unique = node.capabilities().UniqueID != 0;
  size_t length = identity.deviceId.size() + identity.instanceId.size();
  size_t limit = unique ? kMaxDeviceIdLength : kMaxDeviceIdLength - kParentPrefixReserve;
  if (unique) length += 1;  // the backslash
  if (length >= limit) {
    violation(Rule::PnpIdTooLong,
              node.name() + ": device ID \"" + identity.deviceId + "\" and instance ID \"" +
                  identity.instanceId + "\" make " + std::to_string(length) +
                  " characters; the platform takes fewer than " + std::to_string(limit) +
                  (unique ? "" : " for a device whose instance ID is unique only on its bus") +
                  ", and does not install it");
    return false;
  }
  if (unique) {
    *path = uniquePath(node, identity.deviceId + "\\" + identity.instanceId);
  } else {
    *path = identity.deviceId + "\\" + parentIdPrefix(node) + identity.instanceId;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Arrival
// ---------------------------------------------------------------------------

// A device its bus reports for the first time: its identity as the bus
// gives it, its instance key, then the function driver.
NTSTATUS PnpManagerState::arrive(Devnode &root) {
  PDEVICE_OBJECT pdo = pdoOf(root);
  std::string path = machine.pnp().instancePath(pdo);
  {
    std::lock_guard lock(mutex);
    root.state_->instancePath = path;
  }
  DeviceIdentity identity;
  identity.deviceIdStatus = queryId(root, BusQueryDeviceID, &identity.deviceId, nullptr);
  identity.instanceIdStatus = queryId(root, BusQueryInstanceID, &identity.instanceId, nullptr);
  identity.hardwareIdsStatus = queryId(root, BusQueryHardwareIDs, nullptr, &identity.hardwareIds);
  identity.compatibleIdsStatus =
      queryId(root, BusQueryCompatibleIDs, nullptr, &identity.compatibleIds);
  identity.descriptionStatus = queryText(root, DeviceTextDescription, &identity.description);
  identity.locationStatus = queryText(root, DeviceTextLocationInformation, &identity.location);
  {
    std::lock_guard lock(mutex);
    root.state_->identity = identity;
  }
  queryCapabilities(root);
  createKey(root);
  if (isDisabled(path)) {
    setState(root, DevnodeState::Disabled);
    return STATUS_SUCCESS;
  }
  return bringUp(root);
}

// AddDevice for a node that gets the function driver, then the start. A
// child has no function driver: it starts raw when it allows that.
NTSTATUS PnpManagerState::bringUp(Devnode &node) {
  PDEVICE_OBJECT pdo = pdoOf(node);
  if (pdo == nullptr) return STATUS_NO_SUCH_DEVICE;
  const bool root = rootOf(node);
  if (root && compositeParent(node)) {
    // The generic parent runs on the device; the driver goes on the
    // functions it reports.
  } else if (root || driverInstalledFor(node)) {
    if (driver == nullptr) return NT_SUCCESS(entryStatus) ? STATUS_UNSUCCESSFUL : entryStatus;
    if (pdo->AttachedDevice == nullptr) {
      tracePnp(node.name() + ": AddDevice", pdo);
      NTSTATUS status = machine.pnp().addDevice(driver, pdo);
      tracePnp(node.name() + ": AddDevice -> " + statusName(status), pdo);
      if (!NT_SUCCESS(status)) {
        {
          std::lock_guard lock(mutex);
          node.state_->lastFailure = status;
        }
        setState(node, DevnodeState::AddFailed);
        return status;
      }
      setState(node, DevnodeState::Enumerated);
    }
  } else if (!node.capabilities().RawDeviceOK) {
    // No function driver is installed for the child, and it does not run
    // without one.
    setState(node, DevnodeState::NoDriver);
    return STATUS_SUCCESS;
  }
  return startNode(node);
}

// IRP_MN_START_DEVICE; after a successful start the capabilities are read
// again (the function driver may have added some), then the device's state
// and its bus relations.
NTSTATUS PnpManagerState::startNode(Devnode &node) {
  PnpResult result = request(node, IRP_MN_START_DEVICE);
  if (!NT_SUCCESS(result.status)) {
    setState(node, DevnodeState::StartFailed);
    if (options.removeAfterFailedStart) failStart(node);
    return result.status;
  }
  {
    std::lock_guard lock(mutex);
    node.state_->removeSent = false;
  }
  setState(node, DevnodeState::Started);
  queryCapabilities(node);
  queryDeviceState(node);
  if (stateOf(node) == DevnodeState::Started) queryBusRelations(node);
  return STATUS_SUCCESS;
}

// IRP_MN_QUERY_PNP_DEVICE_STATE. A stack that does not answer reports
// nothing special. One that reports the device failed or gone has it taken
// down as if it had been pulled out: surprise removal now, the remove once
// no handle is open; the node stays with its bus.
NTSTATUS PnpManagerState::queryDeviceState(Devnode &node) {
  PnpResult result = request(node, IRP_MN_QUERY_PNP_DEVICE_STATE);
  PNP_DEVICE_STATE state = NT_SUCCESS(result.status) ? (PNP_DEVICE_STATE)result.information : 0;
  {
    std::lock_guard lock(mutex);
    node.state_->deviceState = state;
  }
  if ((state & (PNP_DEVICE_FAILED | PNP_DEVICE_REMOVED)) == 0) return result.status;
  tracePnp(node.name() + ": its drivers report it " +
               ((state & PNP_DEVICE_FAILED) ? "failed" : "removed"),
           pdoOf(node));
  {
    std::lock_guard lock(mutex);
    if (node.state_->missing) return result.status;
    node.state_->failed = true;
  }
  surpriseTree(node);
  {
    std::lock_guard lock(mutex);
    pendingRemovals.push_back(&node);
  }
  runDueRemovals();
  return result.status;
}

// A device that failed its start is removed; children it had from an
// earlier start are gone with it, before it.
void PnpManagerState::failStart(Devnode &node) {
  std::vector<Devnode *> children;
  {
    std::lock_guard lock(mutex);
    children = node.state_->children;
  }
  for (Devnode *child : children) {
    surpriseTree(*child);
    removeTree(*child, true);
  }
  request(node, IRP_MN_REMOVE_DEVICE);
  std::lock_guard lock(mutex);
  node.state_->removeSent = true;
  node.state_->children.clear();
}

// Start of a stopped node (the end of a rebalance), or a new attempt on
// one that is not running.
NTSTATUS PnpManagerState::restartNode(Devnode &node) {
  if (!present(node)) return STATUS_NO_SUCH_DEVICE;
  DevnodeState state = stateOf(node);
  switch (state) {
    case DevnodeState::Stopped:
    case DevnodeState::Enumerated:
      return startNode(node);
    case DevnodeState::StartFailed:
    case DevnodeState::AddFailed:
    case DevnodeState::Removed:
      return bringUp(node);
    default:
      return STATUS_INVALID_DEVICE_STATE;
  }
}

// ---------------------------------------------------------------------------
// Bus relations and the children found there
// ---------------------------------------------------------------------------
NTSTATUS PnpManagerState::queryBusRelations(Devnode &node) {
  PnpResult result = request(node, IRP_MN_QUERY_DEVICE_RELATIONS, BusRelations,
                             [](PIO_STACK_LOCATION s) {
                               s->Parameters.QueryDeviceRelations.Type = BusRelations;
                             });
  // A failed query (a device that enumerates nothing) changes nothing.
  if (!NT_SUCCESS(result.status)) return result.status;

  std::vector<PDEVICE_OBJECT> reported;
  if (result.information != 0) {
    auto *relations = reinterpret_cast<PDEVICE_RELATIONS>(result.information);
    for (ULONG i = 0; i < relations->Count; i++) {
      PDEVICE_OBJECT child = relations->Objects[i];
      if (child != nullptr && std::find(reported.begin(), reported.end(), child) == reported.end()) {
        reported.push_back(child);
      }
    }
  }

  // Children no longer reported go first, so that their instance paths are
  // free again when a newcomer (the same printer's next child) takes one.
  std::vector<Devnode *> before;
  {
    std::lock_guard lock(mutex);
    before = node.state_->children;
  }
  for (Devnode *child : before) {
    PDEVICE_OBJECT pdo = pdoOf(*child);
    if (pdo != nullptr && std::find(reported.begin(), reported.end(), pdo) != reported.end()) {
      continue;
    }
    {
      std::lock_guard lock(mutex);
      auto &list = node.state_->children;
      list.erase(std::remove(list.begin(), list.end(), child), list.end());
    }
    if (pdo != nullptr) gone(*child);
  }

  for (PDEVICE_OBJECT pdo : reported) {
    Devnode *known = nullptr;
    {
      std::lock_guard lock(mutex);
      for (Devnode *child : node.state_->children) {
        if (child->state_->pdo == pdo) known = child;
      }
    }
    if (known == nullptr) {
      std::string name;
      {
        std::lock_guard lock(mutex);
        // A composite device's children are its functions.
        name = node.name() + (compositeParentLocked(node) ? ".function" : ".port") +
               std::to_string(node.state_->childrenMade++);
      }
      // A function of a composite printer is on the printer's USB port.
      UsbDevice *usb = compositeParent(node) ? node.usbDevice() : nullptr;
      Devnode &child = makeNode(name, &node, usb, pdo, false);
      {
        std::lock_guard lock(mutex);
        node.state_->children.push_back(&child);
      }
      enumerateChild(child);
    } else if (stateOf(*known) == DevnodeState::Disabled && !isDisabled(known->instancePath())) {
      // Enabled again while still reported: enumerated and started anew.
      enumerateChild(*known);
    }
  }

  // The list and the references it holds are ours to release.
  machine.pnp().releaseInformation(IRP_MN_QUERY_DEVICE_RELATIONS, result.information);
  return STATUS_SUCCESS;
}

// A child's identity: device ID, capabilities and instance ID (which make
// its device node), hardware and compatible IDs and texts. The instance key of
// a device seen for the first time is made after its first hardware-ID
// query; one seen before has it already.
bool PnpManagerState::identify(Devnode &node, bool *keyMadeAfterHardwareIds) {
  *keyMadeAfterHardwareIds = false;
  DeviceIdentity identity;
  identity.deviceIdStatus = queryId(node, BusQueryDeviceID, &identity.deviceId, nullptr);
  // Whether the instance ID is unique beyond its bus decides the path.
  queryCapabilities(node);
  identity.instanceIdStatus = queryId(node, BusQueryInstanceID, &identity.instanceId, nullptr);
  std::string path;
  if (!NT_SUCCESS(identity.deviceIdStatus) || !NT_SUCCESS(identity.instanceIdStatus) ||
      identity.deviceId.empty() || !instancePathFor(node, identity, &path)) {
    std::lock_guard lock(mutex);
    node.state_->identity = identity;
    node.state_->lastFailure = !NT_SUCCESS(identity.deviceIdStatus)     ? identity.deviceIdStatus
                               : !NT_SUCCESS(identity.instanceIdStatus) ? identity.instanceIdStatus
                                                                        : STATUS_UNSUCCESSFUL;
    return false;
  }

  bool registered;
  bool keyKnown;
  {
    std::lock_guard lock(mutex);
    registered = node.state_->instancePath == path;
    node.state_->instancePath = path;
    keyKnown = keyedPaths.count(lower(path)) != 0;
  }
  if (!registered) machine.pnp().registerDevnode(pdoOf(node), path);
  if (keyKnown) createKey(node);

  identity.hardwareIdsStatus = queryId(node, BusQueryHardwareIDs, nullptr, &identity.hardwareIds);
  identity.compatibleIdsStatus =
      queryId(node, BusQueryCompatibleIDs, nullptr, &identity.compatibleIds);
  identity.descriptionStatus = queryText(node, DeviceTextDescription, &identity.description);
  identity.locationStatus = queryText(node, DeviceTextLocationInformation, &identity.location);
  {
    std::lock_guard lock(mutex);
    node.state_->identity = identity;
  }
  if (!keyKnown) {
    createKey(node);
    *keyMadeAfterHardwareIds = true;
  }
  return true;
}

void PnpManagerState::enumerateChild(Devnode &child) {
  bool keyMadeAfterHardwareIds = false;
  if (!identify(child, &keyMadeAfterHardwareIds)) {
    setState(child, DevnodeState::EnumerationFailed);
    return;
  }
  installChild(child, keyMadeAfterHardwareIds);
}

void PnpManagerState::installChild(Devnode &child, bool queryHardwareIdsAgain) {
  if (isDisabled(child.instancePath())) {
    setState(child, DevnodeState::Disabled);
    return;
  }
  if (queryHardwareIdsAgain) {
    // Installation matches the hardware IDs against the installed INFs; the
    // device's key exists by now, so the driver can write its values there.
    std::vector<std::string> ids;
    NTSTATUS status = queryId(child, BusQueryHardwareIDs, nullptr, &ids);
    if (NT_SUCCESS(status)) {
      std::lock_guard lock(mutex);
      child.state_->identity.hardwareIds = ids;
    }
  }
  bringUp(child);
}

// ---------------------------------------------------------------------------
// Orderly removal
// ---------------------------------------------------------------------------

// Query-remove to the node and everything below it, children first. A
// refusal is followed by cancel-remove to every node asked, the refusing
// one included, parents first.
NTSTATUS PnpManagerState::queryRemoveTree(Devnode &node) {
  if (!present(node)) return STATUS_NO_SUCH_DEVICE;
  {
    std::lock_guard lock(mutex);
    if (node.state_->missing) return STATUS_INVALID_DEVICE_STATE;
  }
  if (options.vetoOpenHandles) {
    size_t handles = 0;
    for (Devnode *n : childrenFirst(node)) handles += openHandles(*n);
    if (handles != 0) {
      tracePnp(node.name() + ": removal vetoed, " + std::to_string(handles) + " open handle(s)",
               pdoOf(node));
      return STATUS_DEVICE_BUSY;
    }
  }
  std::vector<std::pair<Devnode *, bool>> asked;  // node, accepted
  for (Devnode *n : removalOrder(node)) {
    DevnodeState state;
    {
      std::lock_guard lock(mutex);
      if (n->state_->removeSent || n->state_->missing) continue;
      state = n->state_->state;
    }
    if (state == DevnodeState::RemoveQueried) continue;
    PnpResult result = request(*n, IRP_MN_QUERY_REMOVE_DEVICE);
    if (!NT_SUCCESS(result.status)) {
      request(*n, IRP_MN_CANCEL_REMOVE_DEVICE);
      for (auto it = asked.rbegin(); it != asked.rend(); ++it) {
        Devnode &back = *it->first;
        request(back, IRP_MN_CANCEL_REMOVE_DEVICE);
        DevnodeState restore;
        {
          std::lock_guard lock(mutex);
          restore = back.state_->beforeQuery;
        }
        setState(back, restore);
      }
      return result.status;
    }
    {
      std::lock_guard lock(mutex);
      n->state_->beforeQuery = state;
    }
    setState(*n, DevnodeState::RemoveQueried);
    asked.emplace_back(n, true);
  }
  return STATUS_SUCCESS;
}

// Removal relations of one node: the other present nodes its drivers name,
// which are removed along with it and before it. The list and its
// references are released here.
std::vector<Devnode *> PnpManagerState::queryRemovalRelations(Devnode &node) {
  PnpResult result = request(node, IRP_MN_QUERY_DEVICE_RELATIONS, RemovalRelations,
                             [](PIO_STACK_LOCATION s) {
                               s->Parameters.QueryDeviceRelations.Type = RemovalRelations;
                             });
  std::vector<Devnode *> related;
  if (NT_SUCCESS(result.status) && result.information != 0) {
    auto *relations = reinterpret_cast<PDEVICE_RELATIONS>(result.information);
    for (ULONG i = 0; i < relations->Count; i++) {
      Devnode *other = findNode(relations->Objects[i]);
      if (other != nullptr && other != &node &&
          std::find(related.begin(), related.end(), other) == related.end()) {
        related.push_back(other);
      }
    }
    machine.pnp().releaseInformation(IRP_MN_QUERY_DEVICE_RELATIONS, result.information);
  }
  std::lock_guard lock(mutex);
  node.state_->removalRelations = related;
  return related;
}

// The nodes a query-remove of the subtree asks, in order: every node's
// removal relations are asked for first (children first), and what they
// name (with its own subtree) goes before the node.
std::vector<Devnode *> PnpManagerState::removalOrder(Devnode &node) {
  std::vector<Devnode *> order;
  std::set<Devnode *> seen;
  std::function<void(Devnode &)> visit = [&](Devnode &top) {
    for (Devnode *n : childrenFirst(top)) {
      if (!seen.insert(n).second) continue;
      {
        std::lock_guard lock(mutex);
        if (n->state_->removeSent || n->state_->missing) continue;
      }
      for (Devnode *related : queryRemovalRelations(*n)) {
        if (seen.count(related) == 0 && present(*related)) visit(*related);
      }
      order.push_back(n);
    }
  };
  visit(node);
  return order;
}

NTSTATUS PnpManagerState::cancelRemoveTree(Devnode &node) {
  if (!present(node)) return STATUS_NO_SUCH_DEVICE;
  bool any = false;
  for (Devnode *n : parentsFirst(node)) {
    if (stateOf(*n) != DevnodeState::RemoveQueried) continue;
    any = true;
    request(*n, IRP_MN_CANCEL_REMOVE_DEVICE);
    DevnodeState restore;
    {
      std::lock_guard lock(mutex);
      restore = n->state_->beforeQuery;
    }
    setState(*n, restore);
  }
  return any ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS PnpManagerState::orderlyRemove(Devnode &node) {
  if (!present(node)) return STATUS_NO_SUCH_DEVICE;
  {
    std::lock_guard lock(mutex);
    // Gone already: its removal follows the closing of its handles.
    if (node.state_->missing) return STATUS_INVALID_DEVICE_STATE;
    if (node.state_->removeSent && node.state_->children.empty()) return STATUS_SUCCESS;
  }
  if (stateOf(node) != DevnodeState::RemoveQueried) {
    NTSTATUS status = queryRemoveTree(node);
    if (!NT_SUCCESS(status)) return status;
  }
  // An open admitted after the check above reached the drivers before they
  // accepted the query, and is open now. So the handles are counted again
  // once every stack has accepted it, in one step with the end of new opens:
  // an open either comes first and vetoes the removal, or is refused
  // without reaching a driver.
  size_t handles = decideRemoval(childrenFirst(node), options.vetoOpenHandles);
  if (options.vetoOpenHandles && handles != 0) {
    tracePnp(node.name() + ": removal vetoed after the query, " + std::to_string(handles) +
                 " handle(s) opened meanwhile",
             pdoOf(node));
    cancelRemoveTree(node);
    return STATUS_DEVICE_BUSY;
  }
  if (options.removalDecided) options.removalDecided(node);
  removeTree(node, false);
  return STATUS_SUCCESS;
}

void PnpManagerState::finalRemove(Devnode &node) {
  request(node, IRP_MN_REMOVE_DEVICE);
  {
    std::lock_guard lock(mutex);
    node.state_->removeSent = true;
  }
  setState(node, DevnodeState::Removed);
}

// IRP_MN_REMOVE_DEVICE to the node and everything below it, children first.
// The children go away with their parent's stack; the node itself stays
// known to its bus unless it is gone (reported missing).
void PnpManagerState::removeTree(Devnode &node, bool isGone) {
  std::vector<Devnode *> subtree = childrenFirst(node);
  // Former children whose removal still waited for their handles go first.
  std::vector<Devnode *> waiting;
  {
    std::lock_guard lock(mutex);
    for (auto it = pendingRemovals.begin(); it != pendingRemovals.end();) {
      bool below = false;
      for (Devnode *up = (*it)->parent(); up != nullptr; up = up->parent()) {
        if (up == &node) below = true;
      }
      if (below) {
        waiting.push_back(*it);
        it = pendingRemovals.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Devnode *below : waiting) removeTree(*below, true);

  // What the subtree's drivers named as removal relations goes first.
  for (Devnode *n : childrenFirst(node)) {
    std::vector<Devnode *> related;
    {
      std::lock_guard lock(mutex);
      related.swap(n->state_->removalRelations);
    }
    for (Devnode *other : related) {
      bool due;
      {
        std::lock_guard lock(mutex);
        due = other->state_->pdo != nullptr && !other->state_->removeSent;
      }
      if (due) removeTree(*other, false);
    }
  }

  for (Devnode *n : childrenFirst(node)) finalRemove(*n);

  std::vector<Devnode *> children;
  {
    std::lock_guard lock(mutex);
    children = node.state_->children;
    node.state_->children.clear();
  }
  for (Devnode *child : children) forgetTree(*child);
  if (isGone) forgetTree(node);
  // What stays with its bus (forgotten nodes have no PDO) may be opened
  // again once it is started again.
  endRemoval(subtree);
}

void PnpManagerState::forgetTree(Devnode &node) {
  std::vector<Devnode *> children;
  {
    std::lock_guard lock(mutex);
    children = node.state_->children;
    node.state_->children.clear();
    node.state_->pdo = nullptr;
    node.state_->missing = false;
  }
  for (Devnode *child : children) forgetTree(*child);
}

// ---------------------------------------------------------------------------
// Stop and rebalance
// ---------------------------------------------------------------------------
NTSTATUS PnpManagerState::queryStopNode(Devnode &node) {
  if (!present(node)) return STATUS_NO_SUCH_DEVICE;
  if (stateOf(node) != DevnodeState::Started) return STATUS_INVALID_DEVICE_STATE;
  PnpResult result = request(node, IRP_MN_QUERY_STOP_DEVICE);
  if (!NT_SUCCESS(result.status)) {
    request(node, IRP_MN_CANCEL_STOP_DEVICE);
    return result.status;
  }
  setState(node, DevnodeState::StopQueried);
  return STATUS_SUCCESS;
}

NTSTATUS PnpManagerState::cancelStopNode(Devnode &node) {
  if (!present(node)) return STATUS_NO_SUCH_DEVICE;
  if (stateOf(node) != DevnodeState::StopQueried) return STATUS_INVALID_DEVICE_STATE;
  request(node, IRP_MN_CANCEL_STOP_DEVICE);
  setState(node, DevnodeState::Started);
  return STATUS_SUCCESS;
}

NTSTATUS PnpManagerState::stopNode(Devnode &node) {
  if (!present(node)) return STATUS_NO_SUCH_DEVICE;
  if (stateOf(node) == DevnodeState::Started) {
    NTSTATUS status = queryStopNode(node);
    if (!NT_SUCCESS(status)) return status;
  }
  if (stateOf(node) != DevnodeState::StopQueried) return STATUS_INVALID_DEVICE_STATE;
  PnpResult result = request(node, IRP_MN_STOP_DEVICE);
  if (!NT_SUCCESS(result.status)) {
    // A stop must not fail; a device that fails it keeps running.
    setState(node, DevnodeState::Started);
    return result.status;
  }
  setState(node, DevnodeState::Stopped);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Surprise removal
// ---------------------------------------------------------------------------

// The bus reports the node (and so everything below it) missing.
NTSTATUS PnpManagerState::gone(Devnode &node) {
  if (!present(node)) return STATUS_NO_SUCH_DEVICE;
  {
    std::lock_guard lock(mutex);
    if (node.state_->missing) return STATUS_SUCCESS;
  }
  surpriseTree(node);
  {
    std::lock_guard lock(mutex);
    pendingRemovals.push_back(&node);
  }
  runDueRemovals();
  return STATUS_SUCCESS;
}

// IRP_MN_SURPRISE_REMOVAL to every started node of the subtree, children
// first; the others only wait for their remove.
void PnpManagerState::surpriseTree(Devnode &node) {
  for (Devnode *n : childrenFirst(node)) {
    DevnodeState state;
    bool removed;
    {
      std::lock_guard lock(mutex);
      n->state_->missing = true;
      state = n->state_->state;
      removed = n->state_->removeSent;
    }
    if (!startedLike(state) || removed) continue;
    request(*n, IRP_MN_SURPRISE_REMOVAL);
    setState(*n, DevnodeState::SurpriseRemoved);
  }
}

// The remove of a subtree reported missing goes out once no handle is open
// on any of its stacks.
void PnpManagerState::runDueRemovals() {
  for (;;) {
    std::vector<Devnode *> candidates;
    {
      std::lock_guard lock(mutex);
      candidates = pendingRemovals;
    }
    // The count and the end of new opens are one step: an open admitted
    // before it holds the remove back until its file object is released;
    // one after it is refused without reaching a driver.
    Devnode *due = nullptr;
    for (Devnode *top : candidates) {
      if (decideRemoval(childrenFirst(*top), true) == 0) {
        due = top;
        break;
      }
    }
    if (due == nullptr) return;
    bool failed;
    {
      std::lock_guard lock(mutex);
      pendingRemovals.erase(std::remove(pendingRemovals.begin(), pendingRemovals.end(), due),
                            pendingRemovals.end());
      failed = due->state_->failed;
    }
    if (options.removalDecided) options.removalDecided(*due);
    // A device that failed is still on its bus: its node stays.
    removeTree(*due, !failed);
    if (failed) {
      std::lock_guard lock(mutex);
      due->state_->failed = false;
      due->state_->missing = false;
    }
  }
}

// ---------------------------------------------------------------------------
// Disable and enable
// ---------------------------------------------------------------------------
NTSTATUS PnpManagerState::disableNode(Devnode &node) {
  if (!present(node)) return STATUS_NO_SUCH_DEVICE;
  std::string path = node.instancePath();
  if (stateOf(node) == DevnodeState::Disabled) return STATUS_SUCCESS;
  {
    std::lock_guard lock(mutex);
    disabledPaths.insert(lower(path));
  }
  NTSTATUS status = orderlyRemove(node);
  if (!NT_SUCCESS(status)) {
    std::lock_guard lock(mutex);
    disabledPaths.erase(lower(path));
    return status;
  }
  setState(node, DevnodeState::Disabled);
  return STATUS_SUCCESS;
}

NTSTATUS PnpManagerState::enableNode(Devnode &node) {
  std::string path = node.instancePath();
  {
    std::lock_guard lock(mutex);
    disabledPaths.erase(lower(path));
  }
  if (rootOf(node)) {
    if (!present(node)) return STATUS_NO_SUCH_DEVICE;
    DevnodeState state = stateOf(node);
    if (state != DevnodeState::Disabled && state != DevnodeState::Removed) return STATUS_SUCCESS;
    return bringUp(node);
  }
  // A child comes back through its parent's relations: still reported, it
  // is enumerated and started anew; otherwise whatever is reported now is.
  Devnode *parent = node.parent();
  if (parent == nullptr || !present(*parent)) return STATUS_NO_SUCH_DEVICE;
  queryBusRelations(*parent);
  std::lock_guard lock(mutex);
  for (Devnode *child : parent->state_->children) {
    if (lower(child->state_->instancePath) != lower(path)) continue;
    if (child->state_->state == DevnodeState::Started) return STATUS_SUCCESS;
    return NT_SUCCESS(child->state_->lastFailure) ? STATUS_UNSUCCESSFUL
                                                   : child->state_->lastFailure;
  }
  return STATUS_NO_SUCH_DEVICE;
}

// ---------------------------------------------------------------------------
// Teardown
// ---------------------------------------------------------------------------

// What is still present is removed, as at shutdown: children first. A node
// that refuses its query-remove is removed all the same.
void PnpManagerState::shutdown() {
  std::vector<Devnode *> pending;
  {
    std::lock_guard lock(mutex);
    pending.swap(pendingRemovals);
  }
  for (Devnode *top : pending) {
    if (present(*top)) removeTree(*top, true);
  }
  std::vector<Devnode *> roots;
  {
    std::lock_guard lock(mutex);
    for (const auto &node : nodes) {
      if (node->state_->root && node->state_->pdo != nullptr) roots.push_back(node.get());
    }
  }
  for (Devnode *root : roots) {
    bool removed;
    {
      std::lock_guard lock(mutex);
      removed = root->state_->removeSent && root->state_->children.empty();
    }
    if (removed) continue;
    if (!NT_SUCCESS(orderlyRemove(*root))) removeTree(*root, false);
  }
  if (driver != nullptr) {
    machine.pnp().unloadDriver(driver);
    driver = nullptr;
  }
}

}  // namespace emu::detail

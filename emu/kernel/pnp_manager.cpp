// The Plug and Play manager: device nodes, the manager's thread and the
// requests it sends. The orders of enumeration and removal are in
// pnp_manager_tree.cpp.
#include "pnp_manager_internal.h"

#include <algorithm>
#include <cstdio>

namespace emu {

using detail::PnpManagerState;

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------
const char *devnodeStateName(DevnodeState state) {
  // There is no default branch, so a value outside the enum falls out of the switch and gets the
  // "?" below. A new state needs its own case here, or traces will show it as "?".
  switch (state) {
    case DevnodeState::Enumerated: return "Enumerated";
    case DevnodeState::EnumerationFailed: return "EnumerationFailed";
    case DevnodeState::AddFailed: return "AddFailed";
    case DevnodeState::Started: return "Started";
    case DevnodeState::StartFailed: return "StartFailed";
    case DevnodeState::NoDriver: return "NoDriver";
    case DevnodeState::StopQueried: return "StopQueried";
    case DevnodeState::Stopped: return "Stopped";
    case DevnodeState::RemoveQueried: return "RemoveQueried";
    case DevnodeState::SurpriseRemoved: return "SurpriseRemoved";
    case DevnodeState::Removed: return "Removed";
    case DevnodeState::Disabled: return "Disabled";
  }
  return "?";
}

// Gives a printable name for any minor code. The table is indexed by the code itself, so the order
// of its entries matters and a gap must be held open with nullptr. Code 0x13 finds
// "IRP_MN_QUERY_ID"; code 0x0E hits the gap and comes back as the text "0x0E".
std::string pnpMinorName(UCHAR minor) {
  static const char *const names[] = {
      "IRP_MN_START_DEVICE",
      "IRP_MN_QUERY_REMOVE_DEVICE",
      "IRP_MN_REMOVE_DEVICE",
      "IRP_MN_CANCEL_REMOVE_DEVICE",
      "IRP_MN_STOP_DEVICE",
      "IRP_MN_QUERY_STOP_DEVICE",
      "IRP_MN_CANCEL_STOP_DEVICE",
      "IRP_MN_QUERY_DEVICE_RELATIONS",
      "IRP_MN_QUERY_INTERFACE",
      "IRP_MN_QUERY_CAPABILITIES",
      "IRP_MN_QUERY_RESOURCES",
      "IRP_MN_QUERY_RESOURCE_REQUIREMENTS",
      "IRP_MN_QUERY_DEVICE_TEXT",
      "IRP_MN_FILTER_RESOURCE_REQUIREMENTS",
      nullptr,
      "IRP_MN_READ_CONFIG",
      "IRP_MN_WRITE_CONFIG",
      "IRP_MN_EJECT",
      "IRP_MN_SET_LOCK",
      "IRP_MN_QUERY_ID",
      "IRP_MN_QUERY_PNP_DEVICE_STATE",
      "IRP_MN_QUERY_BUS_INFORMATION",
      "IRP_MN_DEVICE_USAGE_NOTIFICATION",
      "IRP_MN_SURPRISE_REMOVAL",
      "IRP_MN_QUERY_LEGACY_BUS_INFORMATION",
      "IRP_MN_DEVICE_ENUMERATED",
  };
  // The bounds test has to come first, since it guards the table read. The null test then sends
  // the gap to the same hexadecimal fallback as codes past the end.
  if (minor < sizeof(names) / sizeof(names[0]) && names[minor] != nullptr) return names[minor];
  // The fallback text is at most four characters and a terminator, so eight bytes are enough for
  // every UCHAR.
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02X", minor);
  return text;
}

namespace detail {

// Names the subtype of the three queries that have one. For other minors the result is empty, and
// callers take that as the sign to leave out the parentheses. With IRP_MN_QUERY_ID, detail 0 gives
// "BusQueryDeviceID", while detail 9 is outside the table and gives "9".
std::string pnpDetailName(UCHAR minor, int detail) {
  static const char *const ids[] = {"BusQueryDeviceID", "BusQueryHardwareIDs",
                                    "BusQueryCompatibleIDs", "BusQueryInstanceID",
                                    "BusQueryDeviceSerialNumber", "BusQueryContainerID"};
  static const char *const relations[] = {"BusRelations",        "EjectionRelations",
                                          "PowerRelations",      "RemovalRelations",
                                          "TargetDeviceRelation", "SingleBusRelations",
                                          "TransportRelations"};
  static const char *const texts[] = {"DeviceTextDescription", "DeviceTextLocationInformation"};
  // Takes the size as an argument because the table arrives as a bare pointer. The sizes passed
  // below must be changed together with the tables.
  auto pick = [detail](const char *const *table, int size) -> std::string {
    if (detail >= 0 && detail < size) return table[detail];
    return std::to_string(detail);
  };
  switch (minor) {
    case IRP_MN_QUERY_ID: return pick(ids, 6);
    case IRP_MN_QUERY_DEVICE_RELATIONS: return pick(relations, 7);
    case IRP_MN_QUERY_DEVICE_TEXT: return pick(texts, 2);
    default: return {};
  }
}

}  // namespace detail

// Builds one line for a log entry. A query still on its way reads "printer0
// IRP_MN_QUERY_ID(BusQueryDeviceID) (pending)"; once completed, the tail becomes an arrow and the
// status name. The status is only looked at when completed is set.
std::string PnpRequestRecord::describe() const {
  std::string text = devnode + " " + pnpMinorName(minor);
  std::string typed = detail::pnpDetailName(minor, detail);
  if (!typed.empty()) text += "(" + typed + ")";
  text += completed ? " -> " + statusName(status) : " (pending)";
  return text;
}

// ---------------------------------------------------------------------------
// Operations on the manager's thread
// ---------------------------------------------------------------------------
namespace detail {

// The shared result of one queued job. The manager's thread calls finish() once, and other threads
// wait for done_ and then read the outcome. The job and the caller each hold a shared_ptr, so a
// caller may drop its copy before the job has run.
class Operation final : public PnpOperation {
 public:
  bool done() const override { return done_.load(); }
  // A harness wait, so that a deadlock report says what the caller waits for.
  bool wait(int64_t timeout) override {
    // The flag is tested first, so an operation that has finished returns true without entering
    // the harness.
    return done_.load() ||
           harnessWait(this, "the Plug and Play manager's thread", [this] { return done_.load(); },
                       timeout);
  }
  // Waits for the job and then hands over its outcome. An exception thrown by the job is rethrown
  // here, on the caller's thread, and can be rethrown again on a second call because error_ is
  // kept.
  NTSTATUS status() override {
    wait(-1);
    if (error_) std::rethrow_exception(error_);
    return status_;
  }
  void finish(NTSTATUS status, std::exception_ptr error) {
    // The outcome is written before done_ is set. A thread that sees done_ true may therefore read
    // status_ and error_ without a lock, which it could not do if the store came first.
    status_ = status;
    error_ = error;
    done_.store(true);
    harnessNotify(this);
  }

 private:
  std::atomic<bool> done_{false};
  NTSTATUS status_ = STATUS_PENDING;
  std::exception_ptr error_;
};

// workerThread is filled in by the first job the PnpManager constructor runs. Until then it is a
// default id, which equals no running thread, so the answer is false.
bool PnpManagerState::onManagerThread() const {
  std::lock_guard lock(mutex);
  return workerThread == std::this_thread::get_id();
}

// Queues a job and returns at once. The job's status or exception ends up in the operation and
// surfaces only if somebody calls status(); event handlers that drop the operation never see it.
std::shared_ptr<PnpOperation> PnpManagerState::post(std::function<NTSTATUS()> job) {
  auto operation = std::make_shared<Operation>();
  worker->post([this, operation, job = std::move(job)] {
    // Catching everything keeps an exception from leaving the worker's job and makes sure finish()
    // is reached, since otherwise a waiting caller would never wake. An exception from the due
    // removals is also reported through this operation, even when the job itself had succeeded.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::exception_ptr error;
    try {
      status = job();
      // Removals may have become due while the job ran (a handle closed).
      runDueRemovals();
    } catch (...) {
      error = std::current_exception();
    }
    operation->finish(status, error);
  });
  return operation;
}

// Runs a job on the manager's thread and waits for it. A nested call runs inline, because queueing
// it would make the thread wait for a job that stands behind the current one. An inline job gets
// no pass over the due removals of its own; that follows when the outer job ends.
NTSTATUS PnpManagerState::run(std::function<NTSTATUS()> job) {
  if (onManagerThread()) return job();  // a handler called back on our own thread
  return post(std::move(job))->status();
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------
PnpResult PnpManagerState::request(Devnode &node, UCHAR minor, int detail,
                                   const std::function<void(PIO_STACK_LOCATION)> &setup) {
  // Sends one request and keeps its record in the log. The PDO is read once and used throughout. A
  // node without one gets STATUS_NO_SUCH_DEVICE, and nothing is logged or sent for it.
  PDEVICE_OBJECT pdo = pdoOf(node);
  PnpResult result;
  if (pdo == nullptr) {
    result.status = STATUS_NO_SUCH_DEVICE;
    return result;
  }
  size_t index;
  {
    // The record goes in before the request is sent, so that waitSent() can see a request the
    // driver is still holding. The lock ends with this block and is not held during the send, as
    // the driver may call back into methods that take it.
    std::lock_guard lock(mutex);
    PnpRequestRecord record;
    record.sequence = ++sequence;
    record.devnode = node.name();
    record.pdo = pdo;
    record.minor = minor;
    record.detail = detail;
    index = log.size();
    log.push_back(record);
  }
  // Wakes waiters on the log, which is the object waitSent() waits on. It is notified again after
  // completion.
  harnessNotify(&log);
  std::string what = node.name() + " " + pnpMinorName(minor);
  std::string typed = pnpDetailName(minor, detail);
  if (!typed.empty()) what += "(" + typed + ")";
  tracePnp("send " + what, pdo);

  result = machine.pnp().sendPnp(pdo, minor, setup);

  tracePnp("done " + what + " -> " + statusName(result.status), pdo);
  {
    std::lock_guard lock(mutex);
    log[index].completed = true;
    log[index].status = result.status;
    // Queries a device may well not answer (texts, relations of a raw child)
    // are no failure of the node.
    bool changesState = minor <= IRP_MN_CANCEL_STOP_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL;
    // The minors up to IRP_MN_CANCEL_STOP_DEVICE are the start, remove and stop groups, codes 0 to
    // 6. A failed query such as IRP_MN_QUERY_DEVICE_TEXT, code 0x0C, leaves lastFailure alone. A
    // later success does not clear it here either.
    if (changesState && !NT_SUCCESS(result.status)) node.state_->lastFailure = result.status;
  }
  harnessNotify(&log);
  return result;
}

// Changes the state and traces the change. Setting the state a node already has is allowed and
// leaves no trace.
void PnpManagerState::setState(Devnode &node, DevnodeState state) {
  DevnodeState before;
  {
    std::lock_guard lock(mutex);
    before = node.state_->state;
    node.state_->state = state;
  }
  // Tracing waits until the lock is released, because pdoOf() takes the same mutex.
  if (before != state) {
    tracePnp(node.name() + ": " + devnodeStateName(before) + " -> " + devnodeStateName(state),
             pdoOf(node));
  }
}

DevnodeState PnpManagerState::stateOf(const Devnode &node) const {
  std::lock_guard lock(mutex);
  return node.state_->state;
}

PDEVICE_OBJECT PnpManagerState::pdoOf(const Devnode &node) const {
  std::lock_guard lock(mutex);
  return node.state_->pdo;
}

// Creates a node and gives its ownership to the nodes list. The PDO and the root flag are set
// before the node is listed, so another thread walking the list never meets it half filled.
Devnode &PnpManagerState::makeNode(std::string name, Devnode *parent, UsbDevice *usb,
                                   PDEVICE_OBJECT pdo, bool root) {
  std::unique_ptr<Devnode> node(new Devnode(owner, std::move(name), parent, usb));
  node->state_->pdo = pdo;
  node->state_->root = root;
  // The reference is taken before the pointer is moved away. It stays good when the list grows,
  // since only the owning pointers move and not the node itself.
  Devnode &result = *node;
  std::lock_guard lock(mutex);
  nodes.push_back(std::move(node));
  return result;
}

// ---------------------------------------------------------------------------
// Open handles
// ---------------------------------------------------------------------------
namespace {

// The handles open on the stack above the PDO; the object lock is held.
size_t openHandlesLocked(ObjectState &objects, PDEVICE_OBJECT pdo) {
  // The devices of the stack, from the PDO up.
  std::vector<PDEVICE_OBJECT> stack;
  // Both this walk and the one in findNode() stop after 64 devices, so a stack linked into a ring
  // cannot hang them.
  for (PDEVICE_OBJECT device = pdo; device != nullptr && stack.size() < 64;) {
    stack.push_back(device);
    // A device without a record is still counted as part of the stack, but its AttachedDevice is
    // not read and the walk ends there.
    DeviceRecord *record = objects.device(device);
    if (record == nullptr) break;
    device = device->AttachedDevice;
  }
  size_t count = 0;
  // A file counts when its DeviceObject is any device of the stack, the PDO included, so handles
  // opened on a filter or on the function device are all found.
  for (PFILE_OBJECT file : objects.files) {
    if (std::find(stack.begin(), stack.end(), file->DeviceObject) != stack.end()) count++;
  }
  return count;
}

}  // namespace

size_t PnpManagerState::openHandles(const Devnode &node) const {
  PDEVICE_OBJECT pdo = pdoOf(node);
  if (pdo == nullptr) return 0;
  auto &objects = M().objects;
  std::lock_guard lock(objects.mutex);
  return openHandlesLocked(objects, pdo);
}

// Decides for a group of nodes whether their removal may go on, and marks their PDOs if so. With
// one handle on the first node and two on the second, the result is 3: with vetoOnHandles nothing
// is marked, without it all are marked and the 3 is still returned. Zero handles always leads to
// marking.
size_t PnpManagerState::decideRemoval(const std::vector<Devnode *> &nodes, bool vetoOnHandles) {
  // The PDOs are collected before the object lock is taken, so the manager's mutex and the object
  // lock are never held together here. Nodes that have no PDO any more are left out.
  std::vector<PDEVICE_OBJECT> pdos;
  for (Devnode *n : nodes) {
    if (PDEVICE_OBJECT pdo = pdoOf(*n)) pdos.push_back(pdo);
  }
  auto &objects = M().objects;
  // One hold of the lock covers both counting and marking. If it were released in between, a
  // handle could be opened after the count and before the flag.
  std::lock_guard lock(objects.mutex);
  size_t handles = 0;
  for (PDEVICE_OBJECT pdo : pdos) handles += openHandlesLocked(objects, pdo);
  if (handles != 0 && vetoOnHandles) return handles;
  for (PDEVICE_OBJECT pdo : pdos) {
    if (DeviceRecord *record = objects.device(pdo)) record->removalUnderWay = true;
  }
  return handles;
}

// Takes back the mark decideRemoval() set, for example for nodes whose removal does not go ahead.
// A PDO that has no record any more is passed over.
void PnpManagerState::endRemoval(const std::vector<Devnode *> &nodes) {
  std::vector<PDEVICE_OBJECT> pdos;
  for (Devnode *n : nodes) {
    if (PDEVICE_OBJECT pdo = pdoOf(*n)) pdos.push_back(pdo);
  }
  auto &objects = M().objects;
  std::lock_guard lock(objects.mutex);
  for (PDEVICE_OBJECT pdo : pdos) {
    if (DeviceRecord *record = objects.device(pdo)) record->removalUnderWay = false;
  }
}

// Finds the node whose stack contains the device, so a caller may pass the PDO, a filter or the
// function device. The result is null for a null device or one in no listed stack. The manager's
// mutex is taken here, so callers must not hold it.
Devnode *PnpManagerState::findNode(PDEVICE_OBJECT device) const {
  if (device == nullptr) return nullptr;
  std::lock_guard lock(mutex);
  for (const auto &node : nodes) {
    int depth = 0;
    for (PDEVICE_OBJECT d = node->state_->pdo; d != nullptr && depth < 64; d = d->AttachedDevice) {
      if (d == device) return node.get();
      depth++;
    }
  }
  return nullptr;
}

// Learns the subtype of a request by running setup on a scratch stack location and reading back
// the field it filled. If setup sets IdType to BusQueryInstanceID, the result is 3, which
// pnpDetailName() turns back into the name. As setup is also handed on to request(), it should do
// no more than fill in the location it is given.
int PnpManagerState::detailOf(UCHAR minor,
                              const std::function<void(PIO_STACK_LOCATION)> &setup) {
  if (!setup) return 0;
  IO_STACK_LOCATION scratch{};
  scratch.MajorFunction = IRP_MJ_PNP;
  scratch.MinorFunction = minor;
  setup(&scratch);
  // Parameters is a union, so only the member that belongs to the minor is meaningful. Reading it
  // for other minors would log unrelated bytes as a subtype.
  switch (minor) {
    case IRP_MN_QUERY_ID: return static_cast<int>(scratch.Parameters.QueryId.IdType);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      return static_cast<int>(scratch.Parameters.QueryDeviceRelations.Type);
    case IRP_MN_QUERY_DEVICE_TEXT:
      return static_cast<int>(scratch.Parameters.QueryDeviceText.DeviceTextType);
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// Events from outside: the bus, the driver, the user side. They may come on
// any thread (the one that unplugged, a driver's, a closing application's),
// so they only queue work for the manager's thread.
// ---------------------------------------------------------------------------
void PnpManagerState::usbDeviceGone(UsbDevice &device) {
  // Looks up the root node of the device and queues gone() for it. A node whose PDO is already
  // cleared does not match, so a device whose node has been taken down queues nothing.
  Devnode *found = nullptr;
  {
    std::lock_guard lock(mutex);
    for (const auto &node : nodes) {
      // The printer's own node (a composite printer's functions share its port).
      if (node->usb_ == &device && node->state_->pdo != nullptr && node->state_->root)
        found = node.get();
    }
  }
  if (found == nullptr) return;
  post([this, found] { return gone(*found); });
}

void PnpManagerState::relationsInvalidated(PDEVICE_OBJECT device, DEVICE_RELATION_TYPE type) {
  if (type != BusRelations) return;  // only bus relations change what is enumerated
  Devnode *node = findNode(device);
  if (node == nullptr) return;
  // The node is looked up now, but its PDO and state are tested inside the job. Jobs queued
  // earlier may stop or remove the device before this one gets its turn.
  post([this, node] {
    if (pdoOf(*node) == nullptr) return STATUS_NO_SUCH_DEVICE;
    // Only a started device enumerates anything.
    if (stateOf(*node) != DevnodeState::Started) return STATUS_INVALID_DEVICE_STATE;
    return queryBusRelations(*node);
  });
}

void PnpManagerState::stateInvalidated(PDEVICE_OBJECT pdo) {
  Devnode *node = findNode(pdo);
  if (node == nullptr) return;
  // As with invalidated relations, the test belongs in the job, so that it sees the state at the
  // time the query would be sent.
  post([this, node] {
    if (pdoOf(*node) == nullptr || stateOf(*node) != DevnodeState::Started) {
      return STATUS_INVALID_DEVICE_STATE;
    }
    return queryDeviceState(*node);
  });
}

// Registering for target device change notification on a handle: the
// stack of the file names its PDO, and the reference that comes with the
// answer is dropped again.
NTSTATUS PnpManagerState::targetNotification(PFILE_OBJECT file) {
  // A null file and a file on a device of no known node both end in STATUS_INVALID_PARAMETER,
  // before any request is sent.
  Devnode *node = file != nullptr ? findNode(file->DeviceObject) : nullptr;
  if (node == nullptr) return STATUS_INVALID_PARAMETER;
  PnpResult result = request(*node, IRP_MN_QUERY_DEVICE_RELATIONS, TargetDeviceRelation,
                             [](PIO_STACK_LOCATION s) {
                               s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
                             });
  if (!NT_SUCCESS(result.status)) return result.status;
  auto *relations = reinterpret_cast<PDEVICE_RELATIONS>(result.information);
  PDEVICE_OBJECT pdo = pdoOf(*node);
  // Count is tested before Objects[0] is read, so an empty list is not looked into. Two entries
  // fail the test even when the first one is the right PDO.
  bool namesPdo = relations != nullptr && relations->Count == 1 && relations->Objects[0] == pdo;
  if (!namesPdo) {
    violation(Rule::DeviceNotPdo,
              node->name() + ": the answer to TargetDeviceRelation must be a list of one entry, "
                             "the stack's physical device object " + describeDevice(pdo) +
                  (relations == nullptr ? "; there was no list"
                                        : "; it had " + std::to_string(relations->Count) +
                                              " entries, the first " +
                                              describeDevice(relations->Count ? relations->Objects[0]
                                                                              : nullptr)));
  }
  // The release comes after the last use of the list, since the report above still reads its count
  // and first entry. It is done for a wrong answer as well as for a right one.
  machine.pnp().releaseInformation(IRP_MN_QUERY_DEVICE_RELATIONS, result.information);
  return namesPdo ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
}

// Open handles hold a surprise-removed device's remove back; the user side
// tells when a file object is released, so the remove can follow.
void PnpManagerState::installFileHook() {
  // The hook captures the shared target and not the manager, so a copy of the hook that outlives
  // the manager still has a valid object to lock and look at.
  auto target = fileHookTarget;
  target->state = this;
  auto &objects = M().objects;
  std::lock_guard lock(objects.mutex);
  M().fileReleased = [target] {
    std::lock_guard guard(target->mutex);
    // An empty job: due removals run after every job.
    if (target->state != nullptr) target->state->post([] { return STATUS_SUCCESS; });
  };
}

// Detaches in two steps: first the hook is taken out so that no new caller gets it, then the
// target is emptied. Taking the target's mutex also waits for a hook call that is just posting.
// The object lock is released before that, so the two are not nested.
void PnpManagerState::removeFileHook() {
  {
    std::lock_guard lock(M().objects.mutex);
    M().fileReleased = nullptr;
  }
  // A closing thread may hold a copy of the hook: it finds no manager.
  std::lock_guard guard(fileHookTarget->mutex);
  fileHookTarget->state = nullptr;
}

PnpManagerState::PnpManagerState(PnpManager &manager, PnpManagerOptions opts)
    : owner(manager), options(std::move(opts)), machine(Machine::current()) {}

PnpManagerState::~PnpManagerState() = default;

}  // namespace detail

// ---------------------------------------------------------------------------
// Devnode
// ---------------------------------------------------------------------------
Devnode::Devnode(PnpManager &manager, std::string name, Devnode *parent, UsbDevice *usb)
    : manager_(manager),
      name_(std::move(name)),
      parent_(parent),
      usb_(usb),
      state_(std::make_unique<State>()) {}

Devnode::~Devnode() = default;

DevnodeState Devnode::state() const { return manager_.impl_->stateOf(*this); }

PDEVICE_OBJECT Devnode::pdo() const { return manager_.impl_->pdoOf(*this); }

// For a root node this is the device attached directly above the PDO. For a child it is that
// device only if it belongs to the manager's own driver, and null otherwise. The PDO is fetched
// before the lock is taken, because pdo() takes the same mutex.
PDEVICE_OBJECT Devnode::fdo() const {
  PDEVICE_OBJECT pdo = this->pdo();
  bool root;
  PDRIVER_OBJECT driver;
  {
    std::lock_guard lock(manager_.impl_->mutex);
    root = state_->root;
    driver = manager_.impl_->driver;
  }
  if (pdo == nullptr) return nullptr;
  PDEVICE_OBJECT attached = pdo->AttachedDevice;
  if (root) return attached;
  // A child the function driver was installed for (a composite printer's
  // printer function).
  return attached != nullptr && driver != nullptr && attached->DriverObject == driver ? attached
                                                                                     : nullptr;
}

// Returns a copy of the list made under the lock, so the caller can walk it while the manager's
// thread changes the original.
std::vector<Devnode *> Devnode::children() const {
  std::lock_guard lock(manager_.impl_->mutex);
  return state_->children;
}

// Prefers the first started child. With a failed child followed by a started one it returns the
// second; with none started it returns the first, and with no children null.
Devnode *Devnode::child() const {
  std::lock_guard lock(manager_.impl_->mutex);
  for (Devnode *child : state_->children) {
    if (child->state_->state == DevnodeState::Started) return child;
  }
  return state_->children.empty() ? nullptr : state_->children.front();
}

std::string Devnode::instancePath() const {
  std::lock_guard lock(manager_.impl_->mutex);
  return state_->instancePath;
}

std::string Devnode::instanceKey() const {
  std::lock_guard lock(manager_.impl_->mutex);
  return state_->instanceKey;
}

DeviceIdentity Devnode::identity() const {
  std::lock_guard lock(manager_.impl_->mutex);
  return state_->identity;
}

DEVICE_CAPABILITIES Devnode::capabilities() const {
  std::lock_guard lock(manager_.impl_->mutex);
  return state_->capabilities;
}

PNP_DEVICE_STATE Devnode::deviceState() const {
  std::lock_guard lock(manager_.impl_->mutex);
  return state_->deviceState;
}

NTSTATUS Devnode::lastFailure() const {
  std::lock_guard lock(manager_.impl_->mutex);
  return state_->lastFailure;
}

size_t Devnode::openHandles() const { return manager_.impl_->openHandles(*this); }

// ---------------------------------------------------------------------------
// PnpManager
// ---------------------------------------------------------------------------
PnpManager::PnpManager(PnpManagerOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(options))) {
  // The worker is created before the handlers are installed, because they post to it. Loading the
  // driver comes last, so that events it raises from its entry routine already find their way
  // here. The lambdas may capture impl by reference since it lives on the heap at a fixed address.
  Impl &impl = *impl_;
  if (impl.options.driverEntry == nullptr) {
    throw std::invalid_argument("PnpManagerOptions::driverEntry is required");
  }
  if (impl.options.usbBus != nullptr) {
    impl.bus = impl.options.usbBus;
  } else {
    impl.ownBus = std::make_unique<UsbBus>(impl.options.usb);
    impl.bus = impl.ownBus.get();
  }
  impl.worker = std::make_unique<Worker>("pnp-manager", PASSIVE_LEVEL);
  impl.bus->setRemovalHandler([&impl](UsbDevice &device) { impl.usbDeviceGone(device); });
  impl.machine.pnp().setInvalidateRelationsHandler(
      [&impl](PDEVICE_OBJECT device, DEVICE_RELATION_TYPE type) {
        impl.relationsInvalidated(device, type);
      });
  impl.machine.pnp().setInvalidateStateHandler(
      [&impl](PDEVICE_OBJECT pdo) { impl.stateInvalidated(pdo); });
  impl.installFileHook();
  impl.run([&impl] {
    {
      // The thread id is recorded before the driver is loaded. A call to run() from within the
      // driver's entry would otherwise be queued behind this very job and wait forever.
      std::lock_guard lock(impl.mutex);
      impl.workerThread = std::this_thread::get_id();
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    impl.driver = impl.machine.pnp().loadDriver(impl.options.serviceName,
                                                impl.options.driverEntry, &status);
    // A failing driver entry does not throw. Its status is kept for driverEntryStatus(), and the
    // manager exists all the same.
    impl.entryStatus = status;
    detail::tracePnp("driver " + impl.options.serviceName + " loaded: " + statusName(status));
    return status;
  });
}

PnpManager::~PnpManager() {
  Impl &impl = *impl_;
  // The shutdown runs on the manager's thread while handlers and worker are still in place. An
  // exception leaving a destructor would end the process, so a failure is printed and the rest of
  // the teardown goes on.
  try {
    impl.run([&impl] {
      impl.shutdown();
      return STATUS_SUCCESS;
    });
  } catch (const std::exception &e) {
    std::fprintf(stderr, "emu: Plug and Play manager teardown failed: %s\n", e.what());
  }
  // Every source of events is cut off before the worker goes, since each of them posts to it. The
  // manager's own bus is released last, as the handler reset above and the jobs still need it.
  impl.removeFileHook();
  impl.machine.pnp().setInvalidateRelationsHandler({});
  impl.machine.pnp().setInvalidateStateHandler({});
  impl.bus->setRemovalHandler({});
  impl.worker.reset();
  impl.ownBus.reset();
}

PDRIVER_OBJECT PnpManager::driver() const { return impl_->driver; }
NTSTATUS PnpManager::driverEntryStatus() const { return impl_->entryStatus; }
UsbBus &PnpManager::usbBus() { return *impl_->bus; }

// Returns once the arrival has been worked through. The status of arrive() is not passed on, so
// the caller reads the outcome from the node's state() and lastFailure().
Devnode &PnpManager::plug(PrinterDescription description) {
  Impl &impl = *impl_;
  UsbDevice &device = impl.bus->plug(std::move(description));
  std::string name;
  {
    std::lock_guard lock(impl.mutex);
    name = "printer" + std::to_string(impl.printers++);
  }
  Devnode &node = impl.makeNode(name, nullptr, &device, device.pdo(), true);
  impl.run([&impl, &node] { return impl.arrive(node); });
  return node;
}

// Brings up a node for a PDO that comes from the caller and has no USB device, which makes
// unplug() fall back to reportMissing(). A given name is not checked for duplicates, and the
// request log tells nodes apart by name alone.
Devnode &PnpManager::enumerate(PDEVICE_OBJECT pdo, std::string name) {
  Impl &impl = *impl_;
  if (name.empty()) {
    std::lock_guard lock(impl.mutex);
    name = "device" + std::to_string(impl.others++);
  }
  Devnode &node = impl.makeNode(name, nullptr, nullptr, pdo, true);
  impl.run([&impl, &node] { return impl.arrive(node); });
  return node;
}

NTSTATUS PnpManager::reenumerate(Devnode &node) {
  return impl_->run([this, &node] { return impl_->queryBusRelations(node); });
}

NTSTATUS PnpManager::queryRemove(Devnode &node) {
  return impl_->run([this, &node] { return impl_->queryRemoveTree(node); });
}

NTSTATUS PnpManager::cancelRemove(Devnode &node) {
  return impl_->run([this, &node] { return impl_->cancelRemoveTree(node); });
}

NTSTATUS PnpManager::remove(Devnode &node) { return removeAsync(node)->status(); }

// Queues the removal even when called on the manager's thread, unlike the methods built on run().
// The node is captured by reference and must stay alive until the operation is done.
std::shared_ptr<PnpOperation> PnpManager::removeAsync(Devnode &node) {
  return impl_->post([this, &node] { return impl_->orderlyRemove(node); });
}

NTSTATUS PnpManager::queryStop(Devnode &node) {
  return impl_->run([this, &node] { return impl_->queryStopNode(node); });
}

NTSTATUS PnpManager::cancelStop(Devnode &node) {
  return impl_->run([this, &node] { return impl_->cancelStopNode(node); });
}

NTSTATUS PnpManager::stop(Devnode &node) {
  return impl_->run([this, &node] { return impl_->stopNode(node); });
}

NTSTATUS PnpManager::start(Devnode &node) {
  return impl_->run([this, &node] { return impl_->restartNode(node); });
}

NTSTATUS PnpManager::rebalance(Devnode &node) {
  // Both steps are one job, so no queued event can run between the stop and the restart. If the
  // stop fails, its status is returned and no restart is tried.
  return impl_->run([this, &node] {
    NTSTATUS status = impl_->stopNode(node);
    if (!NT_SUCCESS(status)) return status;
    return impl_->restartNode(node);
  });
}

NTSTATUS PnpManager::unplug(Devnode &node) {
  UsbDevice *device = node.usbDevice();
  if (device == nullptr) return reportMissing(node);
  // The bus calls usbDeviceGone(), which queues the surprise removal; the
  // empty job behind it returns once that has run.
  device->disconnect();
  // The status returned is that of the empty job, not of gone(). How the surprise removal went has
  // to be read from the node or the request log.
  return impl_->run([] { return STATUS_SUCCESS; });
}

NTSTATUS PnpManager::reportMissing(Devnode &node) {
  return impl_->run([this, &node] { return impl_->gone(node); });
}

NTSTATUS PnpManager::disable(Devnode &node) {
  return impl_->run([this, &node] { return impl_->disableNode(node); });
}

NTSTATUS PnpManager::enable(Devnode &node) {
  return impl_->run([this, &node] { return impl_->enableNode(node); });
}

NTSTATUS PnpManager::registerTargetNotification(PFILE_OBJECT file) {
  return impl_->run([this, file] { return impl_->targetNotification(file); });
}

PnpResult PnpManager::send(Devnode &node, UCHAR minor,
                           const std::function<void(PIO_STACK_LOCATION)> &setup) {
  PnpResult result;
  // run() only carries a status, so the full result is brought out through the captured local.
  // That is sound because run() does not return before the job has ended.
  impl_->run([&] {
    result = impl_->request(node, minor, impl_->detailOf(minor, setup), setup);
    return result.status;
  });
  return result;
}

std::shared_ptr<PnpOperation> PnpManager::sendAsync(
    Devnode &node, UCHAR minor, std::function<void(PIO_STACK_LOCATION)> setup) {
  // The call returns before the job runs, so setup is moved into the job and not referenced. The
  // information value of the result is not kept; only the status reaches the operation.
  return impl_->post([this, &node, minor, setup = std::move(setup)] {
    PnpResult result = impl_->request(node, minor, impl_->detailOf(minor, setup), setup);
    return result.status;
  });
}

bool PnpManager::waitSent(const Devnode &node, UCHAR minor, int64_t timeout) {
  Impl &impl = *impl_;
  std::string name = node.name();
  // True as soon as a matching record is in the log, whether or not the request has completed. A
  // request of the same kind logged earlier satisfies the wait at once.
  return detail::harnessWait(
      &impl.log, "the Plug and Play manager to send " + pnpMinorName(minor) + " to " + name,
      [&impl, name, minor] {
        std::lock_guard lock(impl.mutex);
        return std::any_of(impl.log.begin(), impl.log.end(), [&](const PnpRequestRecord &r) {
          return r.devnode == name && r.minor == minor;
        });
      },
      timeout);
}

void PnpManager::settle() {
  impl_->run([] { return STATUS_SUCCESS; });  // due removals run after every job
  impl_->worker->drain();
}

// The list is a snapshot, but the pointers in it refer to nodes the manager owns, so they must not
// be deleted or used after the manager is gone.
std::vector<Devnode *> PnpManager::devnodes() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Devnode *> result;
  for (const auto &node : impl_->nodes) result.push_back(node.get());
  return result;
}

Devnode *PnpManager::find(PDEVICE_OBJECT device) const { return impl_->findNode(device); }

std::vector<PnpRequestRecord> PnpManager::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

// Lists the node's requests in the order they were sent, pending ones included, in the form
// "IRP_MN_QUERY_ID(BusQueryDeviceID)". Statuses are left out, so tests of the order can compare
// plain strings.
std::vector<std::string> PnpManager::requestNames(const Devnode &node) const {
  std::vector<std::string> names;
  std::lock_guard lock(impl_->mutex);
  for (const PnpRequestRecord &record : impl_->log) {
    if (record.devnode != node.name()) continue;
    std::string name = pnpMinorName(record.minor);
    std::string typed = detail::pnpDetailName(record.minor, record.detail);
    if (!typed.empty()) name += "(" + typed + ")";
    names.push_back(name);
  }
  return names;
}

void PnpManager::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

}  // namespace emu

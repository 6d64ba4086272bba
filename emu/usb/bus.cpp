// The bus object, its ports and the harness API of emu/usb_bus.h.
#include <algorithm>
#include <cstdio>
#include <functional>

#include "bus_core.h"
#include "composite.h"
#include "kernel_hooks.h"
#include "descriptor_walk.h"
#include "emu/machine.h"

namespace emu {
namespace usb {

namespace {

// Runs an emulated USB hub that turns printer descriptions into plugged-in devices and lets tests
// steer the requests drivers send them. The bus core builds a port for a new printer, derives its
// identity from its descriptors and creates its PDO. IRPs reach the core through an adapter
// holding a weak pointer, while the device and bus handles at the end forward harness calls to it.
// One mutex guards ports, pipe queues, modes and the log. IRPs to be ended are gathered under that
// mutex and completed after it is released. The core must be attached once a shared pointer owns
// it, and shut down before it is dropped.
std::string format(const char* pattern, unsigned a, unsigned b = 0, unsigned c = 0) {
  char text[96];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

// A serial number serves as the instance ID only when the platform would
// take it: printable, no comma, no backslash.
bool usableSerial(const std::string& serial) {
  // The empty case is refused here because all_of is true for an empty range.
  if (serial.empty() || serial.size() > 126) return false;
  return std::all_of(serial.begin(), serial.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // The accepted range is 0x21 to 0x7E, so a space disqualifies a serial number too.
    return u > 0x20 && u < 0x7F && c != ',' && c != '\\';
  });
}

// Little-endian read: bytes 0x34, 0x12 at the offset give 0x1234. Both bytes must lie inside the
// vector, so offset 17 of an 18-byte descriptor yields 0.
std::uint16_t word(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  if (offset + 1 >= bytes.size()) return 0;
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// Past the end this reads as 0, which for a string index means "no string".
std::uint8_t byte(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return offset < bytes.size() ? bytes[offset] : 0;
}

// The identity the hub gives the device, from the descriptors it sends.
// `serialTaken` names the instance path a device already on the bus holds.
PdoDescription pdoDescriptionFor(const PrinterDescription& d, unsigned port,
                                 const std::function<bool(const std::string&)>& serialTaken) {
  // The identity is read back from the descriptor bytes, at the offsets USB fixes for a device
  // descriptor, so the IDs agree with what a driver gets when it asks the device.
  const std::vector<std::uint8_t> device = buildDeviceDescriptor(d);
  const std::vector<std::uint8_t> configuration = buildConfigurationDescriptor(d);
  const unsigned vid = word(device, 8);
  const unsigned pid = word(device, 10);
  const unsigned revision = word(device, 12);
  unsigned deviceClass = byte(device, 4);
  unsigned subClass = byte(device, 5);
  unsigned protocol = byte(device, 6);
  // If an interface is found, its class triple replaces the one from the device descriptor;
  // otherwise the device's own values stay.
  if (auto view = ConfigurationView::open(configuration.data(), configuration.size())) {
    if (const auto* interface = view->findInterface(configuration.data(), -1, -1, -1, -1, -1)) {
      deviceClass = interface->bInterfaceClass;
      subClass = interface->bInterfaceSubClass;
      protocol = interface->bInterfaceProtocol;
    }
  }
  // USB string indices count from 1, hence the subtraction. Index 0 or one past the table gives an
  // empty string.
  auto stringAt = [&](std::uint8_t index) -> std::string {
    return index >= 1 && index <= d.strings.size() ? d.strings[index - 1] : std::string();
  };
  const std::string serial = stringAt(byte(device, 16));
  const std::string deviceId = format("USB\\VID_%04X&PID_%04X", vid, pid);
  // A serial number another device with the same IDs already has on the bus
  // is not unique: the hub then derives the instance ID from the port, as
  // for a device without one.
  const bool unique = usableSerial(serial) && !serialTaken(deviceId + "\\" + serial);

  PdoDescription pdo;
  pdo.name = "usb port " + std::to_string(port);
  // Port 3 without a unique serial number ends in "5&2d3c1a&0&3"; the port number keeps such paths
  // apart.
  pdo.instancePath =
      deviceId + "\\" + (unique ? serial : format("5&2d3c1a&0&%u", port));
  // ID lists run from the most specific to the most general, since Windows prefers a driver that
  // matches an earlier entry.
  pdo.hardwareIds = {deviceId + format("&REV_%04X", revision), deviceId};
  pdo.compatibleIds = {format("USB\\Class_%02X&SubClass_%02X&Prot_%02X", deviceClass, subClass,
                              protocol),
                       format("USB\\Class_%02X&SubClass_%02X", deviceClass, subClass),
                       format("USB\\Class_%02X", deviceClass)};
  if (isCompositeDevice(device, configuration)) {
    // A composite device is reported by its device class, for the generic
    // parent to be loaded on it.
    const unsigned c = byte(device, 4), sc = byte(device, 5), p = byte(device, 6);
    pdo.compatibleIds = {format("USB\\DevClass_%02X&SubClass_%02X&Prot_%02X", c, sc, p),
                         format("USB\\DevClass_%02X&SubClass_%02X", c, sc),
                         format("USB\\DevClass_%02X", c), "USB\\COMPOSITE"};
  }
  const std::string product = stringAt(byte(device, 15));
  pdo.description = product.empty() ? "USB Printing Support" : product;
  pdo.location = format("Port_#%04u.Hub_#0001", port);

  DEVICE_CAPABILITIES& c = pdo.capabilities;
  c = PdoDescription::defaultCapabilities();
  c.DeviceD1 = d.power.deviceD1;
  c.DeviceD2 = d.power.deviceD2;
  // A wake capability needs both the device's remote wake and the power setting for that state.
  c.WakeFromD0 = d.remoteWake && d.power.wakeFromD0;
  c.WakeFromD1 = d.remoteWake && d.power.wakeFromD1;
  c.WakeFromD2 = d.remoteWake && d.power.wakeFromD2;
  c.WakeFromD3 = d.remoteWake && d.power.wakeFromD3;
  c.Removable = 1;
  c.SurpriseRemovalOK = 0;
  // Follows the choice made for the instance path: set with the serial number, clear with the
  // port-derived suffix.
  c.UniqueID = unique;
  c.Address = port;
  c.UINumber = port;
  for (std::size_t s = 0; s < POWER_SYSTEM_MAXIMUM; ++s)
    c.DeviceState[s] = static_cast<DEVICE_POWER_STATE>(d.power.deviceState[s]);
  // A device that cannot signal a wake reports no wake states.
  c.SystemWake = d.remoteWake ? static_cast<SYSTEM_POWER_STATE>(d.power.systemWake)
                              : PowerSystemUnspecified;
  c.DeviceWake = d.remoteWake ? static_cast<DEVICE_POWER_STATE>(d.power.deviceWake)
                              : PowerDeviceUnspecified;
  return pdo;
}

}  // namespace

// The map is keyed by the full endpoint address, direction bit included, so 0x81 and 0x01 are
// different pipes. Null means the current configuration has no such endpoint.
Pipe* Port::pipeFor(std::uint8_t endpoint) {
  if (endpoint == 0) return &defaultPipe;
  auto it = pipes.find(endpoint);
  return it == pipes.end() ? nullptr : &it->second;
}

Pipe* Port::pipeByHandle(USBD_PIPE_HANDLE handle) {
  // A pipe's handle is null until one is assigned, so a null argument could otherwise match such a
  // pipe.
  if (handle == nullptr) return nullptr;
  if (handle == defaultPipe.handle) return &defaultPipe;
  for (auto& [endpoint, pipe] : pipes) {
    if (pipe.handle == handle) return &pipe;
  }
  return nullptr;
}

// The default pipe comes first, then the others by ascending address. The pointers lead into the
// port and last only as long as the current configuration's pipes.
std::vector<Pipe*> Port::allPipes() {
  std::vector<Pipe*> list{&defaultPipe};
  for (auto& [endpoint, pipe] : pipes) list.push_back(&pipe);
  return list;
}

BusCore::BusCore(UsbBusOptions busOptions) : options(busOptions) {}

BusCore::~BusCore() = default;

void BusCore::attach() {
  // weak_from_this yields nothing usable inside the constructor, which is why this is a separate
  // step. The pointer is weak because the core owns the adapter; a strong one would form a cycle
  // and keep both alive.
  adapter = std::make_shared<BusDriverAdapter>(weak_from_this());
  driver = Machine::current().pnp().createBus("usbhub", adapter);
  worker = std::make_unique<Worker>("usb-bus", DISPATCH_LEVEL);
  // A notification event stays set until it is reset, so waitQueued has to reset it before looking
  // at a queue.
  changed = std::make_unique<Event>(NotificationEvent, false);
}

// The order matters: end the requests, stop the worker, delete the composite functions, then
// delete the PDOs.
void BusCore::shutdown() {
  std::vector<Completion> done;
  {
    std::lock_guard lock(mutex);
    shuttingDown_ = true;
    for (auto& port : ports) {
      for (Pipe* pipe : port->allPipes())
        endAll(*port, *pipe, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, done);
      if (PIRP irp = port->waitWake) {
        port->waitWake = nullptr;
        // A null result means IoCancelIrp has already taken the cancel routine, which then
        // completes the IRP. Adding it to the list as well would complete it twice.
        if (IoSetCancelRoutine(irp, nullptr) != nullptr)
          done.push_back(Completion{irp, STATUS_NO_SUCH_DEVICE, true});
      }
    }
  }
  // Completion routines run inside this call and may come back into the bus, so the lock has been
  // released first.
  complete(done);
  // Posted jobs carry raw Port pointers, as in release, so the worker ends before the objects they
  // refer to are taken down.
  worker.reset();  // runs what is due, drops the timers
  for (auto& port : ports) {
    if (port->parent) port->parent->deleteFunctions();
  }
  for (auto& port : ports) {
    if (port->deleted || port->pdo == nullptr) continue;
    // A PDO that a driver still sits on is left to the end checks.
    if (port->pdo->AttachedDevice != nullptr) continue;
    // The mark keeps a PDO from being deleted twice, here or in collectGone.
    port->deleted = true;
    Machine::current().pnp().deletePdo(port->pdo);
  }
}

// Works in two passes: candidates are marked under the lock, then deleted without it. The Port
// itself stays in the list, so references returned by plug remain valid and its number is not
// given out again.
void BusCore::collectGone() {
  std::vector<PDEVICE_OBJECT> gone;
  {
    std::lock_guard lock(mutex);
    for (auto& port : ports) {
      // A bus driver deletes the PDO of a device that was unplugged once
      // its removal is over; the function driver has detached by then.
      if (port->deleted || port->pdo == nullptr || port->connected || !port->removed) continue;
      if (port->pdo->AttachedDevice != nullptr) continue;
      // Set while the lock is held, so a second caller cannot pick the same PDO between the two
      // passes.
      port->deleted = true;
      gone.push_back(port->pdo);
    }
  }
  for (PDEVICE_OBJECT pdo : gone) Machine::current().pnp().deletePdo(pdo);
}

UsbDevice& BusCore::plug(PrinterDescription description) {
  // Deleted ports no longer hold their instance path. A printer plugged in again after its old PDO
  // is gone can therefore get its serial number path back; before that it gets a port-derived one.
  collectGone();
  auto owned = std::make_unique<Port>();
  Port* port = owned.get();
  {
    std::lock_guard lock(mutex);
    // Numbers start at 1: with two ports in the list, the new one is 3.
    port->number = static_cast<unsigned>(ports.size() + 1);
    port->defaultPipe.handle = newHandle();
  }
  // Read before the description is moved into the printer below; from then on the printer's copy
  // is the one to use.
  port->highSpeed = description.speed == UsbSpeed::High;
  port->printer = std::make_unique<Printer>(std::move(description));
  const PrinterDescription d = port->printer->description();
  const std::vector<std::uint8_t> device = buildDeviceDescriptor(d);
  // Byte 7 is the packet size of endpoint 0. A value of 64 is kept, while 0 is raised to 8, the
  // smallest size USB allows.
  port->defaultPipe.maxPacketSize = std::max<USHORT>(byte(device, 7), 8);
  port->handle.reset(new UsbDevice(this, port));
  port->printer->setInDataListener([this, port] { inDataArrived(port); });
  PdoDescription pdoDescription;
  {
    // The search for a taken path and the insertion share one lock, so two devices cannot both
    // claim a serial number. The new port is not in the list yet and so does not clash with
    // itself.
    std::lock_guard lock(mutex);
    pdoDescription =
        pdoDescriptionFor(d, port->number, [this](const std::string& path) {
          return std::any_of(ports.begin(), ports.end(), [&](const auto& other) {
            return !other->deleted && other->instancePath == path;
          });
        });
    port->instancePath = pdoDescription.instancePath;
    // Ownership moves to the list, but the raw pointer stays good because the Port lives on the
    // heap and does not move when the vector grows.
    ports.push_back(std::move(owned));
  }
  const bool composite = isCompositeDevice(device, buildConfigurationDescriptor(d));
  // Runs without the bus lock. Until the pointer is stored further down, the port has a null PDO,
  // which shutdown and collectGone skip.
  PDEVICE_OBJECT pdo = Machine::current().pnp().createPdo(driver, pdoDescription);
  // USB device objects take their power requests at PASSIVE_LEVEL.
  pdo->Flags |= DO_POWER_PAGABLE;
  if (composite) {
    // The generic parent's functions get PDOs of a driver of their own.
    if (!compositeBus) {
      compositeBus = std::make_shared<CompositeBus>();
      compositeDriver = Machine::current().pnp().createBus("usbccgp", compositeBus);
    }
    port->parent = std::make_shared<CompositeParent>(port, pdoDescription);
    compositeBus->add(port->parent);
  }
  {
    std::lock_guard lock(mutex);
    port->pdo = pdo;
  }
  return *port->handle;
}

Port* BusCore::portFor(PDEVICE_OBJECT pdo) {
  for (auto& port : ports) {
    if (port->pdo == pdo) return port.get();
  }
  return nullptr;
}

// The narrowest setting wins: endpoint, then device, then bus. With the bus on one mode and
// endpoint 0x81 on another, a request on 0x81 follows the endpoint's.
CompletionMode BusCore::modeFor(const Port& port, const Pipe& pipe) const {
  auto it = port.pipeModes.find(pipe.endpoint);
  if (it != port.pipeModes.end()) return it->second;
  if (port.mode) return *port.mode;
  return options.completion;
}

// The arguments pick the scope: no port means the whole bus, a port alone the device, a port with
// an endpoint that pipe.
void BusCore::setMode(Port* port, std::optional<std::uint8_t> endpoint, CompletionMode mode) {
  std::lock_guard lock(mutex);
  if (port == nullptr) {
    // Settings made for a device or an endpoint are kept and still override this one.
    options.completion = mode;
  } else if (endpoint) {
    port->pipeModes[*endpoint] = mode;
  } else {
    port->mode = mode;
    // A device-wide call replaces earlier endpoint settings; left in place, they would go on
    // winning in modeFor.
    port->pipeModes.clear();
  }
  // What a hold kept back may be free to go now.
  for (auto& each : ports) {
    if (port != nullptr && each.get() != port) continue;
    for (Pipe* pipe : each->allPipes()) {
      if (!pipe->queue.empty()) schedulePump(*each, *pipe);
    }
  }
}

std::size_t BusCore::queued(Port& port, std::uint8_t endpoint) {
  std::lock_guard lock(mutex);
  Pipe* pipe = port.pipeFor(endpoint);
  return pipe ? pipe->queue.size() : 0;
}

// The list is a snapshot: once the lock is released, an IRP in it may complete at any moment.
std::vector<PIRP> BusCore::queuedIrps(Port& port, std::uint8_t endpoint) {
  std::lock_guard lock(mutex);
  std::vector<PIRP> irps;
  if (Pipe* pipe = port.pipeFor(endpoint)) {
    for (const auto& entry : pipe->queue) irps.push_back(entry->irp);
  }
  return irps;
}

// A negative timeout waits without a limit, and 0 looks once. Returns true as soon as the queue
// holds at least count entries; an endpoint without a pipe counts as not there yet, so the wait
// can span a configuration.
bool BusCore::waitQueued(Port& port, std::uint8_t endpoint, std::size_t count,
                         std::int64_t timeout) {
  const std::int64_t deadline = timeout < 0 ? -1 : Machine::current().clock().now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      // Reset before the queue is examined. A change after the lock is released then sets the
      // event again and wakes the wait below; resetting after the look could wipe out that signal.
      changed->reset();
      Pipe* pipe = port.pipeFor(endpoint);
      if (pipe && pipe->queue.size() >= count) return true;
    }
    std::int64_t remaining = -1;
    if (deadline >= 0) {
      // Worked out anew in each round, since changes to other queues also wake the wait and must
      // not extend the deadline.
      remaining = deadline - Machine::current().clock().now();
      if (remaining <= 0) return false;
    }
    if (!changed->wait(remaining)) return false;
  }
}

// Marks the oldest entries not yet released, then has the worker pump the pipe. With three entries
// of which the first is already released, a count of 1 marks the second. The result is the number
// marked, not the number completed.
std::size_t BusCore::release(Port& port, std::uint8_t endpoint, std::size_t count) {
  std::size_t released = 0;
  USBD_PIPE_HANDLE handle = nullptr;
  {
    std::lock_guard lock(mutex);
    Pipe* pipe = port.pipeFor(endpoint);
    if (pipe == nullptr) return 0;
    handle = pipe->handle;
    for (const auto& entry : pipe->queue) {
      if (released == count) break;
      if (entry->released) continue;
      entry->released = true;
      ++released;
    }
  }
  if (released == 0) return 0;
  auto handled = std::make_shared<Event>(NotificationEvent, false);
  Port* target = &port;
  // The job gets the handle rather than the Pipe pointer, because a change of configuration may
  // remove the pipe before the job runs.
  worker->post([this, target, handle, handled] {
    pump(target, handle);
    handled->set();
  });
  // Waits for the pump, so the caller sees its effect on return.
  handled->wait();
  return released;
}

// Takes the first eligible entry out of reach of cancellation, as a transfer already moving on the
// bus would be. Null means that no entry qualified or that cancellation got to the chosen one
// first.
PIRP BusCore::putOnWire(Port& port, std::uint8_t endpoint) {
  std::lock_guard lock(mutex);
  Pipe* pipe = port.pipeFor(endpoint);
  if (pipe == nullptr) return nullptr;
  for (const auto& entry : pipe->queue) {
    if (entry->onWire || entry->completing || entry->onSchedule) continue;
    // A released entry that is stuck (no answer, delayed or out of data) is still eligible, as the
    // pump will not end it right away.
    if (entry->released && !entry->nakForever && !entry->delayed && !entry->waitingForData)
      continue;  // about to be handled
    if (entry->cancelling) continue;
    if (!own(*entry)) {
      entry->cancelling = true;  // its cancel routine has it
      return nullptr;
    }
    entry->onWire = true;
    // Clearing the mark makes the entry wait for a fresh release.
    entry->released = false;
    return entry->irp;
  }
  return nullptr;
}

void BusCore::settle() { worker->drain(); }

std::size_t BusCore::addFault(Port& port, UsbFault fault) {
  std::lock_guard lock(mutex);
  // Ids come from one counter for the whole bus, start at 1 and are not reused, so removing an old
  // id cannot hit a newer rule.
  const std::size_t id = nextFault_++;
  port.faults.push_back(Fault{id, fault, 0, 0});
  return id;
}

void BusCore::removeFault(Port& port, std::size_t id) {
  std::lock_guard lock(mutex);
  std::erase_if(port.faults, [id](const Fault& f) { return f.id == id; });
}

void BusCore::clearFaults(Port& port) {
  std::lock_guard lock(mutex);
  port.faults.clear();
}

void BusCore::haltEndpoint(Port& port, std::uint8_t endpoint) {
  std::lock_guard lock(mutex);
  // Endpoint 0 gets no halt on the pipe. The printer is told in either case, even when the
  // endpoint has no pipe yet.
  if (Pipe* pipe = port.pipeFor(endpoint); pipe && endpoint != 0) {
    pipe->halted = true;
    pipe->haltStatus = USBD_STATUS_STALL_PID;
  }
  port.printer->setHalted(endpoint, true);
}

bool BusCore::halted(Port& port, std::uint8_t endpoint) {
  std::lock_guard lock(mutex);
  Pipe* pipe = port.pipeFor(endpoint);
  // Either side can hold the halt, the host's pipe or the device's endpoint, so both are asked.
  return (pipe && pipe->halted) || port.printer->halted(endpoint);
}

void BusCore::disconnect(Port& port) {
  std::vector<Completion> done;
  {
    std::lock_guard lock(mutex);
    // A second call ends here, so the removal handler runs once per device.
    if (!port.connected) return;
    port.connected = false;
    port.enabled = false;
    for (Pipe* pipe : port.allPipes())
      endAll(port, *pipe, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, done);
  }
  complete(done);
  std::function<void(UsbDevice&)> handler;
  {
    std::lock_guard lock(mutex);
    // Copied under the lock and called outside it, so the handler can use device methods that take
    // the lock. By then the queued requests have been completed.
    handler = removalHandler;
  }
  if (handler) handler(*port.handle);
}

void BusCore::setPortEnabled(Port& port, bool enabled) {
  std::lock_guard lock(mutex);
  // An unplugged port cannot be enabled.
  port.enabled = enabled && port.connected;
}

ULONG BusCore::portStatus(const Port& port) const {
  if (!port.connected) return 0;
  return USBD_PORT_CONNECTED | (port.enabled ? USBD_PORT_ENABLED : 0);
}

// Completes the pending wait-wake IRP with success. Returns false when there is none or when its
// cancellation has already begun.
bool BusCore::signalWake(Port& port) {
  PIRP irp = nullptr;
  {
    std::lock_guard lock(mutex);
    irp = port.waitWake;
    if (irp == nullptr) return false;
    // Cleared under the lock, so a disconnect, shutdown or second signal does not find the same
    // IRP.
    port.waitWake = nullptr;
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) return false;  // its cancel routine has it
  }
  port.printer->control(SetupPacket{0x00, 1, 1, 0, 0}, {});  // the hub disarms remote wake
  std::vector<Completion> done{Completion{irp, STATUS_SUCCESS, true}};
  complete(done);
  return true;
}

void BusCore::inDataArrived(Port* port) {
  std::lock_guard lock(mutex);
  for (auto& [endpoint, pipe] : port->pipes) {
    // Bit 0x80 marks an IN endpoint: 0x82 qualifies, 0x02 does not. Pipes without a transfer
    // waiting for data need no pump.
    if ((endpoint & 0x80) != 0 &&
        std::any_of(pipe.queue.begin(), pipe.queue.end(),
                    [](const auto& entry) { return entry->waitingForData; }))
      schedulePump(*port, pipe);
  }
}

// Must be called without the bus lock. Each IRP is completed at DISPATCH_LEVEL, where drivers have
// to expect their completion routines to run, and the IRQL is lowered only if it was raised here.
void BusCore::complete(std::vector<Completion>& done) {
  for (const Completion& c : done) {
    KIRQL old = PASSIVE_LEVEL;
    const bool raise = KeGetCurrentIrql() < DISPATCH_LEVEL;
    if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
    c.irp->IoStatus.Status = c.status;
    c.irp->IoStatus.Information = 0;
    if (c.power) {
      // The stack location has to be read before IoCompleteRequest, after which the IRP may
      // already be freed.
      if (IoGetCurrentIrpStackLocation(c.irp)->MinorFunction == IRP_MN_WAIT_WAKE) {
        detail::waitWakeReleased(c.irp);
      }
      // The power manager requires this call before a power IRP is completed, while the driver
      // still owns it.
      PoStartNextPowerIrp(c.irp);
    }
    IoCompleteRequest(c.irp, IO_NO_INCREMENT);
    if (raise) KeLowerIrql(old);
  }
  done.clear();
}

void BusCore::record(Port& port, ULONG code, USHORT function, std::uint8_t endpoint, bool in,
                     std::optional<SetupPacket> setup, ULONG requested, ULONG transferred,
                     NTSTATUS status, USBD_STATUS usbd, const void* irp,
                     std::int64_t submitted) {
  UsbTransfer t;
  t.submitted = submitted;
  t.completed = Machine::current().clock().now();
  t.port = port.number;
  t.ioControlCode = code;
  t.function = function;
  t.endpoint = endpoint;
  t.in = in;
  t.setup = setup;
  t.requested = requested;
  t.transferred = transferred;
  t.status = status;
  t.usbdStatus = usbd;
  // Kept as a mark of identity only; the IRP may be gone by the time the log is read.
  t.irp = irp;
  Trace& trace = Machine::current().trace();
  if (trace.enabled()) {
    TraceEvent event;
    event.kind = TraceKind::Urb;
    event.device = port.pdo;
    event.deviceName = "usb port " + std::to_string(port.number);
    event.irp = irp;
    event.major = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    event.status = status;
    event.information = transferred;
    event.text = t.describe();
    trace.record(std::move(event));
  }
  if (observer) observeEnded(t);
  // Moved last, because the trace and the observer read the record first. The oldest entries then
  // drop out: with a capacity of 100, the 101st pushes out the first.
  log.push_back(std::move(t));
  while (log.size() > options.transferLogCapacity) log.pop_front();
}

// Rules are tried in the order they were added and the first that applies wins; later ones do not
// count that request. The pointer leads into the port's vector, so it must be used before the lock
// is released or a rule is added or removed.
Fault* BusCore::matchFault(Port& port, ULONG code, std::optional<USHORT> function,
                           std::optional<std::uint8_t> endpoint, bool transfer) {
  for (Fault& fault : port.faults) {
    const UsbFault& rule = fault.rule;
    // A rule that names no control code is meant for URB submissions.
    if (rule.ioControlCode.value_or(IOCTL_INTERNAL_USB_SUBMIT_URB) != code) continue;
    if (code == IOCTL_INTERNAL_USB_SUBMIT_URB) {
      // A rule without a function applies to data and control transfers
      // only; the pipe and configuration requests must be named.
      if (rule.function ? rule.function != function : !transfer) continue;
      // A rule that names an endpoint does not match a request that has none.
      if (rule.endpoint && rule.endpoint != endpoint) continue;
    }
    ++fault.seen;
    // With skip 2 and count 1, the first two matches pass, the third gets the fault, and from the
    // fourth on later rules are tried.
    if (fault.seen <= rule.skip) continue;
    // A count of 0 sets no limit.
    if (rule.count != 0 && fault.applied >= rule.count) continue;
    ++fault.applied;
    return &fault;
  }
  return nullptr;
}

// Handles are plain numbers that serve for comparison, not addresses: the first is 0x5b010, the
// next 0x5b020.
void* BusCore::newHandle() {
  nextHandle_ += 0x10;
  return reinterpret_cast<void*>(nextHandle_);
}

NTSTATUS BusDriverAdapter::dispatchPnp(PDEVICE_OBJECT pdo, PIRP irp) {
  // The locked pointer keeps the core alive for the length of the call. Once the core is gone, the
  // base class handles the request.
  if (auto core = core_.lock()) return core->pnp(pdo, irp);
  return BusDriver::dispatchPnp(pdo, irp);
}

NTSTATUS BusDriverAdapter::dispatchPower(PDEVICE_OBJECT pdo, PIRP irp) {
  if (auto core = core_.lock()) return core->power(pdo, irp);
  return BusDriver::dispatchPower(pdo, irp);
}

NTSTATUS BusDriverAdapter::dispatchInternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp) {
  if (auto core = core_.lock()) return core->internalDeviceControl(pdo, irp);
  // A URB has nothing left to serve it without the core, so it fails at once.
  return complete(irp, STATUS_NO_SUCH_DEVICE);
}

}  // namespace usb

// --- UsbDevice ---

PDEVICE_OBJECT UsbDevice::pdo() const {
  std::lock_guard lock(core_->mutex);
  return port_->pdo;
}
Printer& UsbDevice::printer() { return *port_->printer; }
const Printer& UsbDevice::printer() const { return *port_->printer; }
unsigned UsbDevice::port() const { return port_->number; }

void UsbDevice::setCompletionMode(CompletionMode mode) { core_->setMode(port_, std::nullopt, mode); }
void UsbDevice::setCompletionMode(std::uint8_t endpoint, CompletionMode mode) {
  core_->setMode(port_, endpoint, mode);
}
CompletionMode UsbDevice::completionMode(std::uint8_t endpoint) const {
  std::lock_guard lock(core_->mutex);
  // modeFor looks only at the endpoint of the pipe, so a stand-alone one lets the mode be read
  // before the endpoint is configured.
  usb::Pipe probe;
  probe.endpoint = endpoint;
  return core_->modeFor(*port_, probe);
}
std::size_t UsbDevice::queued(std::uint8_t endpoint) const { return core_->queued(*port_, endpoint); }
std::vector<PIRP> UsbDevice::queuedIrps(std::uint8_t endpoint) const {
  return core_->queuedIrps(*port_, endpoint);
}
bool UsbDevice::waitQueued(std::uint8_t endpoint, std::size_t count, std::int64_t timeout) {
  return core_->waitQueued(*port_, endpoint, count, timeout);
}
bool UsbDevice::releaseOne(std::uint8_t endpoint) { return core_->release(*port_, endpoint, 1) == 1; }
std::size_t UsbDevice::releaseAll(std::uint8_t endpoint) {
  // Converted to size_t, -1 is the largest value, so the count in release is not reached and the
  // whole queue is marked.
  return core_->release(*port_, endpoint, static_cast<std::size_t>(-1));
}
PIRP UsbDevice::putOnWire(std::uint8_t endpoint) { return core_->putOnWire(*port_, endpoint); }
void UsbDevice::settle() { core_->settle(); }
std::size_t UsbDevice::addFault(UsbFault fault) { return core_->addFault(*port_, std::move(fault)); }
void UsbDevice::removeFault(std::size_t id) { core_->removeFault(*port_, id); }
void UsbDevice::clearFaults() { core_->clearFaults(*port_); }
void UsbDevice::haltEndpoint(std::uint8_t endpoint) { core_->haltEndpoint(*port_, endpoint); }
bool UsbDevice::halted(std::uint8_t endpoint) const { return core_->halted(*port_, endpoint); }
void UsbDevice::disconnect() { core_->disconnect(*port_); }
bool UsbDevice::connected() const {
  std::lock_guard lock(core_->mutex);
  return port_->connected;
}
void UsbDevice::setPortEnabled(bool enabled) { core_->setPortEnabled(*port_, enabled); }
ULONG UsbDevice::portStatus() const {
  std::lock_guard lock(core_->mutex);
  return core_->portStatus(*port_);
}
std::uint32_t UsbDevice::portResets() const {
  std::lock_guard lock(core_->mutex);
  return port_->portResets;
}
bool UsbDevice::started() const {
  std::lock_guard lock(core_->mutex);
  return port_->started;
}
bool UsbDevice::removed() const {
  std::lock_guard lock(core_->mutex);
  return port_->removed;
}
bool UsbDevice::configured() const {
  std::lock_guard lock(core_->mutex);
  return port_->configuration != nullptr;
}
USBD_CONFIGURATION_HANDLE UsbDevice::configurationHandle() const {
  std::lock_guard lock(core_->mutex);
  return port_->configuration;
}
USBD_PIPE_HANDLE UsbDevice::pipeHandle(std::uint8_t endpoint) const {
  std::lock_guard lock(core_->mutex);
  // The default pipe does have an internal handle, but callers get null for it.
  if (endpoint == 0) return nullptr;
  usb::Pipe* pipe = port_->pipeFor(endpoint);
  return pipe ? pipe->handle : nullptr;
}
DEVICE_POWER_STATE UsbDevice::powerState() const {
  std::lock_guard lock(core_->mutex);
  return port_->power;
}
bool UsbDevice::waitWakePending() const {
  std::lock_guard lock(core_->mutex);
  return port_->waitWake != nullptr;
}
bool UsbDevice::signalWake() { return core_->signalWake(*port_); }

// --- UsbBus ---

UsbBus::UsbBus(UsbBusOptions options) : core_(std::make_shared<usb::BusCore>(options)) {
  // Needs the shared pointer made in the initialiser, since attach hands out a weak reference to
  // the core.
  core_->attach();
}

// Runs while the core is still owned, so requests that arrive during the teardown still reach it
// through the adapter.
UsbBus::~UsbBus() { core_->shutdown(); }

PDRIVER_OBJECT UsbBus::driverObject() const { return core_->driver; }

UsbDevice& UsbBus::plug(PrinterDescription description) {
  return core_->plug(std::move(description));
}

std::vector<UsbDevice*> UsbBus::devices() const {
  std::lock_guard lock(core_->mutex);
  std::vector<UsbDevice*> list;
  // Unplugged devices are included, because their ports stay in the list.
  for (auto& port : core_->ports) list.push_back(port->handle.get());
  return list;
}

UsbDevice* UsbBus::deviceFor(PDEVICE_OBJECT pdo) const {
  std::lock_guard lock(core_->mutex);
  usb::Port* port = core_->portFor(pdo);
  return port ? port->handle.get() : nullptr;
}

void UsbBus::setCompletionMode(CompletionMode mode) { core_->setMode(nullptr, std::nullopt, mode); }

CompletionMode UsbBus::completionMode() const {
  std::lock_guard lock(core_->mutex);
  return core_->options.completion;
}

void UsbBus::setTiming(bool on) {
  std::lock_guard lock(core_->mutex);
  core_->options.timing = on;
}

void UsbBus::setAbortWaitsForCancelled(bool on) {
  std::lock_guard lock(core_->mutex);
  core_->options.abortWaitsForCancelled = on;
}

bool UsbBus::timing() const {
  std::lock_guard lock(core_->mutex);
  return core_->options.timing;
}

void UsbBus::setRemovalHandler(std::function<void(UsbDevice&)> handler) {
  std::lock_guard lock(core_->mutex);
  core_->removalHandler = std::move(handler);
}

void UsbBus::setHook(BusHook point, std::function<void(UsbDevice&, PIRP)> hook) {
  std::lock_guard lock(core_->mutex);
  // An empty function removes the hook instead of storing something that cannot be called.
  if (hook) {
    core_->hooks[point] = std::move(hook);
  } else {
    core_->hooks.erase(point);
  }
  // Updated after the map, still under the lock, so that code about to run a hook can see from the
  // count alone whether there are any.
  core_->hookCount.store(core_->hooks.size(), std::memory_order_release);
}

std::vector<UsbTransfer> UsbBus::transfers() const {
  std::lock_guard lock(core_->mutex);
  // Returned as a copy, so later transfers or a clear do not disturb the caller's list.
  return std::vector<UsbTransfer>(core_->log.begin(), core_->log.end());
}

void UsbBus::clearTransfers() {
  std::lock_guard lock(core_->mutex);
  core_->log.clear();
}

}  // namespace emu

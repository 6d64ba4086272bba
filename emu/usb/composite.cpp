// The generic parent of composite devices: which devices are composite,
// their functions, what each function is told of the configuration, and the
// function PDOs that carry a function driver's requests to the device.
#include "composite.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <usb.h>
#include <usbioctl.h>

#include "bus_core.h"
#include "emu/machine.h"

namespace emu {

namespace {

constexpr std::uint8_t kInterfaceType = 4;
constexpr std::uint8_t kAssociationType = 11;

// The descriptors of a configuration as offset and length, in order; the
// walk stops at the first one that is too short or runs past the bytes
// (and past wTotalLength).
struct Piece {
  std::size_t offset;
  std::uint8_t length;
  std::uint8_t type;
};

// The configuration descriptor's own bytes: its bLength, at least 9.
std::size_t headerLength(const std::vector<std::uint8_t>& configuration) {
  // A bLength of 0 still counts as 9, and the cap at the vector's size keeps functionConfiguration
  // from copying past the end: 5 bytes give 5, a bLength of 12 in 40 bytes gives 12.
  return std::min<std::size_t>(configuration.size(),
                               std::max<std::size_t>(9, configuration.empty() ? 0 : configuration[0]));
}

// The configuration descriptor itself is not in the list. With a 9-byte header, a 9-byte
// interface, a 7-byte endpoint and a wTotalLength of 25, the pieces lie at offsets 9 and 18.
std::vector<Piece> pieces(const std::vector<std::uint8_t>& configuration) {
  std::vector<Piece> list;
  if (configuration.size() < 9) return list;
  // wTotalLength is little-endian, so the bytes 0x19 0x00 mean 25. The walk uses the smaller of
  // this and the bytes held, since a device may declare more than was read.
  std::size_t total = configuration[2] | (configuration[3] << 8);
  total = std::min(total, configuration.size());
  std::size_t offset = headerLength(configuration);
  while (offset + 2 <= total) {
    const std::uint8_t length = configuration[offset];
    // A length of 0 would keep the loop on the same offset forever, and a length of 1 has no type
    // byte. The pieces gathered before the bad one are still returned.
    if (length < 2 || offset + length > total) break;
    list.push_back(Piece{offset, length, configuration[offset + 1]});
    offset += length;
  }
  return list;
}

// Bytes 4 to 6 are the device's class, subclass and protocol. This triple is how a USB device
// announces that it uses interface association descriptors.
bool interfaceAssociationClass(const std::vector<std::uint8_t>& device) {
  return device.size() >= 7 && device[4] == 0xEF && device[5] == 0x02 && device[6] == 0x01;
}

std::string hex(const char* pattern, unsigned value) {
  char text[32];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

}  // namespace

// Counts distinct interface numbers rather than interface descriptors, because alternate settings
// repeat the number. Interface 0 with settings 0 and 1 is one number and not composite; interfaces
// 0 and 1 are two and are.
bool isCompositeDevice(const std::vector<std::uint8_t>& device,
                       const std::vector<std::uint8_t>& configuration) {
  if (device.size() < 18 || device[1] != 1) return false;
  if (device[4] != 0 && !interfaceAssociationClass(device)) return false;
  if (device[17] != 1) return false;  // one configuration
  std::vector<std::uint8_t> numbers;
  for (const Piece& p : pieces(configuration)) {
    if (p.type != kInterfaceType || p.length < 9) continue;
    const std::uint8_t number = configuration[p.offset + 2];
    if (std::find(numbers.begin(), numbers.end(), number) == numbers.end())
      numbers.push_back(number);
  }
  return numbers.size() > 1;
}

// Functions come out in the order their first descriptor appears. On a device using associations,
// interface 0, an association with first 1 and count 2, then interfaces 1 and 2 give two
// functions, {0} and {1, 2}. An association's function takes its class codes from the association,
// a lone interface's from its own descriptor.
std::vector<UsbFunction> compositeFunctions(const std::vector<std::uint8_t>& device,
                                            const std::vector<std::uint8_t>& configuration) {
  std::vector<UsbFunction> functions;
  // Without the association triple, association descriptors are passed over and each interface
  // number becomes a function of its own.
  const bool associations = interfaceAssociationClass(device);
  auto owner = [&functions](std::uint8_t number) -> UsbFunction* {
    for (UsbFunction& f : functions) {
      if (std::find(f.interfaces.begin(), f.interfaces.end(), number) != f.interfaces.end())
        return &f;
    }
    return nullptr;
  };
  // Interfaces an association claims, by number, with the function they
  // belong to (claimed before their interface descriptors appear).
  struct Claim {
    std::uint8_t first;
    std::uint8_t count;
    // An index, not a pointer, because push_back may move the elements of functions. For the same
    // reason empty functions are erased only after the walk, when no claim is looked up any more.
    std::size_t function;
  };
  std::vector<Claim> claims;
  for (const Piece& p : pieces(configuration)) {
    if (associations && p.type == kAssociationType && p.length >= 8) {
      UsbFunction f;
      f.firstInterface = configuration[p.offset + 2];
      f.functionClass = configuration[p.offset + 4];
      f.functionSubClass = configuration[p.offset + 5];
      f.functionProtocol = configuration[p.offset + 6];
      f.association = true;
      // The size is read before the push_back below, so it is the index the new function is about
      // to get.
      claims.push_back(Claim{f.firstInterface, configuration[p.offset + 3], functions.size()});
      functions.push_back(f);
      continue;
    }
    if (p.type != kInterfaceType || p.length < 9) continue;
    const std::uint8_t number = configuration[p.offset + 2];
    // A number already owned is a further alternate setting. It adds nothing, so the class codes
    // stay those of the first descriptor with that number.
    if (owner(number) != nullptr) continue;
    const auto claim = std::find_if(claims.begin(), claims.end(), [&](const Claim& c) {
      // The subtraction is done in int after the first test, so a range near 255 cannot wrap.
      // First 2 with count 2 claims 2 and 3; count 0 claims nothing. Where ranges overlap, the
      // earlier association wins.
      return number >= c.first && number - c.first < c.count;
    });
    if (claim != claims.end()) {
      functions[claim->function].interfaces.push_back(number);
      continue;
    }
    UsbFunction f;
    f.firstInterface = number;
    f.interfaces.push_back(number);
    f.functionClass = configuration[p.offset + 5];
    f.functionSubClass = configuration[p.offset + 6];
    f.functionProtocol = configuration[p.offset + 7];
    functions.push_back(f);
  }
  // An association whose interfaces never appear is no function.
  std::erase_if(functions, [](const UsbFunction& f) { return f.interfaces.empty(); });
  return functions;
}

// Copies the header and the pieces belonging to the function, then patches the header to match. If
// interface 0 takes 16 bytes and interface 1 takes 23, the whole is 48 bytes; the function of
// interface 1 gets 9 + 23 = 32, so wTotalLength becomes 0x20 0x00 and bNumInterfaces 1.
std::vector<std::uint8_t> functionConfiguration(const std::vector<std::uint8_t>& configuration,
                                                const UsbFunction& function) {
  if (configuration.size() < 9) return {};
  std::vector<std::uint8_t> out(
      configuration.begin(),
      configuration.begin() + static_cast<std::ptrdiff_t>(headerLength(configuration)));
  bool seenInterface = false;
  // Carries over from piece to piece: endpoint and class-specific descriptors do not name their
  // interface, so they share the fate of the interface descriptor before them.
  bool keep = false;
  for (const Piece& p : pieces(configuration)) {
    if (p.type == kInterfaceType && p.length >= 9) {
      seenInterface = true;
      const std::uint8_t number = configuration[p.offset + 2];
      keep = std::find(function.interfaces.begin(), function.interfaces.end(), number) !=
             function.interfaces.end();
    } else if (p.type == kAssociationType) {
      seenInterface = true;
      keep = false;  // the function's own association is not repeated to it
      continue;
    } else if (!seenInterface) {
      keep = true;  // the configuration's own descriptors
    }
    if (keep)
      out.insert(out.end(), configuration.begin() + static_cast<std::ptrdiff_t>(p.offset),
                 configuration.begin() + static_cast<std::ptrdiff_t>(p.offset + p.length));
  }
  // The size fits 16 bits because the pieces end within the old wTotalLength and a header alone is
  // at most 255 bytes. Bytes 2 to 4 exist because headerLength gives at least 9 here.
  out[2] = static_cast<std::uint8_t>(out.size() & 0xFF);
  out[3] = static_cast<std::uint8_t>(out.size() >> 8);
  out[4] = static_cast<std::uint8_t>(function.interfaces.size());
  return out;
}

// Each list runs from the most specific ID to the least, the order in which Plug and Play ranks
// matches. Vendor 0x1234, product 0x5678, revision 0x0100 and first interface 1 give
// USB\VID_1234&PID_5678&REV_0100&MI_01, then the same without the REV part.
UsbFunctionIds functionIds(std::uint16_t vendorId, std::uint16_t productId, std::uint16_t revision,
                           const UsbFunction& function) {
  UsbFunctionIds ids;
  const std::string device = hex("USB\\VID_%04X", vendorId) + hex("&PID_%04X", productId);
  const std::string mi = hex("&MI_%02X", function.firstInterface);
  ids.deviceId = device + mi;
  ids.hardwareIds = {device + hex("&REV_%04X", revision) + mi, device + mi};
  const std::string cls = hex("USB\\Class_%02X", function.functionClass);
  const std::string sub = cls + hex("&SubClass_%02X", function.functionSubClass);
  ids.compatibleIds = {sub + hex("&Prot_%02X", function.functionProtocol), sub, cls};
  return ids;
}

namespace usb {

// The result is used after the lock is released. It holds until deleteFunctions drops that entry;
// each Function has its own heap allocation, so erasing others does not move it.
CompositeParent::Function* CompositeParent::functionFor(PDEVICE_OBJECT pdo) {
  std::lock_guard lock(mutex_);
  for (auto& f : functions_) {
    if (f->pdo == pdo) return f.get();
  }
  return nullptr;
}

// The PDOs are made only while functions_ is empty. Later queries report the same device objects,
// which is how Plug and Play recognises children it already knows.
NTSTATUS CompositeParent::busRelations(PDRIVER_OBJECT functionDriver, PIRP irp) {
  const PrinterDescription d = port_->printer->description();
  const std::vector<std::uint8_t> device = buildDeviceDescriptor(d);
  const std::vector<std::uint8_t> configuration = buildConfigurationDescriptor(d);
  std::vector<PDEVICE_OBJECT> reported;
  {
    std::unique_lock lock(mutex_);
    if (functions_.empty()) {
      const std::vector<UsbFunction> functions = compositeFunctions(device, configuration);
      // mutex_ is not recursive and functionFor takes it, so it is not held across PDO creation,
      // where a call back into this parent would deadlock.
      lock.unlock();
      std::vector<std::unique_ptr<Function>> made;
      for (const UsbFunction& function : functions) {
        auto entry = std::make_unique<Function>();
        entry->parent = this;
        entry->function = function;
        const auto word = [&device](std::size_t at) {
          // Little-endian words of the device descriptor: offset 8 is the vendor, 10 the product,
          // 12 the revision. The bytes 0x34 0x12 read as 0x1234.
          return static_cast<std::uint16_t>(device[at] | (device[at + 1] << 8));
        };
        const UsbFunctionIds ids = functionIds(word(8), word(10), word(12), function);
        PdoDescription pdo;
        pdo.name = hub_.name + hex(" function %02X", function.firstInterface);
        // Unique only below its parent: Plug and Play puts the parent's
        // prefix before it.
        pdo.instancePath = ids.deviceId + "\\" + hex("%04X", function.firstInterface);
        pdo.hardwareIds = ids.hardwareIds;
        pdo.compatibleIds = ids.compatibleIds;
        pdo.description = hub_.description;
        pdo.location = hub_.location;
        pdo.capabilities = hub_.capabilities;
        pdo.capabilities.UniqueID = FALSE;
        pdo.capabilities.RawDeviceOK = FALSE;  // a function without its driver stays down
        pdo.capabilities.Removable = FALSE;  // the parent is what is removed
        pdo.capabilities.Address = function.firstInterface;
        entry->pdo = Machine::current().pnp().createPdo(functionDriver, std::move(pdo));
        // A function's requests go on to the device's PDO: room for one more
        // stack location than the device's stack has.
        entry->pdo->StackSize = static_cast<CCHAR>(port_->pdo->StackSize + 1);
        made.push_back(std::move(entry));
      }
      lock.lock();
      functions_ = std::move(made);
    }
    // After an unplug the list is empty, which tells Plug and Play that the children are gone. The
    // entries stay in functions_, so requests still arriving find their function until
    // deleteFunctions runs.
    if (port_->connected) {
      for (auto& f : functions_) reported.push_back(f->pdo);
    }
  }
  // DEVICE_RELATIONS already has room for one object, so three functions add two pointers. The
  // test for empty keeps size() - 1 from wrapping.
  const std::size_t size =
      sizeof(DEVICE_RELATIONS) + (reported.empty() ? 0 : reported.size() - 1) * sizeof(PDEVICE_OBJECT);
  auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, 0x70636355));
  if (relations == nullptr) return BusDriver::complete(irp, STATUS_INSUFFICIENT_RESOURCES);
  relations->Count = static_cast<ULONG>(reported.size());
  for (std::size_t i = 0; i < reported.size(); ++i) {
    relations->Objects[i] = reported[i];
    // Whoever receives the relations drops one reference per object and frees the pool block, so
    // each reported PDO needs a reference of its own.
    ObfReferenceObject(reported[i]);
  }
  return BusDriver::complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
}

// Works in two steps: entries leave functions_ under the lock, then their PDOs are deleted with
// the lock released. A PDO that still has a device attached keeps its entry, and a later call can
// take it.
void CompositeParent::deleteFunctions() {
  std::vector<PDEVICE_OBJECT> gone;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(functions_, [&gone](const std::unique_ptr<Function>& f) {
      if (f->pdo->AttachedDevice != nullptr) return false;
      gone.push_back(f->pdo);
      return true;
    });
  }
  for (PDEVICE_OBJECT pdo : gone) Machine::current().pnp().deletePdo(pdo);
}

// Runs once the device has answered a function's request for the configuration descriptor. The
// current stack location is the function PDO's again, so Argument1 is still the URB; context is
// the Function that functionRequest passed.
NTSTATUS NTAPI CompositeParent::configurationDone(PDEVICE_OBJECT device, PIRP irp,
                                                  PVOID context) {
  (void)device;
  // functionRequest returns whatever IoCallDriver returned, so a pending mark from below has to be
  // carried up to this stack location.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  auto* function = static_cast<Function*>(context);
  auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
  auto& request = urb->UrbControlDescriptorRequest;
  if (NT_SUCCESS(irp->IoStatus.Status) && request.TransferBufferLength != 0) {
    // The device sent its whole configuration; the function is told of its
    // own interfaces only.
    const std::vector<std::uint8_t> own = functionConfiguration(
        buildConfigurationDescriptor(function->parent->port_->printer->description()),
        function->function);
    std::uint8_t* buffer = transferBufferOf(request.TransferBuffer, request.TransferBufferMDL);
    if (buffer != nullptr) {
      const ULONG moved = request.TransferBufferLength;
      // The answer never grows beyond what was transferred. With 48 bytes moved and 32 of the
      // function's own, 32 are copied and 16 zeroed. A 9-byte read gets just the patched header,
      // whose wTotalLength of 32 tells the driver how much to ask for next.
      const ULONG told = std::min<ULONG>(moved, static_cast<ULONG>(own.size()));
      std::memcpy(buffer, own.data(), told);
      std::memset(buffer + told, 0, moved - told);
      request.TransferBufferLength = told;
    }
  }
  // Any status but STATUS_MORE_PROCESSING_REQUIRED lets the completion go on up to the function's
  // driver.
  return STATUS_SUCCESS;
}

NTSTATUS CompositeParent::functionRequest(Function& function, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PDEVICE_OBJECT device = port_->pdo;
  // Argument1 is a URB only for this control code, so the code is tested before the pointer is
  // used.
  if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
    auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    if (urb != nullptr && urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION &&
        urb->UrbHeader.Length >= offsetof(struct _URB_SELECT_CONFIGURATION, Interface) &&
        urb->UrbSelectConfiguration.ConfigurationDescriptor == nullptr) {
      // A function gives up its interfaces; the device stays configured for
      // the others.
      urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
      urb->UrbSelectConfiguration.ConfigurationHandle = nullptr;
      return BusDriver::complete(irp, STATUS_SUCCESS);
    }
    if (urb != nullptr && urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE &&
        urb->UrbControlDescriptorRequest.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE &&
        irp->CurrentLocation > 1) {
      // The copy has to come first: the completion routine is stored in the next stack location,
      // and copying afterwards would clear it.
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, configurationDone, &function, TRUE, TRUE, TRUE);
      return IoCallDriver(device, irp);
    }
  }
  // Everything else (the selection of the function's interfaces, its
  // transfers, pipe and port requests) goes to the device as it is.
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(device, irp);
}

NTSTATUS CompositeParent::functionPower(Function& function, PIRP irp, BusDriver& bus) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PDEVICE_OBJECT device = port_->pdo;
  // CurrentLocation counts down to 1, the lowest stack location. Passing the request on with a
  // copied location needs one more below.
  const bool room = irp->CurrentLocation > 1;
  if (stack->MinorFunction == IRP_MN_WAIT_WAKE && room) {
    // Has to be called before the IRP is passed on, while the current stack location is still this
    // driver's.
    PoStartNextPowerIrp(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    return PoCallDriver(device, irp);
  }
  if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState &&
      room) {
    const DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
    bool follow = true;
    {
      std::lock_guard lock(mutex_);
      // Stored under the same lock as the comparison, so when two functions go to D3 together, the
      // later one sees the earlier one's state and takes the device down.
      function.power = state;
      // The device goes no deeper than a function with its driver wants.
      for (const auto& other : functions_) {
        // A smaller value is a shallower state. If A asks for D3 (4) while B is in D0 (1), 1 < 4
        // keeps the device up and A's request is answered here. When B then asks for D3, A's 4 is
        // not below 4 and the device follows. Nothing is below D0, so powering up goes through.
        if (other.get() != &function && other->pdo->AttachedDevice != nullptr &&
            other->power < state)
          follow = false;
      }
    }
    PoSetPowerState(function.pdo, DevicePowerState, stack->Parameters.Power.State);
    if (follow) {
      PoStartNextPowerIrp(irp);
      IoCopyCurrentIrpStackLocationToNext(irp);
      return PoCallDriver(device, irp);
    }
  }
  // The qualified name skips the virtual call. CompositeBus overrides dispatchPower and would send
  // the request straight back here without end.
  return bus.BusDriver::dispatchPower(function.pdo, irp);
}

void CompositeBus::add(std::shared_ptr<CompositeParent> parent) {
  std::lock_guard lock(mutex_);
  parents_.push_back(std::move(parent));
}

// Searches a copy of the list, so the bus lock is never held while a parent's lock is taken, and
// the shared pointers keep the parents alive during the search.
CompositeParent::Function* CompositeBus::functionFor(PDEVICE_OBJECT pdo) {
  std::vector<std::shared_ptr<CompositeParent>> parents;
  {
    std::lock_guard lock(mutex_);
    parents = parents_;
  }
  for (const auto& parent : parents) {
    if (CompositeParent::Function* f = parent->functionFor(pdo)) return f;
  }
  return nullptr;
}

NTSTATUS CompositeBus::dispatchPower(PDEVICE_OBJECT pdo, PIRP irp) {
  CompositeParent::Function* function = functionFor(pdo);
  // A PDO without a function entry still needs its power request answered, so it gets the base
  // class's default handling.
  if (function == nullptr) return BusDriver::dispatchPower(pdo, irp);
  return function->parent->functionPower(*function, irp, *this);
}

NTSTATUS CompositeBus::dispatchInternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp) {
  CompositeParent::Function* function = functionFor(pdo);
  if (function == nullptr) return complete(irp, STATUS_NO_SUCH_DEVICE);
  return function->parent->functionRequest(*function, irp);
}

}  // namespace usb
}  // namespace emu

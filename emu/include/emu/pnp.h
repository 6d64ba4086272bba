// Plug and Play side of the emulation: loading a driver from its entry
// point, bus drivers that own physical device objects (PDOs), add-device and
// sending Plug and Play and power IRPs to a device stack.
//
// Usage (a kernel test with the minimal bus):
//   auto bus = std::make_shared<emu::SimpleBus>();
//   PDRIVER_OBJECT busObject = machine.pnp().createBus("simplebus", bus);
//   emu::PdoDescription d;
//   d.instancePath = "USB\\VID_1234&PID_5678\\0001";
//   d.capabilities.DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
//   PDEVICE_OBJECT pdo = machine.pnp().createPdo(busObject, d);
//   PDRIVER_OBJECT driver = machine.pnp().loadDriver("VODEVUZA", DriverEntry);
//   ASSERT_EQ(machine.pnp().addDevice(driver, pdo), STATUS_SUCCESS);
//   emu::PnpResult r = machine.pnp().sendPnp(pdo, IRP_MN_START_DEVICE);
//
// Extension point for bus drivers (the USB bus builds on it): derive from
// BusDriver and override the dispatch methods. createBus() makes the bus's
// own driver object; every IRP that reaches one of its PDOs is handed to the
// method of its major function with the PDO's current stack location set up,
// exactly as a dispatch routine receives it: the method completes the IRP or
// marks it pending, and returns STATUS_PENDING or the completion status.
// The default methods answer from the PDO's description: capabilities, IDs,
// texts, start/stop/remove (success), relations (TargetDeviceRelation),
// power (records the state; wait-wake held until wake() or cancel), and
// STATUS_INVALID_DEVICE_REQUEST for anything else.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wdm.h>

namespace emu {

struct PdoDescription {
  std::string name = "pdo";  // label in traces and reports
  // Device instance path: device ID, backslash, instance ID.
  std::string instancePath = "EMU\\DEVICE\\0001";
  std::vector<std::string> hardwareIds;
  std::vector<std::string> compatibleIds;
  std::string description;
  std::string location;
  DEVICE_CAPABILITIES capabilities = defaultCapabilities();
  // Every system state maps to D3 except S0 (D0); no wake.
  static DEVICE_CAPABILITIES defaultCapabilities();
};

struct PnpResult {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ULONG_PTR information = 0;
};

class BusDriver {
 public:
  virtual ~BusDriver() = default;
  virtual NTSTATUS dispatchPnp(PDEVICE_OBJECT pdo, PIRP irp);
  virtual NTSTATUS dispatchPower(PDEVICE_OBJECT pdo, PIRP irp);
  virtual NTSTATUS dispatchInternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp);
  virtual NTSTATUS dispatchDeviceControl(PDEVICE_OBJECT pdo, PIRP irp);
  // create, close, read, write, cleanup and everything else
  virtual NTSTATUS dispatchOther(PDEVICE_OBJECT pdo, PIRP irp);

  // Completes the IRP with the status and information and returns the status.
  static NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
  // The description the PDO was created with (the bus may change it).
  static PdoDescription &description(PDEVICE_OBJECT pdo);
  // Last device power state set on the PDO (PowerDeviceUnspecified at first).
  static DEVICE_POWER_STATE powerState(PDEVICE_OBJECT pdo);
  // Completes a held wait-wake IRP of the PDO with STATUS_SUCCESS; false if none.
  static bool wake(PDEVICE_OBJECT pdo);
};

// The bus of kernel tests: the default behaviour above, nothing more.
class SimpleBus : public BusDriver {};

class Pnp {
 public:
  virtual ~Pnp() = default;
  // Creates the driver object (every major function preset to the default
  // entry, which fails the IRP with STATUS_INVALID_DEVICE_REQUEST), the
  // service key "\Registry\Machine\System\CurrentControlSet\Services\<name>",
  // and calls the entry point at PASSIVE_LEVEL. nullptr when it fails.
  virtual PDRIVER_OBJECT loadDriver(const std::string &serviceName, PDRIVER_INITIALIZE entry,
                                    NTSTATUS *status = nullptr) = 0;
  // Calls the unload routine (if any) and releases the driver object.
  virtual void unloadDriver(PDRIVER_OBJECT driver) = 0;
  virtual PDRIVER_OBJECT createBus(const std::string &name, std::shared_ptr<BusDriver> bus) = 0;
  // Creates a PDO of the bus with a device node for its instance path.
  virtual PDEVICE_OBJECT createPdo(PDRIVER_OBJECT bus, PdoDescription description) = 0;
  // Deletes a PDO of one of the emulation's buses (after its removal).
  virtual void deletePdo(PDEVICE_OBJECT pdo) = 0;
  // Gives a PDO that a driver created (a child) its device node, as
  // enumeration does once the IDs are known.
  virtual void registerDevnode(PDEVICE_OBJECT pdo, const std::string &instancePath) = 0;
  virtual std::string instancePath(PDEVICE_OBJECT pdo) const = 0;
  // Creates "...\Enum\<instance path>" and its "Device Parameters" subkey;
  // from then on IoOpenDeviceRegistryKey(PLUGPLAY_REGKEY_DEVICE) works.
  virtual std::string createInstanceKey(PDEVICE_OBJECT pdo) = 0;
  // Calls the driver's AddDevice for the PDO at PASSIVE_LEVEL.
  virtual NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) = 0;
  // Sends a Plug and Play IRP (status STATUS_NOT_SUPPORTED, as the platform
  // sends them) to the top of the PDO's stack and waits for its completion.
  // Returned IDs are checked against the platform's character rules.
  virtual PnpResult sendPnp(PDEVICE_OBJECT pdo, UCHAR minor,
                            const std::function<void(PIO_STACK_LOCATION)> &setup = {}) = 0;
  // Sends a power IRP to the top of the PDO's stack with PoCallDriver and waits.
  virtual PnpResult sendPower(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type,
                              POWER_STATE state, POWER_ACTION action = PowerActionNone) = 0;
  // Emulated wait until the power manager's thread has sent every power
  // request due (from PoRequestPowerIrp, or released from a device's queue).
  virtual void settlePower() = 0;
  // What the device's driver last told PoSetPowerState of that type
  // (0 when it never did).
  virtual POWER_STATE recordedPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type) const = 0;
  // Called by IoInvalidateDeviceRelations (default: nothing happens).
  virtual void setInvalidateRelationsHandler(
      std::function<void(PDEVICE_OBJECT, DEVICE_RELATION_TYPE)> handler) = 0;
  // Called by IoInvalidateDeviceState with the PDO (default: nothing happens).
  virtual void setInvalidateStateHandler(std::function<void(PDEVICE_OBJECT)> handler) = 0;
  // Records a verifier error when the ID breaks the platform's rules:
  // characters up to 0x20 or above 0x7F, commas, and for instance IDs
  // backslashes. MULTI_SZ lists are checked entry by entry.
  virtual bool checkId(const WCHAR *id, BUS_QUERY_ID_TYPE type) = 0;
  // Frees a pool block handed over in Information (IDs, texts, relations),
  // dropping the references of a relations list.
  virtual void releaseInformation(UCHAR minor, ULONG_PTR information) = 0;
};

}  // namespace emu

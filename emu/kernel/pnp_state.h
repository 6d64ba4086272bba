// Internal state of the Plug and Play and power side.
#pragma once

#include "internal.h"

namespace emu::detail {

std::string guidText(const GUID &guid);

// Creates a device object without consulting fault injection (for the
// emulation's own devices).
NTSTATUS createDeviceObject(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name,
                            DEVICE_TYPE type, ULONG characteristics, BOOLEAN exclusive,
                            PDEVICE_OBJECT *device);

// Reports and drops the power IRPs still held in a device's power queue
// (machine teardown, after the power manager's thread has drained).
void powerTeardownChecks();

class PnpState final : public Pnp {
 public:
  PnpState();
  ~PnpState() override;
  PDRIVER_OBJECT loadDriver(const std::string &serviceName, PDRIVER_INITIALIZE entry,
                            NTSTATUS *status) override;
  void unloadDriver(PDRIVER_OBJECT driver) override;
  PDRIVER_OBJECT createBus(const std::string &name, std::shared_ptr<BusDriver> bus) override;
  PDEVICE_OBJECT createPdo(PDRIVER_OBJECT bus, PdoDescription description) override;
  void deletePdo(PDEVICE_OBJECT pdo) override;
  void registerDevnode(PDEVICE_OBJECT pdo, const std::string &instancePath) override;
  std::string instancePath(PDEVICE_OBJECT pdo) const override;
  std::string createInstanceKey(PDEVICE_OBJECT pdo) override;
  NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) override;
  PnpResult sendPnp(PDEVICE_OBJECT pdo, UCHAR minor,
                    const std::function<void(PIO_STACK_LOCATION)> &setup) override;
  PnpResult sendPower(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state,
                      POWER_ACTION action) override;
  void settlePower() override;
  POWER_STATE recordedPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type) const override;
  void setInvalidateRelationsHandler(
      std::function<void(PDEVICE_OBJECT, DEVICE_RELATION_TYPE)> handler) override;
  void setInvalidateStateHandler(std::function<void(PDEVICE_OBJECT)> handler) override;
  bool checkId(const WCHAR *id, BUS_QUERY_ID_TYPE type) override;
  void releaseInformation(UCHAR minor, ULONG_PTR information) override;

  void invalidateRelations(PDEVICE_OBJECT device, DEVICE_RELATION_TYPE type);
  void invalidateState(PDEVICE_OBJECT pdo);
  // A Plug and Play request reaching a PDO of one of the emulation's buses:
  // checks what the drivers above it should have done on the way down.
  void arrivedAtBus(PDEVICE_OBJECT pdo, PIRP irp);
  // IoDeleteDevice and IoDetachDevice: neither belongs in the handling of a
  // surprise removal of the device's stack.
  void checkDeleteAllowed(PDEVICE_OBJECT device, const char *routine);
  // Routines that take a PDO: records DeviceNotPdo unless the device is
  // the bottom of a stack and a device the Plug and Play manager knows (a
  // device node, or a device reported by its bus). Objects lock held; false
  // when it is not a PDO.
  static bool checkPdo(const DeviceRecord *record, const char *routine);
  // Runs an item on the power manager's thread (PASSIVE_LEVEL).
  void postPower(std::function<void()> item);
  // Runs an item on a power thread of its own (PASSIVE_LEVEL): a wait-wake
  // request's dispatch may hold its thread until the wake, and the other
  // power requests must not wait behind it.
  void postWaitWake(PDEVICE_OBJECT top, PIRP irp);
  // The request is done with (completed): forgotten by the settling.
  void waitWakeCompleted(PIRP irp);
  void waitWakeHeld(PIRP irp);  // no notification: see waitWakeNotify
  void waitWakeNotify();
  void waitWakeReleased(PIRP irp);
  void teardownChecks();
  void releaseAll();

 private:
  PDRIVER_OBJECT newDriverObject(const std::string &name);
  PnpResult send(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor,
                 const std::function<void(PIO_STACK_LOCATION)> &setup, bool power);

  void checkAddedDevices(PDEVICE_OBJECT pdo, PDEVICE_OBJECT topBefore);

  std::mutex mutex_;
  std::function<void(PDEVICE_OBJECT, DEVICE_RELATION_TYPE)> invalidate_;
  std::function<void(PDEVICE_OBJECT)> invalidateState_;
  std::map<PIRP, bool> sentPnp_;               // requests sent here: did they get to the bus?
  std::set<PDEVICE_OBJECT> surpriseRemoving_;  // stacks handling a surprise removal
  std::unique_ptr<Worker> powerWorker_;
  std::vector<std::unique_ptr<Worker>> waitWakeWorkers_;
  // Wait-wake requests on their way, each sent from a thread of its own.
  // Under its own mutex, which is never held while calling the scheduler.
  struct WaitWakeSend {
    PIRP irp;
    bool held = false;       // the bus holds it now
    bool returned = false;   // the dispatch that sent it has returned
    bool completed = false;  // its requester has heard
  };
  std::mutex waitWakeMutex_;
  std::vector<WaitWakeSend> waitWakeSends_;
  bool waitWakesSettled();
  void settleWaitWake(PIRP irp);
  void markWaitWake(PIRP irp, bool WaitWakeSend::*mark, bool value);
};

}  // namespace emu::detail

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
  void setInvalidateRelationsHandler(
      std::function<void(PDEVICE_OBJECT, DEVICE_RELATION_TYPE)> handler) override;
  bool checkId(const WCHAR *id, BUS_QUERY_ID_TYPE type) override;
  void releaseInformation(UCHAR minor, ULONG_PTR information) override;

  void invalidateRelations(PDEVICE_OBJECT device, DEVICE_RELATION_TYPE type);
  // Runs an item on the power manager's thread (PASSIVE_LEVEL).
  void postPower(std::function<void()> item);
  void teardownChecks();
  void releaseAll();

 private:
  PDRIVER_OBJECT newDriverObject(const std::string &name);
  PnpResult send(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor,
                 const std::function<void(PIO_STACK_LOCATION)> &setup, bool power);

  std::mutex mutex_;
  std::function<void(PDEVICE_OBJECT, DEVICE_RELATION_TYPE)> invalidate_;
  std::unique_ptr<Worker> powerWorker_;
};

}  // namespace emu::detail

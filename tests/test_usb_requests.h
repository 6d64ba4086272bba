// What the USB bus suites share: requests sent to a PDO the way a client
// driver sends them, URB builders, and a fixture with a started PDO.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ntddk.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include "emu/machine.h"
#include "emu/usb_bus.h"

namespace usbtest {

using Bytes = std::vector<std::uint8_t>;

// One internal control request in an IRP of the test's own, with a
// completion routine that takes it back, so the test sees what IoCallDriver
// returned and where and how the request completed.
class BusRequest {
 public:
  BusRequest(PDEVICE_OBJECT target, PVOID argument, ULONG code = IOCTL_INTERNAL_USB_SUBMIT_URB)
      : target_(target) {
    KeInitializeEvent(&event_, NotificationEvent, FALSE);
    irp_ = IoAllocateIrp(target->StackSize, FALSE);
    irp_->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.Others.Argument1 = argument;
    IoSetCompletionRoutine(irp_, onComplete, this, TRUE, TRUE, TRUE);
  }
  ~BusRequest() {
    if (sent_ && !completed()) {
      ADD_FAILURE() << "request still with the bus at the end of the test";
      return;  // the bus owns it; leaking it is the lesser harm
    }
    IoFreeIrp(irp_);
  }
  BusRequest(const BusRequest&) = delete;
  BusRequest& operator=(const BusRequest&) = delete;

  NTSTATUS send() {
    sent_ = true;
    dispatchStatus_ = IoCallDriver(target_, irp_);
    return dispatchStatus_;
  }
  // Emulated wait for the completion; false on time-out.
  bool wait(std::int64_t timeout = -1) {
    LARGE_INTEGER t;
    t.QuadPart = -timeout;
    return KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE,
                                 timeout < 0 ? nullptr : &t) == STATUS_SUCCESS;
  }
  bool completed() const { return KeReadStateEvent(const_cast<PKEVENT>(&event_)) != 0; }
  NTSTATUS status() const { return status_; }
  NTSTATUS dispatchStatus() const { return dispatchStatus_; }
  KIRQL completionIrql() const { return irql_; }
  PKTHREAD completionThread() const { return thread_; }
  PIRP irp() const { return irp_; }

 private:
  static NTSTATUS NTAPI onComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<BusRequest*>(context);
    self->status_ = irp->IoStatus.Status;
    self->irql_ = KeGetCurrentIrql();
    self->thread_ = KeGetCurrentThread();
    KeSetEvent(&self->event_, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  PDEVICE_OBJECT target_;
  PIRP irp_ = nullptr;
  KEVENT event_;
  bool sent_ = false;
  NTSTATUS dispatchStatus_ = STATUS_PENDING;
  NTSTATUS status_ = STATUS_PENDING;
  KIRQL irql_ = 0xFF;
  PKTHREAD thread_ = nullptr;
};

// A power request the test asks the power manager for (power IRPs come from
// PoRequestPowerIrp); send() gives the status when it ended as soon as the
// power manager had sent it, else STATUS_PENDING, so a wait-wake request can
// stay pending.
class PowerRequest {
 public:
  PowerRequest(PDEVICE_OBJECT target, UCHAR minor, SYSTEM_POWER_STATE wakeFrom)
      : target_(target), minor_(minor) {
    KeInitializeEvent(&event_, NotificationEvent, FALSE);
    state_.SystemState = wakeFrom;
  }
  NTSTATUS send() {
    NTSTATUS status = PoRequestPowerIrp(target_, minor_, state_, onDone, this, &irp_);
    if (!NT_SUCCESS(status)) return status;
    // The power manager sends it from its own thread.
    emu::Machine::current().pnp().settlePower();
    return completed() ? status_ : STATUS_PENDING;
  }
  bool completed() const { return KeReadStateEvent(const_cast<PKEVENT>(&event_)) != 0; }
  NTSTATUS status() const { return status_; }
  PIRP irp() const { return irp_; }

 private:
  static VOID NTAPI onDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
    auto* self = static_cast<PowerRequest*>(context);
    self->status_ = status->Status;
    KeSetEvent(&self->event_, IO_NO_INCREMENT, FALSE);
  }
  PDEVICE_OBJECT target_;
  UCHAR minor_;
  POWER_STATE state_{};
  PIRP irp_ = nullptr;
  KEVENT event_;
  NTSTATUS status_ = STATUS_PENDING;
};

// Sends and waits; the final status.
inline NTSTATUS submit(PDEVICE_OBJECT pdo, PURB urb) {
  BusRequest request(pdo, urb);
  request.send();
  request.wait();
  return request.status();
}

inline URB descriptorUrb(UCHAR type, UCHAR index, void* buffer, ULONG length) {
  URB urb;
  std::memset(&urb, 0, sizeof urb);
  UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index, 0,
                               buffer, nullptr, length, nullptr);
  return urb;
}

inline URB bulkUrb(USBD_PIPE_HANDLE pipe, void* buffer, ULONG length, ULONG flags) {
  URB urb;
  std::memset(&urb, 0, sizeof urb);
  UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                         buffer, nullptr, length, flags, nullptr);
  return urb;
}

inline URB vendorOrClassUrb(USHORT function, ULONG flags, UCHAR request, void* buffer,
                            ULONG length) {
  URB urb;
  std::memset(&urb, 0, sizeof urb);
  UsbBuildVendorRequest(&urb, function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), flags,
                        0, request, 0, 0, buffer, nullptr, length, nullptr);
  return urb;
}

inline URB pipeUrb(USHORT function, USBD_PIPE_HANDLE pipe) {
  URB urb;
  std::memset(&urb, 0, sizeof urb);
  urb.UrbHeader.Function = function;
  urb.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  urb.UrbPipeRequest.PipeHandle = pipe;
  return urb;
}

inline URB statusUrb(USHORT function, USHORT index, void* buffer) {
  URB urb;
  std::memset(&urb, 0, sizeof urb);
  UsbBuildGetStatusRequest(&urb, function, index, buffer, nullptr, nullptr);
  return urb;
}

// The interface as SELECT_CONFIGURATION returned it.
struct Configuration {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  USBD_STATUS usbdStatus = 0;
  USBD_CONFIGURATION_HANDLE handle = nullptr;
  Bytes interface;  // a copy of the USBD_INTERFACE_INFORMATION
  const USBD_INTERFACE_INFORMATION& info() const {
    return *reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(interface.data());
  }
  const USBD_PIPE_INFORMATION& pipe(ULONG i) const { return *(info().Pipes + i); }
};

// Selects the configuration the descriptor describes with the URB that
// USBD_CreateConfigurationRequest makes, every pipe limited to 4096 bytes.
inline Configuration selectConfiguration(PDEVICE_OBJECT pdo, const Bytes& descriptor,
                                         ULONG maximumTransferSize = 4096) {
  Configuration result;
  Bytes copy = descriptor;
  auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(copy.data());
  USHORT size = 0;
  PURB urb = USBD_CreateConfigurationRequest(config, &size);
  if (urb == nullptr) return result;
  auto& interface = urb->UrbSelectConfiguration.Interface;
  for (ULONG i = 0; i < interface.NumberOfPipes; ++i) (interface.Pipes + i)->MaximumTransferSize = maximumTransferSize;
  result.status = submit(pdo, urb);
  result.usbdStatus = urb->UrbHeader.Status;
  result.handle = urb->UrbSelectConfiguration.ConfigurationHandle;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&interface);
  result.interface.assign(bytes, bytes + interface.Length);
  ExFreePool(urb);
  return result;
}

inline Bytes fetchConfigurationDescriptor(PDEVICE_OBJECT pdo, ULONG length = 521) {
  Bytes buffer(length);
  URB urb = descriptorUrb(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, buffer.data(), length);
  if (submit(pdo, &urb) != STATUS_SUCCESS) return {};
  buffer.resize(urb.UrbControlDescriptorRequest.TransferBufferLength);
  return buffer;
}

inline emu::MachineOptions frozenClock() {
  emu::MachineOptions options;
  options.clockScale = 0;  // time moves only when every thread waits
  return options;
}

// A machine, a bus and one plugged printer whose PDO is started; no driver.
class BusFixture : public ::testing::Test {
 protected:
  BusFixture() : machine_(frozenClock()) {}

  void SetUp() override {
    bus_.emplace();
    plug(emu::PrinterDescription{});
  }

  // A Plug and Play request to the PDO. The request's parameters start out
  // defined, whatever the minor code.
  emu::PnpResult sendPnp(UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup = {}) {
    return machine_.pnp().sendPnp(pdo_, minor, [&](PIO_STACK_LOCATION s) {
      s->Parameters.Others.Argument1 = nullptr;
      s->Parameters.Others.Argument2 = nullptr;
      s->Parameters.Others.Argument3 = nullptr;
      s->Parameters.Others.Argument4 = nullptr;
      if (setup) setup(s);
    });
  }

  // Plugs a printer into the next port, starts its PDO and makes it the one
  // the test talks to.
  void plug(emu::PrinterDescription description) {
    device_ = &bus_->plug(std::move(description));
    pdo_ = device_->pdo();
    ASSERT_EQ(sendPnp(IRP_MN_START_DEVICE).status, STATUS_SUCCESS);
  }

  void TearDown() override {
    bus_.reset();
    EXPECT_EQ(machine_.finish(), "");
  }

  // Configures the printer; out and in are its bulk pipes.
  void configure(ULONG maximumTransferSize = 4096) {
    config_ = selectConfiguration(pdo_, fetchConfigurationDescriptor(pdo_), maximumTransferSize);
    ASSERT_EQ(config_.status, STATUS_SUCCESS);
    ASSERT_EQ(config_.info().NumberOfPipes, 2u);
    out_ = config_.pipe(0).PipeHandle;
    in_ = config_.pipe(1).PipeHandle;
  }

  // A set-power request for a device power state, from the power manager.
  NTSTATUS setDevicePower(DEVICE_POWER_STATE state) {
    POWER_STATE power;
    power.DeviceState = state;
    return machine_.pnp().sendPower(pdo_, IRP_MN_SET_POWER, DevicePowerState, power).status;
  }

  emu::UsbTransfer lastTransfer() const {
    const auto transfers = bus_->transfers();
    return transfers.empty() ? emu::UsbTransfer{} : transfers.back();
  }

  emu::Machine machine_;
  std::optional<emu::UsbBus> bus_;
  emu::UsbDevice* device_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  Configuration config_;
  USBD_PIPE_HANDLE out_ = nullptr;
  USBD_PIPE_HANDLE in_ = nullptr;
};

}  // namespace usbtest

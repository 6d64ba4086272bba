/*
 * Holds IRPs pending and lets the cancel routine decide who completes each one. IoSetCancelRoutine
 * hands the routine out once, so whoever gets it back non-null owns the completion, and whoever
 * gets null leaves the request to the canceller.
 */
#include "timeout_window.h"

#include "emu/threads.h"

namespace emu::testing {

namespace {

VOID NTAPI CancelHeld(PDEVICE_OBJECT, PIRP irp) {
  // IoCancelIrp calls a cancel routine with the cancel spin lock held; it has to be released
  // before the request is completed.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

}  // namespace

HoldingDevice::HoldingDevice() {
  device_ = script_.add([this](PDEVICE_OBJECT, PIRP irp) {
    received_++;
    held_ = irp;
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelHeld);
    // A cancel that came before the routine was set found nothing to call, so the request has to
    // be completed here.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
      irp->IoStatus.Status = STATUS_CANCELLED;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    return STATUS_PENDING;
  });
}

void HoldingDevice::completeInNextTimeoutWindow(NTSTATUS status) {
  emu::inNextWaitTimeoutWindow([this, status] {
    PIRP irp = held_;
    if (irp == nullptr) return;
    emu::Worker otherProcessor("other processor", DISPATCH_LEVEL);
    otherProcessor.post([irp, status] {
      // Ours only while the cancel routine has not been taken.
      if (IoSetCancelRoutine(irp, nullptr) == nullptr) return;
      irp->IoStatus.Status = status;
      irp->IoStatus.Information = 0;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
    });
    otherProcessor.drain();
  });
}

}  // namespace emu::testing

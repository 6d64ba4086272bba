// Completing IRPs in the kernel suites' scripted devices.
//
//   PDEVICE_OBJECT lower = script.add(emu::testing::completes(STATUS_SUCCESS, 3));
//   ...
//   return emu::testing::completeWith(irp, STATUS_CANCELLED);
#pragma once

#include <ntddk.h>

#include "script_driver.h"

namespace emu::testing {

// Completes the IRP with the status and Information given; returns the status,
// so a dispatch routine can return what it completed the IRP with.
inline NTSTATUS completeWith(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// A dispatch routine that completes every IRP so.
inline Dispatch completes(NTSTATUS status, ULONG_PTR information = 0) {
  return [=](PDEVICE_OBJECT, PIRP irp) { return completeWith(irp, status, information); };
}

}  // namespace emu::testing

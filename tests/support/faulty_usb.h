// Client routines of the USB bus written the way a function driver writes
// them, in a correct and (on purpose) a faulty form, to show the verifier's
// USB rules firing or staying quiet: URBs and transfer buffers from a given
// pool, pipe and port recovery in either order. Each routine runs at
// PASSIVE_LEVEL, sends threaded requests to the PDO and waits for them.
//
//   EXPECT_EQ(emu::testing::UsbBulkFromPool(pdo, out, NonPagedPool, PagedPool, 16, 0),
//             STATUS_SUCCESS);
//   EXPECT_EQ(machine.verifier().expect(emu::Rule::UsbBufferPaged), 1u);
#pragma once

#include <vector>

#include <ntddk.h>
#include <usb.h>

namespace emu::testing {

// A bulk transfer of `length` bytes on `pipe` whose URB comes from
// `urbPool` and whose TransferBuffer from `bufferPool`.
NTSTATUS UsbBulkFromPool(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, POOL_TYPE urbPool,
                         POOL_TYPE bufferPool, ULONG length, ULONG flags);
// A GET_DESCRIPTOR (device) control transfer, likewise.
NTSTATUS UsbDescriptorFromPool(PDEVICE_OBJECT pdo, POOL_TYPE urbPool, POOL_TYPE bufferPool);

enum class UsbRecovery {
  AbortThenResetPipe,  // correct: abort each pipe, then reset each
  ResetPipeOnly,       // faulty when transfers are pending on a pipe
  AbortThenResetPort,  // correct: abort each pipe, then reset the port
  ResetPortOnly,       // faulty when transfers are pending on the device
};

// Recovers the given pipes (a device's every pipe, for the port forms);
// the status of the last request.
NTSTATUS UsbRecover(PDEVICE_OBJECT pdo, const std::vector<USBD_PIPE_HANDLE>& pipes,
                    UsbRecovery how);

// One pipe request (ABORT_PIPE, RESET_PIPE ...) from non-paged pool.
NTSTATUS UsbPipeRequest(PDEVICE_OBJECT pdo, USHORT function, USBD_PIPE_HANDLE pipe);

}  // namespace emu::testing

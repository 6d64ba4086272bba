// A small function driver that breaks one Plug and Play rule on request, to
// show that the emulation's Plug and Play manager and verifier see it. It
// attaches above the PDO it is given, registers an interface of class
// GUID_FAULTY_PNP_INTERFACE (so a test can open it), forwards the start,
// handles removal, stop and surprise removal, and passes everything else
// down untouched, unless the fault chosen before its AddDevice says
// otherwise. With PnpFault::None it keeps every rule.
//
//   emu::testing::FaultyPnp::fault = emu::testing::PnpFault::FailRemove;
//   options.driverEntry = emu::testing::FaultyPnpDriverEntry;
//   emu::PnpManager pnp(options);
//   emu::Devnode &node = pnp.enumerate(pdo);
#pragma once

#include <ntddk.h>

namespace emu::testing {

// {3C52A1D4-9E0B-4B7A-8F25-6D1E4C0A7B93}
inline constexpr GUID GUID_FAULTY_PNP_INTERFACE = {
    0x3c52a1d4, 0x9e0b, 0x4b7a, {0x8f, 0x25, 0x6d, 0x1e, 0x4c, 0x0a, 0x7b, 0x93}};

enum class PnpFault {
  None,
  DeleteInSurpriseRemoval,  // detaches and deletes its device while handling the surprise removal
  FailRemove,               // cleans up at the remove but completes it with STATUS_UNSUCCESSFUL
  CompleteBusRequests,      // completes IDs, texts and unknown minor codes with STATUS_SUCCESS
  RemoveNotHandled,         // passes remove, stop and surprise removal down with their status as it came
  LeaveInitializing,        // leaves DO_DEVICE_INITIALIZING set after AddDevice
  PagableAboveNonPagable,   // sets DO_POWER_PAGABLE whatever the device below has
  BufferedAndDirect,        // sets both DO_BUFFERED_IO and DO_DIRECT_IO
  FdoForPdo,                // gives its own device to routines that take the PDO
};

struct FaultyPnp {
  static inline PnpFault fault = PnpFault::None;
  // Set by the start when it finished: what IoOpenDeviceRegistryKey
  // returned for the device given (the PDO, or the FDO under FdoForPdo).
  static inline NTSTATUS keyStatus = STATUS_PENDING;
};

NTSTATUS NTAPI FaultyPnpDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace emu::testing

// A small function driver for the power manager's tests: it attaches above
// the PDO it is given, forwards the start, handles removal, and passes
// power requests down, unless the script set before the transition says
// otherwise: refuse system queries from a state on, keep the first system
// set-power to a sleeping state until the test lets it go (a device that
// holds the transition up), or leave out PoStartNextPowerIrp (a device that
// blocks its own power queue). It can report a child device of its own.
// With the default script it keeps every rule.
//
//   emu::testing::PowerScript script;
//   script.refuseFrom = PowerSystemSleeping3;
//   emu::testing::PowerScript::current = &script;
//   options.driverEntry = emu::testing::PowerScriptDriverEntry;
//   emu::PnpManager pnp(options);
//   emu::Devnode &node = pnp.plug();
//   EXPECT_EQ(pnp.sleep(PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <ntddk.h>

namespace emu::testing {

struct PowerScript {
  static inline PowerScript *current = nullptr;

  // The faults below apply to the stack of this PDO only (nullptr: every
  // stack the driver is on).
  PDEVICE_OBJECT only = nullptr;
  // System queries for this state or deeper are refused with queryStatus.
  SYSTEM_POWER_STATE refuseFrom = PowerSystemMaximum;
  NTSTATUS queryStatus = STATUS_UNSUCCESSFUL;
  // Keeps the first system set-power to a sleeping state pending.
  bool holdSystemSet = false;
  // Completes system set-power requests with this status instead of
  // passing them down (STATUS_SUCCESS: passes them down).
  NTSTATUS systemSetStatus = STATUS_SUCCESS;
  // Calls PoStartNextPowerIrp for every power request it gets.
  bool startNext = true;
  // The function device reports one child device (started raw), which
  // succeeds every query- and set-power and refuses wait-wake. Set before
  // the plug.
  bool withChild = false;

  // What the driver saw: "IRP_MN_QUERY_POWER S3" (the child's: "child
  // IRP_MN_QUERY_POWER S3"), in order.
  std::vector<std::string> seen() const;
  // The set-power it keeps; nullptr when none.
  PIRP held() const;
  // Passes the kept request down (with PoStartNextPowerIrp first).
  void release();

  // The driver's side.
  void record(const std::string &what);
  void hold(PIRP irp, PDEVICE_OBJECT lower);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  PIRP held_ = nullptr;
  PDEVICE_OBJECT heldLower_ = nullptr;
};

NTSTATUS NTAPI PowerScriptDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace emu::testing

// The entry points of the emulated kernel that the bus uses to report a
// driver's misuse of the USB stack.
#pragma once

#include <string>

#include <wdm.h>

#include "emu/verifier.h"

namespace emu::detail {
void violation(Rule rule, const std::string &message, const void *irp);
// Records IrqlTooHigh when the current level is above 'maximum'.
void requireIrql(const char *routine, KIRQL maximum);
// Whether the address lies in a live block of paged pool.
bool inPagedPool(const void *address);
// The bus holds a wait-wake request until the wake or its cancel: the power
// manager's settling need not wait for the thread that sent it. The first
// is called with the bus's lock held, the second once it is released.
void waitWakeHeld(PIRP irp);
void waitWakeHeldNotify();
// The bus gives a wait-wake back (woken, cancelled, refused): it is on its
// way up to the driver that sent it, whose thread may still be in it.
void waitWakeReleased(PIRP irp);
}  // namespace emu::detail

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
}  // namespace emu::detail

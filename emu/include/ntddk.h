// The kernel interface a Plug and Play function driver sees through ntddk.h:
// everything of wdm.h; the emulation has nothing beyond it that a driver of
// this kind needs.
#pragma once

#include "wdm.h"

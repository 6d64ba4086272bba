// The USB driver interface as a client driver includes it: URBs, pipe and
// interface records (all in usb.h).
#pragma once

#include "usb.h"

// The USB 1.0-era descriptor header: the same descriptors as usbspec.h.
#pragma once

#include "usbspec.h"

// The USB 2.0 descriptor header: the descriptors live in usbspec.h.
#pragma once

#include "usbspec.h"

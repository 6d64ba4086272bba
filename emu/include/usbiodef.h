// Function numbers of the USB stack's internal control codes.
#pragma once

#ifndef _USBIODEF_H_EMU
#define _USBIODEF_H_EMU

#include "wdm.h"

#define USB_SUBMIT_URB 0
#define USB_RESET_PORT 1
#define USB_GET_ROOTHUB_PDO 3
#define USB_GET_PORT_STATUS 4
#define USB_ENABLE_PORT 5
#define USB_GET_HUB_COUNT 6
#define USB_CYCLE_PORT 7
#define USB_GET_HUB_NAME 8
#define USB_IDLE_NOTIFICATION 9
#define USB_GET_BUS_INFO 264
#define USB_GET_CONTROLLER_NAME 265

#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN

#endif

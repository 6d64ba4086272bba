// The mingw-w64 usbdlib.h declares the USB driver-interface routines
// (USBD_CreateConfigurationRequest, USBD_ParseConfigurationDescriptorEx ...)
// without C linkage, so C++ callers would ask the import library for
// mangled names it does not have. Give them C linkage here, for the Windows
// build only, and leave the platform header itself as it is.
#ifndef VODEVUZA_WIN_USBDLIB_H
#define VODEVUZA_WIN_USBDLIB_H

extern "C" {
#include_next <usbdlib.h>
}

#endif // VODEVUZA_WIN_USBDLIB_H

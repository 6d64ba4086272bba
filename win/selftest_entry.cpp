// Stand-in entry point for the Windows image while the driver's sources do
// not define DriverEntry yet: it lets the cross build, the link against the
// kernel import libraries and the image checks run from the first day. The
// build drops this file as soon as a driver source defines DriverEntry.
#include "cfk.h"

static VOID NTAPI SelftestUnload(PDRIVER_OBJECT DriverObject)
{
    UNREFERENCED_PARAMETER(DriverObject);
}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(RegistryPath);

    // Nothing to serve: refuse to load, so this image never pretends to be
    // the driver. The unload routine is set only to exercise a callback of
    // the platform's declared type.
    DriverObject->DriverUnload = SelftestUnload;
    return STATUS_NOT_IMPLEMENTED;
}

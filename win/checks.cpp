// Compile-time checks of the driver's headers against the platform's own
// kernel and USB headers, as the Windows compiler lays them out for 32-bit
// x86. Compiled, never linked: a failed check stops the Windows build.
#include <ntddk.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>

// Capture the driver's interface class GUID as a constant the compiler can
// evaluate. The platform headers above are already in, so the driver header
// below does not bring back the platform's own DEFINE_GUID.
#undef DEFINE_GUID
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                      \
    constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

#include "cfk.h"

namespace {

//
// Published 32-bit URB sizes: the bus driver checks Hdr.Length against them.
//
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 80);
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 80);
static_assert(sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST) == 80);
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 72);
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 24);
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 60);
static_assert(sizeof(DEVICE_CAPABILITIES) == 64);
static_assert(sizeof(void *) == 4 && sizeof(ULONG) == 4 && sizeof(WCHAR) == 2);

// The GET_STATUS functions the control interface names by number.
static_assert(URB_FUNCTION_GET_STATUS_FROM_DEVICE == 0x13);
static_assert(URB_FUNCTION_GET_STATUS_FROM_INTERFACE == 0x14);
static_assert(URB_FUNCTION_GET_STATUS_FROM_ENDPOINT == 0x15);

//
// Every control code three ways: the driver's macro, the platform's CTL_CODE
// of the published device type, function and method, and the literal value.
//
constexpr bool SameCode(ULONG Driver, ULONG Platform, ULONG Literal)
{
    return Driver == Platform && Platform == Literal;
}

#define CFK_CHECK_CODE(Name, DeviceType, Function, Method, Literal)                        \
    static_assert(SameCode(Name, CTL_CODE(DeviceType, Function, Method, FILE_ANY_ACCESS),  \
                           Literal),                                                       \
                  #Name " differs from the published control code")

CFK_CHECK_CODE(IOCTL_PAR_QUERY_DEVICE_ID, FILE_DEVICE_PARALLEL_PORT, 3, METHOD_BUFFERED, 0x0016000C);
CFK_CHECK_CODE(IOCTL_VORLA_GET_DEVICE_ID, FILE_DEVICE_UNKNOWN, 0, METHOD_BUFFERED, 0x00220000);
CFK_CHECK_CODE(IOCTL_VORLA_GET_PORT_STATUS, FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, 0x00220004);
CFK_CHECK_CODE(IOCTL_VORLA_SOFT_RESET, FILE_DEVICE_UNKNOWN, 2, METHOD_BUFFERED, 0x00220008);
CFK_CHECK_CODE(IOCTL_VORLA_GET_DEVICE_DESCRIPTOR, FILE_DEVICE_UNKNOWN, 3, METHOD_BUFFERED, 0x0022000C);
CFK_CHECK_CODE(IOCTL_VORLA_GET_CONFIG_DESCRIPTOR, FILE_DEVICE_UNKNOWN, 4, METHOD_BUFFERED, 0x00220010);
CFK_CHECK_CODE(IOCTL_VORLA_RESET_PIPE, FILE_DEVICE_UNKNOWN, 5, METHOD_BUFFERED, 0x00220014);
CFK_CHECK_CODE(IOCTL_VORLA_RESET_PORT, FILE_DEVICE_UNKNOWN, 7, METHOD_BUFFERED, 0x0022001C);
CFK_CHECK_CODE(IOCTL_VORLA_GET_DEVICE_STATUS, FILE_DEVICE_UNKNOWN, 8, METHOD_BUFFERED, 0x00220020);
CFK_CHECK_CODE(IOCTL_VORLA_GET_INTERFACE_STATUS, FILE_DEVICE_UNKNOWN, 9, METHOD_BUFFERED, 0x00220024);
CFK_CHECK_CODE(IOCTL_VORLA_GET_ENDPOINT_STATUS, FILE_DEVICE_UNKNOWN, 10, METHOD_BUFFERED, 0x00220028);
CFK_CHECK_CODE(IOCTL_VORLA_SET_USER_PARAMS, FILE_DEVICE_UNKNOWN, 11, METHOD_BUFFERED, 0x0022002C);
CFK_CHECK_CODE(IOCTL_VORLA_GET_VENDOR_FLAGS, FILE_DEVICE_UNKNOWN, 0x800, METHOD_NEITHER, 0x00222003);
CFK_CHECK_CODE(IOCTL_VORLA_GET_VENDOR_VALUE, FILE_DEVICE_UNKNOWN, 0x801, METHOD_NEITHER, 0x00222007);

// The two codes without a system buffer are the only METHOD_NEITHER ones.
static_assert(METHOD_FROM_CTL_CODE(IOCTL_VORLA_GET_VENDOR_FLAGS) == METHOD_NEITHER);
static_assert(METHOD_FROM_CTL_CODE(IOCTL_VORLA_GET_VENDOR_VALUE) == METHOD_NEITHER);

//
// The device interface class: {60026A3F-BC7C-4CFA-A65A-9D2A59AD26A2}.
//
constexpr bool IsInterfaceClass(const GUID &Guid)
{
    constexpr UCHAR Tail[8] = {0xA6, 0x5A, 0x9D, 0x2A, 0x59, 0xAD, 0x26, 0xA2};
    if (Guid.Data1 != 0x60026A3F || Guid.Data2 != 0xBC7C || Guid.Data3 != 0x4CFA) {
        return false;
    }
    for (int index = 0; index < 8; ++index) {
        if (Guid.Data4[index] != Tail[index]) {
            return false;
        }
    }
    return true;
}
static_assert(IsInterfaceClass(GUID_CLASS_VODEVUZA),
              "the driver's interface class GUID differs from the published one");

static_assert(CFK_POOL_TAG == ('W' | 'd' << 8 | 'm' << 16 | ' ' << 24), "pool tag is \"Wdm \"");

//
// Routines the platform calls back carry the platform's declared types,
// calling convention included (only this 32-bit build can tell).
//
[[maybe_unused]] constexpr PDRIVER_INITIALIZE kEntry = DriverEntry;
[[maybe_unused]] constexpr PDRIVER_ADD_DEVICE kAddDevice = CfkAddDevice;
[[maybe_unused]] constexpr PDRIVER_UNLOAD kUnload = CfkUnload;
[[maybe_unused]] constexpr PDRIVER_DISPATCH kDispatch[] = {
    CfkDispatchCreate, CfkDispatchClose, CfkDispatchRead,    CfkDispatchWrite,
    CfkDispatchDeviceControl, CfkDispatchPnp, CfkDispatchPower, CfkDispatchDefault,
};
[[maybe_unused]] constexpr PIO_COMPLETION_ROUTINE kCompletion[] = {
    CfkSyncCompletionRoutine,
    CfkIrpCompletionRoutine,
    CfkSimpleReadWrite_Complete,
    CfkAsyncReadWrite_Complete,
};

} // namespace

// The published layouts the driver depends on: on 32-bit x86 the structures
// must have the platform's sizes and offsets, since the same driver source
// builds against the platform's own headers.
#include <gtest/gtest.h>

#include <cstddef>

#include <ntddk.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>

namespace {

// Compares sizes, member offsets and constants from the headers with fixed numbers, so a drift in
// a declaration fails here rather than in a driver. Sizes run as tables: a row pairs the
// compiler's sizeof with the expected number and becomes one named test. Checks that depend on
// pointer width are skipped unless this flag finds 4-byte pointers; descriptors, fixed-width types
// and codes are checked on any build.
constexpr bool k32 = sizeof(void *) == 4;

struct SizeCase {
  const char *name;
  size_t actual;
  size_t x86;
};

#define SIZE_CASE(type, x86) SizeCase{#type, sizeof(type), x86}

class PublishedSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PublishedSize, MatchesThe32BitPlatform) {
  const SizeCase &c = GetParam();
  // GTEST_SKIP returns from the test, so wider pointers, which enlarge these structures, don't
  // count as failures.
  if (!k32) GTEST_SKIP() << "the platform sizes are those of 32-bit x86";
  EXPECT_EQ(c.actual, c.x86) << c.name;
}

// Test names may not hold spaces, so only letters and digits are kept: "struct _URB_HEADER"
// becomes "structURBHEADER". Two rows of one suite must not shrink to the same name.
std::string caseName(const ::testing::TestParamInfo<SizeCase> &info) {
  std::string name;
  for (const char *p = info.param.name; *p; ++p) {
    if ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9')) name += *p;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, PublishedSize,
    ::testing::Values(SIZE_CASE(DEVICE_CAPABILITIES, 64), SIZE_CASE(IRP, 112),
                      SIZE_CASE(IO_STACK_LOCATION, 36), SIZE_CASE(DEVICE_OBJECT, 184),
                      SIZE_CASE(DRIVER_OBJECT, 168), SIZE_CASE(FILE_OBJECT, 128), SIZE_CASE(MDL, 28),
                      SIZE_CASE(KEVENT, 16), SIZE_CASE(IO_STATUS_BLOCK, 8), SIZE_CASE(UNICODE_STRING, 8),
                      SIZE_CASE(KAPC, 48), SIZE_CASE(RTL_QUERY_REGISTRY_TABLE, 28)),
    caseName);

// The sizes include one trailing pipe entry: 16 + 20 = 36 for the interface, and 16 + 4 + 4 + 36 =
// 60 for the select-configuration request.
INSTANTIATE_TEST_SUITE_P(
    Urbs, PublishedSize,
    ::testing::Values(SIZE_CASE(struct _URB_CONTROL_DESCRIPTOR_REQUEST, 80),
                      SIZE_CASE(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, 80),
                      SIZE_CASE(struct _URB_CONTROL_GET_STATUS_REQUEST, 80),
                      SIZE_CASE(struct _URB_BULK_OR_INTERRUPT_TRANSFER, 72),
                      SIZE_CASE(struct _URB_PIPE_REQUEST, 24),
                      SIZE_CASE(struct _URB_SELECT_CONFIGURATION, 60),
                      SIZE_CASE(struct _URB_HEADER, 16), SIZE_CASE(USBD_PIPE_INFORMATION, 20),
                      SIZE_CASE(USBD_INTERFACE_INFORMATION, 36)),
    caseName);

// Wire layouts are the same everywhere.
TEST(PublishedLayout, UsbDescriptorsArePacked) {
  // Without packing, the 16-bit members would pad the configuration descriptor from 9 to 10 bytes
  // and the endpoint descriptor from 7 to 8.
  EXPECT_EQ(sizeof(USB_DEVICE_DESCRIPTOR), 18u);
  EXPECT_EQ(sizeof(USB_CONFIGURATION_DESCRIPTOR), 9u);
  EXPECT_EQ(sizeof(USB_INTERFACE_DESCRIPTOR), 9u);
  EXPECT_EQ(sizeof(USB_ENDPOINT_DESCRIPTOR), 7u);
  EXPECT_EQ(sizeof(USB_COMMON_DESCRIPTOR), 2u);
}

TEST(PublishedLayout, FixedWidthTypes) {
  // Some 64-bit hosts have an 8-byte long and a 4-byte wchar_t, so these types can't simply be
  // aliases of them.
  EXPECT_EQ(sizeof(ULONG), 4u);
  EXPECT_EQ(sizeof(LONG), 4u);
  EXPECT_EQ(sizeof(WCHAR), 2u);
  EXPECT_EQ(sizeof(USHORT), 2u);
  EXPECT_EQ(sizeof(LONGLONG), 8u);
  EXPECT_EQ(sizeof(LARGE_INTEGER), 8u);
  EXPECT_EQ(sizeof(ULONG_PTR), sizeof(void *));
  EXPECT_EQ(sizeof(NTSTATUS), 4u);
}

TEST(PublishedLayout, OffsetsTheDriverReadsOn32Bit) {
  if (!k32) GTEST_SKIP() << "32-bit offsets";
  EXPECT_EQ(offsetof(IRP, IoStatus), 0x18u);
  EXPECT_EQ(offsetof(IRP, CancelRoutine), 0x38u);
  EXPECT_EQ(offsetof(IRP, Tail.Overlay.CurrentStackLocation), 0x60u);
  EXPECT_EQ(offsetof(IO_STACK_LOCATION, DeviceObject), 0x14u);
  EXPECT_EQ(offsetof(IO_STACK_LOCATION, CompletionRoutine), 0x1Cu);
  EXPECT_EQ(offsetof(DEVICE_OBJECT, DeviceExtension), 0x28u);
  // The dispatch table ends the structure: 0x38 + 28 entries of 4 bytes = 168, the size expected
  // above.
  EXPECT_EQ(offsetof(DRIVER_OBJECT, MajorFunction), 0x38u);
  EXPECT_EQ(offsetof(DEVICE_CAPABILITIES, DeviceState), 0x10u);
  EXPECT_EQ(offsetof(URB, UrbSelectConfiguration.Interface.Pipes), 0x28u);
}

// Values that other parts of the system hard-code.
TEST(PublishedValues, CodesOfTheUsbStackAndTheKernel) {
  // CTL_CODE puts the device type in the high word, the function above bit 2 and the method in the
  // low two bits: 0x220013 is 0x22, function 4, method 3.
  EXPECT_EQ(IOCTL_INTERNAL_USB_SUBMIT_URB, 0x220003u);
  EXPECT_EQ(IOCTL_INTERNAL_USB_RESET_PORT, 0x220007u);
  EXPECT_EQ(IOCTL_INTERNAL_USB_GET_PORT_STATUS, 0x220013u);
  EXPECT_EQ(URB_FUNCTION_RESET_PIPE, 0x1E);
  EXPECT_EQ(URB_FUNCTION_VENDOR_INTERFACE, 0x18);
  EXPECT_EQ(URB_FUNCTION_CLASS_INTERFACE, 0x1B);
  EXPECT_EQ(USBD_STATUS_STALL_PID, (USBD_STATUS)0xC0000004);
  EXPECT_EQ(STATUS_MORE_PROCESSING_REQUIRED, (NTSTATUS)0xC0000016);
  EXPECT_EQ(IRP_MJ_MAXIMUM_FUNCTION, 0x1B);
  EXPECT_EQ(IRP_MN_QUERY_CAPABILITIES, 0x09);
  EXPECT_EQ(sizeof(IRP) + 3 * sizeof(IO_STACK_LOCATION), IoSizeOfIrp(3));
}

}  // namespace

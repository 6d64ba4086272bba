// The USBD library routines and the URB-building macros of the USB driver
// interface. The routines are implemented by the emulated USB stack.
#pragma once

#ifndef _USBDLIB_H_EMU
#define _USBDLIB_H_EMU

#include "usb.h"

// Helps a USB client driver describe its work in URBs and pick configurations and interfaces out
// of raw descriptors. The usual path is to parse the configuration descriptor, size or create a
// select-configuration request, submit it, and then fill transfer requests with the pipe handles
// it returned. The macros only write fields of a URB the caller owns; submitting it is a separate
// step. They expand to a bare brace block and evaluate urb once per field, so brace them under an
// if with an else, and pass a plain pointer.
EMU_BEGIN_C

typedef struct _USBD_INTERFACE_LIST_ENTRY {
  // The list given to USBD_CreateConfigurationRequestEx is an array of these pairs, ended by an
  // entry whose InterfaceDescriptor is NULL. The caller fills in this member; the routine sets
  // Interface to the matching record inside the URB it returns.
  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
  PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// Sets the fields named here and no others, so the rest of a reused URB keeps its old contents.
// The data is described either by transferBuffer or by transferBufferMDL, with the other one NULL.
// The direction and short-transfer choices travel in transferFlags.
#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer,      \
                                               transferBufferMDL, transferBufferLength,     \
                                               transferFlags, link)                         \
  {                                                                                         \
    (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                    \
    (urb)->UrbHeader.Length = (length);                                                     \
    (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                            \
    (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength);        \
    (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);              \
    (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                    \
    (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);                      \
    (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                     \
  }

#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex,           \
                                     languageId, transferBuffer, transferBufferMDL,         \
                                     transferBufferLength, link)                            \
  {                                                                                         \
    (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                    \
    (urb)->UrbHeader.Length = (length);                                                     \
    (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);       \
    (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);             \
    (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                   \
    (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                   \
    (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                           \
    (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                           \
    (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                    \
  }

// The op argument is the function code itself, so one macro serves device, interface and endpoint
// status. The transfer length is fixed at the two bytes of a USB status word, and the buffer must
// have room for them.
#define UsbBuildGetStatusRequest(urb, op, index, transferBuffer, transferBufferMDL, link)    \
  {                                                                                         \
    (urb)->UrbHeader.Function = (op);                                                       \
    (urb)->UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);               \
    (urb)->UrbControlGetStatusRequest.TransferBufferLength = sizeof(USHORT);                \
    (urb)->UrbControlGetStatusRequest.TransferBufferMDL = (transferBufferMDL);              \
    (urb)->UrbControlGetStatusRequest.TransferBuffer = (transferBuffer);                    \
    (urb)->UrbControlGetStatusRequest.Index = (index);                                      \
    (urb)->UrbControlGetStatusRequest.UrbLink = (link);                                     \
  }

#define UsbBuildFeatureRequest(urb, op, featureSelector, index, link)                       \
  {                                                                                         \
    (urb)->UrbHeader.Function = (op);                                                       \
    (urb)->UrbHeader.Length = sizeof(struct _URB_CONTROL_FEATURE_REQUEST);                  \
    (urb)->UrbControlFeatureRequest.FeatureSelector = (featureSelector);                    \
    (urb)->UrbControlFeatureRequest.Index = (index);                                        \
    (urb)->UrbControlFeatureRequest.UrbLink = (link);                                       \
  }

// A null configurationDescriptor puts the device in its unconfigured state. Otherwise the
// interface records that follow in the URB must be filled separately, since this macro does not
// touch them.
#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor)            \
  {                                                                                         \
    (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;                          \
    (urb)->UrbHeader.Length = (length);                                                     \
    (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor);      \
  }

// Interface.Length covers just the interface record, so the URB header and the configuration
// handle are taken off the total: the length passed in must therefore be the full size, as
// GET_SELECT_INTERFACE_REQUEST_SIZE computes it. The result is cut to a USHORT.
#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber,   \
                                       alternateSetting)                                    \
  {                                                                                         \
    (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;                              \
    (urb)->UrbHeader.Length = (length);                                                     \
    (urb)->UrbSelectInterface.Interface.AlternateSetting = (alternateSetting);              \
    (urb)->UrbSelectInterface.Interface.InterfaceNumber = (interfaceNumber);                \
    (urb)->UrbSelectInterface.Interface.Length =                                            \
        (USHORT)((length) - sizeof(struct _URB_HEADER) - sizeof(USBD_CONFIGURATION_HANDLE)); \
    (urb)->UrbSelectInterface.ConfigurationHandle = (configurationHandle);                  \
  }

#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedbits, request, value, \
                              index, transferBuffer, transferBufferMDL,                     \
                              transferBufferLength, link)                                   \
  {                                                                                         \
    (urb)->UrbHeader.Function = (cmd);                                                      \
    (urb)->UrbHeader.Length = (length);                                                     \
    (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);      \
    (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);            \
    (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                  \
    (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedbits);           \
    (urb)->UrbControlVendorClassRequest.Request = (request);                                \
    (urb)->UrbControlVendorClassRequest.Value = (value);                                    \
    (urb)->UrbControlVendorClassRequest.Index = (index);                                    \
    (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                    \
    (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                   \
  }

#define URB_STATUS(urb) ((urb)->UrbHeader.Status)

// The fixed structure already holds one interface record with one pipe, and each added interface
// record brings one pipe of its own. For 2 interfaces and 5 pipes, this adds 1 interface record
// and 5 - 2 = 3 pipe records.
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes)                  \
  (sizeof(struct _URB_SELECT_CONFIGURATION) +                                               \
   (((totalInterfaces) - 1) * sizeof(USBD_INTERFACE_INFORMATION)) +                         \
   (((totalPipes) - (totalInterfaces)) * sizeof(USBD_PIPE_INFORMATION)))

#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes) \
  (sizeof(struct _URB_SELECT_INTERFACE) + (((totalPipes) - 1) * sizeof(USBD_PIPE_INFORMATION)))

// The size of one interface record with its pipes. Its built-in pipe is subtracted at the end: 3
// endpoints add two pipe records, and 0 endpoints give a record one pipe shorter than the
// structure.
#define GET_USBD_INTERFACE_SIZE(numEndpoints)                                              \
  (sizeof(USBD_INTERFACE_INFORMATION) + (sizeof(USBD_PIPE_INFORMATION) * (numEndpoints)) - \
   sizeof(USBD_PIPE_INFORMATION))

// Adds n whole packet records to the full structure size, without taking off a built-in one as the
// other size macros do.
#define GET_ISO_URB_SIZE(n) \
  (sizeof(struct _URB_ISOCH_TRANSFER) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * (n))

DECLSPEC_IMPORT VOID NTAPI USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation);

// Looks for the interface with this number and this alternate setting, and returns NULL when the
// descriptor has none. The result points into the caller's descriptor buffer, so it is valid no
// longer than that buffer.
DECLSPEC_IMPORT PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptor(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, UCHAR InterfaceNumber,
    UCHAR AlternateSetting);

// Allocates (from non-paged pool; the caller frees it with ExFreePool) a
// select-configuration URB for the first alternate setting of every
// interface of the descriptor; *Siz receives its length.
DECLSPEC_IMPORT PURB NTAPI USBD_CreateConfigurationRequest(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PUSHORT Siz);

// Searches from StartPosition, which must lie inside the buffer, for the first descriptor of the
// given type. Returns NULL when the end is reached without a match.
DECLSPEC_IMPORT PUSB_COMMON_DESCRIPTOR NTAPI USBD_ParseDescriptors(PVOID DescriptorBuffer,
                                                                  ULONG TotalLength,
                                                                  PVOID StartPosition,
                                                                  LONG DescriptorType);

// -1 in a search argument matches any value.
DECLSPEC_IMPORT PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol);

// Unlike USBD_CreateConfigurationRequest, the caller chooses the alternate settings through the
// list. A null result means the URB could not be allocated; otherwise the caller frees it with
// ExFreePool after reading the handles.
DECLSPEC_IMPORT PURB NTAPI USBD_CreateConfigurationRequestEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
    PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

// Counts the interface descriptor together with the endpoint descriptors that belong to it,
// looking no further than BufferEnd.
DECLSPEC_IMPORT ULONG NTAPI USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor,
                                                    PUCHAR BufferEnd);

EMU_END_C

#endif

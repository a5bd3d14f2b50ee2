// Stand-in for the USBD client library header: configuration request
// building, descriptor parsing, the URB build helpers and the client handle.
#pragma once

#include <wdm.h>

#include "usb.h"
#include "usbdi.h"

// Helps a client go from a raw configuration descriptor to a configured device and then build
// requests. The parse functions find the wanted interfaces, a list of these goes to
// USBD_CreateConfigurationRequestEx, and the resulting URB is sent to the stack, which fills in
// the handles. The UsbBuild macros then fill caller-owned URBs for transfers and control requests,
// and the size macros tell how much memory variable-length ones take. The USBD_HANDLE functions
// stand apart: create a handle, query capabilities with it, close it.
struct _DEVICE_OBJECT;

// The list is an array closed by an entry without a descriptor, so two interfaces take three
// entries. Interface points into the request's memory and dangles once that is freed; copy the
// pipe handles out first.
typedef struct _USBD_INTERFACE_LIST_ENTRY {
  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;  // in; none ends the list
  PUSBD_INTERFACE_INFORMATION Interface;          // out: points into the request
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// Expands to the field itself, so it can be assigned as well as read. The result is meaningful
// after the request has completed.
#define URB_STATUS(urb) ((urb)->UrbHeader.Status)

// sizeof already covers one interface with one pipe. Each further interface brings one more pipe
// along, hence the difference in the last term. Two interfaces with five pipes: 88 + 48 + 3 * 24 =
// 208, the same as a 40-byte head plus records of 72 and 96 bytes.
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes)                      \
  (sizeof(struct _URB_SELECT_CONFIGURATION) +                                                   \
   ((totalInterfaces) - 1) * sizeof(USBD_INTERFACE_INFORMATION) +                               \
   ((totalPipes) - (totalInterfaces)) * sizeof(USBD_PIPE_INFORMATION))

// Three pipes give 80 + 2 * 24 = 128 bytes. Count the pipes of the alternate setting being
// selected, not of the current one.
#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes) \
  (sizeof(struct _URB_SELECT_INTERFACE) + ((totalPipes) - 1) * sizeof(USBD_PIPE_INFORMATION))

// Adds the pipes before taking off the one sizeof includes, so an interface without endpoints
// gives 48 + 0 - 24 = 24 with no negative step between. The result suits the Length of an
// interface record.
#define GET_USBD_INTERFACE_SIZE(numEndpoints) \
  (sizeof(USBD_INTERFACE_INFORMATION) + sizeof(USBD_PIPE_INFORMATION) * (numEndpoints) - sizeof(USBD_PIPE_INFORMATION))

// As the real header has it: one packet descriptor more than needed.
#define GET_ISO_URB_SIZE(n) (sizeof(struct _URB_ISOCH_TRANSFER) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * (n))

// Fills in just the listed fields and leaves the rest of the URB as it was, so clear the memory
// beforehand. As in the other build macros, urb is evaluated once per assignment: pass a plain
// pointer, not an expression with side effects. The do/while (0) makes the macro one statement,
// usable in an unbraced if.
#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer, transferBufferMDL,     \
                                               transferBufferLength, transferFlags, link)                    \
  do {                                                                                                        \
    (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                                      \
    (urb)->UrbHeader.Length = (length);                                                                       \
    (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                                              \
    (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength);                          \
    (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);                                \
    (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                                      \
    (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);                                        \
    (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                                       \
  } while (0)

// Fixes the function to the device recipient; for an interface or endpoint descriptor, change
// Function afterwards. languageId matters for string descriptors and is otherwise zero.
#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, transferBuffer, \
                                     transferBufferMDL, transferBufferLength, link)                           \
  do {                                                                                                        \
    (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                                      \
    (urb)->UrbHeader.Length = (length);                                                                       \
    (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);                         \
    (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);                               \
    (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                                     \
    (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                                     \
    (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                                             \
    (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                                             \
    (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                                      \
  } while (0)

// op is one of the GET_STATUS function codes and thereby names the recipient. The length is fixed
// at two bytes, so the buffer or MDL must hold a USHORT.
#define UsbBuildGetStatusRequest(urb, op, index, transferBuffer, transferBufferMDL, link) \
  do {                                                                                   \
    (urb)->UrbHeader.Function = (op);                                                    \
    (urb)->UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);            \
    (urb)->UrbControlGetStatusRequest.TransferBufferLength = sizeof(USHORT);             \
    (urb)->UrbControlGetStatusRequest.TransferBufferMDL = (transferBufferMDL);           \
    (urb)->UrbControlGetStatusRequest.TransferBuffer = (transferBuffer);                 \
    (urb)->UrbControlGetStatusRequest.Index = (index);                                   \
    (urb)->UrbControlGetStatusRequest.UrbLink = (link);                                  \
  } while (0)

// Serves both setting and clearing, since op carries the action as well as the recipient. No
// buffer is passed because there is no data stage.
#define UsbBuildFeatureRequest(urb, op, featureSelector, index, link)        \
  do {                                                                       \
    (urb)->UrbHeader.Function = (op);                                        \
    (urb)->UrbHeader.Length = sizeof(struct _URB_CONTROL_FEATURE_REQUEST);   \
    (urb)->UrbControlFeatureRequest.FeatureSelector = (featureSelector);     \
    (urb)->UrbControlFeatureRequest.Index = (index);                         \
    (urb)->UrbControlFeatureRequest.UrbLink = (link);                        \
  } while (0)

// Writes neither the interface records nor ConfigurationHandle: the records must be prepared
// separately, and the handle is a result. With a null configurationDescriptor the request
// unconfigures the device and needs no records.
#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor)      \
  do {                                                                                \
    (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;                    \
    (urb)->UrbHeader.Length = (length);                                               \
    (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor); \
  } while (0)

// Takes the 24-byte header and the 8-byte handle off length to get the interface record's own
// Length: 128 - 32 = 96 for three pipes, which is 24 + 3 * 24. length is used twice, so it must
// have no side effects. MaximumTransferSize and PipeFlags of the pipes are left for the caller to
// set.
#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber, alternateSetting)     \
  do {                                                                                                          \
    (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;                                                  \
    (urb)->UrbHeader.Length = (length);                                                                         \
    (urb)->UrbSelectInterface.Interface.AlternateSetting = (alternateSetting);                                  \
    (urb)->UrbSelectInterface.Interface.InterfaceNumber = (interfaceNumber);                                    \
    (urb)->UrbSelectInterface.Interface.Length =                                                                \
        (USHORT)((length) - sizeof(struct _URB_HEADER) - sizeof(USBD_CONFIGURATION_HANDLE));                    \
    (urb)->UrbSelectInterface.ConfigurationHandle = (configurationHandle);                                      \
  } while (0)

// Serves class requests too; cmd chooses between class and vendor and names the recipient. The
// direction comes from transferFlags, so an IN request must include USBD_TRANSFER_DIRECTION_IN.
#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedbits, request, value, index, transferBuffer, \
                              transferBufferMDL, transferBufferLength, link)                                       \
  do {                                                                                                             \
    (urb)->UrbHeader.Function = (cmd);                                                                             \
    (urb)->UrbHeader.Length = (length);                                                                            \
    (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);                             \
    (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);                                   \
    (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                                         \
    (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedbits);                                  \
    (urb)->UrbControlVendorClassRequest.Request = (request);                                                       \
    (urb)->UrbControlVendorClassRequest.Value = (value);                                                           \
    (urb)->UrbControlVendorClassRequest.Index = (index);                                                           \
    (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                                           \
    (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                                          \
  } while (0)

// Client handle of the newer USBD library.
typedef struct USBD_HANDLE__ {
  int unused;
} *USBD_HANDLE;

#define USBD_CLIENT_CONTRACT_VERSION_INVALID 0xFFFFFFFF
// Value to pass as USBDClientContractVersion when creating a handle.
#define USBD_CLIENT_CONTRACT_VERSION_602 0x602

// {81A885A6-F239-42A2-8397-A5D95BEA6953}
DEFINE_GUID(GUID_USB_CAPABILITY_DEVICE_CONNECTION_HIGH_SPEED_COMPATIBLE, 0x81a885a6, 0xf239, 0x42a2, 0x83, 0x97,
            0xa5, 0xd9, 0x5b, 0xea, 0x69, 0x53);
// {8A2F776C-9BD0-4F29-9771-C7A38846D4C7}
DEFINE_GUID(GUID_USB_CAPABILITY_DEVICE_CONNECTION_SUPER_SPEED_COMPATIBLE, 0x8a2f776c, 0x9bd0, 0x4f29, 0x97, 0x71,
            0xc7, 0xa3, 0x88, 0x46, 0xd4, 0xc7);

EXTERN_C VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation);

// Looks for an exact match of interface number and alternate setting; use the Ex form to search by
// class or to go on from an earlier hit. Check the result for null before use.
EXTERN_C PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, UCHAR InterfaceNumber, UCHAR AlternateSetting);

// Any of InterfaceNumber .. InterfaceProtocol may be -1 (do not care). The
// search starts at StartPosition and stays inside wTotalLength.
EXTERN_C PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol);

// First descriptor of DescriptorType (-1: any) at or after StartPosition that
// lies wholly inside the buffer; none when a zero or overlong bLength is met.
EXTERN_C PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                                      PVOID StartPosition, LONG DescriptorType);

// Pool-allocated select-configuration request for the listed interfaces; each
// entry's Interface is set to its record inside the request. Free with
// ExFreePool.
EXTERN_C PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

// Leaves the interface records for the caller to fill in, whereas the Ex form takes them from a
// list. Siz receives the size of the request in bytes.
EXTERN_C PURB USBD_CreateConfigurationRequest(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                              PUSHORT Siz);

// Counts the interface descriptor together with the descriptors that belong to it; BufferEnd
// bounds the walk, so it must point to the end of the configuration data.
EXTERN_C ULONG USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PUCHAR BufferEnd);

// Must succeed before the handle is used in the two calls below; each handle created needs one
// USBD_CloseHandle.
EXTERN_C NTSTATUS USBD_CreateHandle(struct _DEVICE_OBJECT *DeviceObject, struct _DEVICE_OBJECT *TargetDeviceObject,
                                    ULONG USBDClientContractVersion, ULONG PoolTag, USBD_HANDLE *USBDHandle);

// The answer is mainly the returned NTSTATUS: for the two connection-speed GUIDs above, success
// means the capability is present, and no output buffer is needed.
EXTERN_C NTSTATUS USBD_QueryUsbCapability(USBD_HANDLE USBDHandle, const GUID *CapabilityType,
                                          ULONG OutputBufferLength, PUCHAR OutputBuffer, PULONG ResultLength);

// Ends the handle's life; make it the last call, after outstanding use of the handle has finished.
EXTERN_C VOID USBD_CloseHandle(USBD_HANDLE USBDHandle);

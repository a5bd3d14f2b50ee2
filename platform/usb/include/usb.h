// Stand-in for the Windows USB request block header: URB layouts (the real
// 64-bit ones), URB function codes, USBD status values and transfer flags.
#pragma once

#include <wdm.h>

#include "usbspec.h"

// Describes USB requests as one union, URB, whose members share a 24-byte header; the header's
// Function code tells which member the rest of the memory holds. A client fills in that member,
// sends it as Argument1 of an IRP and reads Status back, sorting it with USBD_SUCCESS,
// USBD_PENDING and USBD_ERROR. Selecting a configuration comes first, because it yields the
// configuration, interface and pipe handles that later requests carry. Transfer and control
// members keep the host controller area at offset 64 and any further fields from offset 128, so
// field order and padding are part of the contract, pinned by the assertions at the end.
struct _MDL;
struct _URB;

// Families are kept apart by range: OHCI from 100, UHCI from 200, EHCI from 1000. Enumerators
// without a value count on from the one before, so OHCI_Hydra is 101 and OHCI_NEC 102, and
// inserting one between them would renumber the second. The UHCI_VIA_x names add their hexadecimal
// suffix to 250: x0E gives 250 + 14 = 264.
typedef enum _USB_CONTROLLER_FLAVOR {
  USB_HcGeneric = 0,
  OHCI_Generic = 100,
  OHCI_Hydra,
  OHCI_NEC,
  UHCI_Generic = 200,
  UHCI_Piix4 = 201,
  UHCI_Piix3 = 202,
  UHCI_Ich2 = 203,
  UHCI_Reserved204 = 204,
  UHCI_Ich1 = 205,
  UHCI_Ich3m = 206,
  UHCI_Ich4 = 207,
  UHCI_Ich5 = 208,
  UHCI_Ich6 = 209,
  UHCI_Intel = 249,
  UHCI_VIA = 250,
  UHCI_VIA_x01 = 251,
  UHCI_VIA_x02 = 252,
  UHCI_VIA_x03 = 253,
  UHCI_VIA_x04 = 254,
  UHCI_VIA_x0E_FIFO = 264,
  EHCI_Generic = 1000,
  EHCI_NEC = 2000,
  EHCI_Lucent = 3000,
  EHCI_NVIDIA_Tegra2 = 4000,
  EHCI_NVIDIA_Tegra3 = 4001,
  EHCI_Intel_Medfield = 5001
} USB_CONTROLLER_FLAVOR;

// A device answers at address 0 from bus reset until it is assigned its own, so two devices must
// not be in that state on one bus at the same time.
#define USB_DEFAULT_DEVICE_ADDRESS 0
#define USB_DEFAULT_ENDPOINT_ADDRESS 0
// 64 bytes is the largest packet endpoint zero may use at full or high speed; the real size is
// known once bMaxPacketSize0 has been read.
#define USB_DEFAULT_MAX_PACKET 64

// The URB travels in argument 1 of the internal device-control stack location.
#define URB_FROM_IRP(Irp) ((PURB)(IoGetCurrentIrpStackLocation(Irp))->Parameters.Others.Argument1)

// URB functions.
#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
// Uses UrbSelectInterface and needs the handle that an earlier select-configuration request
// returned.
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
// Abort and the pipe resets need no more than a pipe handle, so they travel in the short
// UrbPipeRequest form.
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL 0x0003
#define URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL 0x0004
#define URB_FUNCTION_GET_FRAME_LENGTH 0x0005
#define URB_FUNCTION_SET_FRAME_LENGTH 0x0006
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER 0x0007
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE 0x000C
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE 0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE 0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT 0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE 0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE 0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT 0x0012
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE 0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE 0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT 0x0015
#define URB_FUNCTION_RESERVED_0X0016 0x0016
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
#define URB_FUNCTION_RESERVE_0X001D 0x001D
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
// The OTHER codes lie apart from their device, interface and endpoint siblings (class has 0x001A
// to 0x001C, then 0x001F), so a recipient can't be found by adding to a base code.
#define URB_FUNCTION_CLASS_OTHER 0x001F
#define URB_FUNCTION_VENDOR_OTHER 0x0020
#define URB_FUNCTION_GET_STATUS_FROM_OTHER 0x0021
#define URB_FUNCTION_CLEAR_FEATURE_TO_OTHER 0x0022
#define URB_FUNCTION_SET_FEATURE_TO_OTHER 0x0023
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT 0x0024
#define URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT 0x0025
#define URB_FUNCTION_GET_CONFIGURATION 0x0026
#define URB_FUNCTION_GET_INTERFACE 0x0027
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE 0x0028
#define URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE 0x0029
#define URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR 0x002A
// Numbering has holes from here on: 0x002B to 0x002F and 0x0033 to 0x0034 are not defined, so a
// table indexed by function code must allow for them. This code and the next split the work of
// 0x001E into resetting the host's pipe state and clearing the endpoint's stall.
#define URB_FUNCTION_SYNC_RESET_PIPE 0x0030
#define URB_FUNCTION_SYNC_CLEAR_STALL 0x0031
#define URB_FUNCTION_CONTROL_TRANSFER_EX 0x0032
#define URB_FUNCTION_OPEN_STATIC_STREAMS 0x0035
#define URB_FUNCTION_CLOSE_STATIC_STREAMS 0x0036
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER_USING_CHAINED_MDL 0x0037
#define URB_FUNCTION_ISOCH_TRANSFER_USING_CHAINED_MDL 0x0038

// Resolves to 0x001E, which clears the endpoint's stall as well, not to the host-side reset
// 0x0030.
#define URB_FUNCTION_RESET_PIPE URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL

// Transfer flags.
#define USBD_TRANSFER_DIRECTION 0x00000001
#define USBD_SHORT_TRANSFER_OK 0x00000002
// Lets the stack choose StartFrame; without it the caller's own StartFrame counts and is bound by
// USBD_ISO_START_FRAME_RANGE.
#define USBD_START_ISO_TRANSFER_ASAP 0x00000004
#define USBD_DEFAULT_PIPE_TRANSFER 0x00000008

// Direction is bit 0, so the result is 0 or 1 and compares directly with the two values below:
// flags 0x3 (IN, short transfer allowed) give 1.
#define USBD_TRANSFER_DIRECTION_FLAG(flags) ((flags) & USBD_TRANSFER_DIRECTION)
#define USBD_TRANSFER_DIRECTION_OUT 0
#define USBD_TRANSFER_DIRECTION_IN 1

// The four flags make 0xF. A new flag must be added here too, or a check against this mask would
// treat it as invalid.
#define VALID_TRANSFER_FLAGS_MASK \
  (USBD_SHORT_TRANSFER_OK | USBD_TRANSFER_DIRECTION | USBD_START_ISO_TRANSFER_ASAP | USBD_DEFAULT_PIPE_TRANSFER)

// A start frame must lie within this many frames of the current one.
#define USBD_ISO_START_FRAME_RANGE 1024

// USBD status: bits 31:30 are the state (00 success, 01 pending, 1x error).
typedef LONG USBD_STATUS;

// Tests just the sign bit, so a pending status (0x40000000) passes too; test USBD_PENDING first
// where the difference matters. Keep the type name in its own parentheses: usbdi.h also defines a
// function-like macro USBD_STATUS, and USBD_STATUS(x) would expand to that and strip the state
// bits.
#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
// The ULONG cast makes the shift bring in zeros: 0x40000000 gives 1 and matches, 0xC0000004 gives
// 3 and does not.
#define USBD_PENDING(Status) ((ULONG)(Status) >> 30 == 1)
#define USBD_ERROR(Status) ((USBD_STATUS)(Status) < 0)

#define USBD_STATUS_SUCCESS ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING ((USBD_STATUS)0x40000000L)

// Errors reported by the host controller for a transaction.
#define USBD_STATUS_CRC ((USBD_STATUS)0xC0000001L)
#define USBD_STATUS_BTSTUFF ((USBD_STATUS)0xC0000002L)
#define USBD_STATUS_DATA_TOGGLE_MISMATCH ((USBD_STATUS)0xC0000003L)
#define USBD_STATUS_STALL_PID ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_PID_CHECK_FAILURE ((USBD_STATUS)0xC0000006L)
#define USBD_STATUS_UNEXPECTED_PID ((USBD_STATUS)0xC0000007L)
#define USBD_STATUS_DATA_OVERRUN ((USBD_STATUS)0xC0000008L)
#define USBD_STATUS_DATA_UNDERRUN ((USBD_STATUS)0xC0000009L)
#define USBD_STATUS_RESERVED1 ((USBD_STATUS)0xC000000AL)
#define USBD_STATUS_RESERVED2 ((USBD_STATUS)0xC000000BL)
#define USBD_STATUS_BUFFER_OVERRUN ((USBD_STATUS)0xC000000CL)
#define USBD_STATUS_BUFFER_UNDERRUN ((USBD_STATUS)0xC000000DL)
#define USBD_STATUS_NOT_ACCESSED ((USBD_STATUS)0xC000000FL)
#define USBD_STATUS_FIFO ((USBD_STATUS)0xC0000010L)
#define USBD_STATUS_XACT_ERROR ((USBD_STATUS)0xC0000011L)
#define USBD_STATUS_BABBLE_DETECTED ((USBD_STATUS)0xC0000012L)
#define USBD_STATUS_DATA_BUFFER_ERROR ((USBD_STATUS)0xC0000013L)
#define USBD_STATUS_NO_PING_RESPONSE ((USBD_STATUS)0xC0000014L)
#define USBD_STATUS_INVALID_STREAM_TYPE ((USBD_STATUS)0xC0000015L)
#define USBD_STATUS_INVALID_STREAM_ID ((USBD_STATUS)0xC0000016L)
#define USBD_STATUS_ENDPOINT_HALTED ((USBD_STATUS)0xC0000030L)

// Errors reported by the driver stack for a request.
#define USBD_STATUS_INVALID_URB_FUNCTION ((USBD_STATUS)0x80000200L)
// Values that start with 0x8 have bit 30 clear. USBD_ERROR accepts them, but USBD_HALTED in
// usbdi.h wants both top bits set and does not.
#define USBD_STATUS_INVALID_PARAMETER ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_ERROR_BUSY ((USBD_STATUS)0x80000400L)
#define USBD_STATUS_INVALID_PIPE_HANDLE ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_NO_BANDWIDTH ((USBD_STATUS)0x80000700L)
#define USBD_STATUS_INTERNAL_HC_ERROR ((USBD_STATUS)0x80000800L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER ((USBD_STATUS)0x80000900L)
#define USBD_STATUS_BAD_START_FRAME ((USBD_STATUS)0xC0000A00L)
#define USBD_STATUS_ISOCH_REQUEST_FAILED ((USBD_STATUS)0xC0000B00L)
#define USBD_STATUS_FRAME_CONTROL_OWNED ((USBD_STATUS)0xC0000C00L)
#define USBD_STATUS_FRAME_CONTROL_NOT_OWNED ((USBD_STATUS)0xC0000D00L)
#define USBD_STATUS_NOT_SUPPORTED ((USBD_STATUS)0xC0000E00L)
#define USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR ((USBD_STATUS)0xC0000F00L)
// Same value as the spelling above, so a switch can list just one of the two as a case.
#define USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR ((USBD_STATUS)0xC0000F00L)
#define USBD_STATUS_INSUFFICIENT_RESOURCES ((USBD_STATUS)0xC0001000L)
#define USBD_STATUS_SET_CONFIG_FAILED ((USBD_STATUS)0xC0002000L)
#define USBD_STATUS_BUFFER_TOO_SMALL ((USBD_STATUS)0xC0003000L)
#define USBD_STATUS_INTERFACE_NOT_FOUND ((USBD_STATUS)0xC0004000L)
#define USBD_STATUS_INAVLID_PIPE_FLAGS ((USBD_STATUS)0xC0005000L)
#define USBD_STATUS_TIMEOUT ((USBD_STATUS)0xC0006000L)
#define USBD_STATUS_DEVICE_GONE ((USBD_STATUS)0xC0007000L)
#define USBD_STATUS_STATUS_NOT_MAPPED ((USBD_STATUS)0xC0008000L)
#define USBD_STATUS_HUB_INTERNAL_ERROR ((USBD_STATUS)0xC0009000L)
#define USBD_STATUS_CANCELED ((USBD_STATUS)0xC0010000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_BY_HW ((USBD_STATUS)0xC0020000L)
#define USBD_STATUS_ISO_TD_ERROR ((USBD_STATUS)0xC0030000L)
#define USBD_STATUS_ISO_NA_LATE_USBPORT ((USBD_STATUS)0xC0040000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_LATE ((USBD_STATUS)0xC0050000L)
// Descriptor errors share this base and keep the reason in the low four bits: 0xC0100009 masked
// with 0xFFFFFFF0 gives 0xC0100000.
#define USBD_STATUS_BAD_DESCRIPTOR ((USBD_STATUS)0xC0100000L)
#define USBD_STATUS_BAD_DESCRIPTOR_BLEN ((USBD_STATUS)0xC0100001L)
#define USBD_STATUS_BAD_DESCRIPTOR_TYPE ((USBD_STATUS)0xC0100002L)
#define USBD_STATUS_BAD_INTERFACE_DESCRIPTOR ((USBD_STATUS)0xC0100003L)
#define USBD_STATUS_BAD_ENDPOINT_DESCRIPTOR ((USBD_STATUS)0xC0100004L)
#define USBD_STATUS_BAD_INTERFACE_ASSOC_DESCRIPTOR ((USBD_STATUS)0xC0100005L)
#define USBD_STATUS_BAD_CONFIG_DESC_LENGTH ((USBD_STATUS)0xC0100006L)
#define USBD_STATUS_BAD_NUMBER_OF_INTERFACES ((USBD_STATUS)0xC0100007L)
#define USBD_STATUS_BAD_NUMBER_OF_ENDPOINTS ((USBD_STATUS)0xC0100008L)
#define USBD_STATUS_BAD_ENDPOINT_ADDRESS ((USBD_STATUS)0xC0100009L)

// These three handles are plain PVOIDs, so the compiler does not notice one passed in place of
// another. Treat them as opaque and take them from a completed select request.
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 0xFFFFFFFF

typedef struct _USBD_VERSION_INFORMATION {
  ULONG USBDI_Version;
  // Binary-coded decimal: USB 2.0 reads as 0x0200.
  ULONG Supported_USB_Version;
} USBD_VERSION_INFORMATION, *PUSBD_VERSION_INFORMATION;

// The order matches the transfer type in the low two bits of an endpoint descriptor's bmAttributes
// (0 control, 1 isochronous, 2 bulk, 3 interrupt), so those bits convert directly; reordering
// would break that.
typedef enum _USBD_PIPE_TYPE {
  UsbdPipeTypeControl,
  UsbdPipeTypeIsochronous,
  UsbdPipeTypeBulk,
  UsbdPipeTypeInterrupt
} USBD_PIPE_TYPE;

// Yields the direction bit itself, not 1: endpoint 0x81 gives 0x80 and endpoint 0x02 gives 0. Test
// it for nonzero and don't compare it with USBD_TRANSFER_DIRECTION_IN.
#define USBD_PIPE_DIRECTION_IN(pipeInformation) ((pipeInformation)->EndpointAddress & USB_ENDPOINT_DIRECTION_MASK)

typedef struct _USBD_DEVICE_INFORMATION {
  ULONG OffsetNext;
  PVOID UsbdDeviceHandle;
  USB_DEVICE_DESCRIPTOR DeviceDescriptor;
} USBD_DEVICE_INFORMATION, *PUSBD_DEVICE_INFORMATION;

// One record per endpoint of a selected interface. The caller supplies MaximumTransferSize and
// PipeFlags before the select request; the stack fills in the rest. An endpoint that moves three
// 1024-byte packets per microframe shows a MaximumPacketSize of 3072.
typedef struct _USBD_PIPE_INFORMATION {
  USHORT MaximumPacketSize;  // bytes per (micro)frame, extra high-speed transactions included
  UCHAR EndpointAddress;
  UCHAR Interval;            // bInterval as the endpoint descriptor gives it
  USBD_PIPE_TYPE PipeType;
  // Goes into the PipeHandle of later transfer and pipe requests, and goes stale when the
  // interface or configuration is selected anew.
  USBD_PIPE_HANDLE PipeHandle;
  ULONG MaximumTransferSize;
  ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

#define USBD_PF_CHANGE_MAX_PACKET 0x00000001
#define USBD_PF_SHORT_PACKET_OPT 0x00000002
#define USBD_PF_ENABLE_RT_THREAD_ACCESS 0x00000004
#define USBD_PF_MAP_ADD_TRANSFERS 0x00000008
#define USBD_PF_VALID_MASK \
  (USBD_PF_CHANGE_MAX_PACKET | USBD_PF_SHORT_PACKET_OPT | USBD_PF_ENABLE_RT_THREAD_ACCESS | USBD_PF_MAP_ADD_TRANSFERS)

// Variable in size: a 24-byte head plus 24 bytes per pipe, so 72 bytes for two pipes and 24 for
// none. Step to the next record by Length, never by sizeof, which counts exactly one pipe.
typedef struct _USBD_INTERFACE_INFORMATION {
  USHORT Length;  // of this record, pipes included
  UCHAR InterfaceNumber;
  UCHAR AlternateSetting;
  UCHAR Class;
  UCHAR SubClass;
  UCHAR Protocol;
  UCHAR Reserved;
  USBD_INTERFACE_HANDLE InterfaceHandle;
  // Number of valid entries in Pipes; with 0 even Pipes[0] lies outside the record.
  ULONG NumberOfPipes;
  USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

// Scratch space for the stack while it owns the request; a client must leave it alone until
// completion.
struct _URB_HCD_AREA {
  PVOID Reserved8[8];
};

// Common start of the union's members, which makes Function and Status readable before the kind of
// request is known.
struct _URB_HEADER {
  // Size in bytes of the whole request, variable tail included; as a USHORT it can't express more
  // than 65535.
  USHORT Length;
  USHORT Function;
  USBD_STATUS Status;
  PVOID UsbdDeviceHandle;
  ULONG UsbdFlags;
};

// Switches one interface to another alternate setting. The Interface record is both input (numbers
// and Length) and output (handles and pipes), so the allocation must have room for the new
// setting's pipes.
struct _URB_SELECT_INTERFACE {
  struct _URB_HEADER Hdr;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_SELECT_CONFIGURATION {
  struct _URB_HEADER Hdr;
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // none: unconfigure
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;  // one per interface, back to back
};

struct _URB_PIPE_REQUEST {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG Reserved;
};

struct _URB_FRAME_LENGTH_CONTROL {
  struct _URB_HEADER Hdr;
};

struct _URB_GET_FRAME_LENGTH {
  struct _URB_HEADER Hdr;
  ULONG FrameLength;
  ULONG FrameNumber;
};

struct _URB_SET_FRAME_LENGTH {
  struct _URB_HEADER Hdr;
  // Signed, as a frame can be made shorter as well as longer.
  LONG FrameLengthDelta;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
  struct _URB_HEADER Hdr;
  ULONG FrameNumber;
};

// The last eight bytes line up with SetupPacket in _URB_CONTROL_TRANSFER: Index and DescriptorType
// are the low and high byte of wValue, LanguageId is wIndex. String descriptor 2 (type 3) thus
// gives wValue 0x0302. Moving a field would break this overlay.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  struct _MDL *TransferBufferMDL;
  struct _URB *UrbLink;
  struct _URB_HCD_AREA hca;
  USHORT Reserved1;
  UCHAR Index;
  UCHAR DescriptorType;
  USHORT LanguageId;
  USHORT Reserved2;
};

// Index sits at byte 4 of the setup area, the place of wIndex; it holds the interface or endpoint
// number, and zero for the device.
struct _URB_CONTROL_GET_STATUS_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  struct _MDL *TransferBufferMDL;
  struct _URB *UrbLink;
  struct _URB_HCD_AREA hca;
  UCHAR Reserved1[4];
  USHORT Index;
  USHORT Reserved2;
};

// Feature requests have no data stage, so the buffer slots are reserved; they stay in place to
// keep hca at offset 64.
struct _URB_CONTROL_FEATURE_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved2;
  ULONG Reserved3;
  PVOID Reserved4;
  struct _MDL *Reserved5;
  struct _URB *UrbLink;
  struct _URB_HCD_AREA hca;
  USHORT Reserved0;
  USHORT FeatureSelector;
  USHORT Index;
  USHORT Reserved1;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  // Carries the direction, which the function code of a class or vendor request does not tell.
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  struct _MDL *TransferBufferMDL;
  struct _URB *UrbLink;
  struct _URB_HCD_AREA hca;
  UCHAR RequestTypeReservedBits;
  UCHAR Request;
  USHORT Value;
  USHORT Index;
  USHORT Reserved1;
};

struct _URB_CONTROL_GET_INTERFACE_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  struct _MDL *TransferBufferMDL;
  struct _URB *UrbLink;
  struct _URB_HCD_AREA hca;
  UCHAR Reserved1[4];
  USHORT Interface;
  USHORT Reserved2;
};

// The setup area is wholly reserved because the request takes no parameters; the answer is one
// byte in the transfer buffer.
struct _URB_CONTROL_GET_CONFIGURATION_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  struct _MDL *TransferBufferMDL;
  struct _URB *UrbLink;
  struct _URB_HCD_AREA hca;
  UCHAR Reserved1[8];
};

struct _URB_CONTROL_TRANSFER {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;  // none: the default pipe (with USBD_DEFAULT_PIPE_TRANSFER)
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  struct _MDL *TransferBufferMDL;
  struct _URB *UrbLink;
  struct _URB_HCD_AREA hca;
  // Setup packet in bus layout: bmRequestType, bRequest, then wValue, wIndex and wLength, each low
  // byte first.
  UCHAR SetupPacket[8];
};

// Timeout takes the place of UrbLink; it is four bytes shorter, and the padding behind it keeps
// hca at offset 64. Don't read UrbLink through the other form, as it would pick up the timeout.
struct _URB_CONTROL_TRANSFER_EX {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  struct _MDL *TransferBufferMDL;
  ULONG Timeout;  // milliseconds, 0 = none
  struct _URB_HCD_AREA hca;
  UCHAR SetupPacket[8];
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;  // in: requested; out: transferred
  PVOID TransferBuffer;
  struct _MDL *TransferBufferMDL;
  struct _URB *UrbLink;
  struct _URB_HCD_AREA hca;
};

// For OUT transfers a packet's size follows from the next packet's Offset, and for the last from
// TransferBufferLength: offsets 0, 192 and 384 with a length of 576 give three packets of 192
// bytes. Offsets must therefore ascend.
typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
  ULONG Offset;       // in: where the packet starts in the transfer buffer
  ULONG Length;       // out (IN transfers): bytes received
  USBD_STATUS Status; // out
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

// Needs 140 + 12 * NumberOfPackets bytes, so 236 for eight packets. Packets can fail one by one,
// so look at each packet's Status as well as at the header's.
struct _URB_ISOCH_TRANSFER {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  struct _MDL *TransferBufferMDL;
  struct _URB *UrbLink;
  struct _URB_HCD_AREA hca;
  ULONG StartFrame;   // 1 ms bus frame of the first packet (set by the stack for ASAP)
  ULONG NumberOfPackets;
  ULONG ErrorCount;
  USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

// sizeof(URB) is 152, set by the isochronous member with its single packet. Requests with more
// packets, or with many pipes or interfaces, need a larger allocation computed from their counts.
typedef struct _URB {
  union {
    struct _URB_HEADER UrbHeader;
    struct _URB_SELECT_INTERFACE UrbSelectInterface;
    struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    struct _URB_PIPE_REQUEST UrbPipeRequest;
    struct _URB_FRAME_LENGTH_CONTROL UrbFrameLengthControl;
    struct _URB_GET_FRAME_LENGTH UrbGetFrameLength;
    struct _URB_SET_FRAME_LENGTH UrbSetFrameLength;
    struct _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
    struct _URB_CONTROL_TRANSFER UrbControlTransfer;
    struct _URB_CONTROL_TRANSFER_EX UrbControlTransferEx;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
    struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    struct _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
    struct _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    struct _URB_CONTROL_GET_INTERFACE_REQUEST UrbControlGetInterfaceRequest;
    struct _URB_CONTROL_GET_CONFIGURATION_REQUEST UrbControlGetConfigurationRequest;
  };
} URB, *PURB;

#ifdef __cplusplus
// Checked in C++ builds; a C file that includes this header gets no layout check.
static_assert(sizeof(void *) == 8, "the URB layouts are the 64-bit ones");
// The fields end at byte 20; four bytes of padding align the pointer that follows in most members.
static_assert(sizeof(struct _URB_HEADER) == 24, "URB header");
static_assert(sizeof(struct _URB_HCD_AREA) == 64, "host controller area");
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24, "pipe information");
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48, "interface information with one pipe");
static_assert(FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) == 24, "interface information header");
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12, "isochronous packet descriptor");
// These five control forms agree at 136 bytes: 64 up to hca, 64 for hca and 8 for the setup area.
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 136, "descriptor request");
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136, "class or vendor request");
static_assert(sizeof(struct _URB_CONTROL_TRANSFER) == 136, "control transfer");
static_assert(sizeof(struct _URB_CONTROL_FEATURE_REQUEST) == 136, "feature request");
static_assert(sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST) == 136, "status request");
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 128, "bulk or interrupt transfer");
static_assert(sizeof(struct _URB_ISOCH_TRANSFER) == 152, "isochronous transfer with one packet");
// 140 is no multiple of 8, which is fine because a packet descriptor holds nothing wider than four
// bytes.
static_assert(FIELD_OFFSET(struct _URB_ISOCH_TRANSFER, IsoPacket) == 140, "isochronous packets follow the header");
static_assert(sizeof(struct _URB_SELECT_INTERFACE) == 80, "select interface with one pipe");
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 88, "select configuration with one interface");
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40, "pipe request");
#endif

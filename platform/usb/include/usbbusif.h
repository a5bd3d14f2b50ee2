// Stand-in for the USB bus interface header: the direct-call interface the USB
// stack hands to a client driver through IRP_MN_QUERY_INTERFACE.
#pragma once

#include <wdm.h>

#include "usb.h"

#ifndef USB_BUSIFFN
#define USB_BUSIFFN
#endif

// Declares a table of function pointers through which a client calls the USB stack directly,
// without sending an IRP per call. The client obtains the table once, passes BusContext back as
// the first argument of each call, and gives up its reference through InterfaceDereference when
// done. Version 1 repeats version 0 member for member and appends one query, so code written for
// the older layout can read the newer one.
typedef PVOID PUSB_DEVICE_HANDLE;

typedef NTSTATUS(USB_BUSIFFN *PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB)(PVOID BusContext, PURB Urb);

// Bit in the value that GetUSBDIVersion returns through HcdCapabilities; test it before relying on
// SubmitIsoOutUrb.
#define USB_HCD_CAPS_SUPPORTS_RT_THREADS 0x00000001

typedef VOID(USB_BUSIFFN *PUSB_BUSIFFN_GETUSBDI_VERSION)(PVOID BusContext,
                                                        PUSBD_VERSION_INFORMATION VersionInformation,
                                                        PULONG HcdCapabilities);

// Current 1 ms bus frame number.
typedef NTSTATUS(USB_BUSIFFN *PUSB_BUSIFFN_QUERY_BUS_TIME)(PVOID BusContext, PULONG CurrentFrame);

typedef NTSTATUS(USB_BUSIFFN *PUSB_BUSIFFN_ENUM_LOG_ENTRY)(PVOID BusContext, ULONG DriverTag, ULONG EnumTag,
                                                          ULONG P1, ULONG P2);

typedef struct _USB_BUS_INFORMATION_LEVEL_0 {
  // Full speed at 12 Mbit/s makes 12000, high speed at 480 Mbit/s makes 480000.
  ULONG TotalBandwidth;     // bits per millisecond
  ULONG ConsumedBandwidth;  // bits per millisecond
} USB_BUS_INFORMATION_LEVEL_0, *PUSB_BUS_INFORMATION_LEVEL_0;

// Starts with the level 0 fields. The name runs past the declared array, so size the buffer as
// offset 12 plus ControllerNameLength, not by sizeof, which is 16.
typedef struct _USB_BUS_INFORMATION_LEVEL_1 {
  ULONG TotalBandwidth;
  ULONG ConsumedBandwidth;
  ULONG ControllerNameLength;  // bytes
  WCHAR ControllerNameUnicodeString[1];
} USB_BUS_INFORMATION_LEVEL_1, *PUSB_BUS_INFORMATION_LEVEL_1;

// Level picks the structure written to the buffer, 0 or 1 as above.
typedef NTSTATUS(USB_BUSIFFN *PUSB_BUSIFFN_QUERY_BUS_INFORMATION)(PVOID BusContext, ULONG Level,
                                                                 PVOID BusInformationBuffer,
                                                                 PULONG BusInformationBufferLength,
                                                                 PULONG BusInformationActualLength);

typedef BOOLEAN(USB_BUSIFFN *PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED)(PVOID BusContext);

#define USB_BUSIF_USBDI_VERSION_0 0x0000
#define USB_BUSIF_USBDI_VERSION_1 0x0001
#define USB_BUSIF_USBDI_VERSION_2 0x0002
#define USB_BUSIF_USBDI_VERSION_3 0x0003

// {B1A96A13-3DE0-4574-9B01-C08FEAB318D6}
DEFINE_GUID(USB_BUS_INTERFACE_USBDI_GUID, 0xb1a96a13, 0x3de0, 0x4574, 0x9b, 0x01, 0xc0, 0x8f, 0xea, 0xb3, 0x18,
            0xd6);

typedef struct _USB_BUS_INTERFACE_USBDI_V0 {
  // Size to InterfaceDereference follow the generic WDM INTERFACE header. Set Size and Version to
  // match the structure before the query.
  USHORT Size;
  USHORT Version;
  PVOID BusContext;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
  PUSB_BUSIFFN_GETUSBDI_VERSION GetUSBDIVersion;
  PUSB_BUSIFFN_QUERY_BUS_TIME QueryBusTime;
  PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB SubmitIsoOutUrb;
  PUSB_BUSIFFN_QUERY_BUS_INFORMATION QueryBusInformation;
} USB_BUS_INTERFACE_USBDI_V0, *PUSB_BUS_INTERFACE_USBDI_V0;

// New members may go at the end alone; moving one would send callers to the wrong function.
typedef struct _USB_BUS_INTERFACE_USBDI_V1 {
  USHORT Size;
  USHORT Version;
  PVOID BusContext;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
  PUSB_BUSIFFN_GETUSBDI_VERSION GetUSBDIVersion;
  PUSB_BUSIFFN_QUERY_BUS_TIME QueryBusTime;
  PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB SubmitIsoOutUrb;
  PUSB_BUSIFFN_QUERY_BUS_INFORMATION QueryBusInformation;
  PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED IsDeviceHighSpeed;
} USB_BUS_INTERFACE_USBDI_V1, *PUSB_BUS_INTERFACE_USBDI_V1;

#ifdef __cplusplus
// Two USHORTs padded to 8 bytes, then seven pointers: 8 + 56 = 64. Version 1 adds one pointer for
// 72.
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V0) == 64, "bus interface version 0");
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V1) == 72, "bus interface version 1");
static_assert(FIELD_OFFSET(USB_BUS_INTERFACE_USBDI_V1, BusContext) == 8, "bus interface header");
static_assert(FIELD_OFFSET(USB_BUS_INTERFACE_USBDI_V1, IsDeviceHighSpeed) == 64, "high-speed query last");
#endif

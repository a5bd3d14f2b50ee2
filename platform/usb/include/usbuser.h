// Stand-in for the USB host controller user-request header.
#pragma once

#include <wdm.h>

#include "usb.h"
#include "usbiodef.h"

#define USBUSER_VERSION 0x00000004

// The function number is shifted left by 2 and the device type by 16: 270 << 2 is 0x438 and 0x22
// << 16 is 0x220000. The method bits are 0, buffered, so the request and its answer share one
// system buffer.
#define IOCTL_USB_USER_REQUEST USB_CTL(HCD_USER_REQUEST)  // 0x220438

// The controller reports these in the request header while the IRP itself can complete with
// STATUS_SUCCESS, so a caller must check both.
typedef enum _USB_USER_ERROR_CODE {
  UsbUserSuccess = 0,
  UsbUserNotSupported,
  UsbUserInvalidRequestCode,
  UsbUserFeatureDisabled,
  UsbUserInvalidHeaderParameter,
  UsbUserInvalidParameter,
  UsbUserMiniportError,
  UsbUserBufferTooSmall,
  UsbUserErrorNotMapped,
  UsbUserDeviceNotStarted,
  UsbUserNoDeviceConnected
} USB_USER_ERROR_CODE;

#define USBUSER_GET_CONTROLLER_INFO_0 0x00000001
#define USBUSER_GET_CONTROLLER_DRIVER_KEY 0x00000002
#define USBUSER_PASS_THRU 0x00000003
#define USBUSER_GET_POWER_STATE_MAP 0x00000004
#define USBUSER_GET_BANDWIDTH_INFORMATION 0x00000005
#define USBUSER_GET_BUS_STATISTICS_0 0x00000006
#define USBUSER_GET_ROOTHUB_SYMBOLIC_NAME 0x00000007
#define USBUSER_GET_USB_DRIVER_VERSION 0x00000008
#define USBUSER_GET_USB2_HW_VERSION 0x00000009
#define USBUSER_USB_REFRESH_HCT_REG 0x0000000A
#define USBUSER_INVALID_REQUEST 0xFFFFFFF0

#define USB_HC_FEATURE_FLAG_PORT_POWER_SWITCHING 0x00000001
#define USB_HC_FEATURE_FLAG_SEL_SUSPEND 0x00000002
#define USB_HC_FEATURE_LEGACY_BIOS 0x00000004

#pragma pack(push, 1)

typedef struct _USBUSER_REQUEST_HEADER {
  ULONG UsbUserRequest;
  USB_USER_ERROR_CODE UsbUserStatusCode;
  ULONG RequestBufferLength;  // the whole request, header included
  // When the controller answers UsbUserBufferTooSmall, this holds the size it needs, 40 bytes for
  // controller information; it is 0 when the header or the request code is refused.
  ULONG ActualBufferLength;
} USBUSER_REQUEST_HEADER, *PUSBUSER_REQUEST_HEADER;

typedef struct _USB_CONTROLLER_INFO_0 {
  ULONG PciVendorId;
  ULONG PciDeviceId;
  ULONG PciRevision;
  ULONG NumberOfRootPorts;
  USB_CONTROLLER_FLAVOR ControllerFlavor;
  ULONG HcFeatureFlags;
} USB_CONTROLLER_INFO_0, *PUSB_CONTROLLER_INFO_0;

typedef struct _USBUSER_CONTROLLER_INFO_0 {
  USBUSER_REQUEST_HEADER Header;
  USB_CONTROLLER_INFO_0 Info0;
} USBUSER_CONTROLLER_INFO_0, *PUSBUSER_CONTROLLER_INFO_0;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(IOCTL_USB_USER_REQUEST == 0x220438, "user request code");
static_assert(sizeof(USBUSER_REQUEST_HEADER) == 16, "user request header");
static_assert(sizeof(USB_CONTROLLER_INFO_0) == 24, "controller information");
// Under byte packing the 16-byte header is followed directly by six 4-byte fields: 16 + 24 = 40.
static_assert(sizeof(USBUSER_CONTROLLER_INFO_0) == 40, "controller information request");
#endif

// MinGW-w64's usbdlib.h declares the USBD routines without C linkage, so C++
// callers would look for mangled names that usbd.sys does not export. This
// directory precedes the DDK's in kernel targets of the Windows build.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
#include_next <usbdlib.h>
#ifdef __cplusplus
}
#endif

// The client-handle routines of the newer USBD interface live in a static
// library of the Windows kit, not in usbd.sys; MinGW-w64 has neither their
// declarations nor the library. Ours is platform/compat/windows/usbdex.cpp.
#ifndef USBD_CLIENT_CONTRACT_VERSION_602
typedef struct USBD_HANDLE__ *USBD_HANDLE;
#define USBD_CLIENT_CONTRACT_VERSION_INVALID 0xFFFFFFFF
#define USBD_CLIENT_CONTRACT_VERSION_602 0x602

// {81A885A6-F239-42A2-8397-A5D95BEA6953}
DEFINE_GUID(GUID_USB_CAPABILITY_DEVICE_CONNECTION_HIGH_SPEED_COMPATIBLE, 0x81a885a6, 0xf239, 0x42a2, 0x83, 0x97,
            0xa5, 0xd9, 0x5b, 0xea, 0x69, 0x53);
// {8A2F776C-9BD0-4F29-9771-C7A38846D4C7}
DEFINE_GUID(GUID_USB_CAPABILITY_DEVICE_CONNECTION_SUPER_SPEED_COMPATIBLE, 0x8a2f776c, 0x9bd0, 0x4f29, 0x97, 0x71,
            0xc7, 0xa3, 0x88, 0x46, 0xd4, 0xc7);

#ifdef __cplusplus
extern "C" {
#endif
NTSTATUS USBD_CreateHandle(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT TargetDeviceObject,
                           ULONG USBDClientContractVersion, ULONG PoolTag, USBD_HANDLE *USBDHandle);
NTSTATUS USBD_QueryUsbCapability(USBD_HANDLE USBDHandle, const GUID *CapabilityType, ULONG OutputBufferLength,
                                 PUCHAR OutputBuffer, PULONG ResultLength);
VOID USBD_CloseHandle(USBD_HANDLE USBDHandle);
#ifdef __cplusplus
}
#endif
#endif

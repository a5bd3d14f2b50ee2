// The USBD client library routines: descriptor parsing, configuration request
// building and the client handle. The descriptors come from a device, so every
// walk stays inside the given length and stops at a malformed descriptor.
#define INITGUID
#include <wdm.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbbusif.h>

#include <cstring>

#include "tvq7sim/machine.h"
#include "usb_internal.h"

namespace {

constexpr ULONG kUsbdTag = 'USBD';

// A wanted value of -1 matches anything. The byte is widened to LONG before the comparison, so a
// field of 0xFF counts as 255 and is not mistaken for the wildcard.
bool Matches(LONG wanted, UCHAR value) { return wanted == -1 || wanted == (LONG)value; }

}  // namespace

extern "C" {

VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation) {
  if (!VersionInformation) return;
  VersionInformation->USBDI_Version = 0x00000600;
  // The USB version is binary-coded decimal: 0x0200 reads as 2.00.
  VersionInformation->Supported_USB_Version = 0x00000200;
}

// Steps from StartPosition by each descriptor's bLength and returns the first one of the wanted
// type, or simply the first well-formed one when the type is -1. The descriptor at StartPosition
// is itself a candidate, so a caller looking for the next match has to move past the last one
// first.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType) {
  if (!DescriptorBuffer || !StartPosition) return nullptr;
  PUCHAR begin = static_cast<PUCHAR>(DescriptorBuffer);
  PUCHAR end = begin + TotalLength;
  PUCHAR p = static_cast<PUCHAR>(StartPosition);
  // A start exactly at the end is refused too. That is how a repeated search finishes once its
  // last match was the final descriptor in the buffer.
  if (p < begin || p >= end) return nullptr;
  // Both bLength and the type byte must be present before either is read; a single leftover byte
  // ends the walk.
  while (end - p >= 2) {
    UCHAR length = p[0];
    // A bLength of 0 would keep the walk on the same spot forever, and one beyond the remaining
    // bytes would hand the caller a descriptor that leaves the buffer.
    if (length < 2 || length > end - p) return nullptr;
    if (DescriptorType == -1 || p[1] == (UCHAR)DescriptorType) return reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
    p += length;
  }
  return nullptr;
}

// Visits the interface descriptors in order and returns the first that meets all five criteria,
// each of which may be -1. The bound is the descriptor's own wTotalLength, so the caller must hold
// that many bytes in memory. A null StartPosition searches from the beginning.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol) {
  if (!ConfigurationDescriptor) return nullptr;
  ULONG total = ConfigurationDescriptor->wTotalLength;
  PUCHAR p = static_cast<PUCHAR>(StartPosition ? StartPosition : ConfigurationDescriptor);
  for (;;) {
    auto *d = USBD_ParseDescriptors(ConfigurationDescriptor, total, p, USB_INTERFACE_DESCRIPTOR_TYPE);
    if (!d) return nullptr;
    auto *iface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
    // The length test comes first so that short-circuiting keeps the field reads off a truncated
    // interface descriptor. Such a descriptor is passed over and the search goes on.
    if (d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) && Matches(InterfaceNumber, iface->bInterfaceNumber) &&
        Matches(AlternateSetting, iface->bAlternateSetting) && Matches(InterfaceClass, iface->bInterfaceClass) &&
        Matches(InterfaceSubClass, iface->bInterfaceSubClass) &&
        Matches(InterfaceProtocol, iface->bInterfaceProtocol))
      return iface;
    // Without this step the next search would return the same rejected descriptor again.
    p = reinterpret_cast<PUCHAR>(d) + d->bLength;
  }
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                            UCHAR InterfaceNumber, UCHAR AlternateSetting) {
  // The two UCHAR arguments widen to 0..255, so neither can act as the -1 wildcard here; class,
  // subclass and protocol are left open.
  return USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor, InterfaceNumber,
                                             AlternateSetting, -1, -1, -1);
}

// Counts the bytes from an interface descriptor up to the next interface descriptor, a malformed
// one or BufferEnd. A 9-byte interface followed by two 7-byte endpoints gives 9 + 7 + 7 = 23.
// Another alternate setting also ends the count, since it starts with an interface descriptor of
// its own.
ULONG USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PUCHAR BufferEnd) {
  if (!InterfaceDescriptor || !BufferEnd) return 0;
  PUCHAR start = reinterpret_cast<PUCHAR>(InterfaceDescriptor);
  PUCHAR p = start;
  bool first = true;
  while (BufferEnd - p >= 2) {
    UCHAR length = p[0];
    if (length < 2 || length > BufferEnd - p) break;
    // The walk begins on an interface descriptor, so without the flag it would stop at once and
    // return 0.
    if (!first && p[1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
    first = false;
    p += length;
  }
  return (ULONG)(p - start);
}

// Goes over the list twice, first to size the URB and then to fill it. An entry with a null
// InterfaceDescriptor ends the list. The caller owns the returned URB, and each entry's Interface
// points into it, so those pointers die with it.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
  if (!ConfigurationDescriptor || !InterfaceList) return nullptr;
  // Counting starts at the offset of the Interface member, not at the structure's size, because
  // the structure already contains one interface record that the loop adds itself.
  size_t size = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
  ULONG count = 0;
  for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor; ++e) {
    size += GET_USBD_INTERFACE_SIZE(e->InterfaceDescriptor->bNumEndpoints);
    ++count;
  }
  if (count == 0) return nullptr;
  // The request must fit the URB's 16-bit length.
  if (size > MAXUSHORT) return nullptr;
  PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kUsbdTag));
  if (!urb) return nullptr;
  // Fields not set below, such as the interface and pipe handles, start out as zero.
  std::memset(urb, 0, size);
  PUCHAR cursor = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
  for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor; ++e) {
    auto *info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
    // This must be the same count the sizing pass used, because that pass decided how much room
    // the Pipes entries have.
    UCHAR pipes = e->InterfaceDescriptor->bNumEndpoints;
    info->Length = (USHORT)GET_USBD_INTERFACE_SIZE(pipes);
    info->InterfaceNumber = e->InterfaceDescriptor->bInterfaceNumber;
    info->AlternateSetting = e->InterfaceDescriptor->bAlternateSetting;
    info->NumberOfPipes = pipes;
    for (UCHAR k = 0; k < pipes; ++k) info->Pipes[k].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    e->Interface = info;
    // Records have different lengths and lie back to back, so the next one starts where this
    // Length ends.
    cursor += info->Length;
  }
  UsbBuildSelectConfigurationRequest(urb, (USHORT)size, ConfigurationDescriptor);
  return urb;
}

// Builds the request from alternate setting 0 of interface numbers 0 to bNumInterfaces - 1. A
// number without such a descriptor takes no list entry. Siz is cleared first, so it reads 0 on
// every failure.
PURB USBD_CreateConfigurationRequest(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PUSHORT Siz) {
  if (Siz) *Siz = 0;
  if (!ConfigurationDescriptor) return nullptr;
  UCHAR n = ConfigurationDescriptor->bNumInterfaces;
  auto *list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(USBD_INTERFACE_LIST_ENTRY) * (n + 1u), kUsbdTag));
  if (!list) return nullptr;
  // The list has one entry more than there are interfaces. Zeroing it supplies the null terminator
  // wherever the filled part ends.
  std::memset(list, 0, sizeof(USBD_INTERFACE_LIST_ENTRY) * (n + 1u));
  ULONG used = 0;
  for (UCHAR i = 0; i < n; ++i) {
    PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptor(ConfigurationDescriptor, i, 0);
    if (d) list[used++].InterfaceDescriptor = d;
  }
  PURB urb = USBD_CreateConfigurationRequestEx(ConfigurationDescriptor, list);
  // The URB keeps no pointer to the list, so the list can go whether or not the request was built.
  ExFreePoolWithTag(list, kUsbdTag);
  if (urb && Siz) *Siz = urb->UrbHeader.Length;
  return urb;
}

// On success the caller owns the handle and gives it back through USBD_CloseHandle. The output is
// cleared before the other checks, so later failures leave it null.
NTSTATUS USBD_CreateHandle(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT TargetDeviceObject,
                           ULONG USBDClientContractVersion, ULONG PoolTag, USBD_HANDLE *USBDHandle) {
  if (!USBDHandle) return STATUS_INVALID_PARAMETER;
  *USBDHandle = nullptr;
  if (!tvq7sim::VerifyIrqlAtMost(PASSIVE_LEVEL, "USBD_CreateHandle", __builtin_return_address(0)))
    return STATUS_INVALID_DEVICE_STATE;
  if (!DeviceObject || !TargetDeviceObject) return STATUS_INVALID_PARAMETER;
  // The invalid marker needs its own test because it is numerically above the minimum version.
  if (USBDClientContractVersion < USBD_CLIENT_CONTRACT_VERSION_602 ||
      USBDClientContractVersion == USBD_CLIENT_CONTRACT_VERSION_INVALID)
    return STATUS_INVALID_PARAMETER;
  tvq7sim::UsbClientHandleInfo info;
  // The lookup fills a local first, so a target that belongs to no USB function fails before there
  // is any pool memory to release.
  if (!tvq7sim::LookUpUsbClient(TargetDeviceObject, &info)) return STATUS_NOT_SUPPORTED;
  auto *handle = static_cast<tvq7sim::UsbClientHandleInfo *>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(tvq7sim::UsbClientHandleInfo), PoolTag));
  if (!handle) return STATUS_INSUFFICIENT_RESOURCES;
  *handle = info;
  // Set after the structure copy, which would otherwise overwrite it. USBD_CloseHandle frees the
  // block with this tag.
  handle->poolTag = PoolTag;
  *USBDHandle = reinterpret_cast<USBD_HANDLE>(handle);
  return STATUS_SUCCESS;
}

// The answer is the status itself: success means the capability is there. OutputBuffer is not
// written and ResultLength stays 0. The speed is the one recorded when the handle was created.
NTSTATUS USBD_QueryUsbCapability(USBD_HANDLE USBDHandle, const GUID *CapabilityType, ULONG OutputBufferLength,
                                 PUCHAR OutputBuffer, PULONG ResultLength) {
  if (ResultLength) *ResultLength = 0;
  if (!tvq7sim::VerifyIrqlAtMost(PASSIVE_LEVEL, "USBD_QueryUsbCapability", __builtin_return_address(0)))
    return STATUS_INVALID_DEVICE_STATE;
  if (!USBDHandle || !CapabilityType) return STATUS_INVALID_PARAMETER;
  auto *handle = reinterpret_cast<tvq7sim::UsbClientHandleInfo *>(USBDHandle);
  if (IsEqualGUID(*CapabilityType, GUID_USB_CAPABILITY_DEVICE_CONNECTION_HIGH_SPEED_COMPATIBLE))
    return handle->highSpeed ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
  // No simulated device runs at super speed; nothing else is offered.
  return STATUS_NOT_SUPPORTED;
}

VOID USBD_CloseHandle(USBD_HANDLE USBDHandle) {
  if (!USBDHandle) return;
  auto *handle = reinterpret_cast<tvq7sim::UsbClientHandleInfo *>(USBDHandle);
  // The tag was the client's choice, so it is read back from the block that is about to be freed.
  ExFreePoolWithTag(handle, handle->poolTag);
}

}  // extern "C"

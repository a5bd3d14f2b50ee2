/*
 * Reads or writes one 32-bit registry value per call, on top of a shared helper that opens the
 * key. When the helper succeeds the caller owns the handle and closes it on every path. A read
 * goes through a temporary pool buffer and reaches the caller only after its length and offset
 * have been checked.
 */
#include "device_values.h"

#include "tvq7_trace.h"

namespace {

const ULONG kPoolTag = 'ABSU';  // shows as "USBA"

// Room after the value's name in the query buffer: the rest of the fixed
// header, alignment of the data and four data bytes.
const ULONG kQueryBufferExtra = 28;

// Opens the hardware key and names the value in it.
NTSTATUS OpenHardwareKey(PDEVICE_OBJECT PhysicalDeviceObject, PCWSTR ValueName, PUNICODE_STRING Name,
                         PHANDLE Key) {
  RtlInitUnicodeString(Name, ValueName);
  NTSTATUS status = IoOpenDeviceRegistryKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, Key);
  if (!NT_SUCCESS(status))
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE_VALUES, "opening the hardware key failed 0x%08x",
                (unsigned)status);
  return status;
}

}  // namespace

NTSTATUS ReadDeviceSetting(PDEVICE_OBJECT PhysicalDeviceObject, PCWSTR ValueName, PULONG Value) {
  UNICODE_STRING name;
  HANDLE key;
  NTSTATUS status = OpenHardwareKey(PhysicalDeviceObject, ValueName, &name, &key);
  if (!NT_SUCCESS(status)) return status;

  // Name.Length counts bytes without the terminator. A 10-character name takes 20 bytes, so the
  // buffer is 48: 20 of fixed header, 20 of name, 4 of data and 4 to spare for alignment.
  const ULONG size = (ULONG)name.Length + kQueryBufferExtra;
  // The non-executable pool type exists from Windows 8 on; older systems get the plain one.
  const POOL_TYPE pool = RtlIsNtDdiVersionAvailable(0x06020000) ? NonPagedPoolNx : NonPagedPool;
  PKEY_VALUE_FULL_INFORMATION info =
      static_cast<PKEY_VALUE_FULL_INFORMATION>(ExAllocatePoolWithTag(pool, size, kPoolTag));
  if (!info) {
    ZwClose(key);
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE_VALUES, "no pool to read a device value");
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  ULONG returned = 0;
  status = ZwQueryValueKey(key, &name, KeyValueFullInformation, info, size, &returned);
  // Data too large for the buffer gives STATUS_BUFFER_OVERFLOW, a warning status that NT_SUCCESS
  // rejects, so a truncated value is not used.
  if (NT_SUCCESS(status)) {
    // A value shorter than four bytes has no first four bytes to take.
    if (info->DataLength < sizeof(ULONG) || info->DataOffset > size - sizeof(ULONG)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE_VALUES, "device value has %u data bytes, needs 4",
                  (unsigned)info->DataLength);
      status = STATUS_INVALID_PARAMETER;
    } else {
      RtlCopyMemory(Value, reinterpret_cast<PUCHAR>(info) + info->DataOffset, sizeof(ULONG));
    }
  } else {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_DEVICE_VALUES, "reading a device value failed 0x%08x",
                (unsigned)status);
  }

  ExFreePoolWithTag(info, kPoolTag);
  ZwClose(key);
  return status;
}

NTSTATUS WriteDeviceSetting(PDEVICE_OBJECT PhysicalDeviceObject, PCWSTR ValueName, ULONG Value) {
  UNICODE_STRING name;
  HANDLE key;
  NTSTATUS status = OpenHardwareKey(PhysicalDeviceObject, ValueName, &name, &key);
  if (!NT_SUCCESS(status)) return status;

  status = ZwSetValueKey(key, &name, 0, REG_DWORD, &Value, sizeof(Value));
  if (!NT_SUCCESS(status))
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE_VALUES, "writing a device value failed 0x%08x",
                (unsigned)status);
  ZwClose(key);
  return status;
}

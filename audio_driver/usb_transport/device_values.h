// 32-bit values kept in the device's hardware key (the "Device Parameters"
// key of the device instance). Each call opens the key on the physical device
// object and closes it again. PASSIVE_LEVEL only.
#pragma once

#include <wdm.h>

// Trace flag of the device values and the activity gate.
#define TRACE_FLAG_DEVICE_VALUES 0x00000020

// Reads the first four data bytes of the value, whatever its registry type.
// On failure (no such value, data larger than the read buffer, fewer than
// four data bytes, key or pool unavailable) *Value is left as it was.
NTSTATUS ReadDeviceSetting(PDEVICE_OBJECT PhysicalDeviceObject, PCWSTR ValueName, PULONG Value);

// Stores the value as REG_DWORD.
NTSTATUS WriteDeviceSetting(PDEVICE_OBJECT PhysicalDeviceObject, PCWSTR ValueName, ULONG Value);

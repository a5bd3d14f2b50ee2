// The audio driver linked into a test or fuzz target, in plain types.
#include "linked_driver.h"

#include "adapter.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace tvq7tool {

void *LinkedAudioDriverEntry() { return reinterpret_cast<void *>(&DriverEntry); }

void ResetLinkedAudioDriver() {
  // Driver-wide settings outlive one load of a linked driver.
  g_TransferSettings = USBAUDIO_TRANSFER_SETTINGS{FALSE, 0, 0, 0, 0, 0, 0, 0};
}

}  // namespace tvq7tool

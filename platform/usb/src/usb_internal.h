// Shared between the USB stand-in's sources.
#pragma once

#include <wdm.h>
#include <usb.h>

namespace tvq7sim {

// What a USBD client handle remembers of its device.
struct UsbClientHandleInfo {
  PDEVICE_OBJECT pdo = nullptr;
  bool highSpeed = false;
  ULONG poolTag = 0;
};

// Finds the function whose device stack holds target (any device of it).
bool LookUpUsbClient(PDEVICE_OBJECT target, UsbClientHandleInfo *info);

inline NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace tvq7sim

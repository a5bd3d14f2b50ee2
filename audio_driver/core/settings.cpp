// Per-device settings in the hardware key and the transfer parameters they
// fix for the whole driver.
#include "adapter.h"
#include "device_values.h"
#include "tvq7_trace.h"
#include "tvq7_wide.h"

// Turns registry values of a device into the transfer sizes and counts the engine works with, and
// supplies the sample rate and the subdevice name that goes with it. The transfer parameters live
// in this one global, so a later read for another device replaces them for all. Reads return their
// status, but several leave usable values behind even when they fail.
USBAUDIO_TRANSFER_SETTINGS g_TransferSettings = {FALSE, 8, 8, 8, 8, 1, 0, 0};

namespace {

// Host controllers whose generic OHCI flavour needs the short transfers.
BOOLEAN NeedsOldFashionedTransfers(const USB_CONTROLLER_INFO_0 *Controller) {
  // Without controller information the normal transfers are used.
  if (!Controller) return FALSE;
  return (Controller->PciVendorId == 0x1002 || Controller->PciVendorId == 0x1022) &&
         Controller->ControllerFlavor == OHCI_Generic;
}

}  // namespace

NTSTATUS ReadTransferSettings(PDEVICE_OBJECT PhysicalDeviceObject, const USB_CONTROLLER_INFO_0 *Controller) {
  ULONG value = 0;
  NTSTATUS status = ReadDeviceSetting(PhysicalDeviceObject, WIDE("ForceOldFashionedTransfer"), &value);
  // A stored value decides alone, even 0, which turns the short transfers off on a controller that
  // would otherwise get them. Only a failed read falls back to the controller check.
  BOOLEAN oldFashioned = NT_SUCCESS(status) ? value != 0 : NeedsOldFashionedTransfers(Controller);
  g_TransferSettings.OldFashioned = oldFashioned;
  // The short form queues 3 transfers of 2 ms, 6 ms in all, against 8 of 8 ms, 64 ms. It also gets
  // 2 * 3 + 1 = 7 contexts, more than can be in flight.
  g_TransferSettings.RenderMsPerTransfer = oldFashioned ? 2 : 8;
  g_TransferSettings.RenderTransfersInFlight = oldFashioned ? 3 : 8;
  g_TransferSettings.RenderContexts =
      oldFashioned ? 2 * g_TransferSettings.RenderTransfersInFlight + 1 : g_TransferSettings.RenderTransfersInFlight;
  g_TransferSettings.CaptureTransfersInFlight = 8;

  NTSTATUS urbStatus =
      ReadDeviceSetting(PhysicalDeviceObject, WIDE("IN URB Size"), &g_TransferSettings.PacketsPerCaptureTransfer);
  // A capture transfer needs at least one packet.
  if (g_TransferSettings.PacketsPerCaptureTransfer == 0) g_TransferSettings.PacketsPerCaptureTransfer = 1;
  if (!NT_SUCCESS(status))
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CORE, "ForceOldFashionedTransfer: 0x%08x, default %u",
                (unsigned)status, (unsigned)oldFashioned);
  // Reports the first failure, yet all parameters are set by now, so an error here doesn't mean
  // the settings are unusable.
  return NT_SUCCESS(status) ? urbStatus : status;
}

NTSTATUS ReadDsdSetting(PDEVICE_OBJECT PhysicalDeviceObject, PULONG Supported) {
  return ReadDeviceSetting(PhysicalDeviceObject, WIDE("DSDNativeModeSupported"), Supported);
}

NTSTATUS ReadDumpSetting(PDEVICE_OBJECT PhysicalDeviceObject) {
  ULONG value = (ULONG)g_TransferSettings.DumpCapture;
  NTSTATUS status = ReadDeviceSetting(PhysicalDeviceObject, WIDE("gDumpCapture"), &value);
  // Stored only after a good read, so a failure keeps the current value.
  if (NT_SUCCESS(status)) g_TransferSettings.DumpCapture = (LONG)value;
  return status;
}

NTSTATUS ReadUsbMarginSetting(PDEVICE_OBJECT PhysicalDeviceObject) {
  // A failed read keeps the last value read until the driver unloads.
  return ReadDeviceSetting(PhysicalDeviceObject, WIDE("USB Margin"), &g_TransferSettings.UsbMargin);
}

NTSTATUS ReadSampleRateSetting(PDEVICE_OBJECT PhysicalDeviceObject, PULONG Rate) {
  ULONG rate = 0;
  NTSTATUS status = ReadDeviceSetting(PhysicalDeviceObject, WIDE("SampleRate"), &rate);
  // Only a missing value gets the default, which is also written back. If that write fails, its
  // status is returned and *Rate stays untouched, as for any other error.
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
    rate = 48000;
    status = WriteDeviceSetting(PhysicalDeviceObject, WIDE("SampleRate"), rate);
    if (!NT_SUCCESS(status))
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CORE, "writing the default rate failed 0x%08x", (unsigned)status);
  } else if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CORE, "reading SampleRate failed 0x%08x", (unsigned)status);
  }
  if (NT_SUCCESS(status)) *Rate = rate;
  return status;
}

PCWSTR WaveSubdeviceName(ULONG Rate) {
  switch (Rate) {
    case 32000: return WIDE("wave_32000");
    case 44100: return WIDE("wave_44100");
    case 48000: return WIDE("wave_48000");
    case 88200: return WIDE("wave_88200");
    case 96000: return WIDE("wave_96000");
    case 176400: return WIDE("wave_176400");
    case 192000: return WIDE("wave_192000");
    // NULL marks an unsupported rate, and RegisterWaveSubdevice then refuses to register.
    default: return NULL;
  }
}

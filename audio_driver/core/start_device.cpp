// The start routine: the adapter, its power registration and the one wave
// subdevice named after the current rate.
#include "adapter.h"
#include "tvq7_trace.h"
#include "wave_miniport.h"

// Brings a device up as a PortCls audio adapter: StartDevice picks the pool type, creates and
// initialises the adapter, registers it for power management and then has the wave port and
// miniport built and registered. Each step runs only if the one before succeeded, and the
// references taken on the way are released on both outcomes. The adapter must be initialised
// before the subdevice is registered, because the subdevice name follows from its sample rate.
NTSTATUS RegisterWaveSubdevice(PDEVICE_OBJECT FunctionalDeviceObject, PUSBAUDIOADAPTER Adapter) {
  ULONG rate = 0;
  if (!Adapter || !NT_SUCCESS(Adapter->GetSampleRate(&rate))) return STATUS_UNSUCCESSFUL;
  PCWSTR name = WaveSubdeviceName(rate);
  if (!name) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CORE, "no filter name for %u Hz", (unsigned)rate);
    return STATUS_UNSUCCESSFUL;
  }
  PPORT port = NULL;
  NTSTATUS status = PcNewPort(&port, CLSID_PortWaveCyclic);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CORE, "PcNewPort failed 0x%08x", (unsigned)status);
    return status;
  }
  PUNKNOWN miniport = NULL;
  status = CreateUSBAudioWaveMiniport(&miniport, CLSID_PortWaveCyclic, NULL, g_UsbAudioPoolType);
  if (NT_SUCCESS(status)) {
    status = port->Init(FunctionalDeviceObject, NULL, miniport, Adapter, NULL);
    if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CORE, "port Init failed 0x%08x", (unsigned)status);
  }
  if (NT_SUCCESS(status)) {
    status = PcRegisterSubdevice(FunctionalDeviceObject, const_cast<PWCHAR>(name), port);
    if (!NT_SUCCESS(status))
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CORE, "PcRegisterSubdevice failed 0x%08x", (unsigned)status);
  }
  if (miniport) miniport->Release();
  port->Release();
  return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT FunctionalDeviceObject, PIRP Irp, PRESOURCELIST ResourceList) {
  PADAPTER_EXTENSION ext = AdapterExtension(FunctionalDeviceObject);
  // Cleared before anything can fail, so a failed start leaves NULL here.
  ext->Adapter = NULL;
  KeInitializeMutex(&ext->OpenLock, 0);
  ext->Removing = 0;

  // This is the Windows 8 version value, the first with NonPagedPoolNx. The choice must come
  // before the adapter is created, since the pool type is passed to it.
  if (RtlIsNtDdiVersionAvailable(0x06020000)) {
    g_UsbAudioPoolType = NonPagedPoolNx;
    g_UsbAudioPagePriority = 0x40000010;  // normal priority, no-execute mapping
  } else {
    g_UsbAudioPoolType = NonPagedPool;
    g_UsbAudioPagePriority = NormalPagePriority;
  }

  PUNKNOWN unknown = NULL;
  NTSTATUS status = CreateUSBAudioAdapter(&unknown, NULL, g_UsbAudioPoolType);
  if (!NT_SUCCESS(status)) return status;
  PUSBAUDIOADAPTER adapter = NULL;
  // Adds a second reference beside the one from creation; both are released at the end.
  status = unknown->QueryInterface(IID_IUSBAudioAdapter, (PVOID *)&adapter);
  if (NT_SUCCESS(status)) status = adapter->Init(g_LastPhysicalDeviceObject, FunctionalDeviceObject);
  if (NT_SUCCESS(status)) {
    status = PcRegisterAdapterPowerManagement(unknown, FunctionalDeviceObject);
    if (!NT_SUCCESS(status))
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CORE, "power registration failed 0x%08x", (unsigned)status);
  }
  if (NT_SUCCESS(status)) status = RegisterWaveSubdevice(FunctionalDeviceObject, adapter);
  // Published only after every step succeeded. The pointer carries no reference of its own, as
  // both taken here are dropped below.
  if (NT_SUCCESS(status)) ext->Adapter = adapter;
  // Still NULL if QueryInterface failed, hence the check.
  if (adapter) adapter->Release();
  unknown->Release();
  if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CORE, "start failed 0x%08x", (unsigned)status);
  return status;
}

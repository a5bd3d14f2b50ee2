// Driver entry and unload, add-device, device start and the MIDI subdevice.
#include "midi_driver.h"

#include "tvq7_trace.h"
#include "tvq7_wide.h"

#if defined(_WIN32)
// Declared by the file-system kit header only, which does not mix with wdm.h.
extern "C" NTKERNELAPI PDEVICE_OBJECT NTAPI IoGetDeviceAttachmentBaseRef(PDEVICE_OBJECT DeviceObject);
#endif

namespace {

// The device extension after the port-class reserve.
struct MIDI_DEVICE_EXTENSION {
  // Port class keeps its own data at the start of the extension, so this reserve has to stay the
  // first member.
  UCHAR PortClassReserved[PORT_CLASS_DEVICE_EXTENSION_SIZE];
  PMIDIADAPTER Adapter;  // null until started; the port and power registration hold it
};

// Port class's own unload routine, saved by DriverEntry and chained to by DriverUnload.
PDRIVER_UNLOAD g_PortClassUnload = NULL;

MIDI_DEVICE_EXTENSION *Extension(PDEVICE_OBJECT DeviceObject) {
  return static_cast<MIDI_DEVICE_EXTENSION *>(DeviceObject->DeviceExtension);
}

// Creates the port and the miniport and joins them through port->Init, which calls back into the
// miniport's Init with Adapter. Both local references are dropped at the end on success and
// failure alike, so an installed subdevice lives on the references port class took.
NTSTATUS InstallMidiSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN Adapter, PRESOURCELIST ResourceList) {
  PPORT port = NULL;
  NTSTATUS status = PcNewPort(&port, CLSID_PortMidi);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MIDI_DRIVER, "no MIDI port: 0x%08x", status);
    return status;
  }
  PUNKNOWN miniport = NULL;
  status = CreateMidiMiniport(&miniport, NULL, g_MidiPoolType);
  if (NT_SUCCESS(status)) status = port->Init(DeviceObject, Irp, miniport, Adapter, ResourceList);
  if (NT_SUCCESS(status)) {
    // A local array, because PcRegisterSubdevice takes a pointer to a writable string.
    WCHAR name[] = WIDE("Midi");
    status = PcRegisterSubdevice(DeviceObject, name, port);
  }
  if (!NT_SUCCESS(status))
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MIDI_DRIVER, "MIDI subdevice not installed: 0x%08x", status);
  if (miniport) miniport->Release();
  port->Release();
  return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList) {
  PDEVICE_OBJECT pdo = IoGetDeviceAttachmentBaseRef(DeviceObject);
  if (!pdo) return STATUS_UNSUCCESSFUL;
  ObDereferenceObject(pdo);  // the device stack keeps it

  MIDI_DEVICE_EXTENSION *ext = Extension(DeviceObject);
  // Cleared before the adapter is built, so a start that fails from here on leaves DispatchPnp a
  // null pointer.
  ext->Adapter = NULL;
  CMidiAdapter *object = new (g_MidiPoolType, MIDI_OBJECT_POOL_TAG) CMidiAdapter(NULL);
  if (!object) return STATUS_INSUFFICIENT_RESOURCES;
  PMIDIADAPTER adapter = NULL;
  NTSTATUS status = object->NonDelegatingQueryInterface(IID_IMidiAdapter, reinterpret_cast<PVOID *>(&adapter));
  object->NonDelegatingRelease();  // the query's reference keeps it
  if (!NT_SUCCESS(status)) return status;

  status = adapter->Init(pdo, DeviceObject);
  if (NT_SUCCESS(status)) {
    status = PcRegisterAdapterPowerManagement(reinterpret_cast<PUNKNOWN>(adapter), DeviceObject);
    if (!NT_SUCCESS(status))
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MIDI_DRIVER, "power management not registered: 0x%08x", status);
  }
  if (NT_SUCCESS(status)) {
    NTSTATUS install = InstallMidiSubdevice(DeviceObject, Irp, reinterpret_cast<PUNKNOWN>(adapter), ResourceList);
    UNREFERENCED_PARAMETER(install);  // the device starts without a MIDI port
    // Stored without a reference of its own, since the Release below gives up the local one.
    ext->Adapter = adapter;
  }
  adapter->Release();
  return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
  // The 1 is the maximum number of subdevices, enough for the single one StartDevice installs. The
  // extension size has to include the port-class reserve.
  return PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, 1, sizeof(MIDI_DEVICE_EXTENSION));
}

// Both checks run before PcDispatchIrp: the adapter hears of a surprise removal while it still
// exists, and the pointer is gone before removal processing can free the object behind it.
NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
  MIDI_DEVICE_EXTENSION *ext = Extension(DeviceObject);
  if (sp->MinorFunction == IRP_MN_SURPRISE_REMOVAL && ext->Adapter) ext->Adapter->NotifySurpriseRemoval();
  // The framework releases the adapter's last holders at removal.
  if (sp->MinorFunction == IRP_MN_REMOVE_DEVICE) ext->Adapter = NULL;
  return PcDispatchIrp(DeviceObject, Irp);
}

VOID DriverUnload(PDRIVER_OBJECT DriverObject) {
  DbgPrint("UsbAudio!DriverUnload\n");
  if (g_PortClassUnload) g_PortClassUnload(DriverObject);
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  DbgPrint("UsbAudio!DriverEntry\n");
  // Comes before port class is set up because StartDevice and the objects it creates allocate from
  // g_MidiPoolType.
  MidiChoosePoolType();
  NTSTATUS status = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
  // PcInitializeAdapterDriver fills the dispatch table, so this override has to follow it.
  if (NT_SUCCESS(status)) DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  // Read only now, after port class has installed its handler; the next line replaces that
  // handler.
  g_PortClassUnload = DriverObject->DriverUnload;
  DriverObject->DriverUnload = DriverUnload;
  return status;
}

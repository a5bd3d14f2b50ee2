// Driver entry and request routing: the framework owns the device and nearly
// every request; the private channel's handles are ours.
#include "adapter.h"
#include "tvq7_trace.h"
#include "tvq7_wide.h"

// Hooks the driver into the port class framework and routes requests. DriverEntry lets the
// framework fill the dispatch table, then replaces the entries in which a handle to "\asio" may
// turn up; what is not addressed to such a handle goes on to PcDispatchIrp. An open hangs an
// ASIO_FILE_CONTEXT on FsContext2, whose signature later marks the handle as a channel handle, and
// holds an adapter reference until close. OpenLock and Removing in the device extension keep opens
// and device removal apart.
PDEVICE_OBJECT g_LastPhysicalDeviceObject = NULL;

namespace {

const ULONG kContextTag = 'ABSU';  // "USBA"
// The framework's own unload routine, saved by DriverEntry so that DriverUnload can chain to it.
PDRIVER_UNLOAD g_FrameworkUnload = NULL;

// FsContext2 is tested for NULL before the signature is read, so a file object without a context
// counts as a framework handle.
BOOLEAN IsChannelHandle(PFILE_OBJECT File) {
  if (!File || !File->FsContext2) return FALSE;
  return ((PASIO_FILE_CONTEXT)File->FsContext2)->Signature == ASIO_FILE_CONTEXT_SIGNATURE;
}

// Returns the parameter rather than reading the IRP back, because the IRP must not be touched
// after IoCompleteRequest.
NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS Status) {
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

// "\asio", compared without regard to case.
BOOLEAN IsChannelName(PCUNICODE_STRING Name) {
  UNICODE_STRING asio;
  RtlInitUnicodeString(&asio, WIDE("\\asio"));
  return RtlEqualUnicodeString(Name, &asio, TRUE);
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
  if (!file || !IsChannelName(&file->FileName)) return PcDispatchIrp(DeviceObject, Irp);

  PADAPTER_EXTENSION ext = AdapterExtension(DeviceObject);
  NTSTATUS status;
  // Held through the whole open: DispatchPnp sets Removing under the same lock, so a removal is
  // either seen here or waits until this open has finished.
  KeWaitForSingleObject(&ext->OpenLock, Executive, KernelMode, FALSE, NULL);
  if (ext->Removing) {
    status = STATUS_DELETE_PENDING;
  } else if (!ext->Adapter) {
    // The device never started: nothing to open.
    status = STATUS_DEVICE_NOT_READY;
  } else {
    PASIO_FILE_CONTEXT context =
        (PASIO_FILE_CONTEXT)ExAllocatePoolWithTag(g_UsbAudioPoolType, sizeof(ASIO_FILE_CONTEXT), kContextTag);
    if (!context) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      context->Signature = ASIO_FILE_CONTEXT_SIGNATURE;
      context->Adapter = ext->Adapter;
      context->State = 0;
      // Claims FsContext2 only while it is still NULL; if something is already there, the new
      // context is freed and the old pointer stays.
      if (InterlockedCompareExchangePointer(&file->FsContext2, context, NULL) != NULL) {
        ExFreePoolWithTag(context, kContextTag);
        status = STATUS_UNSUCCESSFUL;
      } else {
        status = UsbAudioChannelAdmit(ext->Adapter, context);
        if (NT_SUCCESS(status)) {
          // This reference keeps the adapter alive for as long as the handle exists; DispatchClose
          // gives it back.
          ext->Adapter->AddRef();
        } else {
          // A refused open gets no close request, so the context is detached and freed here.
          file->FsContext2 = NULL;
          RtlZeroMemory(context, sizeof(*context));
          ExFreePoolWithTag(context, kContextTag);
        }
      }
    }
  }
  KeReleaseMutex(&ext->OpenLock, FALSE);
  if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CORE, "channel open failed 0x%08x", (unsigned)status);
  return CompleteRequest(Irp, status);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
  if (!IsChannelHandle(file)) return PcDispatchIrp(DeviceObject, Irp);
  PASIO_FILE_CONTEXT context = (PASIO_FILE_CONTEXT)file->FsContext2;
  PUSBAUDIOADAPTER adapter = context->Adapter;
  // The channel is closed while the handle still holds its adapter reference; Release may drop the
  // last one, so nothing uses the adapter after it.
  UsbAudioChannelClose(adapter, context);
  adapter->Release();
  file->FsContext2 = NULL;
  RtlZeroMemory(context, sizeof(*context));
  ExFreePoolWithTag(context, kContextTag);
  return CompleteRequest(Irp, STATUS_SUCCESS);
}

// Cleanup, read, write and device control.
NTSTATUS DispatchChannel(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
  if (!IsChannelHandle(sp->FileObject)) return PcDispatchIrp(DeviceObject, Irp);
  PASIO_FILE_CONTEXT context = (PASIO_FILE_CONTEXT)sp->FileObject->FsContext2;
  Irp->IoStatus.Information = 0;
  USBAUDIO_CHANNEL_HANDLER handler = UsbAudioChannelHandler(sp->MajorFunction);
  // A major function without a handler fails with STATUS_UNSUCCESSFUL instead of reaching the
  // framework.
  NTSTATUS status = handler ? handler(context->Adapter, context, Irp) : STATUS_UNSUCCESSFUL;
  // A pending IRP now belongs to whoever will complete it and may already be gone, so it is not
  // touched again.
  if (status == STATUS_PENDING) return status;
  // A warning (a busy device) may still carry data back; an error never does.
  if (NT_ERROR(status)) Irp->IoStatus.Information = 0;
  // For example, 0x80000011 is a warning and keeps Information, while 0xC0000001 is an error and
  // has it zeroed.
  Irp->IoStatus.Status = status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
  if (minor == IRP_MN_QUERY_REMOVE_DEVICE || minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL) {
    PADAPTER_EXTENSION ext = AdapterExtension(DeviceObject);
    KeWaitForSingleObject(&ext->OpenLock, Executive, KernelMode, FALSE, NULL);
    ULONG wasRemoving = ext->Removing;
    ext->Removing = 1;
    PUSBAUDIOADAPTER adapter = ext->Adapter;
    // Released before OnDeviceRemoval, so opens waiting on the lock can go on and fail with
    // STATUS_DELETE_PENDING.
    KeReleaseMutex(&ext->OpenLock, FALSE);
    // Only the request that finds Removing clear gets here; a remove that follows a query does not
    // repeat the call.
    if (!wasRemoving && adapter) adapter->OnDeviceRemoval();
  }
  return PcDispatchIrp(DeviceObject, Irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
  // The extra bytes behind the framework's part of the device extension hold our
  // ADAPTER_EXTENSION.
  NTSTATUS status = PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, 1,
                                       PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(ADAPTER_EXTENSION));
  if (NT_SUCCESS(status)) {
    g_LastPhysicalDeviceObject = PhysicalDeviceObject;
    // The removal watch needs the open lock even when the start routine never
    // runs (a start that fails below us still brings a removal).
    PDEVICE_OBJECT fdo = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    if (fdo) {
      PADAPTER_EXTENSION ext = AdapterExtension(fdo);
      ext->Adapter = NULL;
      KeInitializeMutex(&ext->OpenLock, 0);
      ext->Removing = 0;
      // Drops the reference that IoGetAttachedDeviceReference took.
      ObDereferenceObject(fdo);
    }
  } else {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CORE, "PcAddAdapterDevice failed 0x%08x", (unsigned)status);
  }
  return status;
}

VOID DriverUnload(PDRIVER_OBJECT DriverObject) {
  DbgPrint("UsbAudio!DriverUnload\n");
  if (g_FrameworkUnload) g_FrameworkUnload(DriverObject);
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  DbgPrint("UsbAudio!DriverEntry\n");
  NTSTATUS status = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
  if (NT_SUCCESS(status)) {
    // These must be set after PcInitializeAdapterDriver has succeeded, since it fills in the table
    // itself.
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchChannel;
    DriverObject->MajorFunction[IRP_MJ_READ] = DispatchChannel;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = DispatchChannel;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchChannel;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  } else {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CORE, "PcInitializeAdapterDriver failed 0x%08x", (unsigned)status);
  }
  // The framework's routine is saved before ours takes its place; the other way round DriverUnload
  // would call itself.
  g_FrameworkUnload = DriverObject->DriverUnload;
  DriverObject->DriverUnload = DriverUnload;
  return status;
}

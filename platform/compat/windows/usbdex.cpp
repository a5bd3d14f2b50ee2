// USBD client handles for the Windows build: what the kit's static library
// offers drivers, written on the USB driver stack's bus interface. A handle
// remembers its target and the USBDI bus interface it got from it; the
// connection-speed capabilities are answered from that interface (a stack
// whose interface says nothing of super speed reports it unsupported).
#include <wdm.h>
#include <usb.h>
#include <usbbusif.h>
#include <usbdlib.h>

namespace {

// Lives in nonpaged pool and is handed out as an opaque USBD_HANDLE. PoolTag is kept because
// closing must free with the tag used at creation.
struct USBD_CLIENT_HANDLE {
  PDEVICE_OBJECT Target;
  ULONG PoolTag;
  USB_BUS_INTERFACE_USBDI_V1 Bus;
};

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the IRP still belongs to
// QueryBusInterface, which reads its status and frees it.
NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID Context) {
  KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a PnP query-interface IRP to Target and waits for it, filling Bus on success. The caller
// then holds a reference on the interface that has to be dropped.
NTSTATUS QueryBusInterface(PDEVICE_OBJECT Target, USB_BUS_INTERFACE_USBDI_V1 *Bus) {
  PIRP irp = IoAllocateIrp(Target->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  // PnP IRPs start as not supported; a driver that does not handle the query passes it down with
  // this status unchanged.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  RtlZeroMemory(Bus, sizeof(*Bus));
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
  next->Parameters.QueryInterface.Size = sizeof(*Bus);
  next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
  next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(Bus);
  next->Parameters.QueryInterface.InterfaceSpecificData = NULL;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, SignalCompletion, &event, TRUE, TRUE, TRUE);
  // The event is on this stack, so a pending IRP must complete before the function returns. The
  // result comes from the IRP, since IoCallDriver may only have said pending.
  if (IoCallDriver(Target, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
  NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

}  // namespace

extern "C" NTSTATUS USBD_CreateHandle(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT TargetDeviceObject,
                                      ULONG USBDClientContractVersion, ULONG PoolTag, USBD_HANDLE *USBDHandle) {
  // The output is cleared before the remaining checks, so later failures leave the caller with
  // NULL.
  if (!USBDHandle) return STATUS_INVALID_PARAMETER;
  *USBDHandle = NULL;
  // The invalid version is 0xFFFFFFFF, which passes the minimum test and therefore needs its own
  // comparison.
  if (!DeviceObject || !TargetDeviceObject || USBDClientContractVersion < USBD_CLIENT_CONTRACT_VERSION_602 ||
      USBDClientContractVersion == USBD_CLIENT_CONTRACT_VERSION_INVALID)
    return STATUS_INVALID_PARAMETER;
  // The query below blocks on an event, which requires a low IRQL.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_DEVICE_STATE;
  USBD_CLIENT_HANDLE *handle =
      static_cast<USBD_CLIENT_HANDLE *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(USBD_CLIENT_HANDLE), PoolTag));
  if (!handle) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(handle, sizeof(*handle));
  handle->Target = TargetDeviceObject;
  handle->PoolTag = PoolTag;
  NTSTATUS status = QueryBusInterface(TargetDeviceObject, &handle->Bus);
  // No interface was obtained, so there is nothing to dereference and only the memory is released.
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(handle, PoolTag);
    return status;
  }
  *USBDHandle = reinterpret_cast<USBD_HANDLE>(handle);
  return STATUS_SUCCESS;
}

// The answer is the status alone: no data is written to the output buffer, and the result length
// is set to zero.
extern "C" NTSTATUS USBD_QueryUsbCapability(USBD_HANDLE USBDHandle, const GUID *CapabilityType,
                                            ULONG OutputBufferLength, PUCHAR OutputBuffer, PULONG ResultLength) {
  UNREFERENCED_PARAMETER(OutputBufferLength);
  UNREFERENCED_PARAMETER(OutputBuffer);
  if (ResultLength) *ResultLength = 0;
  if (!USBDHandle || !CapabilityType) return STATUS_INVALID_PARAMETER;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_DEVICE_STATE;
  USBD_CLIENT_HANDLE *handle = reinterpret_cast<USBD_CLIENT_HANDLE *>(USBDHandle);
  if (IsEqualGUID(*CapabilityType, GUID_USB_CAPABILITY_DEVICE_CONNECTION_HIGH_SPEED_COMPATIBLE)) {
    // The callback pointer can be null in the zeroed structure if the stack did not fill it in.
    if (!handle->Bus.IsDeviceHighSpeed) return STATUS_NOT_SUPPORTED;
    return handle->Bus.IsDeviceHighSpeed(handle->Bus.BusContext) ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
  }
  // Super speed and unknown capabilities both end here.
  return STATUS_NOT_SUPPORTED;
}

extern "C" VOID USBD_CloseHandle(USBD_HANDLE USBDHandle) {
  if (!USBDHandle) return;
  USBD_CLIENT_HANDLE *handle = reinterpret_cast<USBD_CLIENT_HANDLE *>(USBDHandle);
  // Drops the reference taken by the interface query, before the memory holding the callback and
  // its context is freed.
  if (handle->Bus.InterfaceDereference) handle->Bus.InterfaceDereference(handle->Bus.BusContext);
  ExFreePoolWithTag(handle, handle->PoolTag);
}

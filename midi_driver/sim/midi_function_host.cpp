/*
 * Plugs a simulated USB device into a host controller and puts a minimal function driver on its
 * MIDI function, so that code under test is started and removed through real PnP requests. The
 * MidiFunctionHost constructor plugs the device, finds the MIDI function, installs the driver and
 * announces the function's PDO. The dispatch routines reach the host through one global pointer
 * and call its start and remove handlers; other requests go down the stack. Since that pointer is
 * shared, only the host created last receives the calls.
 */
#include "midi_function_host.h"

#include <atomic>

#include "tvq7hw/descriptors.h"
#include "tvq7sim/pnp.h"

namespace tvq7sim {

namespace {

std::atomic<MidiFunctionHost *> g_host{nullptr};

struct HOST_EXTENSION {
  PDEVICE_OBJECT Lower;
  PDEVICE_OBJECT Pdo;
};

// Keeps the IRP from completing further, so ForwardAndWait and its caller still own it and must
// complete it themselves.
NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalCompletion, &event, TRUE, TRUE, TRUE);
  // Any result other than STATUS_PENDING means the completion routine has already run. When
  // pending, the wait is also what keeps the event on this stack frame alive until it is
  // signalled.
  if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

NTSTATUS HostDispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  auto *ext = static_cast<HOST_EXTENSION *>(fdo->DeviceExtension);
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  MidiFunctionHost *host = g_host.load();
  switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // The lower drivers must have started before the handler may use the device. A failure from
      // either becomes the result of the start request.
      NTSTATUS status = ForwardAndWait(ext->Lower, irp);
      if (NT_SUCCESS(status) && host && host->OnStart()) status = host->OnStart()(ext->Pdo, fdo);
      irp->IoStatus.Status = status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    }
    case IRP_MN_REMOVE_DEVICE: {
      // The handler runs while the lower stack is still attached, so it can stop its transfers and
      // free its resources first. Detaching and deleting come only after the request has been
      // passed down.
      if (host && host->OnRemove()) host->OnRemove()();
      irp->IoStatus.Status = STATUS_SUCCESS;
      PDEVICE_OBJECT lower = ext->Lower;
      NTSTATUS status = PassDown(lower, irp);
      IoDetachDevice(lower);
      IoDeleteDevice(fdo);
      return status;
    }
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(ext->Lower, irp);
    default:
      // The status is left untouched, as PnP requires for requests a driver does not handle.
      return PassDown(ext->Lower, irp);
  }
}

NTSTATUS HostDispatchPower(PDEVICE_OBJECT fdo, PIRP irp) {
  auto *ext = static_cast<HOST_EXTENSION *>(fdo->DeviceExtension);
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(ext->Lower, irp);
}

NTSTATUS HostDispatchOther(PDEVICE_OBJECT fdo, PIRP irp) {
  return PassDown(static_cast<HOST_EXTENSION *>(fdo->DeviceExtension)->Lower, irp);
}

NTSTATUS HostAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(HOST_EXTENSION), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  auto *ext = static_cast<HOST_EXTENSION *>(fdo->DeviceExtension);
  ext->Pdo = pdo;
  ext->Lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  if (!ext->Lower) {
    IoDeleteDevice(fdo);
    return STATUS_NO_SUCH_DEVICE;
  }
  fdo->Flags |= DO_POWER_PAGABLE;
  // A device object created in AddDevice must have this flag cleared by the driver itself, or it
  // cannot be opened or attached to.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

VOID HostUnload(PDRIVER_OBJECT) {}

NTSTATUS HostDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // IRP_MJ_MAXIMUM_FUNCTION is the highest valid index, not a count, hence the <=. The specific
  // handlers must be set after this loop.
  for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = HostDispatchOther;
  driver->MajorFunction[IRP_MJ_PNP] = HostDispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = HostDispatchPower;
  driver->DriverExtension->AddDevice = HostAddDevice;
  driver->DriverUnload = HostUnload;
  return STATUS_SUCCESS;
}

}  // namespace

// Returns a pointer into the functions vector, valid only as long as that vector, or null when
// there is no match.
const UsbFunctionInfo *FindMidiFunction(const std::vector<UsbFunctionInfo> &functions,
                                        const std::vector<uint8_t> &configuration) {
  int number = -1;
  for (const auto &d : tvq7hw::SplitDescriptors(configuration)) {
    if (d.type == tvq7hw::desc::kInterface && d.length >= 9 && d.at(3) == 0 && d.at(5) == 0x01 && d.at(6) == 0x03 &&
        d.at(7) == 0x00) {
      number = d.at(2);
      break;
    }
  }
  if (number < 0) return nullptr;
  for (const UsbFunctionInfo &f : functions) {
    // A function starting at interface 2 with 2 interfaces covers numbers 2 and 3, but not 4.
    if (number >= f.firstInterface && number < f.firstInterface + f.interfaceCount) return &f;
  }
  return nullptr;
}

MidiFunctionHost::MidiFunctionHost(HostController &controller, UsbDevice &device, StartHandler onStart,
                                   RemoveHandler onRemove)
    : controller_(controller), device_(device), onStart_(std::move(onStart)), onRemove_(std::move(onRemove)) {
  // Published before plugging, because the start request looks the host up while DeviceArrived is
  // being handled.
  g_host.store(this);
  status_ = controller_.Plug(device_);
  if (!NT_SUCCESS(status_)) return;
  // Set before the later steps, so the device is still unplugged if one of them fails.
  plugged_ = true;
  std::vector<UsbFunctionInfo> functions = controller_.Functions(device_);
  const UsbFunctionInfo *midi = FindMidiFunction(functions, device_.ConfigurationDescriptor());
  if (!midi) {
    status_ = STATUS_NO_SUCH_DEVICE;
    return;
  }
  pdo_ = midi->pdo;
  DriverPackage package;
  package.service = u"tvq7midihost";
  package.hardwareIds = {midi->hardwareIds.empty() ? u"" : midi->hardwareIds.front()};
  package.entry = HostDriverEntry;
  Pnp &pnp = Pnp::Current();
  pnp.InstallDriver(package);
  status_ = pnp.DeviceArrived(pdo_);
}

MidiFunctionHost::~MidiFunctionHost() {
  // Unplugging comes first so that a remove request can still find the handler. The pointer is
  // then cleared only if it still names this host, not a newer one.
  Unplug();
  MidiFunctionHost *self = this;
  g_host.compare_exchange_strong(self, nullptr);
}

void MidiFunctionHost::Unplug() {
  if (!plugged_) return;
  plugged_ = false;
  controller_.Unplug(device_);
}

}  // namespace tvq7sim

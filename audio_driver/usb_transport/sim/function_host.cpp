/*
 * Plugs a simulated device into a host controller, picks the function that holds the wanted
 * interface and binds a small WDM function driver to it. The driver's entry points are plain
 * functions, so they reach their host object through g_hosts, indexed by kind; the constructor
 * stores itself there before the plug, so that a start finds its handler. A start goes down the
 * stack first and then runs the start handler, while a removal runs the remove handler first and
 * then goes down. The destructor unplugs before it clears its slot, so that the removal still
 * finds the host.
 */
#include "function_host.h"

#include <atomic>

#include "tvq7hw/descriptors.h"
#include "tvq7sim/pnp.h"

namespace tvq7sim {

namespace {

// Size of g_hosts, which is indexed by the HostedFunction value, so a new kind must raise it.
constexpr int kKinds = 2;

// One host of each kind at a time drives the driver loaded for that kind.
std::atomic<FunctionDriverHost *> g_hosts[kKinds];

const char16_t *ServiceName(HostedFunction kind) {
  return kind == HostedFunction::kMidiStreaming ? u"tvq7midihost" : u"tvq7fnhost";
}

// Per-device state, living inside the function device object and freed with it. It keeps the kind
// rather than a host pointer, so each PnP request looks up whichever host holds the slot at that
// moment.
struct HOST_EXTENSION {
  PDEVICE_OBJECT Pdo;
  PDEVICE_OBJECT Lower;
  int Kind;
};

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion here and hands the IRP back to
// the dispatch routine waiting on the event, which must then complete it itself.
NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Blocks until the lower drivers are done with the request, after which the caller owns the IRP
// again and has to complete it. The event can live on this stack because the function does not
// return before the completion routine has run.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalCompletion, &event, TRUE, TRUE, TRUE);
  if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  // The final status is in the IRP; the value returned by IoCallDriver may only have been
  // STATUS_PENDING.
  return irp->IoStatus.Status;
}

// Gives the request away without a completion routine, so the IRP must not be touched after this
// call.
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

NTSTATUS HostDispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  auto *ext = static_cast<HOST_EXTENSION *>(fdo->DeviceExtension);
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  // Null when no host of this kind is registered; start and removal then do only the stack's own
  // work.
  FunctionDriverHost *host = g_hosts[ext->Kind].load();
  switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      NTSTATUS status = ForwardAndWait(ext->Lower, irp);
      // The lower drivers must have started before the handler can use the device. A handler that
      // fails makes the whole start fail, since its status replaces theirs.
      if (NT_SUCCESS(status) && host && host->OnStart()) status = host->OnStart()({ext->Pdo, fdo, ext->Lower});
      irp->IoStatus.Status = status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    }
    case IRP_MN_REMOVE_DEVICE: {
      // Runs while the lower device is still attached, so the handler can still send requests to
      // it.
      if (host && host->OnRemove()) host->OnRemove()();
      irp->IoStatus.Status = STATUS_SUCCESS;
      PDEVICE_OBJECT lower = ext->Lower;
      NTSTATUS status = PassDown(lower, irp);
      // Detach and delete come only after the request has gone down, and ext is gone once fdo is
      // deleted.
      IoDetachDevice(lower);
      IoDeleteDevice(fdo);
      return status;
    }
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      // These requests are reported as handled by setting success before they go down; the default
      // branch leaves the status as it came, so that unhandled requests stay recognizable.
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(ext->Lower, irp);
    default:
      return PassDown(ext->Lower, irp);
  }
}

NTSTATUS HostDispatchPower(PDEVICE_OBJECT fdo, PIRP irp) {
  auto *ext = static_cast<HOST_EXTENSION *>(fdo->DeviceExtension);
  // Has to be called while this driver's stack location is still the current one, hence before the
  // skip.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(ext->Lower, irp);
}

NTSTATUS HostDispatchOther(PDEVICE_OBJECT fdo, PIRP irp) {
  return PassDown(static_cast<HOST_EXTENSION *>(fdo->DeviceExtension)->Lower, irp);
}

// The kind is a template argument because AddDevice is called with no context of ours: each
// instantiation is a separate entry point that writes its own kind into the extension.
template <HostedFunction kKind>
NTSTATUS HostAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(HOST_EXTENSION), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  auto *ext = static_cast<HOST_EXTENSION *>(fdo->DeviceExtension);
  ext->Pdo = pdo;
  ext->Kind = static_cast<int>(kKind);
  // Returns the device that was on top of the stack, which is not pdo itself if another driver
  // attached first; requests go to this one.
  ext->Lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  if (!ext->Lower) {
    IoDeleteDevice(fdo);
    return STATUS_NO_SUCH_DEVICE;
  }
  fdo->Flags |= DO_POWER_PAGABLE;
  // A device created outside DriverEntry has to clear this flag itself, once the extension is
  // ready for requests.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// Has nothing to free, since each device's state goes with its removal, but a driver without an
// unload routine could not be unloaded.
VOID HostUnload(PDRIVER_OBJECT) {}

template <HostedFunction kKind>
NTSTATUS HostDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // Fills the whole table first, so the PnP and power entries must be set after the loop. The
  // maximum is itself a valid index, hence <=.
  for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = HostDispatchOther;
  driver->MajorFunction[IRP_MJ_PNP] = HostDispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = HostDispatchPower;
  driver->DriverExtension->AddDevice = HostAddDevice<kKind>;
  driver->DriverUnload = HostUnload;
  return STATUS_SUCCESS;
}

// Number of the first alternate-0 interface of an audio control kind.
int AudioControlInterface(const std::vector<uint8_t> &configuration) {
  for (const auto &d : tvq7hw::SplitDescriptors(configuration)) {
    // The length test comes first so that the fixed interface fields can be read. Byte 3 is the
    // alternate setting, byte 5 the class (audio or vendor-specific) and byte 6 the subclass.
    if (d.type == tvq7hw::desc::kInterface && d.length >= 9 && d.at(3) == 0 && (d.at(5) == 0x01 || d.at(5) == 0xFF) &&
        d.at(6) == 0x01) {
      return d.at(2);
    }
  }
  return -1;
}

const UsbFunctionInfo *AudioControlFunction(const std::vector<UsbFunctionInfo> &functions,
                                            const std::vector<uint8_t> &configuration) {
  if (functions.empty()) return nullptr;
  const UsbFunctionInfo *chosen = &functions.front();
  int control = AudioControlInterface(configuration);
  // A function that starts at interface 2 with a count of 3 covers interfaces 2 to 4. When no
  // control interface was found, control is -1 and matches no range, so the first function stays
  // chosen.
  for (const UsbFunctionInfo &f : functions) {
    if (control >= f.firstInterface && control < f.firstInterface + f.interfaceCount) chosen = &f;
  }
  return chosen;
}

FunctionDriverHost::StackStartHandler Adapt(FunctionDriverHost::StartHandler onStart) {
  // An empty handler must stay empty: wrapped in a lambda it would pass the test in
  // HostDispatchPnp and throw when called.
  if (!onStart) return nullptr;
  return [onStart = std::move(onStart)](const FunctionDriverHost::Stack &stack) { return onStart(stack.lower); };
}

}  // namespace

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
  // Has no fallback to the first function, unlike AudioControlFunction. A match points into the
  // caller's vector and is valid only as long as that is.
  if (number < 0) return nullptr;
  for (const UsbFunctionInfo &f : functions) {
    if (number >= f.firstInterface && number < f.firstInterface + f.interfaceCount) return &f;
  }
  return nullptr;
}

FunctionDriverHost::FunctionDriverHost(HostController &controller, UsbDevice &device, StartHandler onStart,
                                       RemoveHandler onRemove)
    : FunctionDriverHost(controller, device, HostedFunction::kAudioControl, Adapt(std::move(onStart)),
                         std::move(onRemove)) {}

FunctionDriverHost::FunctionDriverHost(HostController &controller, UsbDevice &device, HostedFunction kind,
                                       StackStartHandler onStart, RemoveHandler onRemove)
    : controller_(controller),
      device_(device),
      kind_(kind),
      onStart_(std::move(onStart)),
      onRemove_(std::move(onRemove)) {
  g_hosts[static_cast<int>(kind_)].store(this);
  status_ = controller_.Plug(device_);
  if (!NT_SUCCESS(status_)) return;
  // Set right after a successful plug, so that the early return below still leads to an unplug in
  // the destructor, while a refused plug does not.
  plugged_ = true;
  std::vector<UsbFunctionInfo> functions = controller_.Functions(device_);
  const std::vector<uint8_t> &configuration = device_.ConfigurationDescriptor();
  const UsbFunctionInfo *chosen = kind_ == HostedFunction::kMidiStreaming
                                      ? FindMidiFunction(functions, configuration)
                                      : AudioControlFunction(functions, configuration);
  if (!chosen) {
    status_ = STATUS_NO_SUCH_DEVICE;
    return;
  }
  // Copied out because chosen points into the local functions vector.
  pdo_ = chosen->pdo;
  hardwareId_ = chosen->hardwareIds.empty() ? u"" : chosen->hardwareIds.front();
  DriverPackage package;
  package.service = ServiceName(kind_);
  package.hardwareIds = {hardwareId_};
  package.entry = kind_ == HostedFunction::kMidiStreaming ? HostDriverEntry<HostedFunction::kMidiStreaming>
                                                          : HostDriverEntry<HostedFunction::kAudioControl>;
  Pnp &pnp = Pnp::Current();
  pnp.InstallDriver(package);
  // Ours even when an installed package names the device too.
  pnp.BindDriver(pdo_, package.service);
  status_ = pnp.DeviceArrived(pdo_);
}

FunctionDriverHost::~FunctionDriverHost() {
  Unplug();
  // The slot is cleared only if it still holds this host; a later host of the same kind keeps its
  // registration.
  FunctionDriverHost *self = this;
  g_hosts[static_cast<int>(kind_)].compare_exchange_strong(self, nullptr);
}

void FunctionDriverHost::Unplug() {
  if (!plugged_) return;
  plugged_ = false;
  controller_.Unplug(device_);
}

}  // namespace tvq7sim

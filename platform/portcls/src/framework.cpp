// The port-class framework: adapter driver and device registration, the
// request dispatcher, subdevices with their device interfaces, adapter power
// management.
#include <dlfcn.h>

#include <cstring>
#include <new>

#include "framework_internal.h"
#include "tvq7sim/registry.h"

using tvq7sim::ReportViolation;
using tvq7sim::VerifyIrqlAtMost;

namespace tvq7sim {
namespace portcls {

// Hosts an audio adapter driver: the Pc routines hook its entry points and stack a device object,
// after which PcDispatchIrp routes IRPs to a handler for their major function. The handlers find
// the Device record through a signed block at the start of the device extension, and from there
// the registered ports. A driver calls PcInitializeAdapterDriver, then PcAddAdapterDevice, then
// creates ports, initialises them and registers them by name. Shared lists are guarded by one
// recursive lock, and many calls into ports are made after it is released, on references taken
// under it.
PRESOURCELIST NewEmptyResourceList(PDEVICE_OBJECT fdo);

namespace {

// The framework's part of the extension: a signature and its device record.
struct RESERVE {
  // This block must stay at offset 0 of the extension, because DeviceOf casts DeviceExtension
  // straight to it and checks the signature before it uses Record.
  ULONG_PTR Signature;
  Device *Record;
};
constexpr ULONG_PTR kReserveSignature = 0x5063446576696365ULL;  // "PcDevice"

// Length counts bytes and the buffer need not be terminated, so a Length of 10 gives 5 characters.
// A null string or buffer gives an empty result.
std::u16string FromCounted(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return std::u16string();
  return std::u16string(reinterpret_cast<const char16_t *>(s->Buffer), s->Length / sizeof(WCHAR));
}

std::u16string FromZ(const WCHAR *s, size_t max) {
  std::u16string out;
  if (!s) return out;
  for (size_t i = 0; i < max && s[i]; ++i) out.push_back(char16_t(s[i]));
  return out;
}

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// STATUS_MORE_PROCESSING_REQUIRED stops completion at this driver, which keeps the IRP alive for
// ForwardAndWait to read and for its caller to complete.
NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Blocks until the lower drivers are done, so it needs an IRQL that allows waiting. The caller
// then owns the IRP again and has to complete it.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalCompletion, &event, TRUE, TRUE, TRUE);
  // The event lives on this stack, so the function must not return before the completion routine
  // has run; any result but STATUS_PENDING means it already has.
  if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

// For requests that need no work on the way back up. The lower driver reuses this stack location,
// and the IRP must not be touched after the call.
NTSTATUS PassDown(Device *device, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(device->lower, irp);
}

void SetInterfaces(const Subdevice &subdevice, BOOLEAN enable) {
  for (const std::u16string &link : subdevice.links) {
    UNICODE_STRING u;
    u.Buffer = const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(link.c_str()));
    u.Length = USHORT(link.size() * sizeof(WCHAR));
    u.MaximumLength = u.Length;
    IoSetDeviceInterfaceState(&u, enable);
  }
}

// Reports the objects still referenced that belong to fdo (or, with fdo
// null, that module created).
void ReportLeaks(PDEVICE_OBJECT fdo, const void *module, const char *when) {
  State &s = Current();
  std::vector<std::string> leaks;
  {
    std::lock_guard<std::recursive_mutex> lock(s.lock);
    for (Object *o : s.objects) {
      // With a device, every object bound to it counts. Without one, only unbound objects that the
      // module created do, so objects of devices still present are left out at unload.
      bool mine = fdo ? o->BoundDevice() == fdo : (o->BoundDevice() == nullptr && o->Creator() == module);
      if (mine) leaks.push_back(std::string(o->Kind()) + " (" + std::to_string(o->References()) + " reference(s))");
    }
  }
  if (leaks.empty()) return;
  std::string list;
  for (const auto &l : leaks) list += (list.empty() ? "" : ", ") + l;
  ReportViolation("port-class object leaked", std::string(when) + ": " + list, nullptr);
}

// ---------------------------------------------------------------------------
// Power
// ---------------------------------------------------------------------------
void NotifyPower(Device *device, POWER_STATE state) {
  std::vector<PortCommon *> ports;
  {
    std::lock_guard<std::recursive_mutex> lock(Current().lock);
    for (auto &sd : device->subdevices) {
      // The extra reference keeps the port alive once the lock is released, so PowerChangeNotify
      // can run unlocked even if the subdevice is dropped meanwhile.
      sd.port->AddRefObject();
      ports.push_back(sd.port);
    }
  }
  for (PortCommon *p : ports) {
    p->PowerChangeNotify(state);
    p->ReleaseObject();
  }
}

void ChangeDevicePower(Device *device, DEVICE_POWER_STATE target) {
  POWER_STATE ps;
  ps.DeviceState = target;
  // DispatchPower compares against this value to recognise a request for the state the device is
  // already in.
  device->devicePower = target;
  PoSetPowerState(device->fdo, DevicePowerState, ps);
  if (device->power) device->power->PowerChangeState(ps);
}

// System IRPs are translated into a device power request; device IRPs do the actual switching.
// Every path calls PoStartNextPowerIrp before it finally passes the IRP down or completes it, so
// that the next power IRP can be delivered.
NTSTATUS DispatchPower(Device *device, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  const bool set = sp->MinorFunction == IRP_MN_SET_POWER;
  const bool query = sp->MinorFunction == IRP_MN_QUERY_POWER;
  if (!set && !query) {
    PoStartNextPowerIrp(irp);
    return PassDown(device, irp);
  }
  if (sp->Parameters.Power.Type == SystemPowerState) {
    if (set) {
      // A device state for the system state: working is D0, any sleep D3.
      DEVICE_POWER_STATE target =
          sp->Parameters.Power.State.SystemState == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
      // Falling asleep from D0 gives the target D3 and a request. A move from one sleep state to
      // another finds D3 already recorded and requests nothing.
      if (target != device->devicePower) {
        struct Wait {
          KEVENT event;
        } wait;
        KeInitializeEvent(&wait.event, NotificationEvent, FALSE);
        POWER_STATE ps;
        ps.DeviceState = target;
        // The requested device IRP enters at the top of the stack and comes back through this
        // function. Waiting for it holds the system IRP here until the device IRP has finished.
        NTSTATUS s = PoRequestPowerIrp(
            device->pdo, IRP_MN_SET_POWER, ps,
            [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
              KeSetEvent(&static_cast<Wait *>(context)->event, IO_NO_INCREMENT, FALSE);
            },
            &wait, nullptr);
        // The callback writes to wait on this stack, so an accepted request must be waited for. A
        // refused one has no callback to set the event, and waiting would block forever.
        if (s == STATUS_PENDING || NT_SUCCESS(s))
          KeWaitForSingleObject(&wait.event, Executive, KernelMode, FALSE, nullptr);
      }
    }
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(device, irp);
  }
  DEVICE_POWER_STATE target = sp->Parameters.Power.State.DeviceState;
  if (query) {
    NTSTATUS status = STATUS_SUCCESS;
    // The adapter can veto the change: a failing status completes the IRP without the bus seeing
    // it. With no adapter object the query is agreed to.
    if (device->power) status = device->power->QueryPowerChangeState(sp->Parameters.Power.State);
    PoStartNextPowerIrp(irp);
    if (!NT_SUCCESS(status)) return CompleteWith(irp, status);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(device, irp);
  }
  if (target == device->devicePower) {
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(device, irp);
  }
  if (target == PowerDeviceD0) {
    // Up: the bus first, then the adapter and its miniports.
    NTSTATUS status = ForwardAndWait(device->lower, irp);
    // If the bus does not power up, devicePower keeps its old value and nobody is notified, so a
    // later D0 request is carried out in full.
    if (NT_SUCCESS(status)) {
      ChangeDevicePower(device, target);
      NotifyPower(device, sp->Parameters.Power.State);
    }
    PoStartNextPowerIrp(irp);
    return CompleteWith(irp, status, irp->IoStatus.Information);
  }
  // Down: miniports, then the adapter, then the bus.
  NotifyPower(device, sp->Parameters.Power.State);
  ChangeDevicePower(device, target);
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(device, irp);
}

// ---------------------------------------------------------------------------
// Plug and Play
// ---------------------------------------------------------------------------
void DropAll(Device *device) {
  std::vector<Subdevice> subdevices;
  PADAPTERPOWERMANAGEMENT power;
  {
    std::lock_guard<std::recursive_mutex> lock(Current().lock);
    // Swapping the list out under the lock ends lookups by name at once, while the releases below
    // call into ports and the adapter without holding it.
    subdevices.swap(device->subdevices);
    power = device->power;
    device->power = nullptr;
  }
  for (auto &sd : subdevices) DropSubdevice(sd);
  if (power) power->Release();
}

NTSTATUS DispatchPnp(Device *device, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      NTSTATUS status = ForwardAndWait(device->lower, irp);
      if (NT_SUCCESS(status)) {
        PRESOURCELIST resources = NewEmptyResourceList(device->fdo);
        if (!resources) {
          status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
          // The framework drops its reference right after the call, so a start routine that keeps
          // the list needs one of its own. Without a start routine the device counts as started.
          status = device->start ? device->start(device->fdo, irp, resources) : STATUS_SUCCESS;
          resources->Release();
        }
      }
      device->started = NT_SUCCESS(status);
      return CompleteWith(irp, status);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
      NTSTATUS status = ForwardAndWait(device->lower, irp);
      PDEVICE_CAPABILITIES caps = sp->Parameters.DeviceCapabilities.Capabilities;
      // The lower drivers fill in the structure first, so the adapter adjusts their values and has
      // the last word.
      if (NT_SUCCESS(status) && caps && device->power) status = device->power->QueryDeviceCapabilities(caps);
      return CompleteWith(irp, status, irp->IoStatus.Information);
    }
    case IRP_MN_SURPRISE_REMOVAL: {
      device->surpriseRemoved = true;
      std::vector<Subdevice> copy;
      {
        std::lock_guard<std::recursive_mutex> lock(Current().lock);
        // Only the links of the copies are used, so they take no port references. Ports and
        // handles stay until IRP_MN_REMOVE_DEVICE; new opens are turned away through
        // surpriseRemoved.
        copy = device->subdevices;
      }
      for (auto &sd : copy) SetInterfaces(sd, FALSE);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(device, irp);
    }
    case IRP_MN_REMOVE_DEVICE: {
      DropAll(device);
      {
        // Ports initialised on the device but never registered hold their
        // miniports (which hold them) until the device goes.
        std::vector<Object *> bound;
        State &s = Current();
        {
          std::lock_guard<std::recursive_mutex> lock(s.lock);
          // The added reference keeps each collected object valid while OnDeviceRemoved on an
          // earlier one releases others. Objects whose count has reached 0 are skipped, since they
          // must not be revived.
          for (Object *o : s.objects)
            if (o->BoundDevice() == device->fdo && o->References() > 0) {
              o->AddRefObject();
              bound.push_back(o);
            }
        }
        for (Object *o : bound) {
          o->OnDeviceRemoved();
          o->ReleaseObject();
        }
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      NTSTATUS status = PassDown(device, irp);
      PDEVICE_OBJECT fdo = device->fdo;
      IoDetachDevice(device->lower);
      auto *reserve = static_cast<RESERVE *>(fdo->DeviceExtension);
      // From here DeviceOf returns null for this device, so calls that still name it are refused
      // before they can reach the record deleted below.
      reserve->Signature = 0;
      reserve->Record = nullptr;
      {
        // Filter handles still open lose their filter: what they held goes
        // with the device (their close may never reach the framework).
        std::vector<PortCommon *> held;
        std::vector<PinFile *> pins;
        State &s = Current();
        {
          std::lock_guard<std::recursive_mutex> lock(s.lock);
          for (auto it = s.files.begin(); it != s.files.end();) {
            FilterFile *f = *it;
            if (f->port && f->port->Device() == fdo) {
              // The file object keeps a stale FsContext; a late close looks
              // it up in the set and finds nothing.
              held.push_back(f->port);
              it = s.files.erase(it);
              if (f->pin) pins.push_back(f->pin);
              delete f;
            } else {
              ++it;
            }
          }
        }
        // Pins close before their ports are released, as in DispatchClose, and both happen outside
        // the lock.
        for (PinFile *p : pins) p->Close();
        for (PortCommon *p : held) p->ReleaseObject();
      }
      // Comes after the open handles have given up their references, so that these are not
      // reported as leaks.
      ReportLeaks(fdo, nullptr, "device removed");
      {
        // Objects kept past the report must not name a deleted device.
        State &s = Current();
        std::lock_guard<std::recursive_mutex> lock(s.lock);
        for (Object *o : s.objects)
          if (o->BoundDevice() == fdo) o->BindDevice(nullptr);
      }
      delete device;
      IoDeleteDevice(fdo);
      return status;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(device, irp);
    default:
      return PassDown(device, irp);
  }
}

// ---------------------------------------------------------------------------
// Filter handles
// ---------------------------------------------------------------------------
FilterFile *FilterOf(PFILE_OBJECT file) {
  if (!file || !file->FsContext) return nullptr;
  State &s = Current();
  std::lock_guard<std::recursive_mutex> lock(s.lock);
  auto *f = static_cast<FilterFile *>(file->FsContext);
  // The set is searched by pointer value alone, so a stale FsContext is never dereferenced.
  return s.files.count(f) ? f : nullptr;
}

NTSTATUS DispatchCreate(Device *device, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = sp->FileObject;
  std::u16string name = file ? FromCounted(&file->FileName) : std::u16string();
  if (name.empty() || name[0] != u'\\') return CompleteWith(irp, STATUS_OBJECT_NAME_NOT_FOUND);
  std::u16string first = name.substr(1), rest;
  size_t slash = first.find(u'\\');
  if (slash != std::u16string::npos) {
    rest = first.substr(slash);
    first = first.substr(0, slash);
  }
  PortCommon *port = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(Current().lock);
    for (auto &sd : device->subdevices)
      if (NameEquals(sd.name, first)) {
        port = sd.port;
        // Taken under the lock so that the port outlives a concurrent DropAll. Each failing path
        // below has to give the reference back; on success the handle keeps it until it is closed
        // or the device is removed.
        port->AddRefObject();
      }
  }
  if (!port) return CompleteWith(irp, STATUS_OBJECT_NAME_NOT_FOUND);
  if (device->surpriseRemoved) {
    port->ReleaseObject();
    return CompleteWith(irp, STATUS_DELETE_PENDING);
  }
  PinFile *pin = nullptr;
  if (!rest.empty()) {
    // CreateChild gets the IRP but must leave completing it to this function. Success without a
    // pin becomes a failure, because a FilterFile with no pin would act as a handle to the filter
    // itself.
    NTSTATUS status = port->CreateChild(irp, rest, &pin);
    if (!NT_SUCCESS(status) || !pin) {
      port->ReleaseObject();
      return CompleteWith(irp, NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
    }
  }
  auto *filter = new (std::nothrow) FilterFile;
  if (!filter) {
    if (pin) pin->Close();
    port->ReleaseObject();
    return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES);
  }
  filter->port = port;  // the reference taken above
  filter->pin = pin;
  {
    std::lock_guard<std::recursive_mutex> lock(Current().lock);
    Current().files.insert(filter);
  }
  file->FsContext = filter;
  return CompleteWith(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (FilterFile *filter = FilterOf(file)) {
    {
      std::lock_guard<std::recursive_mutex> lock(Current().lock);
      // Once out of the set, the handle can no longer be found by FilterOf while its pin and port
      // are let go. A file that was not in the set is just completed with success.
      Current().files.erase(filter);
    }
    file->FsContext = nullptr;
    if (filter->pin) filter->pin->Close();
    if (filter->port) filter->port->ReleaseObject();
    delete filter;
  }
  return CompleteWith(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchDeviceControl(PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  FilterFile *filter = FilterOf(file);
  if (!filter) return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
  // A pin handle holds a port as well, so the pin has to be tested first. Responsibility for the
  // IRP goes with the call, and it is not touched here afterwards.
  if (filter->pin) return filter->pin->DeviceControl(irp);
  return filter->port->FilterDeviceControl(irp);
}

// The framework's own unload routine (the driver chains to it).
VOID PcUnload(PDRIVER_OBJECT driver) { ReportLeaks(nullptr, driver->DriverStart, "driver unloaded"); }

NTSTATUS PcDispatch(PDEVICE_OBJECT device, PIRP irp) { return PcDispatchIrp(device, irp); }

}  // namespace

Device *DeviceOf(PDEVICE_OBJECT fdo) {
  // Callers use null as their validity test: the object was not set up by PcAddAdapterDevice, or
  // its removal has begun to tear the record down.
  if (!fdo || !fdo->DeviceExtension) return nullptr;
  auto *reserve = static_cast<RESERVE *>(fdo->DeviceExtension);
  return reserve->Signature == kReserveSignature ? reserve->Record : nullptr;
}

void DropSubdevice(Subdevice &subdevice) {
  SetInterfaces(subdevice, FALSE);
  subdevice.links.clear();
  // Port and miniport hold each other, so giving back the framework's reference alone would not
  // free them; ReleaseMiniport breaks the cycle first.
  subdevice.port->ReleaseMiniport();
  subdevice.port->ReleaseObject();
  subdevice.port = nullptr;
}

NTSTATUS RegisterPortClass(const GUID &clsid, PortFactory factory) {
  if (!factory) return STATUS_INVALID_PARAMETER;
  State &s = Current();
  std::lock_guard<std::recursive_mutex> lock(s.lock);
  for (auto &entry : s.portClasses)
    if (IsEqualGUID(entry.first, clsid)) return STATUS_OBJECT_NAME_COLLISION;
  s.portClasses.emplace_back(clsid, factory);
  return STATUS_SUCCESS;
}

std::vector<SubdeviceInfo> Subdevices(PDEVICE_OBJECT fdo) {
  std::vector<SubdeviceInfo> out;
  Device *device = DeviceOf(fdo);
  if (!device) return out;
  std::lock_guard<std::recursive_mutex> lock(Current().lock);
  for (auto &sd : device->subdevices) out.push_back(SubdeviceInfo{sd.name, sd.links});
  return out;
}

}  // namespace portcls
}  // namespace tvq7sim

using namespace tvq7sim::portcls;

extern "C" {

NTSTATUS NTAPI PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                         PDRIVER_ADD_DEVICE AddDevice) {
  if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "PcInitializeAdapterDriver", __builtin_return_address(0)))
    return STATUS_INVALID_DEVICE_STATE;
  if (!DriverObject || !AddDevice) return STATUS_INVALID_PARAMETER;
  // A failing status from Inject ends the call before anything has changed, so the driver object
  // is left as it was.
  NTSTATUS status = Inject("PcInitializeAdapterDriver");
  if (!NT_SUCCESS(status)) return status;
  // IRP_MJ_MAXIMUM_FUNCTION is the last valid index, hence <=. A driver that wants its own handler
  // or unload routine must set it after this call, which overwrites all of them.
  for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) DriverObject->MajorFunction[i] = PcDispatch;
  DriverObject->DriverExtension->AddDevice = AddDevice;
  DriverObject->DriverUnload = PcUnload;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                                  PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize) {
  if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "PcAddAdapterDevice", __builtin_return_address(0)))
    return STATUS_INVALID_DEVICE_STATE;
  if (!DriverObject || !PhysicalDeviceObject || !StartDevice || MaxObjects == 0) return STATUS_INVALID_PARAMETER;
  // The framework's block occupies the front of the extension, so a size of 0 or one that is too
  // small is raised to the minimum.
  if (DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) DeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
  NTSTATUS status = Inject("PcAddAdapterDevice");
  if (!NT_SUCCESS(status)) return status;
  auto *device = new (std::nothrow) Device;
  if (!device) return STATUS_INSUFFICIENT_RESOURCES;
  PDEVICE_OBJECT fdo = nullptr;
  status = IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS,
                          FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
  if (!NT_SUCCESS(status)) {
    delete device;
    return status;
  }
  device->fdo = fdo;
  device->pdo = PhysicalDeviceObject;
  device->start = StartDevice;
  device->maxObjects = MaxObjects;
  device->lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
  if (!device->lower) {
    IoDeleteDevice(fdo);
    delete device;
    return STATUS_NO_SUCH_DEVICE;
  }
  auto *reserve = static_cast<RESERVE *>(fdo->DeviceExtension);
  reserve->Signature = kReserveSignature;
  reserve->Record = device;
  fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
  // Cleared last, because the I/O manager refuses opens while the flag is set; the device becomes
  // reachable only with its record and lower device in place.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  Device *device = DeviceOf(DeviceObject);
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
  // Without a record there is no lower device to pass the IRP to, so it is completed here with a
  // failure.
  if (!device) {
    ReportViolation("PcDispatchIrp on a foreign device", "the device object was not created by PcAddAdapterDevice",
                    __builtin_return_address(0));
    return CompleteWith(Irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  switch (sp->MajorFunction) {
    case IRP_MJ_PNP: return DispatchPnp(device, Irp);
    case IRP_MJ_POWER: return DispatchPower(device, Irp);
    case IRP_MJ_SYSTEM_CONTROL: return PassDown(device, Irp);
    case IRP_MJ_CREATE: return DispatchCreate(device, Irp);
    case IRP_MJ_CLOSE: return DispatchClose(Irp);
    case IRP_MJ_CLEANUP: return CompleteWith(Irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL: return DispatchDeviceControl(Irp);
    default:
      return CompleteWith(Irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS NTAPI PcCompleteIrp(PDEVICE_OBJECT, PIRP Irp, NTSTATUS Status) { return CompleteWith(Irp, Status); }

NTSTATUS NTAPI PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  Device *device = DeviceOf(DeviceObject);
  if (!device) return STATUS_INVALID_PARAMETER;
  return ForwardAndWait(device->lower, Irp);
}

NTSTATUS NTAPI PcNewPort(PPORT *OutPort, REFCLSID ClassId) {
  // Read in this frame, where the return address lies in the code that asked for the port. It is
  // stored as the port's creator, which ReportLeaks goes by at unload.
  const void *caller = __builtin_return_address(0);
  if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "PcNewPort", caller)) return STATUS_INVALID_DEVICE_STATE;
  if (!OutPort) return STATUS_INVALID_PARAMETER;
  *OutPort = nullptr;
  NTSTATUS status = Inject("PcNewPort");
  if (!NT_SUCCESS(status)) return status;
  PortFactory factory = nullptr;
  {
    State &s = Current();
    std::lock_guard<std::recursive_mutex> lock(s.lock);
    // Registered classes are searched after the built-in one, so a factory registered under
    // CLSID_PortWaveCyclic takes its place.
    if (IsEqualGUID(ClassId, CLSID_PortWaveCyclic)) factory = CreateWaveCyclicPort;
    for (auto &entry : s.portClasses)
      if (IsEqualGUID(entry.first, ClassId)) factory = entry.second;
  }
  if (!factory) return STATUS_NOT_SUPPORTED;
  PPORT port = nullptr;
  status = factory(&port);
  if (!NT_SUCCESS(status)) return status;
  PortCommon *common = nullptr;
  // The query adds a reference that ReleaseObject gives back; the caller receives the factory's
  // own. A port that does not answer the query is still returned, but no creator is set on it
  // here.
  if (NT_SUCCESS(port->QueryInterface(IID_ITvq7PortCommon, reinterpret_cast<PVOID *>(&common))) && common) {
    common->SetCreator(caller);
    common->ReleaseObject();
  }
  *OutPort = port;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWCHAR Name, PUNKNOWN Unknown) {
  if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "PcRegisterSubdevice", __builtin_return_address(0)))
    return STATUS_INVALID_DEVICE_STATE;
  Device *device = DeviceOf(DeviceObject);
  if (!device || !Name || !Unknown) return STATUS_INVALID_PARAMETER;
  std::u16string name = FromZ(Name, 256);
  // FromZ stops at 256 characters, so 255 is the longest name accepted. A name with a backslash
  // could never be opened, because DispatchCreate splits the path there.
  if (name.empty() || name.size() >= 256 || name.find(u'\\') != std::u16string::npos) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = Inject("PcRegisterSubdevice");
  if (!NT_SUCCESS(status)) return status;
  PortCommon *port = nullptr;
  if (!NT_SUCCESS(Unknown->QueryInterface(IID_ITvq7PortCommon, reinterpret_cast<PVOID *>(&port))) || !port)
    return STATUS_INVALID_PARAMETER;
  if (!port->Initialized() || port->Device() != DeviceObject) {
    port->ReleaseObject();
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(Current().lock);
    bool clash = false;
    // Neither a name nor a port may appear twice on a device; a port listed twice would have its
    // miniport released twice by DropSubdevice.
    for (auto &sd : device->subdevices) clash = clash || tvq7sim::NameEquals(sd.name, name) || sd.port == port;
    if (clash || device->subdevices.size() >= device->maxObjects) {
      port->ReleaseObject();
      return clash ? STATUS_OBJECT_NAME_COLLISION : STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  Subdevice sd;
  sd.name = name;
  sd.port = port;  // the reference of the query
  const PCFILTER_DESCRIPTOR *desc = port->Descriptor();
  UNICODE_STRING reference;
  // The name becomes the reference string at the end of each link, and opening the link brings it
  // back as the file name that DispatchCreate looks up.
  reference.Buffer = Name;
  reference.Length = USHORT(name.size() * sizeof(WCHAR));
  reference.MaximumLength = reference.Length;
  const GUID *categories = nullptr;
  // A port without a descriptor gets no device interfaces but is still listed under its name.
  ULONG categoryCount = desc ? port->InterfaceCategories(&categories) : 0;
  for (ULONG i = 0; categories && i < categoryCount; ++i) {
    UNICODE_STRING link = {};
    status = IoRegisterDeviceInterface(device->pdo, &categories[i], &reference, &link);
    if (NT_SUCCESS(status)) {
      sd.links.push_back(FromCounted(&link));
      RtlFreeUnicodeString(&link);
    }
    // Links are enabled only after every category has registered, so a failure at the second of
    // three leaves none to switch off.
    if (!NT_SUCCESS(status)) break;
  }
  if (NT_SUCCESS(status) && !device->surpriseRemoved) {
    SetInterfaces(sd, TRUE);
  }
  if (!NT_SUCCESS(status)) {
    sd.links.clear();
    port->ReleaseObject();
    return status;
  }
  std::lock_guard<std::recursive_mutex> lock(Current().lock);
  device->subdevices.push_back(sd);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1) {
  if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "PcRegisterAdapterPowerManagement", __builtin_return_address(0)))
    return STATUS_INVALID_DEVICE_STATE;
  Device *device = DeviceOf(static_cast<PDEVICE_OBJECT>(pvContext1));
  if (!Unknown || !device) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = Inject("PcRegisterAdapterPowerManagement");
  if (!NT_SUCCESS(status)) return status;
  PADAPTERPOWERMANAGEMENT power = nullptr;
  status = Unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID *>(&power));
  if (!NT_SUCCESS(status) || !power) return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
  PADAPTERPOWERMANAGEMENT old;
  {
    std::lock_guard<std::recursive_mutex> lock(Current().lock);
    old = device->power;
    // The reference from the query moves into the device, and DropAll releases it. A previous
    // adapter object is released after the lock is dropped, so none of its code runs under the
    // lock.
    device->power = power;
  }
  if (old) old->Release();
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI PcGetDeviceProperty(PVOID DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                   PVOID PropertyBuffer, PULONG ResultLength) {
  Device *device = DeviceOf(static_cast<PDEVICE_OBJECT>(DeviceObject));
  if (!device) return STATUS_INVALID_PARAMETER;
  // The property query needs the physical device object, so the caller's own device object is
  // translated to it first.
  return IoGetDeviceProperty(device->pdo, DeviceProperty, BufferLength, PropertyBuffer, ResultLength);
}

}  // extern "C"

// Framework objects: counting and tracking, the port base, service groups,
// resource lists.
#include <dlfcn.h>

#include <cstring>

#include "framework_internal.h"

namespace tvq7sim {
namespace portcls {

State &Current() {
  // One static State serves the whole process, and the lock here covers just the check for a
  // change of machine. The reference goes back unlocked, so a caller takes state.lock itself
  // before it touches the members.
  static State state;
  Machine *m = Machine::Current();
  std::lock_guard<std::recursive_mutex> lock(state.lock);
  if (state.machine != m) {
    // Objects of an earlier machine went with it.
    state.machine = m;
    // state.machine is already the new one at this point, so code in a FilterFile destructor that
    // comes back through Current() finds a match and does not start a second reset. Tracked
    // objects are merely forgotten, while the FilterFile entries are deleted here.
    state.objects.clear();
    for (FilterFile *f : state.files) delete f;
    state.files.clear();
    state.injector = nullptr;
  }
  return state;
}

NTSTATUS Inject(const char *routine) {
  State &s = Current();
  std::function<NTSTATUS(const char *)> injector;
  {
    // The injector is copied under the lock and called after it. SetFailureInjector can then
    // replace it during a call without destroying the function that is running. With no injector
    // set the routine goes ahead as if it had succeeded.
    std::lock_guard<std::recursive_mutex> lock(s.lock);
    injector = s.injector;
  }
  return injector ? injector(routine) : STATUS_SUCCESS;
}

void SetFailureInjector(std::function<NTSTATUS(const char *routine)> injector) {
  State &s = Current();
  std::lock_guard<std::recursive_mutex> lock(s.lock);
  s.injector = std::move(injector);
}

size_t LiveObjects() {
  State &s = Current();
  std::lock_guard<std::recursive_mutex> lock(s.lock);
  return s.objects.size();
}

// ---------------------------------------------------------------------------
// Object
// ---------------------------------------------------------------------------
Object::Object(const char *kind) : kind_(kind) {
  State &s = Current();
  std::lock_guard<std::recursive_mutex> lock(s.lock);
  s.objects.insert(this);
}

Object::~Object() {
  State &s = Current();
  std::lock_guard<std::recursive_mutex> lock(s.lock);
  // Erasing an address the set does not hold does nothing, which is the case for an object that
  // outlived a change of machine.
  s.objects.erase(this);
}

// Because this operator is noexcept, a null result makes the new expression yield null without
// running the constructor. Code that creates framework objects therefore tests the pointer after
// new and needs no exception handler.
void *Object::operator new(size_t size) noexcept { return ExAllocatePoolWithTag(NonPagedPoolNx, size, kObjectTag); }

void Object::operator delete(void *p) noexcept {
  if (p) ExFreePoolWithTag(p, kObjectTag);
}

ULONG Object::AddRefObject() {
  // A live object has a count of at least 1, so the increment must give 2 or more. A result of 1
  // or less means the count had already reached 0; it is reported, and the increment stands.
  LONG n = InterlockedIncrement(&refs_);
  if (n <= 1)
    ReportViolation("port-class object over-released",
                    std::string(kind_) + ": AddRef on an object whose count had reached 0", __builtin_return_address(0));
  return ULONG(n);
}

ULONG Object::ReleaseObject() {
  // The call that brings the count to 0 deletes the object, so the return value comes from the
  // local n and no member is read afterwards. With two references the results are 1 and then 0.
  // Below 0 nothing is deleted again.
  LONG n = InterlockedDecrement(&refs_);
  if (n < 0) {
    ReportViolation("port-class object over-released", std::string(kind_) + ": Release below 0",
                    __builtin_return_address(0));
    return 0;
  }
  if (n == 0) delete this;
  return ULONG(n);
}

void Object::BindDevice(PDEVICE_OBJECT fdo) { device_ = fdo; }

void Object::SetCreator(const void *callerAddress) {
  Dl_info info;
  // dladdr finds the loaded module that contains the address, and the module's base address stands
  // for the creator. Null is stored when no module contains it.
  creator_ = dladdr(callerAddress, &info) ? info.dli_fbase : nullptr;
}

// ---------------------------------------------------------------------------
// PortCommon
// ---------------------------------------------------------------------------
PortCommon::~PortCommon() {
  if (miniport_) miniport_->Release();
  miniport_ = nullptr;
}

bool PortCommon::QueryCommon(REFIID iid, PVOID *object) {
  // The private interface hands out the PortCommon pointer itself, and UnregisterSubdevice reads
  // it back as that same type, so both places must change together. A match takes a reference for
  // the caller. On false *object is untouched and the concrete port tries its own interfaces.
  if (IsEqualGUID(iid, IID_IUnregisterSubdevice)) {
    *object = static_cast<IUnregisterSubdevice *>(this);
  } else if (IsEqualGUID(iid, IID_ITvq7PortCommon)) {
    *object = this;
  } else {
    return false;
  }
  AddRefObject();
  return true;
}

NTSTATUS PortCommon::InitCommon(PDEVICE_OBJECT DeviceObject, PUNKNOWN UnknownMiniport, REFIID miniportIid,
                                const std::function<NTSTATUS(PUNKNOWN miniport)> &initMiniport) {
  if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "IPort::Init", __builtin_return_address(0))) return STATUS_INVALID_DEVICE_STATE;
  if (!DeviceObject || !UnknownMiniport) return STATUS_INVALID_PARAMETER;
  if (miniport_) return STATUS_INVALID_DEVICE_REQUEST;  // initialised once
  NTSTATUS status = Inject("IPort::Init");
  if (!NT_SUCCESS(status)) return status;
  if (!DeviceOf(DeviceObject)) return STATUS_INVALID_PARAMETER;
  PUNKNOWN miniport = nullptr;
  // The reference from this query becomes the port's own on success and is released on failure. A
  // query that succeeds but yields null is turned into STATUS_INVALID_PARAMETER.
  status = UnknownMiniport->QueryInterface(miniportIid, reinterpret_cast<PVOID *>(&miniport));
  if (!NT_SUCCESS(status) || !miniport) return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
  // The device is set before the miniport's Init runs, so the miniport can already ask for device
  // properties through the port. On failure device_ goes back to null, and since miniport_ is set
  // last, a failed Init can be tried again.
  device_ = DeviceObject;
  BindDevice(DeviceObject);
  status = initMiniport(miniport);
  PPCFILTER_DESCRIPTOR descriptor = nullptr;
  if (NT_SUCCESS(status)) {
    // Every miniport interface starts with IMiniport's two methods.
    status = reinterpret_cast<PMINIPORT>(miniport)->GetDescription(&descriptor);
    if (NT_SUCCESS(status) && !descriptor) status = STATUS_INVALID_DEVICE_REQUEST;
  }
  if (!NT_SUCCESS(status)) {
    miniport->Release();
    device_ = nullptr;
    return status;
  }
  miniport_ = miniport;
  descriptor_ = descriptor;
  return STATUS_SUCCESS;
}

NTSTATUS PortCommon::GetDevicePropertyCommon(DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer,
                                             PULONG result) {
  if (!device_) return STATUS_INVALID_DEVICE_REQUEST;
  return PcGetDeviceProperty(device_, property, length, buffer, result);
}

void PortCommon::ReleaseMiniport() {
  // Both members are cleared before the release, so whatever calls back into the port while the
  // miniport goes away finds neither miniport nor descriptor. A second call does nothing.
  PUNKNOWN miniport = miniport_;
  miniport_ = nullptr;
  descriptor_ = nullptr;
  if (miniport) miniport->Release();
}

void PortCommon::PowerChangeNotify(POWER_STATE state) {
  if (!miniport_) return;
  // Power notification is optional for a miniport. The port queries for it at each change and
  // gives the reference back right after the call.
  PPOWERNOTIFY notify = nullptr;
  if (NT_SUCCESS(miniport_->QueryInterface(IID_IPowerNotify, reinterpret_cast<PVOID *>(&notify))) && notify) {
    notify->PowerChangeNotify(state);
    notify->Release();
  }
}

NTSTATUS PortCommon::CreateChild(PIRP, const std::u16string &, PinFile **child) {
  *child = nullptr;
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS PortCommon::FilterDeviceControl(PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

ULONG PortCommon::InterfaceCategories(const GUID **categories) {
  *categories = descriptor_ ? descriptor_->Categories : nullptr;
  // The count is 0 whenever the list is null, even if the descriptor states a count, so a caller
  // can index the list up to the returned number.
  return descriptor_ && descriptor_->Categories ? descriptor_->CategoryCount : 0;
}

NTSTATUS PortCommon::UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) {
  if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "IUnregisterSubdevice::UnregisterSubdevice", __builtin_return_address(0)))
    return STATUS_INVALID_DEVICE_STATE;
  if (!DeviceObject || !Unknown) return STATUS_INVALID_PARAMETER;
  State &s = Current();
  struct Device *device = DeviceOf(DeviceObject);
  if (!device) return STATUS_INVALID_PARAMETER;
  PortCommon *port = nullptr;
  if (!NT_SUCCESS(Unknown->QueryInterface(IID_ITvq7PortCommon, reinterpret_cast<PVOID *>(&port))) || !port)
    return STATUS_INVALID_PARAMETER;
  Subdevice found;
  bool have = false;
  {
    // The entry is copied and erased under the lock, and DropSubdevice works on the copy once the
    // lock is free. One call takes off one entry, the first that has this port; if there is none
    // the result is STATUS_NOT_FOUND.
    std::lock_guard<std::recursive_mutex> lock(s.lock);
    for (auto it = device->subdevices.begin(); it != device->subdevices.end(); ++it) {
      if (it->port == port) {
        found = *it;
        device->subdevices.erase(it);
        have = true;
        break;
      }
    }
  }
  port->ReleaseObject();
  if (!have) return STATUS_NOT_FOUND;
  DropSubdevice(found);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Service group
// ---------------------------------------------------------------------------
namespace {

// Passes one request on to up to 16 sinks from a DPC. RequestService and the timer queue the same
// dpc_, and a DPC that is already queued is not queued again, so several requests made before it
// runs give one round of calls.
class CServiceGroup : public IServiceGroup, public Object {
 public:
  CServiceGroup() : Object("service group") {
    KeInitializeSpinLock(&lock_);
    KeInitializeDpc(&dpc_, ServiceDpc, this);
    KeInitializeTimerEx(&timer_, NotificationTimer);
  }
  ~CServiceGroup() override {
    // The order matters: the timer goes first because it could queue the DPC again, then a queued
    // DPC is removed, then one that is running is waited for. The wait needs passive level. The
    // members are released last, as the DPC reads them.
    KeCancelTimer(&timer_);
    KeRemoveQueueDpc(&dpc_);
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
    for (ULONG i = 0; i < count_; ++i) members_[i]->Release();
  }

  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID *object) override {
    if (!object) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IServiceSink) || IsEqualGUID(iid, IID_IServiceGroup)) {
      *object = static_cast<IServiceGroup *>(this);
      AddRefObject();
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return AddRefObject(); }
  STDMETHODIMP_(ULONG) Release() override { return ReleaseObject(); }

  STDMETHODIMP_(void) RequestService() override { KeInsertQueueDpc(&dpc_, nullptr, nullptr); }

  STDMETHODIMP_(NTSTATUS) AddMember(PSERVICESINK sink) override {
    if (!sink) return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    // The group holds a reference on each member. Duplicates are not looked for: a sink added
    // twice fills two slots, is called twice per round and has to be removed twice. A seventeenth
    // member is refused.
    if (count_ < kMaxMembers) {
      sink->AddRef();
      members_[count_++] = sink;
      status = STATUS_SUCCESS;
    }
    KeReleaseSpinLock(&lock_, irql);
    return status;
  }
  STDMETHODIMP_(void) RemoveMember(PSERVICESINK sink) override {
    PSERVICESINK removed = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    for (ULONG i = 0; i < count_; ++i) {
      if (members_[i] == sink) {
        removed = sink;
        // The last member fills the hole, so order is not kept: removing A from A, B, C leaves C,
        // B. The release waits until the spin lock is free, since it may run the sink's
        // destructor.
        members_[i] = members_[--count_];
        break;
      }
    }
    KeReleaseSpinLock(&lock_, irql);
    if (removed) removed->Release();
  }
  STDMETHODIMP_(void) SupportDelayedService() override { delayed_ = true; }
  STDMETHODIMP_(void) RequestDelayedService(ULONGLONG delay) override {
    LARGE_INTEGER due;
    due.QuadPart = LONGLONG(delay);  // negative: relative, as KeSetTimer takes it
    // Setting a timer that is still pending replaces its due time, so the latest delayed request
    // counts.
    KeSetTimer(&timer_, due, &dpc_);
  }
  STDMETHODIMP_(void) CancelDelayedService() override { KeCancelTimer(&timer_); }

 private:
  static constexpr ULONG kMaxMembers = 16;
  static VOID ServiceDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto *self = static_cast<CServiceGroup *>(context);
    PSERVICESINK sinks[kMaxMembers];
    ULONG n;
    // The members are copied with a reference each and called without the lock, so a sink may add
    // or remove members from inside RequestService. A sink removed after the copy can still get
    // this one call.
    KeAcquireSpinLockAtDpcLevel(&self->lock_);
    n = self->count_;
    for (ULONG i = 0; i < n; ++i) {
      sinks[i] = self->members_[i];
      sinks[i]->AddRef();
    }
    KeReleaseSpinLockFromDpcLevel(&self->lock_);
    for (ULONG i = 0; i < n; ++i) {
      sinks[i]->RequestService();
      sinks[i]->Release();
    }
  }

  KSPIN_LOCK lock_;
  KDPC dpc_;
  KTIMER timer_;
  PSERVICESINK members_[kMaxMembers] = {};
  ULONG count_ = 0;
  bool delayed_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// Resource list (empty: a USB function has no hardware resources)
// ---------------------------------------------------------------------------
class CResourceList : public IResourceList, public Object {
 public:
  CResourceList() : Object("resource list") {}
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID *object) override {
    if (!object) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IResourceList)) {
      *object = static_cast<IResourceList *>(this);
      AddRefObject();
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return AddRefObject(); }
  STDMETHODIMP_(ULONG) Release() override { return ReleaseObject(); }
  STDMETHODIMP_(ULONG) NumberOfEntries() override { return 0; }
};

PRESOURCELIST NewEmptyResourceList(PDEVICE_OBJECT fdo) {
  auto *list = new CResourceList();
  if (list) list->BindDevice(fdo);
  return list;
}

}  // namespace portcls
}  // namespace tvq7sim

using namespace tvq7sim::portcls;

extern "C" NTSTATUS NTAPI PcNewServiceGroup(PSERVICEGROUP *OutServiceGroup, PUNKNOWN OuterUnknown) {
  const void *caller = __builtin_return_address(0);
  if (!tvq7sim::VerifyIrqlAtMost(PASSIVE_LEVEL, "PcNewServiceGroup", caller)) return STATUS_INVALID_DEVICE_STATE;
  if (!OutServiceGroup) return STATUS_INVALID_PARAMETER;
  *OutServiceGroup = nullptr;
  if (OuterUnknown) return STATUS_INVALID_PARAMETER;  // not aggregatable here
  NTSTATUS status = Inject("PcNewServiceGroup");
  if (!NT_SUCCESS(status)) return status;
  auto *group = new CServiceGroup();
  if (!group) return STATUS_INSUFFICIENT_RESOURCES;
  // The group starts with one reference, which passes to the caller.
  group->SetCreator(caller);
  *OutServiceGroup = group;
  return STATUS_SUCCESS;
}

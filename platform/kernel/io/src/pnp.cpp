// Plug and Play manager: drivers, device nodes, the PnP request sequences,
// device interfaces and power.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pnp_impl.h"

using tvq7sim::ReportViolation;
using tvq7sim::VerifyIrqlAtMost;
using namespace tvq7sim::io;

namespace tvq7sim {

// The text is 38 characters plus the terminator, so it fits the 40-byte buffer. Interface links
// and the DeviceClasses registry paths both contain it, so a change of case or punctuation here
// changes both.
std::u16string GuidToString(const GUID &g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return ToU16(buf);
}

namespace io {
namespace {

// The three prefixes end in a backslash because callers append an instance path, a driver key or a
// service name directly.
const std::u16string kEnum = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\";
const std::u16string kClass = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\";
const std::u16string kServices = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";

// Gives each string its own terminator and ends the list with one more: {"A", "BC"} becomes A 0 B
// C 0 0, six units or 12 bytes. An empty list yields a single terminator, 2 bytes.
std::vector<uint8_t> MultiSz(const std::vector<std::u16string> &items) {
  std::u16string all;
  for (const auto &s : items) {
    all += s;
    all.push_back(0);
  }
  all.push_back(0);
  const uint8_t *p = reinterpret_cast<const uint8_t *>(all.data());
  return std::vector<uint8_t>(p, p + all.size() * sizeof(char16_t));
}

// Pads a number to at least four decimal digits, despite the name: 12 gives "0012" and 12345 keeps
// all five digits. Used for instance numbers and driver key numbers.
std::u16string Hex4(ULONG n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04lu", (unsigned long)n);
  return ToU16(buf);
}

// The bus pseudo-driver owning every PDO made through CreatePdo.
NTSTATUS BusDispatch(PDEVICE_OBJECT device, PIRP irp) {
  // The node pointer is null once DeletePdo has cut the PDO loose. Such requests go to the default
  // handler, which copes with a missing node; a dispatch given to CreatePdo otherwise takes over
  // the whole request, completion included.
  DevNode *node = Ext(device)->DevNode;
  if (node && node->dispatch) return node->dispatch(device, irp);
  return Pnp::DefaultPdoDispatch(device, irp);
}

// Stands in for each major function a driver does not set, so an unexpected IRP is still
// completed. The status is returned as a constant because the IRP may be gone after
// IoCompleteRequest.
NTSTATUS InvalidRequest(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// Names of I/O manager objects live outside the pool so that no machine's
// pool accounting sees them.
void HeapString(const std::u16string &s, PUNICODE_STRING out) {
  // The copy includes the terminator, but Length does not count it: "abc" gives Length 6 and
  // MaximumLength 8. The buffer comes from calloc, so it must go back through free, as
  // FreeDriverMemory does.
  size_t bytes = (s.size() + 1) * sizeof(WCHAR);
  out->Buffer = static_cast<PWSTR>(std::calloc(1, bytes));
  std::memcpy(out->Buffer, s.c_str(), bytes);
  out->Length = USHORT(s.size() * sizeof(WCHAR));
  out->MaximumLength = USHORT(bytes);
}

PDRIVER_OBJECT NewDriverObject(const std::u16string &name) {
  // One block holds the driver object with its extension right behind it, so a single free
  // releases both. The zero fill matters: Start, MaybeUnload and the device list walk read a null
  // AddDevice, DriverUnload or DeviceObject as "not set".
  auto *driver = static_cast<PDRIVER_OBJECT>(std::calloc(1, sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION)));
  driver->Type = IO_TYPE_DRIVER;
  driver->Size = sizeof(DRIVER_OBJECT);
  driver->DriverExtension = reinterpret_cast<PDRIVER_EXTENSION>(driver + 1);
  driver->DriverExtension->DriverObject = driver;
  HeapString(u"\\Driver\\" + name, &driver->DriverName);
  HeapString(name, &driver->DriverExtension->ServiceKeyName);
  // Filled in before DriverEntry runs, so the driver only overrides the entries it handles.
  for (auto &f : driver->MajorFunction) f = InvalidRequest;
  ObjectCreate(driver, DriverObjectType, nullptr, nullptr);
  return driver;
}

// The extension shares the driver's block and gets no free of its own, but its ServiceKeyName
// buffer is reached through it and has to go first.
void FreeDriverMemory(PDRIVER_OBJECT driver) {
  std::free(driver->DriverName.Buffer);
  std::free(driver->DriverExtension->ServiceKeyName.Buffer);
  std::free(driver);
}

// Ends the object made by ObjectCreate before its memory goes. The PnpImpl destructor calls
// FreeDriverMemory alone, without this object manager step.
void FreeDriverObject(PDRIVER_OBJECT driver) {
  ObDereferenceObject(driver);
  FreeDriverMemory(driver);
}

// Runs queued requests one after another until the queue is empty, which is what serializes PnP
// and power work. Run starts it whenever it queues a request while no drain is active.
void DrainWork(PVOID context) {
  auto *pnp = static_cast<PnpImpl *>(context);
  for (;;) {
    std::function<void()> op;
    {
      std::lock_guard<std::mutex> lock(pnp->lock);
      // Finding the queue empty and clearing draining happen under one lock. A request pushed by
      // Run is therefore either seen by this loop or finds draining false and starts a new drain;
      // none can be stranded between the two.
      if (pnp->queue.empty()) {
        pnp->draining = false;
        pnp->worker = nullptr;
        return;
      }
      op = std::move(pnp->queue.front());
      pnp->queue.pop_front();
      // Published before the request runs, so that Run can recognize a call made from inside it.
      pnp->worker = KeGetCurrentThread();
    }
    // Runs without the lock, since the requests take the same non-recursive mutex themselves.
    op();
  }
}

// A PnP or power IRP for the top of the device's stack, with the status
// PnP requests start with.
PIRP NewStackIrp(PDEVICE_OBJECT top, UCHAR major, UCHAR minor) {
  // The IRP needs one stack location per device in the stack, and the top device's StackSize gives
  // that count.
  PIRP irp = AllocateIrp(top->StackSize, IrpOrigin::Internal, nullptr);
  if (!irp) return nullptr;
  irp->RequestorMode = KernelMode;
  // A request that no driver handles comes back with this status, because DefaultPdoDispatch
  // completes unknown minor codes with the status they arrived with.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  // The next location, not the current one, is what the top driver will see as its own after
  // IoCallDriver advances the IRP.
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = major;
  sp->MinorFunction = minor;
  return irp;
}

// Builds and sends one PnP IRP to the top of the device's stack.
NTSTATUS SendPnpIrp(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)> &setup,
                    ULONG_PTR *information) {
  // Requests enter at the top so that the attached drivers see them before the PDO does.
  PDEVICE_OBJECT top = TopOfStack(pdo);
  PIRP irp = NewStackIrp(top, IRP_MJ_PNP, minor);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  // Callers with no parameters to fill in pass an empty function.
  if (setup) setup(IoGetNextIrpStackLocation(irp));
  return SendSynchronous(top, irp, information);
}

NTSTATUS SendPowerIrp(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state,
                      POWER_ACTION action) {
  PDEVICE_OBJECT top = TopOfStack(pdo);
  PIRP irp = NewStackIrp(top, IRP_MJ_POWER, minor);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->Parameters.Power.Type = type;
  sp->Parameters.Power.State = state;
  sp->Parameters.Power.ShutdownType = action;
  // Only system power requests carry this context. The current state is read from the PDO before
  // the IRP goes out, so a set request shows the old state as current and the new one as target.
  if (type == SystemPowerState) {
    sp->Parameters.Power.SystemPowerStateContext.TargetSystemState = ULONG(state.SystemState);
    sp->Parameters.Power.SystemPowerStateContext.EffectiveSystemState = ULONG(state.SystemState);
    sp->Parameters.Power.SystemPowerStateContext.CurrentSystemState = ULONG(Ext(pdo)->SystemPower);
  }
  return SendSynchronous(top, irp);
}

// Device IDs are tried in order, hardware IDs before compatible ones, and installation order only
// breaks ties. For a device with IDs A, B, a driver wanting A beats an earlier installed one
// wanting B. The caller holds the lock; the returned pointer stays owned by the drivers list.
DriverRecord *FindDriver(PnpImpl &p, const DeviceDescription &d) {
  std::vector<std::u16string> ids = d.hardwareIds;
  ids.insert(ids.end(), d.compatibleIds.begin(), d.compatibleIds.end());
  for (const auto &id : ids)
    for (auto &drv : p.drivers)
      for (const auto &want : drv->package.hardwareIds)
        if (NameEquals(id, want)) return drv.get();
  return nullptr;
}

NTSTATUS LoadDriver(DriverRecord *drv) {
  // One driver object serves all devices bound to the driver, so DriverEntry runs only for the
  // first of them.
  if (drv->object) return STATUS_SUCCESS;
  // An entry point given in the package wins over the module path; nothing is opened then and
  // module stays null, which later tells MaybeUnload to skip dlclose.
  PDRIVER_INITIALIZE entry = drv->package.entry;
  void *module = nullptr;
  if (!entry) {
    // RTLD_NOW makes an unresolved symbol fail here instead of at its first call, and RTLD_LOCAL
    // keeps one driver's exports from satisfying another's symbols.
    module = dlopen(drv->package.modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      ReportViolation("driver load failed", std::string("dlopen: ") + dlerror(), nullptr);
      return STATUS_DRIVER_UNABLE_TO_LOAD;
    }
    entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(module, "DriverEntry"));
    if (!entry) {
      dlclose(module);
      ReportViolation("driver load failed", drv->package.modulePath + " exports no DriverEntry", nullptr);
      return STATUS_PROCEDURE_NOT_FOUND;
    }
  }
  // Baseline of the pool blocks already attributed to this module. MaybeUnload subtracts it, so
  // blocks from before this load are not blamed on it.
  drv->poolAtLoad.clear();
  if (Machine *m = Machine::Current())
    for (const PoolAllocation &a : m->PoolAllocationsOfModule(reinterpret_cast<const void *>(entry)))
      drv->poolAtLoad.insert(a.address);
  // The same baseline for IRPs. Both must be taken before DriverEntry, or what that routine
  // allocates and leaves behind would be missed at unload.
  drv->irpsAtLoad.clear();
  for (PIRP irp : OutstandingIrpList(reinterpret_cast<const void *>(entry))) drv->irpsAtLoad.insert(irp);
  PDRIVER_OBJECT driver = NewDriverObject(drv->package.service);
  driver->DriverInit = entry;
  Dl_info info;
  // DriverStart is the base address of the image containing the entry point; it stays null if the
  // lookup fails.
  if (dladdr(reinterpret_cast<const void *>(entry), &info)) driver->DriverStart = info.dli_fbase;
  // The string lives in the record because registryPathString points into its buffer and the
  // driver receives that pointer.
  drv->registryPath = kServices + drv->package.service;
  drv->registryPathString.Buffer = const_cast<PWSTR>(drv->registryPath.c_str());
  drv->registryPathString.Length = USHORT(drv->registryPath.size() * sizeof(WCHAR));
  drv->registryPathString.MaximumLength = USHORT(drv->registryPathString.Length + sizeof(WCHAR));
  NTSTATUS status = entry(driver, &drv->registryPathString);
  // Counted before the status check, so a DriverEntry that fails adds to the count too.
  drv->loads++;
  // The record's object is still null here, so the next arrival of a matching device tries the
  // load again.
  if (!NT_SUCCESS(status)) {
    FreeDriverObject(driver);
    if (module) dlclose(module);
    return status;
  }
  // Set only after DriverEntry succeeded. A non-null object is what IsDriverLoaded, LoadDriver and
  // MaybeUnload take as "loaded".
  drv->module = module;
  drv->entry = entry;
  drv->object = driver;
  return STATUS_SUCCESS;
}

// Groups the blocks by tag, in tag order: two blocks tagged Abcd and one tagged Efgh give "'Abcd'
// x2, 'Efgh' x1".
std::string TagList(const std::vector<PoolAllocation> &leaks) {
  std::map<std::string, size_t> byTag;
  for (const auto &a : leaks) byTag[TagToString(a.tag)]++;
  std::string s;
  for (const auto &e : byTag) s += (s.empty() ? "" : ", ") + std::string("'") + e.first + "' x" + std::to_string(e.second);
  return s;
}

// Unloads the driver once no device object of it remains.
void MaybeUnload(PnpImpl &p, DriverRecord *drv) {
  // The driver object's DeviceObject heads the list of its devices, so a non-null value means at
  // least one still exists and the code must stay mapped.
  if (!drv || !drv->object || drv->object->DeviceObject) return;
  {
    // A started node also keeps the driver, even if the driver created no device for it. The lock
    // covers only this scan, as DriverUnload below may call back into the PnP manager.
    std::lock_guard<std::mutex> lock(p.lock);
    for (auto &n : p.devnodes)
      if (n->driver == drv && (n->state == DeviceState::Started)) return;
  }
  PDRIVER_OBJECT driver = drv->object;
  if (!driver->DriverUnload) return;  // a driver without an unload routine stays loaded
  driver->DriverUnload(driver);
  driver->Flags |= DRVO_UNLOAD_INVOKED;
  // Taken now because the entry is cleared below. The leak checks find allocations by this
  // address, so they run after DriverUnload had its chance to free things and before dlclose
  // unmaps the module.
  const void *moduleAddress = reinterpret_cast<const void *>(drv->entry);
  if (Machine *m = Machine::Current()) {
    m->CheckModuleUnload(moduleAddress);
    std::vector<PoolAllocation> leaks;
    // Only blocks absent at load count: with 3 blocks in the baseline and the same 3 plus 2 others
    // now, 2 are reported.
    for (const PoolAllocation &a : m->PoolAllocationsOfModule(moduleAddress))
      if (!drv->poolAtLoad.count(a.address)) leaks.push_back(a);
    if (!leaks.empty())
      ReportViolation("pool leaked at driver unload",
                      Narrow(drv->package.service) + " left " + std::to_string(leaks.size()) +
                          " pool allocation(s): " + TagList(leaks),
                      leaks.front().caller);
  }
  size_t irps = 0;
  // Adds one for each IRP that is missing from the baseline taken in LoadDriver.
  for (PIRP irp : OutstandingIrpList(moduleAddress)) irps += !drv->irpsAtLoad.count(irp);
  if (irps)
    ReportViolation("IRPs leaked at driver unload",
                    Narrow(drv->package.service) + " left " + std::to_string(irps) + " IRP(s) it allocated",
                    moduleAddress);
  // The driver object goes and the record is reset before the image is unmapped. The cleared
  // object lets a later LoadDriver start from scratch.
  FreeDriverObject(driver);
  drv->object = nullptr;
  drv->entry = nullptr;
  if (drv->module) dlclose(drv->module);
  drv->module = nullptr;
}

// The install section of the model the device matched (the first one of the
// service for a driver bound by hand).
const InfInstall *InstallFor(const InfFile &inf, const DriverRecord *drv, const DevNode *node, const InfModel **model) {
  // Picks the model by the device's ID order, hardware IDs first, and not by the order of models
  // in the INF. An INF may hold several services, so only models installing this driver's service
  // qualify. Each model's install name has to exist in inf.installs, as at() throws otherwise.
  std::vector<std::u16string> ids = node->description.hardwareIds;
  ids.insert(ids.end(), node->description.compatibleIds.begin(), node->description.compatibleIds.end());
  const InfModel *chosen = nullptr;
  for (const auto &id : ids)
    for (const auto &m : inf.models)
      if (!chosen && NameEquals(m.hardwareId, id) && NameEquals(inf.installs.at(m.install).service, drv->package.service))
        chosen = &m;
  // No ID matched, as can happen after BindDriver, so the service alone decides.
  for (const auto &m : inf.models)
    if (!chosen && NameEquals(inf.installs.at(m.install).service, drv->package.service)) chosen = &m;
  if (!chosen) return nullptr;
  *model = chosen;
  // Both results point into the InfFile, which the driver record keeps alive through its shared
  // pointer.
  return &inf.installs.at(chosen->install);
}

// Requires node->driverKey to be set, which WriteDeviceKeys does before calling here.
void ApplyInf(const InfFile &inf, DriverRecord *drv, DevNode *node) {
  const InfModel *model = nullptr;
  const InfInstall *install = InstallFor(inf, drv, node, &model);
  if (!install) return;
  Registry &r = State().registry;
  std::u16string driverKey = kClass + node->driverKey;
  r.SetString(driverKey, u"InfPath", ToU16(inf.path.c_str()));
  r.SetString(driverKey, u"InfSection", install->section);
  r.SetString(driverKey, u"DriverDesc", model->description);
  if (!inf.provider.empty()) r.SetString(driverKey, u"ProviderName", inf.provider);
  std::u16string enumKey = kEnum + node->instancePath;
  // Overwrites the description WriteDeviceKeys took from the device; a model without one leaves
  // that value alone.
  if (!model->description.empty()) r.SetString(enumKey, u"DeviceDesc", model->description);
  // A failed AddReg section is reported but does not stop the remaining sections or the start of
  // the device.
  auto report = [](NTSTATUS status, const char *what) {
    if (!NT_SUCCESS(status)) ReportViolation("INF registry lines not applied", what, nullptr);
  };
  report(ApplyAddReg(install->addReg, driverKey), "driver key");
  report(ApplyAddReg(install->hwAddReg, enumKey + u"\\Device Parameters"), "hardware key");
  // A backslash would split the name into several keys, so USB\VID_1234\0007 becomes
  // USB#VID_1234#0007.
  std::u16string mangled = node->instancePath;
  std::replace(mangled.begin(), mangled.end(), u'\\', u'#');
  for (const InfInterface &i : install->interfaces) {
    std::u16string guid = GuidToString(i.category);
    // IoOpenDeviceInterfaceRegistryKey derives this same path from a symbolic link. The two must
    // stay in step, or a driver opening its interface key would not find the values the INF put
    // there.
    std::u16string path = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" + guid +
                          u"\\##?#" + mangled + u"#" + guid + u"\\#" + i.reference + u"\\Device Parameters";
    report(ApplyAddReg(i.addReg, path), "device interface key");
  }
}

// Runs at each start attempt, before the driver is loaded, so that DriverEntry and AddDevice can
// already read the keys. A device without a matching driver still gets its identity values.
void WriteDeviceKeys(DevNode *node, DriverRecord *drv, PnpImpl &p) {
  Registry &r = State().registry;
  std::u16string key = kEnum + node->instancePath;
  Registry::Key k;
  r.CreateKey(key, &k);
  auto hw = MultiSz(node->description.hardwareIds);
  r.SetValue(k, u"HardwareID", REG_MULTI_SZ, hw.data(), hw.size());
  if (!node->description.compatibleIds.empty()) {
    auto compat = MultiSz(node->description.compatibleIds);
    r.SetValue(k, u"CompatibleIDs", REG_MULTI_SZ, compat.data(), compat.size());
  }
  if (!node->description.description.empty()) r.SetString(key, u"DeviceDesc", node->description.description);
  if (!node->description.manufacturer.empty()) r.SetString(key, u"Mfg", node->description.manufacturer);
  if (!drv) return;
  // The number is handed out once per node and kept over later starts, so settings under the class
  // key are found again. Number 3 gives the class GUID followed by \0003.
  if (node->driverKey.empty()) {
    std::lock_guard<std::mutex> lock(p.lock);
    node->driverKey = GuidToString(drv->package.classGuid) + u"\\" + Hex4(p.nextDriverKey++);
  }
  r.SetString(key, u"Service", drv->package.service);
  r.SetString(key, u"ClassGUID", GuidToString(drv->package.classGuid));
  r.SetString(key, u"Driver", node->driverKey);
  r.SetString(kClass + node->driverKey, u"MatchingDeviceId", node->description.hardwareIds.empty()
                                                                ? std::u16string()
                                                                : node->description.hardwareIds[0]);
  Registry::Key params;
  r.CreateKey(key + u"\\Device Parameters", &params);
  // Comes last so that the INF's values win over those written above. Drivers installed through
  // InstallDriver alone have no INF.
  if (drv->inf) ApplyInf(*drv->inf, drv, node);
}

// Works in two steps: enabled links are collected under the lock, then disabled without it,
// because IoSetDeviceInterfaceState locks the same mutex and then calls the watchers.
void DisableInterfacesOf(PnpImpl &p, PDEVICE_OBJECT pdo, bool forget) {
  std::vector<UNICODE_STRING> toDisable;
  std::vector<std::u16string> names;
  {
    std::lock_guard<std::mutex> lock(p.lock);
    for (auto &rec : p.interfaces)
      if (rec.entry.pdo == pdo && rec.entry.enabled) names.push_back(rec.entry.symbolicLink);
  }
  for (auto &n : names) {
    // The string only borrows the buffer in names, which outlives the call.
    UNICODE_STRING u;
    u.Buffer = const_cast<PWSTR>(n.c_str());
    u.Length = USHORT(n.size() * 2);
    u.MaximumLength = u.Length;
    IoSetDeviceInterfaceState(&u, FALSE);
  }
  // Erasing comes after disabling, since the link reference counts are settled through the record.
  // Plain removal keeps the records, so a restarted device finds its interfaces registered; only
  // deletion of the PDO forgets them.
  if (forget) {
    std::lock_guard<std::mutex> lock(p.lock);
    p.interfaces.erase(std::remove_if(p.interfaces.begin(), p.interfaces.end(),
                                      [pdo](const InterfaceRecord &r) { return r.entry.pdo == pdo; }),
                       p.interfaces.end());
  }
}

// REMOVE_DEVICE, then interface and driver bookkeeping.
NTSTATUS RemoveStack(PnpImpl &p, DevNode *node) {
  // The driver's status is returned to the caller, but the cleanup below goes on whatever it says.
  NTSTATUS status = SendPnpIrp(node->pdo, IRP_MN_REMOVE_DEVICE, {}, nullptr);
  // Catches interfaces the driver left enabled; those it disabled itself are skipped.
  DisableInterfacesOf(p, node->pdo, false);
  if (node->pdo->AttachedDevice)
    ReportViolation("device not detached at removal",
                    "a driver kept its device attached to the stack after IRP_MN_REMOVE_DEVICE", nullptr);
  // Must precede MaybeUnload, which refuses to unload a driver while one of its nodes is still
  // marked started.
  node->state = DeviceState::Removed;
  MaybeUnload(p, node->driver);
  return status;
}

// Finds and loads the driver, lets AddDevice build the stack, then sends START_DEVICE. Runs on the
// PnP worker. Each failure leaves the node in StartFailed, from which DeviceArrived may try again.
NTSTATUS Start(PnpImpl &p, DevNode *node) {
  DriverRecord *drv;
  {
    std::lock_guard<std::mutex> lock(p.lock);
    // A driver bound by hand beats the ID match. The lock ends here because WriteDeviceKeys takes
    // it again for the key number.
    drv = node->boundDriver ? node->boundDriver : FindDriver(p, node->description);
  }
  WriteDeviceKeys(node, drv, p);
  if (!drv) {
    node->state = DeviceState::StartFailed;
    return STATUS_NO_SUCH_DEVICE;
  }
  node->driver = drv;
  NTSTATUS status = LoadDriver(drv);
  if (!NT_SUCCESS(status)) {
    node->state = DeviceState::StartFailed;
    return status;
  }
  PDRIVER_ADD_DEVICE add = drv->object->DriverExtension->AddDevice;
  if (!add) {
    node->state = DeviceState::StartFailed;
    // The driver may have been loaded just for this device, so it is offered for unloading again;
    // other devices of it keep it in place.
    MaybeUnload(p, drv);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  status = add(drv->object, node->pdo);
  if (!NT_SUCCESS(status)) {
    node->state = DeviceState::StartFailed;
    MaybeUnload(p, drv);
    return status;
  }
  PDEVICE_OBJECT top = TopOfStack(node->pdo);
  // If AddDevice attached nothing, the top is the PDO itself, whose flag CreatePdo has already
  // cleared. After the report the flag is cleared here too, and the start goes on.
  if (top != node->pdo && (top->Flags & DO_DEVICE_INITIALIZING)) {
    ReportViolation("DO_DEVICE_INITIALIZING left set", "AddDevice did not clear DO_DEVICE_INITIALIZING",
                    reinterpret_cast<const void *>(add));
    top->Flags &= ~DO_DEVICE_INITIALIZING;
  }
  node->state = DeviceState::Added;
  // No hardware resources are assigned; drivers must expect both lists to be null.
  status = SendPnpIrp(node->pdo, IRP_MN_START_DEVICE, [](PIO_STACK_LOCATION sp) {
    sp->Parameters.StartDevice.AllocatedResources = nullptr;
    sp->Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
  }, nullptr);
  if (!NT_SUCCESS(status)) {
    // RemoveStack leaves the node in Removed, so StartFailed has to be set after it. The driver
    // gets a REMOVE_DEVICE even though its start failed, to detach and delete its device.
    RemoveStack(p, node);
    node->state = DeviceState::StartFailed;
    return status;
  }
  node->state = DeviceState::Started;
  // The structure can live on this stack because SendPnpIrp is synchronous. The results of this
  // query and the next are dropped: they give drivers the requests they expect after a start and
  // cannot fail it.
  DEVICE_CAPABILITIES caps = {};
  caps.Size = sizeof(caps);
  caps.Version = 1;
  caps.Address = node->description.address;
  caps.UINumber = MAXULONG;
  caps.SurpriseRemovalOK = node->description.surpriseRemovalOk;
  caps.Removable = 1;
  SendPnpIrp(node->pdo, IRP_MN_QUERY_CAPABILITIES,
             [&caps](PIO_STACK_LOCATION sp) { sp->Parameters.DeviceCapabilities.Capabilities = &caps; }, nullptr);
  SendPnpIrp(node->pdo, IRP_MN_QUERY_PNP_DEVICE_STATE, {}, nullptr);
  return STATUS_SUCCESS;
}

void DeletePdo(PnpImpl &p, DevNode *node) {
  // A function device still attached would point at freed memory: the PDO
  // stays until its stack is gone (the removal already reported it).
  if (node->pdo->AttachedDevice) return;
  // Done while the PDO still exists, since disabling notifies watchers with an entry that names
  // it.
  DisableInterfacesOf(p, node->pdo, true);
  // The back pointer is cleared first so that a late request to the PDO finds no node. The node
  // itself stays in the list as Deleted, which lets StateOf and InstancePath still answer for it.
  if (!Ext(node->pdo)->Deleted) {
    Ext(node->pdo)->DevNode = nullptr;
    IoDeleteDevice(node->pdo);
  }
  node->state = DeviceState::Deleted;
}

}  // namespace

PnpImpl::PnpImpl() : linkRefs() {}

PnpImpl::~PnpImpl() {
  // Only memory is released here: the machine these objects lived on is gone
  // (a test that ended without Pnp::Shutdown leaves its stacks behind).
  auto release = [](PDRIVER_OBJECT driver) {
    // The successor is read before the device is freed. The extension's destructor is called by
    // hand because free runs none and the members would leak.
    for (PDEVICE_OBJECT d = driver->DeviceObject; d;) {
      PDEVICE_OBJECT next = d->NextDevice;
      Ext(d)->~_DEVOBJ_EXTENSION();
      std::free(d);
      d = next;
    }
    FreeDriverMemory(driver);
  };
  for (auto &d : drivers)
    if (d->object) release(d->object);
  if (busDriver) release(busDriver);
}

// MaybeUnload calls dlclose only for a non-null module, so clearing the handle is enough to keep
// the image mapped.
void PnpImpl::Abandon() {
  // Driver images of a machine that is gone are left mapped: their code may
  // still be referenced by objects nobody will free.
  for (auto &d : drivers) d->module = nullptr;
}

// Hands op to the worker and blocks until it is done. Requests from different threads are thus
// carried out one at a time, in queue order, and the caller gets op's status.
NTSTATUS PnpImpl::Run(std::function<NTSTATUS()> op) {
  // The wait below blocks the thread, which is not allowed at raised IRQL.
  if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "PnP request", __builtin_return_address(0))) return STATUS_INVALID_DEVICE_STATE;
  bool nested;
  {
    std::lock_guard<std::mutex> l(lock);
    nested = worker && worker == KeGetCurrentThread();
  }
  // Queueing here would deadlock: the worker would wait for an event only the worker can set. The
  // nested request therefore runs at once, in the middle of the outer one.
  if (nested) return op();  // a request made from inside a PnP callback
  struct Done {
    KEVENT event;
    NTSTATUS status = STATUS_PENDING;
  };
  // Shared between caller and queued request. The caller may wake and return while the worker is
  // still inside KeSetEvent, and the request's own reference keeps the event alive until then.
  auto done = std::make_shared<Done>();
  KeInitializeEvent(&done->event, NotificationEvent, FALSE);
  bool start = false;
  {
    // The push and the draining test share one lock, matching the exit test in DrainWork. Since
    // only one drain is started at a time, the single drainItem suffices.
    std::lock_guard<std::mutex> l(lock);
    queue.push_back([done, op]() {
      // The status is stored before the event is signaled, so the woken caller reads the final
      // value.
      done->status = op();
      KeSetEvent(&done->event, IO_NO_INCREMENT, FALSE);
    });
    if (!draining) {
      draining = true;
      start = true;
    }
  }
  if (start) {
    ExInitializeWorkItem(&drainItem, DrainWork, this);
    ExQueueWorkItem(&drainItem, DelayedWorkQueue);
  }
  KeWaitForSingleObject(&done->event, Executive, KernelMode, FALSE, nullptr);
  return done->status;
}

DevNode *PnpImpl::NodeOf(PDEVICE_OBJECT pdo) {
  // By address only: the PDO of a deleted node may be freed already.
  std::lock_guard<std::mutex> l(lock);
  // Searches newest first. Deleted nodes stay in the list and a new PDO can get the address of a
  // freed one; the latest node with that address is then the one meant.
  for (auto it = devnodes.rbegin(); it != devnodes.rend(); ++it)
    if ((*it)->pdo == pdo) return it->get();
  return nullptr;
}

void PnpImpl::NotifyInterface(const InterfaceEntry &entry) {
  // The callbacks are copied and called without the lock, so a watcher may query interfaces or
  // unregister itself. One removed in the meantime can still be called from this copy.
  std::vector<std::function<void(const InterfaceEntry &)>> watchers;
  {
    std::lock_guard<std::mutex> l(lock);
    for (auto &w : interfaceWatchers) watchers.push_back(w.second);
  }
  for (auto &w : watchers) w(entry);
}

}  // namespace io

// ---------------------------------------------------------------------------
// Public PnP manager
// ---------------------------------------------------------------------------
Pnp &Pnp::Current() {
  // The facade passes its work on to PnpImpl, which its methods fetch through io::Pnp().
  static Pnp facade;
  State();
  return facade;
}

NTSTATUS Pnp::InstallDriver(const DriverPackage &package) {
  // A package needs a service name and at least one way to reach DriverEntry, a module path or an
  // entry point.
  if (package.service.empty() || (package.modulePath.empty() && !package.entry)) return STATUS_INVALID_PARAMETER;
  PnpImpl &p = io::Pnp();
  {
    // The duplicate check and the insertion share one lock, so two installs of the same service
    // cannot both succeed.
    std::lock_guard<std::mutex> lock(p.lock);
    for (auto &d : p.drivers)
      if (NameEquals(d->package.service, package.service)) return STATUS_OBJECT_NAME_COLLISION;
    auto rec = std::make_unique<DriverRecord>();
    rec->package = package;
    p.drivers.push_back(std::move(rec));
  }
  Registry &r = State().registry;
  std::u16string key = kServices + package.service;
  // General values for a driver without an INF; InstallInf replaces them with those of its service
  // sections.
  r.SetDword(key, u"Type", 1);
  r.SetDword(key, u"Start", 3);
  r.SetDword(key, u"ErrorControl", 1);
  r.SetString(key, u"ImagePath", ToU16(package.modulePath.c_str()), REG_EXPAND_SZ);
  return STATUS_SUCCESS;
}

NTSTATUS Pnp::InstallInf(const std::string &infPath, const std::string &imageDirectory, std::string *error,
                         PDRIVER_INITIALIZE entry) {
  std::string text;
  if (FILE *f = std::fopen(infPath.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  } else {
    if (error) *error = infPath + ": cannot be read";
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  // One parsed INF is shared by the records of all services it installs.
  auto inf = std::make_shared<InfFile>();
  inf->path = infPath;
  std::string why;
  if (!ParseInf(text, inf.get(), &why)) {
    if (error) *error = infPath + ": " + why;
    return STATUS_INVALID_PARAMETER;
  }
  // One driver package per service the INF installs.
  std::map<std::u16string, DriverPackage, NameLess> packages;
  // Models with the same service merge into one package, each adding its hardware ID. An INF with
  // two models for one service thus yields one driver that matches two devices.
  for (const InfModel &m : inf->models) {
    const InfInstall &install = inf->installs.at(m.install);
    DriverPackage &pkg = packages[install.service];
    pkg.service = install.service;
    pkg.hardwareIds.push_back(m.hardwareId);
    pkg.classGuid = inf->classGuid;
    // Takes the file name after the last backslash; without one, rfind gives npos and npos + 1
    // wraps to 0, keeping the whole string. With a binary of drivers\foo.sys the module path
    // becomes imageDirectory/foo.so.
    std::u16string binary = install.serviceBinary.substr(install.serviceBinary.rfind(u'\\') + 1);
    std::string image = ToUtf8(binary);
    if (image.size() > 4 && (image.compare(image.size() - 4, 4, ".sys") == 0 ||
                             image.compare(image.size() - 4, 4, ".SYS") == 0))
      image = image.substr(0, image.size() - 4);
    pkg.modulePath = imageDirectory + "/" + image + ".so";
    // A non-null entry is used for each service of the INF, and LoadDriver then never opens the
    // module path.
    pkg.entry = entry;
  }
  PnpImpl &p = io::Pnp();
  for (auto &entryPkg : packages) {
    NTSTATUS status = InstallDriver(entryPkg.second);
    if (!NT_SUCCESS(status)) {
      if (error) *error = "service " + ToUtf8(entryPkg.first) + " is installed already";
      return status;
    }
    // Taken only after InstallDriver, which locks the same mutex. The INF is attached to the new
    // record so that WriteDeviceKeys can apply it when a device starts.
    std::lock_guard<std::mutex> lock(p.lock);
    for (auto &d : p.drivers)
      if (NameEquals(d->package.service, entryPkg.first)) d->inf = inf;
  }
  // The service keys as the INF's service sections give them.
  Registry &r = State().registry;
  for (const auto &e : inf->installs) {
    const InfInstall &install = e.second;
    std::u16string key = kServices + install.service;
    r.SetDword(key, u"Type", install.serviceType);
    r.SetDword(key, u"Start", install.startType);
    r.SetDword(key, u"ErrorControl", install.errorControl);
    r.SetString(key, u"ImagePath", install.serviceBinary, REG_EXPAND_SZ);
  }
  return STATUS_SUCCESS;
}

NTSTATUS Pnp::BindDriver(PDEVICE_OBJECT pdo, const std::u16string &service) {
  PnpImpl &p = io::Pnp();
  // Looked up before locking, because NodeOf takes the lock itself.
  DevNode *node = p.NodeOf(pdo);
  if (!node) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(p.lock);
  for (auto &d : p.drivers)
    if (NameEquals(d->package.service, service)) {
      // A started device is already using a driver, so the choice can only change while it is not
      // started. The binding takes effect at the next Start, where it goes before the ID match.
      if (node->state == DeviceState::Started) return STATUS_INVALID_DEVICE_STATE;
      node->boundDriver = d.get();
      return STATUS_SUCCESS;
    }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

bool Pnp::IsDriverLoaded(const std::u16string &service) const {
  PnpImpl &p = io::Pnp();
  std::lock_guard<std::mutex> lock(p.lock);
  // The object is set from a successful DriverEntry until MaybeUnload drops it, so an installed
  // but idle driver reports false.
  for (auto &d : p.drivers)
    if (NameEquals(d->package.service, service)) return d->object != nullptr;
  return false;
}

// Counts runs of DriverEntry, failed ones included; an unknown service gives 0.
int Pnp::DriverLoadCount(const std::u16string &service) const {
  PnpImpl &p = io::Pnp();
  std::lock_guard<std::mutex> lock(p.lock);
  for (auto &d : p.drivers)
    if (NameEquals(d->package.service, service)) return d->loads;
  return 0;
}

PDEVICE_OBJECT Pnp::CreatePdo(const DeviceDescription &description, PdoDispatch dispatch, ULONG extensionSize) {
  PnpImpl &p = io::Pnp();
  // The bus driver is made with the first PDO and shared by all later ones. Its dispatch table is
  // then pointed at BusDispatch, replacing the InvalidRequest defaults.
  if (!p.busDriver) p.busDriver = NewDriverObject(u"tvq7bus");
  for (auto &f : p.busDriver->MajorFunction) f = BusDispatch;
  ULONG number;
  {
    std::lock_guard<std::mutex> lock(p.lock);
    // The number names the device object and also serves as instance ID when the description has
    // none.
    number = p.nextPdo++;
  }
  char name[40];
  std::snprintf(name, sizeof name, "\\Device\\USBPDO-%lu", (unsigned long)number);
  std::u16string n = ToU16(name);
  UNICODE_STRING us;
  us.Buffer = const_cast<PWSTR>(n.c_str());
  us.Length = USHORT(n.size() * 2);
  us.MaximumLength = us.Length;
  PDEVICE_OBJECT pdo = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(p.busDriver, extensionSize, &us, FILE_DEVICE_UNKNOWN,
                                 FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo)))
    return nullptr;
  pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
  // No AddDevice runs for a PDO that would clear the flag, so it is cleared here.
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  auto node = std::make_unique<DevNode>();
  node->description = description;
  node->dispatch = std::move(dispatch);
  node->pdo = pdo;
  // With hardware ID USB\VID_1234, no instance ID and number 3, the instance path is
  // USB\VID_1234\0003. Registry keys and interface links are built on this path.
  std::u16string deviceId = description.hardwareIds.empty() ? u"ROOT\\UNKNOWN" : description.hardwareIds[0];
  std::u16string instance = description.instanceId.empty() ? Hex4(number) : description.instanceId;
  node->instancePath = deviceId + u"\\" + instance;
  // The raw pointer stays valid because the list holds the node through a unique_ptr, which keeps
  // it in place as the list grows.
  Ext(pdo)->DevNode = node.get();
  std::lock_guard<std::mutex> lock(p.lock);
  p.devnodes.push_back(std::move(node));
  return pdo;
}

NTSTATUS Pnp::DefaultPdoDispatch(PDEVICE_OBJECT pdo, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  DevNode *node = Ext(pdo)->DevNode;
  // Starts from the status the IRP arrived with, so a minor code not handled below completes
  // unchanged and tells the sender that nobody answered it.
  NTSTATUS status = irp->IoStatus.Status;
  switch (sp->MajorFunction) {
    case IRP_MJ_PNP:
      switch (sp->MinorFunction) {
        // The simulated bus has no hardware to set up or shut down, so it agrees to each of these
        // steps.
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
          status = STATUS_SUCCESS;
          break;
        case IRP_MN_QUERY_CAPABILITIES:
          if (PDEVICE_CAPABILITIES caps = sp->Parameters.DeviceCapabilities.Capabilities) {
            // Full power goes with the working state, and D3 with each state from Sleeping1 up to,
            // but not including, PowerSystemMaximum.
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
            caps->SystemWake = PowerSystemUnspecified;
            caps->DeviceWake = PowerDeviceUnspecified;
            if (node) caps->SurpriseRemovalOK = node->description.surpriseRemovalOk;
          }
          status = STATUS_SUCCESS;
          break;
        case IRP_MN_QUERY_DEVICE_RELATIONS:
          // Other relation types keep their incoming status.
          if (sp->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            auto *rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), 'leRD'));
            if (rel) {
              rel->Count = 1;
              rel->Objects[0] = pdo;
              // The list hands out a counted reference, which the receiver has to release along
              // with freeing the list.
              ObReferenceObject(pdo);
              irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(rel);
              status = STATUS_SUCCESS;
            } else {
              status = STATUS_INSUFFICIENT_RESOURCES;
            }
          }
          break;
        case IRP_MN_QUERY_ID:
          if (node) {
            std::vector<std::u16string> items;
            // Device ID and instance ID are single strings; the hardware and compatible ID lists
            // need the double terminator.
            bool multi = true;
            switch (sp->Parameters.QueryId.IdType) {
              case BusQueryDeviceID:
                items = {node->description.hardwareIds.empty() ? u"" : node->description.hardwareIds[0]};
                multi = false;
                break;
              case BusQueryHardwareIDs: items = node->description.hardwareIds; break;
              case BusQueryCompatibleIDs: items = node->description.compatibleIds; break;
              case BusQueryInstanceID:
                items = {node->instancePath.substr(node->instancePath.rfind(u'\\') + 1)};
                multi = false;
                break;
              default: break;
            }
            // An empty list, such as no compatible IDs, leaves the status untouched instead of
            // returning an empty answer.
            if (!items.empty()) {
              std::vector<uint8_t> bytes = MultiSz(items);
              // Drops the list terminator for a single string: "AB" shrinks from 8 bytes to 6 and
              // keeps its own terminator.
              if (!multi) bytes.resize(bytes.size() - 2);
              auto *buf = static_cast<uint8_t *>(ExAllocatePoolWithTag(PagedPool, bytes.size(), 'dIQP'));
              if (buf) {
                std::memcpy(buf, bytes.data(), bytes.size());
                irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(buf);
                status = STATUS_SUCCESS;
              } else {
                status = STATUS_INSUFFICIENT_RESOURCES;
              }
            }
          }
          break;
        case IRP_MN_QUERY_PNP_DEVICE_STATE:
          status = STATUS_SUCCESS;
          break;
        default:
          break;  // leave the status as it came
      }
      irp->IoStatus.Status = status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      // The local copy is returned because the IRP may no longer exist after completion.
      return status;
    case IRP_MJ_POWER:
      // A query is simply granted, while a set also records the new state on the PDO. Other power
      // minors keep their incoming status.
      if (sp->MinorFunction == IRP_MN_SET_POWER || sp->MinorFunction == IRP_MN_QUERY_POWER) {
        if (sp->MinorFunction == IRP_MN_SET_POWER) PoSetPowerState(pdo, sp->Parameters.Power.Type, sp->Parameters.Power.State);
        status = STATUS_SUCCESS;
      }
      // Must be called before the IRP is completed, while the IRP still exists.
      PoStartNextPowerIrp(irp);
      irp->IoStatus.Status = status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    case IRP_MJ_SYSTEM_CONTROL:
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    default:
      irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
      irp->IoStatus.Information = 0;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

namespace {
// Runs a request for one device node on the PnP worker.
NTSTATUS RunForNode(PDEVICE_OBJECT pdo, const std::function<NTSTATUS(PnpImpl &, DevNode *)> &op) {
  PnpImpl &p = io::Pnp();
  // The node is looked up before the request is queued, and earlier requests may change its state
  // meanwhile. The operations therefore check the state themselves once they run.
  DevNode *node = p.NodeOf(pdo);
  if (!node) return STATUS_INVALID_PARAMETER;
  // Capturing op by reference works because Run returns only after the request has run.
  return p.Run([&p, node, &op]() { return op(p, node); });
}
}  // namespace

NTSTATUS Pnp::DeviceArrived(PDEVICE_OBJECT pdo) {
  return RunForNode(pdo, [](PnpImpl &p, DevNode *node) {
    // A repeated arrival is harmless. Removed and StartFailed nodes fall through to a new start,
    // but a surprise-removed device has to come back as a new PDO.
    if (node->state == DeviceState::Started) return STATUS_SUCCESS;
    if (node->state == DeviceState::Deleted || node->state == DeviceState::SurpriseRemoved)
      return STATUS_NO_SUCH_DEVICE;
    return Start(p, node);
  });
}

NTSTATUS Pnp::QueryRemoveAndRemove(PDEVICE_OBJECT pdo) {
  return RunForNode(pdo, [](PnpImpl &p, DevNode *node) {
    if (node->state != DeviceState::Started) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = SendPnpIrp(node->pdo, IRP_MN_QUERY_REMOVE_DEVICE, {}, nullptr);
    if (!NT_SUCCESS(status)) {
      // Drivers that had already agreed are told to carry on. The node stays Started throughout a
      // refused removal.
      SendPnpIrp(node->pdo, IRP_MN_CANCEL_REMOVE_DEVICE, {}, nullptr);
      return status;
    }
    // The PDO survives an orderly removal, so DeviceArrived can start the device again.
    return RemoveStack(p, node);
  });
}

NTSTATUS Pnp::Unplug(PDEVICE_OBJECT pdo) {
  return RunForNode(pdo, [](PnpImpl &p, DevNode *node) {
    NTSTATUS status = STATUS_SUCCESS;
    if (node->state == DeviceState::Deleted) return STATUS_NO_SUCH_DEVICE;
    if (node->state == DeviceState::Started) {
      // The state changes before the IRP is sent, so calls made by drivers or watchers during the
      // removal no longer see a started device.
      node->state = DeviceState::SurpriseRemoved;
      // The answer is ignored, as a driver cannot refuse the loss of its device.
      SendPnpIrp(node->pdo, IRP_MN_SURPRISE_REMOVAL, {}, nullptr);
      DisableInterfacesOf(p, node->pdo, false);
      status = RemoveStack(p, node);
    }
    // Also reached for nodes that were never started or were removed before; those need no IRPs,
    // just the deletion of the PDO.
    DeletePdo(p, node);
    return status;
  });
}

void Pnp::Shutdown() {
  PnpImpl &p = io::Pnp();
  // The PDOs are collected first because Unplug needs the lock for itself.
  std::vector<PDEVICE_OBJECT> pdos;
  {
    std::lock_guard<std::mutex> lock(p.lock);
    for (auto &n : p.devnodes)
      if (n->state != DeviceState::Deleted) pdos.push_back(n->pdo);
  }
  for (PDEVICE_OBJECT pdo : pdos) Unplug(pdo);
  std::vector<std::u16string> stuck;
  {
    // After the last unplug a loaded driver with device objects left can no longer unload. Each is
    // reported once, even if Shutdown is called again; the reports are made after the lock is
    // released.
    std::lock_guard<std::mutex> lock(p.lock);
    for (auto &d : p.drivers)
      if (d->object && d->object->DeviceObject && !d->reportedStuck) {
        d->reportedStuck = true;
        stuck.push_back(d->package.service);
      }
  }
  for (auto &s : stuck)
    ReportViolation("driver could not unload", Narrow(s) + " still has device objects after every device was removed",
                    nullptr);
}

// Sends a single request as it is and leaves the node's state alone, even for START_DEVICE or
// REMOVE_DEVICE.
NTSTATUS Pnp::SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)> &setup,
                      ULONG_PTR *information) {
  return RunForNode(pdo, [minor, &setup, information](PnpImpl &, DevNode *node) {
    return SendPnpIrp(node->pdo, minor, setup, information);
  });
}

namespace {
// Supplies the ShutdownType that goes with a target state; the working state maps to no action.
POWER_ACTION ActionFor(SYSTEM_POWER_STATE s) {
  switch (s) {
    case PowerSystemSleeping1:
    case PowerSystemSleeping2:
    case PowerSystemSleeping3: return PowerActionSleep;
    case PowerSystemHibernate: return PowerActionHibernate;
    case PowerSystemShutdown: return PowerActionShutdown;
    default: return PowerActionNone;
  }
}

NTSTATUS SystemPower(UCHAR minor, SYSTEM_POWER_STATE state) {
  PnpImpl &p = io::Pnp();
  if (state <= PowerSystemUnspecified || state >= PowerSystemMaximum) return STATUS_INVALID_PARAMETER;
  return p.Run([&p, minor, state]() {
    // Snapshot of the started devices, so that the lock is not held while drivers handle their
    // IRPs.
    std::vector<DevNode *> nodes;
    {
      std::lock_guard<std::mutex> lock(p.lock);
      for (auto &n : p.devnodes)
        if (n->state == DeviceState::Started) nodes.push_back(n.get());
    }
    NTSTATUS result = STATUS_SUCCESS;
    for (DevNode *n : nodes) {
      POWER_STATE ps;
      ps.SystemState = state;
      NTSTATUS s = SendPowerIrp(n->pdo, minor, SystemPowerState, ps, ActionFor(state));
      // Only the first failure is kept and the loop goes on. If the second of three devices fails,
      // the third still gets its IRP and the second's status is returned.
      if (!NT_SUCCESS(s) && NT_SUCCESS(result)) result = s;
      // The next request reports this as the current system state. A query leaves it unchanged.
      if (minor == IRP_MN_SET_POWER) Ext(n->pdo)->SystemPower = state;
    }
    return result;
  });
}

// Just sends the IRP. The recorded device state changes when a driver in the stack or
// DefaultPdoDispatch calls PoSetPowerState.
NTSTATUS DevicePower(PDEVICE_OBJECT pdo, UCHAR minor, DEVICE_POWER_STATE state) {
  if (state <= PowerDeviceUnspecified || state >= PowerDeviceMaximum) return STATUS_INVALID_PARAMETER;
  return RunForNode(pdo, [minor, state](PnpImpl &, DevNode *node) {
    if (node->state != DeviceState::Started) return STATUS_INVALID_DEVICE_STATE;
    POWER_STATE ps;
    ps.DeviceState = state;
    return SendPowerIrp(node->pdo, minor, DevicePowerState, ps, PowerActionNone);
  });
}
}  // namespace

NTSTATUS Pnp::QuerySystemPower(SYSTEM_POWER_STATE state) { return SystemPower(IRP_MN_QUERY_POWER, state); }
NTSTATUS Pnp::SetSystemPower(SYSTEM_POWER_STATE state) { return SystemPower(IRP_MN_SET_POWER, state); }
NTSTATUS Pnp::SetDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state) {
  return DevicePower(pdo, IRP_MN_SET_POWER, state);
}
NTSTATUS Pnp::QueryDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state) {
  return DevicePower(pdo, IRP_MN_QUERY_POWER, state);
}

DEVICE_POWER_STATE Pnp::DevicePowerState(PDEVICE_OBJECT pdo) const {
  PnpImpl &p = io::Pnp();
  DevNode *node = p.NodeOf(pdo);
  // The Deleted test comes before Ext, as the PDO of a deleted node may already be freed.
  return node && node->state != DeviceState::Deleted ? Ext(node->pdo)->DevicePower : PowerDeviceUnspecified;
}

DeviceState Pnp::StateOf(PDEVICE_OBJECT pdo) const {
  DevNode *node = io::Pnp().NodeOf(pdo);
  // A PDO that was never known reads the same as a deleted one.
  return node ? node->state : DeviceState::Deleted;
}

PDEVICE_OBJECT Pnp::TopOf(PDEVICE_OBJECT pdo) const {
  DevNode *node = io::Pnp().NodeOf(pdo);
  return node && node->state != DeviceState::Deleted ? TopOfStack(pdo) : nullptr;
}

std::u16string Pnp::InstancePath(PDEVICE_OBJECT pdo) const {
  DevNode *node = io::Pnp().NodeOf(pdo);
  // Still answers after deletion, since the path is kept in the node and the PDO is not touched.
  return node ? node->instancePath : std::u16string();
}

std::u16string Pnp::DeviceParametersKey(PDEVICE_OBJECT pdo) const {
  DevNode *node = io::Pnp().NodeOf(pdo);
  return node ? kEnum + node->instancePath + u"\\Device Parameters" : std::u16string();
}

std::u16string Pnp::DriverKey(PDEVICE_OBJECT pdo) const {
  DevNode *node = io::Pnp().NodeOf(pdo);
  // Empty until the device has had its first start attempt with a matching driver, which is when
  // the key is assigned.
  return node && !node->driverKey.empty() ? kClass + node->driverKey : std::u16string();
}

std::vector<InterfaceEntry> Pnp::Interfaces(const GUID &classGuid, bool includeDisabled) const {
  PnpImpl &p = io::Pnp();
  std::lock_guard<std::mutex> lock(p.lock);
  // Entries are returned as copies, so they show the state at the time of the call and do not
  // follow later changes.
  std::vector<InterfaceEntry> out;
  for (auto &r : p.interfaces)
    if (IsEqualGUID(r.entry.classGuid, classGuid) && (includeDisabled || r.entry.enabled)) out.push_back(r.entry);
  return out;
}

std::vector<InterfaceEntry> Pnp::AllInterfaces() const {
  PnpImpl &p = io::Pnp();
  std::lock_guard<std::mutex> lock(p.lock);
  std::vector<InterfaceEntry> out;
  for (auto &r : p.interfaces) out.push_back(r.entry);
  return out;
}

// The returned ID is the handle for UnwatchInterfaces. The watcher runs on the thread that enables
// or disables an interface; registering one does not trigger it.
int Pnp::WatchInterfaces(std::function<void(const InterfaceEntry &)> watcher) {
  PnpImpl &p = io::Pnp();
  std::lock_guard<std::mutex> lock(p.lock);
  int id = p.nextWatcher++;
  p.interfaceWatchers[id] = std::move(watcher);
  return id;
}

void Pnp::UnwatchInterfaces(int id) {
  PnpImpl &p = io::Pnp();
  std::lock_guard<std::mutex> lock(p.lock);
  p.interfaceWatchers.erase(id);
}

}  // namespace tvq7sim

// ---------------------------------------------------------------------------
// Device interfaces, device properties, power routines
// ---------------------------------------------------------------------------
using tvq7sim::DevNode;
using tvq7sim::InterfaceEntry;
using tvq7sim::InterfaceRecord;

extern "C" {

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID *InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
  if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "IoRegisterDeviceInterface", __builtin_return_address(0)))
    return STATUS_INVALID_DEVICE_STATE;
  if (!PhysicalDeviceObject || !InterfaceClassGuid || !SymbolicLinkName) return STATUS_INVALID_PARAMETER;
  PnpImpl &p = tvq7sim::io::Pnp();
  // CreatePdo sets this pointer on PDOs, so a driver that passes its own function device is
  // refused here.
  DevNode *node = Ext(PhysicalDeviceObject)->DevNode;
  if (!node) return STATUS_INVALID_DEVICE_REQUEST;
  std::u16string ref = FromUnicodeString(ReferenceString);
  // The first backslash after the prefix separates the base from the reference string in a link,
  // so the reference itself must not contain one.
  if (ref.find(u'\\') != std::u16string::npos) return STATUS_INVALID_DEVICE_REQUEST;
  std::u16string mangled = node->instancePath;
  std::replace(mangled.begin(), mangled.end(), u'\\', u'#');
  std::u16string base = u"\\??\\" + mangled + u"#" + tvq7sim::GuidToString(*InterfaceClassGuid);
  std::u16string link = ref.empty() ? base : base + u"\\" + ref;
  {
    std::lock_guard<std::mutex> lock(p.lock);
    bool known = false;
    // Registering again, as a driver does at each AddDevice, keeps the existing record and its
    // state and returns the same link.
    for (auto &r : p.interfaces)
      if (tvq7sim::NameEquals(r.entry.symbolicLink, link)) known = true;
    if (!known) {
      InterfaceRecord rec;
      rec.entry.classGuid = *InterfaceClassGuid;
      rec.entry.symbolicLink = link;
      rec.entry.referenceString = ref;
      rec.entry.pdo = PhysicalDeviceObject;
      rec.baseLink = base;
      p.interfaces.push_back(rec);
    }
  }
  return ToPoolUnicodeString(link, SymbolicLinkName);
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
  if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "IoSetDeviceInterfaceState", __builtin_return_address(0)))
    return STATUS_INVALID_DEVICE_STATE;
  PnpImpl &p = tvq7sim::io::Pnp();
  std::u16string link = FromUnicodeString(SymbolicLinkName);
  InterfaceEntry changed;
  {
    std::lock_guard<std::mutex> lock(p.lock);
    InterfaceRecord *rec = nullptr;
    for (auto &r : p.interfaces)
      if (tvq7sim::NameEquals(r.entry.symbolicLink, link)) rec = &r;
    if (!rec) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Nothing changes here, so neither the reference count nor the watchers are touched. The
    // repeated enable returns an informational status that still passes NT_SUCCESS.
    if (bool(Enable) == rec->entry.enabled) return Enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_SUCCESS;
    rec->entry.enabled = Enable;
    // One link serves all interfaces with the same base. With two of them, the first enable (0 to
    // 1) inserts it and the second does not; the first disable (2 to 1) keeps it and the last (1
    // to 0) removes it.
    int &refs = p.linkRefs[rec->baseLink];
    if (Enable) {
      if (refs++ == 0) InsertLink(rec->baseLink, Ext(rec->entry.pdo)->Name);
    } else {
      if (--refs == 0) {
        RemoveLink(rec->baseLink);
        p.linkRefs.erase(rec->baseLink);
      }
    }
    // Copied because the record pointer is only valid under the lock, while the watchers must be
    // called without it.
    changed = rec->entry;
  }
  p.NotifyInterface(changed);
  return STATUS_SUCCESS;
}

NTSTATUS IoGetDeviceInterfaces(const GUID *InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                               PZZWSTR *SymbolicLinkList) {
  if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceInterfaces", __builtin_return_address(0)))
    return STATUS_INVALID_DEVICE_STATE;
  PnpImpl &p = tvq7sim::io::Pnp();
  std::u16string all;
  {
    std::lock_guard<std::mutex> lock(p.lock);
    for (auto &r : p.interfaces) {
      if (!IsEqualGUID(r.entry.classGuid, *InterfaceClassGuid)) continue;
      // A null device object means interfaces of any device.
      if (PhysicalDeviceObject && r.entry.pdo != PhysicalDeviceObject) continue;
      if (!r.entry.enabled && !(Flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE)) continue;
      all += r.entry.symbolicLink;
      all.push_back(0);
    }
  }
  // With no match the result is just this terminator, an empty list returned with success. The
  // caller frees the buffer.
  all.push_back(0);
  auto *buf = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, all.size() * sizeof(WCHAR), 'tsLI'));
  if (!buf) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buf, all.data(), all.size() * sizeof(WCHAR));
  *SymbolicLinkList = buf;
  return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK DesiredAccess,
                                          PHANDLE DeviceInterfaceKey) {
  if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceInterfaceRegistryKey", __builtin_return_address(0)))
    return STATUS_INVALID_DEVICE_STATE;
  PnpImpl &p = tvq7sim::io::Pnp();
  std::u16string link = FromUnicodeString(SymbolicLinkName);
  GUID guid{};
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(p.lock);
    for (auto &r : p.interfaces)
      if (tvq7sim::NameEquals(r.entry.symbolicLink, link)) {
        // The class comes from the record, which saves parsing it out of the link.
        guid = r.entry.classGuid;
        found = true;
      }
  }
  if (!found) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::u16string mangled = link.substr(4);  // after "\??\"
  std::u16string refPart;
  // Splits base and reference: USB#VID_1234#0003#{guid}\wave gives the key
  // ##?#USB#VID_1234#0003#{guid} with the subkey #wave. Without a reference the subkey is a bare
  // #.
  size_t slash = mangled.find(u'\\');
  if (slash != std::u16string::npos) {
    refPart = mangled.substr(slash + 1);
    mangled = mangled.substr(0, slash);
  }
  std::u16string path = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" +
                        tvq7sim::GuidToString(guid) + u"\\##?#" + mangled + u"\\#" + refPart +
                        u"\\Device Parameters";
  tvq7sim::Registry::Key key;
  // Creating rather than only opening lets the call work for an interface the INF gave no values.
  NTSTATUS status = State().registry.CreateKey(path, &key);
  if (!NT_SUCCESS(status)) return status;
  return OpenKeyHandle(key, DesiredAccess, DeviceInterfaceKey);
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength) {
  if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceProperty", __builtin_return_address(0)))
    return STATUS_INVALID_DEVICE_STATE;
  if (!DeviceObject || !ResultLength) return STATUS_INVALID_PARAMETER;
  DevNode *node = Ext(DeviceObject)->DevNode;
  if (!node) return STATUS_INVALID_DEVICE_REQUEST;
  std::vector<uint8_t> data;
  // String properties include their terminator, so three characters need 8 bytes.
  auto str = [&data](const std::u16string &s) {
    const uint8_t *b = reinterpret_cast<const uint8_t *>(s.c_str());
    data.assign(b, b + (s.size() + 1) * sizeof(char16_t));
  };
  switch (DeviceProperty) {
    case DevicePropertyHardwareID: data = MultiSz(node->description.hardwareIds); break;
    case DevicePropertyCompatibleIDs: data = MultiSz(node->description.compatibleIds); break;
    case DevicePropertyDeviceDescription: str(node->description.description); break;
    case DevicePropertyManufacturer: str(node->description.manufacturer); break;
    case DevicePropertyLocationInformation: str(node->description.location); break;
    case DevicePropertyPhysicalDeviceObjectName: str(Ext(DeviceObject)->Name); break;
    case DevicePropertyDriverKeyName:
      // No key exists before the device has been matched with a driver.
      if (node->driverKey.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
      str(node->driverKey);
      break;
    // The part before the first backslash, USB for USB\VID_1234\0003.
    case DevicePropertyEnumeratorName: str(node->instancePath.substr(0, node->instancePath.find(u'\\'))); break;
    case DevicePropertyAddress: {
      ULONG a = node->description.address;
      data.assign(reinterpret_cast<uint8_t *>(&a), reinterpret_cast<uint8_t *>(&a) + sizeof(a));
      break;
    }
    default: return STATUS_INVALID_PARAMETER_2;
  }
  *ResultLength = ULONG(data.size());
  // The size has been stored by now, so a caller can ask with length 0, allocate that much and
  // call again.
  if (BufferLength < data.size()) return STATUS_BUFFER_TOO_SMALL;
  if (!PropertyBuffer) return STATUS_INVALID_PARAMETER;
  std::memcpy(PropertyBuffer, data.data(), data.size());
  return STATUS_SUCCESS;
}

VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT, DEVICE_RELATION_TYPE) {}
VOID IoInvalidateDeviceState(PDEVICE_OBJECT) {}

// Power
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP *Irp) {
  VerifyIrqlAtMost(DISPATCH_LEVEL, "PoRequestPowerIrp", __builtin_return_address(0));
  if (!DeviceObject) return STATUS_INVALID_PARAMETER_1;
  if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE)
    return STATUS_INVALID_PARAMETER_2;
  PDEVICE_OBJECT top = TopOfStack(DeviceObject);
  PIRP irp = NewStackIrp(top, IRP_MJ_POWER, MinorFunction);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  if (MinorFunction == IRP_MN_WAIT_WAKE) {
    sp->Parameters.WaitWake.PowerState = PowerState.SystemState;
  } else {
    // SET_POWER and QUERY_POWER requested here are taken as device power; system power IRPs come
    // from SystemPower.
    sp->Parameters.Power.Type = DevicePowerState;
    sp->Parameters.Power.State = PowerState;
  }
  // Installed before the IRP is sent, since it may complete inside IoCallDriver. The callback gets
  // the device the caller named, not the top of the stack.
  StateOf(irp)->onFinished = [DeviceObject, MinorFunction, PowerState, CompletionFunction, Context](PIRP done) {
    if (CompletionFunction) CompletionFunction(DeviceObject, MinorFunction, PowerState, Context, &done->IoStatus);
  };
  if (Irp) *Irp = irp;
  IoCallDriver(top, irp);
  // Returned even if the IRP is already finished; the outcome reaches the caller through
  // CompletionFunction.
  return STATUS_PENDING;
}

// Returns the previous state in the union member that matches Type; the other member must not be
// read as a result.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
  POWER_STATE old;
  _DEVOBJ_EXTENSION *ext = Ext(DeviceObject);
  if (Type == DevicePowerState) {
    old.DeviceState = ext->DevicePower;
    ext->DevicePower = State.DeviceState;
    // The PDO's record is what the power manager reports for the device.
    PDEVICE_OBJECT base = BottomOfStack(DeviceObject);
    // A function driver passes its own device object, so the new state is copied to the PDO, where
    // Pnp::DevicePowerState reads it.
    if (base != DeviceObject) Ext(base)->DevicePower = State.DeviceState;
  } else {
    old.SystemState = ext->SystemPower;
    ext->SystemPower = State.SystemState;
  }
  return old;
}

// Power IRPs are not held back for one another here, so there is no next one to release and only
// the IRQL rule is checked.
VOID PoStartNextPowerIrp(PIRP Irp) { VerifyIrqlAtMost(DISPATCH_LEVEL, "PoStartNextPowerIrp", __builtin_return_address(0)); }

// Power IRPs travel down the stack by the same path as other IRPs.
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IofCallDriver(DeviceObject, Irp); }

}  // extern "C"

// Device and driver objects, device stacks, the object namespace and file
// objects.
#include <cstdlib>
#include <cstring>
#include <new>

#include "pnp_impl.h"
#include "state.h"

using tvq7sim::ReportViolation;
using tvq7sim::VerifyIrqlAtMost;
using namespace tvq7sim::io;

namespace {
// Each _OBJECT_TYPE is one static instance, so its address serves as the type's identity; the
// pointers below and the exported ones all lead back to these same objects.
_OBJECT_TYPE g_deviceType{"Device"};
_OBJECT_TYPE g_driverType{"Driver"};
_OBJECT_TYPE g_fileType{"File"};
_OBJECT_TYPE g_keyType{"Key"};
_OBJECT_TYPE g_machineMarkerType{"IoSystem"};
POBJECT_TYPE g_deviceTypePtr = &g_deviceType;
POBJECT_TYPE g_driverTypePtr = &g_driverType;
POBJECT_TYPE g_fileTypePtr = &g_fileType;
}  // namespace

extern "C" {
// Drivers expect these exports as a pointer to a type pointer and write *IoFileObjectType, hence
// the extra level through g_fileTypePtr rather than the address of the type itself.
POBJECT_TYPE *IoFileObjectType = &g_fileTypePtr;
POBJECT_TYPE *IoDeviceObjectType = &g_deviceTypePtr;
POBJECT_TYPE *IoDriverObjectType = &g_driverTypePtr;
}

namespace tvq7sim {
namespace io {

POBJECT_TYPE DeviceObjectType = &g_deviceType;
POBJECT_TYPE DriverObjectType = &g_driverType;
POBJECT_TYPE FileObjectType = &g_fileType;
POBJECT_TYPE KeyObjectType = &g_keyType;

// Guards device stacks, driver device lists and the name and link tables. It has to be recursive
// because holders call helpers that lock again: IoAttachDeviceToDeviceStack calls TopOfStack, and
// IoDeleteDevice calls RemoveName. The mutex is never deleted, so it stays usable while other
// statics are torn down.
std::recursive_mutex &DatabaseLock() {
  static std::recursive_mutex *m = new std::recursive_mutex;
  return *m;
}

// ---------------------------------------------------------------------------
// Machine state: recreated when a new machine is current. A marker object in
// the machine's object manager tells whether the state belongs to it.
// ---------------------------------------------------------------------------
namespace {
// Only the address matters: it is the key registered with the machine's object manager, and its
// value is never read.
char g_marker;
MachineState *g_state = nullptr;
std::mutex g_stateLock;
}  // namespace

// Defined out of line, where PnpImpl is a complete type, which both make_unique here and the
// unique_ptr's delete in the destructor need.
MachineState::MachineState() : pnp(std::make_unique<PnpImpl>()) {}
MachineState::~MachineState() = default;

// Returns the state of the current machine, building a new one on first use or after a machine
// change. The reference outlives g_stateLock, so fetch it again on each entry instead of storing
// it: a later call may delete the object behind it.
MachineState &State() {
  std::lock_guard<std::mutex> lock(g_stateLock);
  // With no current machine an existing state is kept, since there is no object manager to ask
  // about the marker; it is replaced only once a machine that does not know the marker is current.
  bool stale = !g_state || (Machine::Current() && !ObjectIsKnown(&g_marker));
  if (stale) {
    // The previous machine is gone with everything it ran; its state is
    // dropped without calling into drivers.
    if (g_state) g_state->pnp->Abandon();
    delete g_state;
    g_state = new MachineState;
    // Registering the marker is what makes the next call find the state fresh. Without it every
    // call under a current machine would throw the state away and start again.
    if (Machine::Current()) ObjectCreate(&g_marker, &g_machineMarkerType, nullptr, nullptr);
  }
  return *g_state;
}

PnpImpl &Pnp() { return *State().pnp; }

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------
std::u16string FromUnicodeString(PCUNICODE_STRING s) {
  // A null string and a null buffer both come back as an empty string, which callers such as
  // IoCreateDevice treat as "no name".
  if (!s || !s->Buffer) return std::u16string();
  // Length counts bytes and the buffer need not be terminated, so the size is passed explicitly: a
  // Length of 8 gives 4 characters.
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// On success the caller owns the pool buffer in out and must free it; on failure out is left
// untouched.
NTSTATUS ToPoolUnicodeString(const std::u16string &s, PUNICODE_STRING out) {
  size_t bytes = (s.size() + 1) * sizeof(WCHAR);
  // The byte count includes the terminator and must fit a USHORT: 32766 characters need 65534
  // bytes and pass, 32767 need 65536 and are refused.
  if (bytes > MAXUSHORT) return STATUS_INVALID_PARAMETER;
  PWSTR buf = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, 'rtSU'));
  if (!buf) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buf, s.c_str(), bytes);
  out->Buffer = buf;
  // Length leaves the terminator out and MaximumLength counts it, so "ab" gives 4 and 6.
  out->Length = USHORT(s.size() * sizeof(WCHAR));
  out->MaximumLength = USHORT(bytes);
  return STATUS_SUCCESS;
}

std::string Narrow(const std::u16string &s) { return ToUtf8(s); }

// ---------------------------------------------------------------------------
// Stacks
// ---------------------------------------------------------------------------
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device) {
  std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
  while (device && device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

// Walks the AttachedTo links, the mirror of AttachedDevice. IoAttachDeviceToDeviceStack and
// IoDetachDevice change both links together, which keeps the two walks consistent.
PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT device) {
  std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
  while (device && Ext(device)->AttachedTo) device = Ext(device)->AttachedTo;
  return device;
}

// ---------------------------------------------------------------------------
// Namespace
// ---------------------------------------------------------------------------
namespace {

std::u16string NormalizeObjectPath(const std::u16string &path) {
  static const std::u16string prefixes[] = {u"\\DosDevices\\", u"\\GLOBAL??\\", u"\\\\?\\", u"\\\\.\\"};
  for (const std::u16string &p : prefixes) {
    if (path.size() >= p.size() && NameEquals(path.substr(0, p.size()), p)) return u"\\??\\" + path.substr(p.size());
  }
  return path;
}

}  // namespace

// Devices and links share one namespace, so a name taken in either table is a collision. The table
// stores a bare pointer without a reference; IoDeleteDevice must remove the entry before it gives
// up the device.
NTSTATUS InsertName(const std::u16string &name, PDEVICE_OBJECT device) {
  MachineState &st = State();
  std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
  if (st.names.count(name) || st.links.count(name)) return STATUS_OBJECT_NAME_COLLISION;
  st.names[name] = device;
  return STATUS_SUCCESS;
}

// Erasing a name that is not in the table does nothing.
void RemoveName(const std::u16string &name) {
  MachineState &st = State();
  std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
  st.names.erase(name);
}

// Both ends are normalized, since ResolvePath compares normalized text. The target is not looked
// up here, so a link may be made before its device exists and may outlast it.
NTSTATUS InsertLink(const std::u16string &link, const std::u16string &target) {
  MachineState &st = State();
  std::u16string l = NormalizeObjectPath(link);
  std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
  if (st.names.count(l) || st.links.count(l)) return STATUS_OBJECT_NAME_COLLISION;
  st.links[l] = NormalizeObjectPath(target);
  return STATUS_SUCCESS;
}

NTSTATUS RemoveLink(const std::u16string &link) {
  MachineState &st = State();
  std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
  return st.links.erase(NormalizeObjectPath(link)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS ResolvePath(const std::u16string &input, PDEVICE_OBJECT *device, std::u16string *rest) {
  MachineState &st = State();
  std::u16string path = NormalizeObjectPath(input);
  std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
  // The bound ends link cycles. Each round follows one link or returns, so at most 31 links can
  // lie before the device; a longer chain or a loop ends in STATUS_OBJECT_PATH_NOT_FOUND.
  for (int hops = 0; hops < 32; ++hops) {
    bool followed = false;
    // Longest prefix at a component boundary that names a device or a link.
    for (size_t end = path.size(); end > 0; --end) {
      // A prefix may end only at the end of the path or just before a backslash, so \Device\Foo
      // does not match inside \Device\Foobar.
      if (end != path.size() && path[end] != u'\\') continue;
      std::u16string prefix = path.substr(0, end);
      auto n = st.names.find(prefix);
      if (n != st.names.end()) {
        *device = n->second;
        *rest = path.substr(end);
        return STATUS_SUCCESS;
      }
      auto l = st.links.find(prefix);
      if (l != st.links.end()) {
        // The unmatched tail is kept behind the link's target, and the search restarts from the
        // full length of the new path, because the target may itself begin with another link.
        path = l->second + path.substr(end);
        followed = true;
        break;
      }
    }
    if (!followed) return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  return STATUS_OBJECT_PATH_NOT_FOUND;
}

}  // namespace io

NTSTATUS ResolveDevicePath(const std::u16string &path, PDEVICE_OBJECT *device, std::u16string *rest) {
  return io::ResolvePath(path, device, rest);
}

}  // namespace tvq7sim

// ---------------------------------------------------------------------------
// Device objects
// ---------------------------------------------------------------------------
namespace {

// Rounds up to a multiple of 16: 1 and 16 give 16, 17 gives 32, and 0 stays 0.
size_t RoundUp16(size_t n) { return (n + 15) & ~size_t(15); }

// Object manager callback that frees a device from IoCreateDevice. The extension holds C++ members
// and was built with placement new, so its destructor is called by hand; it lies inside the
// device's own block, so a single free releases everything.
void DestroyDevice(PVOID object, PVOID) {
  PDEVICE_OBJECT device = static_cast<PDEVICE_OBJECT>(object);
  _DEVOBJ_EXTENSION *ext = device->DeviceObjectExtension;
  ext->~_DEVOBJ_EXTENSION();
  std::free(device);
}

}  // namespace

extern "C" {

// Builds the device in one zeroed block, claims its name, registers it as an object and links it
// to its driver, in that order. Nothing is visible through the driver or the output pointer until
// the steps that can fail are over.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT *DeviceObject) {
  const void *caller = __builtin_return_address(0);
  if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice", caller)) return STATUS_INVALID_DEVICE_STATE;
  if (!DriverObject || !DeviceObject) return STATUS_INVALID_PARAMETER;
  *DeviceObject = nullptr;
  MachineState &st = State();
  std::u16string name = FromUnicodeString(DeviceName);
  // A generated name is used only when the caller gave none; a counter value of 0x1a yields
  // \Device\0000001a.
  if (name.empty() && (DeviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "\\Device\\%08lx", (unsigned long)st.nextAutoName++);
    name = tvq7sim::ToU16(buf);
  }
  // Layout of the block: device object, driver's extension, then _DEVOBJ_EXTENSION, each starting
  // on a 16-byte boundary. A 20-byte driver extension therefore takes 32 bytes. The rounding also
  // makes the total a multiple of 16, as aligned_alloc requires.
  size_t extOffset = RoundUp16(sizeof(DEVICE_OBJECT));
  size_t devExtOffset = extOffset + RoundUp16(DeviceExtensionSize);
  size_t total = devExtOffset + RoundUp16(sizeof(_DEVOBJ_EXTENSION));
  void *mem = std::aligned_alloc(16, total);
  if (!mem) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(mem, 0, total);
  PDEVICE_OBJECT device = static_cast<PDEVICE_OBJECT>(mem);
  auto *ext = new (static_cast<unsigned char *>(mem) + devExtOffset) _DEVOBJ_EXTENSION;
  ext->DeviceObject = device;
  ext->Size = USHORT(sizeof(_DEVOBJ_EXTENSION));
  // Kept so that IoDeleteDevice can take the same name out of the namespace later.
  ext->Name = name;
  device->Type = IO_TYPE_DEVICE;
  // Covers the device object and the driver's extension, but not the _DEVOBJ_EXTENSION behind
  // them.
  device->Size = USHORT(devExtOffset);
  device->DriverObject = DriverObject;
  device->DeviceExtension = DeviceExtensionSize ? static_cast<unsigned char *>(mem) + extOffset : nullptr;
  device->DeviceType = DeviceType;
  device->Characteristics = DeviceCharacteristics;
  // A device alone needs one IRP stack location; attaching it above another raises the number.
  device->StackSize = 1;
  device->AlignmentRequirement = 0;
  device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0) | (name.empty() ? 0 : DO_DEVICE_HAS_NAME);
  device->DeviceObjectExtension = ext;
  InitializeListHead(&device->Queue.ListEntry);
  if (!name.empty()) {
    NTSTATUS status = InsertName(name, device);
    if (!NT_SUCCESS(status)) {
      // The device is not yet an object, so there is no reference to drop and the block is undone
      // by hand, as DestroyDevice would do it.
      ext->~_DEVOBJ_EXTENSION();
      std::free(mem);
      return status;
    }
  }
  tvq7sim::ObjectCreate(device, DeviceObjectType, DestroyDevice, nullptr);
  {
    std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
    // Pushed at the head, so a driver's list runs from the newest device to the oldest.
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
  }
  *DeviceObject = device;
  return STATUS_SUCCESS;
}

// Takes the device out of its driver's list and the namespace at once, then drops the creation
// reference. The memory stays until the last reference goes, for example that of an open file, and
// meanwhile Deleted makes CreateFile refuse new opens.
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  const void *caller = __builtin_return_address(0);
  VerifyIrqlAtMost(PASSIVE_LEVEL, "IoDeleteDevice", caller);
  if (!DeviceObject || DeviceObject->Type != IO_TYPE_DEVICE) {
    ReportViolation("invalid device object", "IoDeleteDevice on something that is not a device object", caller);
    return;
  }
  _DEVOBJ_EXTENSION *ext = Ext(DeviceObject);
  {
    std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
    if (ext->Deleted) {
      ReportViolation("device deleted twice", "IoDeleteDevice on a device object already deleted", caller);
      return;
    }
    if (ext->AttachedTo) {
      ReportViolation("device deleted while attached",
                      "IoDeleteDevice on a device still attached to a stack (IoDetachDevice first)", caller);
    }
    ext->Deleted = true;
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    // Walking the address of each link, not the devices, lets the head and a middle entry be
    // unlinked by the same assignment.
    for (PDEVICE_OBJECT *p = &driver->DeviceObject; *p; p = &(*p)->NextDevice) {
      if (*p == DeviceObject) {
        *p = DeviceObject->NextDevice;
        break;
      }
    }
    DeviceObject->NextDevice = nullptr;
    if (!ext->Name.empty()) RemoveName(ext->Name);
  }
  // Done after the lock is released, since this may be the last reference and run DestroyDevice.
  ObDereferenceObject(DeviceObject);
}

// Puts SourceDevice on top of the whole stack, not directly on TargetDevice. The return value is
// the device it landed on, which the caller should keep as its lower device; null means nothing
// was attached.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
  const void *caller = __builtin_return_address(0);
  VerifyIrqlAtMost(PASSIVE_LEVEL, "IoAttachDeviceToDeviceStack", caller);
  if (!SourceDevice || !TargetDevice) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
  // The lock taken above spans the walk and the linking, so two attaches cannot both pick the same
  // top and overwrite each other's link.
  PDEVICE_OBJECT top = TopOfStack(TargetDevice);
  if (Ext(top)->Deleted) return nullptr;
  top->AttachedDevice = SourceDevice;
  Ext(SourceDevice)->AttachedTo = top;
  // One more IRP stack location than the device below: over a single device of size 1 the first
  // attached gets 2 and the next 3. AllocateIrp calls size their IRPs from the top device's value.
  SourceDevice->StackSize = CCHAR(top->StackSize + 1);
  SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
  SourceDevice->SectorSize = top->SectorSize;
  return top;
}

NTSTATUS IoAttachDeviceToDeviceStackSafe(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice,
                                         PDEVICE_OBJECT *AttachedToDeviceObject) {
  PDEVICE_OBJECT top = IoAttachDeviceToDeviceStack(SourceDevice, TargetDevice);
  *AttachedToDeviceObject = top;
  return top ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

// Takes the lower device, the one returned by the attach, and clears both directions of the link.
// The upper device keeps its StackSize; a later attach computes it anew.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
  const void *caller = __builtin_return_address(0);
  VerifyIrqlAtMost(PASSIVE_LEVEL, "IoDetachDevice", caller);
  std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
  if (!TargetDevice || !TargetDevice->AttachedDevice) {
    ReportViolation("detach without attachment", "IoDetachDevice on a device nothing is attached to", caller);
    return;
  }
  Ext(TargetDevice->AttachedDevice)->AttachedTo = nullptr;
  TargetDevice->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) { return TopOfStack(DeviceObject); }

// The lock is held over both the walk and the reference so the stack cannot change between them.
// The caller must dereference a result that is not null.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
  std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
  PDEVICE_OBJECT top = TopOfStack(DeviceObject);
  if (top) ObReferenceObject(top);
  return top;
}

PDEVICE_OBJECT IoGetDeviceAttachmentBaseRef(PDEVICE_OBJECT DeviceObject) {
  std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
  PDEVICE_OBJECT base = BottomOfStack(DeviceObject);
  if (base) ObReferenceObject(base);
  return base;
}

// Gives only the device directly below, referenced for the caller, or null at the bottom of a
// stack.
PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject) {
  std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
  PDEVICE_OBJECT lower = DeviceObject ? Ext(DeviceObject)->AttachedTo : nullptr;
  if (lower) ObReferenceObject(lower);
  return lower;
}

// Walks up from the named device on each call, so a filter attached after the open still sees
// later requests on the file.
PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject) { return TopOfStack(FileObject->DeviceObject); }

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
  if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "IoCreateSymbolicLink", __builtin_return_address(0)))
    return STATUS_INVALID_DEVICE_STATE;
  return InsertLink(FromUnicodeString(SymbolicLinkName), FromUnicodeString(DeviceName));
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
  if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "IoDeleteSymbolicLink", __builtin_return_address(0)))
    return STATUS_INVALID_DEVICE_STATE;
  return RemoveLink(FromUnicodeString(SymbolicLinkName));
}

// Resolves the name, opens the device with whatever path is left as the file name, and returns the
// file together with the top of its stack. The caller owns one reference, on the file object; the
// device pointer carries none of its own and is kept through the file.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess, PFILE_OBJECT *FileObject,
                                  PDEVICE_OBJECT *DeviceObject) {
  if (!VerifyIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceObjectPointer", __builtin_return_address(0)))
    return STATUS_INVALID_DEVICE_STATE;
  PDEVICE_OBJECT device;
  std::u16string rest;
  NTSTATUS status = ResolvePath(FromUnicodeString(ObjectName), &device, &rest);
  if (!NT_SUCCESS(status)) return status;
  PFILE_OBJECT file;
  status = CreateFile(device, rest, DesiredAccess, KernelMode, &file);
  if (!NT_SUCCESS(status)) return status;
  // As on Windows the handle used for the open is closed at once: cleanup
  // now, close when the caller dereferences the file object.
  CleanupFile(file);
  *FileObject = file;
  *DeviceObject = IoGetRelatedDeviceObject(file);
  return STATUS_SUCCESS;
}

BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion) {
  // Windows 10 reports WDM 6.0.
  return MajorVersion < 6 || (MajorVersion == 6 && MinorVersion <= 0);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// File objects
// ---------------------------------------------------------------------------
namespace tvq7sim {
namespace io {
namespace {

// Private state behind FileObjectExtension. The two flags decide which requests the driver is
// still owed when the file goes away.
struct FileInfo {
  bool opened = false;   // IRP_MJ_CREATE succeeded
  // Set before the cleanup request is sent, so a file gets at most one.
  bool cleanedUp = false;
  PDEVICE_OBJECT target = nullptr;  // the named device (holds a reference)
};

// An IRP for one of the file object's own requests (create, cleanup, close).
PIRP NewFileIrp(PFILE_OBJECT file, UCHAR major, ULONG flags, KPROCESSOR_MODE mode) {
  PDEVICE_OBJECT top = IoGetRelatedDeviceObject(file);
  // One stack location for each device in the stack, counted from the top where the IRP enters.
  PIRP irp = AllocateIrp(top->StackSize, IrpOrigin::Internal, nullptr);
  if (!irp) return nullptr;
  irp->RequestorMode = mode;
  irp->Flags = flags | IRP_SYNCHRONOUS_API;
  irp->Tail.Overlay.OriginalFileObject = file;
  // The next location is the one IoCallDriver makes current for the device it calls, so the
  // request is described there.
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = major;
  sp->FileObject = file;
  return irp;
}

void SendCloseNow(PFILE_OBJECT file) {
  if (PIRP irp = NewFileIrp(file, IRP_MJ_CLOSE, IRP_CLOSE_OPERATION, KernelMode))
    SendSynchronous(IoGetRelatedDeviceObject(file), irp);
}

// Gives back what CreateFile took: the device's open count, its object reference, the name buffer,
// the FileInfo and the file itself.
void FreeFile(PFILE_OBJECT file) {
  auto *info = static_cast<FileInfo *>(file->FileObjectExtension);
  PDEVICE_OBJECT target = info->target;
  if (target) {
    // The count goes down first, because dropping the reference may destroy the device.
    InterlockedDecrement(&target->ReferenceCount);
    ObDereferenceObject(target);
  }
  if (file->FileName.Buffer) std::free(file->FileName.Buffer);
  delete info;
  std::free(file);
}

// The close goes out before the memory is freed, as the driver reads the file object while
// handling it.
void CloseWork(PVOID context) {
  PFILE_OBJECT file = static_cast<PFILE_OBJECT>(context);
  SendCloseNow(file);
  FreeFile(file);
}

struct CloseItem {
  WORK_QUEUE_ITEM item;
  PFILE_OBJECT file;
};

void CloseItemWork(PVOID context) {
  auto *ci = static_cast<CloseItem *>(context);
  PFILE_OBJECT file = ci->file;
  // The file pointer has been read out, so the item can go before the close, which may block.
  std::free(ci);
  CloseWork(file);
}

// Runs when the last reference to a file goes. A file whose create never succeeded gets no
// IRP_MJ_CLOSE, since the driver never accepted it.
void DestroyFile(PVOID object, PVOID) {
  PFILE_OBJECT file = static_cast<PFILE_OBJECT>(object);
  auto *info = static_cast<FileInfo *>(file->FileObjectExtension);
  if (!info->opened) {
    FreeFile(file);
    return;
  }
  // Closing sends an IRP and may wait for it, which needs PASSIVE_LEVEL.
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    CloseWork(file);
    return;
  }
  // The last reference went at raised IRQL: close from a worker.
  auto *ci = static_cast<CloseItem *>(std::calloc(1, sizeof(CloseItem)));
  ci->file = file;
  ExInitializeWorkItem(&ci->item, CloseItemWork, ci);
  ExQueueWorkItem(&ci->item, DelayedWorkQueue);
}

}  // namespace

// Opens a file object on the device by sending IRP_MJ_CREATE to the top of its stack. On success
// the caller owns one reference; on any failure *result is null and all that was taken is released
// again.
NTSTATUS CreateFile(PDEVICE_OBJECT device, const std::u16string &fileName, ACCESS_MASK access, KPROCESSOR_MODE mode,
                    PFILE_OBJECT *result) {
  *result = nullptr;
  {
    // Check and count happen under one lock, so two opens of an exclusive device cannot both see a
    // count of 0. The first raises it to 1, and others get STATUS_ACCESS_DENIED until FreeFile
    // lowers it.
    std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
    if (Ext(device)->Deleted) return STATUS_NO_SUCH_DEVICE;
    if ((device->Flags & DO_EXCLUSIVE) && device->ReferenceCount > 0) return STATUS_ACCESS_DENIED;
    InterlockedIncrement(&device->ReferenceCount);
    ObReferenceObject(device);
  }
  auto *file = static_cast<PFILE_OBJECT>(std::calloc(1, sizeof(FILE_OBJECT)));
  auto *info = new FileInfo;
  info->target = device;
  file->Type = IO_TYPE_FILE;
  file->Size = sizeof(FILE_OBJECT);
  file->DeviceObject = device;
  file->FileObjectExtension = info;
  file->ReadAccess = (access & (GENERIC_READ | FILE_READ_DATA | GENERIC_ALL)) != 0;
  file->WriteAccess = (access & (GENERIC_WRITE | FILE_WRITE_DATA | GENERIC_ALL)) != 0;
  if (!fileName.empty()) {
    size_t bytes = fileName.size() * sizeof(WCHAR);
    if (bytes + sizeof(WCHAR) > MAXUSHORT) {
      // Not yet registered as an object, so the file is freed directly; past ObjectCreate the
      // error paths must dereference it instead.
      FreeFile(file);
      return STATUS_OBJECT_NAME_INVALID;
    }
    // One zeroed character more than the name, so the buffer is terminated while Length leaves the
    // terminator out.
    file->FileName.Buffer = static_cast<PWSTR>(std::calloc(1, bytes + sizeof(WCHAR)));
    std::memcpy(file->FileName.Buffer, fileName.data(), bytes);
    file->FileName.Length = USHORT(bytes);
    file->FileName.MaximumLength = USHORT(bytes + sizeof(WCHAR));
  }
  ObjectCreate(file, FileObjectType, DestroyFile, nullptr);

  PIRP irp = NewFileIrp(file, IRP_MJ_CREATE, IRP_CREATE_OPERATION, mode);
  if (!irp) {
    ObDereferenceObject(file);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Can live on this stack frame because the create request is waited for below.
  IO_SECURITY_CONTEXT security = {};
  security.DesiredAccess = access;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->Parameters.Create.SecurityContext = &security;
  // The top 8 bits carry the disposition and the lower 24 the create options.
  sp->Parameters.Create.Options = (FILE_OPEN << 24) | FILE_NON_DIRECTORY_FILE;
  sp->Parameters.Create.ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE;
  NTSTATUS status = SendSynchronous(IoGetRelatedDeviceObject(file), irp);
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(file);
    return status;
  }
  // From here on CleanupFile and DestroyFile send their requests; before it both skip the driver.
  info->opened = true;
  *result = file;
  return status;
}

void CleanupFile(PFILE_OBJECT file) {
  auto *info = static_cast<FileInfo *>(file->FileObjectExtension);
  if (!info->opened || info->cleanedUp) return;
  info->cleanedUp = true;
  if (PIRP irp = NewFileIrp(file, IRP_MJ_CLEANUP, 0, KernelMode)) SendSynchronous(IoGetRelatedDeviceObject(file), irp);
}

// ---------------------------------------------------------------------------
// Synchronous sends of internal IRPs
// ---------------------------------------------------------------------------
namespace {
struct SyncWait {
  KEVENT event;
  IO_STATUS_BLOCK iosb;
};
}  // namespace

// Sends an IRP and returns its final status, waiting when the driver pends it. The status comes
// from the IRP's own status block, not from the dispatch routine's return value.
NTSTATUS SendSynchronous(PDEVICE_OBJECT device, PIRP irp, ULONG_PTR *information) {
  // Shared with the callback so the event and status block stay valid if the IRP finishes after
  // this function has returned on the violation path below.
  auto wait = std::make_shared<SyncWait>();
  KeInitializeEvent(&wait->event, NotificationEvent, FALSE);
  wait->iosb.Status = STATUS_PENDING;
  StateOf(irp)->onFinished = [wait](PIRP done) {
    wait->iosb = done->IoStatus;
    KeSetEvent(&wait->event, IO_NO_INCREMENT, FALSE);
  };
  NTSTATUS status = IoCallDriver(device, irp);
  if (status == STATUS_PENDING) {
    // The driver may have completed the IRP before returning STATUS_PENDING; a notification event
    // stays set, so the wait then returns at once.
    KeWaitForSingleObject(&wait->event, Executive, KernelMode, FALSE, nullptr);
  } else if (KeReadStateEvent(&wait->event) == 0) {
    ReportViolation("dispatch returned without completing",
                    "a dispatch routine returned a status other than STATUS_PENDING for an IRP it did not complete",
                    nullptr);
    return status;
  }
  if (information) *information = wait->iosb.Information;
  return wait->iosb.Status;
}

}  // namespace io
}  // namespace tvq7sim

// Internal state shared by the I/O manager, PnP manager and registry routines.
#pragma once

#include <wdm.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tvq7sim/io.h"
#include "tvq7sim/machine.h"
#include "tvq7sim/objects.h"
#include "tvq7sim/pnp.h"
#include "tvq7sim/registry.h"

namespace tvq7sim {
struct DevNode;
}

// The I/O manager's private part of every device object.
struct _DEVOBJ_EXTENSION {
  CSHORT Type = IO_TYPE_DEVICE;
  USHORT Size = 0;
  PDEVICE_OBJECT DeviceObject = nullptr;
  PDEVICE_OBJECT AttachedTo = nullptr;  // the device this one is attached on top of
  tvq7sim::DevNode *DevNode = nullptr;   // set on physical device objects
  std::u16string Name;
  bool Deleted = false;
  DEVICE_POWER_STATE DevicePower = PowerDeviceD0;
  SYSTEM_POWER_STATE SystemPower = PowerSystemWorking;
};

namespace tvq7sim {
namespace io {

// What happens when an IRP's completion has walked past its last stack
// location (the I/O manager created it and owns its end).
enum class IrpOrigin : uint8_t {
  Driver,       // IoAllocateIrp / IoInitializeIrp: the owner's completion routine ends it
  Synchronous,  // IoBuildDeviceIoControlRequest, IoBuildSynchronousFsdRequest
  Internal,     // created by the stand-in (file requests, PnP, power)
};

struct LocationState {
  bool entered = false;       // IoCallDriver delivered the IRP to this location
  bool completed = false;     // completion walked through it since
  bool markedAtCompletion = false;
  bool lowerPending = false;  // a call from this location down returned STATUS_PENDING
  bool deferredCheck = false;
  uint32_t epoch = 0;               // which delivery to this location the flags describe
  const void *dispatch = nullptr;   // routine that returned STATUS_PENDING, for reports
};

struct IrpState {
  std::mutex lock;
  IrpOrigin origin = IrpOrigin::Driver;
  bool freed = false;
  bool finished = false;  // completion ran to the originator
  const void *allocator = nullptr;
  std::vector<LocationState> locations;  // index = stack location number (1..StackCount)
  uint32_t nextEpoch = 0;
  // Buffered and direct I/O bookkeeping for requests the I/O manager built.
  PVOID userOutput = nullptr;
  ULONG userOutputLength = 0;
  bool copyOut = false;
  PMDL ownedMdl = nullptr;
  PFILE_OBJECT fileReference = nullptr;
  std::function<void(PIRP)> onFinished;  // Internal IRPs; runs before the IRP is freed
};

// Header in front of IRPs the I/O manager allocates.
constexpr UCHAR kIrpHasHeader = 0x80;  // kept in IRP::AllocationFlags

PIRP AllocateIrp(CCHAR stackSize, IrpOrigin origin, const void *caller);
IrpState *StateOf(PIRP irp);
void FreeIrpMemory(PIRP irp);
// Live IRPs that IoAllocateIrp gave to code in the module holding the address.
std::vector<PIRP> OutstandingIrpList(const void *moduleAddress);

// Object types.
extern POBJECT_TYPE DeviceObjectType;
extern POBJECT_TYPE DriverObjectType;
extern POBJECT_TYPE FileObjectType;
extern POBJECT_TYPE KeyObjectType;

// The database lock that guards device stacks, names and links.
std::recursive_mutex &DatabaseLock();

inline _DEVOBJ_EXTENSION *Ext(PDEVICE_OBJECT device) { return device->DeviceObjectExtension; }
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);
PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT device);

// Object namespace (device names and symbolic links), per machine.
NTSTATUS InsertName(const std::u16string &name, PDEVICE_OBJECT device);
void RemoveName(const std::u16string &name);
NTSTATUS InsertLink(const std::u16string &link, const std::u16string &target);
NTSTATUS RemoveLink(const std::u16string &link);
// Resolves a path to a device (following links); rest receives what is left
// of the path after the device's name ("\asio").
NTSTATUS ResolvePath(const std::u16string &path, PDEVICE_OBJECT *device, std::u16string *rest);

// Opens a file object on the device and sends IRP_MJ_CREATE; the result
// holds one reference.
NTSTATUS CreateFile(PDEVICE_OBJECT device, const std::u16string &fileName, ACCESS_MASK access,
                    KPROCESSOR_MODE mode, PFILE_OBJECT *file);
// Sends IRP_MJ_CLEANUP (the last handle went away).
void CleanupFile(PFILE_OBJECT file);

// Sends an internal IRP synchronously from a PASSIVE_LEVEL thread.
NTSTATUS SendSynchronous(PDEVICE_OBJECT device, PIRP irp, ULONG_PTR *information = nullptr);

// Registry key objects behind HANDLEs.
NTSTATUS OpenKeyHandle(const Registry::Key &key, ACCESS_MASK access, PHANDLE handle);

std::u16string FromUnicodeString(PCUNICODE_STRING s);
// A UNICODE_STRING whose buffer comes from paged pool (freed with RtlFreeUnicodeString).
NTSTATUS ToPoolUnicodeString(const std::u16string &s, PUNICODE_STRING out);
std::string Narrow(const std::u16string &s);

// The state of the current machine's I/O system; recreated for a new machine.
struct MachineState;
MachineState &State();

}  // namespace io
}  // namespace tvq7sim

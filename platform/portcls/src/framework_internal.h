// Port-class framework internals shared by its source files.
#pragma once

#include <portcls.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tvq7sim/machine.h"
#include "tvq7sim/portcls.h"

namespace tvq7sim {
namespace portcls {

// The framework's private query for the subdevice side of a port.
TVQ7_DEFINE_GUID_ALWAYS(IID_ITvq7PortCommon, 0x6f1e2a90, 0x4c1d, 0x4b7e, 0x9a, 0x55, 0x3c, 0x70, 0x12, 0x8e, 0x41,
                        0xd6);

constexpr ULONG kObjectTag = 'bOcP';  // "PcOb"

struct Subdevice {
  std::u16string name;
  PortCommon *port = nullptr;  // one reference of its own
  std::vector<std::u16string> links;
};

struct Device {
  PDEVICE_OBJECT fdo = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  PCPFNSTARTDEVICE start = nullptr;
  ULONG maxObjects = 0;
  std::vector<Subdevice> subdevices;
  PADAPTERPOWERMANAGEMENT power = nullptr;  // one reference
  DEVICE_POWER_STATE devicePower = PowerDeviceD0;
  bool started = false;
  bool surpriseRemoved = false;
};

// A pin handle's object: the port's pin behind a file object.
class PinFile {
 public:
  virtual ~PinFile() = default;
  // Kernel-streaming requests on the pin's handle; completes the IRP (or
  // marks it pending) and returns the dispatch status.
  virtual NTSTATUS DeviceControl(PIRP irp) = 0;
  // The handle is closed: the pin goes (its stream first).
  virtual void Close() = 0;
};

// A filter handle opened through a subdevice name, or a pin handle opened
// below it.
struct FilterFile {
  ULONG signature = 0x46634650;  // "PFcF"
  PortCommon *port = nullptr;    // one reference
  PinFile *pin = nullptr;        // a pin handle's pin
};

struct State {
  std::recursive_mutex lock;
  Machine *machine = nullptr;
  std::set<Object *> objects;
  std::set<FilterFile *> files;
  std::vector<std::pair<GUID, PortFactory>> portClasses;
  std::function<NTSTATUS(const char *)> injector;
};

// The state of the current machine (reset when the machine changed).
State &Current();
NTSTATUS Inject(const char *routine);
Device *DeviceOf(PDEVICE_OBJECT fdo);
// Releases what the framework holds for a subdevice (interfaces off and
// deleted, miniport and port released).
void DropSubdevice(Subdevice &subdevice);

NTSTATUS CreateWaveCyclicPort(PPORT *port);

}  // namespace portcls
}  // namespace tvq7sim

// PnP manager internals.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "inf.h"
#include "state.h"

namespace tvq7sim {

struct DriverRecord {
  DriverPackage package;
  void *module = nullptr;  // dlopen handle
  PDRIVER_INITIALIZE entry = nullptr;
  PDRIVER_OBJECT object = nullptr;
  int loads = 0;
  bool reportedStuck = false;
  std::u16string registryPath;
  UNICODE_STRING registryPathString = {};
  std::set<const void *> poolAtLoad;  // allocations of the module that predate the load
  std::set<PIRP> irpsAtLoad;
  std::shared_ptr<io::InfFile> inf;  // when installed from an INF
};

struct DevNode {
  DeviceDescription description;
  PdoDispatch dispatch;
  PDEVICE_OBJECT pdo = nullptr;
  DeviceState state = DeviceState::Added;
  DriverRecord *driver = nullptr;
  std::u16string instancePath;
  std::u16string driverKey;  // "{class}\0000" once a driver is installed
  DriverRecord *boundDriver = nullptr;  // chosen by hand
};

struct InterfaceRecord {
  InterfaceEntry entry;
  std::u16string baseLink;  // the link without the reference string
};

namespace io {

class PnpImpl {
 public:
  PnpImpl();
  ~PnpImpl();
  // The machine went away: forget everything without calling drivers.
  void Abandon();

  // Runs op on the PnP worker (serialised) and waits for it.
  NTSTATUS Run(std::function<NTSTATUS()> op);

  std::mutex lock;
  std::vector<std::unique_ptr<DriverRecord>> drivers;
  std::vector<std::unique_ptr<DevNode>> devnodes;
  std::vector<InterfaceRecord> interfaces;
  std::map<std::u16string, int, NameLess> linkRefs;
  std::map<int, std::function<void(const InterfaceEntry &)>> interfaceWatchers;
  int nextWatcher = 1;
  ULONG nextPdo = 1;
  ULONG nextDriverKey = 0;
  PDRIVER_OBJECT busDriver = nullptr;

  // Worker queue.
  std::deque<std::function<void()>> queue;
  bool draining = false;
  PKTHREAD worker = nullptr;
  WORK_QUEUE_ITEM drainItem;

  DevNode *NodeOf(PDEVICE_OBJECT pdo);
  void NotifyInterface(const InterfaceEntry &entry);
};

NTSTATUS BuildRequestBuffers(PIRP irp, ULONG method, PVOID input, ULONG inputLength, PVOID output,
                             ULONG outputLength);
void DiscardUnsentIrp(PIRP irp);

}  // namespace io
}  // namespace tvq7sim

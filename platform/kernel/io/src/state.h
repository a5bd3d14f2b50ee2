// Per-machine state of the I/O system.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "io_internal.h"

namespace tvq7sim {
namespace io {
// Gathers one machine's registry, its table of device objects by name, its name-to-name links and
// its plug-and-play state, with both tables keyed without regard to case.
class PnpImpl;
}
}  // namespace tvq7sim

namespace tvq7sim {
namespace io {

struct NameLess {
  bool operator()(const std::u16string &a, const std::u16string &b) const { return NameCompare(a, b) < 0; }
};

class PnpImpl;

struct MachineState {
  MachineState();
  // Only declared here, because unique_ptr can delete a PnpImpl only where that class is complete.
  ~MachineState();
  Registry registry;
  std::map<std::u16string, PDEVICE_OBJECT, NameLess> names;
  std::map<std::u16string, std::u16string, NameLess> links;
  ULONG nextAutoName = 1;
  std::unique_ptr<PnpImpl> pnp;
  std::mutex irpInjectorLock;
  std::function<bool(const IrpRequest &)> irpInjector;
};

PnpImpl &Pnp();

}  // namespace io
}  // namespace tvq7sim

// The port-class framework of the simulated machine: what tests and tools
// see of it, and the base that port types plug into.
//
//   PcNewPort(&port, CLSID_PortWaveCyclic);    // driver code, as on Windows
//   tvq7sim::portcls::RegisterPortClass(CLSID_PortMidi, CreateMidiPort);   // a second port type
//   tvq7sim::portcls::Subdevices(fdo);         // names registered on a device
//   tvq7sim::portcls::SetFailureInjector([](const char *routine) { ... });
//
// Every object the framework hands out (ports, service groups, resource
// lists) is counted. At IRP_MN_REMOVE_DEVICE the framework releases what it
// holds for the device (subdevices with their miniports, the power
// registration); an object of the device still referenced after that is a
// verifier report "port-class object leaked", and so is an object the driver
// created and still holds when it unloads.
#pragma once

#include <portcls.h>

#include <functional>
#include <string>
#include <vector>

namespace tvq7sim {
namespace portcls {

// A framework object: reference counted, allocated from pool, tracked.
class Object {
 public:
  explicit Object(const char *kind);
  virtual ~Object();
  Object(const Object &) = delete;
  Object &operator=(const Object &) = delete;

  static void *operator new(size_t size) noexcept;  // pool; nullptr when out of pool
  static void operator delete(void *p) noexcept;

  ULONG AddRefObject();
  ULONG ReleaseObject();  // deletes at 0
  LONG References() const { return refs_; }
  const char *Kind() const { return kind_; }

  // The device whose removal the object must not outlive.
  void BindDevice(PDEVICE_OBJECT fdo);
  PDEVICE_OBJECT BoundDevice() const { return device_; }
  // The module (driver image base) that asked for it.
  void SetCreator(const void *callerAddress);
  const void *Creator() const { return creator_; }
  // The bound device is being removed: drop what the object holds.
  virtual void OnDeviceRemoved() {}

 private:
  const char *kind_;
  volatile LONG refs_ = 1;
  PDEVICE_OBJECT device_ = nullptr;
  const void *creator_ = nullptr;
};

// What the framework asks of a port once it is registered as a subdevice.
// A port type derives from its port interface (IPortWaveCyclic, IPortMidi)
// and from PortCommon, and answers QueryInterface through QueryCommon first.
class PinFile;

class PortCommon : public IUnregisterSubdevice, public Object {
 public:
  explicit PortCommon(const char *kind) : Object(kind) {}
  ~PortCommon() override;

  // IUnregisterSubdevice (the framework's own unregistration).
  STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override;

  // The port's own IUnknown (its primary interface).
  virtual PUNKNOWN PortUnknown() = 0;
  // IID_IUnregisterSubdevice and the framework's private subdevice query.
  bool QueryCommon(REFIID iid, PVOID *object);

  // Init's common part: checks the call, queries the miniport for
  // miniportIid (the reference is the port's until ReleaseMiniport) and then
  // runs initMiniport, then GetDescription. On failure nothing is kept.
  NTSTATUS InitCommon(PDEVICE_OBJECT DeviceObject, PUNKNOWN UnknownMiniport, REFIID miniportIid,
                      const std::function<NTSTATUS(PUNKNOWN miniport)> &initMiniport);
  NTSTATUS GetDevicePropertyCommon(DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer, PULONG result);

  bool Initialized() const { return miniport_ != nullptr; }
  PDEVICE_OBJECT Device() const { return device_; }
  PUNKNOWN Miniport() const { return miniport_; }
  const PCFILTER_DESCRIPTOR *Descriptor() const { return descriptor_; }

  // Called by the framework: at unregistration and removal (the miniport is
  // released), at power changes (IPowerNotify of the miniport), for a create
  // below the filter's name (pins; none by default).
  virtual void ReleaseMiniport();
  // A port initialised but never registered keeps its miniport until then.
  void OnDeviceRemoved() override { ReleaseMiniport(); }
  virtual void PowerChangeNotify(POWER_STATE state);
  // A create below the filter's name (rest starts with a backslash); on
  // success *child is the object behind the new handle. The framework
  // completes the IRP.
  virtual NTSTATUS CreateChild(PIRP irp, const std::u16string &rest, class PinFile **child);
  // Kernel-streaming requests on a filter handle; completes the IRP (none
  // by default: STATUS_INVALID_DEVICE_REQUEST).
  virtual NTSTATUS FilterDeviceControl(PIRP irp);
  // Categories the subdevice's device interfaces are registered under: the
  // filter's own by default.
  virtual ULONG InterfaceCategories(const GUID **categories);

 private:
  PDEVICE_OBJECT device_ = nullptr;
  PUNKNOWN miniport_ = nullptr;
  PPCFILTER_DESCRIPTOR descriptor_ = nullptr;
};

// Port types for PcNewPort. CLSID_PortWaveCyclic is built in.
using PortFactory = NTSTATUS (*)(PPORT *port);
NTSTATUS RegisterPortClass(const GUID &clsid, PortFactory factory);

// Fault injection: called at the start of each framework routine with its
// name ("PcNewPort", "PcRegisterSubdevice", "PcRegisterAdapterPowerManagement",
// "PcNewServiceGroup", "PcAddAdapterDevice", "PcInitializeAdapterDriver",
// "IPort::Init"); a failure status makes the routine fail with it.
void SetFailureInjector(std::function<NTSTATUS(const char *routine)> injector);

struct SubdeviceInfo {
  std::u16string name;
  std::vector<std::u16string> interfaces;  // symbolic links
};
// Subdevices registered on a functional device object.
std::vector<SubdeviceInfo> Subdevices(PDEVICE_OBJECT fdo);
// Framework objects alive on the current machine.
size_t LiveObjects();

}  // namespace portcls
}  // namespace tvq7sim

// Plug and Play and power manager of the simulated machine.
//
//   tvq7sim::Pnp &pnp = tvq7sim::Pnp::Current();
//   pnp.InstallDriver({u"tvq7audio", {u"USB\\VID_3E0B&PID_0A12&MI_00"}, "/path/tvq7audio.so"});
//   PDEVICE_OBJECT pdo = pnp.CreatePdo(description, busDispatch);   // a bus driver's child
//   pnp.DeviceArrived(pdo);         // driver loaded, AddDevice, IRP_MN_START_DEVICE
//   pnp.SetSystemPower(PowerSystemSleeping3);
//   pnp.Unplug(pdo);                // SURPRISE_REMOVAL, REMOVE_DEVICE, driver unloaded
//
// PnP requests run on the PnP manager's worker (a system worker thread at
// PASSIVE_LEVEL); the calling thread waits in a platform wait for the result.
#pragma once

#include <wdm.h>

#include <functional>
#include <string>
#include <vector>

namespace tvq7sim {

struct DriverPackage {
  std::u16string service;                   // service key name, "tvq7audio"
  std::vector<std::u16string> hardwareIds;  // ids it installs on (hardware or compatible ids)
  std::string modulePath;                   // a driver .so exporting DriverEntry ...
  PDRIVER_INITIALIZE entry = nullptr;       // ... or a statically linked DriverEntry
  // Setup class of the device's driver key (default: the media class).
  GUID classGuid = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
};

struct DeviceDescription {
  std::vector<std::u16string> hardwareIds;    // most specific first; [0] is the device id
  std::vector<std::u16string> compatibleIds;
  std::u16string instanceId;                  // "6&1a2b3c4d&0&0000"
  std::u16string description;
  std::u16string manufacturer;
  std::u16string location;
  ULONG address = 0;
  bool surpriseRemovalOk = true;
};

// Dispatch for every IRP sent to a physical device object the bus driver
// created; it must complete the IRP as a bus driver does. Pnp::DefaultPdoDispatch
// handles what a bus driver may leave to the defaults.
using PdoDispatch = std::function<NTSTATUS(PDEVICE_OBJECT pdo, PIRP irp)>;

struct InterfaceEntry {
  GUID classGuid;
  std::u16string symbolicLink;     // "\??\USB#VID_3E0B&PID_0A12&MI_00#<instance>#{guid}\<reference>"
  std::u16string referenceString;  // "" or "wave_48000"
  bool enabled = false;
  PDEVICE_OBJECT pdo = nullptr;
};

enum class DeviceState { Added, Started, StartFailed, Removed, SurpriseRemoved, Deleted };

class Pnp {
 public:
  // The PnP manager of the current machine.
  static Pnp &Current();

  NTSTATUS InstallDriver(const DriverPackage &package);
  // A driver package by its installation file: the INF's models name the
  // hardware ids the driver installs on; its service binary "x.sys" is loaded
  // as imageDirectory/x.so, or is the statically linked entry when one is
  // given. What the install section adds to the registry (driver key,
  // hardware key, device interface keys, service key) is applied when a
  // device gets the driver. A malformed INF fails with *error naming the line.
  NTSTATUS InstallInf(const std::string &infPath, const std::string &imageDirectory, std::string *error = nullptr,
                      PDRIVER_INITIALIZE entry = nullptr);
  // Binds an installed driver to a device no INF model matches, as a user
  // picks a driver for it by hand (the service's first model's install
  // section applies). The device then starts with DeviceArrived.
  NTSTATUS BindDriver(PDEVICE_OBJECT pdo, const std::u16string &service);
  bool IsDriverLoaded(const std::u16string &service) const;
  // DriverEntry calls so far (one per load).
  int DriverLoadCount(const std::u16string &service) const;

  // Bus-driver side: a child device. The PDO has no extension of its own
  // beyond extensionSize bytes for the bus driver.
  PDEVICE_OBJECT CreatePdo(const DeviceDescription &description, PdoDispatch dispatch, ULONG extensionSize = 0);
  static NTSTATUS DefaultPdoDispatch(PDEVICE_OBJECT pdo, PIRP irp);

  // Device life. Each runs the PnP requests on the PnP worker and returns
  // the driver stack's status.
  NTSTATUS DeviceArrived(PDEVICE_OBJECT pdo);  // find driver, load, AddDevice, START
  NTSTATUS QueryRemoveAndRemove(PDEVICE_OBJECT pdo);  // QUERY_REMOVE (vetoable), REMOVE_DEVICE
  NTSTATUS Unplug(PDEVICE_OBJECT pdo);  // SURPRISE_REMOVAL if started, REMOVE_DEVICE, PDO deleted
  // Removes every device (unplugs them) and unloads the drivers; run before the machine ends.
  void Shutdown();

  // A PnP request of the test's own choosing sent to the top of the stack.
  NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)> &setup = {},
                   ULONG_PTR *information = nullptr);

  // Power: system transitions send IRP_MN_QUERY_POWER (when asked) and
  // IRP_MN_SET_POWER with the system state to every started device stack;
  // device transitions send an IRP_MN_SET_POWER for a device state.
  NTSTATUS QuerySystemPower(SYSTEM_POWER_STATE state);
  NTSTATUS SetSystemPower(SYSTEM_POWER_STATE state);
  NTSTATUS SetDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state);
  NTSTATUS QueryDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state);
  DEVICE_POWER_STATE DevicePowerState(PDEVICE_OBJECT pdo) const;  // as PoSetPowerState recorded it

  DeviceState StateOf(PDEVICE_OBJECT pdo) const;
  PDEVICE_OBJECT TopOf(PDEVICE_OBJECT pdo) const;  // top of the device stack
  std::u16string InstancePath(PDEVICE_OBJECT pdo) const;  // "USB\VID_...\<instance>"
  std::u16string DeviceParametersKey(PDEVICE_OBJECT pdo) const;  // registry path
  std::u16string DriverKey(PDEVICE_OBJECT pdo) const;

  // Device interfaces (what SetupAPI enumerates).
  std::vector<InterfaceEntry> Interfaces(const GUID &classGuid, bool includeDisabled = false) const;
  std::vector<InterfaceEntry> AllInterfaces() const;
  // Called after an interface is enabled or disabled.
  int WatchInterfaces(std::function<void(const InterfaceEntry &)> watcher);
  void UnwatchInterfaces(int id);
};

std::u16string GuidToString(const GUID &guid);  // "{4d36e96c-e325-11ce-bfc1-08002be10318}"

}  // namespace tvq7sim

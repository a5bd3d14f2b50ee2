// Runs driver code against a simulated USB device the way Plug and Play
// would: the device is plugged into a host controller, and a minimal function
// driver loaded for its audio function hands the lower device object to a
// start handler once the start request has gone down the stack. Tests and
// tools use it; it is not driver code.
#pragma once

#include <wdm.h>

#include <functional>
#include <string>

#include "tvq7sim/host_controller.h"
#include "tvq7sim/usb_device.h"

namespace tvq7sim {

class FunctionDriverHost {
 public:
  // Runs at PASSIVE_LEVEL on the PnP worker inside the device's start; its
  // status is the start's.
  using StartHandler = std::function<NTSTATUS(PDEVICE_OBJECT lowerDevice)>;
  // Runs inside the removal, before the request goes down the stack.
  using RemoveHandler = std::function<void()>;

  // Plugs the device and starts the function that holds its audio control
  // interface (the first function when there is none).
  FunctionDriverHost(HostController &controller, UsbDevice &device, StartHandler onStart, RemoveHandler onRemove);
  ~FunctionDriverHost();  // unplugs
  FunctionDriverHost(const FunctionDriverHost &) = delete;
  FunctionDriverHost &operator=(const FunctionDriverHost &) = delete;

  // STATUS_DEVICE_DATA_ERROR when the hub refused the descriptors, else the
  // status of the function's start.
  NTSTATUS Status() const { return status_; }
  PDEVICE_OBJECT Pdo() const { return pdo_; }
  const std::u16string &HardwareId() const { return hardwareId_; }
  // Removes the device (the remove handler runs); the destructor then does nothing.
  void Unplug();

  // For the driver entry points.
  StartHandler &OnStart() { return onStart_; }
  RemoveHandler &OnRemove() { return onRemove_; }

 private:
  HostController &controller_;
  UsbDevice &device_;
  StartHandler onStart_;
  RemoveHandler onRemove_;
  NTSTATUS status_ = STATUS_PENDING;
  PDEVICE_OBJECT pdo_ = nullptr;
  std::u16string hardwareId_;
  bool plugged_ = false;
};

}  // namespace tvq7sim

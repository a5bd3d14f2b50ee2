// Runs driver code against a simulated USB device the way Plug and Play
// would: the device is plugged into a host controller, and a minimal function
// driver loaded for one of its functions (the audio control one, or the one
// holding its MIDIStreaming interface) hands the device stack to a start
// handler once the start request has gone down the stack. Tests and tools
// use it; it is not driver code.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tvq7sim/host_controller.h"
#include "tvq7sim/usb_device.h"

namespace tvq7sim {

// Which function of the device the host binds. One host of each kind may be
// alive at a time; each kind loads under its own service name.
enum class HostedFunction {
  kAudioControl,   // holds the first audio control interface (the first function when none)
  kMidiStreaming,  // holds the first MIDIStreaming interface (none: STATUS_NO_SUCH_DEVICE)
};

// The function of a plugged device that holds its first MIDIStreaming
// interface (alternate 0, audio class, subclass 3); nullptr when none.
const UsbFunctionInfo *FindMidiFunction(const std::vector<UsbFunctionInfo> &functions,
                                        const std::vector<uint8_t> &configuration);

class FunctionDriverHost {
 public:
  // The stack the start handler sees: the function's physical device
  // object, the host's own device object above it, and what it attached to.
  struct Stack {
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT fdo;
    PDEVICE_OBJECT lower;
  };
  // Run at PASSIVE_LEVEL on the PnP worker inside the device's start; the
  // status is the start's.
  using StartHandler = std::function<NTSTATUS(PDEVICE_OBJECT lowerDevice)>;
  using StackStartHandler = std::function<NTSTATUS(const Stack &stack)>;
  // Runs inside the removal, before the request goes down the stack.
  using RemoveHandler = std::function<void()>;

  // Plugs the device and starts its audio control function.
  FunctionDriverHost(HostController &controller, UsbDevice &device, StartHandler onStart, RemoveHandler onRemove);
  // Plugs the device and starts the function of the given kind.
  FunctionDriverHost(HostController &controller, UsbDevice &device, HostedFunction kind, StackStartHandler onStart,
                     RemoveHandler onRemove);
  ~FunctionDriverHost();  // unplugs
  FunctionDriverHost(const FunctionDriverHost &) = delete;
  FunctionDriverHost &operator=(const FunctionDriverHost &) = delete;

  // STATUS_DEVICE_DATA_ERROR when the hub refused the descriptors,
  // STATUS_NO_SUCH_DEVICE without a function of the kind, else the status of
  // the function's start.
  NTSTATUS Status() const { return status_; }
  PDEVICE_OBJECT Pdo() const { return pdo_; }
  HostedFunction Kind() const { return kind_; }
  const std::u16string &HardwareId() const { return hardwareId_; }
  // Removes the device (the remove handler runs); the destructor then does nothing.
  void Unplug();

  // For the driver entry points.
  StackStartHandler &OnStart() { return onStart_; }
  RemoveHandler &OnRemove() { return onRemove_; }

 private:
  HostController &controller_;
  UsbDevice &device_;
  HostedFunction kind_;
  StackStartHandler onStart_;
  RemoveHandler onRemove_;
  NTSTATUS status_ = STATUS_PENDING;
  PDEVICE_OBJECT pdo_ = nullptr;
  std::u16string hardwareId_;
  bool plugged_ = false;
};

}  // namespace tvq7sim

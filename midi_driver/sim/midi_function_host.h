// Runs driver code against the MIDI function of a simulated USB device the
// way Plug and Play would: the device is plugged, a minimal function driver
// loaded for the function that holds the first MIDIStreaming interface hands
// its physical device object to a start handler. Tests and tools use it; it
// is not driver code.
#pragma once

#include <wdm.h>

#include <functional>
#include <string>
#include <vector>

#include "tvq7sim/host_controller.h"
#include "tvq7sim/usb_device.h"

namespace tvq7sim {

// The function of a plugged device that holds its first MIDIStreaming
// interface (alternate 0, audio class, subclass 3); nullptr when none.
const UsbFunctionInfo *FindMidiFunction(const std::vector<UsbFunctionInfo> &functions,
                                        const std::vector<uint8_t> &configuration);

class MidiFunctionHost {
 public:
  // Runs at PASSIVE_LEVEL inside the device's start with the bottom of the
  // device stack and the host's own device object; its status is the start's.
  using StartHandler = std::function<NTSTATUS(PDEVICE_OBJECT pdo, PDEVICE_OBJECT fdo)>;
  using RemoveHandler = std::function<void()>;

  MidiFunctionHost(HostController &controller, UsbDevice &device, StartHandler onStart, RemoveHandler onRemove);
  ~MidiFunctionHost();  // unplugs
  MidiFunctionHost(const MidiFunctionHost &) = delete;
  MidiFunctionHost &operator=(const MidiFunctionHost &) = delete;

  // STATUS_NO_SUCH_DEVICE without a MIDI function, else the start's status.
  NTSTATUS Status() const { return status_; }
  PDEVICE_OBJECT Pdo() const { return pdo_; }
  void Unplug();

  StartHandler &OnStart() { return onStart_; }
  RemoveHandler &OnRemove() { return onRemove_; }

 private:
  HostController &controller_;
  UsbDevice &device_;
  StartHandler onStart_;
  RemoveHandler onRemove_;
  NTSTATUS status_ = STATUS_PENDING;
  PDEVICE_OBJECT pdo_ = nullptr;
  bool plugged_ = false;
};

}  // namespace tvq7sim

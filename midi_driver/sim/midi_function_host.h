// Runs driver code against the MIDI function of a simulated USB device the
// way Plug and Play would: the device is plugged, a minimal function driver
// loaded for the function that holds the first MIDIStreaming interface hands
// its physical device object to a start handler. Tests and tools use it; it
// is not driver code.
#pragma once

#include <utility>

#include "function_host.h"

namespace tvq7sim {

class MidiFunctionHost : public FunctionDriverHost {
 public:
  // Runs at PASSIVE_LEVEL inside the device's start with the bottom of the
  // device stack and the host's own device object; its status is the start's.
  using StartHandler = std::function<NTSTATUS(PDEVICE_OBJECT pdo, PDEVICE_OBJECT fdo)>;

  // Status() is STATUS_NO_SUCH_DEVICE without a MIDI function.
  MidiFunctionHost(HostController &controller, UsbDevice &device, StartHandler onStart, RemoveHandler onRemove)
      : FunctionDriverHost(controller, device, HostedFunction::kMidiStreaming,
                           Adapt(std::move(onStart)), std::move(onRemove)) {}

 private:
  static StackStartHandler Adapt(StartHandler onStart) {
    if (!onStart) return nullptr;
    return [onStart = std::move(onStart)](const Stack &stack) { return onStart(stack.pdo, stack.fdo); };
  }
};

}  // namespace tvq7sim

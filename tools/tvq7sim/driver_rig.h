// The audio driver package on the simulated machine, as Windows runs it: the
// package installed by its INF, the device plugged, its audio function
// started by Plug and Play (the driver bound by hand when no INF model names
// the device, as a user installs a driver for another device).
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

#include "tvq7sim/host_controller.h"
#include "tvq7sim/usb_device.h"

class CUSBAudioAdapter;

namespace tvq7tool {

class AudioDriverRig {
 public:
  AudioDriverRig(tvq7sim::HostController &controller, tvq7sim::UsbDevice &device,
                 const std::vector<uint8_t> &configuration);
  ~AudioDriverRig();  // unplugs
  AudioDriverRig(const AudioDriverRig &) = delete;
  AudioDriverRig &operator=(const AudioDriverRig &) = delete;

  // Set when the package could not be installed or the hub refused the
  // device (the message says which).
  const std::string &Error() const { return error_; }
  bool Plugged() const { return plugged_; }
  // The audio function's start: its status, its device, how it got a driver.
  NTSTATUS StartStatus() const { return start_; }
  PDEVICE_OBJECT Pdo() const { return pdo_; }
  bool BoundByHand() const { return boundByHand_; }
  // The started adapter (null unless the start succeeded).
  CUSBAudioAdapter *Adapter() const;
  void Unplug();

 private:
  tvq7sim::HostController &controller_;
  tvq7sim::UsbDevice &device_;
  std::string error_;
  bool plugged_ = false;
  NTSTATUS start_ = STATUS_PENDING;
  PDEVICE_OBJECT pdo_ = nullptr;
  bool boundByHand_ = false;
};

}  // namespace tvq7tool

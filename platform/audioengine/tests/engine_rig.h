// The machine behind the audio engine's end-to-end tests, in plain C++ types
// so that the tests see only windows.h: a virtual-time machine, the audio
// driver package installed by its INF, a simulated device with its capture
// looped back from its render endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class EngineRig {
 public:
  EngineRig();
  ~EngineRig();

  bool Plug(const std::string &model);  // "0A12", "0A14"
  void Unplug();
  void Shutdown();  // unplugs and unloads the driver
  // The system sleeps (S3) and wakes; false when a transition failed.
  bool SleepAndWake();
  // KSCATEGORY_AUDIO interface paths as SetupAPI gives them.
  std::vector<std::u16string> AudioInterfaces();
  // The driver's own rate change (the path the private channel takes).
  int32_t ChangeRate(uint32_t rate);
  // The feature unit's master mute on the device.
  bool DeviceMuted();
  int16_t DeviceVolume(uint8_t channel);  // the device's channel (1 = first), 1/256 dB
  int64_t NowMs();

  size_t PoolLeakedBytes();  // after Unplug
  std::vector<std::string> Violations();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

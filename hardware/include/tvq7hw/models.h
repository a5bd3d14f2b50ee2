// The built-in interface models and the small test devices: descriptor sets
// plus the behaviour the descriptors cannot say (which rates each clock
// offers, vendor requests the device answers).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tvq7hw/descriptors.h"

namespace tvq7hw {

// One subrange of a clock's sampling-frequency RANGE answer.
struct RateRange {
  uint32_t min = 0, max = 0, res = 0;
};

struct ClockProfile {
  uint8_t clockId = 0;
  std::vector<RateRange> ranges;
  uint32_t initialRate = 0;  // 0: the lowest rate offered
};

struct DeviceProfile {
  std::vector<ClockProfile> clocks;  // clock sources not listed offer 48000 only
  // Answers the vendor request that switches a streaming interface between
  // PCM (0) and native DSD (1); otherwise the request stalls.
  bool streamingModeRequest = false;
  // Every OUT packet starts with a 4-byte little-endian count of the audio
  // bytes that follow it.
  bool outPacketHeader = false;
};

struct DeviceModel {
  std::string name;        // "0A12", "uac1", ...
  std::string hardwareId;  // "USB\VID_3E0B&PID_0A12&MI_00" for the interface models
  std::string description;
  DeviceDescriptors descriptors;
  DeviceProfile profile;
};

// The two interface models: "0A12" and "0A14".
const std::vector<DeviceModel> &BuiltInModels();
// Small devices that cover the descriptor layouts the models do not:
// "uac1", "uac2_clock_selector", "uac2_render_only", "vendor_class".
const std::vector<DeviceModel> &FixtureModels();
// By name ("0A12", case-insensitive) or hardware id; built-in models and
// fixtures; nullptr when unknown.
const DeviceModel *FindModel(std::string_view nameOrHardwareId);

// Every rate the package knows for PCM.
const std::vector<uint32_t> &PcmRates();

}  // namespace tvq7hw

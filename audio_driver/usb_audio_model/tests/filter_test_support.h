// Test support for the filter description and the feature-unit controls: a
// device on the simulated bus with the driver's function model parsed from
// it, small audio 2.0 devices built from entity lists, and readable tables of
// a filter description.
#pragma once

#include <portcls.h>

#include <memory>
#include <string>
#include <vector>

#include "tvq7hw/audio_device.h"
#include "tvq7hw/descriptor_builder.h"
#include "tvq7hw/models.h"
#include "tvq7sim/host_controller.h"
#include "usbaudio.h"

namespace filtertest {

// Terminal types used by the fixtures.
constexpr uint16_t kUsbStreaming = 0x0101, kMicrophone = 0x0201, kSpeaker = 0x0301, kHeadphones = 0x0302,
                   kLineConnector = 0x0603, kSpdif = 0x0605;
// Clock of the small devices.
constexpr uint8_t kClock = 10;

// Feature unit bmaControls of audio 2.0 (two bits per control, mute first).
constexpr uint32_t Uac2Control(unsigned index, unsigned bits) { return bits << (2 * index); }

// A mixer unit of audio 2.0 with one input pin and two channels out.
tvq7hw::Bytes Uac2MixerUnit(uint8_t unitId, uint8_t sourceId);

// A small high-speed audio 2.0 device: one clock source (kClock, 48 kHz), the
// given audio-control entities, and a 16-bit stereo streaming interface for
// the render terminal and for the capture terminal (0: none).
tvq7hw::DeviceDescriptors Uac2Device(const std::vector<tvq7hw::Bytes> &entities, uint8_t renderTerminal,
                                     uint8_t captureTerminal);
tvq7hw::DeviceProfile Uac2Profile();

// A device plugged into the simulated bus, and the driver's function model
// parsed and configured from its audio function.
class ModelOnBus {
 public:
  explicit ModelOnBus(const tvq7hw::DeviceModel &model);
  ModelOnBus(const tvq7hw::DeviceDescriptors &descriptors, const tvq7hw::DeviceProfile &profile);
  ~ModelOnBus();

  NTSTATUS status() const { return status_; }  // plug, parse and configure
  CUSBAudioCL &model() { return *model_; }
  tvq7hw::AudioDevice &device() { return *device_; }
  tvq7sim::HostController &bus() { return bus_; }

 private:
  void Start();
  void Unplug();

  tvq7sim::HostController bus_;
  std::unique_ptr<tvq7hw::AudioDevice> device_;
  CUSBAudioCL *model_ = nullptr;
  NTSTATUS status_ = STATUS_UNSUCCESSFUL;
  bool plugged_ = false;
};

// The first feature unit of the model with the given id.
CUSBAudioFeatureUnit *FeatureUnit(CUSBAudioCL &model, LONG unitId);

// The description as three readable tables:
//   pin 0: streaming in, category AUDIO, 6 ranges, IT(1)
//   node 2: VOLUME, Feature(5)
//   pin 0 -> node 2.1 / node 2.0 -> node 1.1 / node 0.0 -> pin 1
std::string PinTable(const PCFILTER_DESCRIPTOR &filter);
std::string NodeTable(const PCFILTER_DESCRIPTOR &filter);
std::string ConnectionTable(const PCFILTER_DESCRIPTOR &filter);

// Readable name of a category or node type GUID ("AUDIO", "SPEAKER", ...),
// else the GUID in text form; "none" for NULL.
std::string GuidName(const GUID *guid);

}  // namespace filtertest

// The audio driver linked into a test or fuzz target, in plain types.
#pragma once

#include <cstdint>
#include <memory>

namespace tvq7tool {

// Its DriverEntry, for AsioRig::Options::driverEntry.
void *LinkedAudioDriverEntry();
// Before each start: what one load left in the driver's globals goes.
void ResetLinkedAudioDriver();

// A WDM render stream beside the channel: the data path tests' producer
// registered as the adapter's miniport, playing 16-bit PCM in which every
// sample is `value`.
class WdmRenderProducer {
 public:
  WdmRenderProducer();
  ~WdmRenderProducer();  // stops
  // adapter: AsioRig::AdapterObject(). False when the stream did not start.
  bool Start(void *adapter, uint32_t rate, uint32_t channels, int16_t value);
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvq7tool

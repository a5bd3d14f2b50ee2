/*
 * Connects a simulated host controller and audio device to the driver's adapter and reports what
 * the machine observed. The constructor installs the violation handler and records the pool
 * baseline; Plug then builds controller, device and rig in that order. Device and adapter calls go
 * through those objects, and return false, zero or an error status before Plug has created them.
 */
#include "engine_rig.h"

#include <wdm.h>
#include <portcls.h>

#include <mutex>

#include "adapter.h"
#include "driver_rig.h"
#include "tvq7hw/audio_device.h"
#include "tvq7hw/descriptors.h"
#include "tvq7hw/models.h"
#include "tvq7sim/machine.h"
#include "tvq7sim/pnp.h"

// Members are destroyed in reverse order, so rig goes before the device and controller it was
// given, and machine goes last.
struct EngineRig::Impl {
  tvq7sim::Machine machine;
  std::mutex mu;
  std::vector<std::string> violations;
  size_t poolBefore = 0;
  std::unique_ptr<tvq7sim::HostController> controller;
  std::unique_ptr<tvq7hw::AudioDevice> device;
  std::unique_ptr<tvq7tool::AudioDriverRig> rig;
  uint8_t featureUnit = 0;
};

EngineRig::EngineRig() : impl_(std::make_unique<Impl>()) {
  Impl *impl = impl_.get();
  // Captures the heap-allocated Impl, whose address stays fixed; the lock pairs with the one in
  // Violations().
  impl->machine.SetViolationHandler([impl](const tvq7sim::Violation &v) {
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->violations.push_back(v.Describe());
  });
  impl->poolBefore = impl->machine.PoolBytesOutstanding();
}

EngineRig::~EngineRig() {
  Unplug();
  tvq7sim::Pnp::Current().Shutdown();
}

bool EngineRig::Plug(const std::string &model) {
  const tvq7hw::DeviceModel *m = tvq7hw::FindModel(model);
  if (!m) return false;
  impl_->controller = std::make_unique<tvq7sim::HostController>();
  tvq7hw::AudioDevice::Options options;
  options.profile = m->profile;
  impl_->device = std::make_unique<tvq7hw::AudioDevice>(m->descriptors, options);
  UCHAR render = 0, capture = 0;
  for (const auto &d : tvq7hw::SplitDescriptors(m->descriptors.configuration)) {
    // Transfer type 1 is isochronous and address bit 0x80 means IN. The first OUT endpoint becomes
    // render. For IN, usage bits 4-5 equal to 1 mark a feedback endpoint: attributes 0x11 are
    // skipped, 0x05 is accepted, and the last match wins.
    if (d.type == tvq7hw::desc::kEndpoint && d.length >= 7 && (d.at(3) & 3) == 1) {
      if (!(d.at(2) & 0x80) && !render) render = d.at(2);
      if ((d.at(2) & 0x80) && ((d.at(3) >> 4) & 3) != 1) capture = d.at(2);
    }
    // Keeps the unit ID of the first feature unit, which the mute and volume queries use later.
    if (d.type == 0x24 && d.length >= 4 && d.at(2) == 0x06 && !impl_->featureUnit) impl_->featureUnit = d.at(3);
  }
  if (capture) {
    tvq7hw::CaptureSource loop;
    loop.kind = tvq7hw::CaptureSource::Loopback;
    loop.loopbackFrom = render;
    impl_->device->SetCaptureSource(capture, loop);
  }
  impl_->rig = std::make_unique<tvq7tool::AudioDriverRig>(*impl_->controller, *impl_->device,
                                                          m->descriptors.configuration);
  return impl_->rig->Error().empty() && impl_->rig->Adapter();
}

void EngineRig::Unplug() {
  if (impl_->rig) impl_->rig->Unplug();
}

void EngineRig::Shutdown() {
  Unplug();
  tvq7sim::Pnp::Current().Shutdown();
}

std::vector<std::u16string> EngineRig::AudioInterfaces() {
  std::vector<std::u16string> out;
  // Swaps the link's first four characters for the Win32 prefix; substr throws if a link is
  // shorter than that.
  for (const auto &e : tvq7sim::Pnp::Current().Interfaces(KSCATEGORY_AUDIO))
    out.push_back(u"\\\\?\\" + e.symbolicLink.substr(4));
  return out;
}

bool EngineRig::SleepAndWake() {
  tvq7sim::Pnp &pnp = tvq7sim::Pnp::Current();
  // A failed sleep short-circuits, so the wake request is not sent.
  return NT_SUCCESS(pnp.SetSystemPower(PowerSystemSleeping3)) && NT_SUCCESS(pnp.SetSystemPower(PowerSystemWorking));
}

int32_t EngineRig::ChangeRate(uint32_t rate) {
  CUSBAudioAdapter *adapter = impl_->rig ? impl_->rig->Adapter() : nullptr;
  return adapter ? adapter->ChangeSampleRate(rate, nullptr) : STATUS_NO_SUCH_DEVICE;
}

bool EngineRig::DeviceMuted() { return impl_->device && impl_->device->Mute(impl_->featureUnit, 0); }

int16_t EngineRig::DeviceVolume(uint8_t channel) {
  return impl_->device ? impl_->device->Volume(impl_->featureUnit, channel) : 0;
}

int64_t EngineRig::NowMs() { return impl_->machine.Now() / tvq7sim::kMillisecond; }

size_t EngineRig::PoolLeakedBytes() {
  size_t now = impl_->machine.PoolBytesOutstanding();
  // Clamped because size_t would wrap: baseline 1000 and now 1256 gives 256, while now 900 gives
  // 0.
  return now > impl_->poolBefore ? now - impl_->poolBefore : 0;
}

std::vector<std::string> EngineRig::Violations() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->violations;
}

// The streaming engine end to end on the PnP stand-in: a model plugged into
// the simulated host controller, the driver (linked into the test) started
// by PnP, USB streaming started through the adapter as a stream starts it,
// then what the device played and recorded, the engine's own counts, and
// removal while streaming.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "adapter.h"
#include "tvq7hw/audio_device.h"
#include "tvq7hw/models.h"
#include "tvq7sim/gtest_machine.h"
#include "tvq7sim/host_controller.h"
#include "tvq7sim/pnp.h"
#include "tvq7sim/portcls.h"
#include "tvq7sim/registry.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

using tvq7sim::kMillisecond;
using tvq7sim::kSecond;
using tvq7sim::Pnp;

// Endpoints of the built-in models and fixtures the tests stream on.
struct Endpoints {
  UCHAR render = 0x01;
  UCHAR capture = 0x82;
};

class EngineTest : public tvq7sim::MachineTest {
 protected:
  void Plug(const char *modelName, tvq7sim::UsbSpeed speed = tvq7sim::UsbSpeed::High) {
    model_ = tvq7hw::FindModel(modelName);
    ASSERT_NE(model_, nullptr);
    controller_ = std::make_unique<tvq7sim::HostController>();
    tvq7hw::AudioDevice::Options options;
    options.speed = speed;
    options.profile = model_->profile;
    options.keepSamples = false;
    device_ = std::make_unique<tvq7hw::AudioDevice>(model_->descriptors, options);
    ASSERT_EQ(controller_->Plug(*device_), STATUS_SUCCESS);
    std::u16string id = tvq7sim::ToU16(model_->hardwareId.c_str());
    for (const auto &f : controller_->Functions(*device_))
      if (id.empty() || (!f.hardwareIds.empty() && tvq7sim::NameEquals(f.hardwareIds[0], id))) {
        pdo_ = f.pdo;
        break;
      }
    ASSERT_NE(pdo_, nullptr);
  }
  NTSTATUS Start() {
    std::string error;
    EXPECT_EQ(pnp().InstallInf(TVQ7AUDIO_INF, "/unused", &error, DriverEntry), STATUS_SUCCESS) << error;
    return pnp().DeviceArrived(pdo_);
  }
  ~EngineTest() override {
    if (controller_ && device_ && controller_->IsPlugged(*device_)) controller_->Unplug(*device_);
    pnp().Shutdown();
    EXPECT_EQ(tvq7sim::portcls::LiveObjects(), 0u);
  }
  Pnp &pnp() { return Pnp::Current(); }
  tvq7sim::Registry &registry() { return tvq7sim::Registry::Current(); }
  CUSBAudioAdapter *Adapter() {
    PDEVICE_OBJECT fdo = pnp().TopOf(pdo_);
    return fdo && fdo != pdo_ ? static_cast<CUSBAudioAdapter *>(AdapterExtension(fdo)->Adapter) : nullptr;
  }
  bool HasRender() { return Adapter()->Model()->GetRenderStream() != nullptr; }
  bool HasCapture() { return Adapter()->Model()->GetCaptureStream() != nullptr; }
  // Starts every direction the device has, as a stream would.
  void StartAll() {
    if (HasRender()) {
      ASSERT_EQ(Adapter()->StartStream(FALSE), STATUS_SUCCESS);
    }
    if (HasCapture()) {
      ASSERT_EQ(Adapter()->StartStream(TRUE), STATUS_SUCCESS);
    }
  }
  void StopAll() {
    if (HasCapture()) {
      EXPECT_EQ(Adapter()->StopStream(TRUE), STATUS_SUCCESS);
    }
    if (HasRender()) {
      EXPECT_EQ(Adapter()->StopStream(FALSE), STATUS_SUCCESS);
    }
  }

  const tvq7hw::DeviceModel *model_ = nullptr;
  std::unique_ptr<tvq7sim::HostController> controller_;
  std::unique_ptr<tvq7hw::AudioDevice> device_;
  PDEVICE_OBJECT pdo_ = nullptr;
  Endpoints ep_;
};

TEST_F(EngineTest, BothDirectionsOfThe0A12StreamForSomeSeconds) {
  Plug("0A12");
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  CUSBAudioAdapter *adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  StartAll();
  machine().RunFor(3 * kSecond);
  auto r = device_->RenderStatistics(ep_.render);
  auto c = device_->CaptureStatistics(ep_.capture);
  const ENGINE_STATISTICS &s = adapter->EngineStatistics();
  EXPECT_GT(r.framesPlayed, 48000u * 2);
  EXPECT_GT(c.framesSent, 48000u * 2);
  EXPECT_EQ(r.underruns, 0u);
  EXPECT_EQ(r.overruns, 0u);
  EXPECT_EQ(s.Direction[ENGINE_RENDER].Restarts, 0u);
  EXPECT_EQ(s.Direction[ENGINE_CAPTURE].Restarts, 0u);
  StopAll();
  EXPECT_EQ(adapter->UsbStreamingUsers(FALSE), 0);
}

}  // namespace

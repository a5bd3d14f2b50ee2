// The streaming engine end to end on the PnP stand-in: a model plugged into
// the simulated host controller, the driver (linked into the test) started
// by PnP, USB streaming started through the adapter as a stream starts it,
// then what the device played and recorded, the engine's own counts, and
// removal while streaming.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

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
  void Plug(const char *modelName, tvq7sim::UsbSpeed speed = tvq7sim::UsbSpeed::High,
            tvq7sim::HostControllerOptions options = tvq7sim::HostControllerOptions()) {
    model_ = tvq7hw::FindModel(modelName);
    ASSERT_NE(model_, nullptr);
    controller_ = std::make_unique<tvq7sim::HostController>(options);
    device_ = std::make_unique<tvq7hw::AudioDevice>(*model_, speed);
    ASSERT_EQ(controller_->Plug(*device_), STATUS_SUCCESS);
    pdo_ = controller_->FunctionPdo(*device_, tvq7sim::ToU16(model_->hardwareId.c_str()));
    ASSERT_NE(pdo_, nullptr);
  }
  NTSTATUS Start() {
    // The transfer settings are driver-wide and outlive a test's driver.
    g_TransferSettings = USBAUDIO_TRANSFER_SETTINGS{FALSE, 0, 0, 0, 0, 0, 0, 0};
    std::string error;
    EXPECT_EQ(pnp().InstallInf(TVQ7AUDIO_INF, "/unused", &error, DriverEntry), STATUS_SUCCESS) << error;
    // A device no INF model names gets the driver bound by hand.
    if (model_->hardwareId.empty()) {
      EXPECT_EQ(pnp().BindDriver(pdo_, u"tvq7audio"), STATUS_SUCCESS);
    }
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
  // A second device of the model, started too: it keeps the driver loaded.
  void StartOther(tvq7hw::AudioDevice &other) {
    PDEVICE_OBJECT otherPdo = controller_->FunctionPdo(other, tvq7sim::ToU16(model_->hardwareId.c_str()));
    ASSERT_NE(otherPdo, nullptr);
    ASSERT_EQ(pnp().DeviceArrived(otherPdo), STATUS_SUCCESS);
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

struct StreamCase {
  const char *name;
  const char *model;
  double ppm;
  const char *mode;  // explicit_feedback, coupled, pattern
  tvq7sim::UsbSpeed speed = tvq7sim::UsbSpeed::High;
  ULONG inUrbSize = 0;      // "IN URB Size" stored before the start (0: none)
  ULONG oldFashioned = 0;   // "ForceOldFashionedTransfer" stored (0: none)
  LONGLONG latencySpikeMax = 0;  // completion spikes of the bus up to this (0: the default)
  ULONG rate = 0;                // "SampleRate" stored before the start (0: none, 48000)
};
std::ostream &operator<<(std::ostream &os, const StreamCase &c) { return os << c.name; }

// Start frames of consecutive completions per direction.
struct Schedule {
  std::atomic<uint64_t> completions[2] = {};
  std::atomic<uint64_t> breaks[2] = {};
  std::atomic<uint64_t> failed[2] = {};
  ULONG last[2] = {};
  bool have[2] = {};
  ULONG step[2] = {};
  static VOID Observe(PVOID context, ULONG direction, NTSTATUS status, ULONG, ULONG, ULONG startFrame, ULONG) {
    Schedule *s = static_cast<Schedule *>(context);
    s->completions[direction]++;
    if (!NT_SUCCESS(status)) {
      s->failed[direction]++;
      s->have[direction] = false;
      return;
    }
    if (s->step[direction] && s->have[direction] && startFrame != s->last[direction] + s->step[direction])
      s->breaks[direction]++;
    s->last[direction] = startFrame;
    s->have[direction] = true;
  }
};

class EngineStreamTest : public EngineTest, public ::testing::WithParamInterface<StreamCase> {};

// Frames the device should have moved in `busFrames` 1 ms bus frames (the
// device clock runs off the bus) at `ppm`, within 2 ms.
void ExpectFrames(uint64_t frames, double busFrames, double ppm, const char *what, ULONG rate = 48000) {
  double expected = rate / 1000.0 * busFrames * (1 + ppm * 1e-6);
  EXPECT_NEAR(double(frames), expected, rate / 500.0) << what;
}

TEST_P(EngineStreamTest, StreamsTwoMinutesWithoutAGlitch) {
  const StreamCase &c = GetParam();
  tvq7sim::HostControllerOptions bus;
  if (c.latencySpikeMax) bus.latencySpikeMax = c.latencySpikeMax;
  Plug(c.model, c.speed, bus);
  device_->SetClockErrorPpm(c.ppm);
  if (c.inUrbSize) registry().SetDword(pnp().DeviceParametersKey(pdo_), u"IN URB Size", c.inUrbSize);
  if (c.oldFashioned)
    registry().SetDword(pnp().DeviceParametersKey(pdo_), u"ForceOldFashionedTransfer", c.oldFashioned);
  const ULONG rate = c.rate ? c.rate : 48000;
  if (c.rate) registry().SetDword(pnp().DeviceParametersKey(pdo_), u"SampleRate", c.rate);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  CUSBAudioAdapter *adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  if (c.inUrbSize) {
    EXPECT_EQ(g_TransferSettings.PacketsPerCaptureTransfer, c.inUrbSize);
  }
  EXPECT_EQ(g_TransferSettings.RenderMsPerTransfer, c.oldFashioned ? 2u : 8u);
  Schedule schedule;
  if (adapter->IsLockStep()) schedule.step[ENGINE_RENDER] = g_TransferSettings.RenderMsPerTransfer;
  schedule.step[ENGINE_CAPTURE] = g_TransferSettings.PacketsPerCaptureTransfer;
  adapter->SetTransferObserver(Schedule::Observe, &schedule);
  StartAll();
  std::string mode = adapter->IsCoupled() ? "coupled" : adapter->HasExplicitFeedback() ? "explicit_feedback" : "pattern";
  EXPECT_EQ(mode, c.mode);
  // Start-up: the FIFO fills.
  machine().RunFor(kSecond);
  auto r0 = device_->RenderStatistics(ep_.render);
  auto c0 = device_->CaptureStatistics(ep_.capture);
#if defined(__SANITIZE_THREAD__)
  // The race detector runs every thread at once and slowly: a shorter run
  // still crosses every completion path many thousand times.
  const double seconds = 10;
#elif defined(__SANITIZE_ADDRESS__)
  // Checked memory runs many times slower: ten two-minute streams would not
  // fit the test's time limit.
  const double seconds = 30;
#else
  const double seconds = 120;
#endif
  ULONG frame0 = controller_->CurrentFrame();
  machine().RunFor(LONGLONG(seconds) * kSecond);
  double busFrames = double(controller_->CurrentFrame() - frame0);
  auto r = device_->RenderStatistics(ep_.render);
  auto cs = device_->CaptureStatistics(ep_.capture);
  const ENGINE_STATISTICS &s = adapter->EngineStatistics();
  if (HasRender()) {
    EXPECT_EQ(r.underruns, r0.underruns);
    EXPECT_EQ(r.overruns, 0u);
    tvq7sim::UsbEndpointStats usb = controller_->EndpointStats(*device_, ep_.render);
    EXPECT_EQ(usb.lateBytes, 0u);
    EXPECT_EQ(usb.asapRestarts, 0u);
    EXPECT_EQ(usb.packetErrors, 0u);
    ExpectFrames(r.framesPlayed - r0.framesPlayed, busFrames, c.ppm, "played", rate);
    EXPECT_EQ(s.Direction[ENGINE_RENDER].Restarts, 0u);
    EXPECT_EQ(s.Direction[ENGINE_RENDER].LostTransfers, 0u);
    EXPECT_EQ(s.Direction[ENGINE_RENDER].FailedTransfers, 0u);
    EXPECT_EQ(s.Direction[ENGINE_RENDER].Starts, 1u);
    EXPECT_EQ(schedule.breaks[ENGINE_RENDER].load(), 0u);
    if (adapter->IsLockStep()) {
      EXPECT_EQ(s.Direction[ENGINE_RENDER].FirstStartFrame, s.Direction[ENGINE_RENDER].FirstStartBusFrame + 1);
    }
    if (adapter->HasExplicitFeedback()) {
      EXPECT_GT(s.FeedbackReads, 0u);
      EXPECT_EQ(s.FeedbackReplaced, 0u);
      EXPECT_EQ(s.FeedbackFailures, 0u);
    }
  }
  if (HasCapture()) {
    EXPECT_EQ(cs.framesDropped, c0.framesDropped);
    EXPECT_EQ(cs.truncatedPackets, 0u);
    ExpectFrames(cs.framesSent - c0.framesSent, busFrames, c.ppm, "recorded", rate);
    EXPECT_EQ(s.Direction[ENGINE_CAPTURE].Restarts, 0u);
    EXPECT_EQ(s.Direction[ENGINE_CAPTURE].LostTransfers, 0u);
    EXPECT_EQ(s.Direction[ENGINE_CAPTURE].FailedTransfers, 0u);
    EXPECT_EQ(s.Direction[ENGINE_CAPTURE].LateResubmits, 0u);
    EXPECT_EQ(s.Direction[ENGINE_CAPTURE].Starts, 1u);
    EXPECT_EQ(schedule.breaks[ENGINE_CAPTURE].load(), 0u);
    EXPECT_EQ(s.Direction[ENGINE_CAPTURE].FirstStartFrame,
              s.Direction[ENGINE_CAPTURE].FirstStartBusFrame + 7);
  }
  if (adapter->IsCoupled()) {
    EXPECT_EQ(s.AlignmentsDone, 1u);
    EXPECT_LE(std::abs(s.Accumulator), 2);
  }
  StopAll();
  adapter->SetTransferObserver(nullptr, nullptr);
  EXPECT_EQ(adapter->UsbStreamingUsers(FALSE), 0);
  EXPECT_EQ(adapter->UsbStreamingUsers(TRUE), 0);
  // Both interfaces back on zero bandwidth.
  for (UCHAR i = 1; i <= 2; ++i) EXPECT_EQ(device_->AlternateSetting(i), 0) << int(i);
}

INSTANTIATE_TEST_SUITE_P(Models, EngineStreamTest,
                         ::testing::Values(StreamCase{"Q7_explicit_0ppm", "0A12", 0, "explicit_feedback"},
                                           StreamCase{"Q7_explicit_minus500ppm", "0A12", -500, "explicit_feedback"},
                                           StreamCase{"Q7_explicit_plus500ppm", "0A12", 500, "explicit_feedback"},
                                           StreamCase{"Q7Pro_coupled_0ppm", "0A14", 0, "coupled"},
                                           StreamCase{"Q7Pro_coupled_plus500ppm", "0A14", 500, "coupled"},
                                           StreamCase{"Q7Pro_coupled_minus500ppm", "0A14", -500, "coupled"},
                                           StreamCase{"shared_clock_coupled", "uac2_clock_selector", 0, "coupled"},
                                           StreamCase{"no_feedback_pattern", "vendor_class", 0, "pattern"},
                                           StreamCase{"Q7_eight_packets_per_capture_transfer", "0A12", 250,
                                                      "explicit_feedback", tvq7sim::UsbSpeed::High, 8},
                                           StreamCase{"Q7Pro_eight_packets_per_capture_transfer", "0A14", -250,
                                                      "coupled", tvq7sim::UsbSpeed::High, 8},
                                           // Old-fashioned transfers keep (N - 1) x P = 4 ms queued
                                           // behind a completion: they ride out completion spikes of
                                           // up to about 3.75 ms, not the 4 ms of the default bus.
                                           StreamCase{"Q7_old_fashioned_quieter_bus", "0A12", 0, "explicit_feedback",
                                                      tvq7sim::UsbSpeed::High, 0, 1, 3 * kMillisecond},
                                           StreamCase{"Q7Pro_old_fashioned_quieter_bus", "0A14", 0, "coupled",
                                                      tvq7sim::UsbSpeed::High, 0, 1, 3 * kMillisecond},
                                           // Class 1.0 at full speed: one clock for both streams.
                                           StreamCase{"uac1_full_speed_coupled_44100_plus500ppm", "uac1", 500, "coupled",
                                                      tvq7sim::UsbSpeed::Full, 0, 0, 0, 44100}),
                         [](const ::testing::TestParamInfo<StreamCase> &i) { return std::string(i.param.name); });

TEST_F(EngineTest, AClockThatNeverBecomesValidFailsTheStartAfter100Ms) {
  Plug("0A12");
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  CUSBAudioAdapter *adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  device_->SetClockValid(11, false);  // the capture clock
  LONGLONG before = machine().Now();
  EXPECT_EQ(adapter->StartStream(FALSE), STATUS_UNSUCCESSFUL);
  LONGLONG waited = machine().Now() - before;
  EXPECT_GE(waited, 100 * kMillisecond);
  EXPECT_LT(waited, 150 * kMillisecond);
  EXPECT_EQ(adapter->UsbStreamingUsers(FALSE), 0);
  EXPECT_EQ(adapter->UsbStreamingUsers(TRUE), 0);
  EXPECT_EQ(device_->AlternateSetting(1), 0);
  EXPECT_EQ(device_->AlternateSetting(2), 0);
  // Once the clock is back the same start goes through.
  device_->SetClockValid(11, true);
  EXPECT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
  machine().RunFor(100 * kMillisecond);
  EXPECT_GT(device_->RenderStatistics(ep_.render).framesPlayed, 0u);
  EXPECT_EQ(adapter->StopStream(FALSE), STATUS_SUCCESS);
}

TEST_F(EngineTest, ARateChangeWhileUsbStreamingRunsIsRefusedAndTheFilterStays) {
  Plug("0A14");
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  CUSBAudioAdapter *adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  auto published = [&] {
    std::vector<std::u16string> out;
    for (const auto &e : pnp().Interfaces(KSCATEGORY_AUDIO)) out.push_back(e.referenceString);
    return out;
  };
  ASSERT_EQ(adapter->StartStream(TRUE), STATUS_SUCCESS);
  ULONG out = 5;
  EXPECT_EQ(adapter->ChangeSampleRate(96000, &out), STATUS_DEVICE_BUSY);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(published(), std::vector<std::u16string>{u"wave_48000"});
  EXPECT_NE(adapter->RegisteredMiniport(), nullptr);
  ULONG rate = 0;
  adapter->GetSampleRate(&rate);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(registry().GetDword(pnp().DeviceParametersKey(pdo_), u"SampleRate"), 48000u);
  EXPECT_EQ(adapter->StopStream(TRUE), STATUS_SUCCESS);
  EXPECT_EQ(adapter->ChangeSampleRate(96000, &out), STATUS_SUCCESS);
  EXPECT_EQ(published(), std::vector<std::u16string>{u"wave_96000"});
}

TEST_F(EngineTest, LockStepCountsMoveTogetherAndTheLastUserStops) {
  Plug("0A12");
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  CUSBAudioAdapter *adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
  EXPECT_EQ(adapter->UsbStreamingUsers(TRUE), 1);
  EXPECT_NE(device_->AlternateSetting(2), 0);
  ASSERT_EQ(adapter->StartStream(TRUE), STATUS_SUCCESS);
  EXPECT_EQ(adapter->UsbStreamingUsers(FALSE), 2);
  EXPECT_EQ(adapter->UsbStreamingUsers(TRUE), 2);
  machine().RunFor(50 * kMillisecond);
  EXPECT_EQ(adapter->StopStream(FALSE), STATUS_SUCCESS);
  EXPECT_EQ(adapter->UsbStreamingUsers(TRUE), 1);
  EXPECT_NE(device_->AlternateSetting(1), 0);
  uint64_t played = device_->RenderStatistics(ep_.render).framesPlayed;
  machine().RunFor(50 * kMillisecond);
  EXPECT_GT(device_->RenderStatistics(ep_.render).framesPlayed, played);
  EXPECT_EQ(adapter->StopStream(TRUE), STATUS_SUCCESS);
  EXPECT_EQ(adapter->UsbStreamingUsers(FALSE), 0);
  EXPECT_EQ(device_->AlternateSetting(1), 0);
  EXPECT_EQ(device_->AlternateSetting(2), 0);
  // A stop too many is only traced.
  EXPECT_EQ(adapter->StopStream(TRUE), STATUS_SUCCESS);
  EXPECT_EQ(adapter->UsbStreamingUsers(TRUE), 0);
  EXPECT_EQ(adapter->EngineStatistics().Direction[ENGINE_RENDER].Starts, 1u);
}

// Unplugged this long after streaming started (several points of the cycle).
class EngineUnplugTest : public EngineTest, public ::testing::WithParamInterface<std::tuple<const char *, int>> {};

TEST_P(EngineUnplugTest, UnplugWhileStreamingEndsBothThreadsWithoutRestarting) {
  const char *model = std::get<0>(GetParam());
  int microseconds = std::get<1>(GetParam());
  // A second device keeps the driver loaded while the first one's adapter is
  // asked for one more start.
  Plug(model);
  std::unique_ptr<tvq7hw::AudioDevice> other = std::make_unique<tvq7hw::AudioDevice>(*model_);
  ASSERT_EQ(controller_->Plug(*other), STATUS_SUCCESS);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  StartOther(*other);
  CUSBAudioAdapter *adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  StartAll();
  machine().RunFor(LONGLONG(microseconds) * 10);
  adapter->AddRef();
  controller_->Unplug(*device_);
  EXPECT_EQ(pnp().StateOf(pdo_), tvq7sim::DeviceState::Deleted);
  const ENGINE_STATISTICS &s = adapter->EngineStatistics();
  EXPECT_EQ(s.Direction[ENGINE_RENDER].Restarts, 0u);
  EXPECT_EQ(s.Direction[ENGINE_CAPTURE].Restarts, 0u);
  EXPECT_EQ(adapter->UsbStreamingUsers(FALSE), 0);
  EXPECT_EQ(adapter->UsbStreamingUsers(TRUE), 0);
  EXPECT_EQ(adapter->StartStream(FALSE), STATUS_DELETE_PENDING);
  EXPECT_EQ(adapter->StartStream(TRUE), STATUS_DELETE_PENDING);
  machine().RunFor(100 * kMillisecond);
  EXPECT_EQ(s.Direction[ENGINE_RENDER].Restarts, 0u);
  EXPECT_EQ(s.Direction[ENGINE_CAPTURE].Restarts, 0u);
  adapter->Release();
  controller_->Unplug(*other);
}

INSTANTIATE_TEST_SUITE_P(Points, EngineUnplugTest,
                         ::testing::Combine(::testing::Values("0A12", "0A14"),
                                            ::testing::Values(0, 130, 1000, 3500, 8000, 17250, 64000, 250000)));

// A completion held back past the timing threshold: the direction aborts and
// resets its pipe, starts again from bus frame + 7 (capture) or + 1 (render)
// and streams on.
struct LostCase {
  const char *name;
  const char *model;
  UCHAR endpoint;
  ULONG direction;
  uint32_t frames;  // how late
  bool restarts;    // past the threshold
};
std::ostream &operator<<(std::ostream &os, const LostCase &c) { return os << c.name; }

class EngineLostTransferTest : public EngineTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(EngineLostTransferTest, ALateCompletionRestartsItsDirectionAndStreamingGoesOn) {
  const LostCase &c = GetParam();
  Plug(c.model);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  CUSBAudioAdapter *adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  StartAll();
  machine().RunFor(500 * kMillisecond);
  const ENGINE_STATISTICS &s = adapter->EngineStatistics();
  // Every transfer in flight late: the bus sees nothing for that long.
  device_->DelayCompletions(c.endpoint, 8, c.frames);
  machine().RunFor(kSecond);
  EXPECT_EQ(s.Direction[c.direction].Restarts, c.restarts ? 1u : 0u);
  EXPECT_EQ(s.Direction[c.direction].LostTransfers > 0, c.restarts);
  if (c.restarts) {
    EXPECT_EQ(s.Direction[c.direction].FirstStartFrame,
              s.Direction[c.direction].FirstStartBusFrame + (c.direction == ENGINE_CAPTURE ? 7 : 1));
  }
  // Streaming goes on afterwards, without another restart.
  auto r0 = device_->RenderStatistics(ep_.render);
  auto c0 = device_->CaptureStatistics(ep_.capture);
  machine().RunFor(kSecond);
  auto r = device_->RenderStatistics(ep_.render);
  auto cs = device_->CaptureStatistics(ep_.capture);
  EXPECT_NEAR(double(r.framesPlayed - r0.framesPlayed), 48000.0, 200.0);
  EXPECT_NEAR(double(cs.framesSent - c0.framesSent), 48000.0, 200.0);
  EXPECT_EQ(r.underruns, r0.underruns);
  EXPECT_EQ(s.Direction[ENGINE_RENDER].Restarts + s.Direction[ENGINE_CAPTURE].Restarts, c.restarts ? 1u : 0u);
  StopAll();
}

INSTANTIATE_TEST_SUITE_P(
    Delays, EngineLostTransferTest,
    ::testing::Values(LostCase{"capture_8_frames_late", "0A12", 0x82, ENGINE_CAPTURE, 9, true},
                      LostCase{"capture_3_frames_late", "0A12", 0x82, ENGINE_CAPTURE, 3, false},
                      LostCase{"render_70_frames_late", "0A12", 0x01, ENGINE_RENDER, 70, true},
                      LostCase{"render_20_frames_late", "0A12", 0x01, ENGINE_RENDER, 20, false}),
    [](const ::testing::TestParamInfo<LostCase> &i) { return std::string(i.param.name); });

TEST_F(EngineTest, PacketErrorsAtASeededRateAreSurvived) {
  Plug("0A12");
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  CUSBAudioAdapter *adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  StartAll();
  machine().RunFor(500 * kMillisecond);
  device_->SetPacketErrorRate(0.001, 42);
  machine().RunFor(10 * kSecond);
  device_->SetPacketErrorRate(0);
  const ENGINE_STATISTICS &s = adapter->EngineStatistics();
  uint64_t errors = controller_->EndpointStats(*device_, ep_.capture).packetErrors;
  EXPECT_GT(errors, 0u);
  // Every failed capture transfer restarts capture (errors close together
  // share one restart); render goes on untouched.
  EXPECT_GT(s.Direction[ENGINE_CAPTURE].FailedTransfers, 0u);
  // One packet error is one failed transfer and one restart, unless errors
  // come close together (the aborted transfers of a restart fail as well).
  EXPECT_LE(s.Direction[ENGINE_CAPTURE].Restarts, errors);
  EXPECT_GE(s.Direction[ENGINE_CAPTURE].Restarts, errors * 3 / 4);
  EXPECT_GE(s.Direction[ENGINE_CAPTURE].FailedTransfers, errors);
  EXPECT_EQ(s.Direction[ENGINE_RENDER].Restarts, 0u);
  auto c0 = device_->CaptureStatistics(ep_.capture);
  machine().RunFor(kSecond);
  EXPECT_NEAR(double(device_->CaptureStatistics(ep_.capture).framesSent - c0.framesSent), 48000.0, 200.0);
  StopAll();
}

// Feedback at 48 kHz on high speed: nominal 6.0 samples a microframe
// (0x60000); a measured value within one sample of it is used, others give
// the nominal. (Full speed: the table after this one.)
struct FeedbackCase {
  const char *name;
  double ppm;
  bool accepted;
};
std::ostream &operator<<(std::ostream &os, const FeedbackCase &c) { return os << c.name; }

class EngineFeedbackTest : public EngineTest, public ::testing::WithParamInterface<FeedbackCase> {};

TEST_P(EngineFeedbackTest, TheAcceptanceWindowIsOneSampleAroundTheNominal) {
  const FeedbackCase &c = GetParam();
  Plug("0A12");
  device_->SetClockErrorPpm(c.ppm);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  CUSBAudioAdapter *adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
  ASSERT_TRUE(adapter->HasExplicitFeedback());
  machine().RunFor(2 * kSecond);
  const ENGINE_STATISTICS &s = adapter->EngineStatistics();
  EXPECT_EQ(adapter->Model()->AcceptFeedback(0x68000), 0x68000u);
  EXPECT_EQ(adapter->Model()->AcceptFeedback(0x1000), 0x60000u);
  EXPECT_EQ(adapter->Model()->AcceptFeedback(0), 0x60000u);
  ASSERT_GT(s.FeedbackReads, 0u);
  double measured = 6.0 * (1 + c.ppm * 1e-6) * 65536;
  if (c.accepted) {
    EXPECT_EQ(s.FeedbackReplaced, 0u);
    EXPECT_NEAR(double(s.LastFeedback), measured, 64.0);
  } else {
    EXPECT_GT(s.FeedbackReplaced, 0u);
    EXPECT_EQ(s.LastFeedback, 0x60000u);
  }
  EXPECT_EQ(s.Direction[ENGINE_RENDER].Restarts, 0u);
  EXPECT_EQ(adapter->StopStream(FALSE), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Window, EngineFeedbackTest,
                         ::testing::Values(FeedbackCase{"a_twentieth_over", 8333, true},
                                           FeedbackCase{"nominal", 0, true},
                                           FeedbackCase{"a_twentieth_under", -8333, true},
                                           FeedbackCase{"over_one_sample_over", 180000, false}),
                         [](const ::testing::TestParamInfo<FeedbackCase> &i) { return std::string(i.param.name); });

// Full speed, on a render-only device with a fixed 48 kHz clock and an
// explicit feedback endpoint: 3-byte 10.14 feedback, nominal 48 samples a
// frame (0x300000 in 16.16). A device clock fast enough to ask for 48.5
// samples a frame (0x308000) is followed, and streams without a glitch; one
// more than a sample off the nominal is replaced by it.
struct FullSpeedFeedbackCase {
  const char *name;
  double ppm;
  bool accepted;
  ULONG expected;  // last value in use, 16.16
};
std::ostream &operator<<(std::ostream &os, const FullSpeedFeedbackCase &c) { return os << c.name; }

class EngineFullSpeedFeedbackTest : public EngineTest, public ::testing::WithParamInterface<FullSpeedFeedbackCase> {};

TEST_P(EngineFullSpeedFeedbackTest, TenFourteenFeedbackSizesTheRenderTransfers) {
  const FullSpeedFeedbackCase &c = GetParam();
  Plug("uac2_render_only", tvq7sim::UsbSpeed::Full);
  device_->SetClockErrorPpm(c.ppm);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  CUSBAudioAdapter *adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  ASSERT_FALSE(HasCapture());
  ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
  ASSERT_TRUE(adapter->HasExplicitFeedback());
  EXPECT_FALSE(adapter->IsLockStep());
  EXPECT_EQ(adapter->Model()->AcceptFeedback(0x308000), 0x308000u);
  EXPECT_EQ(adapter->Model()->AcceptFeedback(0x1000), 0x300000u);
  machine().RunFor(kSecond);
  auto r0 = device_->RenderStatistics(ep_.render);
  ULONG frame0 = controller_->CurrentFrame();
  machine().RunFor(5 * kSecond);
  double busFrames = double(controller_->CurrentFrame() - frame0);
  auto r = device_->RenderStatistics(ep_.render);
  const ENGINE_STATISTICS &s = adapter->EngineStatistics();
  ASSERT_GT(s.FeedbackReads, 0u);
  EXPECT_EQ(s.FeedbackFailures, 0u);
  EXPECT_EQ(s.Direction[ENGINE_RENDER].Restarts, 0u);
  EXPECT_EQ(s.Direction[ENGINE_RENDER].FailedTransfers, 0u);
  if (c.accepted) {
    EXPECT_EQ(s.FeedbackReplaced, 0u);
    EXPECT_NEAR(double(s.LastFeedback), double(c.expected), 64.0);
    // What the device asked for is what it got.
    EXPECT_EQ(r.underruns, r0.underruns);
    EXPECT_EQ(r.overruns, 0u);
    ExpectFrames(r.framesPlayed - r0.framesPlayed, busFrames, c.ppm, "played");
  } else {
    EXPECT_GT(s.FeedbackReplaced, 0u);
    EXPECT_EQ(s.LastFeedback, c.expected);
  }
  EXPECT_EQ(adapter->StopStream(FALSE), STATUS_SUCCESS);
  EXPECT_EQ(device_->AlternateSetting(1), 0);
}

INSTANTIATE_TEST_SUITE_P(Window, EngineFullSpeedFeedbackTest,
                         ::testing::Values(FullSpeedFeedbackCase{"nominal", 0, true, 0x300000},
                                           FullSpeedFeedbackCase{"half_a_sample_over", 1e6 / 96, true, 0x308000},
                                           FullSpeedFeedbackCase{"half_a_sample_under", -1e6 / 96, true, 0x2F8000},
                                           FullSpeedFeedbackCase{"over_one_sample_over", 25000, false, 0x300000}),
                         [](const ::testing::TestParamInfo<FullSpeedFeedbackCase> &i) {
                           return std::string(i.param.name);
                         });

// Unplugged while a start waits for its first completion: the start ends
// with the stop that the device-gone completions set, and nothing restarts.
class EngineUnplugDuringStartTest : public EngineTest, public ::testing::WithParamInterface<int> {};

TEST_P(EngineUnplugDuringStartTest, TheStartFailsCancelledAndRemovalCompletes) {
  Plug("0A12");
  std::unique_ptr<tvq7hw::AudioDevice> other = std::make_unique<tvq7hw::AudioDevice>(*model_);
  ASSERT_EQ(controller_->Plug(*other), STATUS_SUCCESS);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  StartOther(*other);
  CUSBAudioAdapter *adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  adapter->AddRef();
  NTSTATUS started = STATUS_PENDING;
  tvq7sim::Thread starter = machine().StartThread("starter", [&] { started = adapter->StartStream(FALSE); });
  machine().RunFor(LONGLONG(GetParam()) * 10);  // microseconds
  controller_->Unplug(*device_);
  starter.Join();
  // Cancelled by the stop the device-gone completions set, refused by the
  // gone device, or done before the unplug: never left waiting.
  EXPECT_NE(started, STATUS_PENDING);
  EXPECT_EQ(pnp().StateOf(pdo_), tvq7sim::DeviceState::Deleted);
  EXPECT_EQ(adapter->UsbStreamingUsers(FALSE), 0);
  EXPECT_EQ(adapter->EngineStatistics().Direction[ENGINE_RENDER].Restarts, 0u);
  EXPECT_EQ(adapter->EngineStatistics().Direction[ENGINE_CAPTURE].Restarts, 0u);
  EXPECT_EQ(adapter->StartStream(FALSE), STATUS_DELETE_PENDING);
  adapter->Release();
  controller_->Unplug(*other);
}

INSTANTIATE_TEST_SUITE_P(Points, EngineUnplugDuringStartTest, ::testing::Values(0, 500, 2000, 4000, 6500, 9000));

}  // namespace

// The audio engine stand-in against the real driver package on a simulated
// device, from user mode: a rate change refused while a pin runs and taken
// once it has closed (the filter found again under its new name), bad client
// input refused by the filter with nothing left behind, the device unplugged
// while both pins play.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "audio_engine.h"
#include "engine_rig.h"
#include "tvq7sim/win32.h"

namespace {

constexpr int32_t kStatusDeviceBusy = int32_t(0x80000011);

class EngineE2eTest : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<EngineRig>();
    ASSERT_TRUE(rig_->Plug(GetParam()));
    tvq7ae::EngineOptions o;
    o.listInterfaces = [this](const GUID &) { return rig_->AudioInterfaces(); };
    o.changeRate = [this](const std::u16string &, uint32_t rate, std::string *error) {
      int32_t s = rig_->ChangeRate(rate);
      if (s < 0) *error = "refused " + std::to_string(uint32_t(s));
      return s >= 0;
    };
    engine_ = std::make_unique<tvq7ae::AudioEngine>(o);
  }
  void TearDown() override {
    engine_.reset();
    EXPECT_EQ(tvq7sim::win32::OpenHandleCount(), 0u) << "handles left open";
    rig_->Shutdown();
    EXPECT_EQ(rig_->PoolLeakedBytes(), 0u);
    EXPECT_EQ(rig_->Violations(), std::vector<std::string>{});
    rig_.reset();
  }
  // A render client that plays a quiet tone for ever.
  tvq7ae::StreamRequest Tone(bool exclusive, uint32_t rate) {
    tvq7ae::StreamRequest r;
    r.exclusive = exclusive;
    r.client.rate = rate;
    r.client.bits = 24;
    r.renderBytes = [](uint8_t *bytes, size_t frames) {
      std::memset(bytes, 0x11, frames * 6);
      return frames;
    };
    r.renderFloat = [this](float *samples, size_t frames) {
      for (size_t i = 0; i < frames * 2; ++i) samples[i] = 0.1f * float(std::sin(double(phase_++) * 0.05));
      return frames;
    };
    return r;
  }
  void Run(uint32_t ms) { engine_->RunUntil([] { return false; }, ms); }

  std::unique_ptr<EngineRig> rig_;
  std::unique_ptr<tvq7ae::AudioEngine> engine_;
  uint64_t phase_ = 0;
};

TEST_P(EngineE2eTest, ARateChangeWaitsUntilNoPinRunsAndTheFilterIsFoundAgain) {
  uint32_t rate = 0;
  ASSERT_FALSE(engine_->FindFilter(&rate).empty());
  EXPECT_EQ(rate, 48000u);
  std::string error;
  tvq7ae::Stream *s = engine_->Open(Tone(false, 48000), &error);
  ASSERT_NE(s, nullptr) << error;
  Run(200);
  EXPECT_GT(s->PinFrames(), 0u);
  EXPECT_EQ(rig_->ChangeRate(44100), kStatusDeviceBusy);
  // An exclusive client at another rate is refused as long as the pin runs.
  tvq7ae::StreamRequest other = Tone(true, 44100);
  other.capture = true;
  other.captureBytes = [](const uint8_t *, size_t) {};
  EXPECT_EQ(engine_->Open(other, &error), nullptr);
  EXPECT_NE(error.find("refused"), std::string::npos) << error;
  engine_->FindFilter(&rate);
  EXPECT_EQ(rate, 48000u);
  engine_->Close(s);
  // Now the device takes it, and the engine finds the filter again.
  tvq7ae::Stream *again = engine_->Open(Tone(true, 44100), &error);
  ASSERT_NE(again, nullptr) << error;
  engine_->FindFilter(&rate);
  EXPECT_EQ(rate, 44100u);
  EXPECT_EQ(again->PinFormat().rate, 44100u);
  Run(200);
  EXPECT_EQ(again->GlitchCounts().Total(), 0u);
  engine_->Close(again);
}

// Synchronous property requests on a handle opened for overlapped I/O.
DWORD Request(HANDLE h, const void *in, DWORD inLength, void *out, DWORD outLength) {
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, IOCTL_KS_PROPERTY, const_cast<void *>(in), inLength, out, outLength, &got, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &got, TRUE);
  DWORD e = ok ? 0 : GetLastError();
  CloseHandle(ov.hEvent);
  return e;
}

TEST_P(EngineE2eTest, BadClientInputIsRefusedAndLeavesNothing) {
  std::string error;
  // Formats the filter does not offer.
  tvq7ae::StreamRequest mono = Tone(true, 48000);
  mono.client.channels = 1;
  EXPECT_EQ(engine_->Open(mono, &error), nullptr);
  tvq7ae::StreamRequest eight = Tone(true, 48000);
  eight.client.bits = 8;
  EXPECT_EQ(engine_->Open(eight, &error), nullptr);
  std::u16string filter = engine_->FindFilter();
  KSPIN_CONNECT connect = {};
  connect.Interface.Set = ksuser::KSINTERFACESETID_Standard;
  connect.Medium.Set = ksuser::KSMEDIUMSETID_Standard;
  struct {
    KSDATAFORMAT f;
    KS_WAVEFORMATEXTENSIBLE w;
  } format = {};
  format.f.FormatSize = sizeof(format);
  format.f.MajorFormat = ksuser::KSDATAFORMAT_TYPE_AUDIO;
  format.f.SubFormat = ksuser::KSDATAFORMAT_SUBTYPE_PCM;
  format.f.Specifier = ksuser::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  format.w.Format = {0xFFFE, 2, 44100, 44100 * 6, 6, 24, 22};  // not the device's rate
  format.w.wValidBitsPerSample = 24;
  format.w.SubFormat = ksuser::KSDATAFORMAT_SUBTYPE_PCM;
  HANDLE pin = INVALID_HANDLE_VALUE;
  EXPECT_NE(KsCreatePin(filter, &connect, &format.f, GENERIC_READ | GENERIC_WRITE, &pin), DWORD(ERROR_SUCCESS));
  format.w.Format.nSamplesPerSec = 48000;
  format.w.Format.nAvgBytesPerSec = 48000 * 5;  // inconsistent
  EXPECT_NE(KsCreatePin(filter, &connect, &format.f, GENERIC_READ | GENERIC_WRITE, &pin), DWORD(ERROR_SUCCESS));
  connect.PinId = 1;  // a bridge pin
  format.w.Format.nAvgBytesPerSec = 48000 * 6;
  EXPECT_NE(KsCreatePin(filter, &connect, &format.f, GENERIC_READ | GENERIC_WRITE, &pin), DWORD(ERROR_SUCCESS));

  // Bad property requests on a running pin.
  tvq7ae::Stream *s = engine_->Open(Tone(true, 48000), &error);
  ASSERT_NE(s, nullptr) << error;
  Run(50);
  HANDLE h = s->PinHandle();
  uint8_t small[10] = {};
  LONG value = 0;
  EXPECT_NE(Request(h, small, sizeof(small), &value, sizeof(value)), 0u) << "short request";
  KSP_NODE node = {};
  node.Property.Set = ksuser::KSPROPSETID_Audio;
  node.Property.Id = KSPROPERTY_AUDIO_MUTE;
  node.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
  node.NodeId = 999;
  EXPECT_NE(Request(h, &node, sizeof(node), &value, sizeof(value)), 0u) << "no such node";
  // Mute on channel 1 (only the master channel 0 is there), and a short value.
  struct {
    KSP_NODE node;
    LONG channel;
    ULONG reserved;
  } mute = {};
  mute.node = node;
  bool sawMuteNode = false;
  for (ULONG id = 0; id < 16 && !sawMuteNode; ++id) {
    mute.node.NodeId = id;
    mute.channel = 0;
    sawMuteNode = Request(h, &mute, sizeof(mute), &value, sizeof(value)) == 0;
  }
  // The 0A12 has no feature unit: no mute node.
  EXPECT_EQ(sawMuteNode, std::string(GetParam()) != "0A12");
  if (sawMuteNode) {
    mute.channel = 1;
    EXPECT_NE(Request(h, &mute, sizeof(mute), &value, sizeof(value)), 0u) << "channel 1";
    mute.channel = 0;
    uint16_t tiny = 0;
    EXPECT_NE(Request(h, &mute, sizeof(mute), &tiny, sizeof(tiny)), 0u) << "short value";
    // Mute set through the property path reaches the device.
    mute.node.Property.Flags = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
    value = 1;
    EXPECT_EQ(Request(h, &mute, sizeof(mute), &value, sizeof(value)), 0u);
    Run(50);
    EXPECT_TRUE(rig_->DeviceMuted());
    value = 0;
    EXPECT_EQ(Request(h, &mute, sizeof(mute), &value, sizeof(value)), 0u);
    Run(50);
    EXPECT_FALSE(rig_->DeviceMuted());
    // Volume on the same unit: -6 dB (1/65536 dB units) on the client's
    // first channel arrives in the device's 1/256 dB on its channel 1.
    auto volume = mute;
    volume.node.Property.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
    volume.node.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
    bool sawVolumeNode = false;
    for (ULONG id = 0; id < 16 && !sawVolumeNode; ++id) {
      volume.node.NodeId = id;
      sawVolumeNode = Request(h, &volume, sizeof(volume), &value, sizeof(value)) == 0;
    }
    ASSERT_TRUE(sawVolumeNode);
    volume.node.Property.Flags = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
    value = -6 * 65536;
    EXPECT_EQ(Request(h, &volume, sizeof(volume), &value, sizeof(value)), 0u);
    Run(50);
    EXPECT_EQ(rig_->DeviceVolume(1), -6 * 256);
  }
  // States out of order: a state that does not exist; a jump is walked.
  KSPROPERTY state = {};
  state.Set = ksuser::KSPROPSETID_Connection;
  state.Id = KSPROPERTY_CONNECTION_STATE;
  state.Flags = KSPROPERTY_TYPE_SET;
  ULONG bad = 9;
  EXPECT_NE(Request(h, &state, sizeof(state), &bad, sizeof(bad)), 0u);
  ULONG stop = KSSTATE_STOP, run = KSSTATE_RUN;
  EXPECT_EQ(Request(h, &state, sizeof(state), &stop, sizeof(stop)), 0u);
  EXPECT_EQ(Request(h, &state, sizeof(state), &run, sizeof(run)), 0u);
  state.Flags = KSPROPERTY_TYPE_GET;
  ULONG now = 0;
  EXPECT_EQ(Request(h, &state, sizeof(state), &now, sizeof(now)), 0u);
  EXPECT_EQ(now, ULONG(KSSTATE_RUN));
  engine_->Close(s);
}

TEST_P(EngineE2eTest, UnplugWhilePlayingEndsBothStreams) {
  std::string error;
  tvq7ae::StreamRequest capture = Tone(false, 48000);
  capture.capture = true;
  uint64_t recorded = 0;
  capture.captureFloat = [&](const float *, size_t frames) { recorded += frames; };
  tvq7ae::Stream *in = engine_->Open(capture, &error);
  ASSERT_NE(in, nullptr) << error;
  tvq7ae::Stream *out = engine_->Open(Tone(false, 48000), &error);
  ASSERT_NE(out, nullptr) << error;
  Run(300);
  EXPECT_GT(recorded, 0u);
  rig_->Unplug();
  EXPECT_TRUE(engine_->RunUntil(nullptr, 2000));  // every stream ended
  EXPECT_TRUE(in->Ended());
  EXPECT_TRUE(out->Ended());
  EXPECT_TRUE(engine_->FindFilter().empty());
  engine_->Close(out);
  engine_->Close(in);
}

TEST_P(EngineE2eTest, StreamsStopForASleepAndRunAgainAfterIt) {
  std::string error;
  tvq7ae::StreamRequest capture = Tone(false, 48000);
  capture.capture = true;
  uint64_t recorded = 0;
  capture.captureFloat = [&](const float *, size_t frames) { recorded += frames; };
  tvq7ae::Stream *in = engine_->Open(capture, &error);
  ASSERT_NE(in, nullptr) << error;
  tvq7ae::Stream *out = engine_->Open(Tone(false, 48000), &error);
  ASSERT_NE(out, nullptr) << error;
  Run(200);
  ASSERT_TRUE(rig_->SleepAndWake());
  uint64_t playedBefore = out->LastPosition(), recordedBefore = recorded;
  Run(300);
  // Both pins run on after the wake, their positions never went back.
  EXPECT_GT(out->LastPosition(), playedBefore);
  EXPECT_GT(recorded, recordedBefore);
  EXPECT_EQ(out->GlitchCounts().positionBackwards, 0u);
  EXPECT_EQ(in->GlitchCounts().positionBackwards, 0u);
  EXPECT_FALSE(out->Ended());
  engine_->Close(out);
  engine_->Close(in);
}

TEST_P(EngineE2eTest, TheClientsBufferIsTakenWhenTheStreamCanServeIt) {
  std::string error;
  // Shorter than the transfers in flight: the stream keeps its 100 ms.
  tvq7ae::StreamRequest small = Tone(false, 48000);
  small.bufferMs = 20;
  tvq7ae::Stream *s = engine_->Open(small, &error);
  ASSERT_NE(s, nullptr) << error;
  const uint32_t msBytes = 48 * s->PinFormat().BlockAlign();
  EXPECT_EQ(s->BufferBytes(), 100 * msBytes);
  engine_->Close(s);
  tvq7ae::StreamRequest large = Tone(false, 48000);
  large.bufferMs = 80;
  s = engine_->Open(large, &error);
  ASSERT_NE(s, nullptr) << error;
  EXPECT_EQ(s->BufferBytes(), 80 * msBytes);
  Run(500);
  EXPECT_GT(s->PinFrames(), 48000u * 4 / 10);
  EXPECT_EQ(s->GlitchCounts().Total(), 0u);
  engine_->Close(s);
}

INSTANTIATE_TEST_SUITE_P(Models, EngineE2eTest, ::testing::Values("0A12", "0A14"));

}  // namespace

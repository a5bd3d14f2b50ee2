// Long runs in virtual time: transfers kept in flight against the device's
// clock, checked by what the device played and how full its FIFO stayed.
#include <cmath>
#include <map>

#include "iso_rig.h"

namespace isotest {
namespace {

using tvq7sim::kSecond;

class IsoStreamTest : public IsoRig {
 protected:
  using IsoRig::IsoRig;
  // Records the pool requests made while the stream runs.
  void RecordPoolRequests() {
    requests_ = std::make_shared<Requests>();
    auto requests = requests_;
    machine().SetPoolFailureInjector([requests](const tvq7sim::PoolRequest &r) {
      std::lock_guard<std::mutex> lock(requests->mu);
      requests->seen.push_back({tvq7sim::Machine::Current()->Now(), r.tag});
      return false;
    });
  }
  // Requests of that tag (0: any) made at or after `from`.
  size_t PoolRequests(LONGLONG from, ULONG tag = 0) {
    machine().SetPoolFailureInjector(nullptr);
    std::lock_guard<std::mutex> lock(requests_->mu);
    size_t n = 0;
    for (auto [time, t] : requests_->seen) n += time >= from && (tag == 0 || t == tag);
    return n;
  }
  struct Requests {
    std::mutex mu;
    std::vector<std::pair<LONGLONG, ULONG>> seen;
  };
  // 0A12 rendering at `rate` with its clock off by `ppm`, nothing recorded.
  void StartDrifting(UsbSpeed speed, double ppm, ULONG rate) {
    Start(*tvq7hw::FindModel("0A12"), speed, 0);
    device().SetClockErrorPpm(ppm);
    ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, rate), STATUS_SUCCESS);
  }
  std::shared_ptr<Requests> requests_;

  // Runs the loop; past the first 200 ms no transfer takes from pool. (When
  // completions on several processors overlap, a lookaside list may grow by
  // an entry for each: a few requests over the whole run, not one a transfer.)
  void RunSteady(StreamLoop &loop) {
    const LONGLONG steady = machine().Now() + 200 * tvq7sim::kMillisecond;
    RecordPoolRequests();
    loop.Run(machine());
    EXPECT_LE(PoolRequests(steady), size_t(machine().Options().processors)) << "pool used in the steady state";
    ExpectCleanRun(loop);
  }
  void ExpectCleanRun(const StreamLoop &loop) {
    EXPECT_EQ(loop.renderFailures, 0u);
    EXPECT_EQ(loop.captureFailures, 0u);
    EXPECT_EQ(loop.feedbackFailures, 0u);
    EXPECT_EQ(loop.submitFailures, 0u);
    EXPECT_EQ(loop.wrongIrql, 0u);
    EXPECT_EQ(loop.statsAtStop.underruns, 0u);
    EXPECT_EQ(loop.statsAtEnd.overruns, 0u);
    EXPECT_EQ(loop.statsAtEnd.malformedPackets, 0u);
    // In time on the bus: no write into what the controller had fetched, no
    // packet that missed its frame, no stream that had to start again.
    BusTrouble t = harness().Trouble();
    EXPECT_EQ(t.lateBytes, 0u);
    EXPECT_EQ(t.latePackets, 0u);
    EXPECT_EQ(t.asapRestarts, 0u);
    EXPECT_EQ(t.packetErrors, 0u);
  }
};

// Full duplex on the built-in model under the machine's seed: the realistic
// timing (completion latency, drift, threshold) differs from seed to seed.
class IsoSeedTest : public IsoStreamTest, public testing::WithParamInterface<uint64_t> {
 protected:
  IsoSeedTest() : IsoStreamTest(SeededOptions(GetParam())) {}
};

TEST_P(IsoSeedTest, FullDuplexStreamsCleanly) {
  SCOPED_TRACE(testing::Message() << "seed " << machine().Options().seed);
  RecordProperty("seed", std::to_string(machine().Options().seed));
  Start(*tvq7hw::FindModel("0A12"), UsbSpeed::High, 0);
  device().SetClockErrorPpm(120);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_CAPTURE, 48000, 16, 1), STATUS_SUCCESS);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 48000), STATUS_SUCCESS);
  StreamLoop::Options o;
  o.capture = true;
  o.runTime = 10 * kSecond;
  StreamLoop loop(model(), device(), o);
  RunSteady(loop);
  EXPECT_NEAR(double(loop.framesCaptured), 48000.0 * 10 * (1 + 120e-6), 48.0 * 4);
  EXPECT_EQ(device().CaptureStatistics(0x82).framesDropped, 0u);
  EXPECT_NEAR(double(loop.fifoAtEnd), double(loop.fifoAtStart), 8.0);
}

// The machine seed comes from the parameter (TVQ7_SEED overrides the first).
INSTANTIATE_TEST_SUITE_P(Seeds, IsoSeedTest, testing::Values(uint64_t(1), uint64_t(2), uint64_t(3)));

// A driver that keeps one transfer in flight resubmits from its completion,
// after the completion latency: its next transfer is late for its frame.
TEST_F(IsoStreamTest, ResubmittingFromTheCompletionIsLate) {
  using LateIso = tvq7sim::HostControllerOptions::LateIso;
  for (LateIso mode : {LateIso::FailLatePackets, LateIso::RestartStream}) {
    SCOPED_TRACE(mode == LateIso::FailLatePackets ? "fail late packets" : "restart the stream");
    controllerOptions.lateIso = mode;
    StartDrifting(UsbSpeed::High, 0, 48000);
    StreamLoop::Options o;
    o.renderTransfers = 1;
    o.runTime = kSecond;
    StreamLoop loop(model(), device(), o);
    loop.Run(machine());
    BusTrouble t = harness().Trouble();
    if (mode == LateIso::FailLatePackets) {
      EXPECT_GT(t.latePackets, 100u);
      EXPECT_EQ(t.asapRestarts, 0u);
    } else {
      EXPECT_EQ(t.latePackets, 0u);
      EXPECT_GT(t.asapRestarts, 100u);
    }
    EXPECT_GT(loop.statsAtEnd.underruns, 0u);
    TearDown();
  }
}

TEST_F(IsoStreamTest, PatternDeliversTenSecondsExactly) {
  for (UsbSpeed speed : {UsbSpeed::High, UsbSpeed::Full}) {
    SCOPED_TRACE(speed == UsbSpeed::High ? "high speed" : "full speed");
    Start(BuildRigModel({}), speed);
    ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 44100), STATUS_SUCCESS);
    StreamLoop::Options o;
    o.renderFrames = 441000;
    StreamLoop loop(model(), device(), o);
    RunSteady(loop);
    EXPECT_EQ(loop.framesSent, 441000u);
    EXPECT_EQ(loop.renderByteCounts.size(), 1250u);  // ten seconds of 8 ms transfers
    EXPECT_EQ(loop.statsAtEnd.framesReceived, 441000u);
    // Within a millisecond and a half of the start-up fill all the while.
    EXPECT_GE(loop.fifoMin, 1u);
    EXPECT_LE(loop.fifoMax, 67u);
    // Played in order, every frame once.
    tvq7hw::PlayedAudio played = device().PlayedFrames(0x01);
    ASSERT_EQ(played.channels, 2u);
    EXPECT_GE(played.Frames(), 441000u - 100);
    for (size_t f = 0; f < played.Frames(); ++f) {
      ASSERT_EQ(played.samples[2 * f], CountingSample(f, 0)) << f;
      ASSERT_EQ(played.samples[2 * f + 1], CountingSample(f, 1)) << f;
    }
    TearDown();
  }
}

TEST_F(IsoStreamTest, ExplicitFeedbackHoldsTheFifoForTwoMinutes) {
  for (double ppm : {-300.0, 0.0, 300.0}) {
    SCOPED_TRACE(testing::Message() << ppm << " ppm");
    StartDrifting(UsbSpeed::High, ppm, 48000);
    StreamLoop::Options o;
    o.runTime = 120 * kSecond;
    StreamLoop loop(model(), device(), o);
    RunSteady(loop);
    // The device's own rate, in 16.16 samples per microframe.
    const ULONG measured = ULONG(std::llround(6.0 * (1 + ppm * 1e-6) * 65536));
    ASSERT_FALSE(loop.feedbackValues.empty());
    EXPECT_EQ(loop.feedbackValues.back(), measured);
    EXPECT_NEAR(double(loop.framesSent), 48000.0 * 120 * (1 + ppm * 1e-6), 48000.0 * 0.1);
    // The FIFO neither fills nor drains: at most a few frames of drift in two
    // minutes where the nominal rate would have moved it by 1728.
    EXPECT_GE(loop.fifoMin, 1u);
    EXPECT_LE(loop.fifoMax, 96u);
    EXPECT_NEAR(double(loop.fifoAtEnd), double(loop.fifoAtStart), 8.0);
    TearDown();
  }
}

TEST_F(IsoStreamTest, PacketHeaderDeviceStreamsWithOneHeaderBufferPerTransfer) {
  Start(*tvq7hw::FindModel("vendor_class"), UsbSpeed::High);
  ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, 44100), STATUS_SUCCESS);
  StreamLoop::Options o;
  o.renderFrames = 44100;
  StreamLoop loop(model(), device(), o);
  const LONGLONG start = machine().Now(), steady = start + 200 * tvq7sim::kMillisecond;
  RecordPoolRequests();
  loop.Run(machine());
  // Once the lookaside lists are filled only the header buffers come from pool.
  EXPECT_EQ(PoolRequests(start, PACKET_HEADER_POOL_TAG), loop.renderByteCounts.size());
  EXPECT_EQ(PoolRequests(steady), PoolRequests(steady, PACKET_HEADER_POOL_TAG));
  ExpectCleanRun(loop);
  EXPECT_EQ(loop.statsAtEnd.framesReceived, 44100u);
  tvq7hw::PlayedAudio played = device().PlayedFrames(0x01);
  EXPECT_GE(played.Frames(), 44000u);
  for (size_t f = 0; f < played.Frames(); ++f) ASSERT_EQ(played.samples[2 * f], CountingSample(f, 0)) << f;
  machine().RunFor(tvq7sim::kMillisecond);
  EXPECT_EQ(PoolCount(PACKET_HEADER_POOL_TAG), 0u);
}

TEST_F(IsoStreamTest, NominalSizingAgainstADriftingClockRunsDry) {
  // The same loop with the feedback left unused shows what the feedback holds off.
  StartDrifting(UsbSpeed::High, 300, 48000);
  StreamLoop::Options o;
  o.runTime = 5 * kSecond;
  o.ignoreFeedback = true;
  StreamLoop loop(model(), device(), o);
  loop.Run(machine());
  EXPECT_GT(loop.statsAtEnd.underruns, 0u);
}

TEST_F(IsoStreamTest, FullSpeedFeedbackHoldsTheFifo) {
  StartDrifting(UsbSpeed::Full, 300, 44100);
  StreamLoop::Options o;
  o.runTime = 20 * kSecond;
  StreamLoop loop(model(), device(), o);
  loop.Run(machine());
  ExpectCleanRun(loop);
  EXPECT_NEAR(double(loop.fifoAtEnd), double(loop.fifoAtStart), 8.0);
}

TEST_F(IsoStreamTest, SynchronousRenderFollowsTheCapturedCounts) {
  RigDevice shared;
  shared.capture = shared.sharedClock = true;
  struct Case {
    const char *name;
    tvq7hw::DeviceModel model;
    ULONG rate, channels;
    double ppm;
  } cases[] = {
      {"0A14, 44100 Hz, slow clock", *tvq7hw::FindModel("0A14"), 44100, 8, -300},
      {"0A14, 44100 Hz, fast clock", *tvq7hw::FindModel("0A14"), 44100, 8, 300},
      {"shared clock, 48000 Hz, slow clock", BuildRigModel(shared), 48000, 2, -300},
      {"shared clock, 48000 Hz, fast clock", BuildRigModel(shared), 48000, 2, 300},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.model, UsbSpeed::High, 0);
    ASSERT_TRUE(model().IsRenderSynchronous());
    device().SetClockErrorPpm(c.ppm);
    ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_CAPTURE, c.rate, 16, 1, c.channels), STATUS_SUCCESS);
    ASSERT_EQ(SelectFormat(USBAUDIO_DIRECTION_RENDER, c.rate, 16, 1, c.channels), STATUS_SUCCESS);
    PSTREAMING_INTERFACE render = model().GetRenderStream();
    device().Record(false);
    StreamLoop::Options o;
    o.coupled = true;
    o.renderMs = o.captureMs = 1;
    o.runTime = 5 * kSecond;
    StreamLoop loop(model(), device(), o);
    loop.Run(machine());
    ExpectCleanRun(loop);
    // Every render transfer after the primed ones carries the frames one
    // capture transfer brought.
    EXPECT_EQ(loop.framesSent, loop.framesCaptured + o.renderTransfers * render->NominalPacketBytes * 8 /
                                                         render->BytesPerFrame);
    EXPECT_EQ(loop.statsAtEnd.framesReceived, loop.framesSent);
    // On the bus each transfer is one millisecond of nominal, long and short
    // packets adding up to the count it was given.
    auto packets = device().Packets();
    ASSERT_EQ(packets.size(), 8 * loop.renderByteCounts.size());
    ULONG shortBytes = render->EvenRate ? render->NominalPacketBytes - render->BytesPerFrame
                                        : render->NominalPacketBytes;
    for (size_t t = 0; t < loop.renderByteCounts.size(); ++t) {
      ULONG total = 0;
      for (size_t k = 8 * t; k < 8 * t + 8; ++k) {
        ULONG length = packets[k].length;
        ASSERT_TRUE(length == render->NominalPacketBytes || length == render->MaxPacketBytes || length == shortBytes)
            << "transfer " << t << " packet " << k % 8 << ": " << length;
        total += length;
      }
      ASSERT_EQ(total, loop.renderByteCounts[t]) << "transfer " << t;
    }
    // Capture and render run from one clock: the FIFO stays where it started.
    EXPECT_NEAR(double(loop.fifoAtEnd), double(loop.fifoAtStart), 12.0);
    TearDown();
  }
}

}  // namespace
}  // namespace isotest

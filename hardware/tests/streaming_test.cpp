#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "device_helpers.h"

namespace tvq7hw {
namespace {

using namespace test;
constexpr USBD_STATUS kOk = USBD_STATUS_SUCCESS;

uint32_t Feedback(AudioDevice &d, uint8_t ep, uint64_t microframe, size_t *length = nullptr) {
  uint8_t b[4] = {};
  ULONG actual = 0;
  EXPECT_EQ(d.IsoIn(ep, microframe, b, 4, &actual), kOk);
  if (length) *length = actual;
  return b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24);
}

TEST(Streaming, FeedbackInTheFormatOfTheBusSpeed) {
  struct Case {
    const char *model;
    tvq7sim::UsbSpeed speed;
    uint8_t iface, alt, ep;
    double ppm;
    size_t length;
    uint32_t value;
  } cases[] = {
      {"0A12", tvq7sim::UsbSpeed::High, 1, 1, 0x81, 0, 4, 0x00060000},       // 6.0 per microframe, 16.16
      {"0A12", tvq7sim::UsbSpeed::High, 1, 1, 0x81, 100, 4, 393255},         // 6.0006
      {"uac2_render_only", tvq7sim::UsbSpeed::Full, 1, 1, 0x81, 0, 3, 48 << 14},  // 48.0 per frame, 10.14
      {"uac1", tvq7sim::UsbSpeed::Full, 1, 1, 0x83, 0, 3, 0x0B0666},         // 44.1 per frame
      {"uac1", tvq7sim::UsbSpeed::Full, 1, 1, 0x83, -250, 3, 722354},        // 44.08898 per frame
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.ppm));
    AudioDevice d(Model(c.model), c.speed);
    Configure(d, {{c.iface, c.alt}});
    d.SetClockErrorPpm(c.ppm);
    size_t length = 0;
    EXPECT_EQ(Feedback(d, c.ep, 8, &length), c.value);
    EXPECT_EQ(length, c.length);
  }
}

// A render stream fed the way an asynchronous host feeds it: each frame as
// many samples as the feedback says.
uint64_t PlayTenMinutes(double ppm, RenderStats *stats) {
  AudioDevice::Options o;
  o.speed = tvq7sim::UsbSpeed::Full;
  o.profile = Model("uac2_render_only").profile;
  o.keepSamples = false;
  AudioDevice d(Model("uac2_render_only").descriptors, o);
  Configure(d, {{1, 2}});  // 16-bit stereo
  d.SetClockErrorPpm(ppm);
  std::vector<uint8_t> packet(4 * 64);
  uint32_t fraction = 0, fb = 0;
  for (uint64_t frame = 0; frame < 600'000; frame++) {
    if (frame % 4 == 0) fb = Feedback(d, 0x81, frame * 8);  // a read every 4 ms
    fraction += fb;
    const uint32_t frames = fraction >> 14;
    fraction &= 0x3FFF;
    d.IsoOut(0x01, frame * 8, packet.data(), frames * 4);
  }
  *stats = d.RenderStatistics(0x01);
  return stats->framesPlayed;
}

TEST(Streaming, DriftingClockConsumesMoreOverTenMinutes) {
  RenderStats exact, fast;
  const uint64_t nominal = PlayTenMinutes(0, &exact);
  const uint64_t drifting = PlayTenMinutes(100, &fast);
  // 600 s at 48 kHz, less the first millisecond the FIFO fills.
  EXPECT_NEAR(double(nominal), 48000.0 * 600 - 48, 2);
  EXPECT_NEAR(double(drifting) - double(nominal), 48000.0 * 600 * 100e-6, 2);
  EXPECT_EQ(exact.underruns + exact.overruns + fast.underruns + fast.overruns, 0u);
}

TEST(Streaming, CapturePacketsFollowTheDeviceClock) {
  AudioDevice d(Model("0A14"));
  Configure(d);
  ASSERT_EQ(Request(d, 0x21, 0x01, 0x0100, 40 << 8, 4, Le(44100, 4)).status, kOk);
  ASSERT_EQ(Request(d, 0x01, 0x0B, 1, 2, 0).status, kOk);  // 16-bit, 8 channels
  d.SetClockErrorPpm(100);
  std::vector<uint8_t> buffer(2048);
  uint64_t total = 0;
  std::set<ULONG> sizes;
  for (uint64_t mf = 0; mf < 80'000; mf++) {  // ten seconds
    ULONG actual = 0;
    ASSERT_EQ(d.IsoIn(0x82, mf, buffer.data(), ULONG(buffer.size()), &actual), kOk);
    total += actual / 16;
    sizes.insert(actual / 16);
  }
  EXPECT_EQ(total, uint64_t(441000 * 1.0001));
  EXPECT_EQ(sizes, (std::set<ULONG>{5, 6}));
  EXPECT_EQ(d.CaptureStatistics(0x82).framesSent, total);
}

// Polling stops for a while (a stalled or restarted capture engine): the next
// packet carries only its own interval's share, and what the device produced
// meanwhile is lost, not queued.
TEST(Streaming, CaptureAfterAGapSendsOnlyTheCurrentShare) {
  struct Case {
    const char *model;
    tvq7sim::UsbSpeed speed;
    uint8_t alt;
    uint32_t frameBytes;  // 16-bit samples
    double nominal;  // frames per packet
    bool reselect;   // the same alternate selected again during the gap
    uint32_t internalClockRate;  // of the 0A14 clock 40; 0: as it is
  } cases[] = {
      {"0A12", tvq7sim::UsbSpeed::High, 1, 4, 6.0, false, 0},
      {"0A12", tvq7sim::UsbSpeed::High, 1, 4, 6.0, true, 0},
      {"0A14", tvq7sim::UsbSpeed::High, 1, 16, 5.5125, false, 44100},
      {"uac1", tvq7sim::UsbSpeed::Full, 1, 4, 44.1, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.model) + (c.reselect ? " reselected" : ""));
    AudioDevice d(Model(c.model), c.speed);
    Configure(d, {{2, c.alt}});
    if (c.internalClockRate) {
      ASSERT_EQ(Request(d, 0x21, 0x01, 0x0100, 40 << 8, 4, Le(c.internalClockRate, 4)).status, kOk);
    }
    d.SetCaptureSource(0x82, {CaptureSource::Counting});
    const uint64_t unit = c.speed == tvq7sim::UsbSpeed::High ? 1 : 8;
    std::vector<uint8_t> b(2048);
    uint64_t sent = 0;
    for (uint64_t k = 0; k < 16; k++) {
      ULONG actual = 0;
      ASSERT_EQ(d.IsoIn(0x82, k * unit, b.data(), ULONG(b.size()), &actual), kOk);
      sent += actual / c.frameBytes;
    }
    if (c.reselect) {
      ASSERT_EQ(Request(d, 0x01, 0x0B, c.alt, 2, 0).status, kOk);
    }
    const uint64_t resume = 16 + 4000;  // intervals
    ULONG actual = 0;
    ASSERT_EQ(d.IsoIn(0x82, resume * unit, b.data(), ULONG(b.size()), &actual), kOk);
    const uint64_t frames = actual / c.frameBytes;
    EXPECT_LE(std::fabs(double(frames) - c.nominal), 1.0);
    const CaptureStats s = d.CaptureStatistics(0x82);
    // Everything the clock produced through this packet was sent or dropped.
    const uint64_t due = uint64_t(c.nominal * double(resume + 1) + 1e-9);
    EXPECT_EQ(s.framesSent + s.framesDropped, due);
    EXPECT_NEAR(double(s.framesDropped), c.nominal * 4000, 1.0);
    EXPECT_EQ(s.truncatedPackets, 0u);
    // The packet continues from the device's own frame count, past the loss.
    const uint32_t samplesPerFrame = c.frameBytes / 2;  // 16-bit alternates
    EXPECT_EQ(FromLe(Bytes(b.begin(), b.begin() + actual), 0, 2),
              uint32_t((sent + s.framesDropped) * samplesPerFrame) & 0xFFFF);
  }
}

// A clock fast enough to outrun the endpoint still never sends more than the
// endpoint's packet size, whatever room the transfer offers: a packet that
// would need more is a babble error, its frames lost.
TEST(Streaming, CapturePacketsNeverExceedTheEndpointsPacketSize) {
  AudioDevice d(Model("uac1"), tvq7sim::UsbSpeed::Full);
  Configure(d, {{2, 1}});  // 44.1 kHz stereo 16-bit, 196-byte packets
  d.SetClockErrorPpm(120000);  // 49.4 frames a frame
  std::vector<uint8_t> b(1024);
  uint64_t babbles = 0;
  for (uint64_t frame = 0; frame < 100; frame++) {
    ULONG actual = 0;
    const USBD_STATUS status = d.IsoIn(0x82, frame * 8, b.data(), ULONG(b.size()), &actual);
    ASSERT_TRUE(status == kOk || status == USBD_STATUS_BABBLE_DETECTED) << frame;
    babbles += status == USBD_STATUS_BABBLE_DETECTED;
    EXPECT_LE(actual, 196u) << frame;
  }
  const CaptureStats s = d.CaptureStatistics(0x82);
  EXPECT_GT(s.truncatedPackets, 0u);
  EXPECT_EQ(babbles, s.truncatedPackets);
  EXPECT_EQ(s.packetErrors, s.truncatedPackets);
  EXPECT_EQ(s.framesSent + s.framesDropped, uint64_t(44100 * 1.12 * 0.1));
}

TEST(Streaming, JitterKeepsTheAverageRate) {
  AudioDevice d(Model("0A12"));
  Configure(d, {{2, 1}});
  d.SetClockJitterNs(40000);  // two samples at 48 kHz
  std::vector<uint8_t> buffer(1024);
  uint64_t total = 0;
  std::set<ULONG> sizes;
  for (uint64_t mf = 0; mf < 8000; mf++) {
    ULONG actual = 0;
    d.IsoIn(0x82, mf, buffer.data(), ULONG(buffer.size()), &actual);
    total += actual / 4;
    sizes.insert(actual / 4);
  }
  EXPECT_NEAR(double(total), 48000, 3);
  EXPECT_GT(sizes.size(), 1u);
}

TEST(Streaming, CountingPatternIsBitExact) {
  AudioDevice d(Model("0A12"));
  Configure(d, {{2, 2}});  // 24 bits in 3-byte slots
  d.SetCaptureSource(0x82, {CaptureSource::Counting});
  uint8_t b[1024];
  ULONG actual = 0;
  ASSERT_EQ(d.IsoIn(0x82, 0, b, sizeof b, &actual), kOk);
  ASSERT_EQ(actual, 6u * 6);
  for (uint32_t i = 0; i < 12; i++) EXPECT_EQ(FromLe(Bytes(b, b + actual), 3 * i, 3), i);
  ASSERT_EQ(d.IsoIn(0x82, 1, b, sizeof b, &actual), kOk);
  EXPECT_EQ(FromLe(Bytes(b, b + actual), 0, 3), 12u);  // continues where it left off
  // A room too small for what the clock asks: the device babbles, counted.
  ASSERT_EQ(d.IsoIn(0x82, 2, b, 12, &actual), USBD_STATUS_BABBLE_DETECTED);
  EXPECT_EQ(actual, 12u);
  EXPECT_EQ(d.CaptureStatistics(0x82).truncatedPackets, 1u);
  EXPECT_EQ(d.CaptureStatistics(0x82).packetErrors, 1u);
}

TEST(Streaming, PlayedFramesAreDecodedFromTheAlternate) {
  struct Case {
    uint8_t alt;
    Bytes frame;  // one stereo frame
    int32_t left, right;
  } cases[] = {
      {1, {0x34, 0x12, 0xFF, 0xFF}, 0x1234, -1},                                  // 16 bits
      {2, {0x56, 0x34, 0x12, 0x00, 0x00, 0x80}, 0x123456, -0x800000},              // 24 in 3 bytes
      {3, {0x00, 0x11, 0x22, 0x33, 0xFF, 0xFF, 0xFF, 0xFF}, 0x332211, -1},        // 24 in 4 bytes
      {5, {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0xBF}, 0x3F800000, int32_t(0xBF800000)},  // float
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.alt));
    AudioDevice d(Model("0A12"));
    Configure(d, {{1, c.alt}});
    Bytes packet;
    for (int i = 0; i < 6; i++) packet.insert(packet.end(), c.frame.begin(), c.frame.end());
    for (uint64_t mf = 0; mf < 16; mf++) d.IsoOut(0x01, mf, packet.data(), ULONG(packet.size()));
    PlayedAudio p = d.PlayedFrames(0x01);
    ASSERT_EQ(p.channels, 2u);
    ASSERT_GE(p.Frames(), 6u);
    EXPECT_EQ(p.samples[0], c.left);
    EXPECT_EQ(p.samples[1], c.right);
    EXPECT_EQ(d.RenderStatistics(0x01).underruns, 0u);
  }
}

TEST(Streaming, NativeDsdModeKeepsRawWords) {
  AudioDevice d(Model("0A12"));
  Configure(d, {{1, 4}});  // 32-bit PCM alternate, run at a 32nd of the DSD rate
  ASSERT_EQ(Request(d, 0x41, 0x00, 1, 1, 0).status, kOk);
  ASSERT_EQ(Request(d, 0x21, 0x01, 0x0100, 10 << 8, 4, Le(88200, 4)).status, kOk);
  Bytes packet;
  for (int i = 0; i < 12 * 2; i++) packet.insert(packet.end(), {0x96, 0x69, 0x96, 0x69});
  for (uint64_t mf = 0; mf < 16; mf++) d.IsoOut(0x01, mf, packet.data(), ULONG(packet.size()));
  PlayedAudio p = d.PlayedFrames(0x01);
  ASSERT_GE(p.Frames(), 11u);
  EXPECT_EQ(uint32_t(p.samples[0]), 0x69966996u);
}

TEST(Streaming, UnderrunAndOverrunAreCounted) {
  AudioDevice d(Model("0A12"));
  Configure(d, {{1, 1}});
  Bytes packet(6 * 4);
  // Two milliseconds of audio, then nothing.
  for (uint64_t mf = 0; mf < 16; mf++) d.IsoOut(0x01, mf, packet.data(), ULONG(packet.size()));
  for (uint64_t frame = 2; frame < 10; frame++) d.OnFrame(frame);
  RenderStats s = d.RenderStatistics(0x01);
  EXPECT_EQ(s.framesReceived, 96u);
  EXPECT_EQ(s.framesPlayed, 96u);
  EXPECT_GE(s.underruns, 1u);
  EXPECT_EQ(s.underrunFrames, 9 * 48 - 96 - 48 + 0u);  // due from 1 ms (start) to 9 ms, less what came
  // Far more than the device takes: the FIFO (16 ms) overflows.
  Bytes big(97 * 4);
  for (uint64_t mf = 80; mf < 400; mf++) d.IsoOut(0x01, mf, big.data(), ULONG(big.size()));
  s = d.RenderStatistics(0x01);
  EXPECT_GT(s.overruns, 0u);
  EXPECT_LE(d.FifoFrames(0x01), 768u);
  // A packet that is not a whole number of frames.
  d.IsoOut(0x01, 400, big.data(), 7);
  EXPECT_EQ(d.RenderStatistics(0x01).malformedPackets, 1u);
}

TEST(Streaming, AlternateChangesStartAndStopStreams) {
  AudioDevice d(Model("0A12"));
  Configure(d, {{1, 1}});
  Bytes packet(24);
  EXPECT_EQ(d.IsoOut(0x01, 0, packet.data(), 24), kOk);
  ASSERT_EQ(Request(d, 0x01, 0x0B, 0, 1, 0).status, kOk);  // zero bandwidth
  EXPECT_EQ(d.IsoOut(0x01, 1, packet.data(), 24), USBD_STATUS_STALL_PID);
  ASSERT_EQ(Request(d, 0x01, 0x0B, 4, 1, 0).status, kOk);  // 32-bit: 8-byte frames now
  EXPECT_EQ(d.IsoOut(0x01, 2, packet.data(), 24), kOk);
  EXPECT_EQ(d.RenderStatistics(0x01).framesReceived, 6u + 3u);
  EXPECT_EQ(d.FifoFrames(0x01), 3u);
}

TEST(Streaming, LoopbackAfterAFixedDelay) {
  std::vector<size_t> firstHeard;
  for (uint32_t delay : {100u, 200u}) {
    AudioDevice d(Model("0A12"));
    Configure(d, {{1, 4}, {2, 3}});  // 32-bit PCM both ways, 48 kHz
    d.SetCaptureSource(0x82, {CaptureSource::Loopback, 0, 0, 0x01, delay});
    std::vector<int32_t> heard;
    int32_t next = 1;
    uint8_t in[1024];
    for (uint64_t mf = 0; mf < 400; mf++) {
      Bytes out;
      for (int f = 0; f < 6; f++)
        for (int c = 0; c < 2; c++) {
          Bytes s = Le(uint32_t(next++), 4);
          out.insert(out.end(), s.begin(), s.end());
        }
      d.IsoOut(0x01, mf, out.data(), ULONG(out.size()));
      ULONG actual = 0;
      d.IsoIn(0x82, mf, in, sizeof in, &actual);
      for (ULONG i = 0; i < actual; i += 4) heard.push_back(int32_t(FromLe(Bytes(in, in + actual), i, 4)));
    }
    const PlayedAudio played = d.PlayedFrames(0x01);
    size_t first = 0;
    while (first < heard.size() && heard[first] == 0) first++;
    ASSERT_LT(first + 200, heard.size());
    // What comes back is what was played, sample for sample.
    for (size_t i = 0; i < 200; i++) ASSERT_EQ(heard[first + i], played.samples[i]) << i;
    firstHeard.push_back(first / 2);
  }
  EXPECT_EQ(firstHeard[1] - firstHeard[0], 100u);
}

TEST(Streaming, PacketLengthHeader) {
  AudioDevice d(Model("vendor_class"));
  Configure(d, {{1, 1}});
  const Bytes packet = {8, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0};
  for (uint64_t mf = 0; mf < 16; mf++) d.IsoOut(0x01, mf, packet.data(), ULONG(packet.size()));
  RenderStats s = d.RenderStatistics(0x01);
  EXPECT_EQ(s.framesReceived, 32u);
  EXPECT_EQ(s.malformedPackets, 0u);
  EXPECT_EQ(d.PlayedFrames(0x01).samples[0], 1);
  const Bytes lying = {12, 0, 0, 0, 1, 0, 2, 0};  // says more than it carries
  d.IsoOut(0x01, 16, lying.data(), ULONG(lying.size()));
  EXPECT_EQ(d.RenderStatistics(0x01).malformedPackets, 1u);
}

}  // namespace
}  // namespace tvq7hw
